#!/usr/bin/env python3
"""The checks by which setup refuses a host before changing anything, made on
the host without changing anything (the role runs it in check mode, where
setup itself is not run): the free space, and the trusted keys.

    kavel_check.py WORK-DIR INSTALL-DIR ISIZE TSIZE SIGNER

WORK-DIR and INSTALL-DIR are setup's arguments (its work area is
WORK-DIR/KavelInstall, the suite goes to INSTALL-DIR/Kavel/tvzz); ISIZE and
TSIZE are the texts of the media's size files.  Amounts are in 1K blocks,
df's and du's unit, as the size files are.  SIGNER is the public key the
media carry (signer.pem, as one line of its base64 text), or "-" for
unsigned media.  When /etc/kavel/trusted-keys holds keys, setup takes only
media signed by one of them; whether the signature itself is good is not
judged here.  Prints nothing when setup would go on, otherwise one line
saying why it would refuse; the status is 0 either way (2 for a wrong
command line).
"""
import os
import re
import sys

MARGIN = 40       # added to each size file's number
THRESHOLD = 17    # the install location's own minimum
LINK = "/usr/Kavel/tvzz"
TRUSTED = "/etc/kavel/trusted-keys"


def pem_body(text):
    """The base64 text of a PEM block, as one line."""
    lines = [l.strip() for l in text.splitlines()]
    return "".join(l for l in lines if l and not l.startswith("-----"))


def key_refusal(signer):
    try:
        names = sorted(os.listdir(TRUSTED))
    except OSError:
        return None
    keys = set()
    for name in names:
        path = os.path.join(TRUSTED, name)
        if os.path.isfile(path) and not os.path.islink(path):
            try:
                with open(path) as f:
                    keys.add(pem_body(f.read()))
            except (OSError, UnicodeDecodeError):
                continue
    if not keys:
        return None
    if signer == "-":
        return "no signature: the host holds trusted keys (%s) and the media are not signed" % TRUSTED
    if pem_body(signer) not in keys:
        return "unknown key: the media are signed by a key that is not in %s" % TRUSTED
    return None


def plain_size(text):
    """The plain decimal number at the start of a size file, or None."""
    m = re.match(r"[ \t]*([0-9]+(\.[0-9]+)?)(\s|$)", text)
    return float(m.group(1)) if m else None


def avail(path):
    """df's available amount of the file system of path (0 when unknown)."""
    try:
        st = os.statvfs(path)
    except OSError:
        return 0.0
    return st.f_bavail * st.f_frsize / 1024.0


def device(path):
    try:
        return os.stat(path).st_dev
    except OSError:
        return None


def du(path):
    """du -s: the 1K blocks under path, each inode once, no link followed."""
    seen, total = set(), 0
    for root, dirs, files in os.walk(path):
        for name in [root] + [os.path.join(root, f) for f in files]:
            try:
                st = os.lstat(name)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total / 1024.0


def refusal(work_dir, install_dir, need_i, need_t):
    work = os.path.join(work_dir, "KavelInstall")
    # The work area, measured on its nearest existing directory.
    existing = work
    while not os.path.isdir(existing) and existing not in ("/", ""):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        return None
    w = avail(existing)
    if existing == work:
        w += du(work)
    a = os.path.join(install_dir, "Kavel", "tvzz")
    b = os.path.join(install_dir, "Kavel")
    if os.path.exists(a):
        loc, test = a, None
        i = avail(a) + du(a)
    elif os.path.exists(b):
        loc, test = b, b
        i = avail(b)
    elif os.path.exists(install_dir):
        loc, test = install_dir, install_dir
        i = avail(install_dir)
    else:
        loc, test = "/", "/"
        i = avail("/")
    # An installation elsewhere is moved here before it is upgraded.
    old = os.path.realpath(LINK) if os.path.isdir(LINK) else None
    if old and not os.path.exists(a) and device(old) != device(loc):
        need_i = max(need_i, du(old) + MARGIN)
    if test is not None and avail(test) <= THRESHOLD:
        return "not enough space in %s (at most %d blocks free)" % (test, THRESHOLD)
    if device(existing) != device(loc):
        if w < need_t:
            return "not enough space in %s for the work area (needs %.0f blocks, has %.0f)" % (
                work_dir, need_t, w)
        if i < need_i:
            return "not enough space in %s (needs %.0f blocks, has %.0f)" % (install_dir, need_i, i)
        return None
    plain = avail(loc)
    total = i - plain + w if (plain < w or plain < i) else max(w, i)
    if total < need_i + need_t:
        return "not enough space in %s for the work area %s and the installation (needs %.0f blocks, has %.0f)" % (
            install_dir, work_dir, need_i + need_t, total)
    return None


def main(argv):
    if len(argv) != 6:
        sys.stderr.write("usage: kavel_check.py WORK-DIR INSTALL-DIR ISIZE TSIZE SIGNER\n")
        return 2
    sizes = [plain_size(t) for t in argv[3:5]]
    if None in sizes:
        print("a size file of the media is not a plain number")
        return 0
    reason = refusal(argv[1], argv[2], sizes[0] + MARGIN, sizes[1] + MARGIN) or key_refusal(argv[5])
    if reason:
        print(reason)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
