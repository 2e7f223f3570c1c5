# End-to-end tests: every tests/e2e/*_test.sh is one CTest test.  Each script
# runs the installer inside tests/e2e/sandbox (a private mount and process
# namespace over an overlay of /), so they need root; see tests/e2e/README.
# A script that cannot run here (a tool it needs is not installed) says why
# and ends with status 77: CTest counts it as skipped.
if(KAVEL_WITH_TESTS)
  file(GLOB E2E_SCRIPTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*_test.sh)
  foreach(script ${E2E_SCRIPTS})
    get_filename_component(name ${script} NAME)
    string(REGEX REPLACE "_test\\.sh$" "" name ${name})
    add_test(NAME e2e_${name} COMMAND bash ${script}
             WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(e2e_${name} PROPERTIES
      LABELS e2e
      TIMEOUT 900
      SKIP_RETURN_CODE 77
      ENVIRONMENT "KAVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVEL_BINARY_DIR=${PROJECT_BINARY_DIR};KAVEL_SETUP=${PROJECT_BINARY_DIR}/setup")
  endforeach()
endif()
