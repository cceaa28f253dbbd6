# The WebAssembly build, with Emscripten's toolchain file (emcmake cmake):
# the engine and the module the web page calls (web/), nothing else.
#   PATCHER_WEB_PREFIX  libbz2 and libcrypto built with emcc (scripts/web-libs:
#                       its threads/ or single/ prefix, to match WEB_THREADS)
#   WEB_THREADS         a module with threads (the page must be cross-origin
#                       isolated for them); OFF: one thread
option(WEB_THREADS "Build the web module with threads (needs a cross-origin-isolated page)" ON)
set(PATCHER_WEB_PREFIX "" CACHE PATH "Prefix of libbz2 and libcrypto built with emcc (scripts/web-libs)")
if(NOT PATCHER_WEB_PREFIX OR NOT EXISTS "${PATCHER_WEB_PREFIX}/lib/libcrypto.a")
  message(FATAL_ERROR "PATCHER_WEB_PREFIX must name a prefix made by scripts/web-libs "
                      "(~/.cache/patcher-web/threads or .../single)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${PATCHER_WEB_PREFIX}")
set(OPENSSL_ROOT_DIR "${PATCHER_WEB_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS ON)

# The engine reports failures by exceptions, which emcc leaves uncatchable
# unless told; threads need shared memory in every object linked.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)
if(WEB_THREADS)
  add_compile_options(-pthread)
  add_link_options(-pthread)
endif()
# What the toolchain's C++ library lacks of the standard the engine uses.
add_compile_options("SHELL:-include ${PROJECT_SOURCE_DIR}/web/compat/jthread.hpp")
