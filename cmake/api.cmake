# The shared library exports its API and nothing else: hidden visibility
# keeps the library's own functions inside, and a version script written
# from the public headers at build time (cmake/api-names.sh: every function
# and variable declared between kavel_api_begin.h and kavel_api_end.h) makes
# everything else local, the C++ library's template copies (std::vector<>,
# std::_Hashtable<>, their GNU_UNIQUE statics) too.  A name added to a
# header is exported with the next build; one taken out is no longer.
if(KAVEL_LIB_TYPE STREQUAL "SHARED_LIBRARY")
  set(KAVEL_API_MAP ${PROJECT_BINARY_DIR}/kavelcommon.map)
  file(GLOB _api_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.h)
  list(FILTER _api_headers EXCLUDE REGEX "(_internal|/kavel_api_begin|/kavel_api_end)\\.h$")
  add_custom_command(OUTPUT ${KAVEL_API_MAP}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/api-names.sh --map ${KAVEL_API_MAP}
      ${CMAKE_C_COMPILER} ${PROJECT_SOURCE_DIR}/common ${_api_headers}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/api-names.sh ${_api_headers}
      ${PROJECT_SOURCE_DIR}/common/kavel_api_begin.h ${PROJECT_SOURCE_DIR}/common/kavel_api_end.h
    COMMENT "Writing the version script of the library's API (kavelcommon.map)"
    VERBATIM)
  add_custom_target(kavelcommon_api DEPENDS ${KAVEL_API_MAP})
  add_dependencies(kavelcommon kavelcommon_api)
  target_link_options(kavelcommon PRIVATE -Wl,--version-script=${KAVEL_API_MAP})
  set_property(TARGET kavelcommon APPEND PROPERTY LINK_DEPENDS ${KAVEL_API_MAP})
endif()
