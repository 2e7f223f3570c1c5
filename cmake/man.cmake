# Manual pages: every man/<name>.<section> is an mdoc source.  Configuring
# fills in the version (@KAVEL_VERSION@) into build/man/<name>.<section>
# (man -l build/man/setup.8 reads one); cmake --install puts them under
# share/man/man<section> (with KAVEL_INSTALL).  The test
# man_pages (man/check-pages) runs mandoc -T lint, man --warnings and lexgrog
# over the built pages: they must pass without a warning.  The tests
# man_qdbtool_help and man_printer_setup_help (man/check-help) compare
# qdbtool(1) and printer-setup(1) with the tools' --help.
file(GLOB KAVEL_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-8])
set(KAVEL_MAN_PAGES "")
foreach(src ${KAVEL_MAN_SOURCES})
  get_filename_component(page ${src} NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${page})
  file(READ ${src} _text)
  string(REPLACE "@KAVEL_VERSION@" "${PROJECT_VERSION}" _text "${_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/man/${page}.new "${_text}")
  configure_file(${PROJECT_BINARY_DIR}/man/${page}.new ${PROJECT_BINARY_DIR}/man/${page} COPYONLY)
  file(REMOVE ${PROJECT_BINARY_DIR}/man/${page}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  if(KAVEL_INSTALL)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
  list(APPEND KAVEL_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page})
endforeach()

if(KAVEL_WITH_TESTS AND KAVEL_MAN_PAGES)
  add_test(NAME man_pages COMMAND bash ${PROJECT_SOURCE_DIR}/man/check-pages ${KAVEL_MAN_PAGES})
  set_tests_properties(man_pages PROPERTIES LABELS man TIMEOUT 120)
  # qdbtool(1) names every command, option and exit status of qdbtool --help.
  if(TARGET qdbtool AND EXISTS ${PROJECT_BINARY_DIR}/man/qdbtool.1)
    add_test(NAME man_qdbtool_help COMMAND bash ${PROJECT_SOURCE_DIR}/man/check-help
             $<TARGET_FILE:qdbtool> ${PROJECT_BINARY_DIR}/man/qdbtool.1)
    set_tests_properties(man_qdbtool_help PROPERTIES LABELS man TIMEOUT 60)
  endif()
  # printer-setup(1) names every option and exit status of its --help.
  if(TARGET printer-setup AND EXISTS ${PROJECT_BINARY_DIR}/man/printer-setup.1)
    add_test(NAME man_printer_setup_help COMMAND bash ${PROJECT_SOURCE_DIR}/man/check-help
             $<TARGET_FILE:printer-setup> ${PROJECT_BINARY_DIR}/man/printer-setup.1)
    set_tests_properties(man_printer_setup_help PROPERTIES LABELS man TIMEOUT 60)
  endif()
endif()
