#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with.
# Idempotent: does nothing when every package is present, and refreshes the
# package lists only when something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libcpp-httplib-dev
  libpcre2-dev uuid-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 jq openssl
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
