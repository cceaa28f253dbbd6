# engine_corpus replays the parallel bzip2 reader's corpus with the fuzz
# target's own reading of an input (fuzz/bz2parcase.hpp), which compresses
# with libbz2 and reaches into the engine's internal readers.
target_include_directories(engine_corpus PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")
target_link_libraries(engine_corpus PRIVATE engine_internal BZip2::BZip2)
