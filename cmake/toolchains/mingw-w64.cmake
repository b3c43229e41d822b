# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::jthread need). The programs are linked statically
# (libstdc++, libgcc, winpthread), so they run without any DLL of the tool chain beside them.
# Tests run under Wine when it is installed: every program gets the same Wine prefix, made on
# first use inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TRIPLE}-windres)

# The image libraries, built from Debian's source packages by scripts/windows-deps.sh.
if(NOT DEFINED VELMORA_WINDOWS_DEPS)
  get_filename_component(VELMORA_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps/prefix ABSOLUTE)
endif()
set(VELMORA_WINDOWS_DEPS ${VELMORA_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows image libraries")

# Libraries, headers and packages come from the target's trees only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH ${VELMORA_WINDOWS_DEPS} /usr/${VELMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# pkg-config reads the prefix's files only, with the dependencies static libraries need.
set(ENV{PKG_CONFIG_LIBDIR} ${VELMORA_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # Debian 12 packages the 64-bit loader as `wine` (wine64 only on other systems).
  find_program(VELMORA_WINE NAMES wine64 wine)
  if(VELMORA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
        ${VELMORA_WINE})
  endif()
endif()
