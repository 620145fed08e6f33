# cmake --install: the executable sits in lib/tobrelquin beside its data/ (it loads data/ from
# beside itself) and its web launcher, bin/tobrelquin links to it; the desktop entry, icon and
# polkit action name the installed paths, which are known only at install time (--prefix).
set(TBQ_LIBDIR lib/tobrelquin)
# Both 0755, the launcher never setuid: root runs it, and it drops to the web account itself.
install(TARGETS tobrelquin tobrelquin-webproc RUNTIME DESTINATION ${TBQ_LIBDIR})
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
  # The web account, on this machine only: a staged tree (DESTDIR) leaves it to its package.
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL \"0\")
      execute_process(COMMAND \"${TBQ_PACKAGING}/create-web-account\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"the web account tobrelquin-web could not be created\")
      endif()
    else()
      message(STATUS \"not root: the web account tobrelquin-web is left to scripts/setup\")
    endif()
  endif()
")
