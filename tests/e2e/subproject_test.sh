#!/usr/bin/env bash
# The source tree as a subproject of another CMake project: a small project
# pulls it in with add_subdirectory and with FetchContent, links
# KavelCommon::common, builds, and runs the program of tests/consumer (pool,
# token list, catalog lookup) with the catalog built in the subproject's
# build tree.  The tree brings no tests of its own into the outer project.
# Everything is built under the sandbox's /tmp.
. "$(dirname "$0")/lib.sh"

# outer DIR HOW: a project in DIR that takes the tree in by HOW
# (add_subdirectory or FetchContent).
outer() {
    mkdir -p "$1"
    {
        echo 'cmake_minimum_required(VERSION 3.19)'
        echo 'project(Outer LANGUAGES C CXX)'
        echo 'include(CTest)'
        case $2 in
        add_subdirectory)
            echo "add_subdirectory(\"$KAVEL_SOURCE_DIR\" kavel)" ;;
        FetchContent)
            echo 'include(FetchContent)'
            echo "FetchContent_Declare(kavel SOURCE_DIR \"$KAVEL_SOURCE_DIR\")"
            echo 'FetchContent_MakeAvailable(kavel)' ;;
        esac
        echo "add_executable(app \"$KAVEL_SOURCE_DIR/tests/consumer/main.cpp\")"
        echo 'target_link_libraries(app PRIVATE KavelCommon::common)'
        echo 'add_dependencies(app catalog)'
        echo 'add_test(NAME outer_app COMMAND app)'
    } >"$1/CMakeLists.txt"
}

# subproject HOW TOOL-DIR BUILD-ARGS...: configure and build the outer project,
# then run its program with the subproject's tool directory TOOL-DIR
# (relative to the build tree).
subproject() {
    local how=$1 tooldir=$2 src=/tmp/outer-$1 b=/tmp/outer-$1/b out
    shift 2
    outer "$src" "$how"
    check "$how: configure" bash -c "cmake -S $src -B $b >$src/configure.log 2>&1" ||
        { tail -n 30 "$src/configure.log"; return; }
    expect_not_in "$how: no warning from the tree" "CMake Warning" "$(cat "$src/configure.log")"
    check "$how: build $*" bash -c "cmake --build $b -j4 $* >$src/build.log 2>&1" ||
        { tail -n 30 "$src/build.log"; return; }
    out=$(LANG=C "$b/app" "$b/$tooldir" 2>&1)
    expect_eq "$how: the program runs against the subproject's library and catalog" \
        "$(tail -n 1 <<<"$out")" "consumer: ok"
    expect_eq "$how: the outer project's tests are its own" \
        "$(ctest --test-dir "$b" -N | sed -n 's/^ *Test *#[0-9]*: //p')" outer_app
    check "$how: the outer project's compile_commands.json is its own choice" \
        test ! -e "$b/compile_commands.json"
}

c_add_subdirectory() { subproject add_subdirectory kavel; }
# Only the program and what it needs: the tree's other targets stay unbuilt.
c_fetchcontent() { subproject FetchContent _deps/kavel-build --target app; }

command -v cmake >/dev/null || { echo "subproject: cmake is needed (scripts/deps.sh)" >&2; exit 1; }

run_case "add_subdirectory(): the whole tree builds inside another project" -- c_add_subdirectory
run_case "FetchContent: KavelCommon::common and the catalog, nothing else" -- c_fetchcontent
finish
