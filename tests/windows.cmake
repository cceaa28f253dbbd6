# Programs for the checks that scripts/windows-release runs under Wine by
# name, beside CTest: hold_open keeps a file open as a virus scanner does;
# frontend_windows ends a program in the middle of an apply the ways Windows
# does, and reads Qt's own texts. Windows only.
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
