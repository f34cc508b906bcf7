# vendrel-cli.exe under Wine, checked from the Linux side: run as
#   cmake -DEMULATOR=wine64 -DCLI=vendrel-cli.exe -DWORK=dir -P cli_wine_round_trip.cmake
# It makes a small tree with a fractional write time and, in the original, a
# Linux symbolic link back to its parent (Wine opens it as the folder it leads
# to and marks it only in listings, so the folder identity check is what ends
# the walk), runs the .exe on it through the emulator, and compares the times
# with stat(1).
cmake_minimum_required(VERSION 3.25)

function(fail)
  message(FATAL_ERROR "cli_wine_round_trip: ${ARGN}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
foreach(root orig new)
  file(MAKE_DIRECTORY "${WORK}/${root}/sub")
  file(WRITE "${WORK}/${root}/sub/file.txt" "x")
endforeach()
file(CREATE_LINK .. "${WORK}/orig/sub/up" SYMBOLIC)
execute_process(COMMAND touch -m -d "2009-11-18 10:15:00.123456700" "${WORK}/orig/sub/file.txt"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND touch -a -d "2010-01-02 03:04:05.987654300" "${WORK}/orig/sub/file.txt"
                COMMAND_ERROR_IS_FATAL ANY)

# Wine maps the Linux root to drive Z:.
string(REPLACE "/" "\\" windows_work "Z:${WORK}")
execute_process(COMMAND ${EMULATOR} "${CLI}" "${windows_work}\\orig" "${windows_work}\\new"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
# Exit status 1: the link back up has no counterpart in the copy.
if(NOT status EQUAL 1)
  fail("exit status ${status}\n${out}\n${err}")
endif()
foreach(line "Modified: ${windows_work}\\new\\sub\\file.txt"
             "Not copied: ${windows_work}\\orig\\sub\\up" "*** Finished")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    fail("no line '${line}' in:\n${out}")
  endif()
endforeach()
string(REGEX MATCHALL "Original directory" visits "${out}")
list(LENGTH visits visit_count)
if(NOT visit_count EQUAL 2)
  fail("expected 2 visits (the link back up is not walked), got ${visit_count}:\n${out}")
endif()

foreach(format "%y" "%x")
  execute_process(COMMAND stat -c ${format} "${WORK}/orig/sub/file.txt" OUTPUT_VARIABLE want
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND stat -c ${format} "${WORK}/new/sub/file.txt" OUTPUT_VARIABLE got
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT want STREQUAL got)
    fail("stat ${format}: original ${want}, copy ${got}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
