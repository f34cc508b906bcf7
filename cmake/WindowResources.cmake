# vendrel_window_resources(TARGET): gives a Windows executable the window
# program's icon (resource 1, app/vendrel.ico, made from window/vendrel.svg)
# and its application manifest (app/vendrel.manifest). The window tests carry
# them too, so that they run the window as the program does.
function(vendrel_window_resources target)
  if(NOT WIN32 OR NOT CMAKE_RC_COMPILER)
    return()
  endif()
  set(VENDREL_ICON ${PROJECT_SOURCE_DIR}/app/vendrel.ico)
  set(VENDREL_MANIFEST ${PROJECT_SOURCE_DIR}/app/vendrel.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/window.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_window.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_window.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_window.rc APPEND PROPERTY
               OBJECT_DEPENDS ${VENDREL_ICON} ${VENDREL_MANIFEST})
endfunction()
