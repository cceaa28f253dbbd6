# Install-time script (Windows): copies the DLLs a program needs besides Qt's,
# which Qt's deployment script adds, into <prefix>/bin beside the program.
#
#   deploy_program       the built program (.exe)
#   deploy_library_dirs  folders to search first (SDL2, SDL2_mixer, OpenSSL,
#                        bzip2); PATH is searched after them
#
# The system's own DLLs (System32, the api-ms-/ext-ms- sets) stay out.
cmake_minimum_required(VERSION 3.25)

file(TO_CMAKE_PATH "$ENV{PATH}" path_dirs)
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${deploy_program}"
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  DIRECTORIES ${deploy_library_dirs} ${path_dirs}
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^qt6"
  POST_EXCLUDE_REGEXES ".*system32/.*\\.dll")
if(unresolved)
  message(FATAL_ERROR "${deploy_program}: DLLs not found: ${unresolved} (set DEPLOY_LIBRARY_DIRS)")
endif()
if(found)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" TYPE SHARED_LIBRARY FILES ${found})
endif()
