// Running-process guard (wait for the suite's programs or quit) and the
// clean-up at the end of every run.
#include "setup.h"
#include "setup_change.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <string>
#include <vector>

static const int kWaitLooks = 6;    // looks after the answer 1 ...
static const int kWaitSeconds = 5;  // ... this far apart: 30 seconds in all

static void ShowRunningMenu(const char* running) {
    printf("%s", nlsSetupStrCvt(66));
    printf("%s\n", running);
    printf("%s", nlsSetupStrCvt(67));
    printf("%s", nlsSetupStrCvt(68));
    printf("%s", nlsSetupStrCvt(69));
    printf("%s", nlsSetupStrCvt(70));
    fflush(stdout);
}

// 1 when dir is the path or one of its parents (links resolved).
static int Holds(const std::string& dir, const std::string& path) {
    return SetupPathInside(SetupNormalPath(path), SetupNormalPath(dir));
}

// 1 when the text names dir or something below it (no link resolved: the
// text is what the kernel says a process runs).
static int Below(const std::string& dir, const std::string& path) {
    return !dir.empty() && dir != "/" && path.size() > dir.size() &&
           path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

int SetupProcessCounts(long pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Run by root (real or effective user): counts whatever it runs.
    if (FILE* f = fopen((proc + "/status").c_str(), "re")) {
        char line[256];
        bool root = false;
        while (fgets(line, sizeof line, f) != NULL) {
            unsigned long real, effective;
            if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
                root = real == 0 || effective == 0;
                break;
            }
        }
        fclose(f);
        if (root)
            return 1;
    }
    // Another user's: only when it runs a program of the installation (also
    // one replaced since it started: the kernel then adds " (deleted)").
    char exe[PATH_MAX];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    const std::string running(exe);
    std::vector<std::string> places;
    if (pAppDir != NULL)
        places.push_back(pAppDir);
    if (pCurrentInstallDir != NULL)
        places.push_back(std::string(pCurrentInstallDir) + "/" SETUP_MAKER "/" SETUP_PRODUCT);
    places.push_back(SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT);
    for (const std::string& place : places)
        if (Below(SetupNormalPath(place), running) || Below(place, running))
            return 1;
    return 0;
}

int QuitForRunningProcesses(const char* programList) {
    // A lookalike of another user's (a copy of sleep named qsf) is not the
    // suite's and does not stop the run.
    pfnProcessCounts = SetupProcessCounts;
    for (;;) {
        // 1. Anything of the list running?
        char* running = CheckProcTableForExecs(programList);
        if (running == NULL)
            return 0;
        for (;;) {
            // 2, 3. The menu and one answer character (the one after it,
            // normally the line feed, is skipped).
            ShowRunningMenu(running);
            char answer = 0;
            if (scanf("%c%*c", &answer) != 1) {
                SetupSafePoint();  // a signal, not the end of the input
                // End of input: nobody can answer any more, so quit; the
                // run does not count that as the user's choice.
                flSetupNoAnswer = 1;
                printf("\n");
                SetupNoAnswer("the running-process menu");
                return 1;
            }
            if (answer == '1') {
                // 4. Wait for them, looking again every few seconds.
                for (int look = 0; look < kWaitLooks; look++) {
                    sleep(kWaitSeconds);
                    SetupSafePoint();  // a signal ends the wait
                    PutMem(running);
                    running = CheckProcTableForExecs(programList);
                    if (running == NULL)
                        return 0;
                }
                continue;  // still running: the menu again with the current list
            }
            if (answer == '2')
                return 1;  // 5
            break;         // 6. anything else: look again from the start
        }
        PutMem(running);
    }
}

// 1 when the queue tool is a file no other user can have changed: root's,
// writable by nobody else, in trusted directories.  Otherwise a warning on
// standard error and in the log.
static int QueueToolTrusted() {
    const std::string tool = std::string(pAppDir ? pAppDir : "") + "/tvqadmin";
    TrustProblem problem;
    struct stat st;
    std::string why;
    if (!TrustedPath(pAppDir, &problem))
        why = TrustProblemText(problem);
    else if (lstat(tool.c_str(), &st) != 0)
        return 1;  // nothing there to have been changed: the shell says it is missing
    else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem.path = tool;
        problem.uid = st.st_uid;
        problem.mode = st.st_mode;
        problem.why = S_ISREG(st.st_mode) ? "can be changed by other users" : "is not a plain file";
        why = TrustProblemText(problem);
    } else
        return 1;
    fprintf(stderr, "WARNING: %s not run: %s\n", tool.c_str(), why.c_str());
    PutLogMsg("WARNING_MSG: %s not run: %s\n", tool.c_str(), why.c_str());
    return 0;
}

// Runs "<application directory>/tvqadmin <word>" through the shell, as the
// suite's queue tool expects to be called.
static void RunQueueTool(const char* word) {
    SetupChangeRun(std::string(pAppDir ? pAppDir : "") + "/tvqadmin " + word, [word] {
        char command[512];
        int n = snprintf(command, sizeof command, "%s/tvqadmin %s", pAppDir ? pAppDir : "", word);
        if (n < 0 || (size_t)n >= sizeof command) {
            // A command cut to the buffer would run something else.
            fprintf(stderr, "WARNING: %s/tvqadmin: path too long, not run\n", pAppDir);
        } else if (!QueueToolTrusted()) {
            // Said by QueueToolTrusted.
        } else {
            if (SetupSystem(command) == -1)
                perror("tvqadmin");
        }
        SysCmdDot();
    });
}

// 1 when removing dir would take the installation with it: the application
// directory, the link target of the fixed place, or the fixed place itself.
static int HoldsInstallation(const std::string& dir) {
    static const char place[] = SETUP_DEFAULT_DIR "/" SETUP_MAKER "/" SETUP_PRODUCT;
    std::string parts[3];
    int n = 0;
    if (pAppDir != NULL)
        parts[n++] = pAppDir;
    struct stat st;
    if (lstat(place, &st) == 0) {
        parts[n++] = place;  // resolved: the link's target
        parts[n++] = SetupNormalPath(SETUP_DEFAULT_DIR "/" SETUP_MAKER) + "/" SETUP_PRODUCT;
    }
    for (int i = 0; i < n; i++)
        if (lstat(parts[i].c_str(), &st) == 0 && Holds(dir, parts[i]))
            return 1;
    return 0;
}

static int IsEmptyDir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == NULL)
        return 0;
    int empty = 1;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    closedir(d);
    return empty;
}

void RemoveWorkArea(const char* workArea) {
    // 1, 2. The work area.
    if (chdir("/") != 0)
        perror("/");
    if (HoldsInstallation(workArea)) {
        PutLogMsg("WARNING_MSG: %s holds the installation: not removed\n", workArea);
        printf("WARNING: %s holds the installation: not removed\n", workArea);
        fflush(stdout);
        return;
    }
    SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", workArea);
    // 3. The work directory that the command line named and we created: the
    // work area's parent.  Never "/" nor an empty text, and only when
    // nothing but the work area was in it: whatever else is there now (the
    // installation, another's files) was not made by this run's work area.
    if (flCreatedTmpDir) {
        std::string dir(workArea);
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!dir.empty() && dir != "/") {
            if (chdir(SETUP_DEFAULT_DIR) != 0)
                perror(SETUP_DEFAULT_DIR);
            if (IsEmptyDir(dir) && !HoldsInstallation(dir))
                SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", dir.c_str());
            else
                PutLogMsg("%s is not empty: kept\n", dir.c_str());
        }
    }
}

void KavelClean(const char* workArea) {
    SetupStep("cleaning up");
    // 1 to 3.
    RemoveWorkArea(workArea);
    // 4, 5. The queue tool.
    RunQueueTool("-upgrade");
    RunQueueTool("-clean");
    // 6.  (A plan, which ran nothing, has no line of dots to end.)
    if (!flSetupChangeRecordOnly)
        printf("\n");
    fflush(stdout);
    flSysCmdDotOpen = 0;
}
