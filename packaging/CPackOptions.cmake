# Per-generator CPack settings (CPACK_PROJECT_CONFIG_FILE): read by cpack for
# each generator it runs, with CPACK_GENERATOR naming that one.

# An archive unpacks into a folder of its own, named by CPACK_PACKAGE_FILE_NAME
# (patcher-<version>-<system>); a .deb's paths must stay rooted at /usr.
if(CPACK_GENERATOR MATCHES "^(TGZ|TXZ|TBZ2|ZIP|7Z)$")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
