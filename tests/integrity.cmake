# engine_integrity checks the demo's sample dumps, which it builds in memory.
target_link_libraries(engine_integrity PRIVATE samplegen)
