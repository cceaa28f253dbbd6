# install_program(<target> <resource-folder> [COMPONENT <name>] [EXCLUDE_FROM_ALL])
#
# Installs the program as <prefix>/bin/<target> and the contents of
# <resource-folder> (its "UI", "sound" and, where the program has one,
# "patches" folders) as <prefix>/share/<target>/. The program finds its
# resources there by its own location: <exe dir>/../share/<program name>.
# Further arguments go to both install() calls (a component, for instance).
# A macOS bundle target goes to <prefix>/<target>.app instead, its resource
# tree to the bundle's Contents/Resources. On Windows the program and its
# resource tree stand side by side in <prefix>, the way a player unzips it.
function(install_program target folder)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install_program: no target named ${target}")
  endif()
  get_target_property(output ${target} OUTPUT_NAME)
  if(output AND NOT output STREQUAL target)
    message(FATAL_ERROR "install_program: ${target} must keep its target name as file name, "
                        "its resource folder is found by that name")
  endif()
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "install_program: resource folder ${folder} does not exist")
  endif()
  get_target_property(bundle ${target} MACOSX_BUNDLE)
  if(APPLE AND bundle)
    # A macOS application bundle: <prefix>/<target>.app, with the resource
    # tree in its Contents/Resources.
    install(TARGETS ${target} BUNDLE DESTINATION . ${ARGN})
    install(DIRECTORY "${folder}/" DESTINATION "${target}.app/Contents/Resources" ${ARGN}
            PATTERN ".gitkeep" EXCLUDE)
    return()
  endif()
  if(WIN32)
    install(TARGETS ${target} RUNTIME DESTINATION . ${ARGN})
    install(DIRECTORY "${folder}/" DESTINATION . ${ARGN} PATTERN ".gitkeep" EXCLUDE)
    return()
  endif()
  # The layout is fixed (bin and share side by side) because the program
  # derives one from the other at run time.
  install(TARGETS ${target} RUNTIME DESTINATION bin ${ARGN})
  install(DIRECTORY "${folder}/" DESTINATION "share/${target}" ${ARGN}
          PATTERN ".gitkeep" EXCLUDE)
endfunction()
