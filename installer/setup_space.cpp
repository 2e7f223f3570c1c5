// Free-space check: the work area must hold the unpacked distribution and
// the install location the installed suite.  Space that an old work area and
// an existing application directory give back counts as free; on one file
// system the two demands add up.  Amounts are in df's unit (1K blocks), as
// are the size files; the messages give them in bytes, and name the work
// area's directory that was measured (the work area itself is made later).
// Every other file system the run writes to (the installation's fixed place,
// the spool, the boot scripts, the programs' directory, /tmp with the log)
// must have some room too, and every place the run writes into must be
// writable before the first change (a read-only /usr is found here, not
// after an empty application directory was made).
#include "setup.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>
#include <string>

static const double kSizeMargin = 40;       // added to each size file's number
static const double kLocationThreshold = 17;  // the install location's own minimum
static const double kUnitBytes = 1024;        // bytes of df's unit

// A plain non-negative decimal number at the start of the text: digits,
// possibly a fraction, after optional blanks, followed by white space or the
// end.  Signs, exponents, "inf", "nan", hexadecimal and empty texts are not.
int SetupPlainSize(const char* text, double* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* start = p;
    while (isdigit((unsigned char)*p))
        p++;
    if (p == start)
        return 0;
    if (*p == '.') {
        p++;
        const char* frac = p;
        while (isdigit((unsigned char)*p))
            p++;
        if (p == frac)
            return 0;
    }
    if (*p != '\0' && !isspace((unsigned char)*p))
        return 0;
    *value = strtod(start, NULL);
    return 1;
}

// The number at the start of a size file of the setup directory, plus the
// margin; entry 65 and the refusal status when the file cannot be read or
// does not start with a plain number.
static double ReadNeededSize(const char* name) {
    double value = 0;
    std::string text;
    const int err = ReadSizeFile(name, &text);
    if (err == ELOOP || err == EINVAL) {
        printf("ERROR: the size file %s/%s is %s; refused\n", pPathToSetup, name,
               err == ELOOP ? "a symbolic link" : "not a plain file");
        fflush(stdout);
        exit(SetupFailureStatus());
    }
    if (err != 0 || !SetupPlainSize(text.c_str(), &value)) {
        printf("%s", nlsSetupStrCvt(65));
        fflush(stdout);
        exit(SetupFailureStatus());
    }
    return value + kSizeMargin;
}

// The file system a df data line is about: its first field (the device) and
// its last (the mount point).  The numbers between them are left out: they
// change whenever anything writes there, also between two probes of one run.
static std::string FileSystemOf(const char* line) {
    std::istringstream in(line);
    std::string word, first, last;
    while (in >> word) {
        if (first.empty())
            first = word;
        last = word;
    }
    return first + " " + last;
}

// 1 when the path leads to something (a link that leads nowhere, which the
// run removes, holds no space to measure).
static int Leads(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void FreeSpaceForInstall(const char* workArea, const char* installDir, const char* makerDir) {
    // 1, 2. The two demands.
    double needI = ReadNeededSize("isize");
    double needT = ReadNeededSize("tsize");
    // A relocation to another file system copies the installation there
    // before the upgrade replaces its files: the install location must hold
    // the larger of the two.
    double moved = (double)RelocationMoveSize();
    if (moved > 0 && moved + kSizeMargin > needI)
        needI = moved + kSizeMargin;

    // 3. The work area, measured on its nearest existing directory.
    DiskSpace W, I, F;
    memset(&W, 0, sizeof W);
    memset(&I, 0, sizeof I);
    memset(&F, 0, sizeof F);
    int isWorkArea = 0;
    char* existing = FindExistingPath(workArea, &isWorkArea);
    if (existing == NULL || !GetDiskSpace(existing, &W))
        return;  // cannot be measured: no check
    // 4. An old work area is removed before the copy.
    if (isWorkArea)
        W.Avail += DUPath(workArea);

    // 5. The install location.
    char* A = SaveStr("%s/%s/%s", installDir, makerDir, SETUP_PRODUCT);
    char* B = SaveStr("%s/%s", installDir, makerDir);
    const char* L;
    const char* C;
    // The link /usr/Kavel/tvzz to an installation elsewhere is no place of
    // the new one: a relocation into /usr puts a directory at its name, so
    // that case is measured on /usr/Kavel, not through the link on the old
    // installation's file system.
    struct stat la;
    if (Leads(A) && !(lstat(A, &la) == 0 && S_ISLNK(la.st_mode))) {
        L = A;
        GetDiskSpace(L, &I);
        I.Avail += DUPath(A);  // the existing application is replaced
        C = "";
    } else if (Leads(B)) {
        L = B;
        GetDiskSpace(L, &I);
        C = B;
    } else if (Leads(installDir)) {
        L = installDir;
        GetDiskSpace(L, &I);
        C = installDir;
    } else {
        L = "/";
        GetDiskSpace(L, &I);
        C = "/";
    }

    // 6. The location itself must have some room (a failed probe gives 0).
    if (C[0] != '\0') {
        GetDiskSpace(C, &F);
        if (F.Avail <= kLocationThreshold) {
            printf(nlsSetupStrCvt(71), C, kLocationThreshold * kUnitBytes);
            fflush(stdout);
            exit(SetupFailureStatus());
        }
    }
    // The other places written to, on file systems of their own.
    for (const char* place : {SETUP_DEFAULT_DIR "/" SETUP_MAKER, "/var/spool/" SETUP_MAKER, "/etc/rc2.d",
                              "/usr/bin", "/tmp"}) {
        char* at = FindExistingPath(place, NULL);
        DiskSpace P;
        memset(&P, 0, sizeof P);
        if (at != NULL && GetDiskSpace(at, &P) && P.Avail <= kLocationThreshold) {
            printf(nlsSetupStrCvt(71), at, kLocationThreshold * kUnitBytes);
            fflush(stdout);
            exit(SetupFailureStatus());
        }
        PutMem(at);
    }

    // 7. Different file systems: each demand on its own.
    if (FileSystemOf(W.Line) != FileSystemOf(I.Line)) {
        if (W.Avail < needT) {
            printf(nlsSetupStrCvt(49), existing, needT * kUnitBytes);
            fflush(stdout);
            exit(SetupFailureStatus());
        }
        if (I.Avail < needI) {
            printf(nlsSetupStrCvt(55), installDir, needI * kUnitBytes);
            fflush(stdout);
            exit(SetupFailureStatus());
        }
        return;
    }

    // 8. One file system: the plain amount plus what both give back.
    GetDiskSpace(L, &F);
    double total;
    if (F.Avail < W.Avail || F.Avail < I.Avail)
        total = I.Avail - F.Avail + W.Avail;
    else
        total = MaxD(W.Avail, I.Avail);
    if (total < needI + needT) {
        printf(nlsSetupStrCvt(56), existing, installDir, (needI + needT) * kUnitBytes);
        fflush(stdout);
        exit(SetupFailureStatus());
    }
}

// ---------------------------------------------------------------------------
// Places that can be written.

int SetupWritablePlace(const char* path, std::string* why) {
    char* found = FindExistingPath(path, NULL);
    std::string at = found != NULL ? found : "/";
    PutMem(found);
    // The directory that will receive the entry: the place itself when it
    // is one, else the directory it is in.
    struct stat st;
    if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A file, or a link that leads nowhere (replaced by the run).
        const size_t slash = at.rfind('/');
        at = slash == std::string::npos || slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    int err = 0;
    struct statvfs fs;
    if (faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        err = errno;
    else if (statvfs(at.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
        err = EROFS;
    if (err == 0)
        return 1;
    if (why != NULL)
        *why = at + ": " + strerror(err);
    return 0;
}

void RequireWritablePlace(const char* what, const char* path) {
    std::string why;
    if (SetupWritablePlace(path, &why))
        return;
    SetupSay("ERROR: %s %s cannot be written (%s); refused\n", what, path, why.c_str());
    SetupEndRun(SetupFailureStatus());
}

void RequireWritablePlaces() {
    RequireWritablePlace("the application directory", pAppDir);
    if (pCurrentInstallDir != NULL && strcmp(pCurrentInstallDir, pTargetInstallDir) != 0) {
        // A relocation renames (or removes) the installation where it is.
        const std::string maker = std::string(pCurrentInstallDir) + "/" SETUP_MAKER;
        RequireWritablePlace("the installed suite's directory", maker.c_str());
    }
    RequireWritablePlace("the installation's fixed place", SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT);
    RequireWritablePlace("the spool directory", "/var/spool/" SETUP_MAKER "/" SETUP_PRODUCT "/__tva_download__");
    // The old daemon's boot scripts are only removed from a directory that
    // is there.
    struct stat st;
    if (stat("/etc/rc2.d", &st) == 0)
        RequireWritablePlace("the boot scripts' directory", "/etc/rc2.d");
    RequireWritablePlace("the log's directory", "/tmp");
}
