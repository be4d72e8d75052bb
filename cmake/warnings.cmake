# Common compile settings for every target of the project.
add_library(vyx_build_flags INTERFACE)
target_compile_options(vyx_build_flags INTERFACE -Wall -Wextra)
# Source paths in log lines are relative to the repository.
target_compile_options(vyx_build_flags INTERFACE "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O2 reports impossible overlaps inside std::string's operator+
  # (a known false positive of its -Wrestrict); nothing of ours is involved.
  target_compile_options(vyx_build_flags INTERFACE -Wno-restrict)
endif()

# For the targets whose code uses std::expected (linked by vyx_common, whose
# headers use it, so its users get it too). libstdc++ 12 offers <expected>
# only where __cpp_concepts is 202002L; clang 16 reports 201907L although it
# implements what <expected> needs. Where a compiler's <expected> does not
# build as it is, the macro is raised (which clang reports as
# -Wmacro-redefined).
add_library(vyx_std_expected INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(vyx_expected_probe "#include <expected>\nint main() { std::expected<int, int> e(1); return *e; }")
  check_cxx_source_compiles("${vyx_expected_probe}" VYX_STD_EXPECTED_AS_IS)
  if(NOT VYX_STD_EXPECTED_AS_IS)
    target_compile_options(vyx_std_expected INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()
if(VYX_SANITIZE)
  target_compile_options(vyx_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vyx_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VYX_TSAN)
  target_compile_options(vyx_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's fences are outside what ThreadSanitizer models; g++ warns at every use.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vyx_build_flags INTERFACE -Wno-tsan)
  endif()
  target_link_options(vyx_build_flags INTERFACE -fsanitize=thread)
endif()
if(VYX_FUZZ)
  target_compile_options(vyx_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(vyx_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# g++ 12 pairs Asio's recycled coroutine-frame allocation (aligned_alloc)
# with the frame's sized operator delete once both are inlined, and warns
# falsely (-Wmismatched-new-delete): the frame is freed by the allocator that
# made it. Only the sources where it inlines so get the check off. Called in
# the directory that defines the target, as source properties are per
# directory.
function(vyx_asio_frame_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-mismatched-new-delete>")
endfunction()
