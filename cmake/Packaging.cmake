# The installed files besides the executables, and the package version.
#
# The project's version has four parts (1.0.0.0), as the Windows version
# record wants; packages are named by the first three (vendrel_1.0.0-1_amd64.deb,
# vendrel-1.0.0-win64.zip). scripts/package.sh reads VENDREL_PACKAGE_VERSION
# from the build's cache.
set(VENDREL_PACKAGE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}"
    CACHE INTERNAL "Version in package names")

# vendrel_man_page(SOURCE): installs the man page SOURCE (docs/NAME.SECTION)
# with the project's version in its title line, whatever version the source
# names there.
function(vendrel_man_page source)
  get_filename_component(name ${source} NAME)
  string(REGEX MATCH "[0-9]+$" section ${name})
  file(READ ${source} page)
  string(REGEX REPLACE "^(\\.TH [^\n]*\"[^\" ]+ )[0-9.]+\"" "\\1${PROJECT_VERSION}\"" page
         "${page}")
  # Written through a scratch copy, so that the installed page changes (and
  # is installed again) only when its text does.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.new "${page}")
  file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/${name}.new ${CMAKE_CURRENT_BINARY_DIR}/${name}
       ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# The Windows README.txt, with the line ends Notepad expects. It describes
# the window only where the build makes one, so it is written once every
# target is known.
function(vendrel_windows_readme)
  set(VENDREL_README_WINDOW "")
  if(TARGET vendrel)
    set(window ${PROJECT_SOURCE_DIR}/packaging/windows/window.txt.in)
    file(READ ${window} VENDREL_README_WINDOW)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${window})
  endif()
  set(template ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in)
  file(READ ${template} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
  string(CONFIGURE "${text}" text @ONLY)
  # Every line, those of the window's part too (configure_file's
  # NEWLINE_STYLE would leave the lines of a substituted text as they are).
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt.new "${text}")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/README.txt.new ${PROJECT_BINARY_DIR}/README.txt
       ONLY_IF_DIFFERENT)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
endfunction()

if(WIN32)
  cmake_language(DEFER CALL vendrel_windows_readme)
else()
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog)
endif()
