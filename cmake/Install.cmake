# Installation: the programs, and the desktop entry with the icon so that the
# client starts from the desktop's application menu.
#   cmake --install build/release                       # everything, under CMAKE_INSTALL_PREFIX
#   cmake --install build/release --component desktop   # the programs, menu entry and icons only
include(GNUInstallDirs)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
if(TARGET korvane-relay)
  install(TARGETS korvane-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
endif()

if(UNIX AND NOT APPLE)
  set(korvane_web ${PROJECT_SOURCE_DIR}/src/dashboard/web)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/korvane-cloud.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${korvane_web}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME korvane-cloud.svg COMPONENT desktop)
  install(FILES ${korvane_web}/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/1024x1024/apps
          RENAME korvane-cloud.png COMPONENT desktop)
  install(FILES ${korvane_web}/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/pixmaps
          RENAME korvane-cloud.png COMPONENT desktop)
  # pkexec's question when the client relaunches itself for bond mode.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/org.korvane.cloud.policy
          DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions COMPONENT desktop)
endif()
