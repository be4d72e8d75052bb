#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent:
# when every package is present it only asks dpkg and returns.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  clang-16 libclang-rt-16-dev
  libsodium-dev
  libboost1.81-dev
  libssl-dev
  libtomlplusplus-dev
  libspdlog-dev libfmt-dev
  libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev
  # Instruction counts of the benchmarks (README, Performance).
  valgrind
  ca-certificates openssl
  # Real peers of the network tests; the tests start them themselves.
  tinyproxy-bin microsocks dante-server nginx libnginx-mod-stream websocketd coturn
  # ip, to set up the network namespaces of the address-discovery tests.
  iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: root is needed to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # No package may start a daemon of its own (nginx, dante): policy-rc.d
  # answers "not allowed" to every service start while we install.
  policy=/usr/sbin/policy-rc.d
  placed_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed_policy=1
  fi
  trap 'if ((placed_policy)); then rm -f "$policy"; fi' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
