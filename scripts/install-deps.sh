#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Unattended: no prompts, no terminal.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  iproute2 util-linux python3
  graphviz
  postgresql-15 postgresql-server-dev-15
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
