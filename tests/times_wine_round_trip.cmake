# A times file made by vendrel-cli.exe under Wine applied by the Linux
# vendrel-cli, and one made on Linux applied under Wine: run as
#   cmake -DEMULATOR=wine64 -DCLI=vendrel-cli.exe -DHOST_CLI=vendrel-cli -DWORK=dir
#         -P times_wine_round_trip.cmake
# The times are whole multiples of 100 ns, which both keep exactly.
cmake_minimum_required(VERSION 3.25)

function(fail)
  message(FATAL_ERROR "times_wine_round_trip: ${ARGN}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    fail("${ARGN}: exit status ${status}\n${out}\n${err}")
  endif()
endfunction()

# Every entry's access and write times, as stat(1) prints them.
function(times_of root result)
  set(all "")
  foreach(path sub sub/file.txt "sub/second one.txt")
    execute_process(COMMAND stat -c "%x %y" "${root}/${path}" OUTPUT_VARIABLE line
                    COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND all "${path}: ${line}")
  endforeach()
  set(${result} "${all}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/template/sub")
file(WRITE "${WORK}/template/sub/file.txt" "x")
file(WRITE "${WORK}/template/sub/second one.txt" "yy")

# Wine maps the Linux root to drive Z:.
string(REPLACE "/" "\\" windows_work "Z:${WORK}")
foreach(direction windows-to-linux linux-to-windows)
  # Fresh trees each time: reading a file moves an old access time.
  file(REMOVE_RECURSE "${WORK}/orig" "${WORK}/new" "${WORK}/t.times")
  execute_process(COMMAND cp -r "${WORK}/template" "${WORK}/orig" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND cp -r "${WORK}/template" "${WORK}/new" COMMAND_ERROR_IS_FATAL ANY)
  foreach(path sub/file.txt "sub/second one.txt" sub)
    execute_process(COMMAND touch -m -d "2009-11-18 10:15:00.123456700" "${WORK}/orig/${path}"
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND touch -a -d "2010-01-02 03:04:05.987654300" "${WORK}/orig/${path}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  times_of("${WORK}/orig" want)
  if(direction STREQUAL "windows-to-linux")
    run(${EMULATOR} "${CLI}" --save "${windows_work}\\t.times" "${windows_work}\\orig")
    run("${HOST_CLI}" --from "${WORK}/t.times" "${WORK}/new")
  else()
    run("${HOST_CLI}" --save "${WORK}/t.times" "${WORK}/orig")
    run(${EMULATOR} "${CLI}" --from "${windows_work}\\t.times" "${windows_work}\\new")
  endif()
  file(READ "${WORK}/t.times" saved)
  times_of("${WORK}/new" got)
  if(NOT want STREQUAL got)
    fail("${direction}: original\n${want}copy\n${got}times file:\n${saved}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
