# The fault-injection library of the tests (tests/fault, tests/README): a
# shared object loaded with LD_PRELOAD.  Built without the sanitizers, which
# must not be loaded twice; programs built with them are run with
# ASAN_OPTIONS=verify_asan_link_order=0 when it is preloaded.
if(KAVEL_WITH_TESTS)
  add_library(kavelfault SHARED ${PROJECT_SOURCE_DIR}/tests/fault/kavelfault.c)
  set_target_properties(kavelfault PROPERTIES
    COMPILE_OPTIONS "-Wall;-Wextra;-fvisibility=hidden"
    LINK_OPTIONS ""
    C_STANDARD 11
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(kavelfault PRIVATE dl)
endif()
