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
  coturn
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
  # Test peers (coturn, ...) are started by the tests themselves: no package
  # may start its daemon while it is installed.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [[ -e $policy ]] && had_policy=1
  if ((!had_policy)); then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# A test peer never runs as a system service, also where an earlier install
# enabled one.
if command -v systemctl >/dev/null && systemctl is-enabled coturn >/dev/null 2>&1; then
  systemctl disable --now coturn >/dev/null 2>&1 || true
fi
