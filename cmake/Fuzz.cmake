# VENDREL_FUZZ: the fuzz harnesses of tests/fuzz/, built with clang's
# libFuzzer. Every target of the build is compiled for coverage and with
# AddressSanitizer and UBSan, so that a fault in the code under test stops
# the fuzzer as well as one in the harness; the harnesses link libFuzzer's
# main.
option(VENDREL_FUZZ "Build the fuzz harnesses of tests/fuzz (clang only)" OFF)
if(NOT VENDREL_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VENDREL_FUZZ needs clang's libFuzzer: configure with "
                      "-DCMAKE_CXX_COMPILER=clang++ (the compiler is ${CMAKE_CXX_COMPILER_ID})")
endif()
if(VENDREL_SANITIZE)
  message(FATAL_ERROR "VENDREL_FUZZ brings AddressSanitizer and UBSan itself: leave VENDREL_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
