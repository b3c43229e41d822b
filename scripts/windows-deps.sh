#!/usr/bin/env bash
# Builds the image libraries of the Windows cross build as static MinGW-w64 libraries from
# Debian 12's source packages, into build/windows-deps/prefix (headers, lib/*.a, pkg-config files).
# The prefix is kept as long as the versions on offer and this script stay the same; then it is
# built again. Called by scripts/install-deps.sh --windows, which installs the tools first.
# Usage: scripts/windows-deps.sh [--force]
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
top=$PWD
area=$top/build/windows-deps
prefix=$area/prefix
triple=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

# Source packages, in build order. Where a suite's pool lacks the newest version (the security
# suite's sources are not always published), the one of bookworm itself is taken.
sources=(zlib libdeflate xz-utils libzstd libjpeg-turbo libpng1.6 giflib libwebp tiff imath openexr libsquish
  highway libisal libstb netpbm-free)

# A private apt configuration: `apt-get source` needs deb-src entries, which a Debian machine
# usually lacks, and the system's configuration stays as it is.
apt_dir=$area/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.sources" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)

if ! apt-get "${apt_options[@]}" update -qq 2>"$area/apt-update.log"; then
  if [[ -f $prefix/VERSIONS.key ]]; then
    echo "windows-deps: Debian's source lists cannot be read (see $area/apt-update.log); the prefix stays as it is"
    exit 0
  fi
  cat "$area/apt-update.log" >&2
  exit 1
fi
versions() {
  for p in "${sources[@]}"; do
    apt-cache "${apt_options[@]}" showsrc --only-source "$p" | sed -n 's/^Version: //p' | sort -V | tail -1 |
      sed "s/^/$p /"
  done
  # Taken from the build machine's packages: the googletest sources, qoi's header (Debian's qoi
  # source tarball is missing from the archive; libqoi-dev's header is the library).
  dpkg-query -W -f='${Package} ${Version}\n' googletest libqoi-dev
}
key="$(versions; sha256sum "$top/scripts/windows-deps.sh" | cut -d' ' -f1)"
if [[ ${1:-} != --force && "$(cat "$prefix/VERSIONS.key" 2>/dev/null)" == "$key" ]]; then
  echo "windows-deps: the prefix is up to date ($prefix)"
  exit 0
fi

echo "windows-deps: building the Windows libraries from Debian's sources into $prefix"
start=$SECONDS
rm -rf "$prefix" "$area/work"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$area/work"
work=$area/work
cd "$work"
log=$area/build.log
: >"$log"

fetch() {  # fetch NAME: unpacks Debian's source with its patches; prints the folder
  local name=$1
  if ! apt-get "${apt_options[@]}" source -qq "$name" >>"$log" 2>&1; then
    apt-get "${apt_options[@]}" source -qq "$name/bookworm" >>"$log" 2>&1
  fi
  local dsc
  dsc=$(ls "${name}"_*.dsc)
  echo "$name $(sed -n 's/^Version: //p' "$dsc")" >>"$prefix/VERSIONS"
  find . -maxdepth 1 -type d -name "${name}-*" | head -1
}

export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
cat >"$area/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_build() {  # cmake_build SOURCE_DIR [OPTIONS...]
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$area/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >>"$log" 2>&1
  cmake --build "$dir/_build" -j "$jobs" >>"$log" 2>&1
  cmake --install "$dir/_build" >>"$log" 2>&1
}
pc() {  # pc NAME VERSION LIBS [CFLAGS] [LIBS_PRIVATE]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 (static, MinGW-w64)
Version: $2
Libs: -L\${libdir} $3
Libs.private: ${5:-}
Cflags: -I\${includedir}${4:-}
EOF
}
step() { echo "windows-deps: $1" | tee -a "$log"; }
trap 'echo "windows-deps: failed, see $log" >&2' ERR

step zlib
d=$(fetch zlib)
(cd "$d" && for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
  inftrees trees uncompr zutil; do $CC -O2 -c $f.c -o $f.o; done && $AR rcs libz.a ./*.o) >>"$log" 2>&1
cp "$d/zlib.h" "$d/zconf.h" "$prefix/include/" && cp "$d/libz.a" "$prefix/lib/"
pc zlib 1.2.13 -lz

step libdeflate
d=$(fetch libdeflate)
make -C "$d" -j "$jobs" CC="$CC" AR="$AR" libdeflatestatic.lib >>"$log" 2>&1
cp "$d/libdeflate.h" "$prefix/include/" && cp "$d/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
pc libdeflate 1.14 -ldeflate

# LZMA and ZSTD, for libtiff's codecs of those names (as Debian's libtiff has them).
step liblzma
d=$(fetch xz-utils)
cmake_build "$d" -DENABLE_NLS=OFF
pc liblzma 5.4.1 -llzma " -DLZMA_API_STATIC"
step libzstd
d=$(fetch libzstd)
cmake_build "$d/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF

step libjpeg-turbo
d=$(fetch libjpeg-turbo)
cmake_build "$d" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=ON -DWITH_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
cp "$d/jpegint.h" "$prefix/include/"  # as Debian's libjpeg62-turbo-dev installs it

step libpng
d=$(fetch libpng1.6)
cmake_build "$d" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_ROOT="$prefix"

step giflib
d=$(fetch giflib)
(cd "$d" && for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
  $CC -O2 -c $f.c -o $f.o; done && $AR rcs libgif.a ./*.o) >>"$log" 2>&1
cp "$d/gif_lib.h" "$prefix/include/" && cp "$d/libgif.a" "$prefix/lib/"
pc libgif 5.2.1 -lgif

step libwebp
d=$(fetch libwebp)
cmake_build "$d" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON

step libtiff
d=$(fetch tiff)
# liblzma's header declares its functions as DLL imports unless told that the library is static.
cmake_build "$d" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
  -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dwebp=ON -Dlzma=ON -Dzstd=ON -Djbig=OFF -Dlerc=OFF -Dold-jpeg=ON \
  -DCMAKE_C_FLAGS=-DLZMA_API_STATIC

step Imath
d=$(fetch imath)
cmake_build "$d" -DIMATH_INSTALL_PKG_CONFIG=ON

step OpenEXR
d=$(fetch openexr)
cmake_build "$d" -DOPENEXR_INSTALL_PKG_CONFIG=ON -DOPENEXR_BUILD_TOOLS=OFF -DOPENEXR_INSTALL_EXAMPLES=OFF \
  -DOPENEXR_INSTALL_TOOLS=OFF -DOPENEXR_FORCE_INTERNAL_IMATH=OFF

step libsquish
d=$(fetch libsquish)
cmake_build "$d" -DBUILD_SQUISH_WITH_OPENMP=OFF -DBUILD_SQUISH_EXTRA=OFF

step Highway
d=$(fetch highway)
cmake_build "$d" -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_INSTALL=ON

step ISA-L
d=$(fetch libisal)
# yasm, as configure wants it for MinGW; it has no AVX-512, so those kernels are left out.
(cd "$d" && ./autogen.sh && ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static &&
  make -j "$jobs" && make install) >>"$log" 2>&1

step stb
d=$(fetch libstb)
mkdir -p "$prefix/include/stb"
cp "$d"/stb_*.h "$prefix/include/stb/"
# Debian's libstb holds the implementations of most headers; these are the ones the program uses.
for h in stb_image stb_image_write; do
  printf '#define %s_IMPLEMENTATION\n#include "%s.h"\n' "${h^^}" "$h" >"$d/$h.c"
  (cd "$d" && $CC -O2 -c $h.c -o $h.o) >>"$log" 2>&1
done
(cd "$d" && $AR rcs libstb.a stb_image.o stb_image_write.o) >>"$log" 2>&1
cp "$d/libstb.a" "$prefix/lib/"
pc stb 0.0 -lstb /stb

step netpbm
d=$(fetch netpbm-free)
cp "$d/config.mk.in" "$d/config.mk"
cat >>"$d/config.mk" <<EOF
CC = $CC
CC_FOR_BUILD = gcc
LD_FOR_BUILD = gcc
CFLAGS_FOR_BUILD =
LDFLAGS_FOR_BUILD =
AR = $AR
RANLIB = $RANLIB
WINDRES = $triple-windres
CFLAGS = -O2
NETPBMLIBTYPE = unixstatic
NETPBMLIBSUFFIX = a
STATICLIB_TOO = N
EXE = .exe
DONT_HAVE_PROCESS_MGMT = Y
OMIT_NETWORK = Y
EOF
# The library's makefiles do not build in parallel.
make -C "$d/lib" -j1 libnetpbm.a >>"$log" 2>&1
# Only the public headers, as Debian installs them: the library's own io.h would hide MinGW's.
mkdir -p "$prefix/include/netpbm"
(cd "$d/lib" && cp colorname.h pam.h pamdraw.h pammap.h pbm.h pbmfont.h pbmfontdata.h pgm.h pm.h pm_gamma.h \
  pm_system.h pnm.h ppm.h ppmcmap.h ppmdfont.h ppmdraw.h util/mallocvar.h util/runlength.h util/shhopt.h \
  importinc/netpbm/pm_config.h "$prefix/include/netpbm/")
cp "$d/lib/libnetpbm.a" "$prefix/lib/"

step qoi
cp /usr/include/qoi.h "$prefix/include/"
echo "qoi $(dpkg-query -W -f='${Version}' libqoi-dev) (libqoi-dev's header)" >>"$prefix/VERSIONS"

step GoogleTest
cp -r /usr/src/googletest "$work/googletest"
cmake_build "$work/googletest" -Dgtest_disable_pthreads=OFF
echo "googletest $(dpkg-query -W -f='${Version}' googletest) (the googletest package's sources)" >>"$prefix/VERSIONS"

cd "$top"
rm -rf "$work" "$apt_dir/cache/archives"/*.deb
echo "$key" >"$prefix/VERSIONS.key"
step "done in $((SECONDS - start)) s, $(du -sh "$prefix" | cut -f1) ($prefix/VERSIONS lists the versions)"
