# The English core catalog: every catalog/core/*.txt (key<TAB>text lines) is
# built by qdbtool into db/en_US/CoreString.qdb (headed layout) in the build
# tree, and catalog/trans.conf is copied beside db/, so that programs run from
# the build tree can use the build directory as their tool directory.
file(GLOB KAVEL_CATALOG_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/catalog/core/*.txt)
list(SORT KAVEL_CATALOG_SOURCES)
set(KAVEL_CORE_QDB ${PROJECT_BINARY_DIR}/db/en_US/CoreString.qdb)
set(KAVEL_TRANS_CONF ${PROJECT_BINARY_DIR}/trans.conf)

add_custom_command(
  OUTPUT ${KAVEL_CORE_QDB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/db/en_US
  COMMAND qdbtool build ${KAVEL_CORE_QDB} ${KAVEL_CATALOG_SOURCES}
  DEPENDS qdbtool ${KAVEL_CATALOG_SOURCES}
  COMMENT "Building the English core catalog db/en_US/CoreString.qdb"
  VERBATIM)
add_custom_command(
  OUTPUT ${KAVEL_TRANS_CONF}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/catalog/trans.conf ${KAVEL_TRANS_CONF}
  DEPENDS ${PROJECT_SOURCE_DIR}/catalog/trans.conf
  COMMENT "Copying trans.conf"
  VERBATIM)
add_custom_target(catalog ALL DEPENDS ${KAVEL_CORE_QDB} ${KAVEL_TRANS_CONF})

# Tests and examples read the catalog from the build tree: once every target
# exists (end of the top-level directory), make them depend on it.
function(kavel_catalog_dependencies)
  get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  file(GLOB _example_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/examples/*)
  set(_examples "")
  foreach(_d ${_example_dirs})
    get_filename_component(_n ${_d} NAME)
    list(APPEND _examples ${_n})
  endforeach()
  foreach(_t ${_targets})
    if(_t MATCHES "^test_" OR _t IN_LIST _examples)
      add_dependencies(${_t} catalog)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kavel_catalog_dependencies)
