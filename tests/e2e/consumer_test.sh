#!/usr/bin/env bash
# The library and tools as an installed package: cmake --install into a
# DESTDIR and into a prefix, then a program of the suite (tests/consumer)
# built against the installed copy with find_package and with pkg-config,
# and run: it uses the pool, a token list and a catalog lookup in the
# installed tool directory.  Everything runs in the sandbox, so the
# installs never reach the machine.
. "$(dirname "$0")/lib.sh"

CONSUMER_SRC=$KAVEL_SOURCE_DIR/tests/consumer
export CONSUMER_SRC

# install_to DESTDIR PREFIX: cmake --install of the build tree (DESTDIR may
# be empty); the log in /tmp/install.log.
install_to() {
    DESTDIR=$1 cmake --install "$KAVEL_BINARY_DIR" --prefix "$2" >/tmp/install.log 2>&1
}

# consumer_cmake PREFIX-PATH BUILD-DIR: configure and build the consumer
# with find_package(KavelCommon); the log in BUILD-DIR.log.
consumer_cmake() {
    cmake -S "$CONSUMER_SRC" -B "$2" -DCMAKE_PREFIX_PATH="$1" >"$2.log" 2>&1 &&
        cmake --build "$2" >>"$2.log" 2>&1
}

# The CMAKE_INSTALL_PREFIX of the build tree.
configured_prefix() {
    sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$KAVEL_BINARY_DIR/CMakeCache.txt"
}

# Where a file went: the one path under ROOT that ends in SUFFIX.
find_one() { find "$1" -path "*$2" | head -n 1; }

c_layout() {
    local stage=/tmp/stage
    check "cmake --install with DESTDIR and --prefix /usr" install_to $stage /usr
    local lib pc cfg
    lib=$(find_one $stage /libkavelcommon.a)
    pc=$(find_one $stage /pkgconfig/kavelcommon.pc)
    cfg=$(find_one $stage /cmake/KavelCommon/KavelCommonConfig.cmake)
    check "the library under the prefix's lib directory" test -n "$lib"
    expect_in "... in lib/" "$stage/usr/lib" "$lib"
    check "the headers under include/kavel" test -f $stage/usr/include/kavel/utils.h
    check "no private header installed" test ! -e $stage/usr/include/kavel/SysCmd_internal.h
    check "the package configuration" test -f "$cfg"
    check "the version file of the package" test -f "${cfg%/*}/KavelCommonConfigVersion.cmake"
    expect_in "kavelcommon.pc names the install prefix, not DESTDIR" "prefix=/usr
" "$(cat "$pc")"
    expect_not_in "kavelcommon.pc does not name DESTDIR" "$stage" "$(cat "$pc")"
    check "setup in sbin" test -x $stage/usr/sbin/setup
    check "qdbtool in bin" test -x $stage/usr/bin/qdbtool
    check "mkdist in bin" test -x $stage/usr/bin/mkdist
    check "the tool directory: trans.conf" test -f $stage/usr/share/kavel/trans.conf
    check "the tool directory: the core catalog" test -f $stage/usr/share/kavel/db/en_US/CoreString.qdb
    local p
    for p in man1/mkdist.1 man1/qdbtool.1 man5/kavel-pkglist.5 man8/setup.8; do
        check "manual page $p" test -f $stage/usr/share/man/$p
    done
    expect_in "the installed setup.8 carries the version" "Kavel 4.00.57" \
        "$(MANWIDTH=80 man -l $stage/usr/share/man/man8/setup.8 2>/dev/null)"
    expect_eq "the installed setup is the one of the build" \
        "$(cmp $stage/usr/sbin/setup "$KAVEL_SETUP" && echo same)" same

    # Without --prefix the configured prefix (/usr/local unless told) is used.
    local prefix
    prefix=$(configured_prefix)
    check "cmake --install with DESTDIR alone" \
        bash -c "DESTDIR=/tmp/stage2 cmake --install $KAVEL_BINARY_DIR >/tmp/install2.log 2>&1"
    check "... the library under the configured prefix $prefix" \
        test -n "$(find_one /tmp/stage2"$prefix" /libkavelcommon.a)"
    expect_in "... kavelcommon.pc names it" "prefix=$prefix
" "$(cat "$(find_one /tmp/stage2 /kavelcommon.pc)")"

    # Every installed header compiles on its own.
    local h failed=""
    for h in $stage/usr/include/kavel/*.h; do
        echo "#include <kavel/${h##*/}>" |
            c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I$stage/usr/include -x c++ - \
                2>/tmp/header.err || failed="$failed ${h##*/}"
    done
    expect_eq "every installed header compiles alone" "$failed" ""

    # The installed qdbtool reads the installed catalog; the installed
    # mkdist finds the installed setup by itself.
    expect_eq "installed qdbtool: message 30_22 of the installed catalog" \
        "$($stage/usr/bin/qdbtool get $stage/usr/share/kavel/db/en_US/CoreString.qdb 30_22)" "%s Help"
    check "installed mkdist without --setup" \
        bash -c "$stage/usr/bin/mkdist -s 64k $KAVEL_SOURCE_DIR/examples/sample-pkg /tmp/media >/dev/null"
    expect_eq "... put the installed setup on the media" \
        "$(cmp /tmp/media/setup $stage/usr/sbin/setup && echo same)" same
    expect_in "... and the media work: setup -v" "setup 4.00.57" "$(/tmp/media/setup -v 2>&1)"
    expect_eq "installed mkdist --version: the version it was installed with" \
        "$($stage/usr/bin/mkdist --version)" "mkdist 4.00.57"
}

c_find_package() {
    local stage=/tmp/stage out
    install_to $stage /usr || { check "cmake --install" false; return; }
    check "find_package(KavelCommon) against the DESTDIR copy: configure and build" \
        consumer_cmake $stage/usr /tmp/cb
    [ -x /tmp/cb/consumer ] || { cat /tmp/cb.log; return; }
    expect_eq "KavelCommon_TOOL_DIR is the installed tool directory" \
        "$(cat /tmp/cb/tool-dir.txt)" "$stage/usr/share/kavel"
    out=$(LANG=C /tmp/cb/consumer "$(cat /tmp/cb/tool-dir.txt)" 2>&1)
    expect_eq "the program runs: pool, token list, catalog lookup" "$(tail -n 1 <<<"$out")" "consumer: ok"
    expect_not_in "no check failed" "FAIL" "$out"
    expect_not_in "the build used the installed headers only" "$KAVEL_SOURCE_DIR/common" \
        "$(cat /tmp/cb/CMakeFiles/consumer.dir/flags.make)"
    # An older major version is refused.
    mkdir -p /tmp/old && cat >/tmp/old/CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(Old LANGUAGES CXX)
find_package(KavelCommon 5 REQUIRED)
EOF
    check "find_package(KavelCommon 5) does not take version 4" \
        bash -c "! cmake -S /tmp/old -B /tmp/old/b -DCMAKE_PREFIX_PATH=$stage/usr >/tmp/old.log 2>&1"
}

c_pkg_config() {
    local stage=/tmp/stage out flags
    install_to $stage /usr || { check "cmake --install" false; return; }
    export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage/usr/lib/pkgconfig
    expect_eq "pkg-config --modversion" "$(pkg-config --modversion kavelcommon)" 4.00.57
    flags=$(pkg-config --cflags --libs kavelcommon)
    expect_in "--cflags: the staged include directory" "-I$stage/usr/include" "$flags"
    expect_in "--libs: the library" "-lkavelcommon" "$flags"
    check "a program built with pkg-config's flags" \
        c++ -std=c++17 -Wall -Wextra -o /tmp/consumer-pc "$CONSUMER_SRC/main.cpp" $flags
    out=$(LANG=C /tmp/consumer-pc "$(pkg-config --variable=tooldir kavelcommon)" 2>&1)
    expect_eq "the program runs with the tool directory of --variable=tooldir" \
        "$(tail -n 1 <<<"$out")" "consumer: ok"
}

c_prefix_moved() {
    local out
    check "cmake --install --prefix /opt/kavel (no DESTDIR)" install_to "" /opt/kavel
    check "the library is under /opt/kavel" test -n "$(find_one /opt/kavel /libkavelcommon.a)"
    check "nothing outside the prefix" test ! -e /usr/local/include/kavel -a ! -e /usr/include/kavel
    out=$(PKG_CONFIG_LIBDIR=$(dirname "$(find_one /opt/kavel /kavelcommon.pc)") \
        pkg-config --cflags kavelcommon)
    expect_eq "pkg-config names /opt/kavel" "$(echo $out)" "-I/opt/kavel/include"
    # The CMake package finds its files relative to itself: a moved tree works.
    mv /opt/kavel /srv/kavel-moved
    check "find_package against the moved tree: configure and build" \
        consumer_cmake /srv/kavel-moved /tmp/cm
    expect_eq "KavelCommon_TOOL_DIR follows the tree" "$(cat /tmp/cm/tool-dir.txt 2>/dev/null)" \
        /srv/kavel-moved/share/kavel
    out=$(LANG=C /tmp/cm/consumer /srv/kavel-moved/share/kavel 2>&1)
    expect_eq "the program runs" "$(tail -n 1 <<<"$out")" "consumer: ok"
}

command -v cmake >/dev/null && command -v pkg-config >/dev/null ||
    { echo "consumer: cmake and pkg-config are needed (scripts/deps.sh)" >&2; exit 1; }
[ -f "$KAVEL_BINARY_DIR/cmake_install.cmake" ] ||
    { echo "consumer: $KAVEL_BINARY_DIR is not a configured build tree" >&2; exit 1; }

run_case "cmake --install into DESTDIR: layout, pkg-config file, tools, pages" -- c_layout
run_case "find_package(KavelCommon): build and run a program of the library" -- c_find_package
run_case "pkg-config kavelcommon: build and run the same program" -- c_pkg_config
run_case "--prefix without DESTDIR; the CMake package moves with its tree" -- c_prefix_moved
finish
