#!/usr/bin/env bash
# No name of the tree is a macro of the C library or of POSIX: every source
# file of the build (compile_commands.json: the library, setup, the tools,
# the examples, the tests) and the consumer programs of tests/consumer are
# compiled again (and bench/ and tests/fuzz/, which only builds of their own
# compile), each with every C and POSIX header the compiler has
# included first.  A name of ours that such a header defines as a macro
# (LINE_MAX, PATH_MAX, NAME_MAX, stdin, major, ...) breaks or changes the
# code once some standard library pulls that header in (libc++ does for
# LINE_MAX); here it shows as an error or a "redefined" warning.
. "$(dirname "$0")/lib.sh"

# Names whose rename is being done on another branch: a clash of one of
# these is told but not counted until that branch is in; once the name no
# longer clashes, take it out of this list (the case says so).
NAMES_PENDING=()
export NAMES_PENDING_LIST="${NAMES_PENDING[*]}"

# The C library's and POSIX's headers, as far as this compiler has them.
LIBC_HEADERS="assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h
setjmp.h signal.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h
uchar.h wchar.h wctype.h aio.h arpa/inet.h cpio.h dirent.h dlfcn.h fcntl.h fmtmsg.h
fnmatch.h ftw.h glob.h grp.h iconv.h langinfo.h libgen.h monetary.h mqueue.h net/if.h
netdb.h netinet/in.h netinet/tcp.h nl_types.h poll.h pthread.h pwd.h regex.h sched.h
search.h semaphore.h spawn.h strings.h sys/ipc.h sys/mman.h sys/msg.h sys/resource.h
sys/select.h sys/sem.h sys/shm.h sys/socket.h sys/stat.h sys/statvfs.h sys/time.h
sys/times.h sys/types.h sys/uio.h sys/un.h sys/utsname.h sys/wait.h syslog.h tar.h
termios.h ulimit.h unistd.h utime.h utmpx.h wordexp.h"
export LIBC_HEADERS

c_no_macro_names() {
    local db=$KAVEL_BINARY_DIR/compile_commands.json scratch h
    check "the build tree has compile_commands.json" test -f "$db" || return
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/names.XXXXXX")
    # every header of the list that compiles in C++ and in C
    # C files see the GNU extensions as C++ ones do (g++ defines _GNU_SOURCE)
    printf '#if !defined(__cplusplus) && !defined(_GNU_SOURCE)\n#define _GNU_SOURCE\n#endif\n' \
        >"$scratch/libc-all.h"
    for h in $LIBC_HEADERS; do
        echo "#include <$h>" | c++ -std=c++17 -fsyntax-only -x c++ - 2>/dev/null &&
            echo "#include <$h>" | cc -std=c11 -fsyntax-only -x c - 2>/dev/null &&
            echo "#include <$h>"
    done >>"$scratch/libc-all.h"
    check "the C and POSIX headers ($(grep -c '^#include' "$scratch/libc-all.h") of them)" \
        test "$(grep -c '^#include' "$scratch/libc-all.h")" -gt 60
    python3 - "$db" "$scratch" "$KAVEL_SOURCE_DIR" $NAMES_PENDING_LIST <<'PY' >"$scratch/result"
# Compiles every file with the headers forced in and the pending names taken
# out again (#undef): CLASH lines.  The files that hold a pending name are
# compiled once more without the #undef: PENDING (still clashes) or STALE.
import concurrent.futures, json, os, re, shlex, subprocess, sys
db, scratch, src = sys.argv[1:4]
pending = sys.argv[4:]
forced = os.path.join(scratch, "libc-all.h")
undef = os.path.join(scratch, "libc-undef.h")
with open(undef, "w") as f:
    f.write('#include "libc-all.h"\n')
    for n in pending:
        f.write("#undef %s\n" % n)
jobs = []
for e in json.load(open(db)):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        else:
            out.append(a)
    jobs.append((e["directory"], out + ["-fsyntax-only"], e["file"]))
# the benchmarks and fuzz targets, built only in builds of their own: with
# the flags of a unit test
import glob
known = set(j[2] for j in jobs)
like = next((j for j in jobs if os.path.basename(j[2]).startswith("test_")), None)
if like:
    for f in sorted(glob.glob(os.path.join(src, "bench", "*.cpp")) +
                    glob.glob(os.path.join(src, "tests", "fuzz", "*.cpp"))):
        if f not in known:
            jobs.append((like[0], [f if a == like[2] else a for a in like[1]], f))
cons = os.path.join(src, "tests", "consumer")
inc = os.path.join(scratch, "include")
os.makedirs(inc, exist_ok=True)
os.symlink(os.path.join(src, "common"), os.path.join(inc, "kavel"))
for f, cmd in (("main.c", ["cc", "-std=c11"]), ("names.c", ["cc", "-std=c11"]),
               ("main.cpp", ["c++", "-std=c++17"])):
    jobs.append((scratch, cmd + ["-Wall", "-Wextra", "-I" + inc, "-fsyntax-only",
                                 os.path.join(cons, f)], os.path.join(cons, f)))
def run(job, header):
    d, cmd, f = job
    p = subprocess.run(cmd + ["-include", header], cwd=d, capture_output=True, text=True)
    said = [l for l in p.stderr.splitlines() if re.search(r"error:|redefined", l)]
    return f, (p.returncode != 0 or bool(said)), (said or p.stderr.splitlines())[:6]
def rel(f):
    return os.path.relpath(f, src)
with concurrent.futures.ThreadPoolExecutor(4) as ex:
    for f, bad, said in ex.map(lambda j: run(j, undef), jobs):
        if bad:
            print("CLASH %s" % rel(f))
            for l in said:
                print("  " + l)
    for n in pending:
        word = re.compile(r"\b%s\b" % re.escape(n))
        holders = [j for j in jobs if word.search(open(j[2], errors="replace").read())]
        still = [f for f, bad, _ in ex.map(lambda j: run(j, forced), holders) if bad]
        print(("PENDING %s %s" % (n, " ".join(rel(f) for f in still))) if still else "STALE %s" % n)
print("FILES %d" % len(jobs))
PY
    local files
    files=$(sed -n 's/^FILES //p' "$scratch/result")
    check "every source file compiled again ($files of them)" test "${files:-0}" -gt 30
    sed -n 's/^PENDING \([^ ]*\) \(.*\)/    (pending, being renamed on another branch: \1 in \2)/p' "$scratch/result"
    expect_eq "no pending name that is done already (take it out of NAMES_PENDING)" \
        "$(sed -n 's/^STALE //p' "$scratch/result" | tr '\n' ' ')" ""
    expect_eq "no name of the tree is a C library or POSIX macro" \
        "$(sed -n '/^CLASH /,/^[A-Z]/p' "$scratch/result" | grep -v -e '^FILES ' -e '^PENDING ' -e '^STALE ')" ""
    rm -rf "$scratch"
}

command -v python3 >/dev/null || { echo "names: python3 is needed (scripts/deps.sh)" >&2; exit 1; }
run_case "names of the tree against the C library's and POSIX's macros" -- c_no_macro_names
finish
