# Run when installing (cmake --install --prefix, cpack): writes the launcher
# with the installed program's full path. KWin lets a program have its own
# screenshots only when a launcher that asks for them names the program's
# file that way. Set by the install step: KF_LAUNCHER_IN, KF_BINDIR, KF_DATADIR.
foreach(dir KF_BINDIR KF_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(program "${KF_BINDIR}/kachelfang")
# A path with a character that a launcher's command line reserves is quoted,
# with " ` $ \ escaped inside; then every backslash is doubled for the
# launcher's string value.
set(KF_EXEC "${program}")
if(program MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" KF_EXEC "${program}")
  set(KF_EXEC "\"${KF_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" KF_EXEC "${KF_EXEC}")
set(launcher "$ENV{DESTDIR}${KF_DATADIR}/applications/kachelfang.desktop")
message(STATUS "Installing: ${launcher}")
configure_file("${KF_LAUNCHER_IN}" "${launcher}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${launcher}")
