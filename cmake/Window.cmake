# Whether the window is built: sets VENDREL_WINDOW from VENDREL_GUI.
#   AUTO  built when what it needs is there; otherwise one line says how to get it
#   ON    required: configuring fails without it
#   OFF   left out
# On Windows the window is the Win32 one, which needs nothing more; elsewhere
# it is the Qt 6 one.
string(TOUPPER "${VENDREL_GUI}" vendrel_gui)
set(VENDREL_WINDOW OFF)
if(vendrel_gui STREQUAL "AUTO")
  set(vendrel_gui_required OFF)
elseif(VENDREL_GUI)  # ON, YES, TRUE, 1
  set(vendrel_gui_required ON)
else()
  return()
endif()

if(WIN32)
  set(VENDREL_WINDOW ON)
  return()
endif()

if(vendrel_gui_required)
  find_package(Qt6 6.2 REQUIRED COMPONENTS Widgets)
else()
  find_package(Qt6 6.2 QUIET COMPONENTS Widgets)
endif()
if(Qt6Widgets_FOUND)
  set(VENDREL_WINDOW ON)
else()
  message(NOTICE "Vendrel: Qt 6 not found, so the window (vendrel) is left out and only "
                 "vendrel-cli is built; for the window: apt-get install qt6-base-dev")
endif()
