# Build settings of both editions. The defaults are the demo release's values
# (see scripts/demo); a release passes its own with -D<NAME>=<value>.

set(QMPATCH_KEY_HEX "3a7f0c9e51d2b8466e1fa0c37d59b2e4" CACHE STRING
    "AES-128 key of .qmpatch payloads (32 hex characters)")
set(QMPATCH_IV_HEX "c04d19a6e2738f5b1d0e6a94f2b7c358" CACHE STRING
    "AES-128-CBC initialisation vector of .qmpatch payloads (32 hex characters)")
set(FILE_PATCHER_GAME_ROMFS_MD5 "4d1648d3f494e7a7d60a4b49b8614dd2" CACHE STRING
    "MD5 of the base game's RomFS that file-patcher accepts")
set(FILE_PATCHER_DLC_ROMFS_MD5 "8e8ef79b529ac4ff569ebd374349a74b" CACHE STRING
    "MD5 of the DLC's RomFS that file-patcher accepts")
set(BUILTIN_PATCHER_GAME_ROMFS_MD5 "965082841076a8bc572fc5a12e6b4805" CACHE STRING
    "MD5 of the base game's RomFS that builtin-patcher accepts")
set(BUILTIN_PATCHER_DLC_ROMFS_MD5 "044bd489b2cea6f87a9c70cf7145dfc1" CACHE STRING
    "MD5 of the DLC's RomFS that builtin-patcher accepts")
# What the dumps the patches were made for say of themselves (engine-bench
# inspect prints them): title ID (16 hexadecimal digits), title version
# ("1.1", "1.0.2") and product code. They let a refusal say that a dump is
# of another region or revision; an empty value is not compared.
set(FILE_PATCHER_GAME_TITLE "00040000000F7C4B 1.1 CTR-P-PHRE" CACHE STRING
    "Title ID, version and product code of the base game file-patcher accepts")
set(FILE_PATCHER_DLC_TITLE "0004008C000F7C4B 1.1 CTR-M-PHRE" CACHE STRING
    "Title ID, version and product code of the DLC file-patcher accepts")
set(BUILTIN_PATCHER_GAME_TITLE "00040000000F7C4E 1.1 CTR-P-PHRE" CACHE STRING
    "Title ID, version and product code of the base game builtin-patcher accepts")
set(BUILTIN_PATCHER_DLC_TITLE "0004008C000F7C4E 1.1 CTR-M-PHRE" CACHE STRING
    "Title ID, version and product code of the DLC builtin-patcher accepts")
set(FORUM_URL "https://forum.example.org/" CACHE STRING "Address of the patch makers' forum")
set(CHAT_URL "https://chat.example.org/invite" CACHE STRING "Invitation address of the chat community")

foreach(name QMPATCH_KEY_HEX QMPATCH_IV_HEX)
  if(NOT "${${name}}" MATCHES "^[0-9a-fA-F]+$" OR NOT "${${name}}" MATCHES "^................................$")
    message(FATAL_ERROR "${name} must be exactly 32 hexadecimal characters, got \"${${name}}\"")
  endif()
endforeach()
foreach(name FILE_PATCHER_GAME_ROMFS_MD5 FILE_PATCHER_DLC_ROMFS_MD5
             BUILTIN_PATCHER_GAME_ROMFS_MD5 BUILTIN_PATCHER_DLC_ROMFS_MD5)
  # digests are compared as text with a lowercase MD5: an uppercase setting could never match
  if(NOT "${${name}}" MATCHES "^[0-9a-f]+$" OR NOT "${${name}}" MATCHES "^................................$")
    message(FATAL_ERROR "${name} must be exactly 32 lowercase hexadecimal characters, got \"${${name}}\"")
  endif()
endforeach()
foreach(name FILE_PATCHER_GAME_TITLE FILE_PATCHER_DLC_TITLE BUILTIN_PATCHER_GAME_TITLE BUILTIN_PATCHER_DLC_TITLE)
  if(NOT "${${name}}" STREQUAL "" AND
     NOT "${${name}}" MATCHES "^([0-9a-fA-F]+|-) ([0-9]+\\.[0-9]+(\\.[0-9]+)?|-) ([A-Z0-9-]+|-)$")
    message(FATAL_ERROR "${name} must read \"TITLEID VERSION PRODUCTCODE\" (\"-\" for one not known), got \"${${name}}\"")
  endif()
endforeach()
foreach(name FORUM_URL CHAT_URL)
  if("${${name}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${name} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

set(SETTINGS_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in" "${SETTINGS_DIR}/build_settings.hpp" @ONLY)
