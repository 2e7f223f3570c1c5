# The example program printer-setup keeps its own texts in a catalog of its
# own, db/en_US/PrinterSetup.qdb in the build tree, built with qdbtool from
# examples/printer-setup/printer-setup.txt.  The program finds the build tree
# (its tool directory) and its help pages through two compile definitions.
if(TARGET printer-setup)
  set(PRINTER_SETUP_QDB ${PROJECT_BINARY_DIR}/db/en_US/PrinterSetup.qdb)
  set(PRINTER_SETUP_TEXTS ${PROJECT_SOURCE_DIR}/examples/printer-setup/printer-setup.txt)
  add_custom_command(
    OUTPUT ${PRINTER_SETUP_QDB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/db/en_US
    COMMAND qdbtool build ${PRINTER_SETUP_QDB} ${PRINTER_SETUP_TEXTS}
    DEPENDS qdbtool ${PRINTER_SETUP_TEXTS}
    COMMENT "Building the printer-setup catalog db/en_US/PrinterSetup.qdb"
    VERBATIM)
  add_custom_target(printer-setup-catalog DEPENDS ${PRINTER_SETUP_QDB})
  add_dependencies(printer-setup printer-setup-catalog)
  target_compile_definitions(printer-setup PRIVATE
    PRINTER_SETUP_TOOL_PATH="${PROJECT_BINARY_DIR}"
    PRINTER_SETUP_VERSION="${PROJECT_VERSION}"
    PRINTER_SETUP_HELP="${PROJECT_SOURCE_DIR}/examples/printer-setup/help/index.html")
  # the menu tests also run the program
  function(printer_setup_test_dependency)
    if(TARGET test_TextMenu)
      add_dependencies(test_TextMenu printer-setup)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL printer_setup_test_dependency)
endif()
