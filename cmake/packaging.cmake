# What `cmake --install` puts under the prefix, and the Debian package that
# `cpack -G DEB` makes of the same files under /usr.

# rxsim goes along: with it a user tries the whole chain before the hardware
# arrives, as the man page and the README show.
install(TARGETS rxhandoff rxtake rxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages carry the version and are compressed as Debian ships them; -n
# keeps the name and time out of the archive so rebuilds are identical.
find_program(RXHANDOFF_GZIP gzip REQUIRED)
# Every page in man/ goes along; a new page is picked up when the build is
# configured again.
file(GLOB man_sources RELATIVE ${PROJECT_SOURCE_DIR}/man CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
set(man_archives)
foreach(page IN LISTS man_sources)
  configure_file(man/${page} man/${page} @ONLY)
  add_custom_command(OUTPUT man/${page}.gz
    COMMAND ${RXHANDOFF_GZIP} -9nkf ${page}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_archives ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_archives})
install(FILES ${man_archives} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Units and sysusers entries live in lib/, never in a multiarch libdir.
set(RXHANDOFF_UNITDIR lib/systemd/system)
set(RXHANDOFF_SYSUSERSDIR lib/sysusers.d)

# The unit's ExecStart names the installed program, so its path is settled
# at install time: `cmake --install --prefix P` and CPack's /usr each get
# their own.
set(unit ${PROJECT_BINARY_DIR}/install/rxhandoff@.service)
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(RXHANDOFF_BINDIR \"\${bindir}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/examples/rxhandoff@.service.in\" \"${unit}\" @ONLY)
")
install(FILES ${unit} DESTINATION ${RXHANDOFF_UNITDIR})
install(FILES examples/rxhandoff.sysusers DESTINATION ${RXHANDOFF_SYSUSERSDIR} RENAME rxhandoff.conf)
# The example consumer unit and the example port settings: CMakeLists.txt.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rxhandoff)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand lines from a serial device to another process through two files")
set(CPACK_PACKAGE_DESCRIPTION "rxhandoff reads lines from a serial device, shows each one on the
terminal and hands each one to a consuming process through a data file
and a lock file. Keys typed at the terminal go to the device.

Also included: rxtake, a ready-made consumer; rxsim, a simulated
instrument on a pseudo-terminal to try it all without hardware; and a
systemd unit template that runs rxhandoff on one port as a dedicated
system user.")
set(RXHANDOFF_MAINTAINER "rxhandoff developers <rxhandoff@invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RXHANDOFF_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
