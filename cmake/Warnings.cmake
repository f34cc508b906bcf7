# Compiler warnings for the project's own targets; errors under VENDREL_WERROR
# (which ./test turns on).
function(vendrel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${VENDREL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${VENDREL_WERROR}>:-Werror>)
  endif()
endfunction()
