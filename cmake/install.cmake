# Installing the library and the tools: cmake --install (CMAKE_INSTALL_PREFIX,
# --prefix and DESTDIR are honoured; GNUInstallDirs layout).  Relative to the
# prefix:
#   lib/libkavelcommon.a                 the common library (or, with
#                                        BUILD_SHARED_LIBS, libkavelcommon.so.*)
#   include/kavel/*.h                    its headers: #include <kavel/utils.h>
#   lib/cmake/KavelCommon/               find_package(KavelCommon): the imported
#                                        target KavelCommon::common and the
#                                        variable KavelCommon_TOOL_DIR
#   lib/pkgconfig/kavelcommon.pc         pkg-config --cflags --libs kavelcommon;
#                                        --variable=tooldir
#   share/kavel/                         a tool directory for programs of the
#                                        library (pToolPath): trans.conf and
#                                        db/en_US/CoreString.qdb
# and with KAVEL_INSTALL (on unless the tree is another project's subproject)
#   bin/qdbtool, bin/mkdist, sbin/setup  the tools and the installer
#   share/man/man{1,5,8}/                the manual pages (cmake/man.cmake)
# Files are installed as they were built; cmake --install --strip strips
# them.  With -DKAVEL_INSTALL_DEBUG_FILES=ON the debug information of the
# programs and of a shared library goes into files of its own under
# lib/debug/.build-id/ instead (see below).
# These are install rules only: nothing here adds work to a build.
include(CMakePackageConfigHelpers)

set(KAVEL_INSTALL_TOOLDIR ${CMAKE_INSTALL_DATADIR}/kavel)
set(KAVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KavelCommon)

# The installed library is libkavelcommon (a name no other library takes):
# libkavelcommon.a, or with BUILD_SHARED_LIBS libkavelcommon.so.<version>
# with the soname libkavelcommon.so.<major> and the link libkavelcommon.so;
# to CMake users it is KavelCommon::common.  The headers include each other
# with quotes, so they work from include/kavel/ as they stand.
set_target_properties(kavelcommon PROPERTIES EXPORT_NAME common)
target_include_directories(kavelcommon INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# pkg-config: what links the shared library needs -lkavelcommon alone; a
# static link (pkg-config --static) also libcrypto (Requires.private) and
# libtinfo and the C++ run-time (Libs.private).
set(KAVEL_PC_EXTRA_LIBS "")
if(KAVEL_SANITIZE)
  # An instrumented library links only into programs linked with the
  # sanitizers' run-time libraries: tell every user so.
  target_link_options(kavelcommon INTERFACE -fsanitize=address,undefined)
  set(KAVEL_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()

# The library is written in C++ and its API is C: a C program that links
# the static library needs the C++ run-time too (what the C++ compiler links
# beyond what the C compiler does: libstdc++ and libm with GCC).  The shared
# library names it itself.
set(KAVEL_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM KAVEL_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
if(NOT KAVEL_LIB_TYPE STREQUAL "SHARED_LIBRARY")
  target_link_libraries(kavelcommon INTERFACE ${KAVEL_CXX_RUNTIME})
endif()
set(KAVEL_PC_PRIVATE_LIBS " -ltinfo")
foreach(_l ${KAVEL_CXX_RUNTIME})
  string(APPEND KAVEL_PC_PRIVATE_LIBS " -l${_l}")
endforeach()

install(TARGETS kavelcommon EXPORT KavelCommonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB KAVEL_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.h)
list(FILTER KAVEL_PUBLIC_HEADERS EXCLUDE REGEX "_internal\\.h$")
install(FILES ${KAVEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavel)

# A single-configuration build tree holds the files of its one build type:
# whatever configuration cmake --install --config names, the export set of
# that build type is installed with them (KavelCommonTargets-<type>.cmake,
# without which find_package(KavelCommon) finds no library).  The name asked
# for is put back after it, for the rest of an outer project's install.
get_property(KAVEL_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT KAVEL_MULTI_CONFIG)
  install(CODE "set(KAVEL_ASKED_CONFIG_NAME \"\${CMAKE_INSTALL_CONFIG_NAME}\")
set(CMAKE_INSTALL_CONFIG_NAME \"${CMAKE_BUILD_TYPE}\")")
endif()
install(EXPORT KavelCommonTargets NAMESPACE KavelCommon::
  DESTINATION ${KAVEL_INSTALL_CMAKEDIR})
if(NOT KAVEL_MULTI_CONFIG)
  install(CODE [[set(CMAKE_INSTALL_CONFIG_NAME "${KAVEL_ASKED_CONFIG_NAME}")]])
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KavelCommonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KavelCommonConfig.cmake
  INSTALL_DESTINATION ${KAVEL_INSTALL_CMAKEDIR}
  PATH_VARS KAVEL_INSTALL_TOOLDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KavelCommonConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KavelCommonConfig.cmake
  ${PROJECT_BINARY_DIR}/KavelCommonConfigVersion.cmake
  DESTINATION ${KAVEL_INSTALL_CMAKEDIR})

# The pkg-config file names absolute directories, so it is written when
# installing, with the prefix of that install (cmake --install --prefix).
install(CODE "set(KAVEL_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/kavelcommon.pc.in\")
set(KAVEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(KAVEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(KAVEL_PC_TOOLDIR \"${KAVEL_INSTALL_TOOLDIR}\")
set(KAVEL_PC_VERSION \"${PROJECT_VERSION}\")
set(KAVEL_PC_EXTRA_LIBS \"${KAVEL_PC_EXTRA_LIBS}\")
set(KAVEL_PC_PRIVATE_LIBS \"${KAVEL_PC_PRIVATE_LIBS}\")")
install(CODE [==[
  foreach(_v LIBDIR INCLUDEDIR TOOLDIR)
    if(NOT IS_ABSOLUTE "${KAVEL_PC_${_v}}")
      set(KAVEL_PC_${_v} "\${prefix}/${KAVEL_PC_${_v}}")
    endif()
  endforeach()
  set(KAVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  file(READ "${KAVEL_PC_TEMPLATE}" _pc)
  string(CONFIGURE "${_pc}" _pc @ONLY)
  string(REPLACE "\${prefix}" "${CMAKE_INSTALL_PREFIX}" _libdir "${KAVEL_PC_LIBDIR}")
  set(_dest "$ENV{DESTDIR}${_libdir}/pkgconfig/kavelcommon.pc")
  message(STATUS "Installing: ${_dest}")
  file(WRITE "${_dest}" "${_pc}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dest}")
]==])

# A tool directory with the English core catalog and the language table, for
# programs of the library that use the installed copy.
install(FILES ${PROJECT_BINARY_DIR}/trans.conf DESTINATION ${KAVEL_INSTALL_TOOLDIR})
install(FILES ${PROJECT_BINARY_DIR}/db/en_US/CoreString.qdb
  DESTINATION ${KAVEL_INSTALL_TOOLDIR}/db/en_US)

# The installer and the tools (KAVEL_INSTALL).
set(KAVEL_INSTALLED_FILES "")
if(KAVEL_LIB_TYPE STREQUAL "SHARED_LIBRARY")
  list(APPEND KAVEL_INSTALLED_FILES
    "${CMAKE_INSTALL_LIBDIR}/libkavelcommon.so.${PROJECT_VERSION}")
endif()
if(KAVEL_INSTALL)
  install(TARGETS setup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  list(APPEND KAVEL_INSTALLED_FILES ${CMAKE_INSTALL_SBINDIR}/setup)
  foreach(src ${TOOL_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND KAVEL_INSTALLED_FILES ${CMAKE_INSTALL_BINDIR}/${name})
  endforeach()
endif()


# -DKAVEL_INSTALL_DEBUG_FILES=ON: the debug information of the installed
# programs and of a shared library goes into files of their own, as Debian's
# debug packages have it: lib/debug/.build-id/NN/REST.debug under the prefix
# (NN and REST: the file's build id), the installed file naming it in
# .gnu_debuglink, so that gdb finds it (with the prefix /usr, in its default
# /usr/lib/debug); the installed file keeps no debug information.  A file
# without a build id gets lib/debug/<prefix>/<its path>.debug instead; one
# without debug information (a Debug-less build, --strip) is left as it is.
# Off by default: distributions split the debug information in a step of
# their own (dh_strip, find-debuginfo) and need the files as built.
option(KAVEL_INSTALL_DEBUG_FILES "Install the debug information in separate files under lib/debug" OFF)
if(KAVEL_INSTALL_DEBUG_FILES)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_READELF)
    message(FATAL_ERROR "KAVEL_INSTALL_DEBUG_FILES: objcopy and readelf (binutils) are needed")
  endif()
  install(CODE "set(KAVEL_INSTALLED_FILES \"${KAVEL_INSTALLED_FILES}\")
set(KAVEL_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(KAVEL_READELF \"${CMAKE_READELF}\")")
  install(CODE [==[
    foreach(_rel IN LISTS KAVEL_INSTALLED_FILES)
      set(_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_rel}")
      execute_process(COMMAND "${KAVEL_READELF}" -S -n "${_file}"
        OUTPUT_VARIABLE _elf RESULT_VARIABLE _rc ERROR_QUIET)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot read ${_file} (readelf status ${_rc})")
      endif()
      if(NOT _elf MATCHES "\\.debug_info")
        continue()   # without debug information
      endif()
      if(_elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        set(_debug "lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
      else()
        set(_debug "lib/debug${CMAKE_INSTALL_PREFIX}/${_rel}.debug")
      endif()
      set(_debug "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_debug}")
      get_filename_component(_dir "${_debug}" DIRECTORY)
      file(MAKE_DIRECTORY "${_dir}")
      message(STATUS "Installing: ${_debug}")
      execute_process(COMMAND "${KAVEL_OBJCOPY}" --only-keep-debug "${_file}" "${_debug}"
        RESULT_VARIABLE _rc)
      if(_rc EQUAL 0)
        file(CHMOD "${_debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        message(STATUS "Taking the debug information out of: ${_file}")
        execute_process(COMMAND "${KAVEL_OBJCOPY}" --strip-debug
          "--add-gnu-debuglink=${_debug}" "${_file}" RESULT_VARIABLE _rc)
      endif()
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot move the debug information of ${_file} into ${_debug} (objcopy status ${_rc})")
      endif()
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_debug}")
    endforeach()
  ]==])
endif()

if(KAVEL_INSTALL)
  # mkdist takes the installer of its source tree (build/setup) unless told
  # otherwise; the installed copy takes the installed setup instead, found
  # relative to itself, so that it works under any prefix and DESTDIR.
  set(KAVEL_MKDIST ${PROJECT_SOURCE_DIR}/tools/mkdist)
  set(KAVEL_MKDIST_INSTALLED ${PROJECT_BINARY_DIR}/tools/mkdist.installed)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KAVEL_MKDIST})
  file(RELATIVE_PATH _setup_rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_SBINDIR})
  if(_setup_rel STREQUAL "")
    set(_setup_rel ".")
  endif()
  file(READ ${KAVEL_MKDIST} _mkdist)
  set(_from "setup=$here/build/setup")
  string(FIND "${_mkdist}" "${_from}" _at)
  if(_at LESS 0)
    message(WARNING "tools/mkdist: no line '${_from}'; installed as it is")
  else()
    string(REPLACE "${_from}" "setup=$(cd \"$(dirname \"$0\")\" && pwd)/${_setup_rel}/setup"
      _mkdist "${_mkdist}")
    string(REPLACE "build/setup of this source tree" "${_setup_rel}/setup beside mkdist"
      _mkdist "${_mkdist}")
  endif()
  # Its version is read from CMakeLists.txt in the source tree; the installed
  # copy carries it.
  string(REGEX REPLACE "\nversion=[^\n]*\n" "\nversion=${PROJECT_VERSION}\n" _mkdist "${_mkdist}")
  file(WRITE ${KAVEL_MKDIST_INSTALLED}.new "${_mkdist}")
  configure_file(${KAVEL_MKDIST_INSTALLED}.new ${KAVEL_MKDIST_INSTALLED} COPYONLY)
  install(PROGRAMS ${KAVEL_MKDIST_INSTALLED} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME mkdist)
endif()
