# engine_verify tests the engine's internal checksum, read-back and windowed
# reading of a dump.
target_link_libraries(engine_verify PRIVATE engine_internal)
