# Release packaging of both programs.
#
# package_program(<program>) installs <program> (component <program>) with a
# resource tree, its desktop entry and icon, and, on Windows and macOS, the Qt
# libraries it runs with. The CPack settings at the end make, per program:
#   Linux    <program>_<version>-1_<arch>.deb       installs to /usr
#            <program>-<version>-Linux-<arch>.tar.gz runs where it is unpacked
#            (into patcher-<version>-Linux-<arch>/, the libraries from the system)
#   Windows  the program and its resource tree side by side (install
#            component <program>); scripts/windows-release adds the DLLs and
#            makes the ZIP and the installer
#   macOS    patcher-<version>-Darwin-<program>.dmg  (untried)
#
# Resource trees: -DFILE_PATCHER_RESOURCES=<folder> and
# -DBUILTIN_PATCHER_RESOURCES=<folder> name the folder (holding UI, sound and,
# for builtin-patcher, patches) that a release installs. Left empty, the
# program gets the demo release, which scripts/make-release writes into
# <build>/release during the build. A release build passes its digests, key,
# IV and link addresses too (cmake/Settings.cmake): they are compiled in.

set(FILE_PATCHER_RESOURCES "" CACHE PATH
    "Resource tree (UI, sound) installed with file-patcher; empty: the demo release made by the build")
set(BUILTIN_PATCHER_RESOURCES "" CACHE PATH
    "Resource tree (UI, sound, patches) installed with builtin-patcher; empty: the demo release made by the build")
set(PACKAGE_CONTACT "Patch makers <patch@example.org>" CACHE STRING
    "Maintainer named in the Linux packages (name <address>)")

# Qt's own French texts (file dialogs, message boxes), shipped in each
# program's resource folder as translations/qtbase_fr.qm (Debian:
# qt6-translations-l10n). scripts/make-release copies the same file into the
# demo release.
find_file(QT_FRENCH_TRANSLATION qtbase_fr.qm
          PATHS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}" /usr/share/qt6/translations
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
          DOC "Qt's French translation (qtbase_fr.qm) shipped with both programs")
if(NOT QT_FRENCH_TRANSLATION)
  message(WARNING "qtbase_fr.qm not found: install qt6-translations-l10n (scripts/deps) or pass "
                  "-DQT_FRENCH_TRANSLATION=<file>. Without it the programs' file dialogs and message "
                  "boxes speak English.")
endif()

set(PACKAGED_PROGRAMS file-patcher builtin-patcher)
set(DEMO_RELEASE_DIR "${CMAKE_BINARY_DIR}/release")
set(PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging")
cmake_path(NORMAL_PATH PACKAGING_DIR)

# The demo release, once for both programs: its folder for <program> in <var>,
# or the source tree's layout folder (no usable resources) when it cannot be
# made here.
function(_demo_release_folder var program option)
  if(NOT TARGET demo-release)
    set(missing "")
    if(WIN32 OR APPLE)
      set(missing "a bash 4 shell")
    endif()
    find_program(DEMO_RELEASE_bash bash)
    if(NOT DEMO_RELEASE_bash)
      list(APPEND missing bash)
    endif()
    if(NOT TARGET makesamples OR NOT TARGET makeassets OR NOT TARGET patch-maker)
      list(APPEND missing "the makesamples, makeassets and patch-maker tools")
    endif()
    if(missing)
      list(JOIN missing ", " missing)
      set_property(GLOBAL PROPERTY DEMO_RELEASE_MISSING "${missing}")
    else()
      file(GLOB demo_texts CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/resources/demo/*/UI/*")
      set(stamp "${DEMO_RELEASE_DIR}/release.stamp")
      # The patch file is encrypted with the configured key: remade whenever
      # the build settings change.
      add_custom_command(
        OUTPUT "${stamp}"
        COMMAND "${DEMO_RELEASE_bash}" "${PROJECT_SOURCE_DIR}/scripts/make-release"
                "${CMAKE_BINARY_DIR}" "${DEMO_RELEASE_DIR}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS makesamples makeassets patch-maker "${PROJECT_SOURCE_DIR}/scripts/make-release"
                "${SETTINGS_DIR}/build_settings.hpp" ${demo_texts}
        COMMENT "Making the demo release in ${DEMO_RELEASE_DIR}"
        VERBATIM)
      add_custom_target(demo-release ALL DEPENDS "${stamp}")
    endif()
  endif()

  get_property(missing GLOBAL PROPERTY DEMO_RELEASE_MISSING)
  if(missing)
    set(folders "UI, sound")
    if(program STREQUAL "builtin-patcher")
      string(APPEND folders ", patches")
    endif()
    message(WARNING "${program}: no resource tree to install. The demo release needs ${missing}: "
                    "install them (scripts/deps) or pass -D${option}=<folder holding ${folders}>. "
                    "Until then ${program} is installed with the bare layout of resources/.")
    set(${var} "${PROJECT_SOURCE_DIR}/resources" PARENT_SCOPE)
    return()
  endif()
  # install_program() wants the folder at configure time; the build fills it.
  file(MAKE_DIRECTORY "${DEMO_RELEASE_DIR}/${program}")
  add_dependencies(${program} demo-release)
  set(${var} "${DEMO_RELEASE_DIR}/${program}" PARENT_SCOPE)
endfunction()

# macOS: the Qt libraries and plug-ins inside the bundle (macdeployqt through
# Qt's deployment script). Written for that platform, not tried on it.
function(_deploy_runtime program)
  if(Qt6_VERSION VERSION_GREATER_EQUAL 6.5)
    qt_generate_deploy_app_script(TARGET ${program} OUTPUT_SCRIPT deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
  else()
    qt_generate_deploy_app_script(TARGET ${program} FILENAME_VARIABLE deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
  endif()
  install(SCRIPT "${deploy_script}" COMPONENT ${program})
endfunction()

# Windows: the program's icon (made from the release's UI/icon.png at build
# time) and version information, as a resource compiled into the .exe.
function(_windows_resources program folder)
  find_program(IMAGEMAGICK_CONVERT convert REQUIRED)
  set(ico "${CMAKE_CURRENT_BINARY_DIR}/${program}.ico")
  add_custom_command(
    OUTPUT "${ico}"
    COMMAND "${IMAGEMAGICK_CONVERT}" "${folder}/UI/icon.png" -resize 256x256 -background none -gravity center
            -extent 256x256 -define icon:auto-resize=256,64,48,32,16 "${ico}"
    DEPENDS "${folder}/UI/icon.png"
    COMMENT "Making the icon of ${program}"
    VERBATIM)
  set(WINDOWS_PROGRAM "${program}")
  set(WINDOWS_ICON "${ico}")
  set(WINDOWS_DESCRIPTION "${summary_${program}}")
  string(REPLACE "." "," WINDOWS_VERSION_COMMAS "${PROJECT_VERSION}.0")
  configure_file("${PACKAGING_DIR}/windows/program.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/${program}.rc" @ONLY)
  target_sources(${program} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/${program}.rc")
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${program}.rc" PROPERTIES OBJECT_DEPENDS "${ico}")
endfunction()

# package_program(<program>): everything a package of <program> holds.
function(package_program program)
  if(NOT program IN_LIST PACKAGED_PROGRAMS)
    message(FATAL_ERROR "package_program: ${program} is not one of ${PACKAGED_PROGRAMS}")
  endif()
  string(TOUPPER "${program}" option)
  string(REPLACE "-" "_" option "${option}_RESOURCES")
  if(NOT "${${option}}" STREQUAL "")
    set(folder "${${option}}")
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    if(NOT IS_DIRECTORY "${folder}")
      message(FATAL_ERROR "${option}=${${option}}: no such folder")
    endif()
    message(STATUS "${program}: resource tree ${folder}")
  else()
    _demo_release_folder(folder ${program} ${option})
    if(folder STREQUAL "${DEMO_RELEASE_DIR}/${program}")
      message(STATUS "${program}: resource tree ${folder} (demo release; -D${option}=<folder> for a release)")
    endif()
  endif()

  if(APPLE)
    # An application bundle; install_program() puts the resource tree in its
    # Contents/Resources.
    set_target_properties(${program} PROPERTIES
      MACOSX_BUNDLE ON
      MACOSX_BUNDLE_BUNDLE_NAME ${program}
      MACOSX_BUNDLE_GUI_IDENTIFIER org.example.${program}
      MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
      MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
  elseif(WIN32)
    # A window program: no console opens with it.
    set_target_properties(${program} PROPERTIES WIN32_EXECUTABLE ON)
    _windows_resources(${program} "${folder}")
  endif()

  install_program(${program} "${folder}" COMPONENT ${program})
  # Beside the resource tree: Qt's French texts, and the licence of the font
  # compiled into the program.
  # Windows keeps everything beside the program.
  set(licences "share/doc/${program}")
  if(APPLE)
    set(resources "${program}.app/Contents/Resources")
  elseif(WIN32)
    set(resources ".")
    set(licences "licences")
  else()
    set(resources "share/${program}")
  endif()
  if(QT_FRENCH_TRANSLATION)
    install(FILES "${QT_FRENCH_TRANSLATION}" DESTINATION "${resources}/translations" COMPONENT ${program})
  endif()
  install(FILES "${PATCHER_FONT_LICENSE}" DESTINATION "${licences}" RENAME DejaVu-fonts-LICENSE
          COMPONENT ${program})
  set_property(GLOBAL PROPERTY RESOURCE_TREE_${program} "${folder}")  # for the package tests

  if(UNIX AND NOT APPLE)
    install(FILES "${PACKAGING_DIR}/${program}.desktop" DESTINATION share/applications COMPONENT ${program})
    install(CODE "set(icon_source \"${folder}/UI/icon.png\")
                  set(icon_name \"${program}\")
                  include(\"${PACKAGING_DIR}/InstallIcon.cmake\")"
            COMPONENT ${program})
  endif()
  if(APPLE)
    _deploy_runtime(${program})
  endif()
  # Windows: scripts/windows-release adds the DLLs, Qt's plug-ins and
  # translations, found by walking the program's imports.
endfunction()

# CPack: one package per program and generator (cpack -G DEB, cpack -G TGZ),
# and one for patch-maker, the patch makers' command-line tool.
set(CPACK_PACKAGE_NAME patcher)
set(CPACK_PACKAGE_VENDOR "Patch makers")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_COMPONENTS_ALL ${PACKAGED_PROGRAMS} patch-maker)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE "${PACKAGING_DIR}/CPackOptions.cmake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FORUM_URL}")
# Depends: from the libraries the programs link (Qt 6, SDL2_mixer, libcrypto...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(summary_file-patcher "Patch de traduction du jeu, appliqué depuis un fichier .qmpatch")
set(details_file-patcher "Vérifie votre dump CIA du jeu de base et y applique le patch\n"
                         "de traduction fourni dans un fichier .qmpatch chiffré.")
set(summary_builtin-patcher "Patch de traduction intégré du jeu et de son DLC")
set(details_builtin-patcher "Vérifie vos dumps CIA du jeu de base et du DLC et y applique\n"
                            "le patch de traduction livré avec le programme.")
if(UNIX AND NOT APPLE)
  # Archives: <program>-<version>-Linux-<arch>.tar.gz, unpacking into
  # patcher-<version>-Linux-<arch>/ (both programs' archives fit in one).
  set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(summary_patch-maker "Fabrique les patchs de traduction à partir des dumps CIA")
set(details_patch-maker "Outil en ligne de commande : découpe les pièces d'un patch intégré\n"
                        "et produit les fichiers .qmpatch, à partir du dump original et du\n"
                        "dump traduit, et vérifie chaque résultat avant de l'écrire.")
set(CPACK_DEBIAN_PATCH-MAKER_PACKAGE_SECTION utils)
foreach(program IN LISTS PACKAGED_PROGRAMS ITEMS patch-maker)
  string(TOUPPER "${program}" component)
  set(CPACK_COMPONENT_${component}_DISPLAY_NAME "${program}")
  string(JOIN "" CPACK_COMPONENT_${component}_DESCRIPTION "${summary_${program}}\n" ${details_${program}})
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME "${program}")
  if(CPACK_SYSTEM_NAME)
    set(CPACK_ARCHIVE_${component}_FILE_NAME "${program}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
  endif()
endforeach()

include(CPack)
