#!/bin/sh
# api-names.sh [--map FILE] CC INCLUDE-DIR HEADER...: the names the public
# headers declare as the library's API, one a line, sorted: every function and variable
# declared between "#include "kavel_api_begin.h"" and "#include
# "kavel_api_end.h"" (the part that kavel_api_begin.h opens with
# "#pragma GCC visibility push(default)").  The headers are read as the C
# compiler CC sees them (C11, macros expanded, comments gone), so what is
# listed is what a C program can call.  Types, enumerators, macros and
# static inline functions are not names of the library's and are left out.
#
# The build writes the shared library's version script from this list
# (cmake/api.cmake), so it exports exactly these names; the consumer test
# compares the installed library's exported names with the list of its
# installed headers.  Fails (status 1, with the compiler's message) when a
# header does not compile.
#
# --map FILE writes, instead of the list, FILE: a linker version script that
# makes these names global and every other name local (ld --version-script).
set -eu
map=
if [ "${1:-}" = --map ]; then
    map=$2
    shift 2
fi
[ $# -ge 3 ] || { echo "usage: api-names.sh [--map FILE] CC INCLUDE-DIR HEADER..." >&2; exit 2; }
cc=$1 inc=$2
shift 2
src=$(mktemp "${TMPDIR:-/tmp}/kavel-api.XXXXXX")
trap 'rm -f "$src" "$src.i" "$src.names"' EXIT
for h in "$@"; do
    printf '#include "%s"\n' "$h"
done >"$src"
# shellcheck disable=SC2086 # CC may carry its own options ("ccache gcc")
$cc -std=c11 -E -x c -I"$inc" "$src" -o "$src.i"
awk '
# Joins the text of the API parts, then splits it into top-level
# declarations at the semicolons outside braces and parentheses.
/^#pragma GCC visibility push\(default\)/ { api++; next }
/^#pragma GCC visibility pop/ { if (api) api--; next }
/^#/ { next }
api { text = text " " $0 }
function declared(d,    n, name, rest, i, parts) {
    gsub(/__attribute__ *\(\([^()]*(\([^()]*\)[^()]*)*\)\)/, " ", d)
    gsub(/__asm__ *\([^)]*\)/, " ", d)
    if (d ~ /^ *(typedef|static|struct [A-Za-z_0-9]* *\{|union [A-Za-z_0-9]* *\{|enum)[ {]/ || d ~ /^ *(struct|union|enum) [A-Za-z_0-9]* *$/)
        return
    if (d ~ /^ *$/) return
    # a function, name(...), or a pointer to one, (*name)(...): the name
    # comes before or inside the first parenthesis
    if (match(d, /\(/)) {
        rest = substr(d, RSTART)
        if (match(rest, /^\( *\* *[A-Za-z_][A-Za-z_0-9]* *\)/)) {
            name = substr(rest, 1, RLENGTH)
            gsub(/[(*) ]/, "", name)
        } else {
            name = substr(d, 1, length(d) - length(rest))
            sub(/ *$/, "", name)
            sub(/.*[^A-Za-z_0-9]/, "", name)
        }
        print name
        return
    }
    # variables: ... name[...] = value, name2
    sub(/=.*/, "", d)
    gsub(/\[[^]]*\]/, "", d)
    n = split(d, parts, ",")
    for (i = 1; i <= n; i++) {
        rest = parts[i]
        if (match(rest, /[A-Za-z_][A-Za-z_0-9]* *$/)) {
            name = substr(rest, RSTART, RLENGTH)
            gsub(/ /, "", name)
            print name
        }
    }
}
END {
    depth = 0; d = ""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "{" || c == "(") depth++
        else if (c == "}" || c == ")") depth--
        if (c == ";" && depth == 0) {
            # a record or enum body: keep what follows it only
            while (d ~ /\{[^{}]*\}/) gsub(/\{[^{}]*\}/, "", d)
            declared(d)
            d = ""
        } else {
            d = d c
        }
    }
}' "$src.i" | LC_ALL=C sort -u >"$src.names"
if [ -z "$map" ]; then
    cat "$src.names"
    exit 0
fi
[ -s "$src.names" ] || { echo "api-names.sh: no API declared in $*" >&2; exit 1; }
{
    echo "/* Written by cmake/api-names.sh from the public headers: the names"
    echo " * the shared library exports, and nothing else. */"
    echo "{"
    echo "  global:"
    sed 's/.*/    &;/' "$src.names"
    echo "  local:"
    echo "    *;"
    echo "};"
} >"$map.new"
mv -f "$map.new" "$map"
