// Legacy system-package upgrade: a suite registered as a system package
// (package map MDVLtvzz/pkgmap) is upgraded file by file, each regular file
// registered with installf and copied over the installed one, and the
// version in the package's pkginfo is rewritten.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup_install.h"

const char* const pPathToInstallf = "/usr/sbin/installf";

// The library directories made on first use, after "lib" itself.
static const char* const LibDirs[] = {
    "lib/gtk",
    "lib/gtk/modules",
    "lib/gtk/modules/2.2.0",
    "lib/gtk/modules/2.2.0/engines",
    "lib/gtk/modules/2.2.0/immodules",
    "lib/gtk/modules/2.2.0/loaders",
    "lib/gtk/modules/etc",
    "lib/gtk/modules/etc/gtk-2.0",
    "lib/gtk/modules/etc/pango",
    "lib/gtk/modules/include",
    "lib/gtk/modules/modules",
    "lib/gtk/modules/pango",
    "lib/gtk/modules/pango/1.2.0",
    "lib/gtk/modules/pango/1.2.0/modules",
};

// Runs a text with the command interpreter; the status is not looked at
// (the shell's own error text is all that shows).
static void RunDirect(const std::string& cmd)
{
    fflush(stdout);
    if (SetupSystem(cmd.c_str()) != 0) {
        // not looked at
    }
}

static void Dot()
{
    printf(".");
    fflush(stdout);
}

// The words of a map entry go into shell command lines: each must be safe
// for the shell, and a path name may not climb out with "..".  NULL when
// the entry may be used, else why not.
static const char* MapEntryFault(const std::string* w, std::string& bad)
{
    for (int i = 2; i < 7; i++) {
        if (!IsShellSafeText(w[i].c_str())) {
            bad = w[i];
            return "holds characters that the shell would interpret";
        }
    }
    const std::string& path = w[3];
    if (("/" + path + "/").find("/../") != std::string::npos) {
        bad = path;
        return "leaves its directory (a \"..\" component)";
    }
    return NULL;
}

// Reads the whole map before anything is registered or copied; the first
// entry that may not be used ends the run (SetupFailureStatus()), with the
// map's line number.
static void CheckPackageMap(const char* package, const char* map)
{
    if (!IsShellSafeText(package)) {
        printf("ERROR: the package name \"%s\" holds characters that the shell would interpret; "
               "refused\n", package);
        exit(SetupFailureStatus());
    }
    if (!OpenInputFile(map, 0))
        return;  // reported by the open of the upgrade itself
    int line = 0;
    while (GetFileLine()) {
        ++line;
        const std::string text(LineBuf);
        std::string w[7];
        int n = 0;
        for (char* t = GetToken(text.c_str(), " \r\n"); t != NULL && n < 7;
             t = GetToken(NULL, " \r\n"))
            w[n++] = t;
        if (n < 7 || FindToken(w[1].c_str(), ",f,d,i,") != 1)
            continue;
        std::string bad;
        if (const char* why = MapEntryFault(w, bad)) {
            CloseInputFile();
            printf("ERROR: package map line %d: \"%s\" %s; refused\n", line, bad.c_str(), why);
            PutLogMsg("ERROR: package map line %d: \"%s\" %s; refused\n", line, bad.c_str(), why);
            fflush(stdout);
            exit(SetupFailureStatus());
        }
    }
    CloseInputFile();
}

int upgradeSolarisPackage(const char* package, const char* directory)
{
    {
        char* map = SaveStr("%s/MDVLtvzz/pkgmap", directory);
        CheckPackageMap(package, map);
        PutMem(map);
    }
    char* lib = SaveStr("%s/lib", pAppDir);
    if (!FindFile(lib, NULL)) {
        CreateFile(lib, NULL, "755", NULL, NULL);
        for (const char* dir : LibDirs)
            SysCmd(26, 2, "%s/%s", pAppDir, dir);
    }
    PutMem(lib);

    char* map = SaveStr("%s/MDVLtvzz/pkgmap", directory);
    OpenInputFile(map, 2);
    PutMem(map);

    while (GetFileLine()) {
        // part, type, class, path, mode, owner, group (further words ignored)
        const std::string line(LineBuf);
        std::string w[7];
        int n = 0;
        for (char* t = GetToken(line.c_str(), " \r\n"); t != NULL && n < 7;
             t = GetToken(NULL, " \r\n"))
            w[n++] = t;
        if (n < 7 || FindToken(w[1].c_str(), ",f,d,i,") != 1)
            continue;
        const std::string &type = w[1], &cls = w[2], &path = w[3], &mode = w[4], &owner = w[5],
                          &group = w[6];
        char *reg, *copy;
        if (path[0] == '/') {
            reg = SaveStr("%s -c %s %s %s %s %s %s %s 1>/dev/null 2>/dev/null", pPathToInstallf,
                          cls.c_str(), package, path.c_str(), type.c_str(), mode.c_str(),
                          owner.c_str(), group.c_str());
            copy = SaveStr("cp %s/%s/root%s %s", pKavelInstallDir, package, path.c_str(),
                           path.c_str());
        } else {
            reg = SaveStr("%s -c %s %s %s/%s/%s %s %s %s %s 1>/dev/null 2>/dev/null",
                          pPathToInstallf, cls.c_str(), package, pTargetInstallDir, SETUP_MAKER,
                          path.c_str(), type.c_str(), mode.c_str(), owner.c_str(), group.c_str());
            copy = SaveStr("cp %s/%s/reloc/%s %s/%s/%s", pKavelInstallDir, package, path.c_str(),
                           pTargetInstallDir, SETUP_MAKER, path.c_str());
        }
        RunDirect(reg);
        RunDirect(copy);
        PutMem(reg);
        PutMem(copy);
        Dot();
    }

    char* finish = SaveStr("%s -f %s 1>/dev/null 2>/dev/null", pPathToInstallf, package);
    RunDirect(finish);
    PutMem(finish);

    SysCmd(29, 1, "/var/sadm/pkg/%s/pkginfo.tmp", package);
    char* version = SaveStr("sed -e\"s/VERSION=[0-9.].*/VERSION=%s/\" /var/sadm/pkg/%s/pkginfo >> "
                            "/var/sadm/pkg/%s/pkginfo.tmp",
                            SETUP_VERSION, package, package);
    RunDirect(version);
    PutMem(version);
    Dot();
    SysCmd(25, 1, "/var/sadm/pkg/%s/pkginfo.tmp /var/sadm/pkg/%s/pkginfo", package, package);
    return 1;
}
