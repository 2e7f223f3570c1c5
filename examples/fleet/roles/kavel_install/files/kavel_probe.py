#!/usr/bin/python3
# What a host holds, for the role kavel_install, in one look and without
# changing anything.  Arguments: the link setup keeps to the installation,
# the application directory of the chosen install directory, the version
# file's name.  Prints one JSON object:
#   found    an installation exists (the link leads to a directory)
#   where    its application directory (the link's target)
#   here     it is the chosen application directory
#   version  the text of its version file ("" when none)
#   record   the installation record's key=value lines (.install/release)
#   setup    the installed setup (.install/setup), "" when there is none
import json
import os
import sys


def read(path, limit=65536):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return ""
    try:
        return os.read(fd, limit).decode("utf-8", "replace")
    finally:
        os.close(fd)


def main():
    link, chosen, version_file = sys.argv[1:4]
    out = {"found": False, "where": "", "here": False, "version": "", "record": {}, "setup": ""}
    try:
        st = os.stat(link)
        out["found"] = os.path.isdir(link)
    except OSError:
        st = None
    if out["found"]:
        out["where"] = os.readlink(link) if os.path.islink(link) else link
        try:
            ch = os.stat(chosen)
            out["here"] = (ch.st_dev, ch.st_ino) == (st.st_dev, st.st_ino)
        except OSError:
            pass
        out["version"] = read(os.path.join(link, version_file))
        for line in read(os.path.join(link, ".install", "release")).splitlines():
            key, eq, value = line.partition("=")
            if eq:
                out["record"][key] = value
        setup = os.path.join(out["where"], ".install", "setup")
        if os.path.isfile(setup) and os.access(setup, os.X_OK):
            out["setup"] = setup
    print(json.dumps(out))


main()
