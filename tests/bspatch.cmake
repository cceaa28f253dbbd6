# engine_bspatch compares the applier's two ways of decoding a delta's
# streams (engine/src/bspatchstreams.hpp).
target_include_directories(engine_bspatch PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
