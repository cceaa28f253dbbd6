# engine_integrity checks the demo's sample dumps, which it builds in memory, and
# reaches the checker's thread setting inside the engine.
target_link_libraries(engine_integrity PRIVATE samplegen)
target_include_directories(engine_integrity PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
