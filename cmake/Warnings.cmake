# Compiler warnings for the project's own targets; errors under VENDREL_WERROR
# (which ./test turns on).
function(vendrel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${VENDREL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${VENDREL_WERROR}>:-Werror>)
    # GCC 12 warns of overlapping copies inside std::string's own operator+
    # when it inlines them at -O2 and above (GCC bug 105329): a false alarm
    # that would stop a release build with warnings as errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
