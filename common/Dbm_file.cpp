/*
 * Dbm_file.cpp - the record store's file handling: the writers' lock,
 * directory creation, checks of the file to be replaced and reading a file
 * through one descriptor.
 */
#include "Dbm_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "Dbm.h"
#include "utils.h"

#include <string>
#include <utility>
#include <vector>

/* Lock files this process holds: a second flock of the same file from
   another descriptor would wait for ourselves. */
static std::vector<std::pair<dev_t, ino_t>> HeldLocks;

double DbmLockTimeout = 10.0;
void (*DbmReport)(int kind, const char *name, const char *object, const char *reason) = nullptr;

void DbmSay(int kind, const char *name, const char *object, const char *reason)
{
    if (DbmReport) {
        DbmReport(kind, name, object, reason);
        return;
    }
    switch (kind) {
    case DBM_MSG_READ:
        fprintf(stderr, "ERROR: couldn't open %s: %s\n", object, reason);
        break;
    case DBM_MSG_WAIT:
        fprintf(stderr, "WARNING: %s: %s\n", object, reason);
        break;
    case DBM_MSG_SYNC:
        fprintf(stderr, "WARNING: %s: replaced, but the directory could not be synced: %s\n",
                object, reason);
        break;
    default:
        fprintf(stderr, "ERROR: Can't write to %s: %s\n", name, reason);
        break;
    }
}

/* Text of the last lock wait that ran out (DBM_ELOCKWAIT). */
static std::string LockWaitText;

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The process that holds a flock of the file, from /proc/locks; 0 when the
   system does not tell. */
static long LockHolder(const struct stat &st)
{
    FILE *f = fopen("/proc/locks", "re");
    if (!f)
        return 0;
    char line[512];
    long found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char kind[32], how[32], rw[32];
        long pid;
        unsigned maj, min;
        unsigned long long ino;
        if (sscanf(line, "%*[^:]: %31s %31s %31s %ld %x:%x:%llu", kind, how, rw, &pid, &maj, &min, &ino) != 7)
            continue;
        if (strcmp(kind, "FLOCK") != 0 || ino != (unsigned long long)st.st_ino)
            continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev))
            found = pid;
    }
    fclose(f);
    return found;
}

/* flock with a bounded wait: says after a second that it waits, for which
   file and, where the system tells, for which process; DBM_ELOCKWAIT when
   DbmLockTimeout runs out. */
static int LockFd(int fd, const char *path, const struct stat &st)
{
    double start = Now();
    int told = 0;
    useconds_t pause = 1000;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        double waited = Now() - start;
        if (waited >= DbmLockTimeout || (told == 0 && waited >= 1.0)) {
            long holder = LockHolder(st);
            std::string by = holder > 0 ? " (held by process " + std::to_string(holder) + ")" : "";
            if (waited >= DbmLockTimeout) {
                char secs[32];
                snprintf(secs, sizeof secs, "%g", DbmLockTimeout);
                LockWaitText = std::string("the writers' lock") + by + " was not released within " +
                               secs + " s";
                return DBM_ELOCKWAIT;
            }
            DbmSay(DBM_MSG_WAIT, path, path, ("waiting for the writers' lock" + by).c_str());
            told = 1;
        }
        double left = DbmLockTimeout - waited;
        useconds_t nap = pause;
        if (left * 1e6 < nap)
            nap = (useconds_t)(left * 1e6) + 1;
        usleep(nap);
        if (pause < 50000)
            pause *= 2;
    }
}

static int Held(const struct stat &st)
{
    for (const auto &held : HeldLocks)
        if (held.first == st.st_dev && held.second == st.st_ino)
            return 1;
    return 0;
}

int DbmLockFile(const char *path, int *pFd)
{
    *pFd = -1;
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int onDir = 0;
        if (fd < 0) {
            if (errno == ELOOP)
                return DBM_ESYMLINK;
            if (errno != ENOENT)
                return errno;
            /* No file yet: whoever creates it holds the directory. */
            fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return errno;
            onDir = 1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (!onDir && !S_ISREG(st.st_mode)) {
            close(fd);
            return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        if (Held(st)) {
            close(fd);
            return EDEADLK;
        }
        int err = LockFd(fd, onDir ? dir.c_str() : path, st);
        if (err) {
            close(fd);
            return err;
        }
        /* Locked what is still at the path?  A writer that finished
           meanwhile renamed another file there (or created it). */
        struct stat now;
        int atPath = lstat(path, &now) == 0;
        if (onDir ? !atPath : (atPath && now.st_dev == st.st_dev && now.st_ino == st.st_ino)) {
            HeldLocks.emplace_back(st.st_dev, st.st_ino);
            *pFd = fd;
            return 0;
        }
        close(fd);
    }
    return EAGAIN;
}

void DbmUnlockFile(int fd)
{
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        for (size_t i = 0; i < HeldLocks.size(); i++) {
            if (HeldLocks[i].first == st.st_dev && HeldLocks[i].second == st.st_ino) {
                HeldLocks.erase(HeldLocks.begin() + (long)i);
                break;
            }
        }
    }
    close(fd);   /* releases the flock */
}

int DbmMakeDirs(const char *dir)
{
    std::string d(dir);
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    struct stat st;
    if (stat(d.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    size_t slash = d.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int err = DbmMakeDirs(d.substr(0, slash).c_str());
        if (err)
            return err;
    }
    if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

int DbmCheckTarget(const char *path, struct stat *st, int *exists)
{
    *exists = 0;
    if (lstat(path, st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st->st_mode))
        return EISDIR;
    if (S_ISLNK(st->st_mode)) {
        /* Replaced by a plain file, never written through; it holds no
           records the writer could have read. */
        return EINVAL;
    }
    if (!S_ISREG(st->st_mode))
        return EINVAL;
    *exists = 1;
    /* A file nobody may write is not rewritten, whoever asks (root too). */
    if ((st->st_mode & 0222) == 0 || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return EACCES;
    return 0;
}

int DbmOpenForRead(const char *path, int *pFd, struct stat *st)
{
    *pFd = -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (fstat(fd, st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    if (!S_ISREG(st->st_mode)) {
        close(fd);
        return S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    }
    *pFd = fd;
    return 0;
}

int DbmReadAll(int fd, char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, size - done, (off_t)done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done += (size_t)n;
    }
    return 0;
}

const char *DbmReason(int err)
{
    if (err == DBM_ELOCKWAIT)
        return LockWaitText.c_str();
    if (err == DBM_ESYMLINK)
        return "a symbolic link stands at the name; it is not followed";
    return strerror(err);
}

void DbmRemoveStale(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d))
        if (IsSafeReplaceTemp(e->d_name, base.c_str()))
            stale.push_back(e->d_name);
    for (const std::string &name : stale) {
        struct stat st;
        // Only a file this user can have left: another user's entry of the
        // same shape (in a directory others may write) is not ours to remove.
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dfd, name.c_str(), 0);
    }
    closedir(d);
}
