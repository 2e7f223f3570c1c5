// Existing installation: found through the fixed place /usr/Kavel/tvzz
// (a real directory, or a link to <install directory>/Kavel/tvzz), and the
// move of an installation to a newly named install directory.
#include "setup.h"
#include "setup_install.h"
#include "setup_change.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

static unsigned char flDanglingInstallLink = 0;

void RemoveDanglingInstallLink() {
    if (!flDanglingInstallLink)
        return;
    flDanglingInstallLink = 0;
    const char* place = SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT;
    struct stat st;
    if (lstat(place, &st) == 0 && S_ISLNK(st.st_mode) &&
        (stat(place, &st) != 0 || !S_ISDIR(st.st_mode)))
        SetupChangeRemove(place, [] {
            SysCmd(CMD_RM, SYSCMD_WARN, "%s/%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
        });
}

char* locatePreviousInstallation() {
    // 1, 2. No entry at the fixed place: no installation.
    char* place = SaveStr("%s/%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
    if (GetFileType(place) == 0)
        return NULL;
    // 3. Not a link: the installation lives in /usr itself.
    char target[256];
    ssize_t n = readlink(place, target, sizeof target - 1);
    if (n < 0)
        return SaveStr_(SETUP_DEFAULT_DIR);
    target[n] = '\0';  // a longer target is used cut at 255 characters
    // 4. A link that leads nowhere (or not to a directory) is removed, at
    // the run's first change (RemoveDanglingInstallLink): a run refused
    // before that leaves it as it was.
    struct stat st;
    if (stat(place, &st) != 0 || !S_ISDIR(st.st_mode)) {
        flDanglingInstallLink = 1;
        return NULL;
    }
    // 5. The install directory the link names.  Its text goes into command
    // lines (mv, ln, rm, chmod ...), so it must not hold shell syntax.
    RequireShellSafeText("the link target of " SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT,
                         target, 2);
    char* dir = target[0] == '/' ? SaveStr_(target) : SaveStr("%s/%s", SETUP_DEFAULT_DIR, target);
    return StripToBaseName(dir);
}

// 1 when the new application directory `app` is itself (not through a link
// in its last component) the existing directory `current`.  A link there is
// only a link: removing it leaves the installation alone.
static int SameDirectory(const char* current, const char* app) {
    struct stat sc, sa;
    if (stat(current, &sc) != 0 || lstat(app, &sa) != 0 || !S_ISDIR(sa.st_mode))
        return 0;
    return sc.st_dev == sa.st_dev && sc.st_ino == sa.st_ino;
}

// The place of the marker of an unfinished relocation across file systems:
// it names the old application directory until that has been removed.
static const char szRelocMarker[] = SETUP_DEFAULT_DIR "/" SETUP_MAKER "/.tvzz.relocated";
// Where a relocation across file systems builds its copy: <target>/Kavel/<this>.
static const char szMovingName[] = ".tvzz.moving";
// Where an installation in /usr itself waits for its removal after it moved.
static const char szOldName[] = ".tvzz.old";

// The device of the path, or of its nearest existing parent.
static int DeviceOf(std::string path, dev_t* dev) {
    for (;;) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            *dev = st.st_dev;
            return 1;
        }
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return 0;
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

// 1 when the installation must be copied (not renamed) to move.
static int MoveCrossesFileSystems(const char* current, const char* target) {
    dev_t from, to;
    std::string c = std::string(current) + "/" SETUP_MAKER;
    std::string t = std::string(target) + "/" SETUP_MAKER;
    if (!DeviceOf(c, &from) || !DeviceOf(t, &to))
        return 0;
    return from != to;
}

static long long TreeKilobytes(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    long long kb = (long long)st.st_blocks / 2;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (d == NULL)
            return kb;
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                kb += TreeKilobytes(path + "/" + e->d_name);
        closedir(d);
    }
    return kb;
}

long long RelocationMoveSize() {
    if (pCurrentInstallDir == NULL || pTargetInstallDir == NULL ||
        strcmp(pCurrentInstallDir, pTargetInstallDir) == 0)
        return 0;
    std::string app = std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT;
    if (pAppDir != NULL && SameDirectory(app.c_str(), pAppDir))
        return 0;
    if (!MoveCrossesFileSystems(pCurrentInstallDir, pTargetInstallDir))
        return 0;
    return TreeKilobytes(app);
}

// Failure of the copy of a relocation: the partial copy goes, the old
// installation stays as it is and the link keeps leading to it.
[[noreturn]] static void RelocationFailed(const char* what, const std::string& path) {
    printf("ERROR: %s %s; the installation stays in %s/%s/%s\n", what, path.c_str(),
           pCurrentInstallDir, SETUP_MAKER, SETUP_PRODUCT);
    fflush(stdout);
    PutLogMsg("ERROR: %s %s\n", what, path.c_str());
    exit(SetupFailureStatus());
}

void relocateInstallation() {
    const char* current = pCurrentInstallDir;
    const char* target = pTargetInstallDir;
    // Two different texts can name the same place (/usr/../../opt and /opt,
    // or a linked directory): the installation is then already where it
    // belongs, and removing "the new application directory" below would
    // remove the installation itself.
    char* currentApp = SaveStr("%s/%s/%s", current, SETUP_MAKER, SETUP_PRODUCT);
    if (SameDirectory(currentApp, pAppDir)) {
        PutLogMsg("%s and %s are the same directory: nothing to move\n", currentApp, pAppDir);
        PutMem(currentApp);
        return;
    }
    SetupMarkChanged();
    char* place = SaveStr("%s/%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
    const bool copy = MoveCrossesFileSystems(current, target);

    // 2. <target>/Kavel, mode 755.
    char* maker = SaveStr("%s/%s", target, SETUP_MAKER);
    const auto makeMaker = [maker] { CreateFile(maker, NULL, "755", NULL, NULL); };
    if (SetupEntryListed(maker, NULL))
        SetupChangeMode(maker, makeMaker);
    else
        SetupChangeMakeDir(maker, makeMaker);

    if (copy) {
        // Across file systems mv would copy and then remove the source, and
        // a run cut short while it removes leaves a link to a half removed
        // installation.  Instead: copy beside the new place, put the whole
        // copy in place, switch the link; the old installation is removed
        // by finishRelocation once the upgraded installation is complete.
        const std::string moving = std::string(maker) + "/" + szMovingName;
        if (SetupEntryType(moving) != 0)
            SetupChangeRemove(moving, [&] {
                SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", moving.c_str());  // an earlier run's partial copy
            });
        SetupChangeCopyTree(currentApp, moving, [&] {
            if (SysCmd(CMD_CP_R, SYSCMD_WARN, "%s %s", currentApp, moving.c_str()) != 0) {
                SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", moving.c_str());
                RelocationFailed("the installation could not be copied to", moving);
            }
        });
        // An installation in /usr itself stands at the link's place: it is
        // moved aside (a rename) when the link takes its place.
        const bool atPlace = strcmp(currentApp, place) == 0;
        const std::string aside = std::string(SETUP_DEFAULT_DIR "/" SETUP_MAKER "/") + szOldName;
        if (atPlace && SetupEntryType(aside) != 0)
            SetupChangeRemove(aside, [&] {
                SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", aside.c_str());  // an older one, superseded
            });
        std::string mark = (atPlace ? aside : std::string(currentApp)) + "\n";
        SetupChangeWrite(szRelocMarker, mark, [&] {
            RemoveStaleTemps(szRelocMarker);  // an earlier run's marker cut short
            int err = SafeReplaceWrite(szRelocMarker, mark.data(), mark.size(), 0644, -1);
            if (err != 0) {
                SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", moving.c_str());
                RelocationFailed(strerror(err), szRelocMarker);
            }
        });
        // 1. Whatever stands at the new application directory goes.
        SetupChangeRemove(pAppDir, [] { SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", pAppDir); });
        SetupChangeRename(moving, pAppDir, [&] {
            SysCmd(CMD_MV, SYSCMD_FATAL, "-f %s %s", moving.c_str(), pAppDir);
        });
        if (atPlace)
            SetupChangeRename(place, aside, [&] {
                SysCmd(CMD_MV, SYSCMD_FATAL, "-f %s %s", place, aside.c_str());
            });
    } else {
        // 1. Whatever stands at the new application directory goes.
        SetupChangeRemove(pAppDir, [] { SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", pAppDir); });
        // 3. Move the installation: a rename on one file system.
        SetupChangeRename(currentApp, pAppDir, [&] {
            SysCmd(CMD_MV, SYSCMD_FATAL, "-f %s/%s/%s %s/%s", current, SETUP_MAKER, SETUP_PRODUCT,
                   target, SETUP_MAKER);
        });
    }
    PutMem(maker);
    // 4. The link at the fixed place, unless the target is that place:
    // switched in one step, so that it always leads to a whole installation.
    if (strcmp(place, pAppDir) != 0) {
        SetupChangeLink(pAppDir, place, [&] {
            int err = ReplaceLink(pAppDir, place);
            if (err != 0) {
                SetupSay("ERROR: %s: %s\n", place, strerror(err));
                exit(SETUP_EXIT_FAILED);
            }
        });
    }
    PutMem(place);
    PutMem(currentApp);
}

void finishRelocation() {
    if (!flInstallComplete)
        return;
    // The marker this run wrote (a plan holds its text), else one an
    // earlier run cut short left.
    std::string old;
    const bool ours = SetupRecordedText(szRelocMarker, &old);
    if (!ours) {
        RemoveStaleTemps(szRelocMarker);
        int fd = open(szRelocMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        old = n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    while (!old.empty() && (old.back() == '\n' || old.back() == '\r'))
        old.pop_back();
    static const char suffix[] = "/" SETUP_MAKER "/" SETUP_PRODUCT;
    const size_t sl = sizeof suffix - 1;
    const std::string asideName = std::string(SETUP_DEFAULT_DIR "/" SETUP_MAKER "/") + szOldName;
    const bool plausible = old[0] == '/' && old.find("/../") == std::string::npos &&
                           IsShellSafeText(old.c_str()) &&
                           (old == asideName ||
                            (old.size() > sl && old.compare(old.size() - sl, sl, suffix) == 0));
    // A marker this plan wrote names the installation it moved away from:
    // the link and the application directory lead to the moved one now.
    struct stat so, sp, sa;
    const bool isInstallation = !ours &&
        stat(old.c_str(), &so) == 0 &&
        ((stat(SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT, &sp) == 0 &&
          so.st_dev == sp.st_dev && so.st_ino == sp.st_ino) ||
         (pAppDir != NULL && stat(pAppDir, &sa) == 0 && so.st_dev == sa.st_dev &&
          so.st_ino == sa.st_ino));
    // A fresh installation did not come from the old one: that stays.
    if (plausible && !isInstallation && pCurrentInstallDir != NULL &&
        SetupEntryType(old) != 0)
        SetupChangeRemove(old, [&] { SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", old.c_str()); });
    if (SetupEntryType(old) == 0 || isInstallation || !plausible ||
        pCurrentInstallDir == NULL)
        SetupChangeRemove(szRelocMarker, [] { unlink(szRelocMarker); });
}
