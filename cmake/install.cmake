# Installation layout and the Debian package.
#
# The programs find the engine and models/ beside their own executable (the resolved
# /proc/self/exe), so they live together in one program folder; on Linux bin/ only holds
# relative symbolic links into it, which resolve back to the real executables.
#
#   bin/velmora_upscaler, bin/velmora_cli -> ../libexec/velmora-upscaler/...
#   libexec/velmora-upscaler/  velmora_upscaler, velmora_cli, realesrgan-ncnn-vulkan, models/
#   share/applications/io.velmora.Upscaler.desktop
#   share/metainfo/io.velmora.Upscaler.metainfo.xml
#   share/icons/hicolor/<size>/apps/io.velmora.Upscaler.png (and scalable/.../io.velmora.Upscaler.svg)
include(GNUInstallDirs)

set(VELMORA_APP_ID "io.velmora.Upscaler")
if(WIN32)
  # One folder: the programs, the engine, models\ and the README, as the ZIP unpacks.
  set(velmora_default_program_dir ".")
else()
  set(velmora_default_program_dir "${CMAKE_INSTALL_LIBEXECDIR}/velmora-upscaler")
endif()
set(VELMORA_INSTALL_PROGRAM_DIR "${velmora_default_program_dir}" CACHE STRING
    "Folder for the programs with the engine and models/ beside them, relative to the prefix")

set(velmora_installed_programs velmora_cli)
if(TARGET velmora_upscaler)
  list(PREPEND velmora_installed_programs velmora_upscaler)
endif()
install(TARGETS ${velmora_installed_programs} RUNTIME DESTINATION "${VELMORA_INSTALL_PROGRAM_DIR}")

# The engine and its models exist only when someone put them into the source tree; the script
# looks at install time, so files added after configuring are still picked up.
install(CODE "set(VELMORA_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(VELMORA_PROGRAM_DIR \"${VELMORA_INSTALL_PROGRAM_DIR}\")
set(VELMORA_EXE_SUFFIX \"${CMAKE_EXECUTABLE_SUFFIX}\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_engine.cmake")

if(NOT VELMORA_INSTALL_PROGRAM_DIR STREQUAL CMAKE_INSTALL_BINDIR AND NOT WIN32)
  set(link_dir "${CMAKE_BINARY_DIR}/install-links")
  file(MAKE_DIRECTORY "${link_dir}")
  foreach(program IN LISTS velmora_installed_programs)
    if(IS_ABSOLUTE "${VELMORA_INSTALL_PROGRAM_DIR}")
      set(target "${VELMORA_INSTALL_PROGRAM_DIR}/${program}")
    else()
      file(RELATIVE_PATH target "/${CMAKE_INSTALL_BINDIR}" "/${VELMORA_INSTALL_PROGRAM_DIR}/${program}")
    endif()
    file(CREATE_LINK "${target}" "${link_dir}/${program}" SYMBOLIC)
    install(FILES "${link_dir}/${program}" DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endforeach()
endif()

# The desktop entry, its metadata and icons belong to the window program; without it the
# package holds only the terminal program.
if(TARGET velmora_upscaler AND UNIX AND NOT APPLE)
  set(velmora_linux_dir "${PROJECT_SOURCE_DIR}/packaging/linux")
  install(FILES "${velmora_linux_dir}/${VELMORA_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${velmora_linux_dir}/${VELMORA_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  set(icon_sizes 16x16 32x32 48x48 64x64 128x128)
  foreach(size IN LISTS icon_sizes)
    install(FILES "${PROJECT_SOURCE_DIR}/icons/${size}.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps" RENAME "${VELMORA_APP_ID}.png")
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/icons/128x128@2x.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps" RENAME "${VELMORA_APP_ID}.png")
  install(FILES "${PROJECT_SOURCE_DIR}/icons/icon.svg"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${VELMORA_APP_ID}.svg")
endif()

# Package: cpack --config <build>/CPackConfig.cmake (a .deb on Linux).
set(CPACK_PACKAGE_NAME "velmora-upscaler")
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Velmora <packages@velmora.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image upscaler with a neural engine and a processor fallback")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora Upscaler enlarges images two or four times, one at a time or as a
batch, optionally fitted into a square target size with black borders, a
centre crop or stretching, and writes JPEG or PNG copies. It prefers the
Real-ESRGAN engine (realesrgan-ncnn-vulkan) on the graphics card when that
engine is in the program folder, and enlarges with a Lanczos-3 resample on
the processor otherwise. The package holds the desktop program and
velmora_cli, the same commands from a terminal.")
set(CPACK_STRIP_FILES ON)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Libraries shipped beside a user-supplied engine satisfy its own needs (the folder is
  # relative to the package's staging root, where the dependency scan runs).
  string(REGEX REPLACE "^/" "" velmora_staged_program_dir "${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMORA_INSTALL_PROGRAM_DIR}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${velmora_staged_program_dir}")
  if(TARGET velmora_upscaler)
    # Loaded at run time rather than linked, and only recommended by Qt's own packages: the
    # window system plug-ins. The page's symbols need a colour emoji font.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
  endif()
else()
  set(CPACK_GENERATOR "ZIP")
endif()

if(WIN32)
  # Beside the programs: the README's Windows section as text, and the folder for the model files
  # (the engine goes directly beside velmora_cli.exe; install_engine.cmake copies both when the
  # source tree holds them).
  file(READ "${PROJECT_SOURCE_DIR}/README.md" velmora_readme)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/README.md")
  string(REGEX MATCH "\n## Windows\n.*" velmora_windows_text "${velmora_readme}")
  string(REGEX REPLACE "^\n## Windows\n" "" velmora_windows_section "${velmora_windows_text}")
  string(REGEX REPLACE "\n## .*" "" velmora_windows_section "${velmora_windows_section}")
  string(STRIP "${velmora_windows_section}" velmora_windows_section)
  string(REPLACE "\n" "\r\n" velmora_windows_section "Velmora Upscaler ${PROJECT_VERSION} on Windows\n\n${velmora_windows_section}\n")
  file(WRITE "${CMAKE_BINARY_DIR}/README-Windows.txt" "${velmora_windows_section}")
  install(FILES "${CMAKE_BINARY_DIR}/README-Windows.txt" DESTINATION "${VELMORA_INSTALL_PROGRAM_DIR}")
  install(DIRECTORY DESTINATION "${VELMORA_INSTALL_PROGRAM_DIR}/models")
endif()

include(CPack)

if(VELMORA_BUILD_TESTS AND NOT VELMORA_TSAN)
  add_subdirectory(tests/packaging)
endif()
