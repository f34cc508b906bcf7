# VENDREL_SANITIZE: the sanitizers every target of the build is compiled and
# linked with. AddressSanitizer and ThreadSanitizer cannot share a process,
# hence one option with one value.
#   address  AddressSanitizer and UndefinedBehaviorSanitizer (a UB report fails the run)
#   thread   ThreadSanitizer
if(NOT VENDREL_SANITIZE)  # empty, OFF
  return()
endif()
string(TOLOWER "${VENDREL_SANITIZE}" vendrel_sanitize)
if(vendrel_sanitize STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(vendrel_sanitize STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
else()
  message(FATAL_ERROR "VENDREL_SANITIZE is '${VENDREL_SANITIZE}': use address, thread or nothing")
endif()
