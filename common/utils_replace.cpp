// File-system operations: safe replacement of a file (temporary file beside
// it, mode and owner through the descriptor, fsync, rename, fsync of the
// directory), one at a time or several together, by path or relative to a
// directory descriptor.  The one way the library, the installer and the
// tools replace a file's content.
#include <ctype.h>
#include "utils.h"
#include "utils_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <utility>
#include <string>
#include <vector>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory part of a path, "." when it has none.
std::string DirOf(const char* pPath) {
    const char* pSlash = strrchr(pPath, '/');
    if (pSlash == nullptr)
        return ".";
    if (pSlash == pPath)
        return "/";
    return std::string(pPath, pSlash - pPath);
}

mode_t CurrentUmask() {
    mode_t Old = umask(077);
    umask(Old);
    return Old;
}

// fsync of a directory; file systems that cannot sync a directory say EINVAL.
int SyncDir(const std::string& Dir) {
    int Fd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0)
        return errno;
    int Err = 0;
    if (fsync(Fd) != 0 && errno != EINVAL && errno != EROFS)
        Err = errno;
    close(Fd);
    return Err;
}

// fsync of the directory of r's target: the descriptor it was begun with,
// else the directory part of its path.
int SyncDirOf(const SafeReplace* r) {
    if (r->DirFd == AT_FDCWD)
        return SyncDir(DirOf(r->Path));
    if (fsync(r->DirFd) != 0 && errno != EINVAL && errno != EROFS)
        return errno;
    return 0;
}

int Fail(SafeReplace* r, int Err) {
    SafeReplaceAbort(r);
    return Err;
}

}  // namespace

int UtilsWriteAll(int Fd, const void* pData, size_t Size) {
    const char* p = static_cast<const char*>(pData);
    while (Size > 0) {
        ssize_t n = write(Fd, p, Size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        Size -= (size_t)n;
    }
    return 0;
}

namespace {

// The temporary file of r, named path SAFE_TEMP_INFIX XXXXXX "~" relative
// to dirFd and created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 600): never an
// entry that stood there, never through a link.
int Start(SafeReplace* r, int dirFd, const char* path, int mode, int defaultMode) {
    r->Fd = -1;
    r->pStream = nullptr;
    r->Mode = mode;
    r->DefaultMode = defaultMode;
    r->DirFd = dirFd;
    r->Path[0] = r->Tmp[0] = r->Tmp[1] = '\0';
    if (path == nullptr || *path == '\0')
        return ENOENT;
    size_t Len = strlen(path);
    if (Len + sizeof SAFE_TEMP_INFIX + 7 >= sizeof r->Tmp)   // infix, "XXXXXX~" and the NUL
        return ENAMETOOLONG;
    memcpy(r->Path, path, Len + 1);
    static const char Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned Counter = 0;
    for (int Try = 0; Try < 100; Try++) {
        unsigned char Rnd[6];
        if (getrandom(Rnd, sizeof Rnd, GRND_NONBLOCK) != (ssize_t)sizeof Rnd) {
            unsigned Seed = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr) ^ ++Counter * 40503u;
            for (unsigned char& c : Rnd)
                c = (unsigned char)((Seed = Seed * 1103515245u + 12345u) >> 16);
        }
        char Suffix[8];
        for (int i = 0; i < 6; i++)
            Suffix[i] = Chars[Rnd[i] % (sizeof Chars - 1)];
        Suffix[6] = '~';
        Suffix[7] = '\0';
        snprintf(r->Tmp, sizeof r->Tmp, "%s" SAFE_TEMP_INFIX "%s", path, Suffix);
        int Fd = openat(dirFd, r->Tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (Fd >= 0) {
            r->Fd = Fd;
            return 0;
        }
        if (errno != EEXIST) {
            int Err = errno;
            r->Tmp[0] = '\0';
            return Err;
        }
    }
    r->Tmp[0] = '\0';
    return EEXIST;
}

// A name of one component, as the descriptor-relative forms take.
bool IsEntryName(const char* name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

int SafeReplaceBegin(SafeReplace* r, const char* path, int mode, int defaultMode) {
    return Start(r, AT_FDCWD, path, mode, defaultMode);
}

int SafeReplaceBeginAt(SafeReplace* r, int dirFd, const char* name, int mode, int defaultMode) {
    if (dirFd < 0 || !IsEntryName(name)) {
        Start(r, AT_FDCWD, nullptr, mode, defaultMode);   // an empty record
        return dirFd < 0 ? EBADF : EINVAL;
    }
    return Start(r, dirFd, name, mode, defaultMode);
}

int SafeReplaceBeginNamed(SafeReplace* r, const char* path, const char* tmpName, int mode,
                          int defaultMode) {
    r->Fd = -1;
    r->pStream = nullptr;
    r->Mode = mode;
    r->DefaultMode = defaultMode;
    r->DirFd = AT_FDCWD;
    r->Path[0] = r->Tmp[0] = r->Tmp[1] = '\0';
    if (path == nullptr || *path == '\0' || tmpName == nullptr || *tmpName == '\0')
        return ENOENT;
    if (strlen(path) >= sizeof r->Path || strlen(tmpName) >= sizeof r->Tmp)
        return ENAMETOOLONG;
    snprintf(r->Path, sizeof r->Path, "%s", path);
    if (unlink(tmpName) != 0 && errno != ENOENT)
        return errno;
    int Fd = open(tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0)
        return errno;
    snprintf(r->Tmp, sizeof r->Tmp, "%s", tmpName);
    r->Fd = Fd;
    return 0;
}

FILE* SafeReplaceStream(SafeReplace* r) {
    if (r->pStream == nullptr && r->Fd >= 0)
        r->pStream = fdopen(r->Fd, "w");
    return r->pStream;
}

namespace {

// Second byte of Tmp after a commit's rename (Tmp[0] is then NUL): the new
// file is in place.
const char kInPlace = 1;

// The content flushed and the mode and owner given: all of a commit but
// the sync and the rename.  On failure the replacement is given up.
int Prepare(SafeReplace* r) {
    if (r->pStream != nullptr) {
        if (fflush(r->pStream) != 0)
            return Fail(r, errno ? errno : EIO);
        if (ferror(r->pStream))
            return Fail(r, EIO);
    }
    // Mode and owner: those of the existing plain file, or the given mode.
    mode_t Mode;
    bool Chown = false;
    uid_t Uid = 0;
    gid_t Gid = 0;
    if (r->Mode == SAFE_MODE_KEEP) {
        struct stat St;
        if (fstatat(r->DirFd, r->Path, &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(St.st_mode)) {
            Mode = St.st_mode & 07777;
            Chown = true;
            Uid = St.st_uid;
            Gid = St.st_gid;
        } else {
            int Default = r->DefaultMode < 0 ? 0666 : r->DefaultMode;
            Mode = (mode_t)Default & 07777;
            if (!(Default & SAFE_MODE_EXACT))
                Mode &= ~CurrentUmask();
        }
    } else {
        Mode = (mode_t)r->Mode & 07777;
    }
    if (Chown && (Uid != geteuid() || Gid != getegid())) {
        // Only root may give a file away; another user's replacement is its own.
        if (fchown(r->Fd, Uid, Gid) != 0 && errno != EPERM)
            return Fail(r, errno);
    }
    if (fchmod(r->Fd, Mode) != 0)         // after fchown, which clears set-id bits
        return Fail(r, errno);
    return 0;
}

int Commit(SafeReplace* r, int* pKeepFd) {
    if (pKeepFd != nullptr)
        *pKeepFd = -1;
    if (r->Fd < 0)
        return EBADF;
    if (pKeepFd != nullptr && r->pStream != nullptr)
        return Fail(r, EBADF);
    if (int Err = Prepare(r))
        return Err;
    if (fsync(r->Fd) != 0 && errno != EINVAL)
        return Fail(r, errno);
    int Err = 0;
    if (pKeepFd != nullptr) {
        // The descriptor stays open; it is the caller's once the rename is done.
    } else {
        if (r->pStream != nullptr) {
            if (fclose(r->pStream) != 0)
                Err = errno ? errno : EIO;
            r->pStream = nullptr;
        } else if (close(r->Fd) != 0) {
            Err = errno;
        }
        r->Fd = -1;
    }
    if (Err != 0)
        return Fail(r, Err);
    if (renameat(r->DirFd, r->Tmp, r->DirFd, r->Path) != 0)
        return Fail(r, errno);
    r->Tmp[0] = '\0';
    r->Tmp[1] = kInPlace;
    if (pKeepFd != nullptr) {
        *pKeepFd = r->Fd;
        r->Fd = -1;
    }
    // A failure here leaves the file in place (SafeReplaceInPlace); only
    // its directory entry may not be durable.  A kept descriptor stays the
    // caller's.
    return SyncDirOf(r);
}

}  // namespace

int SafeReplaceCommit(SafeReplace* r) { return Commit(r, nullptr); }

int SafeReplaceCommitFd(SafeReplace* r, int* pFd) { return Commit(r, pFd); }

void SafeReplaceAbort(SafeReplace* r) {
    int SavedErrno = errno;
    if (r->pStream != nullptr)
        fclose(r->pStream);
    else if (r->Fd >= 0)
        close(r->Fd);
    r->pStream = nullptr;
    r->Fd = -1;
    if (r->Tmp[0] != '\0') {
        unlinkat(r->DirFd, r->Tmp, 0);
        r->Tmp[1] = '\0';
    }
    r->Tmp[0] = '\0';
    errno = SavedErrno;
}

int SafeReplaceInPlace(const SafeReplace* r) { return r->Tmp[0] == '\0' && r->Tmp[1] == kInPlace; }

int SafeReplaceWrite(const char* path, const void* data, size_t size, int mode,
                     int defaultMode) {
    SafeReplace r;
    int Err = SafeReplaceBegin(&r, path, mode, defaultMode);
    if (Err != 0)
        return Err;
    Err = UtilsWriteAll(r.Fd, data, size);
    if (Err != 0)
        return Fail(&r, Err);
    return SafeReplaceCommit(&r);
}

int SafeReplaceCommitAll(SafeReplace* rs, size_t n, size_t* pFailed) {
    if (pFailed != nullptr)
        *pFailed = 0;
    size_t i = 0;
    int Err = 0;
    auto GiveUp = [&](int E) {
        if (pFailed != nullptr)
            *pFailed = i;
        for (size_t k = 0; k < n; k++)
            SafeReplaceAbort(&rs[k]);   // those not yet in place
        return E;
    };
    // Every file flushed and given its mode and owner, its write-back
    // started; then each synced (the write-back of the others goes on
    // meanwhile) and closed.
    for (i = 0; i < n; i++) {
        if (rs[i].Fd < 0)
            return GiveUp(EBADF);
        if ((Err = Prepare(&rs[i])) != 0)
            return GiveUp(Err);
        sync_file_range(rs[i].Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (i = 0; i < n; i++) {
        if (fsync(rs[i].Fd) != 0 && errno != EINVAL)
            return GiveUp(errno);
        if (rs[i].pStream != nullptr) {
            Err = fclose(rs[i].pStream) != 0 ? (errno ? errno : EIO) : 0;
            rs[i].pStream = nullptr;
        } else {
            Err = close(rs[i].Fd) != 0 ? errno : 0;
        }
        rs[i].Fd = -1;
        if (Err != 0)
            return GiveUp(Err);
    }
    // Only durable files replace the old ones; each directory is synced once.
    // Each directory: its descriptor, or its path for the path form.
    std::vector<std::pair<std::pair<int, std::string>, size_t>> Dirs;   // each with its first file
    for (i = 0; i < n; i++) {
        if (renameat(rs[i].DirFd, rs[i].Tmp, rs[i].DirFd, rs[i].Path) != 0)
            return GiveUp(errno);
        rs[i].Tmp[0] = '\0';
        std::pair<int, std::string> Dir(rs[i].DirFd,
                                        rs[i].DirFd == AT_FDCWD ? DirOf(rs[i].Path) : std::string());
        if (std::find_if(Dirs.begin(), Dirs.end(), [&](const auto& d) { return d.first == Dir; }) ==
            Dirs.end())
            Dirs.emplace_back(Dir, i);
    }
    for (const auto& Dir : Dirs)
        if ((Err = SyncDirOf(&rs[Dir.second])) != 0) {
            if (pFailed != nullptr)
                *pFailed = Dir.second;
            return Err;
        }
    return 0;
}

namespace {

// SafeReplaceCopyBegin of dst relative to dirFd (AT_FDCWD: a path).
int CopyBegin(SafeReplace* rp, const char* src, int dirFd, const char* dst, int mode,
              int defaultMode) {
    SafeReplace& r = *rp;
    r.Fd = -1;
    r.pStream = nullptr;
    r.DirFd = AT_FDCWD;
    r.Tmp[0] = '\0';
    if (dirFd != AT_FDCWD && (dirFd < 0 || !IsEntryName(dst)))
        return dirFd < 0 ? EBADF : EINVAL;
    int In = open(src, O_RDONLY | O_CLOEXEC);
    if (In < 0)
        return errno;
    struct stat St;
    if (fstat(In, &St) != 0) {
        int Err = errno;
        close(In);
        return Err;
    }
    if (!S_ISREG(St.st_mode)) {
        close(In);
        return EINVAL;
    }
    const bool SourceOwner = mode == SAFE_MODE_SOURCE;
    if (SourceOwner)
        mode = (int)(St.st_mode & 07777);
    if (mode == SAFE_MODE_KEEP && defaultMode < 0) {
        // A new file gets the source's mode as it is, like cp -p.
        struct stat Dst;
        if (fstatat(dirFd, dst, &Dst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(Dst.st_mode))
            mode = (int)(St.st_mode & 07777);
    }
    int Err = Start(&r, dirFd, dst, mode, defaultMode);
    if (Err != 0) {
        close(In);
        return Err;
    }
    char Buf[65536];
    for (;;) {
        ssize_t n = read(In, Buf, sizeof Buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Err = errno;
            break;
        }
        if (n == 0)
            break;
        Err = UtilsWriteAll(r.Fd, Buf, (size_t)n);
        if (Err != 0)
            break;
    }
    if (Err == 0) {
        struct timespec Times[2] = {St.st_atim, St.st_mtim};   // as cp -p
        if (futimens(r.Fd, Times) != 0)
            Err = errno;
    }
    if (Err == 0 && SourceOwner && (St.st_uid != geteuid() || St.st_gid != getegid())) {
        // Before the commit's fchmod, which would otherwise lose set-id bits.
        if (fchown(r.Fd, St.st_uid, St.st_gid) != 0 && errno != EPERM)
            Err = errno;
    }
    close(In);
    if (Err != 0)
        return Fail(&r, Err);
    // The write-back starts now, while the caller goes on with other files.
    sync_file_range(r.Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
}

}  // namespace

int SafeReplaceCopyBegin(SafeReplace* r, const char* src, const char* dst, int mode,
                         int defaultMode) {
    return CopyBegin(r, src, AT_FDCWD, dst, mode, defaultMode);
}

int SafeReplaceCopyBeginAt(SafeReplace* r, const char* src, int dirFd, const char* name, int mode,
                           int defaultMode) {
    return CopyBegin(r, src, dirFd == AT_FDCWD ? -1 : dirFd, name, mode, defaultMode);
}

int SafeReplaceCopy(const char* src, const char* dst, int mode, int defaultMode) {
    SafeReplace r;
    int Err = SafeReplaceCopyBegin(&r, src, dst, mode, defaultMode);
    if (Err != 0)
        return Err;
    return SafeReplaceCommit(&r);
}

int SafeReplaceCopyAt(const char* src, int dirFd, const char* name, int mode, int defaultMode) {
    SafeReplace r;
    int Err = SafeReplaceCopyBeginAt(&r, src, dirFd, name, mode, defaultMode);
    if (Err != 0)
        return Err;
    return SafeReplaceCommit(&r);
}

int IsSafeReplaceTemp(const char *entry, const char *base)
{
    if (entry == NULL || base == NULL)
        return 0;
    const size_t n = strlen(base), k = sizeof SAFE_TEMP_INFIX - 1;
    if (strncmp(entry, base, n) != 0 || strncmp(entry + n, SAFE_TEMP_INFIX, k) != 0)
        return 0;
    const char *x = entry + n + k;
    for (int i = 0; i < 6; i++)
        if (!isalnum((unsigned char)x[i]))
            return 0;
    return x[6] == '~' && x[7] == '\0';
}
