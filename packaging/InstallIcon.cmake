# Install-time script: installs a program's window icon as its desktop icon.
#
#   icon_source  the resource tree's UI/icon.png
#   icon_name    the name the desktop entry's Icon= key gives (the program's)
#
# The icon theme only searches the sizes its index lists, so the picture goes
# to share/icons/hicolor/<n>x<n>/apps/ when it is a square of such a size, and
# to share/pixmaps/ (searched for any size) otherwise. The size is read here,
# at install time, because the demo release's icon is drawn during the build.
#
# PNG start, as read below (all numbers big-endian):
#   offset  size  field
#        0     8  signature 89 50 4E 47 0D 0A 1A 0A
#        8     4  length of the first chunk, 13 for IHDR
#       12     4  chunk type "IHDR"
#       16     4  width in pixels
#       20     4  height in pixels
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${icon_source}")
  message(FATAL_ERROR "${icon_name}: the resource tree has no icon: ${icon_source} is missing")
endif()
file(READ "${icon_source}" head LIMIT 24 HEX)
string(LENGTH "${head}" head_length)
if(head_length LESS 48 OR NOT head MATCHES "^89504e470d0a1a0a0000000d49484452")
  message(FATAL_ERROR "${icon_name}: ${icon_source} is not a PNG picture")
endif()
string(SUBSTRING "${head}" 32 8 width_hex)
string(SUBSTRING "${head}" 40 8 height_hex)
math(EXPR width "0x${width_hex}")
math(EXPR height "0x${height_hex}")

set(theme_sizes 16 22 24 32 36 48 64 72 96 128 192 256 512)
if(width EQUAL height AND "${width}" IN_LIST theme_sizes)
  set(destination "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/${width}x${height}/apps")
else()
  message(STATUS "${icon_name}: ${width}x${height} is not an icon theme size, the icon goes to share/pixmaps")
  set(destination "${CMAKE_INSTALL_PREFIX}/share/pixmaps")
endif()
# file(INSTALL) adds DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${icon_name}.png" FILES "${icon_source}")
