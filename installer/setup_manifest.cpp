// The installation manifest and setup --verify (setup_manifest.h).
#include "setup_manifest.h"

#include "setup.h"
#include "setup_install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

// ---------------------------------------------------------------------------
// What the run noted.

static std::map<std::string, int> gNoted;  // path -> SETUP_NOTE_*

// Keeps one kind for each path, and the stronger note wins whatever the order of the calls:
// SETUP_NOTE_CONFIG replaces any earlier kind, SETUP_NOTE_TREE replaces only SETUP_NOTE_FILE, and
// a weaker note leaves the entry alone. A path noted as file, tree and file again stays a tree.
// Relative and empty paths are dropped, as ParseManifestLine refuses a path that does not begin
// with "/".
void SetupNoteWritten(const std::string& path, int how) {
    if (path.empty() || path[0] != '/')
        return;
    auto it = gNoted.find(path);
    if (it == gNoted.end() || how == SETUP_NOTE_CONFIG || (how == SETUP_NOTE_TREE && it->second == SETUP_NOTE_FILE))
        gNoted[path] = how;
}

// ---------------------------------------------------------------------------
// Lines.

static std::string Escape(const std::string& s) {
    // The characters written as octal are those that would break the line format: the space
    // separates fields, the line feed ends an entry, and the backslash starts an escape. "a b"
    // becomes "a\040b" and a single backslash becomes "\134". Bytes from 0x80 up pass unchanged,
    // so UTF-8 names stay readable. The loop variable is unsigned so that those bytes do not
    // compare as negative values below 0x20.
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// The reverse of Escape, but stricter than it needs to be for Escape's own output: each backslash
// must be followed by exactly three octal digits. On false, out holds the part decoded so far and
// must not be used.
static bool Unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (i + 3 >= s.size())
            return false;
        unsigned v = 0;
        for (int k = 1; k <= 3; k++) {
            char d = s[i + k];
            if (d < '0' || d > '7')
                return false;
            v = v * 8 + (unsigned)(d - '0');
        }
        // Three octal digits reach 0777 (511), more than a byte holds. "\400" would be cut to a
        // zero byte by the cast, so it is refused.
        if (v > 0xff)
            return false;
        out += (char)v;
        i += 3;
    }
    return true;
}

// The fields are separated by one space: type, mode, owner, group, size, time, digest, flags, path
// and, for a link only, its target. An empty digest or flag field is written as "-" to keep the
// positions visible. A 12-byte configuration file of root's could start "f 0644 0 0 12
// 100.000000005 ". ParseManifestLine reads the fields by position, so the two must change
// together.
std::string ManifestLine(const ManifestEntry& e) {
    char head[256];
    std::string flags;
    if (e.config)
        flags += 'c';
    if (e.outside)
        flags += 'o';
    if (flags.empty())
        flags = "-";
    snprintf(head, sizeof head, "%c %04o %lu %lu %llu %lld.%09ld ", e.type, e.mode, e.uid, e.gid,
             e.size, e.mtimeSec, e.mtimeNsec);
    std::string line = head;
    line += e.digest.empty() ? "-" : e.digest;
    line += " " + flags + " " + Escape(e.path);
    if (e.type == 'l')
        line += " " + Escape(e.target);
    return line;
}

// Splits at every single space and keeps empty fields: "a  b" gives three fields, the middle one
// empty. The loop runs while at <= size, so a space at the end still yields a last empty field,
// which lets a link line with an empty target keep its ten fields.
static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The digits are checked before strtoull because that function also takes leading blanks and a
// sign, and would turn "-1" into a huge value. The 22 characters allowed are what the largest
// 64-bit number needs in octal; a decimal value of that length that does not fit is caught through
// errno.
static bool ParseUnsigned(const std::string& s, int base, unsigned long long& v) {
    if (s.empty() || s.size() > 22)
        return false;
    for (char c : s)
        if (!(c >= '0' && c <= (base == 8 ? '7' : '9')))
            return false;
    errno = 0;
    v = strtoull(s.c_str(), NULL, base);
    return errno == 0;
}

// Accepts only the exact form ManifestLine writes and stops at the first field that departs from
// it. The entry may then be partly filled, so callers use it only after true.
bool ParseManifestLine(const std::string& line, ManifestEntry& e) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 9 || f[0].size() != 1 || strchr("fdlx", f[0][0]) == NULL)
        return false;
    e = ManifestEntry();
    e.type = f[0][0];
    // The count depends on the type: ten fields for a link, nine for the rest. A raw space in a
    // path would add a field and fail here, which is why paths go through Escape.
    if (f.size() != (e.type == 'l' ? 10u : 9u))
        return false;
    unsigned long long v;
    if (!ParseUnsigned(f[1], 8, v) || v > 07777)
        return false;
    e.mode = (unsigned)v;
    if (!ParseUnsigned(f[2], 10, v))
        return false;
    e.uid = (unsigned long)v;
    if (!ParseUnsigned(f[3], 10, v))
        return false;
    e.gid = (unsigned long)v;
    if (!ParseUnsigned(f[4], 10, e.size))
        return false;
    // The part after the dot must have all nine digits, since it is read as a plain number of
    // nanoseconds: "100.5" would otherwise mean 5 ns and not half a second.
    size_t dot = f[5].find('.');
    if (dot == std::string::npos || f[5].size() - dot - 1 != 9 || !ParseUnsigned(f[5].substr(0, dot), 10, v))
        return false;
    e.mtimeSec = (long long)v;
    if (!ParseUnsigned(f[5].substr(dot + 1), 10, v))
        return false;
    e.mtimeNsec = (long)v;
    if (f[6] != "-") {
        if (f[6].size() != 64 || f[6].find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        e.digest = f[6];
    }
    if (f[7] != "-") {
        for (char c : f[7]) {
            if (c == 'c')
                e.config = true;
            else if (c == 'o')
                e.outside = true;
            else
                return false;
        }
    }
    // The path is checked after decoding, so an escaped first character cannot hide a relative
    // path.
    if (!Unescape(f[8], e.path) || e.path.empty() || e.path[0] != '/')
        return false;
    if (e.type == 'l' && !Unescape(f[9], e.target))
        return false;
    return true;
}

// Returns 0, an errno value from opening, EIO when reading failed, or EINVAL when the text is not
// a manifest. Only EINVAL from the text sets *badLine: 1 for a wrong head line, 0 for an empty
// file. Entries read before a bad line remain in the vector, so only a result of 0 means the list
// is complete. O_NOFOLLOW makes a link at the file's own name an error.
int ReadManifest(const std::string& file, std::vector<ManifestEntry>& entries, int* badLine) {
    entries.clear();
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    FILE* in = fdopen(fd, "r");
    if (in == NULL) {
        // errno is saved first because close may change it. Once fdopen succeeds, the descriptor
        // belongs to the stream and fclose closes it.
        int err = errno;
        close(fd);
        return err;
    }
    char* buf = NULL;
    size_t cap = 0;
    ssize_t n;
    int number = 0, result = 0;
    while ((n = getline(&buf, &cap, in)) >= 0) {
        number++;
        std::string line(buf, (size_t)n);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (number == 1) {
            if (line != SETUP_MANIFEST_HEAD) {
                result = EINVAL;
                break;
            }
            continue;
        }
        ManifestEntry e;
        if (!ParseManifestLine(line, e)) {
            result = EINVAL;
            break;
        }
        entries.push_back(std::move(e));
    }
    if (result == 0 && ferror(in))
        result = EIO;
    if (result == 0 && number == 0)
        result = EINVAL;
    if (result == EINVAL && badLine != nullptr)
        *badLine = number;
    free(buf);
    fclose(in);
    return result;
}

// ---------------------------------------------------------------------------
// Entries as they stand.

// The entry name of the directory open at dirFd, named path in the entry:
// looked at, read (a link's target) and hashed through dirFd, never
// following a link.
static int ManifestStatAt(int dirFd, const char* name, const std::string& path, ManifestEntry& e, bool digest) {
    // The entry itself is examined, not what a link points to. Size stays 0 for directories and
    // for type x, so ManifestDifference has no size of theirs to compare. When digest is false the
    // digest is left empty and the caller has to hash the file itself.
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    e.path = path;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtimeSec = (long long)st.st_mtim.tv_sec;
    e.mtimeNsec = st.st_mtim.tv_nsec;
    e.size = 0;
    e.digest.clear();
    e.target.clear();
    if (S_ISREG(st.st_mode)) {
        e.type = 'f';
        e.size = (unsigned long long)st.st_size;
        if (digest) {
            char hex[SHA256_HEX_SIZE];
            int err = Sha256FileAt(dirFd, name, hex);
            if (err != 0)
                return err;
            e.digest = hex;
        }
    } else if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        // readlinkat cuts a long target without an error and adds no zero byte. The buffer is
        // therefore larger than the size the link reports, and at least 4096 bytes for file
        // systems that report 0; the target is taken by the returned length.
        std::vector<char> buf((size_t)st.st_size + 2 > 4096 ? (size_t)st.st_size + 2 : 4096);
        ssize_t n = readlinkat(dirFd, name, buf.data(), buf.size());
        if (n < 0)
            return errno;
        e.target.assign(buf.data(), (size_t)n);
        e.size = (unsigned long long)n;
    } else {
        e.type = 'x';
    }
    return 0;
}

int ManifestStat(const std::string& path, ManifestEntry& e, bool digest) {
    return ManifestStatAt(AT_FDCWD, path.c_str(), path, e, digest);
}

// Builds a nine-place code, a letter at its fixed place for each difference and dots elsewhere. A
// file edited without changing its length gives "..5....T.", one that grew gives "S.5....T.". The
// empty text means either no difference or a file that could not be hashed, so callers must look
// at *err to tell them apart.
std::string ManifestDifference(const ManifestEntry& was, const ManifestEntry& now, int* err) {
    if (err)
        *err = 0;
    std::string code = ".........";  // S M 5 D L U G T P
    bool any = false;
    auto mark = [&](int at, char c) {
        code[at] = c;
        any = true;
    };
    // With another type, sizes, targets and times are not comparable, so only M stands for the
    // change; owner and group are still compared below.
    if (was.type != now.type) {
        mark(1, 'M');
    } else {
        if (was.mode != now.mode)
            mark(1, 'M');
        if (was.type == 'f') {
            if (was.size != now.size) {
                mark(0, 'S');
                mark(2, '5');  // other bytes, other digest
            } else {
                // Only a file of unchanged size has to be read, which is the costly part of a
                // verification.
                char hex[SHA256_HEX_SIZE];
                int e = Sha256File(now.path.c_str(), hex);
                if (e != 0) {
                    if (err)
                        *err = e;
                    return "";
                }
                if (was.digest != hex)
                    mark(2, '5');
            }
        }
        if (was.type == 'l' && was.target != now.target)
            mark(4, 'L');
        // A directory's time changes whenever an entry is added or removed in it, so it is not
        // counted as a difference.
        if (was.type != 'd' && (was.mtimeSec != now.mtimeSec || was.mtimeNsec != now.mtimeNsec))
            mark(7, 'T');
    }
    if (was.uid != now.uid)
        mark(5, 'U');
    if (was.gid != now.gid)
        mark(6, 'G');
    return any ? code : "";
}

// ---------------------------------------------------------------------------
// Writing.

// Every entry below the directory open at dirFd, which dir names (not dir
// itself), depth first, in name order, each looked at through its
// directory's descriptor: what another user's directory holds is recorded
// as it stands there, a link as a link, and a directory swapped for a link
// is never entered.  0, or the errno value with the entry's path in
// *failedAt.  dirFd stays the caller's.
static int WalkBelowAt(int dirFd, const std::string& dir, const std::string& skip, std::vector<ManifestEntry>& out,
                       std::string* failedAt) {
    std::vector<std::string> names;
    int err = SetupListDirFd(dirFd, names);
    if (err != 0) {
        *failedAt = dir;
        return err;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The root directory already ends in "/", so the name is appended without a second one.
        // The comparison with skip is by exact path, and leaving out a directory here also leaves
        // out everything below it.
        const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        if (path == skip)
            continue;
        // An entry that changes kind while it is looked at (a file or a
        // directory swapped for a link) is looked at again, and recorded as
        // it then stands.
        ManifestEntry e;
        // Stays -1 unless the entry was opened as a directory, and so decides further down whether
        // to descend. The open descriptor is what the recursion reads, not the path, so a rename
        // in between cannot lead the walk elsewhere. One descriptor stays open for each level of
        // depth.
        int sub = -1;
        for (int look = 0; look < 3; ++look) {
            err = ManifestStatAt(dirFd, name.c_str(), path, e, true);
            if (err == 0 && e.type == 'd') {
                sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                err = sub < 0 ? errno : 0;
            }
            // These three values are what a swap between two calls can produce: a link where a
            // file or directory was expected, or readlinkat on something no longer a link. Any
            // other result, success included, ends the loop. An entry still failing after three
            // looks fails the whole walk.
            if (err != ELOOP && err != ENOTDIR && err != EINVAL)
                break;
        }
        if (err == ENOENT)
            continue;  // gone since it was listed: nothing there to record
        if (err != 0) {
            *failedAt = path;
            return err;
        }
        out.push_back(std::move(e));
        if (sub >= 0) {
            err = WalkBelowAt(sub, path, skip, out, failedAt);
            close(sub);
            if (err != 0)
                return err;
        }
    }
    return 0;
}

// The same below the directory at the path dir (reached as a path is: the
// installation's own place, or a place of root's the run wrote into).
static int WalkBelow(const std::string& dir, const std::string& skip, std::vector<ManifestEntry>& out,
                     std::string* failedAt) {
    *failedAt = dir;
    // O_NOFOLLOW covers only the last component: links in the directories above dir are followed,
    // while a link at dir itself is an error.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int err = WalkBelowAt(fd, dir, skip, out, failedAt);
    close(fd);
    return err;
}

// Returns 0 so that a caller can report and give up in one statement, 0 being the failure value of
// the manifest writers.
static int ManifestFailed(const std::string& what, int err) {
    SetupSay("ERROR: the installation manifest: %s: %s\n", what.c_str(), strerror(err));
    return 0;
}

static int WriteManifestNow(const char* appDirText);

int SetupWriteManifest(const char* appDirText) {
    // The result comes out of the lambda through this variable. It starts at 1, so if
    // SetupChangeWrite does not call the lambda, the manifest counts as written.
    int written = 1;
    SetupChangeWrite(std::string(appDirText) + "/" SETUP_RECORD_DIR "/" SETUP_MANIFEST_NAME, "",
                     [&] { written = WriteManifestNow(appDirText); });
    return written;
}

static int WriteManifestNow(const char* appDirText) {
    const std::string app(appDirText);
    const std::string recDir = app + "/" SETUP_RECORD_DIR;
    const std::string file = recDir + "/" SETUP_MANIFEST_NAME;
    // An existing directory is accepted here and judged by the checks that follow. They use lstat,
    // so a link at this name is refused even when it leads to a suitable directory.
    if (mkdir(recDir.c_str(), 0755) != 0 && errno != EEXIST)
        return ManifestFailed(recDir, errno);
    struct stat st;
    if (lstat(recDir.c_str(), &st) != 0)
        return ManifestFailed(recDir, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return ManifestFailed(recDir + " is not a directory of root's that only root can write", EPERM);

    // The earlier manifest has to be read before it is replaced: it supplies the configuration
    // marks of previous runs and the entries they wrote outside the application directory.
    std::vector<ManifestEntry> old;
    ReadManifest(file, old);  // none, or unreadable: nothing to carry over

    // The map holds each path once and sorted, so the manifest has no duplicate lines and an
    // unchanged installation gives the same order.
    std::map<std::string, ManifestEntry> all;
    std::set<std::string> config;
    for (const auto& n : gNoted)
        if (n.second == SETUP_NOTE_CONFIG)
            config.insert(n.first);
    // A configuration mark lasts: a file inside the installation that an earlier run edited stays
    // marked although this run did not note it. Without this, --verify would begin to report its
    // local edits by default.
    for (const ManifestEntry& e : old)
        if (e.config && !e.outside)
            config.insert(e.path);

    auto add = [&](ManifestEntry e, bool outside) {
        e.outside = outside;
        e.config = config.count(e.path) != 0;
        // The path is copied before the entry is moved from, since e.path is not usable as the key
        // afterwards.
        const std::string path = e.path;
        all[path] = std::move(e);
    };
    // One entry at its path, and the tree below it when it is one: 1, or 0
    // once the failure is told.
    auto addTree = [&](const std::string& path, const std::string& skip, bool tree, bool outside) -> int {
        ManifestEntry top;
        int err = ManifestStat(path, top);
        if (err == ENOENT && outside)
            return 1;  // made and removed again by the run (a link replaced ...)
        if (err != 0)
            return ManifestFailed(path, err);
        const bool isDir = top.type == 'd';
        // An entry found inside the application directory overwrites what is there; one reached
        // from outside is added only when its path is new. As the application directory is added
        // first, a path reached both ways keeps its inside entry.
        if (!outside || all.count(path) == 0)
            add(std::move(top), outside);
        if (!tree || !isDir)
            return 1;
        std::vector<ManifestEntry> below;
        std::string at;
        if ((err = WalkBelow(path, skip, below, &at)) != 0)
            return ManifestFailed(at, err);
        for (ManifestEntry& e : below)
            if (!outside || all.count(e.path) == 0)
                add(std::move(e), outside);
        return 1;
    };

    if (!addTree(app, recDir, true, false))
        return 0;
    // ManifestStat does not follow links, so when the fixed place is a link it becomes a single
    // entry of type l and the tree it leads to is not walked from here.
    if (!addTree(SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT, "", false, true))
        return 0;
    // Noted paths inside the application directory were found by the first walk. Of the others,
    // only those noted as trees are walked; a file or configuration note records just the one
    // entry.
    for (const auto& n : gNoted)
        if (!SetupPathInside(n.first, app) && !addTree(n.first, "", n.second == SETUP_NOTE_TREE, true))
            return 0;
    // What earlier runs wrote outside and this one did not: kept as they
    // recorded it, while it is there.
    for (const ManifestEntry& e : old) {
        // The old entry is copied as it was, not examined again, so --verify still reports changes
        // made since the run that wrote it. The path is tested against the application directory
        // too, because that may differ from the earlier run's.
        struct stat ot;
        if (e.outside && all.count(e.path) == 0 && !SetupPathInside(e.path, app) && lstat(e.path.c_str(), &ot) == 0)
            all[e.path] = e;
    }

    // The text is completed in memory first. Each failure up to this point returns before the
    // manifest file is touched, so the previous one stays in place.
    std::string text = SETUP_MANIFEST_HEAD "\n";
    for (const auto& a : all)
        text += ManifestLine(a.second) + "\n";
    RemoveStaleTemps(file.c_str());
    const int err = SafeReplaceWrite(file.c_str(), text.data(), text.size(), 0644 | SAFE_MODE_EXACT, -1);
    if (err != 0)
        return ManifestFailed(file, err);
    return 1;
}

// ---------------------------------------------------------------------------
// setup --verify.

static void PrintVerifyUsage(FILE* out, const char* name) {
    fprintf(out,
            "usage: %s --verify [install directory] [--config] [--extra]\n"
            "Compares the installation <install directory>/%s/%s (default: the one\n"
            "%s/%s/%s leads to) with the manifest its last complete run wrote.\n"
            "  --config  also the configuration files (those a list line edited)\n"
            "  --extra   also entries in the installation's directories that the\n"
            "            manifest does not know\n"
            "Exit status: 0 no difference, 1 differences, 2 usage, 3 cannot verify\n",
            name, SETUP_MAKER, SETUP_PRODUCT, SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
}

// Returns the exit status for an installation that could not be judged, distinct from the one for
// differences, so a script does not take an unreadable manifest for a changed installation.
static int CannotVerify(const char* name, const std::string& app, const std::string& why) {
    fprintf(stderr, "%s: cannot verify %s: %s\n", name, app.c_str(), why.c_str());
    fflush(stderr);
    return SETUP_EXIT_REFUSED;
}

// The path is escaped as in the manifest, so a name containing a line feed still takes one line
// and cannot imitate a second report.
static void PrintDifference(const std::string& code, bool config, const std::string& path) {
    printf("%s  %c %s\n", code.c_str(), config ? 'c' : ' ', Escape(path).c_str());
}

int SetupVerifyMain(int argc, char** argv) {
    const char* name = my_name ? my_name : "setup";
    bool withConfig = false, withExtra = false;
    const char* dir = NULL;
    // Starts at 2 because argv[1] is the --verify option itself. Arguments are judged from left to
    // right, so --help after a wrong argument is not reached.
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--config") == 0) {
            withConfig = true;
        } else if (strcmp(a, "--extra") == 0) {
            withExtra = true;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            PrintVerifyUsage(stdout, name);
            return SETUP_EXIT_OK;
        } else if (a[0] == '-' || dir != NULL || a[0] != '/') {
            if (a[0] == '-')
                fprintf(stderr, "%s: unknown option '%s'\n", name, a);
            else if (dir != NULL)
                fprintf(stderr, "%s: --verify takes one install directory; '%s' is another\n", name, a);
            else
                fprintf(stderr, "%s: the install directory '%s' is not an absolute path\n", name, a);
            fprintf(stderr, "Try '%s --verify --help' for more information.\n", name);
            return SETUP_EXIT_USAGE;
        } else {
            dir = a;
        }
    }
    std::string app;
    if (dir != NULL) {
        char* d = SaveStr_(dir);
        StripToBaseName(d);
        app = std::string(d) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
    } else {
        const char* link = SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT;
        // Resolves the link to the directory it leads to. realpath allocates the result when given
        // NULL, hence the free.
        char* real = realpath(link, NULL);
        if (real == NULL)
            return CannotVerify(name, link, std::string("no installation (") + strerror(errno) + ")");
        app = real;
        free(real);
    }
    const std::string file = app + "/" SETUP_RECORD_DIR "/" SETUP_MANIFEST_NAME;

    // A manifest proves something only when nobody but root could write it.
    TrustProblem problem;
    if (!TrustedPath(file.c_str(), &problem))
        return CannotVerify(name, app, "the manifest is not trusted: " + TrustProblemText(problem));
    struct stat st;
    if (lstat(file.c_str(), &st) != 0)
        return CannotVerify(name, app, "no manifest " + file + " (" + strerror(errno) + ")");
    // The owner must be user 0 whoever runs the verification, and a link at this name fails
    // S_ISREG because lstat does not follow it.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return CannotVerify(name, app, "the manifest " + file + " is not a file of root's that only root can write");
    std::vector<ManifestEntry> entries;
    int bad = 0;
    int err = ReadManifest(file, entries, &bad);
    if (err == EINVAL)
        return CannotVerify(name, app, "the manifest " + file + " is damaged at line " + std::to_string(bad));
    if (err != 0)
        return CannotVerify(name, app, "the manifest " + file + ": " + strerror(err));

    int differences = 0;
    // Filled from every entry before the comparison starts, configuration and outside ones
    // included, so that --extra does not report a configuration file merely because its comparison
    // was skipped.
    std::unordered_set<std::string> known;
    known.reserve(entries.size() * 2);
    for (const ManifestEntry& e : entries)
        known.insert(e.path);
    std::vector<std::string> dirs;
    for (const ManifestEntry& was : entries) {
        // Directories outside the installation are left out of the --extra search, as they may
        // hold entries that have nothing to do with the suite.
        if (was.type == 'd' && !was.outside)
            dirs.push_back(was.path);
        if (was.config && !withConfig)
            continue;
        ManifestEntry now;
        // No digest is asked for; ManifestDifference hashes the file only if its size still
        // matches. ENOTDIR also counts as missing: a parent directory has been replaced by
        // something else.
        err = ManifestStat(was.path, now, false);
        if (err == ENOENT || err == ENOTDIR) {
            PrintDifference("missing", was.config, was.path);
            differences++;
            continue;
        }
        std::string code;
        if (err == 0)
            code = ManifestDifference(was, now, &err);
        // A failed look or a failed hash ends the verification, since the remaining result would
        // be incomplete. Standard output is flushed first so that the differences already found
        // appear before the message.
        if (err != 0) {
            fflush(stdout);
            return CannotVerify(name, app, was.path + ": " + strerror(err) +
                                           (geteuid() != 0 && err == EACCES ? " (run it as root)" : ""));
        }
        if (!code.empty()) {
            PrintDifference(code, was.config, was.path);
            differences++;
        }
    }
    if (withExtra) {
        const std::string recDir = app + "/" SETUP_RECORD_DIR;
        // Only direct entries of recorded directories are listed. An unknown directory with ten
        // files in it therefore gives one line, for the directory, and is not entered.
        for (const std::string& d : dirs) {
            DIR* dp = opendir(d.c_str());
            if (dp == NULL)
                continue;  // missing or changed: told above
            std::vector<std::string> extra;
            while (struct dirent* de = readdir(dp)) {
                if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                    continue;
                const std::string p = d + "/" + de->d_name;
                if (p != recDir && known.count(p) == 0)
                    extra.push_back(p);
            }
            closedir(dp);
            // readdir gives names in no fixed order; sorting them makes two reports comparable.
            std::sort(extra.begin(), extra.end());
            for (const std::string& p : extra) {
                PrintDifference("extra", false, p);
                differences++;
            }
        }
    }
    fflush(stdout);
    return differences ? SETUP_EXIT_FAILED : SETUP_EXIT_OK;
}
