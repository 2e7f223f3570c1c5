// Unit tests of the installer's core: message tables, language choice, the
// command line, StripToBaseName, the shell-text check, and the free-space
// check, guard and clean-up on scratch directories.  Runs that touch the
// installer's fixed places are in tests/e2e (core_*_test.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers.

// The printf conversions of a text, in order ("%s", "%e", "%i" ...); "%%" is
// no conversion.
std::vector<std::string> Conversions(const char* text) {
    std::vector<std::string> result;
    for (const char* p = text; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char* start = p++;
        while (*p && strchr("-+ #0123456789.*hlLqjzt", *p))
            p++;
        if (*p == '\0')
            break;
        result.emplace_back(start, p - start + 1);
    }
    return result;
}

int CountItems(const char* list) {
    int n = 1;
    for (const char* p = list; *p; p++)
        n += *p == ',';
    return n;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh scratch directory, removed with everything in it at the end.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/t_setup_XXXXXX";
        char* made = mkdtemp(tmpl);
        if (made != NULL)
            dir_ = made;
    }
    ~Scratch() {
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string& dir() const { return dir_; }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Run state as SetupMain leaves it before the command line; logging off so
// that nothing of a test reaches a log file.
void ResetRunState(const char* name) {
    flUseLog = 0;
    my_name = SaveStr("t_setup_%s", name);
    pKavelInstallDir = SaveStr("/tmp/%sInstall", SETUP_MAKER);
    pCmdLineInstallDir = NULL;
    pCurrentInstallDir = NULL;
    flCreatedTmpDir = 0;
}

void Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(SaveStr_(a.c_str()));
    argv.push_back(NULL);
    parseCommandLineOptions((int)args.size(), argv.data());
}

// Starts a copy of sleep named `name` for `seconds`, detached through the
// shell so that it is nobody's child here (an ended process must not stay
// behind as a zombie under its name); returns its pid.
pid_t StartNamed(const Scratch& scratch, const std::string& name, int seconds) {
    std::string bin = scratch / name, pidFile = scratch / (name + ".pid");
    system(("cp \"$(command -v sleep)\" '" + bin + "' && '" + bin + "' " + std::to_string(seconds) +
            " >/dev/null 2>&1 </dev/null & echo $! > '" + pidFile + "'")
               .c_str());
    usleep(200 * 1000);
    return (pid_t)atoi(ReadAll(pidFile).c_str());
}

// A name of at most 15 characters (what ps shows) that no other test uses.
std::string UniqueName(const char* prefix) {
    return std::string(prefix) + std::to_string(getpid() % 1000000);
}

// ---------------------------------------------------------------------------
// Message tables.

TEST(SetupMessages, EveryEntryHasTheConversionsOfEnglish) {
    char** english = SetupMessageTable(0);
    for (int lang = 0; lang < 6; lang++) {
        char** table = SetupMessageTable(lang);
        for (int i = 0; i < SETUP_MSG_COUNT; i++) {
            ASSERT_NE(table[i], nullptr) << "language " << lang << " entry " << i;
            EXPECT_EQ(Conversions(table[i]), Conversions(english[i]))
                << "language " << lang << " entry " << i << ": " << table[i];
        }
    }
}

TEST(SetupMessages, FixedProperties) {
    const char* answers[6] = {"[yn] ", "[sn] ", "[yn] ", "[on] ", "[jn] ", "[sn] "};
    const char* keys[6] = {"ecb", "ecb", "ecb", "ecb", "hIz", "scv"};
    const int lists[] = {40, 41, 45, 46, 47, 48, 50};
    char** english = SetupMessageTable(0);
    for (int lang = 0; lang < 6; lang++) {
        SCOPED_TRACE("language " + std::to_string(lang));
        char** t = SetupMessageTable(lang);
        EXPECT_STREQ(t[57], "");
        std::string q = t[63];
        ASSERT_GE(q.size(), 5u);
        EXPECT_EQ(q.substr(q.size() - 5), answers[lang]);
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(t[i][0], '~') << t[i];
            EXPECT_EQ(t[i][1], keys[lang][i]) << t[i];
        }
        for (int i : lists)
            EXPECT_EQ(CountItems(t[i]), CountItems(english[i])) << "entry " << i << ": " << t[i];
        EXPECT_NE(strstr(t[49], "`setup /"), nullptr) << t[49];
        EXPECT_NE(strstr(t[49], " /tmp\n"), nullptr) << t[49];
        EXPECT_NE(strstr(t[55], "'setup install /"), nullptr) << t[55];
        // The script lines keep their shape: tabs, quoted text, backslash.
        for (int i : {15, 16}) {
            std::string s = t[i];
            EXPECT_EQ(s.substr(0, 3), "\t\t\"") << s;
            EXPECT_EQ(s.substr(s.size() - 4), "\" \\\n") << s;
            EXPECT_EQ(s.find_first_of("$`", 0), std::string::npos) << s;
        }
    }
    EXPECT_STREQ(english[65], "Could not determine how much space needed for install, missing isize.\n");
    EXPECT_EQ(Conversions(english[71]), (std::vector<std::string>{"%s", "%e"}));
}

TEST(SetupMessages, LanguageCodes) {
    struct {
        const char* lang;
        int table;
    } cases[] = {{"en_US", 0}, {"es_ES", 1}, {"it_IT", 2}, {"fr_FR", 3}, {"ge_GE", 4},
                 {"pr_BR", 5}, {"de_DE", 0}, {"pt_BR", 0}, {"fr", 0},    {"", 0},
                 {NULL, 0}};
    for (auto& c : cases)
        EXPECT_EQ(SetupLanguageOf(c.lang), c.table) << (c.lang ? c.lang : "(unset)");
}

// The first lookup chooses the table and cuts LANG in the environment; each
// case runs in a child so that it makes the first lookup of its process.
TEST(SetupMessages, FirstLookupChoosesFromLangAndCutsIt) {
    EXPECT_EXIT(
        {
            setenv("LANG", "fr_FR.UTF-8", 1);
            const char* text = nlsSetupStrCvt(63);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG"));
            setenv("LANG", "es_ES", 1);  // later lookups keep the first choice
            fprintf(stderr, "[%s]", nlsSetupStrCvt(69));
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "installation \\? \\[on\\] \\]\\[fr_FR\\]\\[2\\.  Quitter l'installation");
    EXPECT_EXIT(
        {
            setenv("LANG", "es_ES.ISO8859-1", 1);
            const char* text = nlsSetupStrCvt(2);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG"));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[~b Volver\\]\\[es_ES\\]");
    EXPECT_EXIT(
        {
            unsetenv("LANG");
            const char* text = nlsSetupStrCvt(69);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG") ? "set" : "unset");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[2\\.  Quit the installation\n\\]\\[unset\\]");
    EXPECT_EXIT(
        {
            setenv("LANG", "de_DE.UTF-8", 1);
            const char* text = nlsSetupStrCvt(67);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG"));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[Would you like to:\n\\]\\[de_DE\\]");
}

TEST(SetupMessages, UnknownIndexIsEmpty) {
    EXPECT_STREQ(nlsSetupStrCvt(SETUP_MSG_COUNT), "");
    EXPECT_STREQ(nlsSetupStrCvt(-1), "");
}

// ---------------------------------------------------------------------------
// Paths and outside texts.

TEST(SetupPaths, StripToBaseName) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/opt/Kavel/tvzz", "/opt"},  {"/opt/Kavel/tvzz/", "/opt"},
        {"/opt/", "/opt"},            {"/", "/"},
        {"/opt//", "/opt/"},          {"/opt/Kavel", "/opt"},
        {"/data/mytvzzdir", "/data/my"},  // the words are cut wherever they stand
        {"/xKavely/tvzz", "/x"},      {"/usr/../../opt/Kavel/tvzz", "/usr/../../opt"},
        {"", ""},
    };
    for (auto& c : cases) {
        char* s = SaveStr_(c.in);
        EXPECT_STREQ(StripToBaseName(s), c.out) << c.in;
        EXPECT_EQ(StripToBaseName(s), s);  // in place
    }
    EXPECT_EQ(StripToBaseName(NULL), nullptr);
}

TEST(SetupPaths, ShellSafeText) {
    for (const char* ok : {"/opt", "/data/tmp/", "rel/dir", "/a-b_c.d,e+f=g:h@i%j", "", "/x~y",
                           "/x#y", "/d\xc3\xa9j\xc3\xa0"})
        EXPECT_TRUE(IsShellSafeText(ok)) << ok;
    for (const char* bad : {"/a b", "/a\tb", "/a\nb", "/$HOME", "/`id`", "/a'b", "/a\"b", "/a\\b",
                            "/a;b", "/a&b", "/a|b", "/a<b", "/a>b", "/a(b", "/a)b", "/a*", "/a?",
                            "/a[b]", "/a{b,c}", "~root", "#x", "/a\x7f"})
        EXPECT_FALSE(IsShellSafeText(bad)) << bad;
    EXPECT_TRUE(IsShellSafeText(NULL));
}

// ---------------------------------------------------------------------------
// Command line.

class SetupCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
    }
    Scratch s;
};

TEST_F(SetupCommandLine, NoArgumentsKeepTheDefaults) {
    Parse({});
    EXPECT_STREQ(pKavelInstallDir, "/tmp/KavelInstall");
    EXPECT_EQ(pCmdLineInstallDir, nullptr);
    EXPECT_EQ(flCreatedTmpDir, 0);
}

TEST_F(SetupCommandLine, WorkDirectoryLosesOneFinalSlash) {
    Parse({s.dir() + "/"});
    EXPECT_EQ(std::string(pKavelInstallDir), s.dir() + "/KavelInstall");
    Parse({s.dir() + "//"});
    EXPECT_EQ(std::string(pKavelInstallDir), s.dir() + "//KavelInstall");
    EXPECT_EQ(flCreatedTmpDir, 0);
    EXPECT_FALSE(Exists(s / "KavelInstall"));  // only its directory is made, not the area
}

TEST_F(SetupCommandLine, Grammar) {
    mkdir((s / "a").c_str(), 0755);
    mkdir((s / "c").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string work;     // expected work area
        const char* install;  // expected install directory, NULL for none
    } cases[] = {
        {{s.dir(), "/opt/Kavel/tvzz/"}, s.dir() + "/KavelInstall", "/opt"},
        {{"install", "/opt"}, "/tmp/KavelInstall", "/opt"},
        {{"install"}, "/tmp/KavelInstall", NULL},
        {{s / "a", "install", "/srv/Kavel"}, s / "a/KavelInstall", "/srv"},
        {{s / "a", "/b", s / "c"}, s / "c/KavelInstall", "/b"},
        {{"install", "install"}, "/tmp/KavelInstall", "/install"},  // a relative name
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    for (auto& c : cases) {
        ResetRunState("Grammar");
        Parse(c.args);
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(std::string(pKavelInstallDir), c.work) << joined;
        if (c.install == NULL)
            EXPECT_EQ(pCmdLineInstallDir, nullptr) << joined;
        else
            EXPECT_STREQ(pCmdLineInstallDir, c.install) << joined;
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(SetupCommandLine, RelativeDirectoriesAreMadeAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(s.dir().c_str()), 0);
    Parse({"work", "inst/Kavel"});
    EXPECT_EQ(std::string(pKavelInstallDir), s / "work/KavelInstall");
    EXPECT_EQ(std::string(pCmdLineInstallDir), s / "inst");
    EXPECT_TRUE(Exists(s / "work"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(SetupCommandLine, MissingWorkDirectoryIsCreatedWithParents) {
    Parse({s / "x/y/z"});
    EXPECT_TRUE(Exists(s / "x/y/z"));
    EXPECT_EQ(flCreatedTmpDir, 1);
    // A later work directory that exists replaces it, and so does the flag.
    Parse({s / "x/y/z", "/opt", s.dir()});
    EXPECT_EQ(flCreatedTmpDir, 0);
    EXPECT_EQ(std::string(pKavelInstallDir), s / "KavelInstall");
}

TEST_F(SetupCommandLine, VersionLineEndsTheRun) {
    EXPECT_EXIT(Parse({s / "made", "-v", "/never"}), ::testing::ExitedWithCode(0),
                "^t_setup_VersionLineEndsTheRun 4\\.00\\.57\n$");
    EXPECT_TRUE(Exists(s / "made"));  // arguments before -v took effect
    EXPECT_FALSE(Exists("/never"));
}

TEST_F(SetupCommandLine, UncreatableWorkDirectoryEndsWithStatus2) {
    WriteFile(s / "file", "x");
    std::string out = s / "out";
    EXPECT_EXIT(
        {
            freopen(out.c_str(), "w", stdout);
            Parse({s / "file/sub"});
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(ReadAll(out), "ERROR: couldn't open " + (s / "file/sub") + "\n\n");
}

TEST_F(SetupCommandLine, ShellSyntaxInDirectoriesIsRefusedBeforeAnythingIsMade) {
    std::string out = s / "out";
    struct {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {
        {{s / "w1", "install", "/opt/a b"}, "the install directory \"/opt/a b\""},
        {{s / "w1", "/opt/$x"}, "the install directory \"/opt/$x\""},
        {{s / "w1", "/opt", s / "w;2"}, "the work directory \""},
        {{s / "w1\n"}, "the work directory \""},
    };
    for (auto& c : cases) {
        EXPECT_EXIT(
            {
                freopen(out.c_str(), "w", stdout);
                Parse(c.args);
            },
            ::testing::ExitedWithCode(2), "");
        std::string text = ReadAll(out);
        EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        EXPECT_NE(text.find("refused"), std::string::npos) << text;
        EXPECT_FALSE(Exists(s / "w1")) << text;
    }
    // A relative name is checked as it is used: below the current directory.
    std::string odd = s / "my dir";
    mkdir(odd.c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(odd.c_str()), 0);
    EXPECT_EXIT(Parse({"work"}), ::testing::ExitedWithCode(2), "");
    EXPECT_FALSE(Exists(odd + "/work"));
    ASSERT_EQ(chdir(cwd), 0);
    // After "-v" nothing is read.
    EXPECT_EXIT(Parse({"-v", "/a b"}), ::testing::ExitedWithCode(0), "4\\.00\\.57");
}

// ---------------------------------------------------------------------------
// Free-space check on scratch directories (all on one file system).

class SetupFreeSpace : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
        mkdir((s / "media").c_str(), 0755);
        mkdir((s / "w").c_str(), 0755);
        mkdir((s / "i").c_str(), 0755);
        pPathToSetup = SaveStr_((s / "media").c_str());
    }
    // Runs the check in a child; returns its standard output, or "returned"
    // when the check returned.
    std::string Run(const std::string& work, const std::string& install) {
        std::string out = s / "out";
        EXPECT_EXIT(
            {
                freopen(out.c_str(), "w", stdout);
                FreeSpaceForInstall(work.c_str(), install.c_str(), SETUP_MAKER);
                printf("returned");
                fflush(stdout);
                exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        return ReadAll(out);
    }
    Scratch s;
};

TEST_F(SetupFreeSpace, MissingSizeFilesGiveEntry65) {
    WriteFile(s / "media/tsize", "10\n");
    const char* e65 = "Could not determine how much space needed for install, missing isize.\n";
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), e65);
    unlink((s / "media/tsize").c_str());
    WriteFile(s / "media/isize", "10\n");
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), e65);  // names isize all the same
}

TEST_F(SetupFreeSpace, SharedFileSystemNeedsTheSum) {
    WriteFile(s / "media/isize", "10 blocks\n");  // the rest of the file is ignored
    WriteFile(s / "media/tsize", "12");
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), "returned");
    EXPECT_EQ(Run(s / "w/not/yet/KavelInstall", s / "no/such/dir"), "returned");
    WriteFile(s / "media/isize", "1e15");
    std::string text = Run(s / "w/KavelInstall", s / "i");
    EXPECT_NE(text.find("As you are using a working directory, " + (s / "w/KavelInstall") +
                        " on the same partition as the install directory you have selected, " +
                        (s / "i") + " this install requires 1.000000e+15 bytes free."),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// Running-process guard, with a process of a name no other test uses.

class SetupGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
    }
    void TearDown() override {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
    // Runs the guard in a child with `input` as standard input; its result
    // is the child's status, its output goes to `out`.
    void Guard(const std::string& list, const std::string& input, int expected) {
        WriteFile(s / "in", input);
        std::string in = s / "in", out = s / "out";
        EXPECT_EXIT(
            {
                freopen(in.c_str(), "r", stdin);
                freopen(out.c_str(), "w", stdout);
                exit(QuitForRunningProcesses(list.c_str()));
            },
            ::testing::ExitedWithCode(expected), "");
    }
    int Menus() {
        std::string text = ReadAll(s / "out");
        int n = 0;
        for (size_t at = 0; (at = text.find("Would you like to:\n", at)) != std::string::npos; at++)
            n++;
        return n;
    }
    Scratch s;
    pid_t pid = -1;
};

TEST_F(SetupGuard, NothingRunningReturnsAtOnce) {
    Guard("," + UniqueName("tgn") + ",", "", 0);
    EXPECT_EQ(ReadAll(s / "out"), "");
}

TEST_F(SetupGuard, AnswerTwoQuits) {
    std::string name = UniqueName("tgq");
    pid = StartNamed(s, name, 60);
    Guard(",other," + name + ",", "2\n", 1);
    EXPECT_EQ(ReadAll(s / "out"),
              "\nThe following processes are running.\nThe installer can not continue until these "
              "terminate:\n" +
                  name + " ( " + std::to_string(pid) +
                  " )\n\nWould you like to:\n1.  Wait 30 seconds for these processes to "
                  "terminate\n2.  Quit the installation\n\nEnter a selection:  ");
}

TEST_F(SetupGuard, EndOfInputQuits) {
    std::string name = UniqueName("tge");
    pid = StartNamed(s, name, 60);
    Guard("," + name + ",", "", 1);
    EXPECT_EQ(Menus(), 1);
    // Another answer first, then the end.
    Guard("," + name + ",", "x\n", 1);
    EXPECT_EQ(Menus(), 2);
}

TEST_F(SetupGuard, AnswerOneWaitsUntilTheProgramEnds) {
    std::string name = UniqueName("tgw");
    pid = StartNamed(s, name, 7);
    time_t t0 = time(NULL);
    Guard("," + name + ",", "1\n", 0);
    time_t took = time(NULL) - t0;
    EXPECT_GE(took, 9);  // the second look, 10 s after the answer
    EXPECT_LT(took, 20);
    EXPECT_EQ(Menus(), 1);
}

// ---------------------------------------------------------------------------
// Clean-up on scratch directories, with a stand-in tvqadmin.

class SetupClean : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
        mkdir((s / "app").c_str(), 0755);
        WriteFile(s / "app/tvqadmin", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n", 0755);
        pAppDir = SaveStr_((s / "app").c_str());
    }
    Scratch s;
};

TEST_F(SetupClean, RemovesTheWorkAreaAndCallsTheQueueTool) {
    system(("mkdir -p '" + (s / "d/KavelInstall/pkg") + "' && touch '" + (s / "d/keep") + "'").c_str());
    std::string work = s / "d/KavelInstall", out = s / "out";
    EXPECT_EXIT(
        {
            freopen(out.c_str(), "w", stdout);
            KavelClean(work.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(Exists(work));
    EXPECT_TRUE(Exists(s / "d/keep"));  // not created by us: stays
    EXPECT_EQ(ReadAll(s / "app/calls"), "-upgrade\n-clean\n");
    EXPECT_EQ(ReadAll(out), "..\n");
}

TEST_F(SetupClean, RemovesTheWorkDirectoryItCreated) {
    system(("mkdir -p '" + (s / "new/KavelInstall") + "'").c_str());
    std::string work = s / "new/KavelInstall";
    EXPECT_EXIT(
        {
            flCreatedTmpDir = 1;
            KavelClean(work.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(Exists(s / "new"));
    EXPECT_TRUE(Exists(s.dir()));
}

TEST_F(SetupClean, TooLongToolPathIsNotRun) {
    std::string work = s / "none/KavelInstall", out = s / "out";
    EXPECT_EXIT(
        {
            freopen(out.c_str(), "w", stdout);
            pAppDir = SaveStr("%s/%0500d", s.dir().c_str(), 0);
            KavelClean(work.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0), "path too long, not run");
    EXPECT_EQ(ReadAll(out), "..\n");
}

}  // namespace
