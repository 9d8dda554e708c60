# Desktop entry, icons, the listing for software centres, the manual page, and
# the Debian package (cpack -G DEB, or the package target).

# The launcher is written when installing (cmake/InstallLauncher.cmake): it
# names the installed program by its full path, known only then.
install(CODE "set(KF_LAUNCHER_IN \"${PROJECT_SOURCE_DIR}/data/kachelfang.desktop.in\")
  set(KF_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KF_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallLauncher.cmake)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/icons/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Where the project's pages and the pictures in docs/ are served: software
# centres show the screenshots from there.
set(KF_HOMEPAGE "https://github.com/kachelfang/kachelfang" CACHE STRING "The project's home page")
set(KF_SCREENSHOT_URL "https://raw.githubusercontent.com/kachelfang/kachelfang/main/docs" CACHE STRING
    "Web address of the docs/ folder, where the screenshots are")
configure_file(${PROJECT_SOURCE_DIR}/data/io.github.kachelfang.Kachelfang.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/io.github.kachelfang.Kachelfang.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/io.github.kachelfang.Kachelfang.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Compressed when configuring, so that installing needs no build step of its
# own; gzip -n keeps the package reproducible.
set(kf_manpage ${PROJECT_SOURCE_DIR}/data/kachelfang.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kf_manpage})
execute_process(COMMAND gzip -9nc ${kf_manpage} OUTPUT_FILE ${PROJECT_BINARY_DIR}/kachelfang.1.gz
                RESULT_VARIABLE kf_gzip)
if(NOT kf_gzip EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${kf_manpage}")
endif()
install(FILES ${PROJECT_BINARY_DIR}/kachelfang.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Who holds the rights to what, in Debian's machine-readable form, where
# Debian looks for it.
configure_file(${PROJECT_SOURCE_DIR}/data/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian packages that ship files we load at run time, which dpkg-shlibdeps
# cannot see: the German Qt texts, the font of the windows' controls (Arial's
# widths, for which their sizes are made), and the xcb platform plugin, asked of dpkg
# since its package differs between releases. Debian 12 keeps the plugin in
# libqt6gui6, which shlibdeps declares already.
set(KF_RUNTIME_DEPENDS qt6-translations-l10n fonts-liberation2)
function(kf_owning_package file out)
  execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner
                  ERROR_QUIET RESULT_VARIABLE rc)
  string(REGEX REPLACE "[:,].*" "" owner "${owner}")
  if(NOT rc EQUAL 0)
    set(owner "")
  endif()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()
get_target_property(kf_qtgui Qt6::Gui LOCATION)
kf_owning_package(${kf_qtgui} kf_qtgui_package)
kf_owning_package(${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms/libqxcb.so kf_xcb_package)
if(kf_xcb_package AND NOT kf_xcb_package STREQUAL kf_qtgui_package)
  list(APPEND KF_RUNTIME_DEPENDS ${kf_xcb_package})
endif()

set(CPACK_PACKAGE_NAME kachelfang)
set(CPACK_PACKAGE_VENDOR "Kachelfang")
# A package made here is maintained by whoever makes it: named as Debian's own
# tools name them, DEBFULLNAME and DEBEMAIL (or NAME and EMAIL), else the
# account's full name and its address at the machine's mail name.
# -DKF_MAINTAINER="Name <address>" names someone else.
function(kf_default_maintainer out)
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(name "$ENV{DEBFULLNAME}")
  if(name STREQUAL "")
    set(name "$ENV{NAME}")
  endif()
  if(name STREQUAL "")
    execute_process(COMMAND getent passwd ${user} OUTPUT_VARIABLE entry OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    string(REPLACE ":" ";" entry "${entry}")
    list(LENGTH entry fields)
    if(fields GREATER 4)
      list(GET entry 4 gecos)
      string(REGEX REPLACE ",.*" "" name "${gecos}")
    endif()
  endif()
  if(name STREQUAL "")
    set(name "${user}")
  endif()
  set(address "$ENV{DEBEMAIL}")
  if(address STREQUAL "")
    set(address "$ENV{EMAIL}")
  endif()
  if(address STREQUAL "")
    if(EXISTS /etc/mailname)
      file(STRINGS /etc/mailname host LIMIT_COUNT 1)
    else()
      execute_process(COMMAND hostname -f OUTPUT_VARIABLE host OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(address "${user}@${host}")
  endif()
  # DEBEMAIL may hold the name as well.
  if(address MATCHES "<.*>")
    set(${out} "${address}" PARENT_SCOPE)
  else()
    set(${out} "${name} <${address}>" PARENT_SCOPE)
  endif()
endfunction()
if(NOT DEFINED CACHE{KF_MAINTAINER})
  kf_default_maintainer(kf_maintainer)
  set(KF_MAINTAINER "${kf_maintainer}" CACHE STRING "Maintainer field of the Debian package: Name <address>")
endif()
set(CPACK_PACKAGE_CONTACT "${KF_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bildschirmausschnitt aufnehmen, speichern und skalieren")
set(CPACK_PACKAGE_DESCRIPTION
"Zwei kleine Markierungsfenster rahmen einen Bildschirmausschnitt ein.
Ein Klick nimmt ihn sofort oder nach einem Countdown auf, legt ihn in die
Zwischenablage und zeigt ihn in einer Vorschau, aus der er als BMP-Datei
gespeichert und skaliert werden kann.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qt6-wayland only tells a Wayland user without XWayland why the program
# cannot start; on a Wayland desktop the screen comes through the desktop
# portal, whose desktop-specific part comes with the desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, xdg-desktop-portal")
list(JOIN KF_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)
