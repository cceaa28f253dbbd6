# The windows on a real X server: the layout test program again, on a virtual
# screen (Xvfb) with a window manager (openbox), where pop-ups are stacked by
# the window manager as on a desktop.
if(BUILD_FRONTEND AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_test(NAME layout.xvfb
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/xvfb_test.sh" "$<TARGET_FILE:frontend_layout>")
  set_tests_properties(layout.xvfb PROPERTIES TIMEOUT 300)
  # What a screen reader hears, read through the accessibility bus (AT-SPI).
  add_test(NAME accessibility.xvfb
           COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/accessibility_test.sh" "$<TARGET_FILE:makeassets>"
                   "${PROJECT_SOURCE_DIR}" "$<TARGET_FILE:file-patcher>" "$<TARGET_FILE:builtin-patcher>")
  set_tests_properties(accessibility.xvfb PROPERTIES TIMEOUT 300)
endif()
