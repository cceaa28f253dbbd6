# engine_faults turns off the checks made before an output is written
# (engine/src/output/output_options.hpp) to reach the failures of the writes themselves.
if(TARGET engine_faults)
  target_link_libraries(engine_faults PRIVATE engine_internal)
endif()
