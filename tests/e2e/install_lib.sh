# Helpers of the install_*_test.sh scripts, on top of lib.sh (source lib.sh
# first).  Everything here runs inside a case, that is inside the sandbox.

SAMPLE_PKG=$KAVEL_SOURCE_DIR/examples/sample-pkg
MKDIST=$KAVEL_SOURCE_DIR/tools/mkdist
TEMPLATES=$E2E_DIR/install_templates
export SAMPLE_PKG MKDIST TEMPLATES

# sample_media DIR [piece size]: media of the sample package tree.
sample_media() {
    "$MKDIST" -s "${2:-2k}" --setup "$KAVEL_SETUP" "$SAMPLE_PKG" "$1" >/dev/null
}

# old_format DIR: the media as mkdist made them before release statements
# (the checksum file and, when signed, its signature only).
old_format() {
    sed -i -E 's/ release\.sig//; s/ release( |$)/\1/' "$1/disks"
    rm -f "$1/release" "$1/release.sig"
}

# pkg_media DIR LIST FILE...: media of a package tree whose pkg.list is LIST
# and which holds the named files (each holding its own name and a line
# feed), the sample's stand-in programs and the sample's tvzz.conf.in.
pkg_media() {
    local dir=$1 list=$2 tree f
    shift 2
    tree=$(mktemp -d /tmp/.tree.XXXXXX)
    mkdir -p "$tree/pkg"
    cp -p "$SAMPLE_PKG"/pkg/{tvqadmin,tvrtvzztty,qsf,driver,tvadmin} "$tree/pkg/"
    printf '%s' "$list" >"$tree/pkg/pkg.list"
    for f in "$@"; do echo "$f" >"$tree/pkg/$f"; done
    "$MKDIST" -s 64k --setup "$KAVEL_SETUP" "$tree" "$dir" >/dev/null
    rm -rf "$tree"
}

# mode_of PATH: the permission bits in octal (755, 4755 ...).
mode_of() { stat -c %a "$1"; }

# filled_template NAME VALUE...: the template NAME (KavelPrinttvzz,
# v4DriverScript, KavelQSF, simple) with its "%s" replaced in order.
filled_template() {
    local t v
    t=$(cat "$TEMPLATES/$1.tmpl"; echo x)
    t=${t%x}
    shift
    for v in "$@"; do t=${t/\%s/$v}; done
    printf '%s' "$t"
}

# script_body FILE: a generated script without its shell line, its five
# banner lines and the empty line after them.
script_body() { tail -n +8 "$1"; }

# banner_ok FILE: shell line, banner of five 63-character lines with this
# year, empty line.
banner_ok() {
    local f=$1 year
    year=$(date +%Y)
    [ "$(sed -n 1p "$f")" = '#!/bin/sh' ] &&
    [ "$(sed -n 2p "$f")" = "$(printf '#%.0s' $(seq 63))" ] &&
    [ "$(sed -n 3p "$f")" = "##$(printf ' %.0s' $(seq 59))##" ] &&
    sed -n 4p "$f" | grep -q "^##  .*$year.*  ##\$" &&
    [ "$(sed -n 4p "$f" | wc -c)" = 64 ] &&
    [ "$(sed -n 5p "$f")" = "$(sed -n 3p "$f")" ] &&
    [ "$(sed -n 6p "$f")" = "$(sed -n 2p "$f")" ] &&
    [ -z "$(sed -n 7p "$f")" ]
}
