#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Usage: scripts/install-deps.sh [--bench]
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # codecs
  libpng-dev zlib1g-dev libdeflate-dev libisal-dev
  libjpeg62-turbo-dev libturbojpeg0-dev
  libgif-dev libwebp-dev libtiff-dev libopenexr-dev libimath-dev
  libqoi-dev libstb-dev libnetpbm-dev libsquish-dev
  # core
  nlohmann-json3-dev libhwy-dev
  # tests; libFuzzer and its sanitizers come with clang
  libgtest-dev libgmock-dev clang-16 libclang-rt-16-dev
)
bench_packages=(libbenchmark-dev imagemagick libvips-tools hyperfine time)

if [[ "${1:-}" == "--bench" ]]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
