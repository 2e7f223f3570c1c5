// Tests of the system command layer: the command table and its resolution,
// command execution with modes, log lines, redirections and settle times,
// output capture, the probes and the directory listings.
#include "scratch.h"
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MemMgr.h"
#include "SysCmd.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, the same as an empty file, so tests for which
// the difference matters ask fs::exists as well.
std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. The explicit chmod makes the mode independent of the umask, and an existing file
// is truncated and rewritten.
void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode = 0644) {
    std::ofstream(Path, std::ios::binary) << Text;
    chmod(Path.c_str(), Mode);
}

// Collecting into a set drops order and duplicates, which suits listings whose order depends on
// the system. A null pointer counts as no words.
std::set<std::string> Words(const char* p) {
    std::set<std::string> W;
    std::istringstream In(p ? p : "");
    std::string s;
    while (In >> s) W.insert(s);
    return W;
}

// The defaults tell the endings apart: Code stays -1 unless the child exited, and Signal stays 0
// unless a signal ended it.
struct Child {
    bool Exited = false;
    int Code = -1;
    int Signal = 0;
    std::string Out, Err;
};

// Runs Fn in a forked child whose standard output and error go to files;
// the child ends with Fn's result unless Fn ends the process itself.
Child RunInChild(const std::string& Scratch, const std::function<int()>& Fn) {
    std::string OutPath = Scratch + "/.child.out", ErrPath = Scratch + "/.child.err";
    // Text still buffered at the fork would be copied into the child and flushed there a second
    // time, into the captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t Pid = fork();
    if (Pid == 0) {
        int Fo = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int Fe = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Redirecting the descriptors, not just the stdio streams, also captures what programs
        // started by the child print, since they inherit 1 and 2.
        dup2(Fo, 1);
        dup2(Fe, 2);
        close(Fo);
        close(Fe);
        // Fn sees the globals as the test prepared them, but its changes to them stay in the
        // child. What the parent can check is the status, the two output files and anything else
        // on disk, such as the log.
        int Rc = Fn();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test program,
        // and also the stdio flush, which is why both streams are flushed by hand above. The
        // parent sees just the low eight bits of Rc.
        _exit(Rc);
    }
    Child C;
    int Status = 0;
    waitpid(Pid, &Status, 0);
    C.Exited = WIFEXITED(Status);
    if (C.Exited) C.Code = WEXITSTATUS(Status);
    if (WIFSIGNALED(Status)) C.Signal = WTERMSIG(Status);
    C.Out = ReadAll(OutPath);
    C.Err = ReadAll(ErrPath);
    return C;
}

// The steady clock does not jump when the system time is set, so the measured settle times can't
// be falsified by that.
double Seconds(const std::function<void()>& Fn) {
    auto T0 = std::chrono::steady_clock::now();
    Fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// A short process name of this test process, unique among parallel tests.
std::string UniqueName(const char* Prefix) { return Prefix + std::to_string(getpid() % 10000000); }

// Gives each test its own scratch directory and log name, and a command table in which no row has
// a directory yet. The table, the search path and the flags are globals of the code under test, so
// SetUp copies the table and PATH, tests change them freely, and TearDown puts them back.
class SysCmdTest : public ::testing::Test {
protected:
    std::string Dir, Name, Log;
    std::vector<SysCmdRow> SavedTable;
    std::string SavedPath;
    bool HadPath = false;
    // Processes that TearDown kills and reaps. A test that reaps them itself must clear this list.
    std::vector<pid_t> Started;

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer that
        // lives as long as Tmpl is used.
        std::string Tmpl_s = ScratchTemplate("t_syscmd_XXXXXX"); char* Tmpl = &Tmpl_s[0];
        ASSERT_NE(mkdtemp(Tmpl), nullptr);
        Dir = Tmpl;
        Name = std::string("t_syscmd_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               "_" + std::to_string(getpid());
        // The tests set my_name and then read the log here, so this path has to agree with the one
        // the code under test builds from that name. Test name and process id keep parallel runs
        // out of each other's log.
        Log = "/tmp/" + Name + ".log";
        my_name = SaveStr_(Name.c_str());
        flUseLog = 1;
        // Whole rows are copied because tests replace command words and settle times as well as
        // directories.
        SavedTable.assign(ComList, ComList + SYSCMD_ROWS);
        for (SysCmdRow& R : ComList) R.pDir = nullptr;
        // With this flag at 1 a row is looked up on first use. InitSysCmdList sets it to 0, and
        // from then on a row without a directory stays unresolved.
        flInitSysCmd = 1;
        flSysCmdLog = 0;
        // Null makes the next lookup compose the search path from the PATH that the test has set
        // by then.
        FullSearchPath = nullptr;
        const char* p = getenv("PATH");
        // An unset PATH and an empty one are different cases, so the flag records which it was.
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        HadPath = p != nullptr;
        if (p) SavedPath = p;
    }

    void TearDown() override {
        for (pid_t P : Started) {
            // The kill has to come first: the started copies sleep for 60 seconds, and waitpid
            // would block that long.
            kill(P, SIGKILL);
            waitpid(P, nullptr, 0);
        }
        // Needed before the next test reads the table, as a test may leave a pCmd that points into
        // one of its local strings.
        std::copy(SavedTable.begin(), SavedTable.end(), ComList);
        // The saved copy was taken before SetUp cleared the directories, so it may bring old ones
        // back.
        for (SysCmdRow& R : ComList) R.pDir = nullptr;
        flInitSysCmd = 1;
        flSysCmdLog = 0;
        FullSearchPath = nullptr;
        flUseLog = 0;
        if (HadPath)
            setenv("PATH", SavedPath.c_str(), 1);
        else
            unsetenv("PATH");
        // The result is ignored because tests without logging leave no file. The log lies outside
        // Dir, so remove_all would not reach it.
        unlink(Log.c_str());
        std::error_code Ec;
        fs::remove_all(Dir, Ec);
    }

    // A failing mkdir is ignored on purpose of repeated use: StartNamed and StandIn both ask for
    // "bin" each time they run.
    std::string Sub(const std::string& Name_) {
        std::string P = Dir + "/" + Name_;
        mkdir(P.c_str(), 0755);
        return P;
    }

    // Mostly used after InitSysCmdList to drop its first line, so that the log can be compared in
    // full. A missing log is not created.
    void ClearLog() { truncate(Log.c_str(), 0); }

    // Starts a copy of sleep under the given name; returns its pid.
    pid_t StartNamed(const std::string& ProcName) {
        // Linux takes the process name from the executed file, so the program is copied under the
        // wanted name. It keeps 15 characters of it; UniqueName adds at most seven digits, so "ka"
        // with digits and a final "x" has at most 10.
        std::string Bin = Sub("bin") + "/" + ProcName;
        // A second instance runs from the same file. Copying again would fail, since copy_file
        // refuses an existing target by default.
        if (!fs::exists(Bin)) fs::copy_file("/bin/sleep", Bin);
        pid_t Pid = fork();
        if (Pid == 0) {
            // Without this the sleeping copy would hold the test's own output open for as long as
            // it lives.
            int Null = open("/dev/null", O_RDWR);
            dup2(Null, 1);
            dup2(Null, 2);
            execl(Bin.c_str(), ProcName.c_str(), "60", static_cast<char*>(nullptr));
            // Reached when execl fails. The child must end here, or it would go on running the
            // test as a second process.
            _exit(127);
        }
        Started.push_back(Pid);
        // Wait until it shows in the process table under its name.
        for (int i = 0; i < 100; i++) {
            // Between fork and exec the child still bears the test program's name, so a probe made
            // too early would miss it. The loop tries up to 100 times with 50 ms between, about 5
            // seconds, and then returns the pid anyway.
            char* pIds = GetSysPsIdList(ProcName.c_str());
            if (pIds) {
                PutMem(pIds);
                break;
            }
            usleep(50000);
        }
        return Pid;
    }

    // A stand-in program for a row: prints its arguments on both outputs and
    // fails with status 3 when the first argument is "fail".
    void StandIn(int Index, const char* Word = nullptr) {
        // Call this after InitSysCmdList, so that the directory set here replaces the resolved
        // one. Without Word the script takes the row's own command word as its file name.
        std::string Bin = Sub("bin");
        if (Word) ComList[Index].pCmd = SaveStr_(Word);
        // The script prints $*, which joins the arguments with single blanks: "p  q" arrives as
        // two arguments and shows as "p q". The out: and err: prefixes tell the two streams apart
        // once both are in the log.
        WriteFile(Bin + "/" + ComList[Index].pCmd,
                  "#!/bin/sh\necho \"out:$*\"\necho \"err:$*\" >&2\n[ \"$1\" = fail ] && exit 3\nexit 0\n", 0755);
        ComList[Index].pDir = SaveStr_(Bin.c_str());
    }
};

// ---------------------------------------------------------------------------
// the command table

TEST_F(SysCmdTest, TableShape) {
    // Rows 0 and 1 have an empty word because the caller passes the entire command as text. The
    // null word in row 82 ends the table, which leaves 2 to 81 for programs.
    EXPECT_STREQ(ComList[0].pCmd, "");
    EXPECT_STREQ(ComList[1].pCmd, "");
    EXPECT_EQ(ComList[82].pCmd, nullptr);
    for (int i = 2; i <= 81; i++) EXPECT_TRUE(ComList[i].pCmd && *ComList[i].pCmd) << i;
    // Samples that pin index, word and flags together, so that an inserted or removed row shows up
    // as a shift. Rows without flags hold an empty string, not null, as the string comparison
    // requires.
    struct {
        int Index;
        const char *Word, *Flags;
        int Settle;
    } Rows[] = {{2, "cancel", "", 2},  {9, "cp", "-p", 0},      {10, "cp", "-pr", 0},   {14, "eject", "-f", 1},
                {15, "eject", "-q", 1}, {24, "kill", "-KILL", 0}, {25, "mv", "-f", 0},    {26, "mkdir", "-p", 0},
                {29, "rm", "-f", 0},    {30, "rm", "-rf", 0},     {31, "sh", "", 0},      {33, "tar", "cvfp", 0},
                {34, "tar", "xvfp", 0}, {41, "du", "-s", 0},      {55, "ps", "-ace", 0},  {57, "df", "", 0},
                {58, "lpq", "-P", 0},   {79, "startsrc", "", 1},  {81, "lssrc", "", 0}};
    for (auto& R : Rows) {
        EXPECT_STREQ(ComList[R.Index].pCmd, R.Word) << R.Index;
        EXPECT_STREQ(ComList[R.Index].pFlags, R.Flags) << R.Index;
        EXPECT_EQ(ComList[R.Index].Settle, R.Settle) << R.Index;
    }
    // Every row with default flags, and every row that waits after its
    // command; all other rows have neither.
    std::set<int> Flagged, Waiting;
    for (int i = 0; i <= 81; i++) {
        if (ComList[i].pFlags && *ComList[i].pFlags) Flagged.insert(i);
        if (ComList[i].Settle) Waiting.insert(i);
        // The value -1 asks for a wait until the process shows up. No row has it by default; the
        // settle tests set it themselves.
        EXPECT_NE(ComList[i].Settle, -1) << i;
    }
    EXPECT_EQ(Flagged, (std::set<int>{9, 10, 14, 15, 24, 25, 26, 29, 30, 33, 34, 41, 55, 58}));
    EXPECT_EQ(Waiting, (std::set<int>{2, 14, 15, 19, 21, 22, 44, 46, 47, 48, 49, 50, 51, 52, 53, 54, 60, 61, 62,
                                      65, 66, 79}));
    for (int i : Waiting) EXPECT_EQ(ComList[i].Settle, i == 2 ? 2 : 1) << i;
}

TEST_F(SysCmdTest, PathUnsetSearchesOnlyBuiltInList) {
    // This directory is never put in any search path, so finding checkpc there would mean the
    // search had left the built-in list.
    std::string Extra = Sub("extra");
    WriteFile(Extra + "/checkpc", "#!/bin/sh\n", 0755);
    unsetenv("PATH");
    InitSysCmdList();
    // The path is the built-in list, a colon and the value of PATH. With PATH unset nothing
    // follows the last colon.
    EXPECT_STREQ(FullSearchPath, "/usr/sbin:/usr/bin:/bin:/sbin:/etc:/usr/etc:");
    EXPECT_EQ(flInitSysCmd, 0);
    EXPECT_STREQ(ComList[9].pDir, "/usr/bin");
    EXPECT_EQ(ComList[42].pDir, nullptr);
    EXPECT_FALSE(TestCmd(42));  // no lazy search after the start-up resolution
    EXPECT_EQ(GetCmd(42), nullptr);
}

TEST_F(SysCmdTest, SearchOrderBuiltInFirstThenPathInOrder) {
    std::string A = Sub("a"), B = Sub("b"), C = Sub("c");
    WriteFile(A + "/cp", "#!/bin/sh\n", 0755);       // shadowed by /usr/bin/cp
    WriteFile(A + "/checkpc", "not executable\n");    // any entry type resolves
    WriteFile(B + "/checkpc", "#!/bin/sh\n", 0755);  // later in PATH: loses
    mkdir((B + "/lpd").c_str(), 0755);                // a directory also resolves
    WriteFile(C + "/cancel", "#!/bin/sh\n", 0755);
    // /bin stands first in PATH, yet cp still resolves to /usr/bin, because the built-in list is
    // searched before PATH and names /usr/bin ahead of /bin.
    setenv("PATH", ("/bin:" + A + ":" + B + ":" + C + "/").c_str(), 1);
    InitSysCmdList();
    EXPECT_STREQ(ComList[9].pDir, "/usr/bin");
    EXPECT_STREQ(ComList[10].pDir, "/usr/bin");
    EXPECT_STREQ(ComList[42].pDir, A.c_str());
    EXPECT_STREQ(ComList[43].pDir, B.c_str());
    // The trailing slash given in PATH is kept, so the stored directory is not normalised.
    EXPECT_STREQ(ComList[2].pDir, (C + "/").c_str());  // the component as written
    EXPECT_EQ(std::string(FullSearchPath), std::string(SearchPaths) + ":" + getenv("PATH"));
    char* p = GetCmd(42);
    // GetCmd joins directory, slash, word, one blank and the flags. Row 42 has no flags, so the
    // text ends in the blank. The caller releases it with PutMem.
    EXPECT_EQ(std::string(p), A + "/checkpc ");
    PutMem(p);
}

TEST_F(SysCmdTest, InitSetsShellAndStartsLog) {
    // Old text is planted to show that initialisation starts the log afresh and does not append to
    // it.
    WriteFile(Log, "old contents of an earlier run\n");
    InitSysCmdList();
    ASSERT_NE(ComList[31].pDir, nullptr);
    // SHELL gets the same form as GetCmd returns. Row 31 has empty flags, hence the blank at the
    // end.
    EXPECT_EQ(std::string(getenv("SHELL")), std::string(ComList[31].pDir) + "/sh ");
    EXPECT_EQ(flSysCmdLog, 1);
    EXPECT_EQ(ReadAll(Log), "initializing system\n");
}

TEST_F(SysCmdTest, InitWithoutLogging) {
    // Has to be cleared before InitSysCmdList, which decides by it whether to start the log and
    // turn on flSysCmdLog.
    flUseLog = 0;
    InitSysCmdList();
    EXPECT_EQ(flSysCmdLog, 0);
    EXPECT_FALSE(fs::exists(Log));
}

TEST_F(SysCmdTest, LazyResolutionAndQueries) {
    std::string A = Sub("a");
    WriteFile(A + "/checkpc", "#!/bin/sh\n", 0755);
    setenv("PATH", A.c_str(), 1);
    // InitSysCmdList has not run here, so the query itself does the lookup and also fills
    // FullSearchPath.
    EXPECT_TRUE(TestCmd(42));
    EXPECT_STREQ(ComList[42].pDir, A.c_str());
    EXPECT_EQ(std::string(FullSearchPath), std::string(SearchPaths) + ":" + A);
    EXPECT_FALSE(TestCmd(43));  // lpd is nowhere
    EXPECT_FALSE(TestCmd(0));
    EXPECT_FALSE(TestCmd(1));
    EXPECT_FALSE(TestCmd(82));

    // Row 9 shows the two forms: "/usr/bin/cp -p" with flags and "/usr/bin/cp" without. Row 37 has
    // no flags, so GetCmd leaves a blank at the end that GetCmdNoFlags does not. Rows that name no
    // located program give null from both.
    struct {
        int Index;
        const char* Cmd;       // GetCmd
        const char* NoFlags;   // GetCmdNoFlags
    } Cases[] = {{9, "/usr/bin/cp -p", "/usr/bin/cp"},
                 {37, "/usr/bin/whoami ", "/usr/bin/whoami"},
                 {30, "/usr/bin/rm -rf", "/usr/bin/rm"},
                 {43, nullptr, nullptr},
                 {82, nullptr, nullptr},
                 {0, nullptr, nullptr}};
    for (auto& C : Cases) {
        char* p = GetCmd(C.Index);
        char* q = GetCmdNoFlags(C.Index);
        if (C.Cmd) {
            ASSERT_NE(p, nullptr) << C.Index;
            EXPECT_STREQ(p, C.Cmd);
            EXPECT_STREQ(q, C.NoFlags);
        } else {
            EXPECT_EQ(p, nullptr) << C.Index;
            EXPECT_EQ(q, nullptr) << C.Index;
        }
        // For the unresolved rows both pointers are null, so PutMem has to accept null.
        PutMem(p);
        PutMem(q);
    }
}

TEST_F(SysCmdTest, FillCmdPathsReportsUnresolvedRows) {
    std::string A = Sub("a");
    // The result is a flag, not a count: it is 1 although far more than one row is unresolved.
    EXPECT_EQ(FillCmdPaths((Dir + "/missing").c_str()), 1);
    EXPECT_EQ(FillCmdPaths(A.c_str()), 1);
    // Give every program row an entry: then nothing stays unresolved.
    for (int i = 2; i <= 81; i++) WriteFile(A + "/" + ComList[i].pCmd, "");
    // The files just written are empty and not executable; an entry of the right name is enough to
    // resolve a row.
    EXPECT_EQ(FillCmdPaths(A.c_str()), 0);
    EXPECT_STREQ(ComList[81].pDir, A.c_str());
}

// ---------------------------------------------------------------------------
// command execution

TEST_F(SysCmdTest, ExampleLogLine) {
    InitSysCmdList();
    // Fixed directories make the expected log line the same on systems where sh and rm are found
    // elsewhere.
    ComList[31].pDir = SaveStr_("/bin");
    ComList[30].pDir = SaveStr_("/bin");
    std::string D = Sub("victim");
    WriteFile(D + "/file", "x");
    // SysCmd runs in a child because it prints a progress dot to standard output, which has to be
    // captured.
    Child C = RunInChild(Dir, [&] { return SysCmd(30, 1, " %s", D.c_str()); });
    EXPECT_TRUE(C.Exited);
    EXPECT_EQ(C.Code, 0);
    EXPECT_EQ(C.Out, ".");
    // Word, flags and arguments are joined by single blanks. The second blank after -rf is the one
    // that the format " %s" brings along.
    EXPECT_EQ(ReadAll(Log), "initializing system\n/bin/sh -c \"/bin/rm -rf  " + D + "\n");
    EXPECT_FALSE(fs::exists(D));
}

TEST_F(SysCmdTest, RedirectionsPerModeAndIndex) {
    InitSysCmdList();
    StandIn(20);  // lpr
    // Two blanks stand before x because row 20 has empty flags: one blank precedes the flags and
    // one follows them.
    std::string Line = std::string(ComList[31].pDir) + "/sh -c \"" + ComList[20].pDir + "/lpr  x\n";
    // Under index 0 or 1 the table adds nothing, so the full command is the text, and it is logged
    // without the shell prefix.
    std::string Free = std::string(ComList[20].pDir) + "/lpr x";
    // Mode 0 discards output. Modes 1 and 2 print a dot and send the command line and both outputs
    // to the log. A negative index turns off dot, line and redirection for the same row, and mode
    // 3 does so for a positive one. Index 1 behaves like a logged row and index 0 like an unlogged
    // one.
    struct {
        int Index, Mode;
        std::string Dot, LogText, Out, Err;
    } Cases[] = {
        {20, 0, "", "", "", ""},
        {-20, 0, "", "", "", ""},
        {20, 1, ".", Line + "out:x\nerr:x\n", "", ""},
        {20, 2, ".", Line + "out:x\nerr:x\n", "", ""},
        {-20, 1, "", "", "out:x\n", "err:x\n"},
        {-20, 2, "", "", "out:x\n", "err:x\n"},
        {20, 3, "", "", "out:x\n", "err:x\n"},
        {1, 1, ".", Free + "\nout:x\nerr:x\n", "", ""},
        {1, 2, ".", Free + "\nout:x\nerr:x\n", "", ""},
        {0, 1, "", "", "out:x\n", "err:x\n"},
        {0, 0, "", "", "", ""},
    };
    for (auto& K : Cases) {
        // Each case is compared with the complete log, so text from the case before must be gone.
        ClearLog();
        Child C = RunInChild(Dir, [&] {
            return K.Index >= 2 || K.Index <= -2 ? SysCmd(K.Index, K.Mode, "%s", "x")
                                                 : SysCmd(K.Index, K.Mode, "%s", Free.c_str());
        });
        SCOPED_TRACE("index " + std::to_string(K.Index) + " mode " + std::to_string(K.Mode));
        EXPECT_EQ(C.Code, 0);
        EXPECT_EQ(C.Out, K.Dot + K.Out);
        EXPECT_EQ(C.Err, K.Err);
        EXPECT_EQ(ReadAll(Log), K.LogText);
    }
}

TEST_F(SysCmdTest, WithoutLogOutputOfLoggedModesIsDiscarded) {
    flUseLog = 0;
    InitSysCmdList();
    StandIn(20);
    // The exit status is the sum of both results, so 0 means that both commands succeeded. The
    // empty output also shows that no dots are printed when there is no log.
    Child C = RunInChild(Dir, [&] { return SysCmd(20, 1, "x") + SysCmd(20, 2, "x"); });
    EXPECT_EQ(C.Code, 0);
    EXPECT_EQ(C.Out, "");
    EXPECT_EQ(C.Err, "");
    EXPECT_FALSE(fs::exists(Log));
}

TEST_F(SysCmdTest, FatalFailureOfRealCommandEndsRun) {
    InitSysCmdList();
    ClearLog();
    std::string Target = Sub("target");
    Child C = RunInChild(Dir, [&] {
        // Mode 2 ends the process with status 1 when the command fails. A return would show up as
        // 42.
        SysCmd(9, 2, "%s/missing %s", Dir.c_str(), Target.c_str());
        return 42;  // not reached
    });
    EXPECT_TRUE(C.Exited);
    EXPECT_EQ(C.Code, 1);
    // On a line of its own after the dots: the status, then the command and
    // the last of its error output, so that a person sees what failed and
    // why without opening the log.
    const std::string Cp = std::string(ComList[9].pDir) + "/cp";
    EXPECT_EQ(C.Out, ".\nERROR: command failed with exit status 1\nERROR: " + Cp + " -p " + Dir + "/missing " +
                         Target + "\nERROR:   " + Cp + ": cannot stat '" + Dir +
                         "/missing': No such file or directory\n");
    // The log holds the command line first, then cp's message, then the report. The ends are
    // compared exactly and the middle just for the file name.
    std::string L = ReadAll(Log);
    std::string First = std::string(ComList[31].pDir) + "/sh -c \"" + ComList[9].pDir + "/cp -p " + Dir +
                        "/missing " + Target + "\n";
    EXPECT_EQ(L.substr(0, First.size()), First);
    EXPECT_NE(L.find("missing", First.size()), std::string::npos);  // cp's own message
    const std::string Report = "ERROR: command failed with exit status 1\n";
    // Without this check a shorter log would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(L.size(), Report.size());
    EXPECT_EQ(L.substr(L.size() - Report.size()), Report);
}

TEST_F(SysCmdTest, NegativeIndexFatalStillEndsRunAndReports) {
    InitSysCmdList();
    ClearLog();
    std::string Out = Dir + "/joined";
    // Index -3 runs row 3, cat, without dot, log line or redirection. The >> in the text still
    // works because a shell interprets it.
    Child C = RunInChild(Dir, [&] { return SysCmd(-3, 2, "%s/nothing >> %s", Dir.c_str(), Out.c_str()); });
    EXPECT_EQ(C.Code, 1);
    // No line quotes cat's message, unlike in the test before: it went straight to standard error
    // and was not captured.
    EXPECT_EQ(C.Out, "ERROR: command failed with exit status 1\nERROR: " + std::string(ComList[3].pDir) +
                         "/cat  " + Dir + "/nothing >> " + Out + "\n");  // no dot
    EXPECT_NE(C.Err.find("nothing"), std::string::npos);              // cat's message is not redirected
    EXPECT_EQ(ReadAll(Log), "ERROR: command failed with exit status 1\n");
}

TEST_F(SysCmdTest, FailureJudgedByTheCommandItself) {
    InitSysCmdList();
    ClearLog();
    StandIn(20);
    errno = EINTR;  // a stale error number must not matter
    // These calls run in the test process itself, since mode 1 returns the failure to the caller
    // and does not end the run.
    EXPECT_EQ(SysCmd(20, 1, "fail"), 3);
    errno = 0;
    EXPECT_EQ(SysCmd(1, 1, "exit 7"), 7);
    // The shell kills itself here. Death by a signal is returned as 128 plus its number, so signal
    // 9 gives 137.
    EXPECT_EQ(SysCmd(1, 1, "kill -9 $$"), 128 + 9);
    EXPECT_EQ(SysCmd(1, 0, "exit 5"), 5);  // quiet: failure returned, not reported
    EXPECT_EQ(SysCmd(20, 1, "ok"), 0);
    std::string L = ReadAll(Log);
    std::string Sh = std::string(ComList[31].pDir) + "/sh -c \"" + ComList[20].pDir + "/lpr  ";
    // Free commands appear as bare text and table commands with the shell prefix. "exit 5" leaves
    // no trace because it ran in mode 0.
    EXPECT_EQ(L, Sh + "fail\nout:fail\nerr:fail\nWARNING_MSG: command failed with exit status 3\n" +
                     "exit 7\nWARNING_MSG: command failed with exit status 7\n" +
                     "kill -9 $$\nWARNING_MSG: command killed by signal 9\n" + Sh + "ok\nout:ok\nerr:ok\n");
}

// A table command whose arguments hold text the outer shell acts on ($, `)
// still has it expanded by that shell; plain arguments reach the program as
// they are, and the program's own status is the result either way.
TEST_F(SysCmdTest, TableCommandsKeepTheOuterShellsExpansions) {
    InitSysCmdList();
    StandIn(20);
    // The variable is exported so that the shell started by SysCmd can expand it; "out:a xv b" in
    // the log proves that it did.
    setenv("KAVEL_T_WORD", "xv", 1);
    ClearLog();
    EXPECT_EQ(SysCmd(20, 1, "a $KAVEL_T_WORD `echo b`"), 0);
    EXPECT_EQ(SysCmd(20, 1, "p  q"), 0);
    EXPECT_EQ(SysCmd(20, 1, "fail $KAVEL_T_WORD"), 3);
    EXPECT_EQ(SysCmd(20, 1, "fail plain"), 3);
    unsetenv("KAVEL_T_WORD");
    std::string L = ReadAll(Log);
    EXPECT_NE(L.find("out:a xv b\n"), std::string::npos) << L;
    EXPECT_NE(L.find("out:p q\n"), std::string::npos) << L;
    EXPECT_NE(L.find("out:fail xv\n"), std::string::npos) << L;
    EXPECT_NE(L.find("out:fail plain\nerr:fail plain\nWARNING_MSG: command failed with exit status 3\n"),
              std::string::npos) << L;
}

// A command that cannot be located is a failure: status 1, never 0.
TEST_F(SysCmdTest, UnresolvedCommandEndsWithStatusOne) {
    unsetenv("PATH");
    InitSysCmdList();
    ClearLog();
    // Guards the premise: on a system that has checkpc in a built-in directory the rest of the
    // test would be meaningless.
    ASSERT_EQ(ComList[42].pDir, nullptr);
    Child C = RunInChild(Dir, [&] {
        SysCmd(42, 2, "%s", "-f");
        return 42;
    });
    EXPECT_TRUE(C.Exited);
    EXPECT_EQ(C.Code, 1);
    EXPECT_EQ(C.Err, "ERROR: unable to locate system command 'checkpc'\n");
    EXPECT_EQ(C.Out, "");
    EXPECT_EQ(ReadAll(Log), "");  // nothing run or logged

    Child R = RunInChild(Dir, [&] {
        // The capturing functions share this ending: an unlocated command stops the run and does
        // not pass for one without output.
        GetCmdResponse(42, nullptr, "%s", "");
        return 42;
    });
    EXPECT_EQ(R.Code, 1);
    EXPECT_EQ(R.Err, "ERROR: unable to locate system command 'checkpc'\n");

    // Indexes outside the table, of either sign, name no command either.
    for (int Index : {82, -82, 1000, INT_MIN}) {
        Child O = RunInChild(Dir, [&] {
            SysCmd(Index, 1, "%s", "x");
            return 42;
        });
        EXPECT_EQ(O.Code, 1) << Index;
        EXPECT_NE(O.Err.find("ERROR: unable to locate system command"), std::string::npos) << Index;
    }
    EXPECT_EQ(ReadAll(Log), "");
}

TEST_F(SysCmdTest, LazyResolutionInSysCmd) {
    std::string A = Sub("a");
    // The script writes to the file named by its first argument, so the test can tell that it ran
    // although mode 0 discards its output.
    WriteFile(A + "/checkpc", "#!/bin/sh\necho ran > \"$1\"\n", 0755);
    setenv("PATH", A.c_str(), 1);
    std::string Mark = Dir + "/mark";
    EXPECT_EQ(SysCmd(42, 0, "%s", Mark.c_str()), 0);
    EXPECT_EQ(ReadAll(Mark), "ran\n");
    // The row for sh was resolved along the way, although the caller named just row 42.
    EXPECT_NE(ComList[31].pDir, nullptr);
}

// Empty and relative components of PATH name the current directory, which
// may be anybody's: no program is ever taken from there, neither at start
// nor lazily; absolute components after them still count.
TEST_F(SysCmdTest, RelativePathEntriesAreNeverSearched) {
    std::string Cwd = Sub("cwd"), Abs = Sub("abs");
    mkdir((Cwd + "/rel").c_str(), 0755);
    WriteFile(Cwd + "/checkpc", "#!/bin/sh\n", 0755);
    WriteFile(Cwd + "/rel/pkgadd", "#!/bin/sh\n", 0755);
    WriteFile(Cwd + "/ypcat", "#!/bin/sh\n", 0755);
    WriteFile(Abs + "/ypcat", "#!/bin/sh\n", 0755);
    char Old[4096];
    ASSERT_NE(getcwd(Old, sizeof Old), nullptr);
    // The relative entries must really lead to matching programs from here. Otherwise a null
    // directory would only show that there was nothing to find.
    ASSERT_EQ(chdir(Cwd.c_str()), 0);
    struct Case {
        const char* Path;
        int Row;
        const char* Want;  // directory resolved, or nullptr
    };
    const std::string AbsDir = Abs;
    const Case Cases[] = {
        {"", 42, nullptr},                 // empty PATH
        {":", 42, nullptr},                // only empty components
        {".", 42, nullptr},                // the current directory
        {"rel", 44, nullptr},              // a directory below it
        {"./rel:", 44, nullptr},
        {"::.:", 59, nullptr},
        {nullptr, 59, AbsDir.c_str()},     // filled in below: ".:<abs>"
    };
    for (const Case& C : Cases) {
        std::string Path = C.Path ? C.Path : ".:" + AbsDir;
        // Pass 0 resolves through InitSysCmdList and pass 1 through the first query, with the same
        // expectation for both.
        for (int Lazy = 0; Lazy < 2; Lazy++) {
            for (SysCmdRow& R : ComList) R.pDir = nullptr;
            FullSearchPath = nullptr;
            setenv("PATH", Path.c_str(), 1);
            if (Lazy) {
                // The pass before ran InitSysCmdList, which set this to 0; without the reset
                // TestCmd would not search at all.
                flInitSysCmd = 1;
                EXPECT_EQ(TestCmd(C.Row) != 0, C.Want != nullptr) << Path;
            } else {
                InitSysCmdList();
            }
            if (C.Want)
                EXPECT_STREQ(ComList[C.Row].pDir, C.Want) << Path << " lazy " << Lazy;
            else
                EXPECT_EQ(ComList[C.Row].pDir, nullptr) << Path << " lazy " << Lazy;
        }
    }
    // The working directory belongs to the whole process, and TearDown is about to delete the one
    // used here.
    ASSERT_EQ(chdir(Old), 0);
}

TEST_F(SysCmdTest, LongCommandTextIsComposedWhole) {
    InitSysCmdList();
    ClearLog();
    // 6000 characters exceed a 4096-byte buffer, so a cut in the command text or in its log line
    // would show in the comparison.
    std::string Long(6000, 'x');
    EXPECT_EQ(SysCmd(1, 1, "echo %s", Long.c_str()), 0);
    EXPECT_EQ(ReadAll(Log), "echo " + Long + "\n" + Long + "\n");
}

TEST_F(SysCmdTest, LogRedirectionNeverFollowsPlantedLink) {
    InitSysCmdList();
    StandIn(20);
    std::string Target = Dir + "/precious";
    WriteFile(Target, "keep\n");
    unlink(Log.c_str());
    ASSERT_EQ(symlink(Target.c_str(), Log.c_str()), 0);
    // With the log line turned off, opening the log for the command's output is the first step
    // that meets the link.
    flSysCmdLog = 0;  // output redirection only, no log line first
    EXPECT_EQ(SysCmd(20, 1, "x"), 0);
    EXPECT_EQ(ReadAll(Target), "keep\n");
    struct stat St;
    // lstat looks at the entry itself. stat would follow a link and could report the target as a
    // regular file.
    ASSERT_EQ(lstat(Log.c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(ReadAll(Log), "out:x\nerr:x\n");
}

// This is the type a signal handler may portably write. Each forked child starts with its own copy
// at 0, so it needs no reset between cases.
volatile sig_atomic_t gCaughtInts = 0;
void CountInt(int) { gCaughtInts = gCaughtInts + 1; }

// A Ctrl-C reaches the terminal's whole group: the command and the caller.
// A caller that catches SIGINT sees it however the command ends (one that
// catches it and exits 0, one that has just exited); one that leaves it at
// its default is left alone while the command runs, as with system(), and
// ends by it only when the command did.
TEST_F(SysCmdTest, SigintWhileACommandRuns) {
    InitSysCmdList();
    struct Case {
        bool Catches;
        std::function<int()> Run;  // the command, sending SIGINT to its caller
        int WantCaught;            // -1: the caller ends by SIGINT
        int WantResult;
    };
    // In the command's shell $PPID is the process that called SysCmdShell, here the child made by
    // RunInChild, so the test program itself gets no signal.
    auto ToCaller = [](const char* Then) {
        return [Then] { return SysCmdShell((std::string("kill -INT $PPID; ") + Then).c_str()); };
    };
    const Case Cases[] = {
        {true, ToCaller("exit 0"), 1, 0},
        {true, ToCaller("exit 3"), 1, 3},
        {false, ToCaller("exit 0"), 0, 0},
        {true, [] { return SysCmdShell("kill -INT $$"); }, 1, -1},
        {false, [] { return SysCmdShell("kill -INT $$"); }, -1, -1},
        // a table command, started without the outer shell
        {true, [] { return SysCmd(CMD_SH, SYSCMD_QUIET, "-c 'kill -INT %d'", (int)getpid()); }, 1, 0},
        {false, [] { return SysCmd(CMD_SH, SYSCMD_QUIET, "-c 'kill -INT %d'", (int)getpid()); }, 0, 0},
    };
    int N = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE("case " + std::to_string(N++));
        // A child per case keeps the changed signal handling, and a possible death by SIGINT, away
        // from the test program.
        Child R = RunInChild(Dir, [&C] {
            if (C.Catches) {
                struct sigaction Act {};
                // sa_flags stays zero, so system calls are not restarted after the handler; a wait
                // in the caller may return with EINTR and has to be repeated.
                Act.sa_handler = CountInt;
                sigemptyset(&Act.sa_mask);
                sigaction(SIGINT, &Act, nullptr);
            } else {
                signal(SIGINT, SIG_DFL);
            }
            int Result = C.Run();
            // SysCmdShell returns a wait status and SysCmd a plain result. For "exit 3" the status
            // is 768, which decodes to 3; a plain 0 decodes to 0. A status from death by signal is
            // passed on raw, and -1 becomes 100 to stand out.
            int Code = Result == -1 ? 100 : WIFEXITED(Result) ? WEXITSTATUS(Result) : Result;
            // The counter lives in the child's memory, so it travels back as text. The commands
            // here print nothing that could come before it.
            printf("%d %d\n", (int)gCaughtInts, Code);
            return 0;
        });
        // The caller died before it could print, so there is no result line to parse.
        if (C.WantCaught == -1) {
            EXPECT_EQ(R.Signal, SIGINT) << R.Out;
            continue;
        }
        ASSERT_TRUE(R.Exited) << R.Signal;
        int Caught = -1, Code = -1;
        ASSERT_EQ(sscanf(R.Out.c_str(), "%d %d", &Caught, &Code), 2) << R.Out;
        EXPECT_EQ(Caught, C.WantCaught);
        // A WantResult of -1 marks cases in which the command dies by the signal; only the number
        // of caught signals matters there.
        if (C.WantResult >= 0) {
            EXPECT_EQ(Code, C.WantResult);
        }
    }
}

TEST_F(SysCmdTest, SettleTimes) {
    InitSysCmdList();
    StandIn(2);   // cancel: 2 seconds
    StandIn(19);  // lpc: 1 second
    StandIn(20);  // lpr: none
    // Mode 0 is timed, which shows that the settle time applies to quiet commands too.
    double T2 = Seconds([] { SysCmd(2, 0, "x"); });
    double T1 = Seconds([] { SysCmd(19, 0, "x"); });
    double T0 = Seconds([] { SysCmd(20, 0, "x"); });
    // The lower limits are the settle times themselves; the upper ones allow 1.5 seconds for a
    // slow machine. The limit for lpr lies below the shortest settle time of 1 second.
    EXPECT_GE(T2, 2.0);
    EXPECT_LT(T2, 3.5);
    EXPECT_GE(T1, 1.0);
    EXPECT_LT(T1, 2.5);
    EXPECT_LT(T0, 0.9);
}

TEST_F(SysCmdTest, SettleWaitsForProcessToShow) {
    InitSysCmdList();
    std::string Word = UniqueName("kvw");
    std::string Bin = Sub("bin");
    fs::copy_file("/bin/sleep", Bin + "/" + Word);
    // Points into a local string, which is fine until the test returns; TearDown then restores the
    // row.
    ComList[56].pCmd = Word.c_str();
    ComList[56].pDir = SaveStr_(Bin.c_str());
    // With -1 SysCmd returns as soon as a process with the row's word is in the process table, or
    // after a time-out.
    ComList[56].Settle = -1;
    ClearLog();
    // The backgrounded program is orphaned when its shell ends: adopt it,
    // so that it can be reaped once killed.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The & makes the shell end at once while the program sleeps on for 30 seconds, so what SysCmd
    // waits for is the name in the process table and not the end of the command.
    double T = Seconds([] { SysCmd(56, 1, "30 >/dev/null 2>&1 &"); });
    char* pIds = GetSysPsIdList(Word.c_str());
    EXPECT_NE(pIds, nullptr);
    PutMem(pIds);
    // Well below the time-out of about ten seconds, so the wait must have ended because the
    // process was seen.
    EXPECT_LT(T, 3.0);
    EXPECT_EQ(ReadAll(Log).find("Time out"), std::string::npos);
    KillProcessByName(Word.c_str());
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }  // reap the orphan, adopted by this process
    // A killed process keeps its entry in the process table until its parent reaps it, so this
    // check has to follow the loop above.
    EXPECT_EQ(GetSysPsIdList(Word.c_str()), nullptr);
}

TEST_F(SysCmdTest, SettleTimeOutIsOnlyLogged) {
    InitSysCmdList();
    std::string Word = UniqueName("kvt");
    StandIn(56, Word.c_str());  // exits at once: never seen running
    ComList[56].Settle = -1;
    ClearLog();
    int Rc = -1;
    double T = Seconds([&] { Rc = SysCmd(56, 0, "x"); });
    EXPECT_EQ(Rc, 0);
    EXPECT_GE(T, 9.5);
    EXPECT_LT(T, 20.0);
    EXPECT_EQ(ReadAll(Log), "ERROR: Time out for command " + Word + "\n");
}

// ---------------------------------------------------------------------------
// output capture

TEST_F(SysCmdTest, GetCmdResponseKeepsLinesAndFilters) {
    InitSysCmdList();
    // The doubled backslashes leave \n for the command to interpret, so its output has three
    // lines.
    ResponseLine* pAll = GetCmdResponse(13, nullptr, "%s", "-e 'a\\nbb\\nabc'");
    std::vector<std::string> Lines;
    for (ResponseLine* p = pAll; p; p = p->pNext) Lines.push_back(p->pLine);
    EXPECT_EQ(Lines, (std::vector<std::string>{"a\n", "bb\n", "abc\n"}));
    FreeResponseList(pAll);

    // The filter keeps lines that contain the text anywhere: "bb" and "abc" stay, "a" goes.
    ResponseLine* pB = GetCmdResponse(1, "b", "printf 'a\\nbb\\nabc'");
    ASSERT_NE(pB, nullptr);
    EXPECT_STREQ(pB->pLine, "bb\n");
    ASSERT_NE(pB->pNext, nullptr);
    EXPECT_STREQ(pB->pNext->pLine, "abc");  // as read: no line feed was printed
    EXPECT_EQ(pB->pNext->pNext, nullptr);
    FreeResponseList(pB);

    // Nothing matching and no output at all both give null, so callers need no separate test for
    // an empty list.
    EXPECT_EQ(GetCmdResponse(1, "zzz", "printf 'a\\n'"), nullptr);
    EXPECT_EQ(GetCmdResponse(1, "", "true"), nullptr);
}

TEST_F(SysCmdTest, LongOutputLineArrivesInPieces) {
    ResponseLine* p = GetCmdResponse(1, nullptr, "head -c 5000 /dev/zero | tr '\\0' y");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->pNext, nullptr);
    // A piece holds at most 4095 characters, so 5000 arrive as 4095 and 905. A list element is
    // therefore not always a whole line.
    EXPECT_EQ(strlen(p->pLine), 4095u);
    EXPECT_EQ(strlen(p->pNext->pLine), 905u);
    FreeResponseList(p);
}

TEST_F(SysCmdTest, GetCmdResponseStrJoinsAndEndsWithLineFeed) {
    char* p = GetCmdResponseStr(1, nullptr, "printf 'one\\ntwo'");
    // The missing line feed after "two" is added, so a result that is not null ends in one.
    // Without lines the result is null, not an empty string.
    EXPECT_STREQ(p, "one\ntwo\n");
    PutMem(p);
    p = GetCmdResponseStr(1, "tw", "printf 'one\\ntwo\\nthree\\n'");
    EXPECT_STREQ(p, "two\n");
    PutMem(p);
    EXPECT_EQ(GetCmdResponseStr(1, nullptr, "true"), nullptr);
}

// ---------------------------------------------------------------------------
// probes

TEST_F(SysCmdTest, PsIdListOfRealProcesses) {
    std::string Want = UniqueName("ka");
    pid_t P1 = StartNamed(Want);
    pid_t P2 = StartNamed(Want);
    pid_t Longer = StartNamed(Want + "x");  // contains the name: not counted
    char* pIds = GetSysPsIdList(Want.c_str());
    ASSERT_NE(pIds, nullptr);
    EXPECT_EQ(Words(pIds), (std::set<std::string>{std::to_string(P1), std::to_string(P2)}));
    // Blanks at both ends let any id be looked up as a whole word, including the first and the
    // last.
    EXPECT_EQ(pIds[0], ' ');
    EXPECT_EQ(pIds[strlen(pIds) - 1], ' ');
    PutMem(pIds);
    char* pLonger = GetSysPsIdList((Want + "x").c_str());
    EXPECT_STREQ(pLonger, (" " + std::to_string(Longer) + " ").c_str());
    PutMem(pLonger);
    EXPECT_EQ(GetSysPsIdList(UniqueName("kz").c_str()), nullptr);
}

// Builds a list as the capture functions return it, so that the parsers can be fed fixed text. The
// text lies in the same block as its element, and the caller releases the list with
// FreeResponseList.
ResponseLine* MakeList(const std::vector<const char*>& Lines) {
    ResponseLine* pHead = nullptr;
    // pp holds the address of the link to fill next, first pHead and then each pNext, so the first
    // element needs no special case and the order is kept.
    ResponseLine** pp = &pHead;
    for (const char* s : Lines) {
        auto* p = static_cast<ResponseLine*>(GetMem(static_cast<int>(sizeof(ResponseLine) + strlen(s))));
        strcpy(p->Text, s);
        p->pLine = p->Text;
        *pp = p;
        pp = &p->pNext;
    }
    return pHead;
}

TEST_F(SysCmdTest, PsParsingTakesOnlyExactSixthField) {
    ResponseLine* p = MakeList({"  PID CLS PRI TTY          TIME CMD\n",
                                "  812 TS   19 ?        00:00:00 tvadmin\n",
                                "  813 TS   19 ?        00:00:00 tvadmin2\n",
                                "  814 TS   19 ?        00:00:00 xtvadmin\n",
                                "  815 TS   19 pts/1    00:00:00 sh tvadmin\n",
                                "  816 tvadmin\n",
                                " 1030 TS   19 ?        00:00:01 tvadmin\n"});
    // The command name is the sixth field and must match in full. For id 815 that field is "sh",
    // and the line with 816 has just two fields, so 812 and 1030 remain.
    char* pIds = ParsePsIdList(p, "tvadmin");
    EXPECT_STREQ(pIds, " 812 1030 ");
    EXPECT_EQ(FindToken("812", pIds), 1);
    PutMem(pIds);
    EXPECT_EQ(ParsePsIdList(p, "tvadmin3"), nullptr);
    FreeResponseList(p);
}

TEST_F(SysCmdTest, DfParsing) {
    // The header decides which column is read, so a heading of "Free" finds nothing. In the third
    // case the device name is so long that its figures moved to the next line: the line is stored,
    // but it has too few fields and the result is 0.
    struct {
        std::vector<const char*> Out;
        int Found;
        double Avail;
        const char* Line;
    } Cases[] = {
        {{"Filesystem     1K-blocks     Used Available Use% Mounted on\n",
          "/dev/vda       264212084 16589272  83747916  17% /\n"},
         1, 83747916, "/dev/vda       264212084 16589272  83747916  17% /\n"},
        {{"Filesystem  512-blocks  Used  Avail Capacity  Mounted on\n", "/dev/ad0s1a 1000 500 420 54% /\n"},
         1, 420, "/dev/ad0s1a 1000 500 420 54% /\n"},
        {{"Filesystem 1K-blocks Used Available Use% Mounted on\n",
          "/dev/mapper/a-very-long-volume-group-name-root\n", "   264212084 16589272  83747916  17% /\n"},
         0, 0, "/dev/mapper/a-very-long-volume-group-name-root\n"},
        {{"Filesystem 1K-blocks Used Free Use% Mounted on\n", "/dev/vda 1000 500 420 54% /\n"}, 0, 0, ""},
        {{"Filesystem 1K-blocks Used Available Use% Mounted on\n"}, 0, 0, ""},
    };
    for (auto& C : Cases) {
        ResponseLine* p = MakeList(C.Out);
        DiskSpace Rec;
        Rec.Line[0] = '\0';
        // A start value that no case expects shows that a failed parse resets Avail to 0 and
        // doesn't leave it as it was.
        Rec.Avail = 99;
        EXPECT_EQ(ParseDiskSpace(p, &Rec), C.Found) << C.Out[0];
        EXPECT_EQ(Rec.Avail, C.Avail);
        EXPECT_STREQ(Rec.Line, C.Line);
        FreeResponseList(p);
    }
    DiskSpace Rec;
    Rec.Avail = 5;
    EXPECT_EQ(ParseDiskSpace(nullptr, &Rec), 0);
    EXPECT_EQ(Rec.Avail, 0);
}

TEST_F(SysCmdTest, DiskSpaceAndSizesOfRealFileSystem) {
    InitSysCmdList();
    DiskSpace Rec;
    ASSERT_EQ(GetDiskSpace(Dir.c_str(), &Rec), 1);
    EXPECT_GT(Rec.Avail, 0);
    EXPECT_NE(Rec.Line[0], '\0');

    std::string Data = Sub("data");
    // 8 MiB are 8192 units of 1 KiB, the unit DUPath answers in. The 100 on top allow for the
    // directory and the file system's own blocks.
    WriteFile(Data + "/big", std::string(8 * 1024 * 1024, 'z'));
    double Used = DUPath(Data.c_str());
    EXPECT_GE(Used, 8192);
    EXPECT_LT(Used, 8192 + 100);
    EXPECT_EQ(DUPath((Dir + "/none").c_str()), 0);

    EXPECT_TRUE(AvailSpace(Dir.c_str(), nullptr, 1));
    EXPECT_FALSE(AvailSpace(Dir.c_str(), nullptr, 1e18));
    // The space of an existing entry counts as available.
    ASSERT_EQ(GetDiskSpace(Dir.c_str(), &Rec), 1);
    // The request exceeds the free space by half of what data occupies, about 4096 KiB, so it is
    // met only if data is counted. The other half is a margin for changes on the disk during the
    // test.
    EXPECT_TRUE(AvailSpace(Dir.c_str(), "data", Rec.Avail + Used / 2));
    // A missing directory climbs to its nearest parent that df answers for.
    EXPECT_TRUE(AvailSpace((Dir + "/no/such/dir").c_str(), nullptr, 1));
}

TEST_F(SysCmdTest, CheckProcTableForExecsNamesRunningPrograms) {
    std::string A = UniqueName("kca"), B = UniqueName("kcb");
    pid_t Pb = StartNamed(B);
    // The list is separated by commas, and the empty entries at its ends and in the middle are
    // skipped. A is not running, so just B is reported, with its ids in parentheses.
    char* p = CheckProcTableForExecs(("," + A + ",," + B + ",").c_str());
    EXPECT_STREQ(p, (B + " ( " + std::to_string(Pb) + " )\n").c_str());
    PutMem(p);
    EXPECT_EQ(CheckProcTableForExecs(("," + A + ",").c_str()), nullptr);
    EXPECT_EQ(CheckProcTableForExecs(",,"), nullptr);
}

TEST_F(SysCmdTest, KillProcessByNameKillsEveryInstance) {
    std::string Victim = UniqueName("kk");
    pid_t P1 = StartNamed(Victim);
    pid_t P2 = StartNamed(Victim);
    KillProcessByName(Victim.c_str());
    for (pid_t P : {P1, P2}) {
        int Status = 0;
        // The victims are children of this process, so waitpid both tells which signal ended them
        // and removes their entries from the process table.
        ASSERT_EQ(waitpid(P, &Status, 0), P);
        EXPECT_TRUE(WIFSIGNALED(Status));
        EXPECT_EQ(WTERMSIG(Status), SIGKILL);
    }
    // Both are reaped, so their numbers may be given to other processes, which TearDown must not
    // kill.
    Started.clear();
    EXPECT_EQ(GetSysPsIdList(Victim.c_str()), nullptr);
}

TEST_F(SysCmdTest, SysGetSubnetMaskDoesNothing) {
    InitSysCmdList();
    struct stat Before;
    // Initialisation has already written to the log, so the test compares its size before and
    // after and does not expect it to be empty.
    bool HadLog = stat(Log.c_str(), &Before) == 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SysGetSubnetMask();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat After;
    bool HasLog = stat(Log.c_str(), &After) == 0;
    EXPECT_EQ(HasLog, HadLog);   // no log line written
    if (HadLog && HasLog) {
        EXPECT_EQ(After.st_size, Before.st_size);
    }
}

TEST_F(SysCmdTest, SniffLprngWithStandInLpd) {
    unsetenv("PATH");
    InitSysCmdList();
    // With a real lpd in a built-in directory the first expectation below could not be relied on.
    if (ComList[43].pDir) GTEST_SKIP() << "a real lpd is installed";
    EXPECT_EQ(SniffLprng(), 0);  // no lpd at all
    std::string Bin = Sub("bin");
    ComList[43].pDir = SaveStr_(Bin.c_str());
    // The script answers only to -V and writes to standard error, so the probe has to pass that
    // option and read that stream as well.
    WriteFile(Bin + "/lpd", "#!/bin/sh\n[ \"$1\" = -V ] || exit 1\necho 'lpd (LPRng) 3.8.28' >&2\n", 0755);
    EXPECT_EQ(SniffLprng(), 1);
    // An lpd that answers without naming LPRng counts as another kind, so being able to run it is
    // not enough.
    WriteFile(Bin + "/lpd", "#!/bin/sh\necho 'usage: lpd [-dlsW]'\n", 0755);
    EXPECT_EQ(SniffLprng(), 0);
}

// ---------------------------------------------------------------------------
// directory listings

TEST_F(SysCmdTest, DirectoryListings) {
    std::string D = Sub("list");
    char* p = GetDirFileList(D.c_str());
    ASSERT_NE(p, nullptr);
    // The order of entries is up to the file system, so both are accepted.
    EXPECT_TRUE(std::string(p) == " . .. " || std::string(p) == " .. . ") << p;
    PutMem(p);
    // The search leaves out "." and "..", so an empty directory yields null here although the full
    // listing has two entries.
    EXPECT_EQ(SearchDirFileList(D.c_str(), nullptr), nullptr);

    for (const char* n : {"a.txt", "b.txt", "c.log", "noext", "d.txt.bak", "e.TXT"}) WriteFile(D + "/" + n, "");
    p = GetDirFileList(D.c_str());
    EXPECT_EQ(Words(p), (std::set<std::string>{".", "..", "a.txt", "b.txt", "c.log", "noext", "d.txt.bak", "e.TXT"}));
    EXPECT_EQ(p[0], ' ');
    EXPECT_EQ(p[strlen(p) - 1], ' ');
    EXPECT_NE(FindToken("noext", p), 0);
    PutMem(p);

    // The extension must be the last one and match in case, which rules out d.txt.bak and e.TXT.
    p = SearchDirFileList(D.c_str(), "txt");
    EXPECT_EQ(Words(p), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(p[strlen(p) - 1], ' ');
    PutMem(p);
    p = SearchDirFileList(D.c_str(), nullptr);
    EXPECT_EQ(Words(p), (std::set<std::string>{"a.txt", "b.txt", "c.log", "noext", "d.txt.bak", "e.TXT"}));
    PutMem(p);
    EXPECT_EQ(SearchDirFileList(D.c_str(), "pdf"), nullptr);
    EXPECT_EQ(GetDirFileList((Dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(SearchDirFileList((Dir + "/missing").c_str(), "txt"), nullptr);

    DIR* pDir = opendir(D.c_str());
    ASSERT_NE(pDir, nullptr);
    int n = 0;
    while (ReadDir(pDir)) n++;
    closedir(pDir);
    // Six files plus "." and "..", which ReadDir does not filter out.
    EXPECT_EQ(n, 8);
    EXPECT_EQ(ReadDir(nullptr), nullptr);
}

}  // namespace

TEST(SysCmdShellText, SafeTextsAndQuotedWords) {
    // The characters ~ and # are special to a shell just at the start of a word, so they pass
    // inside a path, while "~root" and "#x" are refused below. Bytes above ASCII pass too, but the
    // control character 0x7f does not.
    for (const char* ok : {"/opt", "/data/tmp/", "rel/dir", "/a-b_c.d,e+f=g:h@i%j", "", "/x~y",
                           "/x#y", "/d\xc3\xa9j\xc3\xa0"})
        EXPECT_TRUE(IsShellSafeText(ok)) << ok;
    for (const char* bad : {"/a b", "/a\tb", "/a\nb", "/$HOME", "/`id`", "/a'b", "/a\"b", "/a\\b",
                            "/a;b", "/a&b", "/a|b", "/a<b", "/a>b", "/a(b", "/a)b", "/a*", "/a?",
                            "/a[b]", "/a{b,c}", "~root", "#x", "/a\x7f"})
        EXPECT_FALSE(IsShellSafeText(bad)) << bad;
    EXPECT_TRUE(IsShellSafeText(NULL));
    // A quoted word reaches the command as the same bytes, whatever it holds.
    for (const char* text : {"s/a/b/", "it's", "$(id) `id` \\ \"", "a\nb", "", "'"}) {
        char* quoted = ShellQuote(text);
        // printf with %s writes its argument unchanged and adds no line feed, whereas some
        // versions of echo would interpret the backslashes.
        std::string cmd = std::string("printf %s ") + quoted;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        int c;
        while ((c = fgetc(p)) != EOF)
            out += (char)c;
        // Status 0 shows that the shell could parse the quoted word; a quote left open would be a
        // syntax error.
        EXPECT_EQ(pclose(p), 0) << text;
        EXPECT_EQ(out, text);
        PutMem(quoted);
    }
}
