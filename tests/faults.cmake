# engine_faults turns off the checks made before an output is written
# (engine/src/filewrite.hpp) to reach the failures of the writes themselves.
if(TARGET engine_faults)
  target_include_directories(engine_faults PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
endif()
