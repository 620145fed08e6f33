# cmake --install: the executable sits in lib/tobrelquin beside its data/ (it loads data/ from
# beside itself), bin/tobrelquin links to it; the desktop entry, icon and polkit action name
# the installed paths, which are known only at install time (--prefix).
set(TBQ_LIBDIR lib/tobrelquin)
install(TARGETS tobrelquin RUNTIME DESTINATION ${TBQ_LIBDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/data/ DESTINATION ${TBQ_LIBDIR}/data
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_BINARY_DIR}/data/assets/app_icon.png
  DESTINATION share/icons/hicolor/256x256/apps RENAME tobrelquin.png)
set(TBQ_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(root \"\$ENV{DESTDIR}\${prefix}\")
  set(work \"${CMAKE_BINARY_DIR}/packaging\")
  # The elevated host checks data/ only in a tree with this marker.
  file(WRITE \"\${work}/${TBQ_INSTALLED_MARKER}\" \"\")
  file(INSTALL \"\${work}/${TBQ_INSTALLED_MARKER}\" DESTINATION \"\${root}/${TBQ_LIBDIR}\")
  file(MAKE_DIRECTORY \"\${root}/bin\")
  file(CREATE_LINK ../${TBQ_LIBDIR}/tobrelquin \"\${root}/bin/tobrelquin\" SYMBOLIC)
  file(READ \"${TBQ_PACKAGING}/tobrelquin.desktop\" desktop)
  string(REGEX REPLACE \"\\nExec=tobrelquin\" \"\\nExec=\${prefix}/bin/tobrelquin\" desktop \"\${desktop}\")
  file(WRITE \"\${work}/tobrelquin.desktop\" \"\${desktop}\")
  file(INSTALL \"\${work}/tobrelquin.desktop\" DESTINATION \"\${root}/share/applications\")
  set(TBQ_EXEC_PATH \"\${prefix}/${TBQ_LIBDIR}/tobrelquin\")
  configure_file(\"${TBQ_PACKAGING}/tobrelquin.policy.in\" \"\${work}/org.tobrelquin.pkexec.policy\" @ONLY)
  file(INSTALL \"\${work}/org.tobrelquin.pkexec.policy\" DESTINATION \"\${root}/share/polkit-1/actions\")
")
