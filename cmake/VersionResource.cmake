# vendrel_version_resource(TARGET): gives a Windows executable the version
# record (FileVersion and ProductVersion "1.0.0.0", string table 041904E3).
# Does nothing where no resource compiler is present.
function(vendrel_version_resource target)
  if(NOT WIN32 OR NOT CMAKE_RC_COMPILER)
    return()
  endif()
  set(VENDREL_RC_FILE ${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
