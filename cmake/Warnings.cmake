# Warnings of every target of ours: -Wall -Wextra -Wpedantic, errors where asked.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12's -Wrestrict warns falsely on a string literal joined to a
  # temporary std::string once inlined (GCC bug 105329), which MinGW-w64's
  # optimised builds meet all over; the warning is no fault of the code.
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
