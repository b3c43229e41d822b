# Included by ctest once the test programs have listed their cases (see velmora_label_cases in
# tests/CMakeLists.txt): each case of the programs in velmora_label_programs is labelled
# `engine` when it runs the real engine, `slow` when it takes seconds, and `unit` otherwise.
foreach(program IN LISTS velmora_label_programs)
  foreach(name IN LISTS ${program}_TESTS)
    set(label unit)
    if(name MATCHES "${velmora_engine_cases}")
      set(label engine)
    elseif(name MATCHES "${velmora_slow_cases}")
      set(label slow)
    endif()
    set_tests_properties("${name}" PROPERTIES LABELS ${label})
  endforeach()
endforeach()
