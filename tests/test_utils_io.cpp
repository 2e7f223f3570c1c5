// Tests of line input and the current input file, and of logging, errors and
// the file-system operations built on the command layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MemMgr.h"
#include "SysCmd.h"
#include "utils.h"

namespace utils_io_test {

namespace fs = std::filesystem;

// A file that cannot be opened gives "", the same as an empty one, so comparing the log with ""
// also holds when no log was ever created.
std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// The temporary stream is closed at the end of its statement, so the text is written before chmod.
// The chmod makes the mode exact whatever the umask is.
void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode = 0644) {
    std::ofstream(Path, std::ios::binary) << Text;
    chmod(Path.c_str(), Mode);
}

// lstat looks at the entry itself, so a symbolic link is not mistaken for its target. The mask
// drops the file type and keeps the permission, set-id and sticky bits; a missing entry gives 0.
mode_t ModeOf(const std::string& Path) {
    struct stat St;
    if (lstat(Path.c_str(), &St) != 0) return 0;
    return St.st_mode & 07777;
}

// Code stays -1 when the child was ended by a signal, so a comparison with any expected exit
// status fails then.
struct Child {
    bool Exited = false;
    int Code = -1;
    std::string Out, Err;
};

// Runs Fn in a forked child with its standard output and error in files.
Child RunInChild(const std::string& Scratch, const std::function<int()>& Fn) {
    std::string OutPath = Scratch + "/.child.out", ErrPath = Scratch + "/.child.err";
    // Text still buffered at the fork would exist in both processes, and the child would flush its
    // copy into the capture file.
    fflush(stdout);
    fflush(stderr);
    pid_t Pid = fork();
    if (Pid == 0) {
        int Fo = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int Fe = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(Fo, 1);
        dup2(Fe, 2);
        close(Fo);
        close(Fe);
        // What Fn returns becomes the exit status, of which only the low 8 bits reach the parent.
        // Tests of calls that must end the process return 9 after them, so a 9 shows that the call
        // came back.
        int Rc = Fn();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors that the child has inherited from
        // the test program. It does not flush stdio either, hence the two fflush calls before it.
        _exit(Rc);
    }
    Child C;
    int Status = 0;
    waitpid(Pid, &Status, 0);
    C.Exited = WIFEXITED(Status);
    if (C.Exited) C.Code = WEXITSTATUS(Status);
    C.Out = ReadAll(OutPath);
    C.Err = ReadAll(ErrPath);
    return C;
}

// The tested code keeps its state in globals: the current input file, the flags, the program name
// and the command table. SetUp brings them to a known state, and TearDown resets the input file,
// flags and table again, so that one test does not influence the next.
class UtilsIoTest : public ::testing::Test {
protected:
    // Log lies directly in /tmp, not in Dir, because the logger builds its path from my_name;
    // TearDown therefore removes it on its own.
    std::string Dir, Name, Log;

    void SetUp() override {
        char Tmpl[] = "/tmp/t_utilsio_XXXXXX";
        ASSERT_NE(mkdtemp(Tmpl), nullptr);
        Dir = Tmpl;
        Name = std::string("t_utilsio_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               "_" + std::to_string(getpid());
        Log = "/tmp/" + Name + ".log";
        my_name = SaveStr_(Name.c_str());
        flUseLog = 1;
        // A null pDir marks a command as not available. Tests that go through the table call
        // InitSysCmdList first, which fills it.
        for (SysCmdRow& R : ComList) R.pDir = nullptr;
        flInitSysCmd = 1;
        flSysCmdLog = 0;
        flInputFilterState = 1;
        CloseInputFile();
    }

    void TearDown() override {
        CloseInputFile();
        flUseLog = 0;
        flSysCmdLog = 0;
        flInputFilterState = 1;
        for (SysCmdRow& R : ComList) R.pDir = nullptr;
        flInitSysCmd = 1;
        unlink(Log.c_str());
        std::error_code Ec;
        fs::remove_all(Dir, Ec);
    }

    std::string File(const std::string& N, const std::string& Text) {
        std::string P = Dir + "/" + N;
        WriteFile(P, Text);
        return P;
    }

    void ClearLog() { truncate(Log.c_str(), 0); }

    // The command line that SysCmd logs for a row and its arguments.
    std::string Logged(int Index, const std::string& Args) {
        // Both this row and row 31, the shell, need a pDir, since a std::string cannot be made
        // from null; call this only after InitSysCmdList. Empty flags leave two blanks in a row
        // before the arguments.
        const SysCmdRow& R = ComList[Index];
        return std::string(ComList[31].pDir) + "/sh -c \"" + R.pDir + "/" + R.pCmd + " " + R.pFlags + " " + Args +
               "\n";
    }
};

// ---------------------------------------------------------------------------
// the current input file and GetFileLine

TEST_F(UtilsIoTest, GetFileLineJoinsBackslashLines) {
    std::string P = File("in", "a \\\nb\nx\\\ny\\\nz\nlast");
    ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
    EXPECT_EQ(FileStatus, 0);
    EXPECT_STREQ(InputFileName, P.c_str());
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "a \\\nb\n");
    // LineLen is the offset of the last physical line within LineBuf, not the whole length: "a \"
    // and its line feed take 4 characters, so "b" starts at 4. In the next line two pieces of 3
    // characters each give 6.
    EXPECT_EQ(LineLen, 4);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "x\\\ny\\\nz\n");
    EXPECT_EQ(LineLen, 6);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "last");
    EXPECT_EQ(LineLen, 0);
    EXPECT_EQ(GetFileLine(), 0);
    EXPECT_EQ(FileStatus, 1);
    EXPECT_EQ(pIn, nullptr);
    EXPECT_EQ(GetFileLine(), 0);
}

TEST_F(UtilsIoTest, GetFileLineLimits) {
    // Physical lines come in pieces of 510 characters; a joined line stops
    // at the end of the 4096-character buffer and the rest follows.
    std::string Text = std::string(600, 'p') + "\n";
    // Each line is 402 characters with its backslash and line feed, 4824 in all, so the twelve
    // cannot fit in one buffer of 4096.
    for (int i = 0; i < 12; i++) Text += std::string(400, 'c') + "\\\n";
    Text += "end\n";
    std::string P = File("long", Text);
    ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_EQ(strlen(LineBuf), 510u);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, std::string(90, 'p').append("\n").c_str());
    ASSERT_EQ(GetFileLine(), 1);
    size_t Joined = strlen(LineBuf);
    EXPECT_LE(Joined, 4095u);
    EXPECT_GT(Joined, 3500u);
    std::string All = LineBuf;
    while (GetFileLine()) All += LineBuf;
    // Put together, the pieces must give the text unchanged, so no character is lost or doubled at
    // a break. The 601 characters left out are the long first line and its line feed.
    EXPECT_EQ(All, Text.substr(601));
}

TEST_F(UtilsIoTest, OpenInputFileFailures) {
    std::string Missing = Dir + "/missing";
    strcpy(LineBuf, "junk");
    LineLen = 7;
    EXPECT_EQ(OpenInputFile(Missing.c_str(), 0), 0);
    EXPECT_EQ(FileStatus, 2);
    EXPECT_STREQ(LineBuf, "");
    EXPECT_EQ(LineLen, 0);

    // The second argument is the report level: 0 is silent, 1 warns and returns 0, 2 reports and
    // ends the process.
    Child W = RunInChild(Dir, [&] { return OpenInputFile(Missing.c_str(), 1) == 0 ? 5 : 6; });
    EXPECT_EQ(W.Code, 5);
    EXPECT_EQ(W.Err, "WARNING: can't open file, " + Missing + "\n");

    Child E = RunInChild(Dir, [&] {
        OpenInputFile(Missing.c_str(), 2);
        return 9;
    });
    EXPECT_TRUE(E.Exited);
    EXPECT_EQ(E.Code, 0);
    EXPECT_EQ(E.Err, "ERROR: can't open file, " + Missing + "\n");
}

TEST_F(UtilsIoTest, OpeningAnotherInputFileReplacesTheCurrentOne) {
    std::string A = File("a", "a1\na2\n"), B = File("b", "b1\n");
    ASSERT_EQ(OpenInputFile(A.c_str(), 0), 1);
    ASSERT_EQ(GetFileLine(), 1);
    // The first file still holds the unread "a2". Opening the second without closing the first
    // must drop that, so the next line read is "b1".
    ASSERT_EQ(OpenInputFileF(0, "%s/%s", Dir.c_str(), "b"), 1);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "b1\n");
    CloseInputFile();
    EXPECT_EQ(pIn, nullptr);
    EXPECT_EQ(FileStatus, 1);
    EXPECT_EQ(GetFileLine(), 0);
}

TEST_F(UtilsIoTest, GetFileTextLineSkipsCommentsAndEmptyLines) {
    std::string P = File("t", "# comment\n   \n  key value\n\tsecond\n");
    ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
    EXPECT_EQ(GetFileTextLine(nullptr), 0);
    ASSERT_EQ(GetFileTextLine(" \t\n"), 1);
    // Leading delimiters are skipped and the line is cut at the next one, so only the first word
    // remains and "value" is not returned.
    EXPECT_STREQ(LineBuf, "key");
    ASSERT_EQ(GetFileTextLine(" \t\n"), 1);
    EXPECT_STREQ(LineBuf, "second");
    EXPECT_EQ(GetFileTextLine(" \t\n"), 0);
}

// ---------------------------------------------------------------------------
// GetLine

TEST_F(UtilsIoTest, GetLineFiltersComments) {
    struct Case {
        std::string Text;
        std::vector<std::pair<int, std::string>> Lines;  // result and Line
    } Cases[] = {
        {"  x = 1; // note\n", {{1, "x = 1; "}}},
        {"a /* b */ c\n", {{1, "a  c"}}},
        {"/* start\nend */ y\n", {{2, "y"}}},
        {"\n// only a comment\n\tplain\n", {{1, ""}, {1, ""}, {1, "plain"}}},
        {"/* one\ntwo\nthree */ z\nnext\n", {{3, "z"}, {1, "next"}}},
        {"k /* open\n*/ m\n", {{2, "k m"}}},
        {"dos\r\n", {{1, "dos"}}},
        {"a /* b */ c /* d */ e\n", {{1, "a  c /* d */ e"}}},
        {"tail /* never closed\n", {{1, "tail "}}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Text);
        std::string P = File("g", C.Text);
        ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
        for (auto& L : C.Lines) {
            EXPECT_EQ(GetLine(), L.first);
            EXPECT_EQ(LineCnt, L.first);
            EXPECT_EQ(std::string(Line), L.second);
            EXPECT_EQ(pLine, Line);
        }
        EXPECT_EQ(GetLine(), 0);
    }
}

TEST_F(UtilsIoTest, GetLineRawPositionsAndPieces) {
    std::string P = File("r", "  x // y\n/* c\n*/ second\n" + std::string(600, 'q') + "\nshort\n");
    ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
    flInputFilterState = 0;
    EXPECT_EQ(GetLine(), 1);
    EXPECT_STREQ(Line, "  x // y\n");
    EXPECT_EQ(InPos, 0);
    flInputFilterState = 1;
    EXPECT_EQ(GetLine(), 2);
    EXPECT_STREQ(Line, "second");
    EXPECT_EQ(InPos, 14);  // where the text returned begins: the line after "/* c"
    EXPECT_EQ(GetLine(), 1);
    EXPECT_EQ(std::string(Line), std::string(510, 'q'));
    EXPECT_EQ(GetLine(), 1);
    EXPECT_EQ(std::string(Line), std::string(90, 'q'));
    EXPECT_EQ(GetLine(), 1);
    EXPECT_STREQ(Line, "short");
    // The rest of the 512 characters must be zero, so nothing of the longer line read before stays
    // behind "short".
    for (int i = 5; i < 512; i++) ASSERT_EQ(Line[i], '\0') << i;

    EXPECT_EQ(GetLinePos(0), 1);
    EXPECT_STREQ(Line, "x ");
    EXPECT_EQ(GetLinePos(9), 2);
    EXPECT_STREQ(Line, "second");
    EXPECT_EQ(GetLinePos(0), 1);
    EXPECT_EQ(GetLineN(2), 1);  // "second", then the first piece of the long line
    EXPECT_EQ(std::string(Line), std::string(510, 'q'));
    EXPECT_EQ(GetLineN(0), 0);

    char Buf[16];
    FILE* fp = fopen(P.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_STREQ(fgetsp(Buf, sizeof Buf, fp, 17), "second\n");
    fclose(fp);
}

// ---------------------------------------------------------------------------
// whole files and the open routines

TEST_F(UtilsIoTest, GetFileContentReaders) {
    // 5000 characters exceed LineBuf, so the content is cut to 4095 and a NUL; the capital B marks
    // the start of the file.
    std::string Big(5000, 'b');
    Big[0] = 'B';
    File("big", Big);
    ASSERT_EQ(GetFileContent(Dir.c_str(), "big"), 1);
    EXPECT_EQ(strlen(LineBuf), 4095u);
    EXPECT_EQ(LineBuf[0], 'B');
    std::string Small = File("small", "isize 100\n");
    ASSERT_EQ(GetFileContent(Small.c_str(), nullptr), 1);
    EXPECT_STREQ(LineBuf, "isize 100\n");
    EXPECT_EQ(GetFileContent(Dir.c_str(), "missing"), 0);

    // The size passed below is 10, but 10 characters plus the NUL are stored, so a caller's buffer
    // needs one byte more than the size it names. The fill of 'x' shows that the NUL was really
    // written.
    char Buf[11];
    memset(Buf, 'x', sizeof Buf);
    ASSERT_EQ(GetFileContentR(Dir.c_str(), "big", Buf, 10), 1);
    EXPECT_STREQ(Buf, "Bbbbbbbbbb");
    EXPECT_EQ(GetFileContentR(Dir.c_str(), "missing", Buf, 10), 0);
}

TEST_F(UtilsIoTest, GetSavedFileContent) {
    File("empty", "");
    File("one", "x");
    File("text", "line 1\nline 2\n");
    // A stale size shows that it is set to 0 when nothing is returned, for an empty file as for a
    // missing one.
    SavedFileSize = 77;
    EXPECT_EQ(GetSavedFileContent(Dir.c_str(), "empty"), nullptr);
    EXPECT_EQ(SavedFileSize, 0);
    EXPECT_EQ(GetSavedFileContent(Dir.c_str(), "missing"), nullptr);
    EXPECT_EQ(SavedFileSize, 0);
    char* p = GetSavedFileContent(Dir.c_str(), "one");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "x");  // the one byte is kept, not dropped
    EXPECT_EQ(SavedFileSize, 1);
    PutMem(p);
    p = GetSavedFileContent((Dir + "/text").c_str(), nullptr);
    EXPECT_STREQ(p, "line 1\nline 2\n");
    EXPECT_EQ(SavedFileSize, 14);
    PutMem(p);
}

TEST_F(UtilsIoTest, OpenFileReportLevels) {
    std::string Ok = File("ok", "data\n"), Missing = Dir + "/none/file";
    FILE* fp = OpenFile(nullptr, Ok.c_str(), "r", 2);
    ASSERT_NE(fp, nullptr);
    FILE* fq = OpenFileF(fp, "r", 0, "%s/%s", Dir.c_str(), "ok");  // closes fp first
    ASSERT_NE(fq, nullptr);
    fclose(fq);

    // The last argument is the report level: 0 gives only the null result, 1 adds a message, 2
    // ends the process with status 1.
    Child Silent = RunInChild(Dir, [&] { return OpenFile(nullptr, Missing.c_str(), "r", 0) ? 1 : 0; });
    EXPECT_EQ(Silent.Code, 0);
    EXPECT_EQ(Silent.Err, "");
    Child Warn = RunInChild(Dir, [&] { return OpenFile(nullptr, Missing.c_str(), "r", 1) ? 1 : 0; });
    EXPECT_EQ(Warn.Code, 0);
    EXPECT_EQ(Warn.Err, "ERROR: can't open file, " + Missing + "\n");
    Child Fatal = RunInChild(Dir, [&] {
        OpenFile(nullptr, Missing.c_str(), "r", 2);
        return 9;
    });
    EXPECT_EQ(Fatal.Code, 1);
    EXPECT_EQ(Fatal.Err, "\n" + Name + ": can't open file, " + Missing + " : No such file or directory\n");

    Child Raw = RunInChild(Dir, [&] { return OpenRawFile(Missing.c_str(), O_RDONLY) < 0 ? 0 : 1; });
    EXPECT_EQ(Raw.Code, 0);
    EXPECT_EQ(Raw.Out, "ERROR: can't open file, " + Missing);
    int Fd = OpenRawFile(Ok.c_str(), O_RDONLY);
    EXPECT_GE(Fd, 0);
    close(Fd);
}

// ---------------------------------------------------------------------------
// the setup log

TEST_F(UtilsIoTest, NoLogWhenLoggingIsOff) {
    flUseLog = 0;
    PutLogMsg("nothing %d\n", 1);
    EXPECT_FALSE(fs::exists(Log));
}

TEST_F(UtilsIoTest, LogKeepsMessagesAndEachRunStartsAfresh) {
    for (int Run = 1; Run <= 2; Run++) {
        // The parent logs nothing itself, so each child starts as a program that has not logged
        // yet. The second one must therefore replace the first one's log and then append to its
        // own.
        Child C = RunInChild(Dir, [&] {
            PutLogMsg("run %d first\n", Run);
            PutLogMsg("run %d %s\n", Run, "second");
            return 0;
        });
        EXPECT_EQ(C.Code, 0);
        EXPECT_EQ(ReadAll(Log), "run " + std::to_string(Run) + " first\nrun " + std::to_string(Run) + " second\n");
    }
}

TEST_F(UtilsIoTest, MissingLogIsCreatedWithMode666) {
    // This umask would turn 0666 into 0600, so the expected mode shows that the logger sets it
    // itself. The old umask is put back right after the call, as it holds for the whole process.
    mode_t Old = umask(077);
    PutLogMsg("hello\n");
    umask(Old);
    EXPECT_EQ(ModeOf(Log), 0666u);
    EXPECT_EQ(ReadAll(Log), "hello\n");
    EXPECT_STREQ(pLogPath, "/tmp");
    EXPECT_EQ(pLog, nullptr);
}

TEST_F(UtilsIoTest, PlantedEntriesAreNeverFollowed) {
    // Precious must keep its text when it is the target of a link, and Absent must not come into
    // being through the dangling one.
    std::string Precious = File("precious", "keep\n");
    std::string Absent = Dir + "/would-be-created";
    struct {
        const char* What;
        std::function<void()> Plant;
    } Cases[] = {
        {"symlink", [&] { ASSERT_EQ(symlink(Precious.c_str(), Log.c_str()), 0); }},
        {"dangling symlink", [&] { ASSERT_EQ(symlink(Absent.c_str(), Log.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(Precious.c_str(), Log.c_str()), 0); }},
        {"directory", [&] {
             ASSERT_EQ(mkdir(Log.c_str(), 0755), 0);
             WriteFile(Log + "/inside", "x");
         }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(Log.c_str(), 0666), 0); }},
    };
    for (auto& C : Cases) {
        SCOPED_TRACE(C.What);
        // A fresh run each time: the entry is planted before its first message.
        C.Plant();
        // The log is started anew in each child. With the fifo, a plain open for writing would
        // block here for want of a reader.
        Child R = RunInChild(Dir, [&] {
            PutLogMsg("%s\n", "message");
            return 0;
        });
        EXPECT_EQ(R.Code, 0);
        EXPECT_EQ(R.Err, "");
        struct stat St;
        ASSERT_EQ(lstat(Log.c_str(), &St), 0);
        EXPECT_TRUE(S_ISREG(St.st_mode));
        EXPECT_EQ(St.st_nlink, 1u);
        EXPECT_EQ(St.st_mode & 0777, 0666u);
        EXPECT_EQ(ReadAll(Log), "message\n");
        EXPECT_EQ(ReadAll(Precious), "keep\n");
        EXPECT_FALSE(fs::exists(Absent));
        fs::remove_all(Log);
    }
}

TEST_F(UtilsIoTest, LinkPlantedBetweenMessagesIsNotFollowed) {
    std::string Precious = File("precious", "keep\n");
    PutLogMsg("one\n");
    unlink(Log.c_str());
    ASSERT_EQ(symlink(Precious.c_str(), Log.c_str()), 0);
    PutLogMsg("two\n");
    EXPECT_EQ(ReadAll(Precious), "keep\n");
    EXPECT_EQ(ModeOf(Log), 0666u);
    // "one" went with the removed file. The link is replaced by a new regular file, to which
    // "three" is then appended as usual.
    EXPECT_EQ(ReadAll(Log), "two\n");
    PutLogMsg("three\n");
    EXPECT_EQ(ReadAll(Log), "two\nthree\n");
}

TEST_F(UtilsIoTest, UnopenableLogCostsOnlyTheMessage) {
    Child C = RunInChild(Dir, [&] {
        // The slash puts the log in a directory that does not exist. This is done in the child, so
        // the parent's my_name stays as it is.
        my_name = SaveStr("%s_missing_dir/x", Name.c_str());
        PutLogMsg("lost\n");
        return 3;
    });
    EXPECT_EQ(C.Code, 3);
    EXPECT_EQ(C.Err, "ERROR: couldn't open /tmp/" + Name + "_missing_dir/x.log\n");
}

// ---------------------------------------------------------------------------
// errors

TEST_F(UtilsIoTest, ErrorExits) {
    ErrorMsg(0, 0, "silent %d", 1);
    EXPECT_STREQ(Line, "silent 1");
    ErrorMsg(0, 0, "%s, again", Line);  // the line read last may be the argument
    EXPECT_STREQ(Line, "silent 1, again");

    Child W = RunInChild(Dir, [&] {
        ErrorMsg(1, 0, "careful %s", "now");
        return 4;
    });
    EXPECT_EQ(W.Code, 4);
    EXPECT_EQ(W.Err, "WARNING: careful now\n");

    Child E = RunInChild(Dir, [&] {
        ErrorMsg(2, 3, "boom %d", 7);
        return 9;
    });
    EXPECT_EQ(E.Code, 3);
    EXPECT_EQ(E.Err, "ERROR: boom 7\n");

    Child S = RunInChild(Dir, [&] {
        // SysError appends the text of errno, so it is set right before the call. The process ends
        // there with status 1 and the return is not reached.
        errno = ENOENT;
        SysError("bad %s", "thing");
        return 0;
    });
    EXPECT_EQ(S.Code, 1);
    EXPECT_EQ(S.Err, "\n" + Name + ": bad thing : No such file or directory\n");

    Child M = RunInChild(Dir, [&] {
        errormsg("note %d", 2);
        exit_app(6);
        return 0;
    });
    EXPECT_EQ(M.Code, 6);
    EXPECT_EQ(M.Err, Name + ": note 2\n");
}

TEST_F(UtilsIoTest, CreateTextFile) {
    std::string P = Dir + "/cfg";
    ASSERT_EQ(CreateTextFile(P.c_str(), "wt", 0640, " %s \n", "CUPS"), 1);
    EXPECT_EQ(ReadAll(P), " CUPS \n");
    EXPECT_EQ(ModeOf(P), 0640u);
    chmod(P.c_str(), 0604);
    ASSERT_EQ(CreateTextFile(P.c_str(), "at", 0, "%d\n", 2), 1);
    EXPECT_EQ(ReadAll(P), " CUPS \n2\n");
    EXPECT_EQ(ModeOf(P), 0604u);
    std::string Bad = Dir + "/none/cfg";
    Child C = RunInChild(Dir, [&] { return CreateTextFile(Bad.c_str(), "wt", 0, "x"); });
    EXPECT_EQ(C.Code, 0);
    EXPECT_EQ(C.Err, "ERROR: couldn't open " + Bad + "\n");
}

TEST_F(UtilsIoTest, SysCmdP) {
    std::string Mark = Dir + "/mark";
    auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SysCmdP(0, "echo quiet > %s", Mark.c_str()), 0);
    // The echo itself ends at once, so the second measured here is a wait within SysCmdP.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count(), 1.0);
    EXPECT_EQ(ReadAll(Mark), "quiet\n");

    Child Echo = RunInChild(Dir, [&] { return SysCmdP(1, "echo %s", "shown"); });
    EXPECT_EQ(Echo.Code, 0);
    EXPECT_EQ(Echo.Out, "echo shown\nshown\n");

    // The result is mapped to 8 because an exit status keeps only 8 bits: a wait status of 3 << 8,
    // for example, would arrive as 0.
    Child Warn = RunInChild(Dir, [&] { return SysCmdP(1, "exit 3") != 0 ? 8 : 0; });
    EXPECT_EQ(Warn.Code, 8);
    EXPECT_EQ(Warn.Err, "ERROR: command failed with exit status 3\n");

    Child Fatal = RunInChild(Dir, [&] {
        SysCmdP(2, "exit 3");
        return 9;
    });
    EXPECT_EQ(Fatal.Code, 1);
    EXPECT_EQ(Fatal.Out, "exit 3\n");
    EXPECT_EQ(Fatal.Err, "ERROR: unable to locate system command 'exit 3': command failed with exit status 3\n");
}

// ---------------------------------------------------------------------------
// file-system operations

TEST_F(UtilsIoTest, CreateFileChainsWithModeOwnerAndGroup) {
    if (getuid() != 0) GTEST_SKIP() << "owner and group changes need root";
    InitSysCmdList();
    ClearLog();
    std::string AB = Dir + "/a/b";
    CreateFile(AB.c_str(), nullptr, "755", nullptr, nullptr);
    EXPECT_EQ(ModeOf(AB), 0755u);
    EXPECT_TRUE(fs::is_directory(AB));
    std::string A = Dir + "/a", F = A + "/f";
    CreateFile(A.c_str(), "f", "666", "nobody", "nogroup");
    struct stat St;
    ASSERT_EQ(stat(F.c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(St.st_size, 0);
    EXPECT_EQ(St.st_mode & 07777, 0666u);
    EXPECT_EQ(St.st_uid, 65534u);
    EXPECT_EQ(St.st_gid, 65534u);
    // The log fixes the order of the steps: create, mode, owner, group. A null owner or group
    // leaves its step out, so the first call logs two lines and the second four.
    EXPECT_EQ(ReadAll(Log), Logged(26, AB) + Logged(5, "755 " + AB) + Logged(35, F) + Logged(5, "666 " + F) +
                                Logged(6, "nobody " + F) + Logged(4, "nogroup " + F));

    // An existing file keeps its contents.
    WriteFile(F, "data");
    CreateFile(A.c_str(), "f", nullptr, nullptr, nullptr);
    EXPECT_EQ(ReadAll(F), "data");
}

TEST_F(UtilsIoTest, CreateFileFailingStepEndsTheRun) {
    InitSysCmdList();
    ClearLog();
    std::string A = Dir + "/a";
    Child C = RunInChild(Dir, [&] {
        // The unknown user makes the owner step fail, for root and others alike, after the file
        // was created.
        CreateFile(A.c_str(), "f", "644", "no_such_user_kv", nullptr);
        return 9;
    });
    EXPECT_EQ(C.Code, 1);
    EXPECT_TRUE(fs::exists(A + "/f"));
    std::string L = ReadAll(Log);
    const std::string Report = "ERROR: command failed with exit status 1\n";
    ASSERT_GE(L.size(), Report.size());
    EXPECT_EQ(L.substr(L.size() - Report.size()), Report);
    EXPECT_NE(L.find(Logged(6, "no_such_user_kv " + A + "/f")), std::string::npos);
}

TEST_F(UtilsIoTest, DeleteAndRename) {
    InitSysCmdList();
    ClearLog();
    DeleteFile(nullptr, (Dir + "/missing").c_str());
    DeleteFile(Dir.c_str(), "missing");
    DeleteFile_((Dir + "/missing").c_str(), nullptr);
    RenameFile(Dir.c_str(), "missing", "other");
    EXPECT_EQ(ReadAll(Log), "");  // nothing was run

    std::string T = Dir + "/tree";
    fs::create_directories(T + "/deep/er");
    WriteFile(T + "/deep/er/f", "x");
    DeleteFile(Dir.c_str(), "tree");
    EXPECT_FALSE(fs::exists(T));
    EXPECT_EQ(ReadAll(Log), Logged(30, T));

    WriteFile(Dir + "/whole", "x");
    // The two functions take a whole path in different places: DeleteFile as its second argument
    // behind a null, DeleteFile_ as its first before a null.
    DeleteFile(nullptr, (Dir + "/whole").c_str());
    EXPECT_FALSE(fs::exists(Dir + "/whole"));
    fs::create_directories(Dir + "/d1/x");
    DeleteFile_((Dir + "/d1").c_str(), nullptr);
    EXPECT_FALSE(fs::exists(Dir + "/d1"));
    fs::create_directories(Dir + "/d2");
    DeleteFile_(Dir.c_str(), "d2");
    EXPECT_FALSE(fs::exists(Dir + "/d2"));

    ClearLog();
    WriteFile(Dir + "/old.qdb", "rec");
    RenameFile(Dir.c_str(), "old.qdb", "new.qdb");
    EXPECT_FALSE(fs::exists(Dir + "/old.qdb"));
    EXPECT_EQ(ReadAll(Dir + "/new.qdb"), "rec");
    RenameFile(nullptr, (Dir + "/new.qdb").c_str(), (Dir + "/third.qdb").c_str());
    EXPECT_EQ(ReadAll(Dir + "/third.qdb"), "rec");
    EXPECT_EQ(ReadAll(Log), "");  // renames are not logged
}

// ---------------------------------------------------------------------------
// host probes

TEST_F(UtilsIoTest, HostAndUserNames) {
    // The array starts as zeros and its last byte is kept back, so the name is terminated even if
    // gethostname cuts it.
    char Host[256] = "";
    gethostname(Host, sizeof Host - 1);
    char* p = GetHostname();
    EXPECT_STREQ(p, Host);
    PutMem(p);

    InitSysCmdList();
    ASSERT_TRUE(TestCmd(37));
    p = GetUserName();
    struct passwd* Pw = getpwuid(getuid());
    ASSERT_NE(Pw, nullptr);
    EXPECT_STREQ(p, Pw->pw_name);
    PutMem(p);
}

TEST_F(UtilsIoTest, UserNameWithoutWhoami) {
    InitSysCmdList();
    ComList[37].pDir = nullptr;  // whoami not available for this run
    if (getuid() == 0) {
        char* p = GetUserName();
        EXPECT_STREQ(p, "root");
        PutMem(p);
        Child C = RunInChild(Dir, [&] {
            // The group goes first: once the user id is no longer root's, setgid would be refused.
            if (setgid(500) != 0 || setuid(500) != 0) return 2;
            char* q = GetUserName();
            printf("%s", q ? q : "(none)");
            return 0;
        });
        EXPECT_EQ(C.Code, 0);
        // Without whoami only root gets a name; another user gets the id as text.
        EXPECT_EQ(C.Out, "User ID:  500");
    } else {
        char* p = GetUserName();
        EXPECT_EQ(std::string(p), "User ID:  " + std::to_string(getuid()));
        PutMem(p);
    }
}

}  // namespace utils_io_test
