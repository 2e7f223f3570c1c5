/*
 * Dbm_file.cpp - the record store's file handling: the writers' lock,
 * directory creation, checks of the file to be replaced and reading a file
 * through one descriptor.
 */
#include "Dbm_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

/* Lock files this process holds: a second flock of the same file from
   another descriptor would wait for ourselves. */
static std::vector<std::pair<dev_t, ino_t>> HeldLocks;

/* flock that rides over signals. */
static int LockFd(int fd)
{
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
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
        int err = LockFd(fd);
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

const char *DbmReason(int err) { return strerror(err); }
