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
#   bin/qdbtool, bin/mkdist, sbin/setup  the tools and the installer; except
#                                        in Debug builds stripped, their debug
#   lib/debug/.build-id/                 information here (see below)
#   share/man/man{1,5,8}/                the manual pages (cmake/man.cmake)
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
target_compile_features(kavelcommon PUBLIC cxx_std_17)
# the static library needs the terminal database library too
set(KAVEL_PC_EXTRA_LIBS " -ltinfo")
if(KAVEL_SANITIZE)
  # An instrumented library links only into programs linked with the
  # sanitizers' run-time libraries: tell every user so.
  target_link_options(kavelcommon INTERFACE -fsanitize=address,undefined)
  set(KAVEL_PC_EXTRA_LIBS " -ltinfo -fsanitize=address,undefined")
endif()

# The library is written in C++ and its API is C: a C program that links
# the static library needs the C++ run-time too (what the C++ compiler links
# beyond what the C compiler does: libstdc++ and libm with GCC).  The shared
# library names it itself.
set(KAVEL_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM KAVEL_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
if(NOT BUILD_SHARED_LIBS)
  target_link_libraries(kavelcommon INTERFACE ${KAVEL_CXX_RUNTIME})
endif()
set(KAVEL_PC_PRIVATE_LIBS "")
foreach(_l ${KAVEL_CXX_RUNTIME})
  string(APPEND KAVEL_PC_PRIVATE_LIBS " -l${_l}")
endforeach()

install(TARGETS kavelcommon EXPORT KavelCommonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB KAVEL_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.h)
list(FILTER KAVEL_PUBLIC_HEADERS EXCLUDE REGEX "_internal\\.h$")
install(FILES ${KAVEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavel)

install(EXPORT KavelCommonTargets NAMESPACE KavelCommon::
  DESTINATION ${KAVEL_INSTALL_CMAKEDIR})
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

# The installer and the tools.
install(TARGETS setup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
set(KAVEL_INSTALLED_PROGRAMS ${CMAKE_INSTALL_SBINDIR}/setup)
foreach(src ${TOOL_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND KAVEL_INSTALLED_PROGRAMS ${CMAKE_INSTALL_BINDIR}/${name})
endforeach()

# Except in Debug builds, the installed programs are stripped and their debug
# information is installed beside them as Debian's debug packages have it:
# lib/debug/.build-id/NN/REST.debug under the prefix (NN and REST: the
# program's build id), the program naming it in .gnu_debuglink, so that gdb
# finds it (with the prefix /usr, in its default /usr/lib/debug).  A program
# without a build id gets lib/debug/<prefix>/<its path>.debug instead.
install(CODE "set(KAVEL_INSTALLED_PROGRAMS \"${KAVEL_INSTALLED_PROGRAMS}\")
set(KAVEL_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(KAVEL_READELF \"${CMAKE_READELF}\")")
install(CODE [==[
  if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL "Debug")
    if(NOT KAVEL_OBJCOPY OR NOT KAVEL_READELF)
      message(FATAL_ERROR "objcopy and readelf (binutils) are needed to install stripped programs")
    endif()
    foreach(_rel IN LISTS KAVEL_INSTALLED_PROGRAMS)
      set(_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_rel}")
      execute_process(COMMAND "${KAVEL_READELF}" -S -n "${_file}"
        OUTPUT_VARIABLE _elf RESULT_VARIABLE _rc ERROR_QUIET)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot read ${_file} (readelf status ${_rc})")
      endif()
      if(NOT _elf MATCHES "\\.debug_info")
        continue()   # already without debug information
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
        message(STATUS "Stripping: ${_file}")
        execute_process(COMMAND "${KAVEL_OBJCOPY}" --strip-debug --strip-unneeded
          "--add-gnu-debuglink=${_debug}" "${_file}" RESULT_VARIABLE _rc)
      endif()
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "cannot strip ${_file} into ${_debug} (objcopy status ${_rc})")
      endif()
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_debug}")
    endforeach()
  endif()
]==])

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
