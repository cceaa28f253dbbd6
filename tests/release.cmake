# The demo release: scripts/make-release run twice from this build, the tree
# checked, and every sample patched by the engine to its expected output.
# A bash script: not for a Windows build, whose release is checked by
# scripts/windows-release.
if(BUILD_FRONTEND AND NOT WIN32)
  find_program(RELEASE_TEST_bash bash)
  if(RELEASE_TEST_bash)
    add_test(NAME release.demo
             COMMAND "${RELEASE_TEST_bash}" "${CMAKE_CURRENT_SOURCE_DIR}/release_test.sh"
                     "${CMAKE_BINARY_DIR}" "$<TARGET_FILE:engine-bench>")
    set_tests_properties(release.demo PROPERTIES TIMEOUT 300)
  endif()
endif()
