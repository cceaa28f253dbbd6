# engine_samples builds the demo's sample dumps in memory. It compares their
# RomFS digests with the build settings only when the build uses the default
# digests, which are the samples' own.
target_link_libraries(engine_samples PRIVATE samplegen)
file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/Settings.cmake" digest_defaults REGEX "set\\([A-Z_]+_ROMFS_MD5 \"[0-9a-f]+\"")
list(LENGTH digest_defaults digest_default_count)
set(sample_digests_are_defaults 0)
if(digest_default_count EQUAL 4)
  set(sample_digests_are_defaults 1)
  foreach(line IN LISTS digest_defaults)
    string(REGEX MATCH "set\\(([A-Z_]+_ROMFS_MD5) \"([0-9a-f]+)\"" _ "${line}")
    if(NOT "${${CMAKE_MATCH_1}}" STREQUAL "${CMAKE_MATCH_2}")
      set(sample_digests_are_defaults 0)
    endif()
  endforeach()
endif()
target_compile_definitions(engine_samples PRIVATE SAMPLE_DIGESTS_ARE_DEFAULTS=${sample_digests_are_defaults})
