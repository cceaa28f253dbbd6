# engine_verify tests the engine's internal checksum, read-back and windowed
# reading of a dump.
target_include_directories(engine_verify PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
