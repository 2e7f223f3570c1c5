# libFuzzer targets: configure with clang and -DKAVEL_FUZZ=ON (tests/fuzz/run does it).
option(KAVEL_FUZZ "Build the libFuzzer targets under tests/fuzz" OFF)
if(KAVEL_FUZZ)
  enable_testing()
  set(_fz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  target_compile_options(common_objects PRIVATE ${_fz})
  target_compile_options(setupcore PRIVATE ${_fz})
  # The pool tells AddressSanitizer which of its bytes are handed out, so
  # that overruns of pool memory are found like those of malloc'd memory.
  target_compile_definitions(common_objects PRIVATE KAVEL_POOL_POISON=1)
  file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  foreach(src ${FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE setupcore common)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    # One ctest test per target (label fuzz): a timed run on its seed corpus
    # (FUZZ_SECONDS, 20 unless told), bounded by tests/fuzz/run itself.
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/fuzz/run --one $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
  endforeach()
endif()
