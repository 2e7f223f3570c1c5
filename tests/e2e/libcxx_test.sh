#!/usr/bin/env bash
# The tree with clang and LLVM's C++ library (libc++) instead of g++ and
# libstdc++: it configures and builds without a warning, the shared
# library's exports are still the API alone, and the unit tests pass.
# GoogleTest is compiled from the Debian sources (/usr/src/googletest) with
# libc++ first, since the packaged one is built against libstdc++.  Needs
# clang, libc++ and libc++abi (scripts/deps.sh installs them); without them
# the test is skipped (status 77) and says why; so it is in the sanitizers'
# build (it builds the same sources, once is enough).  Everything is built under
# the sandbox's /tmp.
. "$(dirname "$0")/lib.sh"

skip() { echo "libcxx: skipped: $*"; exit 77; }

# The check builds the source tree afresh, whatever the build under test is:
# once (in the plain build) is enough.
[ "$(sed -n 's/^KAVEL_SANITIZE:BOOL=//p' "$KAVEL_BINARY_DIR/CMakeCache.txt" 2>/dev/null)" = ON ] &&
    skip "the build under test is the sanitizers' one; the check runs with the plain build"

command -v clang++ >/dev/null || skip "clang++ is not installed (scripts/deps.sh installs clang)"
probe=$(mktemp -d "${TMPDIR:-/tmp}/libcxx-probe.XXXXXX")
printf '#include <vector>\n#include <string>\nint main() { std::vector<std::string> v{"a"}; return (int)v[0].size() - 1; }\n' \
    >"$probe/probe.cpp"
clang++ -stdlib=libc++ -o "$probe/probe" "$probe/probe.cpp" 2>"$probe/err" && "$probe/probe" ||
    { err=$(head -n 1 "$probe/err"); rm -rf "$probe"; skip "clang++ -stdlib=libc++ cannot build a program${err:+ ($err)}: libc++ is not installed (scripts/deps.sh installs libc++-dev and libc++abi-dev)"; }
rm -rf "$probe"
[ -f /usr/src/googletest/CMakeLists.txt ] ||
    skip "the GoogleTest sources /usr/src/googletest are missing (libgtest-dev)"
# While a name of the tree still clashes with a C library macro that libc++
# brings in (tests/e2e/names_test.sh, NAMES_PENDING), the tree cannot build
# with it yet.
pending=$(sed -n 's/^NAMES_PENDING=(\(.*\))/\1/p' "$E2E_DIR/names_test.sh")
for n in $pending; do
    grep -rqw --include='*.cpp' --include='*.h' -e "const int $n" -e "#define $n" \
        "$KAVEL_SOURCE_DIR/common" "$KAVEL_SOURCE_DIR/installer" "$KAVEL_SOURCE_DIR/tools" &&
        skip "$n (NAMES_PENDING in names_test.sh) is still a name of the tree"
done

LIBCXX=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
    -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++)
export LIBCXX_ARGS="${LIBCXX[*]}"

c_libcxx() {
    local gt=/tmp/gtest-libcxx b=/tmp/kavel-libcxx
    # shellcheck disable=SC2086
    check "GoogleTest with libc++" bash -c "cmake -S /usr/src/googletest -B $gt/b $LIBCXX_ARGS \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$gt/usr >$gt.log 2>&1 &&
        cmake --build $gt/b -j4 >>$gt.log 2>&1 && cmake --install $gt/b >>$gt.log 2>&1" ||
        { tail -n 20 $gt.log; return; }
    check "configure the tree with clang and libc++ (shared library)" bash -c "cmake -S '$KAVEL_SOURCE_DIR' \
        -B $b $LIBCXX_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
        -DCMAKE_PREFIX_PATH=$gt/usr >$b.log 2>&1" || { tail -n 20 $b.log; return; }
    expect_in "... with clang" 'CMAKE_CXX_COMPILER_ID "Clang"' "$(cat $b/CMakeFiles/*/CMakeCXXCompiler.cmake)"
    check "build" bash -c "cmake --build $b -j4 >>$b.log 2>&1" || { grep -E 'error|warning:' $b.log | head -n 20; return; }
    expect_eq "no warning" "$(grep -E 'warning:' $b.log | head -n 10)" ""
    expect_in "setup uses libc++" "libc++" "$(ldd $b/setup)"
    expect_not_in "... and not libstdc++" "libstdc++" "$(ldd $b/setup)"
    local hdrs=() h
    for h in "$KAVEL_SOURCE_DIR"/common/*.h; do
        case $h in *_internal.h|*/kavel_api_*) ;; *) hdrs+=("$h") ;; esac
    done
    expect_eq "the shared library exports the API alone" \
        "$(diff <(sh "$KAVEL_SOURCE_DIR/cmake/api-names.sh" cc "$KAVEL_SOURCE_DIR/common" "${hdrs[@]}") \
               <(nm -D --defined-only $b/libkavelcommon.so | awk '{ print $3 }' | LC_ALL=C sort -u) |
          grep '^[<>]' | head -n 10)" ""
    check "the unit tests pass" bash -c "ctest --test-dir $b -L unit -j4 --timeout 600 >$b.test.log 2>&1" ||
        grep -E 'Failed|\*\*\*' $b.test.log | head -n 20
    tail -n 3 $b.test.log | sed 's/^/    /'
}

run_case "clang and libc++: the tree builds and its unit tests pass" -- c_libcxx
finish
