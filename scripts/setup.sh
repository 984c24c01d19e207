#!/usr/bin/env bash
# Installs every Debian package that building and testing the product needs.
# Safe to run any number of times: packages already present are left alone.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev libre2-dev libutfcpp-dev libcli11-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql postgresql-client
  libpugixml-dev libcurl4-openssl-dev python3-aiosmtpd
  libcpp-httplib-dev nlohmann-json3-dev chromium python3-websocket openssl libssl-dev
  libsystemd-dev systemd-journal-remote librdkafka-dev dpkg-dev fakeroot
  clang libclang-rt-14-dev llvm
  binutils python3 procps util-linux
  g++-mingw-w64-x86-64-posix wine64 googletest
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
