# Install-time script: installs a program's window icon as its desktop icon,
# at each size desktops ask for most.
#
#   icon_source  the resource tree's UI/icon.png
#   icon_name    the name the desktop entry's Icon= key gives (the program's)
#   icon_sizes   the square sizes to install, in pixels
#   icon_work    a folder for the scaled pictures
#   convert      ImageMagick's convert
#
# Each size goes to share/icons/hicolor/<n>x<n>/apps/<icon_name>.png: the
# picture scaled to fit, centred on a transparent square. The pictures are
# made here, at install time, because the demo release's icon is drawn during
# the build. Their date chunks are left out, so that the same icon always
# gives the same files.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${icon_source}")
  message(FATAL_ERROR "${icon_name}: the resource tree has no icon: ${icon_source} is missing")
endif()
file(READ "${icon_source}" head LIMIT 8 HEX)
if(NOT head STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "${icon_name}: ${icon_source} is not a PNG picture")
endif()

file(MAKE_DIRECTORY "${icon_work}")
foreach(size IN LISTS icon_sizes)
  set(scaled "${icon_work}/${icon_name}-${size}.png")
  execute_process(
    COMMAND "${convert}" "${icon_source}" -resize ${size}x${size} -background none -gravity center
            -extent ${size}x${size} -strip -define png:exclude-chunks=date,time "PNG32:${scaled}"
    RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "${icon_name}: cannot scale ${icon_source} to ${size} px: ${error}")
  endif()
  # file(INSTALL) adds DESTDIR and records the file in the install manifest.
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/${size}x${size}/apps" TYPE FILE
       RENAME "${icon_name}.png" FILES "${scaled}")
endforeach()
