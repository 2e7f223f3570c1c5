// The installer's run state, the run of main, the command line and the
// check of outside texts that go into shell command lines.
#include "setup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

char* pKavelInstallDir = NULL;
char* pPathToSetup = NULL;
char* pCmdLineInstallDir = NULL;
char* pCurrentInstallDir = NULL;
char* pTargetInstallDir = NULL;
char* pAppDir = NULL;
unsigned char flCreatedTmpDir = 0;
const char* pBinaryInstanceCheckList = ",tvadmin,tvqadmin,tolvin,tvrtvzztty,TVQ,TVRM,qsf,";

unsigned char flSetupChanged = 0;

void SetupMarkChanged() {
    flSetupChanged = 1;
}

int SetupFailureStatus() {
    return flSetupChanged ? SETUP_EXIT_FAILED : SETUP_EXIT_REFUSED;
}

// ---------------------------------------------------------------------------
// Outside texts.

void RequireShellSafeText(const char* what, const char* text, int status) {
    if (IsShellSafeText(text))
        return;
    std::string shown(text);
    for (char& c : shown)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    printf("ERROR: %s \"%s\" holds characters that the shell would interpret; refused\n",
           what, shown.c_str());
    fflush(stdout);
    exit(status);
}

// ---------------------------------------------------------------------------
// Paths.

char* StripToBaseName(char* path) {
    if (path == NULL)
        return NULL;
    char* cut = strstr(path, SETUP_PRODUCT);
    if (cut != NULL)
        *cut = '\0';
    cut = strstr(path, SETUP_MAKER);
    if (cut != NULL)
        *cut = '\0';
    size_t len = strlen(path);
    if (len > 1 && path[len - 1] == '/')
        path[len - 1] = '\0';
    return path;
}

// A directory of the command line made absolute against the current
// directory: the installer changes its current directory during the run
// (the work area, "/", "/usr"), so a relative name would later name other
// places than the one the user meant.
static char* AbsoluteDir(const char* dir) {
    if (dir[0] == '/')
        return SaveStr_(dir);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL)
        return SaveStr_(dir);
    if (strcmp(cwd, "/") == 0)
        return SaveStr("/%s", dir);
    return SaveStr("%s/%s", cwd, dir);
}

// ---------------------------------------------------------------------------
// Command line.

static void SetInstallDirArg(const char* arg) {
    char* dir = AbsoluteDir(arg);
    pCmdLineInstallDir = StripToBaseName(dir);
}

static void SetWorkDirArg(const char* arg) {
    // 1. Copy the argument, cut one final "/".
    char* dir = AbsoluteDir(arg);
    size_t len = strlen(dir);
    if (len > 0 && dir[len - 1] == '/')
        dir[len - 1] = '\0';
    // 2. The work area below it.
    pKavelInstallDir = SaveStr("%s/%sInstall", dir, SETUP_MAKER);
    // 3. Create the directory when it is missing.  "/" cut to "" is "/".
    // The flag tells about the work directory in use: a later argument that
    // names an existing directory must not have that one removed at the end.
    const char* probe = dir[0] != '\0' ? dir : "/";
    flCreatedTmpDir = 0;
    if (!FindFile(NULL, probe)) {
        flCreatedTmpDir = 1;
        // Warning mode: a failure is logged and reported below with entry 3
        // and status 2 rather than ending the run with status 1 here.
        SysCmd(CMD_MKDIR, SYSCMD_WARN, "%s", probe);
        if (!FindFile(NULL, probe)) {
            printf(nlsSetupStrCvt(3), probe);
            printf("\n\n");
            fflush(stdout);
            exit(2);
        }
    }
}

// Refuses, before anything is changed, every directory argument that holds
// characters the shell would interpret: the directories go into command
// lines.  A relative one is checked as it will be used, below the current
// directory.
static void RequireSafeDirArg(const char* what, const char* arg) {
    char* dir = AbsoluteDir(arg);
    RequireShellSafeText(what, dir, 2);
    PutMem(dir);
}

static void CheckDirectoryArgs(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        switch (FindToken(argv[i], ",install,-v")) {
            case 1:  // install <dir>
                if (i + 1 < argc) {
                    i++;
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
    for (int i = 1; i < argc; i++) {
        switch (FindToken(argv[i], ",install,-v")) {
            case 1:
                if (i + 1 < argc) {
                    i++;
                    SetInstallDirArg(argv[i]);
                }
                break;
            case 2:
                fprintf(stderr, "%s %s\n", my_name, SETUP_VERSION);
                exit(0);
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
// The run.

void SetupMain(int argc, char** argv) {
    const char* invocation = argc > 0 && argv[0] != NULL && argv[0][0] != '\0' ? argv[0] : "setup";

    flUseLog = 1;                                                   // 1
    pKavelInstallDir = SaveStr("/tmp/%sInstall", SETUP_MAKER);     // 2
    LineBuf[0] = '\0';                                              // 3
    pPathToSetup = GetToolPath(invocation);                         // 4
    my_name = SaveStr_(StripPath(invocation));
    InitSysCmdList();                                               // 5
    nlsSetupStrCvt(0);                                              // 6
    parseCommandLineOptions(argc, argv);                            // 7
    pCurrentInstallDir = locatePreviousInstallation();              // 8
    if (pCmdLineInstallDir != NULL)                                 // 9
        pTargetInstallDir = pCmdLineInstallDir;
    else if (pCurrentInstallDir != NULL)
        pTargetInstallDir = pCurrentInstallDir;
    else
        pTargetInstallDir = SaveStr_(SETUP_DEFAULT_DIR);
    pAppDir = SaveStr("%s/%s/%s", pTargetInstallDir, SETUP_MAKER, SETUP_PRODUCT);  // 10
    FreeSpaceForInstall(pKavelInstallDir, pTargetInstallDir, SETUP_MAKER);         // 11
    if (pCurrentInstallDir != NULL) {                               // 12
        if (QuitForRunningProcesses(pBinaryInstanceCheckList))
            exit(0);
        if (strcmp(pTargetInstallDir, pCurrentInstallDir) != 0)
            relocateInstallation();
    }
    installFromSite(pKavelInstallDir);                              // 13
    finishRelocation();
    KavelClean(pKavelInstallDir);                                   // 14
    exit(0);                                                        // 15
}
