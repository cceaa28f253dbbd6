# frontend_paths once more under the C locale: paths with accents and
# non-Latin characters must still reach the files they name. Windows has no
# such locale: its file names are UTF-16 whatever the program's locale.
if(BUILD_FRONTEND AND NOT WIN32)
  add_test(NAME frontend_paths.c_locale COMMAND frontend_paths)
  set_tests_properties(frontend_paths.c_locale PROPERTIES TIMEOUT 600
    ENVIRONMENT "LANG=C;LC_ALL=C;QT_QPA_PLATFORM=offscreen;SDL_AUDIODRIVER=dummy")
endif()
