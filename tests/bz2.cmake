# engine_bz2 tests the engine's internal bzip2 stream readers.
target_link_libraries(engine_bz2 PRIVATE engine_internal)
