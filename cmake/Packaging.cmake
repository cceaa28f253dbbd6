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
# What the Linux packages' copyright files and AppStream metadata say of the
# project's own files (programs, manual pages, demo resources).
set(PACKAGE_COPYRIGHT "2026 Patch makers" CACHE STRING
    "Copyright notice of the project's files (years and holder)")
set(PACKAGE_LICENSE "MIT" CACHE STRING "Licence of the project's files (SPDX identifier)")
set(PACKAGE_LICENSE_FILE "${CMAKE_CURRENT_LIST_DIR}/../packaging/licence/MIT.txt" CACHE FILEPATH
    "Text of PACKAGE_LICENSE, plain")
set(PACKAGE_ID_DOMAIN "org.example" CACHE STRING
    "The patch makers' domain, reversed: AppStream identifiers are <domain>.<program>")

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
# time, without date chunks: the same picture gives the same file) and
# version information, as a resource compiled into the .exe.
function(_windows_resources program folder)
  find_program(IMAGEMAGICK_CONVERT convert REQUIRED)
  set(ico "${CMAKE_CURRENT_BINARY_DIR}/${program}.ico")
  add_custom_command(
    OUTPUT "${ico}"
    COMMAND "${IMAGEMAGICK_CONVERT}" "${folder}/UI/icon.png" -resize 256x256 -background none -gravity center
            -extent 256x256 -strip -define png:exclude-chunks=date,time -define icon:auto-resize=256,64,48,32,16
            "${ico}"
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

# Linux: the documents Debian's packages carry, made at configure time into
# <build>/packaging/<package>/: the copyright file (DEP-5) naming the
# project's licence and, for each bundled file given as
# "<pattern>|<Debian copyright file>|<licence>|<comment>", the licence it comes
# with; changelog.Debian.gz; the manual page <package>(1); lintian's
# overrides (debian/lintian-overrides.in, each with its reason).
find_program(GZIP_PROGRAM gzip)
find_program(BASH_PROGRAM bash)
find_program(IMAGEMAGICK_CONVERT convert)
set(QT_FRENCH_TRANSLATION_COPYRIGHT "/usr/share/doc/qt6-translations-l10n/copyright" CACHE FILEPATH
    "Debian copyright file of Qt's translations (the licence of qtbase_fr.qm)")
set(PACKAGE_CHANGELOG "${PACKAGING_DIR}/debian/changelog.in")

# The top entry of the changelog gives the release date (AppStream, manual
# pages), and must be this version's: a new version needs a new entry.
file(STRINGS "${PACKAGE_CHANGELOG}" changelog_lines)
list(GET changelog_lines 0 changelog_top)
set(deb_version "${PROJECT_VERSION}-1")
if(NOT changelog_top MATCHES "^@PACKAGE@ \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL deb_version)
  message(FATAL_ERROR "${PACKAGE_CHANGELOG}: the top entry is not version ${deb_version}: add an entry for it")
endif()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_3}")
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months "${CMAKE_MATCH_2}" month)
    if(month LESS 0)
      message(FATAL_ERROR "${PACKAGE_CHANGELOG}: no month ${CMAKE_MATCH_2}")
    endif()
    math(EXPR month "${month} + 1")
    if(day LESS 10)
      set(day "0${day}")
    endif()
    if(month LESS 10)
      set(month "0${month}")
    endif()
    set(PACKAGE_DATE "${year}-${month}-${day}")
    break()
  endif()
endforeach()
if(NOT PACKAGE_DATE)
  message(FATAL_ERROR "${PACKAGE_CHANGELOG}: no date in the top entry")
endif()
set(PACKAGE_VENDOR "Patch makers")

function(_package_documents package)
  if(NOT UNIX OR APPLE)
    return()
  endif()
  foreach(tool GZIP_PROGRAM BASH_PROGRAM)
    if(NOT ${tool})
      message(FATAL_ERROR "${package}: ${tool} not found, needed for the package's documents")
    endif()
  endforeach()
  set(dir "${CMAKE_BINARY_DIR}/packaging/${package}")
  file(MAKE_DIRECTORY "${dir}")
  set(sources "${PACKAGING_DIR}/debian/copyright.sh" "${PACKAGE_LICENSE_FILE}")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 1 file)
    if(NOT file STREQUAL "-")
      list(APPEND sources "${file}")
    endif()
  endforeach()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})
  execute_process(
    COMMAND "${BASH_PROGRAM}" "${PACKAGING_DIR}/debian/copyright.sh" "${package}" "${PACKAGE_COPYRIGHT}"
            "${PACKAGE_LICENSE}" "${PACKAGE_LICENSE_FILE}" "${PACKAGE_CONTACT}" "${FORUM_URL}" ${ARGN}
    OUTPUT_FILE "${dir}/copyright" ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${package}: cannot write the copyright file: ${error}")
  endif()

  set(PACKAGE "${package}")
  configure_file("${PACKAGE_CHANGELOG}" "${dir}/changelog.Debian" @ONLY)
  configure_file("${PACKAGING_DIR}/man/${package}.1.in" "${dir}/${package}.1" @ONLY)
  configure_file("${PACKAGING_DIR}/debian/lintian-overrides.in" "${dir}/lintian-overrides" @ONLY)
  # -n: no name or time stamp, so that the same text gives the same file
  foreach(file changelog.Debian ${package}.1)
    execute_process(COMMAND "${GZIP_PROGRAM}" -9n -c "${dir}/${file}" OUTPUT_FILE "${dir}/${file}.gz"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${package}: cannot compress ${dir}/${file}")
    endif()
  endforeach()
  install(FILES "${dir}/copyright" "${dir}/changelog.Debian.gz" DESTINATION "share/doc/${package}"
          COMPONENT ${package})
  install(FILES "${dir}/${package}.1.gz" DESTINATION share/man/man1 COMPONENT ${package})
  install(FILES "${dir}/lintian-overrides" DESTINATION share/lintian/overrides RENAME "${package}"
          COMPONENT ${package})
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
    if(NOT IMAGEMAGICK_CONVERT)
      message(FATAL_ERROR "${program}: ImageMagick's convert not found (package imagemagick, scripts/deps): "
                          "the desktop icons are scaled with it")
    endif()
    install(FILES "${PACKAGING_DIR}/${program}.desktop" DESTINATION share/applications COMPONENT ${program})
    install(CODE "set(icon_source \"${folder}/UI/icon.png\")
                  set(icon_name \"${program}\")
                  set(icon_sizes \"48;64;128;256\")
                  set(icon_work \"${CMAKE_BINARY_DIR}/packaging/${program}/icons\")
                  set(convert \"${IMAGEMAGICK_CONVERT}\")
                  include(\"${PACKAGING_DIR}/InstallIcon.cmake\")"
            COMPONENT ${program})
    string(REPLACE "-" "_" appstream_id "${PACKAGE_ID_DOMAIN}.${program}")
    _package_documents(${program}
      "usr/share/metainfo/*|-|CC0-1.0|The AppStream metadata."
      "usr/share/${program}/translations/qtbase_fr.qm|${QT_FRENCH_TRANSLATION_COPYRIGHT}|GPL-3 with Qt-1.0 exception|Qt's French texts, from Debian's qt6-translations-l10n."
      "DejaVuSans.ttf|${PATCHER_FONT_LICENSE}|bitstream-vera|DejaVu Sans, compiled into the program, from Debian's fonts-dejavu-core (its licence is also installed as DejaVu-fonts-LICENSE).")
    set(dir "${CMAKE_BINARY_DIR}/packaging/${program}")
    set(APPSTREAM_ID "${appstream_id}")
    configure_file("${PACKAGING_DIR}/metainfo/${program}.metainfo.xml.in" "${dir}/${appstream_id}.metainfo.xml" @ONLY)
    install(FILES "${dir}/${appstream_id}.metainfo.xml" DESTINATION share/metainfo COMPONENT ${program})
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
set(CPACK_PACKAGE_VENDOR "${PACKAGE_VENDOR}")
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
# The programs change files (they do not play the game): utilities, run from
# /usr/bin, like patch-maker.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Directories and files as Debian wants them (0755 and 0644), whatever the
# umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
_package_documents(patch-maker)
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
