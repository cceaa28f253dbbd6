# The resource lookup is tested on a real package: frontend_resources installs
# resource-probe with install_program() into a temporary prefix (component
# "resource-probe", left out of a plain install) and runs it from elsewhere.
# Not on a Windows build (see LINUX_ONLY_TESTS).
if(BUILD_FRONTEND AND NOT WIN32)
  add_executable(resource-probe "${CMAKE_CURRENT_SOURCE_DIR}/probe/resource_probe.cpp")
  target_link_libraries(resource-probe PRIVATE frontend)
  project_warnings(resource-probe)
  install_program(resource-probe "${CMAKE_CURRENT_SOURCE_DIR}/probe/resources"
                  COMPONENT resource-probe EXCLUDE_FROM_ALL)

  add_dependencies(frontend_resources resource-probe)
  target_compile_definitions(frontend_resources PRIVATE
    PROBE_PROGRAM="$<TARGET_FILE:resource-probe>"
    CMAKE_PROGRAM="${CMAKE_COMMAND}"
    INSTALL_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
