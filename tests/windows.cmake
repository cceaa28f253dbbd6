# The checks under Wine of what Windows players meet and Linux never shows
# (windows/wine_checks.sh), on the release that scripts/windows-release makes
# in WINE_CHECKS_DIR, and their programs: hold_open keeps a file open as a
# virus scanner does; frontend_windows ends a program in the middle of an
# apply the ways Windows does, and reads Qt's own texts. Windows only.
if(NOT WIN32)
  return()
endif()

add_executable(hold_open "${CMAKE_CURRENT_SOURCE_DIR}/windows/hold_open.cpp")
target_link_libraries(hold_open PRIVATE shell32)
set_target_properties(hold_open PROPERTIES AUTOMOC OFF)
project_warnings(hold_open)

if(BUILD_FRONTEND)
  add_executable(frontend_windows "${CMAKE_CURRENT_SOURCE_DIR}/windows/frontend_windows.cpp")
  target_include_directories(frontend_windows PRIVATE "${SETTINGS_DIR}")
  target_link_libraries(frontend_windows PRIVATE frontend testsupport GTest::gtest shell32)
  project_warnings(frontend_windows)
endif()

# wine.<check>: one check each, alone in the Wine session that
# scripts/windows-release --test opens around ctest (one prefix, one screen:
# a check may end the session).
set(WINE_CHECKS_DIR "" CACHE PATH "Folder of the Windows release that the wine.* tests check (build/windows)")
if(WINE_CHECKS_DIR)
  find_program(WINE_CHECKS_bash bash REQUIRED)
  set(wine_checks
      "bench_samples" "patchmaker_pieces" "held_output_briefly|held_output 2" "held_output_throughout|held_output 60"
      "long_paths" "scattered_mapped" "shrinking_dump" "session_end" "taskkill_apply" "integrity_samples"
      "broken_patch" "qt_texts_fr|qt_texts fr_FR" "qt_texts_en|qt_texts en_US" "start_checks" "layout_windows")
  foreach(entry IN LISTS wine_checks)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields -1 command)
    separate_arguments(command UNIX_COMMAND "${command}")
    add_test(NAME wine.${name} COMMAND "${WINE_CHECKS_bash}" "${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_checks.sh"
                                       ${command})
    set_tests_properties(wine.${name} PROPERTIES RUN_SERIAL ON TIMEOUT 900 LABELS wine
      ENVIRONMENT "WINE_CHECKS_DIR=${WINE_CHECKS_DIR};WINE_CHECKS_BUILD=${CMAKE_BINARY_DIR};WINE_CHECKS_VERSION=${PROJECT_VERSION}")
  endforeach()
endif()
