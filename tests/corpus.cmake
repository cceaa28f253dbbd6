# engine_corpus replays the parallel bzip2 reader's corpus with the fuzz
# target's own reading of an input (testkit/bz2parcase.hpp), which compresses
# with libbz2 and reaches into the engine's internal readers.
target_link_libraries(engine_corpus PRIVATE engine_internal testkit)
