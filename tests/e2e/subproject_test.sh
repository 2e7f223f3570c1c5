#!/usr/bin/env bash
# The source tree as a subproject of another CMake project: a small project
# pulls it in with add_subdirectory and with FetchContent (from a local
# directory and from a tarball URL, no network), links KavelCommon::common,
# builds, and runs the program of tests/consumer (pool, token list, catalog
# lookup) with the catalog built in the subproject's build tree; in C++ and
# in a project that enables C alone.  As a subproject the tree brings no
# tests of its own, builds only the library (and qdbtool, which builds its
# catalog) and installs only the library with its headers, CMake package,
# pkg-config file and tool directory, unless KAVEL_BUILD_TOOLS and
# KAVEL_INSTALL say otherwise.  Everything is built under the sandbox's /tmp.
. "$(dirname "$0")/lib.sh"

# outer DIR HOW LANG: a project in DIR, of the languages C and CXX (LANG c++)
# or C alone (LANG c), that takes the tree in by HOW (add_subdirectory,
# FetchContent from the source directory, or FetchContent-URL from a tarball
# of it).
outer() {
    local src=$KAVEL_SOURCE_DIR/tests/consumer/main.cpp langs="C CXX"
    [ "$3" = c ] && { src=$KAVEL_SOURCE_DIR/tests/consumer/main.c langs=C; }
    mkdir -p "$1"
    {
        echo 'cmake_minimum_required(VERSION 3.19)'
        echo "project(app LANGUAGES $langs)"
        echo 'include(CTest)'
        case $2 in
        add_subdirectory)
            echo "add_subdirectory(\"$KAVEL_SOURCE_DIR\" kavel)" ;;
        FetchContent)
            echo 'include(FetchContent)'
            echo "FetchContent_Declare(kavel SOURCE_DIR \"$KAVEL_SOURCE_DIR\")"
            echo 'FetchContent_MakeAvailable(kavel)' ;;
        FetchContent-URL)
            echo 'include(FetchContent)'
            echo "FetchContent_Declare(kavel URL \"file://$1/kavel.tar.gz\" DOWNLOAD_EXTRACT_TIMESTAMP TRUE)"
            echo 'FetchContent_MakeAvailable(kavel)' ;;
        esac
        echo "add_executable(app \"$src\")"
        echo 'target_link_libraries(app PRIVATE KavelCommon::common)'
        echo 'add_dependencies(app catalog)'
        echo 'add_test(NAME outer_app COMMAND app)'
    } >"$1/CMakeLists.txt"
}

# subproject HOW LANG TOOL-DIR [CMAKE-ARGS...]: configure and build the outer
# project, then run its program with the subproject's tool directory
# TOOL-DIR (relative to the build tree).  Leaves the build in /tmp/outer-HOW-LANG/b.
subproject() {
    local how=$1 lang=$2 tooldir=$3 src=/tmp/outer-$1-$2 b=/tmp/outer-$1-$2/b out want=consumer
    shift 3
    [ "$lang" = c ] && want=consumer-c
    outer "$src" "$how" "$lang"
    if [ "$how" = FetchContent-URL ]; then
        tar -C "$KAVEL_SOURCE_DIR" -czf "$src/kavel.tar.gz" --exclude=.git --exclude='./build*' . ||
            { check "a tarball of the source tree" false; return; }
    fi
    check "$how ($lang): configure" bash -c "cmake -S $src -B $b $* >$src/configure.log 2>&1" ||
        { tail -n 30 "$src/configure.log"; return 1; }
    expect_not_in "$how ($lang): no warning from the tree" "CMake Warning" "$(cat "$src/configure.log")"
    check "$how ($lang): build" bash -c "cmake --build $b -j4 >$src/build.log 2>&1" ||
        { tail -n 30 "$src/build.log"; return 1; }
    out=$(LANG=C "$b/app" "$b/$tooldir" 2>&1)
    expect_eq "$how ($lang): the program runs against the subproject's library and catalog" \
        "$(tail -n 1 <<<"$out")" "$want: ok"
    expect_eq "$how ($lang): the outer project's tests are its own" \
        "$(ctest --test-dir "$b" -N | sed -n 's/^ *Test *#[0-9]*: //p')" outer_app
    check "$how ($lang): the outer project's compile_commands.json is its own choice" \
        test ! -e "$b/compile_commands.json"
}

# only_library BUILD-DIR SUB-DIR: nothing but the library was built.
only_library() {
    local p
    for p in setup examples/printer-setup tests; do
        check "the tree's $p is not built" test ! -e "$1/$2/$p"
    done
}

# installed_files BUILD-DIR: what cmake --install of the outer project puts
# under its prefix /usr, one path a line.
installed_files() {
    rm -rf /tmp/subproject-stage
    DESTDIR=/tmp/subproject-stage cmake --install "$1" --prefix /usr >/tmp/subproject-install.log 2>&1 ||
        { tail -n 20 /tmp/subproject-install.log >&2; return 1; }
    (cd /tmp/subproject-stage/usr && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

# The library's files as a subproject installs them (a static library).
library_files() {
    local h
    for h in "$KAVEL_SOURCE_DIR"/common/*.h; do
        case $h in *_internal.h) ;; *) echo "include/kavel/${h##*/}" ;; esac
    done
    printf '%s\n' lib/cmake/KavelCommon/KavelCommonConfig.cmake \
        lib/cmake/KavelCommon/KavelCommonConfigVersion.cmake \
        lib/cmake/KavelCommon/KavelCommonTargets-noconfig.cmake \
        lib/cmake/KavelCommon/KavelCommonTargets.cmake lib/libkavelcommon.a \
        lib/pkgconfig/kavelcommon.pc share/kavel/db/en_US/CoreString.qdb share/kavel/trans.conf
}

c_add_subdirectory() {
    subproject add_subdirectory c++ kavel || return
    only_library /tmp/outer-add_subdirectory-c++/b kavel
    expect_eq "cmake --install installs the library alone" \
        "$(installed_files /tmp/outer-add_subdirectory-c++/b)" "$(library_files | LC_ALL=C sort)"
}
c_add_subdirectory_c() {
    subproject add_subdirectory c kavel || return
    only_library /tmp/outer-add_subdirectory-c/b kavel
}
c_fetchcontent_c() {
    subproject FetchContent c _deps/kavel-build || return
    only_library /tmp/outer-FetchContent-c/b _deps/kavel-build
}
c_fetchcontent_url_c() {
    subproject FetchContent-URL c _deps/kavel-build || return
    only_library /tmp/outer-FetchContent-URL-c/b _deps/kavel-build
}
# KAVEL_BUILD_TOOLS and KAVEL_INSTALL: the programs and their pages too.
c_tools_on() {
    local b=/tmp/outer-FetchContent-c++/b files
    subproject FetchContent c++ _deps/kavel-build -DKAVEL_BUILD_TOOLS=ON -DKAVEL_INSTALL=ON || return
    check "KAVEL_BUILD_TOOLS: setup is built" test -x $b/_deps/kavel-build/setup
    check "... and printer-setup" test -x $b/_deps/kavel-build/examples/printer-setup
    files=$(installed_files $b)
    local f
    for f in sbin/setup bin/qdbtool bin/mkdist share/man/man8/setup.8 share/man/man1/qdbtool.1 \
        share/man/man1/mkdist.1 share/man/man5/kavel-pkglist.5; do
        expect_in "KAVEL_INSTALL: $f is installed" "$f" "$files"
    done
    expect_eq "... and the library's files" \
        "$(comm -23 <(library_files | LC_ALL=C sort) <(echo "$files"))" ""
}

command -v cmake >/dev/null || { echo "subproject: cmake is needed (scripts/deps.sh)" >&2; exit 1; }

run_case "add_subdirectory(): the library builds inside another project, and installs alone" -- c_add_subdirectory
run_case "add_subdirectory() in a C-only project" -- c_add_subdirectory_c
run_case "FetchContent from the source directory in a C-only project" -- c_fetchcontent_c
run_case "FetchContent from a tarball URL in a C-only project" -- c_fetchcontent_url_c
run_case "KAVEL_BUILD_TOOLS=ON, KAVEL_INSTALL=ON: the programs and their pages too" -- c_tools_on
finish
