// What the run trusts of the machine it runs on: the directories it
// installs into and above them, its own file mode creation mask, the
// environment its commands see, and the one-run lock.
//
// Rules (every check here comes before the run's first change):
//   - A directory the run writes into, and every directory above it, must
//     belong to root (or to the user running setup) and must not be writable
//     by group or others, unless it is sticky; below a sticky directory the
//     entry itself must belong to root (or that user).  A symbolic link on
//     the way is followed only when it lies in such a directory (or is root's
//     below a sticky one), and its target is checked by the same rules.
//   - The mask is 022 from the start: what the run creates gets the modes
//     the run gives it, whatever the caller's mask.
//   - Commands and the suite's programs run with a fixed PATH and without the
//     caller's shell and loader variables.
//   - One run at a time: an exclusive lock on SETUP_LOCK_FILE, held for the
//     whole process and released by the kernel when it ends.
#include "setup.h"
#include "setup_install.h"

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// ---------------------------------------------------------------------------
// Directories.

static bool OwnedByUs(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Not writable by others, nor by a group other than root's (whose members
// can act as root anyway), unless sticky.
static bool WritableOnlyByUs(const struct stat& st) {
    if ((st.st_mode & S_ISVTX) != 0)
        return true;
    if ((st.st_mode & S_IWOTH) != 0)
        return false;
    return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

std::string SetupOwnerName(uid_t uid) {
    if (struct passwd* pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string((unsigned long)uid);
}

static void Untrusted(TrustProblem* problem, const std::string& path, const struct stat& st,
                      const char* why) {
    if (problem == NULL)
        return;
    problem->path = path;
    problem->uid = st.st_uid;
    problem->mode = st.st_mode;
    problem->why = why;
}


static std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

int TrustedPath(const char* path, TrustProblem* problem) {
    if (path == NULL || path[0] != '/') {
        if (problem != NULL) {
            problem->path = path ? path : "";
            problem->uid = 0;
            problem->mode = 0;
            problem->why = "is not an absolute path";
        }
        return 0;
    }
    std::vector<std::string> rest = NameParts(path);
    std::vector<std::string> done;  // the checked directories below "/", in order
    int links = 0;
    struct stat parent;
    if (lstat("/", &parent) != 0 || !OwnedByUs(parent) || !WritableOnlyByUs(parent)) {
        Untrusted(problem, "/", parent, "can be changed by other users");
        return 0;
    }
    size_t next = 0;
    while (next < rest.size()) {
        const std::string& name = rest[next];
        if (name == "..") {
            // Up from a directory already checked.
            if (!done.empty())
                done.pop_back();
            next++;
            const std::string up = "/" + Join(done);
            if (lstat(up.c_str(), &parent) != 0)
                return 1;
            continue;
        }
        std::string at = "/" + Join(done);
        if (at.size() > 1)
            at += "/";
        at += name;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0)
            return 1;  // missing: the run makes the rest itself
        const bool sticky = (parent.st_mode & S_ISVTX) != 0 &&
                            (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (sticky && !OwnedByUs(st)) {
            Untrusted(problem, at, st, "belongs to another user in a directory anyone can write");
            return 0;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) {
                Untrusted(problem, at, st, "leads through too many symbolic links");
                return 0;
            }
            char target[4096];
            ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
            if (n < 0)
                return 1;
            target[n] = '\0';
            std::vector<std::string> resolved = NameParts(target);
            resolved.insert(resolved.end(), rest.begin() + (long)next + 1, rest.end());
            if (target[0] == '/') {
                done.clear();
                lstat("/", &parent);
            }
            rest = resolved;
            next = 0;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return 1;  // not a directory: the step that needs one fails there
        if (!OwnedByUs(st)) {
            Untrusted(problem, at, st, "belongs to another user");
            return 0;
        }
        if (!WritableOnlyByUs(st)) {
            Untrusted(problem, at, st, "can be changed by other users");
            return 0;
        }
        done.push_back(name);
        parent = st;
        next++;
    }
    return 1;
}

// The path with the links of its existing part resolved and the rest as
// written ("." and ".." of the rest taken as they read).
std::string SetupNormalPath(const std::string& path) {
    std::string head = path, tail;
    char real[PATH_MAX];
    while (!head.empty()) {
        if (realpath(head.c_str(), real) != NULL) {
            head = real;
            break;
        }
        const size_t slash = head.find_last_of('/');
        if (slash == std::string::npos)
            return path;
        tail = head.substr(slash) + tail;
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
    }
    std::string out = head == "/" ? std::string() : head;
    size_t at = 0;
    while (at < tail.size()) {
        size_t next = tail.find('/', at + 1);
        if (next == std::string::npos)
            next = tail.size();
        const std::string part = tail.substr(at + 1, next - at - 1);
        if (part == "..") {
            const size_t up = out.find_last_of('/');
            out = up == std::string::npos ? std::string() : out.substr(0, up);
        } else if (!part.empty() && part != ".") {
            out += "/" + part;
        }
        at = next;
    }
    return out.empty() ? std::string("/") : out;
}

bool SetupPathInside(const std::string& a, const std::string& b) {
    return a == b || b == "/" || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

std::string TrustProblemText(const TrustProblem& p) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(p.mode & 07777));
    return p.path + " " + p.why + " (owner " + SetupOwnerName(p.uid) + ", mode " + mode + ")";
}

void RequireTrustedPath(const char* what, const char* path) {
    TrustProblem problem;
    if (TrustedPath(path, &problem))
        return;
    const std::string text = TrustProblemText(problem);
    SetupSay("ERROR: %s %s: %s; refused\n", what, path, text.c_str());
    SetupEndRun(SetupFailureStatus());
}

void RequireTrustedInstallPlaces() {
    RequireTrustedPath("the application directory", pAppDir);
    if (pCurrentInstallDir != NULL) {
        std::string app = std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
        RequireTrustedPath("the installed suite", app.c_str());
    }
    RequireTrustedPath("the installation's fixed place",
                       SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT);
    RequireTrustedPath("the spool directory", "/var/spool/" SETUP_MAKER "/" SETUP_PRODUCT);
    RequireTrustedPath("the boot scripts' directory", "/etc/rc2.d");
    RequireTrustedPath("the programs' directory", "/usr/bin");
}

// ---------------------------------------------------------------------------
// Mask and environment.

// The caller's variables that pass to the run and its commands: the
// language, the terminal, the time zone, and the suite's own KAVEL_ settings.
static bool PassesThrough(const char* entry) {
    static const char* const kept[] = {"LANG=", "LANGUAGE=", "TERM=", "TZ=", "COLUMNS=", "LINES="};
    for (const char* k : kept)
        if (strncmp(entry, k, strlen(k)) == 0)
            return true;
    return strncmp(entry, "LC_", 3) == 0 || strncmp(entry, "KAVEL_", 6) == 0;
}

void SetupTrustedProcess() {
    // A closed standard descriptor would be taken by the next file opened
    // (standard input reading the log, output writing into an archive):
    // each is /dev/null instead.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (got >= 0 && got != fd)
                close(got);
        }
    umask(022);
    std::vector<std::string> keep;
    for (char** e = environ; e != NULL && *e != NULL; e++)
        if (PassesThrough(*e) && strchr(*e, '=') != NULL)
            keep.push_back(*e);
    clearenv();
    for (const std::string& entry : keep) {
        const size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    setenv("PATH", SETUP_PATH, 1);
    if (struct passwd* pw = getpwuid(geteuid())) {
        setenv("HOME", pw->pw_dir, 1);
        setenv("LOGNAME", pw->pw_name, 1);
        setenv("USER", pw->pw_name, 1);
    }
}

// ---------------------------------------------------------------------------
// One run at a time.

static int gLockFd = -1;

// The lock cannot be had: refused before anything is changed.
[[noreturn]] static void RefuseLock(const std::string& why) {
    printf("ERROR: %s; refused\n", why.c_str());
    fflush(stdout);
    exit(SETUP_EXIT_REFUSED);
}

void SetupTakeRunLock() {
    if (gLockFd >= 0)
        return;
    const std::string file = SETUP_LOCK_FILE;
    const std::string dir = file.substr(0, file.find_last_of('/'));
    TrustProblem problem;
    if (!TrustedPath(dir.c_str(), &problem))
        RefuseLock("the lock file " + file + ": " + TrustProblemText(problem));
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        RefuseLock("the lock file " + file + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        RefuseLock("the lock file " + file + ": not a plain file of root's");
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        const int err = errno;
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if ((err == EACCES || err == EAGAIN) && fcntl(fd, F_GETLK, &holder) == 0 &&
            holder.l_type != F_UNLCK)
            RefuseLock(std::string("another run of ") + my_name + " (process " +
                       std::to_string((long)holder.l_pid) + ") holds " + file);
        RefuseLock("the lock file " + file + ": " + strerror(err));
    }
    fchmod(fd, 0600);
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) == 0 && write(fd, pid, (size_t)n) != n) {
        // Only a note for people: the lock itself is what counts.
    }
    gLockFd = fd;
}
