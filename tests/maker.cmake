# engine_maker tests the delta maker's internal bzip2 writer and runs the
# patch-maker command (not in Windows builds: it runs it through the shell).
if(TARGET engine_maker)
  target_link_libraries(engine_maker PRIVATE engine_internal util)
  target_compile_definitions(engine_maker PRIVATE PATCH_MAKER="$<TARGET_FILE:patch-maker>")
  add_dependencies(engine_maker patch-maker)
endif()
