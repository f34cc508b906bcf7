# The Windows run-log writer's take-back of a torn record, under Wine: run as
#   cmake -DEMULATOR=wine64 -DTESTS=vendrel_core_tests.exe -P torn_log_wine.cmake
# A Windows program cannot limit the size of the files it writes, so each step
# is started from here under prlimit --fsize (with SIGXFSZ ignored, so that a
# write past the limit fails instead of ending Wine), with room for 0, 1, ...
# bytes of a 42-byte record group past the 4096 bytes already in the log.
cmake_minimum_required(VERSION 3.25)

find_program(PRLIMIT prlimit)
if(NOT PRLIMIT)
  message("torn_log_wine: skipped: prlimit (util-linux) is not installed")
  return()
endif()
foreach(room RANGE 0 42)
  math(EXPR limit "4096 + ${room}")
  set(ENV{VENDREL_LOG_ROOM} ${room})
  execute_process(
    COMMAND sh -c "trap '' XFSZ; exec \"$@\"" sh ${PRLIMIT} --fsize=${limit} ${EMULATOR}
            "${TESTS}" --gtest_filter=Win32TextFileTest.GroupThatDoesNotFitWholeIsTakenBack
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 0 OR NOT out MATCHES "\\[       OK \\]")
    message(FATAL_ERROR "torn_log_wine: room for ${room} bytes: status ${status}\n${out}\n${err}")
  endif()
endforeach()
