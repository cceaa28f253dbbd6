# Cross-building for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
# PATCHER_MINGW_PREFIX names the folder that holds the Windows libraries built
# by scripts/windows-release; it is searched before the compiler's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${triple}-objdump CACHE FILEPATH "")

if(NOT PATCHER_MINGW_PREFIX AND DEFINED ENV{PATCHER_MINGW_PREFIX})
  set(PATCHER_MINGW_PREFIX "$ENV{PATCHER_MINGW_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATCHER_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${PATCHER_MINGW_PREFIX} /usr/${triple})
set(CMAKE_PREFIX_PATH ${PATCHER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run test programs and other Windows executables through Wine.
find_program(PATCHER_WINE wine)
if(PATCHER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCHER_WINE})
endif()
