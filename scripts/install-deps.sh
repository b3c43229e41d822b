#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing, and the page
# tests' npm packages into the repository's node_modules.
# Usage: scripts/install-deps.sh [--bench]
set -euo pipefail
cd "$(dirname "$0")/.."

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
  # window
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  # tests; libFuzzer and its sanitizers come with clang
  libgtest-dev libgmock-dev clang-16 libclang-rt-16-dev
  # page tests: the browser and the page's emoji
  chromium fonts-noto-color-emoji
  # window tests: a virtual display with a window manager, window tools, the drag source's Xlib
  xvfb xauth openbox xdotool x11-utils wmctrl imagemagick libx11-dev
  # what the real engine needs to run on the processor's Vulkan driver, for the tests that use it
  libvulkan1 mesa-vulkan-drivers vulkan-tools libgomp1 libwebp7
)
bench_packages=(libbenchmark-dev imagemagick libvips-tools hyperfine time)

if [[ "${1:-}" == "--bench" ]]; then
  packages+=("${bench_packages[@]}")
fi
# Node may come from elsewhere than Debian; only bring Debian's when the commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm keeps its own copy of the lock file in node_modules; a newer lock file means a changed set.
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "Installing the page tests' npm packages"
  npm ci --no-audit --no-fund --loglevel=error
fi
