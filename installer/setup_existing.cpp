// Existing installation: found through the fixed place /usr/Kavel/tvzz
// (a real directory, or a link to <install directory>/Kavel/tvzz), and the
// move of an installation to a newly named install directory.
#include "setup.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // 4. A link that leads nowhere (or not to a directory) is removed.
    struct stat st;
    if (stat(place, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SysCmd(CMD_RM, SYSCMD_WARN, "%s/%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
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
    PutMem(currentApp);

    // 1. Whatever stands at the new application directory goes.
    SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", pAppDir);
    // 2. <target>/Kavel, mode 755.
    char* maker = SaveStr("%s/%s", target, SETUP_MAKER);
    CreateFile(maker, NULL, "755", NULL, NULL);
    PutMem(maker);
    // 3. Move the installation.
    SysCmd(CMD_MV, SYSCMD_FATAL, "-f %s/%s/%s %s/%s", current, SETUP_MAKER, SETUP_PRODUCT, target,
           SETUP_MAKER);
    // 4. The link at the fixed place, unless the target is that place.
    char* place = SaveStr("%s/%s/%s", SETUP_DEFAULT_DIR, SETUP_MAKER, SETUP_PRODUCT);
    if (strcmp(place, pAppDir) != 0) {
        SysCmd(CMD_RM, SYSCMD_WARN, "%s", place);
        SysCmd(CMD_LN, SYSCMD_FATAL, "-s %s/%s/%s %s", target, SETUP_MAKER, SETUP_PRODUCT, place);
    }
    PutMem(place);
}
