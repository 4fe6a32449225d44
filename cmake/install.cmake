# Install layout and Debian package.
#
# `cmake --install build --prefix P` lays out:
#   P/lib/quor/                 the program folder: quor, setup, modemsim, modemcheck (real programs)
#   P/lib/quor/examples/        display files, a sample validate program, the drop-file wrapper,
#                               a modem simulator script, screen.cfg, a logrotate file
#   P/bin/quor                  -> ../lib/quor/quor
#   P/bin/quor-setup            -> ../lib/quor/setup     (a bare "setup" never lands in a bin folder)
#   P/bin/quor-modemsim         -> ../lib/quor/modemsim
#   P/bin/quor-modemcheck       -> ../lib/quor/modemcheck
#   P/share/man/man1/           quor.1, quor-setup.1, quor-modemsim.1, quor-modemcheck.1
#                               (gzipped when gzip exists)
#   P/share/doc/quor/           README.md, copyright, changelog.gz
# The Debian package (cpack -G DEB) is made from the same rules with P = /usr.

set(QUOR_DOOR_DIR "lib/quor" CACHE STRING "Program folder, relative to the install prefix")
set(QUOR_BIN_DIR "bin" CACHE STRING "Folder of the prefixed command links, relative to the install prefix")
set(QUOR_MAN_DIR "share/man/man1" CACHE STRING "Folder of the section 1 manual pages, relative to the install prefix")
set(QUOR_DOC_DIR "share/doc/quor" CACHE STRING "Folder of the README, relative to the install prefix")

# Program target -> name of its link in the bin folder.
set(_quor_programs quor setup modemsim modemcheck)
set(_quor_link_quor quor)
set(_quor_link_setup quor-setup)
set(_quor_link_modemsim quor-modemsim)
set(_quor_link_modemcheck quor-modemcheck)

# The links are made here, relative, and installed as links (install keeps a symlink a symlink),
# so they point into the program folder wherever the prefix is.
set(_quor_links_dir ${CMAKE_BINARY_DIR}/quor-install-links)
file(REMOVE_RECURSE ${_quor_links_dir})
file(MAKE_DIRECTORY ${_quor_links_dir})
file(RELATIVE_PATH _quor_bin_to_door /quor-prefix/${QUOR_BIN_DIR} /quor-prefix/${QUOR_DOOR_DIR})

set(QUOR_INSTALLED_PROGRAMS "")
foreach(prog IN LISTS _quor_programs)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${QUOR_DOOR_DIR})
    # A stripped install (the package, or --strip) also drops the compilers' version notes, as
    # Debian's own packages do; strip alone keeps them.
    if(CMAKE_OBJCOPY)
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUOR_DOOR_DIR}/${prog}\")
      endif()")
    endif()
    set(link ${_quor_links_dir}/${_quor_link_${prog}})
    file(CREATE_LINK ${_quor_bin_to_door}/${prog} ${link} SYMBOLIC)
    install(PROGRAMS ${link} DESTINATION ${QUOR_BIN_DIR})
    list(APPEND QUOR_INSTALLED_PROGRAMS ${prog})
  endif()
endforeach()

# Examples: the sample BBS door directory and the wrapper for BBSes that only write DOOR.SYS.
file(GLOB _quor_example_files ${CMAKE_SOURCE_DIR}/examples/bbs/*)
set(_quor_example_data "")
set(_quor_example_programs "")
foreach(f IN LISTS _quor_example_files)
  if(IS_DIRECTORY ${f})
    continue()
  endif()
  get_filename_component(name ${f} NAME)
  if(name STREQUAL "validate")
    list(APPEND _quor_example_programs ${f})
  else()
    list(APPEND _quor_example_data ${f})
  endif()
endforeach()
install(FILES ${_quor_example_data} DESTINATION ${QUOR_DOOR_DIR}/examples)
install(PROGRAMS ${_quor_example_programs} DESTINATION ${QUOR_DOOR_DIR}/examples)
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/quor-doorsys)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/quor-doorsys DESTINATION ${QUOR_DOOR_DIR}/examples)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/verify.script)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/verify.script DESTINATION ${QUOR_DOOR_DIR}/examples)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/screen.cfg)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/screen.cfg DESTINATION ${QUOR_DOOR_DIR}/examples)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/quor.logrotate)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/quor.logrotate DESTINATION ${QUOR_DOOR_DIR}/examples)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/examples/README)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/README DESTINATION ${QUOR_DOOR_DIR}/examples)
endif()

# Manual pages, compressed as Debian ships them when gzip is at hand.
set(QUOR_MAN_PAGES quor.1 quor-setup.1 quor-modemsim.1 quor-modemcheck.1)
find_program(QUOR_GZIP gzip)
set(_quor_man_out "")
foreach(page IN LISTS QUOR_MAN_PAGES)
  set(src ${CMAKE_SOURCE_DIR}/docs/man/${page})
  if(NOT EXISTS ${src})
    continue()
  endif()
  if(QUOR_GZIP)
    set(out ${CMAKE_BINARY_DIR}/quor-man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/quor-man
      COMMAND ${QUOR_GZIP} -9 -n -c ${src} > ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND _quor_man_out ${out})
  else()
    list(APPEND _quor_man_out ${src})
  endif()
endforeach()
if(QUOR_GZIP AND _quor_man_out)
  add_custom_target(quor_man ALL DEPENDS ${_quor_man_out})
endif()
install(FILES ${_quor_man_out} DESTINATION ${QUOR_MAN_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${QUOR_DOC_DIR})
# The changelog, named and compressed as Debian has it for a package that is its own upstream.
if(QUOR_GZIP)
  set(_quor_changelog ${CMAKE_BINARY_DIR}/quor-doc/changelog.gz)
  add_custom_command(OUTPUT ${_quor_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/quor-doc
    COMMAND ${QUOR_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${_quor_changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(quor_changelog ALL DEPENDS ${_quor_changelog})
  install(FILES ${_quor_changelog} DESTINATION ${QUOR_DOC_DIR})
else()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/changelog DESTINATION ${QUOR_DOC_DIR})
endif()

# Debian package. Depends is worked out by dpkg-shlibdeps from the programs' shared libraries.
# It marks no file as a conffile: everything in the program folder is the package's own and an
# upgrade replaces it, so the sysop copies an example out before changing it.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "quor developers")
# The Maintainer field; whoever builds and hands out their own package puts their address here.
set(QUOR_PACKAGE_CONTACT "quor developers <quor-dev@example.org>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call-back verification door for dial-up BBSes")
# The summary above becomes the first line; CPack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quor is a BBS door: the BBS starts it while a caller is on line. It asks for
the caller's telephone number, screens it, hangs up, calls the number back
through a Hayes modem and, when the person who answers confirms, runs the
BBS's own validation program to raise the caller's access level.

The package holds the door (quor), its configuration editor (quor-setup),
a check of the modem the way the door will use it (quor-modemcheck) and a
Hayes modem and phone line simulator (quor-modemsim) for trying the door
without a phone line. The program folder is /usr/lib/quor, with example
display files in /usr/lib/quor/examples.")
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
