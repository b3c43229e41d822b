#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing, and the page
# tests' npm packages into the repository's node_modules.
# Usage: scripts/install-deps.sh [--bench] [--icons] [--windows]
# --windows also builds the Windows image libraries from Debian's sources (scripts/windows-deps.sh).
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
  # the window's desktop tests: a private session bus and its monitor, the clipboard from outside
  dbus-daemon dbus-bin xclip
  # what the real engine needs to run on the processor's Vulkan driver, for the tests that use it
  libvulkan1 mesa-vulkan-drivers vulkan-tools libgomp1 libwebp7
  # package and its checks (cpack's dependency scan needs file and dpkg-shlibdeps)
  file dpkg-dev desktop-file-utils appstream
)
bench_packages=(libbenchmark-dev imagemagick libvips-tools libvips-dev hyperfine time)
# scripts/make-icons.sh
icon_packages=(librsvg2-bin icoutils icnsutils)
# The Windows cross build and its tests: MinGW-w64 with POSIX threads, Wine (Debian 12's `wine`
# runs its 64-bit loader from wine64), GoogleTest's sources to build with the cross compiler, and
# what building the image libraries from Debian's source packages needs (scripts/windows-deps.sh):
# the assemblers of libjpeg-turbo's and ISA-L's SIMD code, the autotools of ISA-L.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest nasm yasm autoconf automake libtool
  dpkg-dev xz-utils)

windows=0
for option in "$@"; do
  case "$option" in
    --bench) packages+=("${bench_packages[@]}") ;;
    --icons) packages+=("${icon_packages[@]}") ;;
    --windows) packages+=("${windows_packages[@]}"); windows=1 ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done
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

if ((windows)); then
  scripts/windows-deps.sh
fi
