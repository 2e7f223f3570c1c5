// The run of main (SetupMain: the order of the steps), the command line,
// the usage text and the checks before the first change.  The run's shared
// services (run state, statuses, messages, paths, signals and the end of a
// run) are in setup_run.cpp, the change interface in setup_change.cpp.
#include "setup.h"

#include "TextMenu.h"
#include "setup_install.h"
#include "setup_plan.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <limits.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Usage and exit statuses.

void PrintSetupUsage(FILE* out) {
    fprintf(out,
            "usage: %s [work directory] [install directory]\n"
            "       %s [work directory] install <install directory>\n"
            "       %s -v\n"
            "       %s --plan [--json] [...] | --verify [DIR] [--config] [--extra]\n"
            "Installs the suite from the media beside this program into\n"
            "<install directory>/%s/%s (default: the existing installation, else %s),\n"
            "using <work directory>/%sInstall (default /tmp) as its work area.\n"
            "Run it as root.  -v prints the version on standard error; --version\n"
            "prints it on standard output, --help this text.  --media DIR installs\n"
            "the media in DIR, judged by this setup; --reinstall installs the installed\n"
            "release again; --allow-downgrade an older release of the same signer.\n"
            "Exit status:\n"
            "  0  installed completely; also -v, and the user's own choice to stop\n"
            "     (\"n\" or \"no\" at the old-daemon question, quit at the running-process menu)\n"
            "  1  failed after changes to the machine began: the installation may be\n"
            "     incomplete (also any command that failed in fatal mode)\n"
            "  2  an unknown option, a bad argument, or a work area that cannot be made\n"
            "  3  refused before anything was changed (not root, space short, size\n"
            "     file missing or bad, media incomplete, damaged or not signed by a\n"
            "     trusted key, unsafe input, a needed program missing, a directory on\n"
            "     the way that other users can change, another run holding the lock,\n"
            "     no answer at a question)\n",
            my_name, my_name, my_name, my_name, SETUP_MAKER, SETUP_PRODUCT, SETUP_DEFAULT_DIR, SETUP_MAKER);
}

// ---------------------------------------------------------------------------
// Command line.

static void SetInstallDirArg(const char* arg) {
    char* dir = SaveStr_(arg);  // absolute: checked before
    pCmdLineInstallDir = StripToBaseName(dir);
}

// The work directory named last on the command line; made (when missing)
// only once the whole line has been read, so that a directory named and
// then replaced is never created.
static char* pWorkDirArg = NULL;

static void SetWorkDirArg(const char* arg) {
    // 1. Copy the argument, cut one final "/".
    char* dir = SaveStr_(arg);  // absolute: checked before
    size_t len = strlen(dir);
    if (len > 0 && dir[len - 1] == '/')
        dir[len - 1] = '\0';
    // 2. The work area below it.
    pKavelInstallDir = SaveStr("%s/%sInstall", dir, SETUP_MAKER);
    if (pWorkDirArg != NULL)
        PutMem(pWorkDirArg);
    pWorkDirArg = dir;
}

void CreateWorkDirectory() {
    if (pWorkDirArg == NULL)
        return;
    // 3. Create the directory when it is missing.  "/" cut to "" is "/".
    const char* probe = pWorkDirArg[0] != '\0' ? pWorkDirArg : "/";
    flCreatedTmpDir = 0;
    if (!FindFile(NULL, probe)) {
        flCreatedTmpDir = 1;
        // The missing directories on the way: made by the one mkdir below,
        // and removed again (when empty) when the run ends.
        const std::string path(probe);
        gCreatedWorkDirs.clear();
        for (size_t at = 1; at <= path.size(); at++) {
            if (at != path.size() && path[at] != '/')
                continue;
            const std::string prefix = path.substr(0, at);
            struct stat st;
            if (lstat(prefix.c_str(), &st) != 0)
                gCreatedWorkDirs.push_back(prefix);
        }
        // Warning mode: a failure is logged and reported below with entry 3
        // and status 2 rather than ending the run with status 1 here.
        SysCmd(CMD_MKDIR, SYSCMD_WARN, "%s", probe);
        if (!FindFile(NULL, probe)) {
            RemoveCreatedWorkDirs();
            printf(nlsSetupStrCvt(3), probe);
            printf("\n\n");
            fflush(stdout);
            exit(SETUP_EXIT_USAGE);
        }
    }
}

// Refuses, before anything is changed, every directory argument that holds
// characters the shell would interpret: the directories go into command
// lines.  A relative one is checked as it will be used, below the current
// directory.
static void RequireSafeDirArg(const char* what, const char* arg) {
    if (arg[0] == '\0') {
        // An empty text would name the current directory.
        printf("ERROR: %s is empty; refused\n", what);
        fflush(stdout);
        exit(SETUP_EXIT_USAGE);
    }
    // Only an absolute path names one place for the whole run (and for the
    // later runs that read it back); "-v" after "install" is no directory.
    if (arg[0] != '/') {
        std::string shown(arg);
        for (char& c : shown)
            if ((unsigned char)c < 0x20 || c == 0x7f)
                c = '?';
        printf("ERROR: %s \"%s\" is not an absolute path; refused\n", what, shown.c_str());
        fflush(stdout);
        exit(SETUP_EXIT_USAGE);
    }
    RequireShellSafeText(what, arg, SETUP_EXIT_USAGE);
}

// An argument that starts with "-" is an option, never a directory: "-h"
// and "--help" print the usage text, "-V" and "--version" the version, both
// on standard output with status 0; any other (but "-v") is a usage error:
// one line naming it and where to find help, status 2.
static void RefuseOption(const char* arg) {
    if (arg[0] != '-' || strcmp(arg, "-v") == 0)
        return;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
        PrintSetupUsage(stdout);
        fflush(stdout);
        exit(SETUP_EXIT_OK);
    }
    if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) {
        printf("%s %s\n", my_name ? my_name : "setup", SETUP_VERSION);
        fflush(stdout);
        exit(SETUP_EXIT_OK);
    }
    const char* name = my_name ? my_name : "setup";
    fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n", name, arg,
            name);
    fflush(stderr);
    exit(SETUP_EXIT_USAGE);
}

static void CheckDirectoryArgs(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        RefuseOption(argv[i]);
        switch (FindToken(argv[i], ",install,-v")) {
            case 1:  // install <dir>
                if (i + 1 < argc) {
                    i++;
                    RefuseOption(argv[i]);
                    RequireSafeDirArg("the install directory", argv[i]);
                }
                break;
            case 2:  // -v: nothing after it is read
                return;
            default:
                RequireSafeDirArg(i == 2 ? "the install directory" : "the work directory", argv[i]);
                break;
        }
    }
}

void parseCommandLineOptions(int argc, char** argv) {
    CheckDirectoryArgs(argc, argv);
    pWorkDirArg = NULL;
    for (int i = 1; i < argc; i++) {
        switch (FindToken(argv[i], ",install,-v")) {
            case 1:
                if (i + 1 < argc) {
                    i++;
                    SetInstallDirArg(argv[i]);
                }
                break;
            case 2:
                // The arguments before it have taken effect.
                CreateWorkDirectory();
                fprintf(stderr, "%s %s\n", my_name, SETUP_VERSION);
                exit(SETUP_EXIT_OK);
            default:
                if (i == 2)
                    SetInstallDirArg(argv[i]);
                else
                    SetWorkDirArg(argv[i]);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Checks before the first change.

void RequireRoot() {
    char* user = GetUserName();
    if (user != NULL && strcmp(user, "root") == 0) {
        PutMem(user);
        return;
    }
    printf(nlsSetupStrCvt(35), user ? user : "", my_name);
    fflush(stdout);
    flExitTextMenu = 1;
    exit(SETUP_EXIT_REFUSED);
}

// The rows of the command table that a run uses.  whoami is not among them:
// without it the user is named from the user id.
static const int kNeededRows[] = {
    CMD_SH, CMD_CAT, CMD_CHGRP, CMD_CHMOD, CMD_CHOWN, CMD_CP, CMD_CP_R, CMD_LN, CMD_MV,
    CMD_MKDIR, CMD_RM, CMD_RM_R, CMD_TAR_X, CMD_TOUCH, CMD_SED, CMD_DU, CMD_PS, CMD_DF,
};

void RequireCommands() {
    for (int row : kNeededRows) {
        if (TestCmd(row))
            continue;
        fprintf(stderr, common_034, ComList[row].pCmd);
        fflush(stderr);
        exit(SetupFailureStatus());
    }
    // The decompressors are started by their fixed paths; either will do.
    if (access(SETUP_UNCOMPRESS, X_OK) != 0 && access(SETUP_GZIP, X_OK) != 0) {
        fprintf(stderr, common_034, SETUP_UNCOMPRESS);
        fflush(stderr);
        exit(SetupFailureStatus());
    }
}

[[noreturn]] static void RefusePlaces(const std::string& text) {
    SetupSay("ERROR: %s; refused\n", text.c_str());
    SetupEndRun(SetupFailureStatus());
}

void RequireSensiblePlaces() {
    // What later runs read back: the link /usr/Kavel/tvzz holds the
    // application directory, read into 255 characters; the work area's
    // files are found by names of at most FIND_FILE_PATH_MAX characters.
    const size_t appMax = 255;
    if (strlen(pAppDir) > appMax)
        RefusePlaces(std::string("the application directory ") + pAppDir + " is longer than " +
                     std::to_string(appMax) + " characters, which later runs could not read back");
    static const char longest[] = "/Linuxi386Tvzz.tar.Z";  // the longest name the run puts there
    if (strlen(pKavelInstallDir) + sizeof longest - 1 > FIND_FILE_PATH_MAX)
        RefusePlaces(std::string("the work area ") + pKavelInstallDir + " is too long for the names of the media below it");
    // The work area must not lie in what the run replaces or moves, nor
    // hold it: removing the one would take the other.
    const std::string work = SetupNormalPath(pKavelInstallDir);
    std::vector<std::string> places{SetupNormalPath(pAppDir)};
    if (pCurrentInstallDir != NULL)
        places.push_back(SetupNormalPath(std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT));
    for (const std::string& place : places)
        if (SetupPathInside(work, place) || SetupPathInside(place, work))
            RefusePlaces("the work area " + work + " and the application directory " + place +
                         " lie inside each other; use another work directory");
}

// ---------------------------------------------------------------------------
// The run.

void SetupMain(int argc, char** argv) {
    const char* invocation = argc > 0 && argv[0] != NULL && argv[0][0] != '\0' ? argv[0] : "setup";

    // The mask and the environment of the caller are not the run's: fixed
    // before anything is looked up, made or started.
    SetupTrustedProcess();
    SetupCatchSignals();
    my_name = SaveStr_(StripPath(invocation));
    // A plan is the whole run with its changes recorded, not made, and the
    // log left alone.
    if (SetupPlanArgs(&argc, &argv))
        SetupPlanBegin();
    // The installation's own commands: they change nothing and keep the log.
    if (argc > 1 && strcmp(argv[1], "--verify") == 0)
        exit(SetupVerifyMain(argc, argv));
    TakeReleaseOptions(&argc, argv);  // --media, --allow-downgrade, --reinstall
    // Help, the version and usage errors are answered before the log is
    // touched.
    CheckDirectoryArgs(argc, argv);
    flUseLog = !flSetupPlan;                                        // 1
    pKavelInstallDir = SaveStr("/tmp/%sInstall", SETUP_MAKER);     // 2
    LineBuf[0] = '\0';                                              // 3
    pPathToSetup = GetToolPath(invocation);                         // 4
    if (pMediaDirArg != NULL)
        pPathToSetup = pMediaDirArg;  // an installed setup judging other media
    LogFileMode = 0644;  // root's record of the run: nobody else rewrites it
    InitSysCmdList();                                               // 5
    pfnSysCmdFatal = SetupFatalCommand;
    pfnSysCmdSafePoint = SetupSafePoint;
    // However the run ends short (a refusal, a failure), what it made for
    // itself goes: the work area and the work directories it created.
    on_exit(SetupAtExit, NULL);
    nlsSetupStrCvt(0);                                              // 6
    parseCommandLineOptions(argc, argv);                            // 7
    // Refusals that need nothing of the machine come before anything is
    // made: not root, a program of the run that cannot be found.
    RequireRoot();
    SetupTakeRunLock();
    RequireCommands();
    CreateWorkDirectory();
    pCurrentInstallDir = locatePreviousInstallation();              // 8
    if (pCmdLineInstallDir != NULL)                                 // 9
        pTargetInstallDir = pCmdLineInstallDir;
    else if (pCurrentInstallDir != NULL)
        pTargetInstallDir = pCurrentInstallDir;
    else
        pTargetInstallDir = SaveStr_(SETUP_DEFAULT_DIR);
    pAppDir = SaveStr("%s/%s/%s", pTargetInstallDir, SETUP_MAKER, SETUP_PRODUCT);  // 10
    // Nothing that another user can change may decide where root installs
    // or what it runs afterwards.
    RequireTrustedInstallPlaces();
    RequireSensiblePlaces();
    FreeSpaceForInstall(pKavelInstallDir, pTargetInstallDir, SETUP_MAKER);         // 11
    if (LogLost != 0) {
        // The log could not be made a file of the run's own, or not
        // written: no run without its record.
        printf("ERROR: the setup log %s/%s.log cannot be written (%s); refused\n", pLogPath,
               my_name, strerror(LogLostErrno));
        fflush(stdout);
        SetupEndRun(SETUP_EXIT_REFUSED);
    }
    RequireWritablePlaces();
    if (pCurrentInstallDir != NULL) {                               // 12
        if (QuitForRunningProcesses(pBinaryInstanceCheckList)) {
            // Nobody answered (end of input): not a choice of the user's.
            SetupEndRun(flSetupNoAnswer ? SetupFailureStatus() : SETUP_EXIT_OK);
        }
    }
    // The media are copied, checked and unpacked, and the package list is
    // checked, before an installation is moved: media or a list that are
    // refused leave the machine as it was.
    SetupStep("copying and checking the media in %s", pKavelInstallDir);
    PrepareMedia(pKavelInstallDir);                                 // 13
    SetupStep("unpacking the archive");
    UnpackMedia();
    // The old-daemon question, still before anything is changed.
    if (!readyForInstallation())
        SetupEndRun(SetupFailureStatus());
    if (pCurrentInstallDir != NULL && strcmp(pTargetInstallDir, pCurrentInstallDir) != 0) {
        SetupMarkChanged();  // the installation is moved
        relocateInstallation();
    }
    SetupStep("installing into %s", pAppDir);
    Install();
    finishRelocation();
    KavelClean(pKavelInstallDir);                                   // 14
    // What the complete run left: recorded once the suite's tool has run.
    if (!flSetupNoAnswer && flInstallComplete && !SetupWriteManifest(pAppDir))
        exit(SETUP_EXIT_FAILED);
    // A plan has come through the whole run with its changes recorded.
    if (flSetupPlan)
        SetupPlanReport();
    if (!flSetupNoAnswer) {
        SysCmdEndDots();
        printf("%s %s installed in %s\n", SETUP_MAKER, SETUP_PRODUCT, pAppDir);
        fflush(stdout);
    }
    // A package-list "checkps" whose menu got no answer stopped the run.
    exit(WithLogStatus(flSetupNoAnswer ? SetupFailureStatus() : SETUP_EXIT_OK));  // 15
}
