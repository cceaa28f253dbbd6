# engine_integrity checks the demo's sample dumps, which it builds in memory, and
# reaches the checker's thread setting inside the engine.
target_link_libraries(engine_integrity PRIVATE samplegen engine_internal)
