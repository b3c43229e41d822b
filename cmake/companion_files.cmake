# The files that go beside the program: the outside engine from binaries/ with the libraries its
# release ships on some platforms, and the model files from models/. Each list is empty when the
# source tree does not hold them.
function(velmora_companion_files source suffix out_engine out_engine_libs out_models)
  set(engine "${source}/binaries/realesrgan-ncnn-vulkan${suffix}")
  set(engine_libs "")
  if(EXISTS "${engine}")
    file(GLOB engine_libs "${source}/binaries/*.so*" "${source}/binaries/*.dll" "${source}/binaries/*.dylib")
  else()
    set(engine "")
  endif()
  file(GLOB models "${source}/models/*.param" "${source}/models/*.bin")
  set(${out_engine} "${engine}" PARENT_SCOPE)
  set(${out_engine_libs} "${engine_libs}" PARENT_SCOPE)
  set(${out_models} "${models}" PARENT_SCOPE)
endfunction()
