#!/usr/bin/env bash
# Builds everything and runs every test: the concurrency tests under
# ThreadSanitizer, the unit and end-to-end tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each libFuzzer target for a bounded time.
# The last line printed is CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="${VYX_JOBS:-$(nproc)}"
# Every build here treats a warning as an error.
strict=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# Fuzz targets need clang's libFuzzer; they get their own build directory.
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "$strict" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_FUZZ=ON -DVYX_TESTS=OFF -DVYX_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$jobs"

# The ThreadSanitizer build holds only the concurrency tests; any report fails them.
cmake -S "$root" -B "$root/build-tsan" -G Ninja "$strict" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_TSAN=ON \
  -DVYX_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target vyx_common_concurrency_tests privacy_stress_tests
(cd "$root/build-tsan" && TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
  ctest --output-on-failure -j "$jobs")

cmake -S "$root" -B "$root/build-asan" -G Ninja "$strict" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYX_SANITIZE=ON -DVYX_BENCH=OFF -DVYX_FUZZ_BIN_DIR="$root/build-fuzz/fuzz" \
  -DVYX_FUZZ_SECONDS="${VYX_FUZZ_SECONDS:-30}" >/dev/null
cmake --build "$root/build-asan" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build-asan"
ctest --output-on-failure -j "$jobs" "$@"
