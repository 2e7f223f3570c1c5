// Running-process guard (wait for the suite's programs or quit) and the
// clean-up at the end of every run.
#include "setup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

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

int QuitForRunningProcesses(const char* programList) {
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
                // End of input: nobody can answer any more, so quit; the
                // run does not count that as the user's choice.
                flSetupNoAnswer = 1;
                printf("\n");
                fflush(stdout);
                return 1;
            }
            if (answer == '1') {
                // 4. Wait for them, looking again every few seconds.
                for (int look = 0; look < kWaitLooks; look++) {
                    sleep(kWaitSeconds);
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

// Runs "<application directory>/tvqadmin <word>" through the shell, as the
// suite's queue tool expects to be called.
static void RunQueueTool(const char* word) {
    char command[512];
    int n = snprintf(command, sizeof command, "%s/tvqadmin %s", pAppDir ? pAppDir : "", word);
    if (n < 0 || (size_t)n >= sizeof command) {
        // A command cut to the buffer would run something else.
        fprintf(stderr, "WARNING: %s/tvqadmin: path too long, not run\n", pAppDir);
    } else {
        fflush(stdout);
        if (system(command) == -1)
            perror("tvqadmin");
    }
    printf(".");
    fflush(stdout);
}

void KavelClean(const char* workArea) {
    // 1, 2. The work area.
    if (chdir("/") != 0)
        perror("/");
    SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", workArea);
    // 3. The work directory that the command line named and we created: the
    // work area's parent.  Never "/" nor an empty text.
    if (flCreatedTmpDir) {
        std::string dir(workArea);
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!dir.empty() && dir != "/") {
            if (chdir(SETUP_DEFAULT_DIR) != 0)
                perror(SETUP_DEFAULT_DIR);
            SysCmd(CMD_RM_R, SYSCMD_WARN, " %s", dir.c_str());
        }
    }
    // 4, 5. The queue tool.
    RunQueueTool("-upgrade");
    RunQueueTool("-clean");
    // 6.
    printf("\n");
    fflush(stdout);
}
