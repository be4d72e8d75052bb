#!/usr/bin/env bash
# Builds the service and starts it in the foreground (as root, like the
# system service it is). Extra arguments are passed to the service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_TESTS=OFF -DVYX_BENCH=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target service
exec "$root/build/src/service" "$@"
