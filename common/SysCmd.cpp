// System command layer: the command table, its resolution on the search
// paths, and command execution (SysCmd).
#include "SysCmd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cctype>
#include <algorithm>
#include <vector>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MemMgr.h"
#include "utils.h"
#include "SysCmd_internal.h"

extern char** environ;

SysCmdRow ComList[SYSCMD_ROWS] = {
    {"", "", nullptr, 0},              // 0 free-form command, not logged
    {"", "", nullptr, 0},              // 1 free-form command, logged
    {"cancel", "", nullptr, 2},        // 2
    {"cat", "", nullptr, 0},           // 3
    {"chgrp", "", nullptr, 0},         // 4
    {"chmod", "", nullptr, 0},         // 5
    {"chown", "", nullptr, 0},         // 6
    {"clear", "", nullptr, 0},         // 7
    {"compress", "", nullptr, 0},      // 8
    {"cp", "-p", nullptr, 0},          // 9
    {"cp", "-pr", nullptr, 0},         // 10
    {"cupsd", "", nullptr, 0},         // 11
    {"id", "", nullptr, 0},            // 12
    {"echo", "", nullptr, 0},          // 13
    {"eject", "-f", nullptr, 1},       // 14
    {"eject", "-q", nullptr, 1},       // 15
    {"file", "", nullptr, 0},          // 16
    {"ln", "", nullptr, 0},            // 17
    {"lp", "", nullptr, 0},            // 18
    {"lpc", "", nullptr, 1},           // 19
    {"lpr", "", nullptr, 0},           // 20
    {"lprm", "", nullptr, 1},          // 21
    {"lpstat", "", nullptr, 1},        // 22
    {"ls", "", nullptr, 0},            // 23
    {"kill", "-KILL", nullptr, 0},     // 24
    {"mv", "-f", nullptr, 0},          // 25
    {"mkdir", "-p", nullptr, 0},       // 26
    {"more", "", nullptr, 0},          // 27
    {"ping", "", nullptr, 0},          // 28
    {"rm", "-f", nullptr, 0},          // 29
    {"rm", "-rf", nullptr, 0},         // 30
    {"sh", "", nullptr, 0},            // 31
    {"sleep", "", nullptr, 0},         // 32
    {"tar", "cvfp", nullptr, 0},       // 33
    {"tar", "xvfp", nullptr, 0},       // 34
    {"touch", "", nullptr, 0},         // 35
    {"uncompress", "", nullptr, 0},    // 36
    {"whoami", "", nullptr, 0},        // 37
    {"zcat", "", nullptr, 0},          // 38
    {"uname", "", nullptr, 0},         // 39
    {"sed", "", nullptr, 0},           // 40
    {"du", "-s", nullptr, 0},          // 41
    {"checkpc", "", nullptr, 0},       // 42
    {"lpd", "", nullptr, 0},           // 43
    {"pkgadd", "", nullptr, 1},        // 44
    {"pkginfo", "", nullptr, 0},       // 45
    {"pkgrm", "", nullptr, 1},         // 46
    {"accept", "", nullptr, 1},        // 47
    {"disable", "", nullptr, 1},       // 48
    {"enable", "", nullptr, 1},        // 49
    {"lpadmin", "", nullptr, 1},       // 50
    {"lpfilter", "", nullptr, 1},      // 51
    {"lpsched", "", nullptr, 1},       // 52
    {"lpshut", "", nullptr, 1},        // 53
    {"lpsystem", "", nullptr, 1},      // 54
    {"ps", "-ace", nullptr, 0},        // 55
    {"bar", "", nullptr, 0},           // 56
    {"df", "", nullptr, 0},            // 57
    {"lpq", "-P", nullptr, 0},         // 58
    {"ypcat", "", nullptr, 0},         // 59
    {"reject", "", nullptr, 1},        // 60
    {"pmadm", "", nullptr, 1},         // 61
    {"sacadm", "", nullptr, 1},        // 62
    {"volcheck", "", nullptr, 0},      // 63
    {"capture", "", nullptr, 0},       // 64
    {"lpset", "", nullptr, 1},         // 65
    {"instnetpr", "", nullptr, 1},     // 66
    {"piomkpq", "", nullptr, 0},       // 67
    {"piomisc_ext", "", nullptr, 0},   // 68
    {"piomisc_base", "", nullptr, 0},  // 69
    {"lsallq", "", nullptr, 0},        // 70
    {"mkque", "", nullptr, 0},         // 71
    {"mkquedev", "", nullptr, 0},      // 72
    {"rmque", "", nullptr, 0},         // 73
    {"rmquedev", "", nullptr, 0},      // 74
    {"piochdfq", "", nullptr, 0},      // 75
    {"enq", "", nullptr, 0},           // 76
    {"lsquedev", "", nullptr, 0},      // 77
    {"lsque", "", nullptr, 0},         // 78
    {"startsrc", "", nullptr, 1},      // 79
    {"stopsrc", "", nullptr, 0},       // 80
    {"lssrc", "", nullptr, 0},         // 81
    {nullptr, nullptr, nullptr, 0},    // 82 end of table
};

const char* SearchPaths = "/usr/sbin:/usr/bin:/bin:/sbin:/etc:/usr/etc";
char* FullSearchPath = nullptr;
unsigned char flInitSysCmd = 1;
unsigned char flSysCmdLog = 0;
unsigned char flSysCmdDotOpen = 0;

// ---------------------------------------------------------------------------
// helpers shared by the command layer

std::string SysCmdVFormat(const char* pFormat, va_list Args) {
    std::string Out;
    if (!pFormat) return Out;
    va_list Copy;
    va_copy(Copy, Args);
    int Len = vsnprintf(nullptr, 0, pFormat, Copy);
    va_end(Copy);
    if (Len <= 0) return Out;
    Out.resize(static_cast<size_t>(Len) + 1);
    vsnprintf(&Out[0], Out.size(), pFormat, Args);
    Out.resize(static_cast<size_t>(Len));
    return Out;
}

int SysCmdValidRow(int Index) { return Index >= 2 && Index <= SYSCMD_LAST; }

[[noreturn]] void SysCmdUnresolved(const char* pWord) {
    fprintf(stderr, common_034, pWord ? pWord : "");
    fflush(stderr);
    // A command that cannot be run is a failure of the run, never a success.
    exit(1);
}

// Calls Fn(component) for every absolute ":"-separated component of the
// list, in order, until Fn returns false.  Empty and relative components
// are skipped: they name the current directory (or one below it), which
// changes during a run and may be anybody's, so programs run as root are
// never looked for there.
template <typename Fn>
static void WalkPath(const char* pList, Fn&& F) {
    if (!pList) return;
    const char* p = pList;
    while (*p) {
        const char* pEnd = strchr(p, ':');
        size_t Len = pEnd ? static_cast<size_t>(pEnd - p) : strlen(p);
        if (Len > 0 && p[0] == '/') {
            std::string Part(p, Len);
            if (!F(Part)) return;
        }
        if (!pEnd) break;
        p = pEnd + 1;
    }
}

static void BuildFullSearchPath(const char* pPath) {
    if (FullSearchPath) PutMem(FullSearchPath);
    FullSearchPath = SaveStr("%s:%s", SearchPaths, pPath ? pPath : "");
}

// ---------------------------------------------------------------------------
// command table and search paths

static int AnyUnresolved() {
    for (int i = 2; ComList[i].pCmd && ComList[i].pCmd[0]; i++)
        if (!ComList[i].pDir) return 1;
    return 0;
}

void InitSysCmdList() {
    flInitSysCmd = 0;
    char* pPath = GetEnv("PATH");
    BuildFullSearchPath(pPath);

    int Unresolved = AnyUnresolved();
    if (Unresolved)
        WalkPath(SearchPaths, [&](const std::string& Dir) {
            Unresolved = FillCmdPaths(Dir.c_str());
            return Unresolved != 0;
        });
    if (Unresolved && pPath)
        WalkPath(pPath, [&](const std::string& Dir) {
            Unresolved = FillCmdPaths(Dir.c_str());
            return Unresolved != 0;
        });
    if (pPath) PutMem(pPath);

    // The variable keeps its storage for the rest of the run (putenv).
    // Without a shell directory there is nothing sensible to put there;
    // SysCmd then stops at the first command like for any missing program.
    if (ComList[CMD_SH].pDir) {
        static char* pShellVar = nullptr;
        char* pOld = pShellVar;
        pShellVar = SaveStr("SHELL=%s/%s ", ComList[CMD_SH].pDir, ComList[CMD_SH].pCmd);
        putenv(pShellVar);
        if (pOld) PutMem(pOld);
    }

    if (flUseLog) {
        flSysCmdLog = 1;
        PutLogMsg("initializing system\n");
    }
}

int FillCmdPaths(const char* pDirectory) {
    if (!pDirectory) return 1;
    char* pList = GetDirFileList(pDirectory);
    if (!pList) return 1;
    int Unresolved = 0;
    for (int i = 2; ComList[i].pCmd && ComList[i].pCmd[0]; i++) {
        if (ComList[i].pDir) continue;
        if (FindToken(ComList[i].pCmd, pList))
            ComList[i].pDir = SaveStr_(pDirectory);
        else
            Unresolved = 1;
    }
    PutMem(pList);
    return Unresolved;
}

int FillCmdPath(int Index) {
    if (!SysCmdValidRow(Index)) return 0;
    if (ComList[Index].pDir) return 1;
    if (!FullSearchPath) {
        char* pPath = GetEnv("PATH");
        BuildFullSearchPath(pPath);
        if (pPath) PutMem(pPath);
    }
    const char* pWord = ComList[Index].pCmd;
    WalkPath(FullSearchPath, [&](const std::string& Dir) {
        if (FindFile(Dir.c_str(), pWord)) {
            ComList[Index].pDir = SaveStr_(Dir.c_str());
            return false;
        }
        return true;
    });
    return ComList[Index].pDir != nullptr;
}

// Resolves the row on first use while lazy resolution is on.
static void LazyResolve(int Index) {
    if (flInitSysCmd && SysCmdValidRow(Index) && !ComList[Index].pDir) FillCmdPath(Index);
}

int TestCmd(int Index) {
    if (!SysCmdValidRow(Index)) return 0;
    LazyResolve(Index);
    return ComList[Index].pDir != nullptr;
}

char* GetCmd(int Index) {
    if (!SysCmdValidRow(Index)) return nullptr;
    LazyResolve(Index);
    const SysCmdRow& R = ComList[Index];
    if (!R.pDir) return nullptr;
    return SaveStr("%s/%s %s", R.pDir, R.pCmd, R.pFlags);
}

char* GetCmdNoFlags(int Index) {
    if (!SysCmdValidRow(Index)) return nullptr;
    LazyResolve(Index);
    const SysCmdRow& R = ComList[Index];
    if (!R.pDir) return nullptr;
    return SaveStr("%s/%s", R.pDir, R.pCmd);
}

// ---------------------------------------------------------------------------
// command execution

// Runs the text with the command interpreter.  Result 0 when the command
// exited normally with status 0; otherwise non-zero, with a description of
// the failure in Why.
//
// A table command reads <sh> -c "<program> <flags> <arguments and redirection>".
// When nothing between the double quotes is special to the outer shell
// ($, `, \, ") and the shell's path is a plain word, the outer shell would
// only hand that text on, unchanged, to <sh> -c: then <sh> is started
// directly with it, the way system() starts a shell, which saves a shell
// per command.  Anything else goes to /bin/sh -c as it stands, as system() would.
static bool PlainWord(const std::string& W) {
    if (W.empty()) return false;
    for (unsigned char C : W)
        if (!isalnum(C) && !strchr("/._+-", C)) return false;
    return true;
}

// "<Shell> -c <Inner>" as system() runs it, with one difference in the
// signals: SIGINT and SIGQUIT that the caller leaves at their default are
// ignored until the command has ended, as system() does; one the caller
// catches keeps its handler, so that a Ctrl-C of the terminal's whole group
// reaches the caller however the command ends (a command that catches it
// and exits, or one that has just exited, would otherwise take it along).
// The command starts with both at their default unless the caller ignores
// them.  A command ended by SIGINT raises SIGINT in the caller afterwards.
static int SpawnShell(const char* Shell, const std::string& Inner) {
    struct sigaction Ignore {}, OldInt {}, OldQuit {};
    Ignore.sa_handler = SIG_IGN;
    sigemptyset(&Ignore.sa_mask);
    sigaction(SIGINT, nullptr, &OldInt);
    sigaction(SIGQUIT, nullptr, &OldQuit);
    const bool IgnoreInt = OldInt.sa_handler == SIG_DFL, IgnoreQuit = OldQuit.sa_handler == SIG_DFL;
    if (IgnoreInt) sigaction(SIGINT, &Ignore, nullptr);
    if (IgnoreQuit) sigaction(SIGQUIT, &Ignore, nullptr);
    sigset_t Child, OldMask;
    sigemptyset(&Child);
    sigaddset(&Child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &Child, &OldMask);

    posix_spawnattr_t Attr;
    posix_spawnattr_init(&Attr);
    sigset_t Defaults;
    sigemptyset(&Defaults);
    if (OldInt.sa_handler != SIG_IGN) sigaddset(&Defaults, SIGINT);
    if (OldQuit.sa_handler != SIG_IGN) sigaddset(&Defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&Attr, &Defaults);
    posix_spawnattr_setsigmask(&Attr, &OldMask);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string Arg0 = "sh", Arg1 = "-c", Arg2 = Inner;
    char* Argv[] = {&Arg0[0], &Arg1[0], &Arg2[0], nullptr};
    pid_t Pid = -1;
    int Err = posix_spawn(&Pid, Shell, nullptr, &Attr, Argv, environ);
    posix_spawnattr_destroy(&Attr);

    int Status = -1;
    if (Err == 0) {
        while (waitpid(Pid, &Status, 0) == -1) {
            if (errno != EINTR) {
                Status = -1;
                break;
            }
        }
    } else {
        errno = Err;
    }
    int Saved = errno;
    if (IgnoreInt) sigaction(SIGINT, &OldInt, nullptr);
    if (IgnoreQuit) sigaction(SIGQUIT, &OldQuit, nullptr);
    sigprocmask(SIG_SETMASK, &OldMask, nullptr);
    if (Status != -1 && WIFSIGNALED(Status) && WTERMSIG(Status) == SIGINT) raise(SIGINT);
    errno = Saved;
    return Status;
}

int SysCmdShell(const char* pText) {
    if (!pText) return 1;  // a shell is there to be had, as system(NULL) says
    fflush(stdout);
    fflush(stderr);
    return SpawnShell("/bin/sh", pText);
}

static int RunShell(const std::string& Text, std::string& Why, const std::string& Shell = std::string(),
                    size_t InnerFrom = 0) {
    fflush(stdout);
    fflush(stderr);
    errno = 0;
    int Status;
    std::string Inner;
    bool Direct = !Shell.empty() && PlainWord(Shell) && Text.size() > InnerFrom && Text.back() == '"';
    if (Direct) {
        Inner = Text.substr(InnerFrom, Text.size() - InnerFrom - 1);
        Direct = Inner.find_first_of("$`\\\"") == std::string::npos;
    }
    Status = Direct ? SpawnShell(Shell.c_str(), Inner) : SpawnShell("/bin/sh", Text);
    if (Status == -1) {
        int Err = errno ? errno : ECHILD;
        Why = strerror(Err);
        return Err;
    }
    if (WIFEXITED(Status)) {
        int Code = WEXITSTATUS(Status);
        if (Code == 0) return 0;
        Why = "command failed with exit status " + std::to_string(Code);
        return Code;
    }
    if (WIFSIGNALED(Status)) {
        int Sig = WTERMSIG(Status);
        Why = "command killed by signal " + std::to_string(Sig);
        return 128 + Sig;
    }
    Why = "command ended abnormally";
    return 255;
}

static void Settle(int Index) {
    const SysCmdRow& R = ComList[Index];
    if (R.Settle == -1) {
        int Found = 0;
        for (int Try = 0; Try <= 10; Try++) {
            char* pIds = GetSysPsIdList(R.pCmd);
            if (pIds) {
                PutMem(pIds);
                Found = 1;
                break;
            }
            if (Try == 10) break;
            sleep(1);
        }
        if (!Found) PutLogMsg("ERROR: Time out for command %s\n", R.pCmd);
    } else if (R.Settle > 0) {
        unsigned Left = static_cast<unsigned>(R.Settle);
        while (Left > 0) Left = sleep(Left);
    }
}

void (*pfnSysCmdFatal)(void) = nullptr;
void (*pfnSysCmdSafePoint)(void) = nullptr;

namespace {
// The error output of one command: a file made for it alone (mkstemp), read
// back after the command, added to the log and removed.
struct ErrorCapture {
    std::string Path;
    int Fd = -1;
    bool KeepForLog = true;

    bool Open() {
        const char* pTmp = "/tmp";
        std::string Name = std::string(pTmp) + "/" + (my_name ? my_name : "syscmd") + ".err.XXXXXX";
        std::vector<char> Buf(Name.begin(), Name.end());
        Buf.push_back('\0');
        Fd = mkstemp(Buf.data());
        if (Fd < 0) return false;
        Path = Buf.data();
        if (!PlainWord(Path)) {  // a program name the shell would read otherwise
            unlink(Path.c_str());
            close(Fd);
            Fd = -1;
            return false;
        }
        return true;
    }

    // The last lines of what the command wrote (at most three, each cut to
    // 200 characters, control characters shown as "?"), each ending in a
    // line feed.
    std::string Finish() {
        std::vector<std::string> Last;
        if (Fd < 0) return std::string();
        std::string All;
        char Chunk[4096];
        ssize_t N;
        while ((N = read(Fd, Chunk, sizeof Chunk)) > 0) {
            All.append(Chunk, static_cast<size_t>(N));
            if (All.size() > 65536) All.erase(0, All.size() - 65536);
        }
        close(Fd);
        unlink(Path.c_str());
        Fd = -1;
        if (KeepForLog && !All.empty()) PutLogMsg("%s%s", All.c_str(), All.back() == '\n' ? "" : "\n");
        size_t End = All.size();
        while (Last.size() < 3 && End > 0) {
            while (End > 0 && (All[End - 1] == '\n' || All[End - 1] == '\r')) End--;
            if (End == 0) break;
            size_t Start = All.rfind('\n', End - 1);
            Start = Start == std::string::npos ? 0 : Start + 1;
            std::string Line = All.substr(Start, std::min<size_t>(End - Start, 200));
            for (char& C : Line)
                if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f) C = '?';
            Last.insert(Last.begin(), Line);
            End = Start;
        }
        std::string Joined;
        for (const std::string& Line : Last) Joined += Line + "\n";
        return Joined;
    }
    ~ErrorCapture() {
        if (Fd >= 0) {
            close(Fd);
            unlink(Path.c_str());
        }
    }
};
}  // namespace

void SysCmdDot(void) {
    fputs(".", stdout);
    fflush(stdout);
    flSysCmdDotOpen = 1;
}

void SysCmdEndDots(void) {
    if (flSysCmdDotOpen) printf("\n");
    flSysCmdDotOpen = 0;
}

void SysCmdFatalExit(const char* pWhy, const char* pCommand, const char* pSaid) {
    SysCmdEndDots();  // the message on a line of its own, after the dots
    printf("%s: %s\n", common_035, pWhy ? pWhy : "");
    printf("%s: %s\n", common_035, pCommand ? pCommand : "");
    for (const char* p = pSaid; p && *p;) {
        const char* pEnd = strchr(p, '\n');
        const size_t Len = pEnd ? static_cast<size_t>(pEnd - p) : strlen(p);
        printf("%s:   %.*s\n", common_035, static_cast<int>(Len), p);
        p += Len + (pEnd ? 1 : 0);
    }
    fflush(stdout);
    static bool Ending = false;  // a failure while the handler cleans up
    if (pfnSysCmdFatal && !Ending) {
        Ending = true;
        pfnSysCmdFatal();
    }
    exit(1);
}

int SysCmd(int Index, int Mode, const char* pFormat, ...) {
    if (pfnSysCmdSafePoint) pfnSysCmdSafePoint();
    int Logged = Index > 0;
    if (Index < 0) Index = Index < -SYSCMD_LAST ? SYSCMD_LAST + 1 : -Index;  // no overflow at INT_MIN
    if (Index > SYSCMD_LAST) {
        // Not a row of the table: nothing can be located for it.
        SysCmdUnresolved(("#" + std::to_string(Index)).c_str());
    }

    if (flInitSysCmd && Index >= 2) {
        LazyResolve(Index);
        LazyResolve(CMD_SH);
    }

    std::string Text, Shell;
    size_t InnerFrom = 0;
    if (Index >= 2) {
        const SysCmdRow& R = ComList[Index];
        if (!R.pDir) SysCmdUnresolved(R.pCmd);
        if (!ComList[CMD_SH].pDir) SysCmdUnresolved(ComList[CMD_SH].pCmd);
        Shell = std::string(ComList[CMD_SH].pDir) + "/" + ComList[CMD_SH].pCmd;
        Text = Shell + " -c \"";
        InnerFrom = Text.size();
        Text += std::string(R.pDir) + "/" + R.pCmd + " " + R.pFlags + " ";
    }

    va_list Args;
    va_start(Args, pFormat);
    Text += SysCmdVFormat(pFormat, Args);
    va_end(Args);

    int Reporting = Mode == SYSCMD_WARN || Mode == SYSCMD_FATAL;
    if (Logged && flSysCmdLog && Reporting) {
        SysCmdDot();
        PutLogMsg("%s\n", Text.c_str());
    }
    // The command as a person would type it, for the failure's message.
    const std::string Shown = Text.substr(InnerFrom);

    ErrorCapture Errors;
    if (Mode == SYSCMD_QUIET) {
        Text += " 1>/dev/null 2>/dev/null";
    } else if (Logged && Reporting) {
        std::string Log = std::string("/tmp/") + (my_name ? my_name : "") + ".log";
        const bool ToLog = flUseLog && my_name && SysCmdLogReady(Log.c_str());
        Text += ToLog ? " 1>>" + Log : std::string(" 1>>/dev/null");
        // Error output goes to a file of this run's own first, so that a
        // failure can quote it; then it is added to the log.
        if (Errors.Open())
            Text += " 2>>" + Errors.Path;
        else
            Text += ToLog ? " 2>>" + Log : std::string(" 2>>/dev/null");
        if (!ToLog) Errors.KeepForLog = false;
    }
    if (Index >= 2) Text += "\"";

    std::string Why;
    int Result = RunShell(Text, Why, Shell, InnerFrom);
    const std::string Said = Errors.Finish();
    if (pfnSysCmdSafePoint) pfnSysCmdSafePoint();

    if (Result != 0 && Reporting) {
        const char* pWord = Mode == SYSCMD_FATAL ? common_035 : "WARNING_MSG";
        // The log holds the command and its output just above.
        PutLogMsg("%s: %s\n", pWord, Why.c_str());
        if (Mode == SYSCMD_FATAL) SysCmdFatalExit(Why.c_str(), Shown.c_str(), Said.c_str());
    }

    if (Index >= 2) Settle(Index);
    return Result;
}
