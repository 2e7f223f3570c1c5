// The run's shared services, below the step files: the run state, the
// first-change mark and the statuses it decides, the run's messages (the
// terminal and the log), the check of outside texts that go into command
// lines, the install directory cut out of a path, the signals that end a
// run and the end of a run.  The changes the run
// makes to the machine go through the change interface (setup_change.h),
// which lies beside these.  Every step file calls down into these; none of
// them calls back up into SetupMain.
#include "setup.h"

#include "setup_plan.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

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

// ---------------------------------------------------------------------------
// Questions without an answer, signals, the end of a run.

unsigned char flSetupNoAnswer = 0;

void SetupNoAnswer(const char* where) {
    SetupSafePoint();  // a question cut short by a signal: that is what is told
    SetupSay("%s: end of input at %s: nobody answered; status %d\n", my_name, where,
             SetupFailureStatus());
}

// A command that had to succeed failed (its message is out): the run ends
// like every other that stops early, with the status that says whether the
// machine had been changed.
void SetupFatalCommand() {
    SetupEndRun(SetupFailureStatus());
}

// ---------------------------------------------------------------------------
// Signals that end a run.

static volatile sig_atomic_t nSetupSignal = 0;  // the first one caught
static unsigned char flSetupInterrupting = 0;

static void CatchEndingSignal(int sig) {
    if (nSetupSignal == 0)
        nSetupSignal = sig;
}

void SetupCatchSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CatchEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a question waiting for input ends
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, NULL);
}

static const char* SignalName(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// The run's own clean-up after a signal: once, with further signals held
// until the process ends.  The status it ends with.
static int SetupInterruptedCleanup() {
    flSetupInterrupting = 1;
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, NULL);
    const int status = SetupFailureStatus();
    SysCmdEndDots();
    SetupSay("%s: interrupted by %s; status %d\n", my_name ? my_name : "setup",
             SignalName(nSetupSignal), status);
    DropPkgTemporaries();
    RemoveWorkArea();
    fflush(NULL);
    return status;
}

int SetupSystem(const char* command) {
    fflush(NULL);
    // The run's handlers stay in place while the command runs: a Ctrl-C
    // of the terminal's group is the run's own however the command ends.
    return SysCmdShell(command);
}

int SetupInterrupted() {
    return nSetupSignal != 0;
}

void SetupSafePoint() {
    if (nSetupSignal == 0 || flSetupInterrupting)
        return;
    exit(SetupInterruptedCleanup());
}

void SetupAtExit(int status, void*) {
    // From here the status is decided: a signal that comes now is held by
    // the clean-up below, or has no safe point left to end the run at.
    if (nSetupSignal == 0)
        flSetupInterrupting = 1;
    if (nSetupSignal != 0 && !flSetupInterrupting) {
        // A signal came after the last safe point (a question that ended,
        // the queue tool): the run is reported as cut short all the same.
        _exit(SetupInterruptedCleanup());
    }
    if (status != SETUP_EXIT_OK)
        RemoveWorkArea();
}

// The run's log is root's record of it: a run whose log could not be
// written says so and does not end as a success.
int WithLogStatus(int status) {
    if (status != SETUP_EXIT_OK || LogLost == 0)
        return status;
    SysCmdEndDots();
    printf("ERROR: %d message(s) could not be written to the setup log %s/%s.log (%s); "
           "the log is incomplete\n",
           LogLost, pLogPath, my_name ? my_name : "setup", strerror(LogLostErrno));
    fflush(stdout);
    return SetupFailureStatus();
}

void SetupEndRun(int status) {
    RemoveWorkArea();
    fflush(stdout);
    exit(WithLogStatus(status));
}

// ---------------------------------------------------------------------------
// The work directories the command line named and the run made.

std::vector<std::string> gCreatedWorkDirs;

void RemoveCreatedWorkDirs() {
    for (auto it = gCreatedWorkDirs.rbegin(); it != gCreatedWorkDirs.rend(); ++it) {
        struct stat st;
        if (lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;  // gone, or not the directory this run made
        if (rmdir(it->c_str()) != 0 && errno != ENOENT) {
            PutLogMsg("%s is not empty: kept\n", it->c_str());
            break;  // what holds it stays too
        }
    }
    gCreatedWorkDirs.clear();
}
