# The English catalog texts compiled into the library, so that a catalog
# text is used as a printf format only when its conversions are those of
# its English entry (NlsUtils_format.cpp).  Included by the top-level
# CMakeLists (every cmake/*.cmake): adds the rule that writes
# nls_english.cpp from catalog/core/*.txt.  Run with -P by that rule: reads
# the sources and writes the table.
if(CMAKE_SCRIPT_MODE_FILE)
  # The C string literal of one text in the escapes of a catalog source
  # (\n \t \r \\ \0 \xHH; a backslash before anything else stands for itself).
  function(nls_c_literal text out)
    set(s "${text}")
    string(REPLACE "\\\\" "@NLS_BS@" s "${s}")
    string(REGEX REPLACE "\\\\([^ntr0x])" "@NLS_BS@\\1" s "${s}")
    string(REGEX REPLACE "\\\\$" "@NLS_BS@" s "${s}")
    string(REPLACE "\"" "\\\"" s "${s}")
    string(REPLACE "?" "\\?" s "${s}")
    string(REGEX REPLACE "\\\\x([0-9a-fA-F][0-9a-fA-F])" "\\\\x\\1\" \"" s "${s}")
    string(REPLACE "\\0" "\\0\" \"" s "${s}")
    string(REPLACE "@NLS_BS@" "\\\\" s "${s}")
    set(${out} "\"${s}\"" PARENT_SCOPE)
  endfunction()

  set(body "")
  string(REPLACE "|" ";" sources "${NLS_SOURCES}")
  foreach(src ${sources})
    file(READ "${src}" content)
    # Semicolons and brackets would split the lines as CMake lists: stand-ins
    # that the literal turns back.
    string(REPLACE ";" "@NLS_SC@" content "${content}")
    string(REPLACE "[" "@NLS_LB@" content "${content}")
    string(REPLACE "]" "@NLS_RB@" content "${content}")
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    foreach(line ${lines})
      if(line MATCHES "^#" OR NOT line MATCHES "\t")
        continue()
      endif()
      string(FIND "${line}" "\t" tab)
      string(SUBSTRING "${line}" 0 ${tab} key)
      math(EXPR from "${tab} + 1")
      string(SUBSTRING "${line}" ${from} -1 text)
      nls_c_literal("${key}" ckey)
      nls_c_literal("${text}" ctext)
      string(APPEND body "    {${ckey}, ${ctext}},\n")
    endforeach()
  endforeach()
  string(REPLACE "@NLS_SC@" ";" body "${body}")
  string(REPLACE "@NLS_LB@" "[" body "${body}")
  string(REPLACE "@NLS_RB@" "]" body "${body}")
  file(WRITE "${NLS_OUT}.tmp"
    "/* Written by cmake/nls_formats.cmake from catalog/core: do not edit. */\n"
    "#include \"NlsUtils.h\"\n\n"
    "const NlsEnglishText NlsEnglishTexts[] = {\n${body}    {nullptr, nullptr}};\n")
  configure_file("${NLS_OUT}.tmp" "${NLS_OUT}" COPYONLY)
  file(REMOVE "${NLS_OUT}.tmp")
  return()
endif()

file(GLOB _nls_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/catalog/core/*.txt)
list(SORT _nls_sources)
string(REPLACE ";" "|" _nls_arg "${_nls_sources}")
set(_nls_out ${PROJECT_BINARY_DIR}/generated/nls_english.cpp)
add_custom_command(
  OUTPUT ${_nls_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} "-DNLS_SOURCES=${_nls_arg}" -DNLS_OUT=${_nls_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_nls_sources} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Writing the table of English catalog texts"
  VERBATIM)
target_sources(common_objects PRIVATE ${_nls_out})
