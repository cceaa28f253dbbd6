# engine_bz2 tests the engine's internal bzip2 stream readers.
target_include_directories(engine_bz2 PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
