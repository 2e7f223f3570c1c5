#!/usr/bin/env bash
# The library and tools as an installed package: cmake --install into a
# DESTDIR and into a prefix, then a program of the suite (tests/consumer)
# built against the installed copy with find_package and with pkg-config,
# and run: it uses the pool, a token list and a catalog lookup in the
# installed tool directory; the same in C (tests/consumer/main.c, a C11
# program through the same headers).  The library is checked in both of its forms:
# the one of the build tree under test, and the other one (static or shared,
# BUILD_SHARED_LIBS), built from the same sources into the sandbox.
# Installs follow CMake's convention: as built, stripped with --strip, the
# debug information in files of its own with -DKAVEL_INSTALL_DEBUG_FILES=ON
# (the other form's build).  The shared library exports exactly the names its
# installed headers declare.  Everything runs in the sandbox, so the builds
# and installs never reach the machine.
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
# consumer_cmake PREFIX-PATH BUILD-DIR c: the C program, in a C-only project.
consumer_cmake() {
    cmake -S "$CONSUMER_SRC${3:+/$3}" -B "$2" -DCMAKE_PREFIX_PATH="$1" >"$2.log" 2>&1 &&
        cmake --build "$2" >>"$2.log" 2>&1
}

# cached NAME [BUILD-DIR]: a setting of a build tree (default: the one under test).
cached() { sed -n "s/^$1:[A-Z]*=//p" "${2:-$KAVEL_BINARY_DIR}/CMakeCache.txt"; }
# The CMAKE_INSTALL_PREFIX of the build tree.
configured_prefix() { cached CMAKE_INSTALL_PREFIX; }
# The form of the library that BUILD-DIR builds: shared or static.
lib_form() {
    case $(cached BUILD_SHARED_LIBS "${1:-}") in
        ON | on | 1 | TRUE | true | YES | yes) echo shared ;;
        *) echo static ;;
    esac
}
# The installed file of the library in that form.
lib_file() { [ "$1" = shared ] && echo libkavelcommon.so || echo libkavelcommon.a; }

# Where a file went: the one path under ROOT that ends in SUFFIX.
find_one() { find "$1" -path "*$2" | head -n 1; }

# has_debug FILE: the ELF file holds debug information.
has_debug() { local s; s=$(readelf -S "$1") && [[ $s == *.debug_info* ]]; }   # no grep -q: a writer cut short by it fails the pipe
export -f has_debug

# install_checks STAGE: cmake --install puts setup and the tools as they
# were built (a distribution strips them in its own step); --strip strips
# them; either way they run.
install_checks() {
    local stage=$1 p
    expect_eq "cmake --install: setup as it was built" \
        "$(cmp $stage/usr/sbin/setup "$KAVEL_SETUP" && echo same)" same
    expect_eq "... qdbtool too" \
        "$(cmp $stage/usr/bin/qdbtool "$KAVEL_BINARY_DIR/tools/qdbtool" && echo same)" same
    check "... no separate debug files unless asked for" test ! -e $stage/usr/lib/debug
    expect_in "the installed setup runs" "setup 4.00.57" "$($stage/usr/sbin/setup -v 2>&1)"
    check "cmake --install --strip" bash -c "DESTDIR=/tmp/stage-strip cmake --install '$KAVEL_BINARY_DIR' \
        --prefix /usr --strip >/tmp/install-strip.log 2>&1"
    for p in sbin/setup bin/qdbtool; do
        expect_eq "--strip: $p has no symbol table" \
            "$(readelf -S /tmp/stage-strip/usr/$p | grep -c -e '\.symtab' -e '\.debug_info')" 0
    done
    check "... and is smaller than the build's" \
        test "$(stat -c %s /tmp/stage-strip/usr/sbin/setup)" -lt "$(stat -c %s "$KAVEL_SETUP")"
    expect_in "... and runs" "setup 4.00.57" "$(/tmp/stage-strip/usr/sbin/setup -v 2>&1)"
}

# debug_file_checks STAGE: installed with -DKAVEL_INSTALL_DEBUG_FILES=ON from
# a build with debug information: setup, the tools and a shared library keep
# none; it lies under lib/debug by build id, named by each file's
# .gnu_debuglink, and gdb finds it there.
debug_file_checks() {
    local stage=$1 p id dbg
    for p in sbin/setup bin/qdbtool $(cd $stage/usr && ls lib/libkavelcommon.so.*.* 2>/dev/null); do
        check "$p is installed without debug information" bash -c "! has_debug $stage/usr/$p"
        id=$(readelf -n $stage/usr/$p | sed -n 's/.*Build ID: //p')
        dbg=$stage/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        check "... which lies in lib/debug/.build-id/${id:0:2}/" has_debug "$dbg"
        expect_eq "... named by its .gnu_debuglink" \
            "$(readelf --string-dump=.gnu_debuglink $stage/usr/$p | sed -n 's/^ *\[ *0\] *//p')" "${dbg##*/}"
    done
    expect_in "the installed setup runs" "setup 4.00.57" "$($stage/usr/sbin/setup -v 2>&1)"
    if command -v gdb >/dev/null; then
        expect_in "gdb finds the source lines of the installed setup" "installer/main.cpp" \
            "$(gdb -nx -batch -iex "set debug-file-directory $stage/usr/lib/debug" \
                -ex 'info line main' $stage/usr/sbin/setup 2>&1)"
    fi
}

c_layout() {
    local stage=/tmp/stage out
    check "cmake --install with DESTDIR and --prefix /usr" install_to $stage /usr
    local lib pc cfg
    lib=$(find_one $stage "/$(lib_file "$(lib_form)")")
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
    for p in man1/mkdist.1 man1/qdbtool.1 man5/kavel-pkglist.5 man8/setup.8; do
        out=$(MANWIDTH=80 man -l "$KAVEL_BINARY_DIR/man/${p#*/}" 2>/dev/null)
        expect_in "man -l build/man/${p#*/} (the README's way) reads with the version" "Kavel 4.00.57" "$out"
        expect_not_in "... filled in everywhere" "@KAVEL_VERSION@" "$out"
    done
    install_checks $stage

    # Without --prefix the configured prefix (/usr/local unless told) is used.
    local prefix
    prefix=$(configured_prefix)
    check "cmake --install with DESTDIR alone" \
        bash -c "DESTDIR=/tmp/stage2 cmake --install $(printf '%q' "$KAVEL_BINARY_DIR") >/tmp/install2.log 2>&1"
    check "... the library under the configured prefix $prefix" \
        test -n "$(find_one /tmp/stage2"$prefix" "/$(lib_file "$(lib_form)")")"
    expect_in "... kavelcommon.pc names it" "prefix=$prefix
" "$(cat "$(find_one /tmp/stage2 /kavelcommon.pc)")"

    # Every installed header compiles on its own, as C11, C++17 and C++20.
    local h failed lang
    for lang in "cc -std=c11 -pedantic -x c" "c++ -std=c++17 -x c++" "c++ -std=c++20 -x c++"; do
        failed=""
        for h in $stage/usr/include/kavel/*.h; do
            # the two fragments that open and close the API part of every header
            case ${h##*/} in kavel_api_begin.h | kavel_api_end.h) continue ;; esac
            echo "#include <kavel/${h##*/}>" |
                ${lang% -x *} -Wall -Wextra -Werror -fsyntax-only -I$stage/usr/include -x ${lang##* } - \
                    2>/tmp/header.err || failed="$failed ${h##*/}"
        done
        expect_eq "every installed header compiles alone: ${lang% -x *}" "$failed" ""
    done

    # The installed qdbtool reads the installed catalog; the installed
    # mkdist finds the installed setup by itself.
    expect_eq "installed qdbtool: message 30_22 of the installed catalog" \
        "$($stage/usr/bin/qdbtool get $stage/usr/share/kavel/db/en_US/CoreString.qdb 30_22)" "%s Help"
    check "installed mkdist without --setup" \
        bash -c "$stage/usr/bin/mkdist -s 64k $(printf '%q' "$KAVEL_SOURCE_DIR")/examples/sample-pkg /tmp/media >/dev/null"
    expect_eq "... put the installed setup on the media" \
        "$(/tmp/media/setup -v 2>&1)" "$($stage/usr/sbin/setup -v 2>&1)"
    check "... without debug information" bash -c "! has_debug /tmp/media/setup"
    # mkdist of the source tree: the build's setup goes onto the media stripped.
    check "mkdist of the source tree" \
        bash -c "$(printf '%q' "$KAVEL_SOURCE_DIR")/tools/mkdist -s 64k --setup $(printf '%q' "$KAVEL_SETUP") $(printf '%q' "$KAVEL_SOURCE_DIR")/examples/sample-pkg /tmp/media-src >/dev/null"
    check "... the media's setup has no debug information" bash -c "! has_debug /tmp/media-src/setup"
    expect_in "... and works: setup -v" "setup 4.00.57" "$(/tmp/media-src/setup -v 2>&1)"
    expect_in "... and the media work: setup -v" "setup 4.00.57" "$(/tmp/media/setup -v 2>&1)"
    expect_eq "installed mkdist --version: the version it was installed with" \
        "$($stage/usr/bin/mkdist --version)" "mkdist 4.00.57"
}

# find_package_checks STAGE: the consumer built with find_package against
# the copy installed into STAGE (prefix /usr), and run.
find_package_checks() {
    local stage=$1 out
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
    # The C program, in a project that enables C alone.
    check "find_package in a C project: configure and build the C program" \
        consumer_cmake $stage/usr /tmp/cbc c
    [ -x /tmp/cbc/consumer-c ] || { cat /tmp/cbc.log; return; }
    expect_eq "the C program runs" \
        "$(LANG=C /tmp/cbc/consumer-c "$stage/usr/share/kavel" 2>&1 | tail -n 1)" "consumer-c: ok"
}

# pkg_config_checks STAGE: the same program built with pkg-config's flags.
pkg_config_checks() {
    local stage=$1 out flags
    (
    E2E_CASE_FAIL=0
    # the staged file first, then the machine's (libcrypto.pc for --static)
    export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR
    PKG_CONFIG_LIBDIR=$(dirname "$(find_one $stage /pkgconfig/kavelcommon.pc)"):$(pkg-config --variable pc_path pkg-config)
    expect_eq "pkg-config --modversion" "$(pkg-config --modversion kavelcommon)" 4.00.57
    flags=$(pkg-config --cflags --libs kavelcommon)
    expect_in "--cflags: the staged include directory" "-I$stage/usr/include" "$flags"
    # (an instrumented library tells its users to link the sanitizers too)
    local san=""
    [ "$(cached KAVEL_SANITIZE)" = ON ] && san=" -fsanitize=address,undefined"
    expect_eq "--libs: the library alone" "$(echo $(pkg-config --libs kavelcommon))" \
        "-L$stage/usr/lib -lkavelcommon$san"
    local sflags
    sflags=" $(pkg-config --static --libs kavelcommon) "
    expect_in "--static --libs: the library first" " -L$stage/usr/lib -lkavelcommon " "$sflags"
    expect_in "... then libcrypto (Requires.private)" " -lcrypto " "$sflags"
    expect_in "... and libtinfo (Libs.private)" " -ltinfo " "$sflags"
    expect_eq "Requires.private: libcrypto" "$(pkg-config --print-requires-private kavelcommon)" libcrypto
    # A static library brings libcrypto, libtinfo and the C++ run-time in
    # with --static; a shared one names them itself.
    local static=""
    [ "$(find_one $stage /libkavelcommon.so)" ] || static=--static
    check "a program built with pkg-config's flags${static:+ (--static)}" \
        c++ -std=c++17 -Wall -Wextra -o /tmp/consumer-pc "$CONSUMER_SRC/main.cpp" \
            $(pkg-config --cflags --libs $static kavelcommon)
    # A shared library is found where the staged copy lies.
    out=$(LANG=C LD_LIBRARY_PATH=$(dirname "$(find_one $stage /libkavelcommon.*)") \
        /tmp/consumer-pc "$(pkg-config --variable=tooldir kavelcommon)" 2>&1)
    expect_eq "the program runs with the tool directory of --variable=tooldir" \
        "$(tail -n 1 <<<"$out")" "consumer: ok"
    # The C program, linked by the C compiler.
    check "the C program built with cc and pkg-config's flags${static:+ (--static)}" \
        cc -std=c11 -Wall -Wextra -Werror -o /tmp/consumer-c-pc "$CONSUMER_SRC/main.c" \
            $(pkg-config --cflags --libs $static kavelcommon)
    out=$(LANG=C LD_LIBRARY_PATH=$(dirname "$(find_one $stage /libkavelcommon.*)") \
        /tmp/consumer-c-pc "$(pkg-config --variable=tooldir kavelcommon)" 2>&1)
    expect_eq "... and runs" "$(tail -n 1 <<<"$out")" "consumer-c: ok"
    # A program whose own globals have the names of the modules' state.
    check "a program defining buf, signo, Line, Fn, History, pIn, pOut, StrBuf, handler, exit_app links" \
        cc -std=c11 -Wall -Wextra -o /tmp/consumer-names "$CONSUMER_SRC/names.c" \
            $(pkg-config --cflags --libs $static kavelcommon)
    out=$(LANG=C LD_LIBRARY_PATH=$(dirname "$(find_one $stage /libkavelcommon.*)") \
        /tmp/consumer-names "$(pkg-config --variable=tooldir kavelcommon)" 2>&1)
    expect_eq "... and the library keeps to its own state" "$(tail -n 1 <<<"$out")" "consumer-names: ok"
    exit $E2E_CASE_FAIL
    ) || E2E_CASE_FAIL=$((E2E_CASE_FAIL + $?))
}

# form_checks STAGE FORM: what the library must be in its form.
#   shared  libkavelcommon.so.<version>, soname libkavelcommon.so.4, the link
#           libkavelcommon.so; it exports the names of the public headers and
#           nothing of its own inside (the C++ library's template copies
#           aside); a program built against it loads it
#   static  position-independent: it links into a shared object, whose user runs
form_checks() {
    local stage=$1 form=$2 lib dir
    lib=$(find_one $stage "/$(lib_file $form)")
    dir=$(dirname "$lib")
    case $form in
    shared)
        expect_eq "libkavelcommon.so leads to the soname" "$(readlink "$dir/libkavelcommon.so")" \
            libkavelcommon.so.4
        expect_eq "... which leads to the library of the version" \
            "$(readlink "$dir/libkavelcommon.so.4")" libkavelcommon.so.4.00.57
        expect_eq "the soname comes from the major version" \
            "$(readelf -d "$dir/libkavelcommon.so.4.00.57" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" \
            libkavelcommon.so.4
        check "no static library beside it" test ! -e "$dir/libkavelcommon.a"
        local syms n stray=""
        syms=$(nm -D --defined-only "$lib" | awk '{ print $3 }')
        for n in GetMem SaveStr FindToken NlsOpenDB pToolPath LineBuf flExitTextMenu; do
            expect_in "exported: $n" "$n" "$(c++filt <<<"$syms")"
        done
        for n in GetMem SaveStr NlsOpenDB; do
            expect_eq "$n has C linkage (its name is not mangled)" "$(grep -x "$n" <<<"$syms")" "$n"
        done
        for n in buf signo Line Fn History pIn pOut StrBuf handler exit_app; do
            expect_eq "not exported: the modules' own $n" "$(grep -x "$n" <<<"$syms")" ""
        done
        expect_eq "nothing of kavel_detail exported" "$(c++filt <<<"$syms" | grep kavel_detail)" ""
        for n in SysCmdShellQuote SysCmdValidRow DbmLockFile; do
            expect_not_in "not exported: $n (private to the library)" "$n" "$(c++filt <<<"$syms")"
        done
        # Exactly the API of the installed headers is exported: the list of
        # cmake/api-names.sh, which the build's version script comes from,
        # checked here against what gcc itself sees declared (-aux-info:
        # every function prototype of the headers).
        local hdrs=() api aux missing
        for n in $stage/usr/include/kavel/*.h; do
            case ${n##*/} in kavel_api_begin.h | kavel_api_end.h) ;; *) hdrs+=("$n") ;; esac
        done
        api=$(sh "$KAVEL_SOURCE_DIR/cmake/api-names.sh" cc $stage/usr/include/kavel "${hdrs[@]}")
        check "the headers declare an API ($(wc -l <<<"$api") names)" test "$(wc -l <<<"$api")" -gt 100
        printf '#include <kavel/%s>\n' "${hdrs[@]##*/}" >/tmp/api-aux.c
        cc -std=c11 -fsyntax-only -aux-info /tmp/api-aux.info -I$stage/usr/include /tmp/api-aux.c
        aux=$(grep -F "/* $stage/usr/include/kavel/" /tmp/api-aux.info | grep -v ' static ' |
              sed 's/^[^*]*\*\/ *//; s/ *(.*//; s/.*[ *]//' | sort -u)
        missing=$(comm -23 <(echo "$aux") <(echo "$api") | tr '\n' ' ')
        expect_eq "... every function gcc sees declared in them among it" "$missing" ""
        # ... and against the compiler's own view of the API parts: every
        # C name the library's objects define with default visibility.
        expect_eq "... the C names of default visibility in the build's objects" \
            "$(diff <(echo "$api") <(readelf -sW "$KAVEL_BINARY_DIR/libcommon.a" |
                awk '($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" { print $8 }' |
                grep -v -e '^_Z' -e '^DW\.ref\.' -e '^__\(odr_\)\?\(asan\|ubsan\|sanitizer\)' | LC_ALL=C sort -u) |
              grep '^[<>]' | tr '\n' ' ')" ""
        expect_eq "exported: exactly the names the installed headers declare" \
            "$(diff <(echo "$api") <(LC_ALL=C sort -u <<<"$syms") | grep '^[<>]' | tr '\n' ' ')" ""
        expect_eq "no C++ name exported (no standard-library instantiation)" \
            "$(grep '^_Z' <<<"$syms" | c++filt | head -n 5)" ""
        expect_eq "no GNU_UNIQUE symbol" \
            "$(readelf --dyn-syms -W "$lib" | awk '$5 == "UNIQUE" { print $8 }' | head -n 5)" ""
        expect_eq "the exported CMake target passes on no library of its own" \
            "$(grep -h INTERFACE_LINK_LIBRARIES $stage/usr/lib/cmake/KavelCommon/*.cmake)" ""
        [ -x /tmp/cb/consumer ] &&
            expect_in "the find_package build loads the staged library" "$dir/libkavelcommon.so.4" \
                "$(ldd /tmp/cb/consumer)"
        ;;
    static)
        # An instrumented library links only with the sanitizers' run-time.
        expect_eq "GetMem has C linkage (its name is not mangled)" \
            "$(nm "$lib" 2>/dev/null | awk '$2 == "T" && $3 == "GetMem" { print $3 }')" GetMem
        local san=()
        [ "$(cached KAVEL_SANITIZE)" = ON ] && san=(-fsanitize=address,undefined)
        check "the static library links into a shared object (position-independent)" \
            c++ -std=c++17 "${san[@]}" -fPIC -shared -Dmain=consumer_main -o /tmp/libplugin.so \
                -I$stage/usr/include "$CONSUMER_SRC/main.cpp" -L"$dir" -lkavelcommon
        printf 'int consumer_main(int, char**);\nint main(int c, char** v) { return consumer_main(c, v); }\n' \
            >/tmp/plugin-user.cpp
        check "... and a program uses it" \
            c++ "${san[@]}" -o /tmp/plugin-user /tmp/plugin-user.cpp -L/tmp -lplugin -Wl,-rpath,/tmp
        expect_eq "... which runs" \
            "$(LANG=C /tmp/plugin-user $stage/usr/share/kavel 2>&1 | tail -n 1)" "consumer: ok"
        ;;
    esac
}

c_find_package() {
    local stage=/tmp/stage
    install_to $stage /usr || { check "cmake --install" false; return; }
    find_package_checks $stage
    form_checks $stage "$(lib_form)"
    # An older major version is refused.
    mkdir -p /tmp/old && cat >/tmp/old/CMakeLists.txt <<'EOF2'
cmake_minimum_required(VERSION 3.16)
project(Old LANGUAGES CXX)
find_package(KavelCommon 5 REQUIRED)
EOF2
    check "find_package(KavelCommon 5) does not take version 4" \
        bash -c "! cmake -S /tmp/old -B /tmp/old/b -DCMAKE_PREFIX_PATH=$stage/usr >/tmp/old.log 2>&1"
}

c_pkg_config() {
    local stage=/tmp/stage
    install_to $stage /usr || { check "cmake --install" false; return; }
    pkg_config_checks $stage
}

# The other form of the library: the same sources, configured like the build
# under test (build type, sanitizers) but with the other BUILD_SHARED_LIBS
# and without tests, built and installed into the sandbox.
c_other_form() {
    local form other=/tmp/other stage=/tmp/stage-other shared
    form=$(lib_form)
    [ "$form" = shared ] && { form=static shared=OFF; } || { form=shared shared=ON; }
    echo "    (the build under test has the $(lib_form) library; this is the $form one)"
    check "configure with BUILD_SHARED_LIBS=$shared" bash -c "cmake -S '$KAVEL_SOURCE_DIR' -B $other \
        -DBUILD_SHARED_LIBS=$shared -DBUILD_TESTING=OFF -DKAVEL_INSTALL_DEBUG_FILES=ON -DCMAKE_BUILD_TYPE='$(cached CMAKE_BUILD_TYPE)' \
        -DKAVEL_SANITIZE='$(cached KAVEL_SANITIZE)' >$other.log 2>&1" || { tail -n 20 $other.log; return; }
    check "build" bash -c "cmake --build $other -j4 >>$other.log 2>&1" || { tail -n 30 $other.log; return; }
    check "cmake --install" bash -c "DESTDIR=$stage cmake --install $other --prefix /usr >>$other.log 2>&1" ||
        { tail -n 20 $other.log; return; }
    check "the $form library is installed" test -n "$(find_one $stage "/$(lib_file $form)")"
    find_package_checks $stage
    pkg_config_checks $stage
    form_checks $stage $form
    # built with -DKAVEL_INSTALL_DEBUG_FILES=ON
    if [ "$(cached CMAKE_BUILD_TYPE)" = Release ]; then
        echo "    (a Release build has no debug information to put into files of its own)"
    else
        debug_file_checks $stage
    fi
}

# Installs of other kinds, each used by the find_package consumer:
# --strip, and --config Debug from a tree of another build type (the export
# set of the tree's type is installed all the same).
c_install_kinds() {
    local how
    for how in --strip "--config Debug"; do
        rm -rf /tmp/stage /tmp/cb /tmp/cbc
        check "cmake --install $how" bash -c "DESTDIR=/tmp/stage cmake --install '$KAVEL_BINARY_DIR' \
            --prefix /usr $how >/tmp/install.log 2>&1" || { tail -n 20 /tmp/install.log; continue; }
        check "... the export set of the tree's build type" test -n \
            "$(ls /tmp/stage/usr/lib/cmake/KavelCommon/KavelCommonTargets-*.cmake 2>/dev/null)"
        find_package_checks /tmp/stage
    done
}
c_prefix_moved() {
    local out
    check "cmake --install --prefix /opt/kavel (no DESTDIR)" install_to "" /opt/kavel
    check "the library is under /opt/kavel" \
        test -n "$(find_one /opt/kavel "/$(lib_file "$(lib_form)")")"
    check "nothing outside the prefix" test ! -e /usr/local/include/kavel -a ! -e /usr/include/kavel
    out=$(PKG_CONFIG_LIBDIR=$(dirname "$(find_one /opt/kavel /kavelcommon.pc)"):$(pkg-config --variable pc_path pkg-config) \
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
run_case "cmake --install --strip, --config Debug: find_package works after either" -- c_install_kinds
run_case "the other form of the library (static or shared): the same uses work; separate debug files" -- c_other_form
finish
