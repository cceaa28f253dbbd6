# Package tests: cpack makes each program's .tar.gz and .deb from this build;
# the programs are started from the unpacked packages. Linux only; they need
# the build complete (the demo release included), which ctest runs after.
if(BUILD_FRONTEND AND COMMAND package_program AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(package_trees "")
  foreach(program IN LISTS PACKAGED_PROGRAMS)
    get_property(tree GLOBAL PROPERTY RESOURCE_TREE_${program})
    list(APPEND package_trees "${program}=${tree}")
  endforeach()
  foreach(kind tgz deb)
    add_test(NAME packages.${kind}
             COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/packages_test.sh" ${kind}
                     "${CMAKE_BINARY_DIR}" "${CMAKE_CPACK_COMMAND}" ${package_trees})
  endforeach()
  # cpack first brings the build up to date (make's preinstall target): one
  # cpack at a time in the build tree.
  set_tests_properties(packages.tgz packages.deb PROPERTIES TIMEOUT 900 RESOURCE_LOCK cpack)
endif()
