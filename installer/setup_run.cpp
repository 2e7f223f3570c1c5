// The run's shared services, below the step files: the run state, the
// first-change mark and the statuses it decides, the run's messages (the
// terminal and the log), the check of outside texts that go into command
// lines, and the install directory cut out of a path.  The changes the run
// makes to the machine go through the change interface (setup_change.h),
// which lies beside these.  Every step file calls down into these; none of
// them calls back up into SetupMain.
#include "setup.h"

#include "setup_plan.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    if (flSetupPlan && !flSetupChanged)
        SetupPlanFirstChange();  // from here a plan records the run's changes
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

// ---------------------------------------------------------------------------
// Messages of the run.

void SetupSay(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = NULL;
    if (vasprintf(&text, format, args) < 0)
        text = NULL;
    va_end(args);
    if (text == NULL)
        return;
    fputs(text, stdout);
    fflush(stdout);
    PutLogMsg("%s", text);
    free(text);
}

void SetupStep(const char* format, ...) {
    if (flSetupPlan && flSetupChanged)
        return;  // a plan does not tell the steps it only records
    SysCmdEndDots();  // the dots of the commands so far keep their line
    printf("%s: ", my_name ? my_name : "setup");
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}
