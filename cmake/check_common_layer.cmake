# Fails when a file under src/common includes a header of the service above
# it (any folder or file of src/ but common/): src/common uses the libraries
# only, and what it needs from IPC or the server comes in as a hook.
#   cmake -DSRC=<source dir>/src -P check_common_layer.cmake
file(GLOB above RELATIVE ${SRC} LIST_DIRECTORIES true ${SRC}/*)
list(REMOVE_ITEM above common)
list(JOIN above "|" alternatives)
string(REPLACE "." "\\." alternatives "${alternatives}")
file(GLOB_RECURSE files ${SRC}/common/*.cpp ${SRC}/common/*.hpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${alternatives})[/\"]")
  foreach(line ${lines})
    file(RELATIVE_PATH shown ${SRC} ${file})
    string(APPEND found "\n  src/${shown}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "src/common includes the service above it:${found}")
endif()
