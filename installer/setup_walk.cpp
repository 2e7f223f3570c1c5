// Walks that change owners and modes, by descriptors.  A directory that the
// package list gives to another user can be changed by that user at any
// moment, also while root walks it: a subdirectory swapped for a link, or
// renamed, must never carry root's chown or chmod outside the installation.
// So no path below the place a walk starts from is ever resolved again by
// name: each directory is opened with O_DIRECTORY|O_NOFOLLOW relative to
// the descriptor of its parent, directories are changed through their own
// descriptors, every other entry with fchownat/fchmodat and
// AT_SYMLINK_NOFOLLOW relative to its directory's descriptor.  The place
// itself is reached from a trusted directory one component at a time,
// without following any link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, else openat with O_NOFOLLOW per component).
#include "setup_install.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

void SetupSplitPlace(const std::string& path, std::string& base, std::string& rel)
{
    const std::string app = pAppDir != NULL ? pAppDir : "";
    if (!app.empty() && path.size() > app.size() + 1 && path.compare(0, app.size(), app) == 0 &&
        path[app.size()] == '/') {
        base = app;
        rel = path.substr(app.size() + 1);
        return;
    }
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        base = ".";
        rel = path;
    } else {
        base = slash == 0 ? "/" : path.substr(0, slash);
        rel = path.substr(slash + 1);
    }
}

int SetupOpenParentBeneath(const std::string& base, const std::string& rel, std::string& leaf,
                           std::string& at)
{
    at.clear();
    std::vector<std::string> parts = NameParts(rel);
    leaf = parts.empty() ? "." : parts.back();
    if (!parts.empty())
        parts.pop_back();
    int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    if (parts.empty())
        return dir;
    std::string middle;
    for (const std::string& p : parts) {
        if (p == "..")
            return close(dir), -EXDEV;  // never up out of the place
        middle += (middle.empty() ? "" : "/") + p;
    }
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const int fd = (int)syscall(SYS_openat2, dir, middle.c_str(), &how, sizeof how);
        if (fd >= 0) {
            close(dir);
            return fd;
        }
        if (errno == ENOENT) {
            close(dir);
            return -ENOENT;
        }
        // A link (ELOOP; ENOTDIR for a last component that is one), a file
        // on the way, or no openat2 here: the walk below names the link.
    }
#endif
    std::string prefix;
    for (const std::string& p : parts) {
        prefix += (prefix.empty() ? "" : "/") + p;
        const int fd = openat(dir, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            struct stat st;
            if ((err == ELOOP || err == ENOTDIR) && fstatat(dir, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                at = prefix;
                err = ELOOP;
            }
            close(dir);
            return -err;
        }
        close(dir);
        dir = fd;
    }
    return dir;
}

namespace {

struct Walker {
    const SetupWalkFn& fn;
    std::string& failed;

    int Fail(const std::string& rel, int err)
    {
        failed = rel;
        return err;
    }

    int At(int dirFd, const std::string& name, const std::string& rel)
    {
        SetupWalkItem item;
        item.dirFd = dirFd;
        item.name = name.c_str();
        item.rel = rel;
        if (fstatat(dirFd, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : Fail(rel, errno);  // gone: nothing to change
        if (!S_ISDIR(item.st.st_mode))
            return Entry(item);
        const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return 0;
            if (errno != ELOOP && errno != ENOTDIR)
                return Fail(rel, errno);
            // Swapped for a link or a file since it was looked at: changed
            // as the entry it is now, never followed.
            if (fstatat(dirFd, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? 0 : Fail(rel, errno);
            return Entry(item);
        }
        item.fd = fd;
        if (fstat(fd, &item.st) != 0) {
            const int err = errno;
            close(fd);
            return Fail(rel, err);
        }
        int rc = Entry(item);
        if (rc == 0)
            rc = Below(fd, rel);
        close(fd);
        return rc;
    }

    int Entry(const SetupWalkItem& item)
    {
        const int rc = fn(item);
        if (rc != 0 && failed.empty())
            failed = item.rel;
        return rc;
    }

    int Below(int fd, const std::string& rel)
    {
        std::vector<std::string> names;
        if (const int err = SetupListDirFd(fd, names))
            return Fail(rel, err);
        for (const std::string& n : names)
            if (const int rc = At(fd, n, rel + "/" + n))
                return rc;
        return 0;
    }
};

}  // namespace

int SetupListDirFd(int fd, std::vector<std::string>& names)
{
    names.clear();
    const int copy = dup(fd);
    DIR* d = copy >= 0 ? fdopendir(copy) : NULL;
    if (d == NULL) {
        const int err = errno;
        if (copy >= 0)
            close(copy);
        return err;
    }
    rewinddir(d);  // the copy shares the offset of fd
    errno = 0;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    const int err = errno;
    closedir(d);
    return err;
}

int SetupWalkTree(int dirFd, const std::string& name, const std::string& rel, const SetupWalkFn& fn,
                  std::string& failed)
{
    failed.clear();
    Walker w{fn, failed};
    return w.At(dirFd, name, rel);
}

int SetupChownItem(const SetupWalkItem& item, uid_t uid, gid_t gid)
{
    const int rc = item.fd >= 0 ? fchown(item.fd, uid, gid)
                                : fchownat(item.dirFd, item.name, uid, gid, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : errno;
}

int SetupChmodItem(const SetupWalkItem& item, mode_t mode)
{
    if (S_ISLNK(item.st.st_mode))
        return 0;  // a link has no mode of its own
    if (item.fd >= 0)
        return fchmod(item.fd, mode) == 0 ? 0 : errno;
    if (fchmodat(item.dirFd, item.name, mode, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // A link now (swapped since it was looked at): nothing to change.
    return errno == EOPNOTSUPP || errno == ENOTSUP ? 0 : errno;
}

int SetupWalkPlace(const std::string& path, bool recursive, const SetupWalkFn& fn,
                   std::string& failed)
{
    std::string base, rel, leaf, link;
    SetupSplitPlace(path, base, rel);
    const int dir = SetupOpenParentBeneath(base, rel, leaf, link);
    if (dir < 0) {
        failed = link.empty() ? path : base + "/" + link;
        return -dir;
    }
    int rc;
    if (recursive) {
        rc = SetupWalkTree(dir, leaf, path, fn, failed);
    } else {
        // The entry alone: a directory through its own descriptor.
        SetupWalkItem item;
        item.dirFd = dir;
        item.name = leaf.c_str();
        item.rel = path;
        rc = 0;
        if (fstatat(dir, leaf.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = errno;
        } else if (S_ISDIR(item.st.st_mode)) {
            item.fd = openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (item.fd < 0 || fstat(item.fd, &item.st) != 0)
                rc = errno;
        }
        if (rc == 0)
            rc = fn(item);
        if (item.fd >= 0)
            close(item.fd);
        if (rc != 0)
            failed = path;
    }
    close(dir);
    return rc;
}
