# Builds the Debian package from the build tree, unpacks it into a scratch folder and runs the
# unpacked programs from there: the version, an upscale on the processor, and an upscale through
# an engine put beside the packaged program (a stand-in), reached through the bin/ link.
# Arguments: VERSION, CPACK_CONFIG, WORK_DIR, PROGRAM_DIR, BIN_DIR, DATA_DIR, APP_ID, HAS_WINDOW,
# FIXTURE, STANDIN_ENGINE, APPSTREAMCLI (empty when not installed).
cmake_minimum_required(VERSION 3.25)

function(check condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

# run(OUT_VAR program args...): runs a program, fails the test unless it exits 0.
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(JOIN " " line ${ARGN})
    message(FATAL_ERROR "${line}\nexit status ${status}\n${output}\n${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Package.
run(cpack_log "${CMAKE_CPACK_COMMAND}" --config "${CPACK_CONFIG}" -G DEB -B "${WORK_DIR}/out")
file(GLOB debs "${WORK_DIR}/out/*.deb")
list(LENGTH debs deb_count)
check("expected one .deb, found: ${debs}\n${cpack_log}" deb_count EQUAL 1)
run(fields dpkg-deb --field "${debs}" Package Version Architecture Depends)
message(STATUS "${fields}")
string(REPLACE "." "\\." version_pattern "${VERSION}")
check("package version is not ${VERSION}" fields MATCHES "Version: ${version_pattern}\n")
# Worked out from the linked libraries, not listed by hand.
check("libc6 and libpng are missing from Depends" fields MATCHES "Depends: [^\n]*libc6 [^\n]*libpng16-16")
if(HAS_WINDOW)
  check("the Qt libraries are missing from Depends" fields MATCHES "Depends: [^\n]*libqt6webenginewidgets6")
  # The page runs in the web engine's helper process, which no binary links.
  check("QtWebEngineProcess's package is missing from Depends" fields MATCHES "Depends: [^\n]*libqt6webenginecore6-bin")
  check("the window system plug-ins are missing from Depends" fields MATCHES "Depends: [^\n]*qt6-qpa-plugins")
endif()

# Unpacked tree.
set(root "${WORK_DIR}/root")
run(unpack_log dpkg-deb -x "${debs}" "${root}")
set(programs velmora_cli)
if(HAS_WINDOW)
  list(APPEND programs velmora_upscaler)
endif()
foreach(program IN LISTS programs)
  set(link "${root}/usr/${BIN_DIR}/${program}")
  check("${link} is not a symbolic link" IS_SYMLINK "${link}")
  file(REAL_PATH "${link}" resolved)
  check("${link} leads to ${resolved}, not into the program folder"
        resolved STREQUAL "${root}/usr/${PROGRAM_DIR}/${program}")
endforeach()
# The desktop entry comes with the window program, and only with it.
set(share "${root}/usr/${DATA_DIR}")
foreach(file applications/${APP_ID}.desktop metainfo/${APP_ID}.metainfo.xml
             icons/hicolor/16x16/apps/${APP_ID}.png icons/hicolor/32x32/apps/${APP_ID}.png
             icons/hicolor/48x48/apps/${APP_ID}.png icons/hicolor/64x64/apps/${APP_ID}.png
             icons/hicolor/128x128/apps/${APP_ID}.png icons/hicolor/256x256/apps/${APP_ID}.png
             icons/hicolor/scalable/apps/${APP_ID}.svg)
  if(HAS_WINDOW)
    check("the package lacks ${DATA_DIR}/${file}" EXISTS "${share}/${file}")
  else()
    check("the package has ${DATA_DIR}/${file} but no window program" NOT EXISTS "${share}/${file}")
  endif()
endforeach()
if(HAS_WINDOW AND APPSTREAMCLI)
  # As installed: the metainfo names the desktop file that is really there.
  run(tree_log "${APPSTREAMCLI}" validate-tree --no-net --explain "${root}")
endif()

set(cli "${root}/usr/${BIN_DIR}/velmora_cli")
run(version "${cli}" --version)
check("velmora_cli --version said '${version}'" version STREQUAL "velmora_cli ${VERSION}")

# upscale(PREFIX scale force_cpu output): one upscale_image call on the fixture; sets
# PREFIX_success, _width, _height and _mode from the JSON reply.
function(upscale prefix scale force_cpu output)
  set(request "{\"input_path\":\"${FIXTURE}\",\"output_path\":\"${output}\",\"model\":\"realesrgan-x4plus\",\"scale\":${scale},\"target_size\":null,\"fit_mode\":null,\"output_format\":\"png\",\"jpg_quality\":null,\"force_cpu\":${force_cpu}}")
  run(reply "${cli}" call upscale_image "{\"request\":${request}}")
  foreach(key success width height mode)
    string(JSON value ERROR_VARIABLE error GET "${reply}" ${key})
    check("reply without ${key}: ${reply}" NOT error)
    set(${prefix}_${key} "${value}" PARENT_SCOPE)
  endforeach()
  check("no output file ${output}: ${reply}" EXISTS "${output}")
endfunction()

# On the processor: the 32 x 32 fixture doubled.
upscale(cpu 2 true "${WORK_DIR}/cpu.png")
check("processor upscale failed or has the wrong size" cpu_success AND cpu_width EQUAL 64 AND cpu_height EQUAL 64)
check("processor upscale reported mode ${cpu_mode}" cpu_mode STREQUAL "cpu")

# An engine beside the packaged program is found although the program was started through the
# bin/ link; it gets the models folder beside the program. The stand-in hands back the fixture.
set(program_dir "${root}/usr/${PROGRAM_DIR}")
file(COPY_FILE "${STANDIN_ENGINE}" "${program_dir}/realesrgan-ncnn-vulkan")
file(CHMOD "${program_dir}/realesrgan-ncnn-vulkan" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${program_dir}/realesrgan-ncnn-vulkan.behaviour"
     "copy=${FIXTURE}\nargs_log=${WORK_DIR}/engine_args.txt\nhelp.args_log=\n")
foreach(ext param bin)
  if(NOT EXISTS "${program_dir}/models/realesrgan-x4plus.${ext}")
    file(WRITE "${program_dir}/models/realesrgan-x4plus.${ext}" "")
  endif()
endforeach()
upscale(engine 4 false "${WORK_DIR}/engine.png")
check("engine upscale reported mode ${engine_mode}" engine_success AND engine_mode STREQUAL "gpu")
file(READ "${WORK_DIR}/engine_args.txt" engine_args)
check("the engine was not given the packaged models folder:\n${engine_args}"
      engine_args MATCHES "\n-m\n${program_dir}/models\n")
message(STATUS "unpacked package ran: version, processor upscale, engine beside the program")
