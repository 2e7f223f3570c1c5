// Unit tests of the installer's core: message tables, language choice, the
// command line, StripToBaseName, the shell-text check, and the free-space
// check, guard and clean-up on scratch directories.  Runs that touch the
// installer's fixed places are in tests/e2e (core_*_test.sh).
#include "scratch.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup.h"
#include "setup_change.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers.

// The printf conversions of a text, in order ("%s", "%e", "%i" ...); "%%" is
// no conversion.
std::vector<std::string> Conversions(const char* text) {
    // Widths, flags and length modifiers stay in the stored text, so "%5s" and "%s" count as
    // different conversions. A text such as "%s of %-3d%%" gives {"%s", "%-3d"}. The order matters
    // as much as the kinds, since printf takes its arguments in that order.
    std::vector<std::string> result;
    for (const char* p = text; *p; p++) {
        if (*p != '%')
            continue;
        // Both percent signs are stepped over, one here and one by the loop's own p++. Otherwise
        // the second sign would start a conversion of its own: "%%s" must give nothing, while
        // "%%%s" must give "%s".
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char* start = p++;
        // Testing *p before strchr is needed because strchr also finds the terminating zero of its
        // set, which would carry the scan past the end of the text.
        while (*p && strchr("-+ #0123456789.*hlLqjzt", *p))
            p++;
        // A text that ends inside a conversion, such as "50%", drops the unfinished part. Leaving
        // the loop here also keeps its p++ from stepping over the terminating zero.
        if (*p == '\0')
            break;
        // p stands on the conversion letter, so the length needs the + 1 to include it. The loop's
        // p++ then goes on with the character after the letter.
        result.emplace_back(start, p - start + 1);
    }
    return result;
}

// Counts the commas and adds one, so "a,b,c" gives 3 and an empty text still gives 1. Blanks or
// empty items make no difference, which is enough to compare a translated list with the English
// one item for item.
int CountItems(const char* list) {
    int n = 1;
    for (const char* p = list; *p; p++)
        n += *p == ',';
    return n;
}

// A file that cannot be opened reads as "", just like an empty one. Where the difference matters,
// a test has to ask Exists as well.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary ofstream is destroyed at the end of its statement, so the text is written and the
// file closed before chmod runs. The chmod gives the exact mode whatever the umask, and also
// resets the mode of a file that was already there.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Uses lstat, so the entry itself counts: a link whose target is gone still exists here, and a
// link is not mistaken for what it points to.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh scratch directory, removed with everything in it at the end.
class Scratch {
  public:
    // mkdtemp writes the final name into the buffer it gets, hence the writable copy of the
    // template. When it fails, dir_ stays empty. A constructor cannot use ASSERT, so the fixtures
    // test dir() for emptiness in SetUp before they build any path from it.
    Scratch() {
        std::string tmpl_s = ScratchTemplate("t_setup_XXXXXX"); char* tmpl = &tmpl_s[0];
        char* made = mkdtemp(tmpl);
        if (made != NULL)
            dir_ = made;
    }
    // With an empty dir_ there is nothing of ours to remove. The path is put in single quotes for
    // the shell, so it must not hold one itself. The object owns the directory: a copy would
    // delete it too when it ends, so pass a Scratch by reference, as StartNamed does.
    ~Scratch() {
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string& dir() const { return dir_; }
    // Joins with one "/" and does not tidy the result, so a name may have several parts
    // ("d/KavelInstall") or odd ones ("a/b/.."). The path tests rely on such names arriving
    // unchanged.
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Run state as SetupMain leaves it before the command line; logging off so
// that nothing of a test reaches a log file.
void ResetRunState(const char* name) {
    // These are globals shared by every test in the process, so a value left by one test would
    // decide the next. Clearing pCmdLineInstallDir matters most: a command line that names no
    // install directory leaves it alone, and an old value would look like a result.
    flUseLog = 0;
    my_name = SaveStr("t_setup_%s", name);
    pKavelInstallDir = SaveStr("/tmp/%sInstall", SETUP_MAKER);
    pCmdLineInstallDir = NULL;
    pCurrentInstallDir = NULL;
    flCreatedTmpDir = 0;
}

// Builds argv the way main receives it: "setup" goes in front as the program name and a NULL
// closes the array without being counted. One argument therefore gives argc 2 and three array
// entries. Where the parser ends the run, CreateWorkDirectory is not reached.
void Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(SaveStr_(a.c_str()));
    argv.push_back(NULL);
    parseCommandLineOptions((int)args.size(), argv.data());
    CreateWorkDirectory();  // as the run does once the line is read
}

// Starts a copy of sleep named `name` for `seconds`, detached through the
// shell so that it is nobody's child here (an ended process must not stay
// behind as a zombie under its name); returns its pid.
pid_t StartNamed(const Scratch& scratch, const std::string& name, int seconds) {
    // sleep is copied under the wanted name because the guard looks for processes by name.
    // Standard streams are cut off from the test, so the background program holds none of its
    // files open.
    std::string bin = scratch / name, pidFile = scratch / (name + ".pid");
    system(("cp \"$(command -v sleep)\" '" + bin + "' && '" + bin + "' " + std::to_string(seconds) +
            " >/dev/null 2>&1 </dev/null & echo $! > '" + pidFile + "'")
               .c_str());
    // The pid file is complete when system returns, but the copy is started in the background. The
    // pause gives it time to run under its own name before a guard looks for it.
    usleep(200 * 1000);
    // An unreadable pid file gives 0 through atoi. SetupGuard's TearDown sends a signal only to a
    // pid above 0, so that case kills nothing.
    return (pid_t)atoi(ReadAll(pidFile).c_str());
}

// A name of at most 15 characters (what ps shows) that no other test uses.
std::string UniqueName(const char* prefix) {
    // The remainder has at most six digits, so a three-letter prefix such as "tgq" gives at most
    // nine characters, well inside the 15 that can be shown. A longer prefix may have up to nine
    // letters.
    return std::string(prefix) + std::to_string(getpid() % 1000000);
}

// ---------------------------------------------------------------------------
// Message tables.

TEST(SetupMessages, EveryEntryHasTheConversionsOfEnglish) {
    // Entry by entry, each table must ask for the same arguments in the same order as English,
    // since the caller passes one set of arguments whatever the language. For table 0 the
    // comparison is with itself, which leaves only the NULL test with any effect.
    char** english = SetupMessageTable(0);
    for (int lang = 0; lang < 6; lang++) {
        char** table = SetupMessageTable(lang);
        for (int i = 0; i < SETUP_MSG_COUNT; i++) {
            // This must be an ASSERT: Conversions reads the text right away and would crash on a
            // NULL entry.
            ASSERT_NE(table[i], nullptr) << "language " << lang << " entry " << i;
            EXPECT_EQ(Conversions(table[i]), Conversions(english[i]))
                << "language " << lang << " entry " << i << ": " << table[i];
        }
    }
}

// The arrays are indexed by table number, in the order LanguageCodes shows: en_US 0, es_ES 1,
// it_IT 2, fr_FR 3, ge_GE 4, pr_BR 5. Each string in keys holds one letter for each of entries 0
// to 2, so in row 1 entry 2 must begin with "~b", as "~b Volver" does.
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
        // Guards the substr below: with fewer than five characters, size() - 5 would wrap round to
        // a huge position and substr would throw. Five is the length of an answer prompt such as
        // "[yn] ", its final blank included.
        ASSERT_GE(q.size(), 5u);
        EXPECT_EQ(q.substr(q.size() - 5), answers[lang]);
        for (int i = 0; i < 3; i++) {
            // Stops at an entry without the "~", so the next line reads the second character only
            // of a text that has a first one.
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
            // Both entries are quoted text followed by a line continuation. Inside double quotes a
            // shell still expands "$" and the backquote, so a translation that held either would
            // be changed when the script runs.
            EXPECT_EQ(s.find_first_of("$`", 0), std::string::npos) << s;
        }
    }
    EXPECT_STREQ(english[65], "Could not determine how much space needed for install, missing isize.\n");
    EXPECT_EQ(Conversions(english[71]), (std::vector<std::string>{"%s", "%e"}));
}

TEST(SetupMessages, LanguageCodes) {
    // The whole code has to match: "fr" alone is not taken for "fr_FR". The tables for "ge_GE" and
    // "pr_BR" answer to just these spellings here, while "de_DE" and "pt_BR" fall back to table 0,
    // as do an empty and an unset value.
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
    // The text is fetched in a statement of its own before getenv is called. As two arguments of
    // one fprintf their order would be open, and LANG might be read before the lookup has cut it.
    // The child writes to stderr because that is the stream the expected pattern is matched
    // against.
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
    // "es_ES.ISO8859-1" is cut at the dot whatever follows it, not only for UTF-8, and the cut
    // code then selects table 1.
    EXPECT_EXIT(
        {
            setenv("LANG", "es_ES.ISO8859-1", 1);
            const char* text = nlsSetupStrCvt(2);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG"));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[~b Volver\\]\\[es_ES\\]");
    // With no LANG the English text comes back and the variable stays unset; the lookup must not
    // create an empty one.
    EXPECT_EXIT(
        {
            unsetenv("LANG");
            const char* text = nlsSetupStrCvt(69);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG") ? "set" : "unset");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[2\\.  Quit the installation\n\\]\\[unset\\]");
    // Cutting does not depend on finding a table: "de_DE.UTF-8" has none and gets English, yet the
    // environment afterwards holds "de_DE".
    EXPECT_EXIT(
        {
            setenv("LANG", "de_DE.UTF-8", 1);
            const char* text = nlsSetupStrCvt(67);
            fprintf(stderr, "[%s][%s]", text, getenv("LANG"));
            exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[Would you like to:\n\\]\\[de_DE\\]");
}

// Valid indexes run from 0 to SETUP_MSG_COUNT - 1, so these two are the first values outside on
// either side. The result is an empty text rather than NULL, which a caller can hand straight to
// printf.
TEST(SetupMessages, UnknownIndexIsEmpty) {
    EXPECT_STREQ(nlsSetupStrCvt(SETUP_MSG_COUNT), "");
    EXPECT_STREQ(nlsSetupStrCvt(-1), "");
}

// ---------------------------------------------------------------------------
// Paths and outside texts.

TEST(SetupPaths, StripToBaseName) {
    // One final slash goes, except from "/" itself, and the text is cut at the product words.
    // "/opt/Kavel/tvzz/" ends as "/opt", while "/opt//" loses just one slash and gives "/opt/".
    // Nothing else is resolved: the ".." parts of "/usr/../../opt/Kavel/tvzz" stay as written.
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
        // The function shortens the string it is given, so it gets a writable one and not the
        // literal. The text has to be compared before the second call, which strips again:
        // "/opt//" is "/opt/" after the first call and "/opt" after the second.
        char* s = SaveStr_(c.in);
        EXPECT_STREQ(StripToBaseName(s), c.out) << c.in;
        EXPECT_EQ(StripToBaseName(s), s);  // in place
    }
    // NULL passes through, so a directory that was never given needs no test by the caller.
    EXPECT_EQ(StripToBaseName(NULL), nullptr);
}

// ---------------------------------------------------------------------------
// Command line.

class SetupCommandLine : public ::testing::Test {
  protected:
    // The fixture object, and with it the scratch directory, is made anew for each test before
    // SetUp runs. The test's own name goes into my_name, which VersionLineEndsTheRun expects to
    // see in the output.
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
    }
    Scratch s;
};

// Even with no arguments Parse calls CreateWorkDirectory. /tmp is there already, so the flag that
// marks a directory as made by this run has to stay 0; the clean-up would otherwise take the
// directory for its own.
TEST_F(SetupCommandLine, NoArgumentsKeepTheDefaults) {
    Parse({});
    EXPECT_STREQ(pKavelInstallDir, "/tmp/KavelInstall");
    EXPECT_EQ(pCmdLineInstallDir, nullptr);
    EXPECT_EQ(flCreatedTmpDir, 0);
}

// Exactly one slash is cut before "/KavelInstall" is added: from "d//" one remains and the result
// is "d//KavelInstall". The doubled slash names the same place, so it is kept as typed.
TEST_F(SetupCommandLine, WorkDirectoryLosesOneFinalSlash) {
    Parse({s.dir() + "/"});
    EXPECT_EQ(std::string(pKavelInstallDir), s.dir() + "/KavelInstall");
    Parse({s.dir() + "//"});
    EXPECT_EQ(std::string(pKavelInstallDir), s.dir() + "//KavelInstall");
    EXPECT_EQ(flCreatedTmpDir, 0);
    EXPECT_FALSE(Exists(s / "KavelInstall"));  // only its directory is made, not the area
}

// The first directory is the work directory and the next one the install directory, with or
// without the word "install" before it; a third is a work directory again and replaces the first.
// So {a, "/b", c} works in c and installs to "/b". "install" with nothing after it leaves the
// install directory unset.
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
    };
    // The current directory belongs to the whole process. It is saved here and put back after the
    // loop because later tests run in the same process.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    for (auto& c : cases) {
        // Without a reset for each case, the third one ("install" with no value) would still see
        // "/opt" from the second and could not show NULL.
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

TEST_F(SetupCommandLine, OnlyAbsoluteDirectoriesAreTaken) {
    // The refused names are relative, so anything made for them would appear in the current
    // directory. Moving into the scratch directory puts it where the two Exists checks look, and
    // out of the source tree.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(s.dir().c_str()), 0);
    const std::vector<std::vector<std::string>> refused = {
        {"work"}, {"/tmp", "inst/Kavel"}, {"install", "install"}, {"/tmp", "install", "-v"},
        {"install", "./opt"}, {"install", ""},
    };
    // Each line is parsed in a child, since a refusal ends the process. After "install" the next
    // word is always read as the directory: "-v" there gives status 2 and not the version line
    // with status 0, and a second "install" is refused as a relative name.
    for (const auto& args : refused)
        EXPECT_EXIT(Parse(args), ::testing::ExitedWithCode(2), "") << args.back();
    EXPECT_FALSE(Exists(s / "work"));
    EXPECT_FALSE(Exists(s / "-v"));
    ASSERT_EQ(chdir(cwd), 0);
}

// The missing parents x and y are made along with z, and the flag records that the work directory
// is this run's own. KavelClean and RemoveWorkArea read that flag when they decide whether the
// directory may go.
TEST_F(SetupCommandLine, MissingWorkDirectoryIsCreatedWithParents) {
    Parse({s / "x/y/z"});
    EXPECT_TRUE(Exists(s / "x/y/z"));
    EXPECT_EQ(flCreatedTmpDir, 1);
    // A later work directory that exists replaces it, and so does the flag.
    Parse({s / "x/y/z", "/opt", s.dir()});
    // Nothing was reset between the two Parse calls, so the 1 left by the first has to be cleared
    // by the second. Otherwise s.dir(), which was there before, would count as made by the run.
    EXPECT_EQ(flCreatedTmpDir, 0);
    EXPECT_EQ(std::string(pKavelInstallDir), s / "KavelInstall");
    // Only the last of several work directories is made.
    ResetRunState("MissingWorkDirectoryIsCreatedWithParents");
    // Directories are made only once the whole line is read. "first/w" has been replaced by then,
    // and not even its parent "first" may appear.
    Parse({s / "first/w", "/opt", s / "second/w"});
    EXPECT_FALSE(Exists(s / "first"));
    EXPECT_TRUE(Exists(s / "second/w"));
    EXPECT_EQ(flCreatedTmpDir, 1);
}

// The containment test of two places (work area and application, a path and
// the tree it must stay in): a component boundary, never a text prefix, on
// paths as SetupNormalPath gives them (trailing "/", ".", "..", "//" and
// links of the existing part taken as they read).
TEST(SetupPlaces, InsideMeansTheSamePlaceOrBelowIt) {
    // These rows are compared as they stand, without SetupNormalPath. The pairs to watch share a
    // text prefix but not a component: "/a/bc" begins with "/a/b" and still lies outside it. The
    // root holds every absolute path, itself included, although it already ends in the separator.
    struct Row { const char* a; const char* b; bool inside; } texts[] = {
        {"/a/b", "/a/b", true},
        {"/a/b/c", "/a/b", true},
        {"/a/b", "/a", true},
        {"/a/bc", "/a/b", false},
        {"/a/b", "/a/bc", false},
        {"/a", "/a/b", false},
        {"/a/b-c", "/a/b", false},
        {"/opt/Kavel/tvzz-work", "/opt/Kavel/tvzz", false},
        {"/opt/Kavel/tvzz/work", "/opt/Kavel/tvzz", true},
        {"/ab", "/a", false},
        {"/a", "/", true},
        {"/", "/", true},
        {"/", "/a", false},
    };
    for (const Row& r : texts)
        EXPECT_EQ(SetupPathInside(r.a, r.b), r.inside) << r.a << " in " << r.b;

    // The second table needs real entries, because a link can be resolved only where it exists.
    // "link" points to "a", so "link/b/x" becomes "a/b/x" and lies inside "a/b".
    Scratch s;
    ASSERT_FALSE(s.dir().empty());
    ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((s / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink((s / "a").c_str(), (s / "link").c_str()), 0);
    // Below the scratch directory: "a/b" exists, "a/bc", "x" do not.
    struct Row2 { const char* a; const char* b; bool inside; } paths[] = {
        {"a/b/", "a/b", true},
        {"a/b", "a/b/", true},
        {"a/b/.", "a/b", true},
        {"a/./b/c", "a/b/", true},
        {"a//b/c", "a/b", true},
        {"a/b/c/..", "a/b", true},
        {"a/bc", "a/b", false},
        {"a/bc/", "a/b/", false},
        {"a/b/../bc", "a/b", false},
        {"a/b/..", "a/b", false},
        {"a/b/../b/x", "a/b", true},
        {"a/bc/../b/x", "a/b", true},
        {"a/b/x/../../bc/y", "a/b", false},
        {"a/b-work/x", "a/b", false},
        {"a/b", "a/b/c", false},
        {"link/b/x", "a/b", true},   // through a link of the existing part
        {"link/bc", "a/b", false},
        {"a/b/x", "link/b", true},
    };
    for (const Row2& r : paths) {
        // Both sides are brought to normal form before they are compared; SetupPathInside alone
        // would compare the dots as names. "a/b/x/../../bc/y" becomes "a/bc/y", which is beside
        // "a/b" and not in it, although "x" does not exist and the raw text starts with "a/b/".
        const std::string a = SetupNormalPath(s / r.a), b = SetupNormalPath(s / r.b);
        EXPECT_EQ(SetupPathInside(a, b), r.inside) << r.a << " in " << r.b << " (" << a << ", " << b << ")";
    }
}

TEST_F(SetupCommandLine, VersionLineEndsTheRun) {
    // The parser ends the run at "-v" itself, so the directory "made" must have been created
    // before that and not by the later call in Parse. The pattern is anchored at both ends: the
    // version line is all that may reach stderr. The capital "-V" writes to stdout instead.
    EXPECT_EXIT(Parse({s / "made", "-v", s / "never"}), ::testing::ExitedWithCode(0),
                "^t_setup_VersionLineEndsTheRun 4\\.00\\.57\n$");
    EXPECT_TRUE(Exists(s / "made"));  // arguments before -v took effect
    EXPECT_FALSE(Exists(s / "never"));
}

TEST_F(SetupCommandLine, UncreatableWorkDirectoryEndsWithStatus2) {
    // A path below a regular file cannot be created by anyone, root included, so the failure does
    // not depend on who runs the test. Removing permissions would not stop root.
    WriteFile(s / "file", "x");
    std::string out = s / "out";
    // EXPECT_EXIT matches only stderr, while this message goes to stdout. The child therefore
    // sends stdout to a file, which the parent reads after the child has ended and its buffers are
    // written.
    EXPECT_EXIT(
        {
            freopen(out.c_str(), "w", stdout);
            Parse({s / "file/sub"});
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(ReadAll(out), "ERROR: couldn't open " + (s / "file/sub") + "\n\n");
}

TEST_F(SetupCommandLine, ShellSyntaxInDirectoriesIsRefusedBeforeAnythingIsMade) {
    // The cases cover a blank, "$", ";" and a newline. In the first two the install directory is
    // at fault and the work directory "w1" is a good name; it must still not be made, so both have
    // to be checked before the first mkdir.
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
    // All cases share one output file. freopen with "w" empties it each time, so the text read
    // back belongs to the current case alone.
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
    // The name "work" has nothing odd in it; the blank comes from the directory it would be made
    // in. The chdir is undone below, before the scratch directory is removed.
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
    // "media" stands for the place setup was started from, where isize and tsize are read through
    // pPathToSetup. "w" and "i" are the work and install sides. All three lie in one scratch
    // directory and so on one file system, which is the case that needs both sizes together.
    void SetUp() override {
        ResetRunState(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(s.dir().empty());
        mkdir((s / "media").c_str(), 0755);
        mkdir((s / "w").c_str(), 0755);
        mkdir((s / "i").c_str(), 0755);
        pPathToSetup = SaveStr_((s / "media").c_str());
    }
    // Runs the check in a child; returns its standard output, or "returned"
    // when the check returned.  A refusal ends with status 3 (nothing has
    // been changed yet).
    std::string Run(const std::string& work, const std::string& install) {
        // Forks by hand instead of using EXPECT_EXIT because the caller needs the output text
        // itself.
        std::string out = s / "out";
        pid_t pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            FreeSpaceForInstall(work.c_str(), install.c_str(), SETUP_MAKER);
            printf("returned");
            // _exit does not write out stdio buffers, so the word has to be flushed first. A plain
            // exit would also run the exit handlers the child inherited from the test program.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::string text = ReadAll(out);
        EXPECT_TRUE(WIFEXITED(status));
        // The text decides which status is right. Only an output of exactly "returned" may go with
        // 0. A check that printed something and still returned would give status 0 with a longer
        // text, and fail here.
        EXPECT_EQ(WEXITSTATUS(status), text == "returned" ? 0 : SETUP_EXIT_REFUSED) << text;
        return text;
    }
    Scratch s;
};

// One size file is missing at a time, first isize and then tsize, and both give the same message
// and refusal. The paths given are good ones, so nothing but the size file can cause it.
TEST_F(SetupFreeSpace, MissingSizeFilesGiveEntry65) {
    WriteFile(s / "media/tsize", "10\n");
    const char* e65 = "Could not determine how much space needed for install, missing isize.\n";
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), e65);
    unlink((s / "media/tsize").c_str());
    WriteFile(s / "media/isize", "10\n");
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), e65);  // names isize all the same
    // A size file that does not start with a plain non-negative number is
    // refused like a missing one, whichever of the two it is.
    const char* bad[] = {"", "\n", "-5\n", "abc\n", "nan\n", "inf\n", "1e5\n", "0x10\n",
                         "+3\n", "12abc\n", ".5\n", "5.\n", "  \n"};
    // Thirteen texts in two files give 26 runs. Several of them ("nan", "inf", "1e5", "0x10",
    // "+3", ".5", "5.") would be read by strtod, so the size reader has to be stricter than the
    // library. "12abc" shows that a good beginning is not enough: the number must end at white
    // space or at the end.
    for (const char* text : bad) {
        for (const char* name : {"isize", "tsize"}) {
            // Both files are written afresh in each round because the round before left one of
            // them bad. The text under test then replaces just one of the two.
            WriteFile(s / "media/isize", "10\n");
            WriteFile(s / "media/tsize", "10\n");
            WriteFile(s / ("media/" + std::string(name)), text);
            EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), e65) << name << " " << text;
        }
    }
    // Leading blanks, a fraction with digits on both sides of the point, and any text after white
    // space are accepted. Starting v at -1 shows that the value was really stored, since a call
    // that only returned 1 would fail the second check.
    for (const char* good : {"0\n", "12", " 7 blocks\n", "3.25\n", "10\tx"}) {
        double v = -1;
        EXPECT_EQ(SetupPlainSize(good, &v), 1) << good;
        EXPECT_GE(v, 0) << good;
    }
}

TEST_F(SetupFreeSpace, SharedFileSystemNeedsTheSum) {
    WriteFile(s / "media/isize", "10 blocks\n");  // the rest of the file is ignored
    WriteFile(s / "media/tsize", "12");
    EXPECT_EQ(Run(s / "w/KavelInstall", s / "i"), "returned");
    // Neither directory exists yet here. The check has to measure the nearest existing place above
    // each, as the message in the next case shows for the work area.
    EXPECT_EQ(Run(s / "w/not/yet/KavelInstall", s / "no/such/dir"), "returned");
    // 1000000000000000 blocks of 1024 bytes are 1.024e18 bytes. The 12 blocks of tsize add 12288
    // bytes, too few to show in the six decimals of the message, and no file system of a test
    // machine has that much room.
    WriteFile(s / "media/isize", "1000000000000000");
    std::string text = Run(s / "w/KavelInstall", s / "i");
    // In bytes (1024 to df's block), naming the directories measured: the
    // work area does not exist yet, so its parent.
    EXPECT_NE(text.find("As you are using a working directory, " + (s / "w") +
                        " on the same partition as the install directory you have selected, " +
                        (s / "i") + " this install requires 1.024000e+18 bytes free."),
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
    // pid starts at -1, and kill with -1 would signal every process the user may signal, with 0
    // the whole process group. Only a pid that StartNamed really returned may reach kill.
    void TearDown() override {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
    // Runs the guard in a child with `input` as standard input; its result
    // is the child's status, its output goes to `out`.
    void Guard(const std::string& list, const std::string& input, int expected) {
        // The names are given with a comma before, between and after them, as in ",a,b,". The
        // answers come from a file, so the end of that file is the end of input. Status 0 means
        // the guard lets the run go on, 1 that it must quit.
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
    // Each round of the question prints its heading once, so counting headings counts the rounds.
    // The at++ moves past the match just found; without it find would return the same place for
    // ever.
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
    // With no such process the guard returns 0 without printing or reading anything. The empty
    // input would otherwise count as a wish to quit and give 1.
    Guard("," + UniqueName("tgn") + ",", "", 0);
    EXPECT_EQ(ReadAll(s / "out"), "");
}

// Of the two names only the running one may be listed, with its pid in brackets. The text is
// compared whole, prompt included, so a change of wording or blank lines in the message tables
// shows up here.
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

// The end of input must end the loop, or a run without a terminal would ask for ever. An empty
// file gives one menu. With "x" the first answer is not understood, the menu comes a second time,
// and the end of input then quits.
TEST_F(SetupGuard, EndOfInputQuits) {
    std::string name = UniqueName("tge");
    pid = StartNamed(s, name, 60);
    Guard("," + name + ",", "", 1);
    EXPECT_EQ(Menus(), 1);
    // Another answer first, then the end.
    Guard("," + name + ",", "x\n", 1);
    EXPECT_EQ(Menus(), 2);
}

// The program sleeps 7 seconds, so it is gone when the guard looks 10 seconds after the answer,
// and the guard then returns without using up the 30 seconds of the menu. The lower limit is 9
// because time() counts whole seconds and can lose almost one. A second menu would mean that the
// full wait ran out.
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

// The queue tool must be called twice, "-upgrade" before "-clean". flCreatedTmpDir is 0 after
// ResetRunState, so only the work area "d/KavelInstall" goes and the directory above it stays with
// its contents.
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
    EXPECT_EQ(ReadAll(out), std::string(my_name) + ": cleaning up\n..\n");
}

// Setting the flag inside the child keeps it out of the tests that follow. With it set, the
// directory holding the work area goes as well, but just that one level: the scratch directory
// above "new" must remain.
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

// "%0500d" with 0 gives 500 zeros, a directory name long enough that the tool's path exceeds what
// the clean-up can hold. The call is left out with a message on stderr, and the rest of the
// clean-up still runs and ends normally.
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
    EXPECT_EQ(ReadAll(out), std::string(my_name) + ": cleaning up\n..\n");
}

}  // namespace

// ===========================================================================
// Unit tests of the installer's installation work that can run in a scratch
// directory: banner and templates, the generated scripts (written and run
// with stand-in programs), the package-list interpreter, the edit pair, the
// media list and the joining of the archive pieces, the old-daemon question.
// Whatever writes the installer's fixed places runs in tests/e2e/install_*.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup_install.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace install_test {

// Inside this namespace these helpers hide those of the same name above. This one too gives "" for
// a file that cannot be opened.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An existing file is emptied and written in place, and a link at the path is followed. A test
// that replaces a link with a file has to unlink it first.
void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links and gives 0 for a missing entry, so an absent file can never match an expected
// mode such as 0755. The mask 07777 keeps the set-user-id, set-group-id and sticky bits, which
// several package list tests compare.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The fixtures hold the script texts with their "%s" places. A fixture that is missing reads as ""
// and makes the comparisons fail instead of being skipped.
std::string Fixture(const char* name)
{
    return ReadAll(std::string(KAVEL_SOURCE_DIR) + "/tests/e2e/install_templates/" + name);
}

// Gives the exit status of the command, or -1 when it did not end by itself, for example through a
// signal. Some callers want 1: "grep -q ." returns that when there was nothing to find.
int RunShell(const std::string& cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A stand-in of a suite program: records its arguments and working directory
// and the variables the scripts export, one line per call, into calls.log.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' <%s>' \"$a\"; done;\n"
    "  printf ' cwd=%s' \"$(pwd)\";\n"
    "  for v in PRINTER TolvinPrinter TolvinUser_name TolvinTitle TolvinFileSourceDir DISPLAY; do\n"
    "    eval \"val=\\${$v-}\"; [ -n \"$val\" ] && printf ' %s=%s' \"$v\" \"$val\"; done\n"
    "  printf '\\n'; } >>\"$(dirname \"$0\")/calls.log\"\n"
    "[ \"$(basename \"$0\")\" = qsf ] && [ $# -gt 0 ] && [ -f \"$1\" ] && "
    "cp \"$1\" \"$(dirname \"$0\")/qsf.job\"\n"
    "exit 0\n";

// Every test gets a scratch directory with a work area (<scratch>/work, the
// package in <scratch>/work/pkg) and an application directory (<scratch>/app),
// and its own program name, so that its log and temporary file are its own.
class InstallTest : public ::testing::Test {
protected:
    std::string scratch, work, pkg, app;
    std::string logPath, tmpPath;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_inst_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
        work = scratch + "/work";
        pkg = work + "/pkg";
        app = scratch + "/app";
        mkdir(work.c_str(), 0755);
        mkdir(pkg.c_str(), 0755);
        mkdir(app.c_str(), 0755);

        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t_inst_") + info->name();
        // The name becomes part of a file name in /tmp, so everything but letters, digits and "_"
        // is replaced. The cast is needed because isalnum is undefined for negative values, which
        // a plain char may hold.
        for (char& c : name)
            if (!isalnum((unsigned char)c) && c != '_')
                c = '_';
        my_name = SaveStr("%s", name.c_str());
        logPath = "/tmp/" + name + ".log";
        tmpPath = "/tmp/" + name + ".tmp";
        // Logging is off by default. A test that reads logPath turns on both flags itself, and
        // TearDown removes the file.
        flUseLog = 0;
        flSysCmdLog = 0;
        pKavelInstallDir = SaveStr("%s", work.c_str());
        pAppDir = SaveStr("%s", app.c_str());
        pTargetInstallDir = SaveStr("%s", scratch.c_str());
        pPathToSetup = SaveStr("%s/media", scratch.c_str());
        pCurrentInstallDir = NULL;
        // No key of the machine's decides a test: an empty place of ours.
        trustedDir = scratch + "/trusted-keys";
        // Only the pointer is stored, so trustedDir and confDir must not be changed while a test
        // runs. They are also members of the fixture and die with it, which is why TearDown has to
        // put the built-in places back. The directory is not created here; a missing one means no
        // trusted keys.
        pTrustedKeysDir = trustedDir.c_str();
        confDir = scratch + "/conf";
        pSetupConfDir = confDir.c_str();
    }
    std::string trustedDir, confDir;

    void TearDown() override
    {
        pTrustedKeysDir = SETUP_TRUSTED_KEYS;
        pSetupConfDir = SETUP_CONF_DIR;
        // genZFile leaves the process in the work area. The current directory has to be moved out
        // before the tree is removed, or the tests that follow would start in a directory that no
        // longer exists.
        if (chdir(KAVEL_BINARY_DIR) != 0) {
            // the scratch directory goes anyway
        }
        RunShell("rm -rf '" + scratch + "'");
        unlink(logPath.c_str());
        unlink(tmpPath.c_str());
    }

    // Writes the list that ProcessPkgList("pkg") reads. The package directory must exist. A run
    // that ended early in a child may have removed the whole work area, and such a test makes the
    // directories again before calling this.
    void PkgList(const std::string& text) { WriteAll(pkg + "/pkg.list", text); }
    void PkgFile(const std::string& name, const std::string& text) { WriteAll(pkg + "/" + name, text); }
};

// ---------------------------------------------------------------------------
// Banner and templates.

TEST(SetupBannerTest, FiveLinesOf63WithTheYearAndAnEmptyLine)
{
    // getline gives six lines because the banner ends with an empty one: the fifth line's newline
    // is followed by another. Each full line is 63 wide, which the blank rows show as 2 + 59 + 2.
    // substr(59) takes the last four characters of the text line.
    const std::string banner = SetupBanner(2031);
    std::vector<std::string> lines;
    std::stringstream ss(banner);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].size(), 63u) << i;
    EXPECT_EQ(lines[0], std::string(63, '#'));
    EXPECT_EQ(lines[4], lines[0]);
    EXPECT_EQ(lines[1], "##" + std::string(59, ' ') + "##");
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[2].substr(0, 4), "##  ");
    EXPECT_EQ(lines[2].substr(59), "  ##");
    EXPECT_NE(lines[2].find("2031"), std::string::npos);
    EXPECT_NE(lines[2].find("Mardenvale"), std::string::npos);
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(banner.back(), '\n');
}

// Values are used up from left to right. The third "%s" finds none left and becomes empty, while
// "%d" and "%%" pass through untouched, unlike in printf. That lets a template hold shell text
// such as "${flConfig:-V5}" without any escaping.
TEST(SetupBannerTest, FillTemplateReplacesOnlyPercentS)
{
    const char* v[] = {"A", "B"};
    EXPECT_EQ(FillTemplate("x%sy%sz%d%%%s", v, 2), "xAyBz%d%%");
    EXPECT_EQ(FillTemplate("${flConfig:-V5}", v, 2), "${flConfig:-V5}");
}

TEST(SetupBannerTest, TemplatesAreTheTextsOfTheScripts)
{
    EXPECT_EQ(szKavelPrinttvzzTemplate, Fixture("KavelPrinttvzz.tmpl"));
    EXPECT_EQ(szv4DriverTemplate, Fixture("v4DriverScript.tmpl"));
    EXPECT_EQ(szKavelQSFTemplate, Fixture("KavelQSF.tmpl"));
    EXPECT_EQ(szSimpleScriptTemplate, Fixture("simple.tmpl"));
    // These three templates end in "esac" with no newline after it. An editor that adds one to a
    // template or to its fixture breaks this check or the comparison above.
    for (const char* t : {szKavelPrinttvzzTemplate, szv4DriverTemplate, szKavelQSFTemplate}) {
        const std::string s(t);
        EXPECT_EQ(s.substr(s.size() - 4), "esac");
    }
    EXPECT_NE(std::string(szKavelPrinttvzzTemplate).find("\n\tLPRng | V5"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Generated scripts.

// The banner of a file written now, as the scripts show it.
std::string BannerOfThisYear()
{
    // The banner is spelled out here and not taken from SetupBanner, so a change in that function
    // shows up as a difference in the scripts. The year is the local one; tm_year counts from
    // 1900.
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    return "###############################################################\n"
           "##                                                           ##\n"
           "##  (c) Copyright " + std::to_string(lt.tm_year + 1900) +
           " Mardenvale Services for Unix Systems  ##\n"
           "##                                                           ##\n"
           "###############################################################\n"
           "\n";
}

class ScriptTest : public InstallTest {
protected:
    // The shell line, the banner and the fixture with each "%s" replaced by
    // the next value.
    std::string Expected(const char* fixture, std::vector<const char*> values)
    {
        // Walks through the fixture, copying the text before each "%s" and then the value. With
        // the body "a%sb" and the value "X", filled becomes "aX", next becomes 3, and the rest "b"
        // is added at the end. Surplus values are ignored, but a "%s" left over fails the test.
        std::string body = Fixture(fixture), filled;
        size_t next = 0, at;
        for (const char* v : values) {
            at = body.find("%s", next);
            if (at == std::string::npos)
                break;
            filled += body.substr(next, at - next) + v;
            next = at + 2;
        }
        EXPECT_EQ(body.find("%s", next), std::string::npos) << fixture << ": a value too few";
        return "#!/bin/sh\n" + BannerOfThisYear() + filled + body.substr(next);
    }

    // Puts the recorder under each program name that the scripts call. It writes calls.log beside
    // itself, and when it runs as qsf it also copies the file named by its first argument to
    // qsf.job. That copy is the only way to see a job that the script deletes afterwards.
    void StandIns()
    {
        for (const char* p : {"tvrtvzztty", "qsf", "driver", "AixInterface"})
            WriteAll(app + "/" + p, kRecorder, 0755);
    }

    // The recorder only ever appends. A test that runs a script twice has to remove calls.log in
    // between, or the first call would still be in the result.
    std::string Calls() { return ReadAll(app + "/calls.log"); }
};

// The order of the values is the order of the "%s" places in each template: the application
// directory first, then the names or the spool directory. Swapping two of them would still give a
// script that looks right, so the whole text is compared.
TEST_F(ScriptTest, QueueScriptsAreBannerAndFilledTemplateWithMode755)
{
    const std::string spool = scratch + "/spool/tvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript((app + "/KavelPrinttvzz").c_str(), "#!/bin/sh",
                                             szKavelPrinttvzzTemplate));
    ASSERT_TRUE(generatev4DriverScript((app + "/v4DriverScript").c_str(), "#!/bin/sh",
                                       szv4DriverTemplate));
    ASSERT_TRUE(generateKavelQSFScript((app + "/KavelQSF").c_str(), "#!/bin/sh", szKavelQSFTemplate,
                                       spool.c_str()));
    EXPECT_EQ(ReadAll(app + "/KavelPrinttvzz"),
              Expected("KavelPrinttvzz.tmpl",
                       {app.c_str(), "tvzz", "tolvintvzz", "tolvintvzz", "tvzz", "tvzz"}));
    EXPECT_EQ(ReadAll(app + "/v4DriverScript"), Expected("v4DriverScript.tmpl", {app.c_str()}));
    EXPECT_EQ(ReadAll(app + "/KavelQSF"), Expected("KavelQSF.tmpl", {app.c_str(), spool.c_str()}));
    for (const char* f : {"KavelPrinttvzz", "v4DriverScript", "KavelQSF"})
        EXPECT_EQ(ModeOf(app + "/" + f), 0755u) << f;
}

TEST_F(ScriptTest, RewritingReplacesTheContent)
{
    const std::string path = app + "/KavelPrinttvzz";
    // The old content is longer than the script, so a file opened without being emptied would keep
    // a tail of it. A run of 21 "x" anywhere in the result would be such a tail.
    WriteAll(path, std::string(10000, 'x'));
    ASSERT_TRUE(generateKavelPrinttvzzScript(path.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    EXPECT_EQ(ReadAll(path).find('x' + std::string(20, 'x')), std::string::npos);
    EXPECT_EQ(ReadAll(path).substr(0, 10), "#!/bin/sh\n");
}

TEST_F(ScriptTest, UnwritablePathIsReportedAndFalse)
{
    // The directory does not exist, so opening fails for root as well. The generator reports the
    // path and returns false; it does not end the run, which leaves that choice to its caller.
    const std::string path = scratch + "/missing/dir/KavelQSF";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generateKavelQSFScript(path.c_str(), "#!/bin/sh", szKavelQSFTemplate, "/s"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open file, " + path),
              std::string::npos);
}

TEST_F(ScriptTest, SimpleScriptRunsTheProgramFromTheApplicationDirectory)
{
    StandIns();
    // The application directory is given twice: once as the place to change to and once as the
    // place of the program. The wrapper saves the caller's directory in TolvinFileSourceDir before
    // its cd, since afterwards it could no longer tell where the user stood.
    const std::string wrapper = scratch + "/qsfwrap";
    GenSimpleScript(wrapper.c_str(), "#!/bin/sh", szSimpleScriptTemplate, app.c_str(), app.c_str(),
                    "qsf");
    EXPECT_EQ(ReadAll(wrapper), "#!/bin/sh\n" + BannerOfThisYear() + "\n" +
                                    "TolvinFileSourceDir=`pwd`\nexport TolvinFileSourceDir\n\ncd " +
                                    app + "\nexec " + app + "/qsf $*\n");
    EXPECT_EQ(ModeOf(wrapper), 0755u);
    ASSERT_EQ(RunShell("cd '" + scratch + "' && '" + wrapper + "' one two"), 0);
    EXPECT_EQ(Calls(), "qsf <one> <two> cwd=" + app + " TolvinFileSourceDir=" + scratch + "\n");
}

// The interface script as CUPS calls it: job id, user, title, copies,
// options, file; the printer in PRINTER.
TEST_F(ScriptTest, InterfaceScriptCalledLikeCups)
{
    // The word in .tv_cfg selects the branch of the script. The queue in PRINTER becomes
    // "-dlaser1", the user and title travel in exported variables, and the sixth argument is the
    // file to print. The copies and the option text do not appear in the recorded call.
    StandIns();
    const std::string script = app + "/KavelPrinttvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript(script.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    WriteAll(app + "/.tv_cfg", " CUPS ");
    ASSERT_EQ(RunShell("cd / && PRINTER=laser1 '" + script +
                       "' 77 alice 'Quarterly report' 2 'duplex a4' /var/spool/job77"),
              0);
    EXPECT_EQ(Calls(), "tvrtvzztty <-dlaser1> <-i> </var/spool/job77> cwd=" + app +
                           " PRINTER=laser1 TolvinPrinter=laser1 TolvinUser_name=alice"
                           " TolvinTitle=Quarterly report\n");
}

// As LPRng calls a filter: -P queue, -d spool directory, -e job files,
// -Z options, -n user, -h host.
TEST_F(ScriptTest, InterfaceScriptCalledLikeLprng)
{
    // The job files of "-e" are split at the comma and each is joined to the "-d" directory:
    // "dfA002" becomes "/var/spool/lpd/q2/dfA002". The "-Z" options are split the same way into
    // "-oduplex" and "-oa4". The user and host leave no trace in the call.
    StandIns();
    const std::string script = app + "/KavelPrinttvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript(script.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    WriteAll(app + "/.tv_cfg", " LPRng ");
    ASSERT_EQ(RunShell("cd '" + scratch + "' && '" + script +
                       "' -Pq2 -d/var/spool/lpd/q2 -edfA001,dfA002 -Zduplex,a4 -nbob -hhost1"),
              0);
    EXPECT_EQ(Calls(), "tvrtvzztty <-dq2> <-f> <-oduplex> <-oa4> </var/spool/lpd/q2/dfA001> "
                       "</var/spool/lpd/q2/dfA002> cwd=" +
                           app + " TolvinFileSourceDir=" + scratch + "\n");
}

TEST_F(ScriptTest, InterfaceScriptBsdAndSystemVBranches)
{
    StandIns();
    const std::string script = app + "/KavelPrinttvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript(script.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));

    // BSD: the queue is the current (spool) directory; output to tolvintvzz.log there.
    WriteAll(app + "/.tv_cfg", " BSD ");
    // The queue's name is the last part of the current directory, so the directory "lp0" gives
    // "-dlp0". The argument "ignored" must not reach the program.
    const std::string queue = scratch + "/lp0";
    mkdir(queue.c_str(), 0755);
    ASSERT_EQ(RunShell("cd '" + queue + "' && '" + script + "' ignored"), 0);
    EXPECT_EQ(Calls(), "tvrtvzztty <-dlp0> <-f> cwd=" + queue + "\n");
    EXPECT_TRUE(Exists(queue + "/tolvintvzz.log"));

    // No known word in the flag file: System V, the printer from the script's name.
    unlink((app + "/calls.log").c_str());
    WriteAll(app + "/.tv_cfg", "");
    // The script is started through a link, and the link's name "deskjet" becomes the printer. The
    // title is cut at "###", so "memo###x y" arrives as "memo". The empty fifth argument has to
    // keep its place, or the file would no longer be the sixth.
    const std::string named = scratch + "/deskjet";
    ASSERT_EQ(symlink(script.c_str(), named.c_str()), 0);
    ASSERT_EQ(RunShell("cd / && '" + named + "' 12 carol 'memo###x y' 1 '' /j/12"), 0);
    EXPECT_EQ(Calls(), "tvrtvzztty <-ddeskjet> <-i> </j/12> cwd=" + app +
                           " TolvinPrinter=deskjet TolvinUser_name=carol TolvinTitle=memo\n");
}

TEST_F(ScriptTest, FilterScriptKeepsCallingQsfAndStoresStandardInput)
{
    StandIns();
    const std::string spool = scratch + "/spool/tvzz";
    const std::string script = app + "/KavelQSF";
    ASSERT_TRUE(generateKavelQSFScript(script.c_str(), "#!/bin/sh", szKavelQSFTemplate, spool.c_str()));

    WriteAll(app + "/.tv_cfg", " CUPS ");
    ASSERT_EQ(RunShell("cd / && PRINTER=p '" + script + "' 1 u t 1 o /j/1"), 0);
    EXPECT_EQ(Calls(), "qsf </j/1> cwd=" + app + " PRINTER=p TolvinPrinter=p TolvinUser_name=u TolvinTitle=t\n");

    // BSD: the job arrives on standard input, is stored under the spool
    // text and printer, handed to qsf and removed.
    unlink((app + "/calls.log").c_str());
    WriteAll(app + "/.tv_cfg", " BSD ");
    // Two directories named lp1 are needed. The current one gives the printer's name, and the one
    // below the spool directory takes the stored job.
    RunShell("mkdir -p '" + spool + "/lp1' '" + scratch + "/lp1'");
    ASSERT_EQ(RunShell("cd '" + scratch + "/lp1' && echo 'job text' | '" + script + "'"), 0);
    const std::string calls = Calls();
    EXPECT_EQ(calls.rfind("qsf <" + spool + "/lp1/lp1.", 0), 0u) << calls;
    // By now the script has deleted the job file, so its content is read from the copy that the
    // recorder made while qsf ran.
    EXPECT_EQ(ReadAll(app + "/qsf.job"), "job text\n");
    EXPECT_EQ(RunShell("ls '" + spool + "/lp1' | grep -q ."), 1) << "temporary job left";
}

// Unlike the interface script, this one passes the options on: "duplex a4" is split at the blank,
// and each word gets an "-o" of its own before it. DISPLAY is not in the command given here, so
// its value in the record comes from the script.
TEST_F(ScriptTest, DriverScriptCalledLikeCups)
{
    StandIns();
    const std::string script = app + "/v4DriverScript";
    ASSERT_TRUE(generatev4DriverScript(script.c_str(), "#!/bin/sh", szv4DriverTemplate));
    WriteAll(app + "/.tv_cfg", " CUPS ");
    ASSERT_EQ(RunShell("cd / && PRINTER=p3 '" + script + "' 5 dave t 1 'duplex a4' /j/5"), 0);
    EXPECT_EQ(Calls(), "driver <-dp3> <-o> <duplex> <-o> <a4> </j/5> cwd=" + app +
                           " PRINTER=p3 DISPLAY=:0.0\n");
}

// ---------------------------------------------------------------------------
// Package list.

TEST_F(InstallTest, CopyThenModeAndOwner)
{
    // Keys after the file name come in pairs and are applied in order to the copied file. Here
    // that is mode 755 and then the owner.
    PkgFile("tvadmin", "x");
    PkgList("c tvadmin mode 755 owner root\n");
    if (geteuid() != 0)
        GTEST_SKIP() << "chown root needs root";
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ModeOf(app + "/tvadmin"), 0755u);
    struct stat st;
    ASSERT_EQ(stat((app + "/tvadmin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(InstallTest, ModifyOnlyWhenPresent)
{
    // "m" and "s" change only what is already installed. On an empty application directory they do
    // nothing and still count as success; the same list gives the new modes once the files exist,
    // the set-user-id bit of 4755 included.
    PkgList("m tvadmin mode 4755\ns tvqadmin mode 700\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_FALSE(Exists(app + "/tvadmin"));  // nothing made on a fresh installation

    WriteAll(app + "/tvadmin", "x", 0755);
    WriteAll(app + "/tvqadmin", "x", 0755);
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ModeOf(app + "/tvadmin"), 04755u);
    EXPECT_EQ(ModeOf(app + "/tvqadmin"), 0700u);
}

TEST_F(InstallTest, NewdirCreatesOnlyWhenMissing)
{
    // An existing directory is left entirely alone, so a mode that an administrator chose survives
    // an upgrade. A missing one is made with its parents and gets the line's mode, or 0775 when
    // the line names none.
    PkgList("newdir spool mode 777\nnewdir a/b/c\n");
    mkdir((app + "/spool").c_str(), 0700);
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ModeOf(app + "/spool"), 0700u);  // not even the mode changes
    EXPECT_EQ(ModeOf(app + "/a/b/c"), 0775u);

    RunShell("rm -rf '" + app + "/spool'");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ModeOf(app + "/spool"), 0777u);
}

TEST_F(InstallTest, DirTouchDirtoLinkAndUnknownWords)
{
    // One list covers the remaining commands: "dir" copies a tree into the application directory,
    // "dirto" into a directory of the line's choice, and "t" makes an empty file. An unknown key
    // such as "color" or "frobnicate" is skipped together with its value, so the pairs after it
    // keep their step.
    RunShell("mkdir -p '" + pkg + "/lib/sub' && echo l > '" + pkg + "/lib/sub/f'");
    RunShell("mkdir -p '" + pkg + "/doc' && echo d > '" + pkg + "/doc/r'");
    PkgFile("def", "def");
    PkgFile("skipped", "skipped");
    PkgFile("x", "x");
    const std::string dest = scratch + "/dest";
    mkdir(dest.c_str(), 0755);
    PkgList("dir lib mode 750\n"
            "dirto doc " + dest + " color red\n"
            "t stamp mode 600\n"
            "#abc def\n"
            "# skipped\n"
            "install x link " + scratch + "/lnk frobnicate yes mode 640\n"
            "\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/lib/sub/f"), "l\n");
    EXPECT_EQ(ModeOf(app + "/lib"), 0750u);
    EXPECT_EQ(ReadAll(dest + "/doc/r"), "d\n");
    EXPECT_EQ(ModeOf(app + "/stamp"), 0600u);
    EXPECT_EQ(ReadAll(app + "/def"), "def");  // "#abc" is a command word, not a comment
    EXPECT_FALSE(Exists(app + "/skipped"));   // "#" alone is a comment
    EXPECT_EQ(ReadAll(app + "/x"), "x");      // "install" copies like "c"
    // readlink does not end its result with a zero. Clearing the buffer and offering it one byte
    // less than its size keeps the text terminated.
    char target[512] = {0};
    ASSERT_GT(readlink((scratch + "/lnk").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), app + "/x");
    EXPECT_EQ(ModeOf(app + "/x"), 0640u);  // the unknown key is skipped, not the rest
}

TEST_F(InstallTest, TabJoinsWords)
{
    PkgFile("a", "a");
    PkgFile("b", "b");
    PkgFile("x", "x");
    PkgList("c\ta b\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_FALSE(Exists(app + "/a"));  // "c<TAB>a" is an unknown command word: copies b
    EXPECT_TRUE(Exists(app + "/b"));
    // "x<TAB>mode" is one word, the argument; the shell would split it at the
    // tab, so it is refused before anything is copied.
    PkgList("c x\tmode 700\n");
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                "");
    EXPECT_FALSE(Exists(app + "/x"));
}

TEST_F(InstallTest, KernelReleaseGuardsCompareText)
{
    // Releases are compared character by character, not as numbers. For "5.15.0", "v >= 2.4" and
    // "v < 99" hold and "v < 2.10" does not, because "5" sorts after "2". Guards can be chained
    // and must all hold. "!=" is not one of the known comparisons, so its line copies nothing
    // although the release does differ.
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    const std::string rel = un.release;
    for (const char* f : {"ge24", "eq", "chain", "lt", "bad", "never"})
        PkgFile(f, f);
    PkgList("v >= 2.4 c ge24\n"
            "v = " + rel + " c eq\n"
            "v < 99 v >= 2.4 c chain\n"
            "v < 2.10 c lt\n"
            "v != 2.4 c bad\n"
            "v > " + rel + " c never\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(Exists(app + "/ge24"), rel >= "2.4");
    EXPECT_TRUE(Exists(app + "/eq"));
    EXPECT_EQ(Exists(app + "/chain"), rel < "99" && rel >= "2.4");
    EXPECT_EQ(Exists(app + "/lt"), rel < "2.10");
    EXPECT_FALSE(Exists(app + "/bad"));
    EXPECT_FALSE(Exists(app + "/never"));
}

// The same guards on a 2.6 release (the kernel reports one to a process of
// the UNAME26 personality), where text and version order part: "2.6.x" sorts
// after "2.10" as text.  Runs in a child, which alone takes the personality.
TEST_F(InstallTest, KernelReleaseGuardsOnA26Release)
{
    for (const char* f : {"ge24", "lt210", "gt210", "eq", "chain_no", "chain_yes", "ge26", "le26"})
        PkgFile(f, f);
    // Calling personality with 0xffffffff only reads the present value. Status 3 or 4 means the
    // machine could not be put into the wanted state, which keeps such a failure apart from one of
    // the list. The files that the child copied stay on disk, where the parent looks for them.
    EXPECT_EXIT(
        {
            if (personality(0xffffffff) == -1 ||
                personality((unsigned long)personality(0xffffffff) | UNAME26) == -1)
                exit(3);
            struct utsname un;
            if (uname(&un) != 0 || strncmp(un.release, "2.6.", 4) != 0)
                exit(4);
            PkgList(std::string("v >= 2.4 c ge24\n"
                                "v < 2.10 c lt210\n"
                                "v > 2.10 c gt210\n"
                                "v = ") + un.release + " c eq\n"
                    "v < 2.6 v >= 2.4 c chain_no\n"
                    "v < 2.7 v >= 2.4 c chain_yes\n"
                    "v <= 2.6 c le26\n"
                    "v >= 2.6 c ge26\n");
            exit(ProcessPkgList("pkg"));
        },
        ::testing::ExitedWithCode(0), "");
    // With "2.6.40", "v > 2.10" holds because "6" sorts after "1" at the third character. "v <=
    // 2.6" fails, since a longer text sorts after its own beginning, while "v >= 2.6" holds for
    // the same reason.
    for (const char* f : {"ge24", "gt210", "eq", "chain_yes", "ge26"})
        EXPECT_TRUE(Exists(app + "/" + f)) << f;
    for (const char* f : {"lt210", "chain_no", "le26"})
        EXPECT_FALSE(Exists(app + "/" + f)) << f;
}

TEST_F(InstallTest, CheckpsWithNothingRunningGoesOn)
{
    // checkps takes the names with commas and no blanks, as one word. When none of them is
    // running, the run goes on with the next line without asking anything.
    PkgFile("y", "y");
    PkgList("checkps no_such_prog_t_inst,other_t_inst\nc y\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_TRUE(Exists(app + "/y"));
}

TEST_F(InstallTest, MissingListEndsTheRunWithStatus0)
{
    // A package without a list counts as having nothing to do: the missing file is named on stderr
    // and the run ends with status 0. CheckPkgList answers the same case with a refusal.
    EXPECT_EXIT(ProcessPkgList("nopkg"), ::testing::ExitedWithCode(0), "can't open file, .*nopkg/pkg.list");
}

TEST_F(InstallTest, RenameThenModeOnOldNameEndsTheRun)
{
    PkgFile("file", "f");
    // "name" moves the copy to file.new, and the "mode" after it still works on "file", which is
    // gone by then. That failure ends the run with status 1 and the next line is not reached. In a
    // list, "name" therefore has to stand after the keys that change the file.
    PkgList("c file name file.new mode 755\nt after\n");
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(Exists(app + "/file.new"));
    EXPECT_FALSE(Exists(app + "/file"));
    EXPECT_FALSE(Exists(app + "/after"));
}

// ---------------------------------------------------------------------------
// The edit pair.

TEST_F(InstallTest, SedAfterModeEditsTheFileAndKeepsItsMode)
{
    PkgFile("file", "abc\naxa\nz\n");
    // Without the g flag sed changes the first "a" of each line only: "axa" becomes "bxa". The
    // edit goes through a temporary file, so the mode set just before has to be carried over to
    // the result.
    PkgList("c file mode 755 sed s/a/b/\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/file"), "bbc\nbxa\nz\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0755u);
    EXPECT_FALSE(Exists(tmpPath));
}

TEST_F(InstallTest, SedTakesTheRestOfTheLineAsFirstPair)
{
    // The sed value is "s/a/b/ mode 755": sed would read the files "mode"
    // and "755", so the value is refused and the file left as it was.
    PkgFile("file", "abc\n");
    PkgList("c file sed s/a/b/ mode 755\n");
    // Both flags are needed for the refusal's reason to reach the log. The child inherits them and
    // writes to logPath, which the parent reads after it has ended.
    flUseLog = 1;
    flSysCmdLog = 1;
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                "");  // nothing marked as changed in this test: the refusal status
    EXPECT_EQ(ReadAll(app + "/file"), "abc\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0644u);
    const std::string log = ReadAll(logPath);
    EXPECT_NE(log.find("names a file for sed to read (\"mode\")"), std::string::npos) << log;
}

TEST_F(InstallTest, EditKeepsOwnerAndSpecialModeBits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chown needs root";
    WriteAll(app + "/prog", "a\n", 0755);
    // The owner is changed before the mode because Linux clears the set-user-id bit of a program
    // when its owner changes. The edit has to respect the same order when it puts the new file in
    // place.
    ASSERT_EQ(chown((app + "/prog").c_str(), 7, 7), 0);
    ASSERT_EQ(chmod((app + "/prog").c_str(), 04750), 0);
    EditPkgFile("s/a/b/", app.c_str(), "prog");
    struct stat st;
    ASSERT_EQ(stat((app + "/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_gid, 7u);
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_EQ(ReadAll(app + "/prog"), "b\n");
}

TEST_F(InstallTest, SedValueOfLaterPairIsOneWord)
{
    // After another pair the sed value ends at the next blank, so "mode 640" is a pair of its own
    // and is applied last. As the first pair, sed would take the rest of the line instead.
    PkgFile("file", "aaa\n");
    PkgList("c file mode 600 sed s/a/b/g mode 640\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/file"), "bbb\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0640u);
}

// The rest of the line reaches sed as it is written: single quotes group
// words for the shell, a backslash stays a backslash.
TEST_F(InstallTest, SedValueReachesSedAsWritten)
{
    // The escaped dot matches only a real one, so "a.b" changes and "axb" does not; a lost
    // backslash would change "a.b" just the same and leave only the pattern's meaning different.
    // The quoted blanks must not split the expression either.
    PkgFile("file", "a.b axb\nkeep me\n");
    PkgList("c file sed -e 's/a\\.b/X Y/' -e '/^keep/s/me/it/'\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/file"), "X Y axb\nkeep it\n");
}

// The temporary file's name is made unique when the file is created, so an
// entry planted at the old fixed name /tmp/<program name>.tmp (or at any
// other name) is neither followed nor in the way.
TEST_F(InstallTest, EditNeverFollowsAnEntryPlantedAtTheTemporaryName)
{
    // tmpPath is the name that an edit might be expected to use. Following the link would
    // overwrite "victim", so its text shows that the entry was left alone while the edit itself
    // still worked.
    const std::string victim = scratch + "/victim";
    WriteAll(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), tmpPath.c_str()), 0);
    WriteAll(app + "/conf", "key=a\n");
    EditPkgFile("-e s/a/b/", app.c_str(), "conf");
    EXPECT_EQ(ReadAll(victim), "precious\n");
    EXPECT_EQ(ReadAll(app + "/conf"), "key=b\n");
    unlink(tmpPath.c_str());

    // The same again with a directory in the way. The second edit starts from the first one's
    // result, so "key=b" turning into "key=c" shows that each went through.
    mkdir(tmpPath.c_str(), 0777);
    EditPkgFile("-e s/b/c/", app.c_str(), "conf");
    EXPECT_EQ(ReadAll(app + "/conf"), "key=c\n");
    rmdir(tmpPath.c_str());
    // Nothing of ours is left in /tmp.
    EXPECT_EQ(RunShell("ls -d '" + tmpPath + "'.* 2>/dev/null | grep -q ."), 1);
}

TEST_F(InstallTest, EditOfMissingFileEndsTheRun)
{
    flUseLog = 1;
    flSysCmdLog = 1;
    EXPECT_EXIT(EditPkgFile("s/a/b/", app.c_str(), "absent"), ::testing::ExitedWithCode(1),
                "");
    EXPECT_NE(ReadAll(logPath).find("absent"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Media list and archive pieces.

class MediaTest : public InstallTest {
protected:
    std::string media;
    void SetUp() override
    {
        // The base SetUp has to run first because it makes the scratch directory. The path built
        // here is the one pPathToSetup already points to; only the directory itself was still
        // missing.
        InstallTest::SetUp();
        media = scratch + "/media";
        mkdir(media.c_str(), 0755);
    }
};

TEST_F(MediaTest, CopyFollowsTheLineAndWordRules)
{
    for (const char* f : {"pkg_tar.a", "pkg_tar.b", "pkg_tar.c", "pkg_tar.d", "pkg_tar.e", "isize"})
        WriteAll(media + "/" + f, f);
    // "end_of_list" inside a line ends that line only: pkg_tar.b is skipped, yet pkg_tar.c on the
    // next line is copied. At the start of a line it ends the list, so pkg_tar.d is never read.
    // Tabs and a carriage return separate words here too.
    WriteAll(media + "/disks",
             "disks\tisize\r\npkg_tar.a end_of_list pkg_tar.b\npkg_tar.c\nend_of_list\npkg_tar.d\n");
    CopyMediaFiles(work.c_str());
    for (const char* f : {"disks", "isize", "pkg_tar.a", "pkg_tar.c"})
        EXPECT_TRUE(Exists(work + "/" + f)) << f;
    for (const char* f : {"pkg_tar.b", "pkg_tar.d"})
        EXPECT_FALSE(Exists(work + "/" + f)) << f;
}

TEST_F(MediaTest, WordWithShellCharactersIsRefusedBeforeAnyCopy)
{
    // The list and the first piece are good and come before the bad word. Neither may be in the
    // work area afterwards, so every word is checked before the first copy.
    WriteAll(media + "/pkg_tar.a", "a");
    WriteAll(media + "/disks", "disks pkg_tar.a\nb;touch${IFS}x\n");
    EXPECT_EXIT(CopyMediaFiles(work.c_str()), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED), "");
    EXPECT_FALSE(Exists(work + "/disks"));
    EXPECT_FALSE(Exists(work + "/pkg_tar.a"));
}

TEST_F(MediaTest, MissingListedFileEndsTheRun)
{
    WriteAll(media + "/pkg_tar.a", "a");
    WriteAll(media + "/disks", "disks pkg_tar.a pkg_tar.gone\n");
    // Refused before the first copy, naming the file.
    EXPECT_EXIT(
        {
            CopyMediaFiles(work.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(SETUP_EXIT_REFUSED), "");
    EXPECT_FALSE(Exists(work + "/disks"));
    EXPECT_FALSE(Exists(work + "/pkg_tar.a"));
}

TEST_F(MediaTest, OnlyUpperCaseListIsUpperCasedBeforeEndOfList)
{
    // Media with upper-case names carry DISKS, and the names in it are raised to match the files.
    // The change stops at the line of "end_of_list", which must keep its spelling to be recognised
    // later. What follows it stays as it is.
    WriteAll(media + "/DISKS", "disks pkg_tar.aa\nend_of_list tail\n");
    GetDisksData(media.c_str());
    EXPECT_STREQ(LineBuf, "DISKS PKG_TAR.AA\nend_of_list tail\n");
    WriteAll(media + "/disks", "disks\n");
    GetDisksData(media.c_str());
    EXPECT_STREQ(LineBuf, "disks\n");  // the lower-case list wins and stays as it is
}

TEST_F(MediaTest, NoListIsRefused)
{
    EXPECT_EXIT(GetDisksData(media.c_str()), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                "ERROR: can't open file, KavelInstall/disks");
}

TEST_F(MediaTest, PiecesJoinInListOrderSkippingMissingOnes)
{
    // Pieces are joined in the order of the list, not by name, so "zz" comes before "aa". Only the
    // blank separates words here: "pkg_tar.zz<TAB>pkg_tar.tab" is one word that names no file, and
    // "never" is left out. The single pkg_tar.zz after it supplies "first-". Words that are not
    // pieces are passed over, as is everything from "end_of_list" on.
    WriteAll(work + "/pkg_tar.zz", "first-");
    WriteAll(work + "/pkg_tar.aa", "second-");
    WriteAll(work + "/PKG_TAR.BB", "third");
    WriteAll(work + "/pkg_tar.tab", "never");
    WriteAll(work + "/disks",
             "disks pkg_tar.zz\tpkg_tar.tab pkg_tar.zz pkg_tar.gone\r\npkg_tar.aa PKG_TAR.BB "
             "other\nend_of_list pkg_tar.aa\n");
    genZFile();
    EXPECT_EQ(ReadAll(work + "/Linuxi386Tvzz.tar.Z"), "first-second-third");
    // genZFile changes into the work area and stays there. The steps after it, and TearDown, have
    // to expect that.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), work);
}

TEST_F(MediaTest, JoiningNeverAppendsToAnArchiveThatStoodThere)
{
    // An archive at the joined name before the join (copied there, say)
    // is never appended to: the run is refused and it stays as it was.
    WriteAll(work + "/pkg_tar.aa", "signed");
    // The list and the piece are in order here, so the file already standing at the archive's name
    // is the only reason to refuse. Appending would put the piece behind foreign data.
    WriteAll(work + "/disks", "disks pkg_tar.aa\nend_of_list\n");
    WriteAll(work + "/Linuxi386Tvzz.tar.Z", "attacker's gzip");
    EXPECT_EXIT(genZFile(), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                "");
    EXPECT_EQ(ReadAll(work + "/Linuxi386Tvzz.tar.Z"), "attacker's gzip");
}

TEST(ReleaseStatement, ParsesAndRefusesByForm)
{
    const std::string sum(64, 'a');
    const std::string head = "product=tvzz\nversion=4.00.57\nserial=20270104\ndate=2027-01-04\n";
    ReleaseStatement st;
    EXPECT_EQ(ParseReleaseStatement(head + sum + "  disks\n" + sum + "  setup\n", &st), "");
    EXPECT_EQ(st.Product, "tvzz");
    EXPECT_EQ(st.Version, "4.00.57");
    EXPECT_EQ(st.Serial, 20270104u);
    EXPECT_EQ(st.Date, "2027-01-04");
    ASSERT_EQ(st.Files.size(), 2u);
    EXPECT_EQ(st.Files[1].first, "setup");
    struct Case {
        std::string text, why;
    } cases[] = {
        {"version=1\nproduct=tvzz\nserial=1\ndate=2027-01-04\n", "does not begin with"},
        {"product=tvzz\nversion=1\nserial=-1\ndate=2027-01-04\n", "not a decimal number"},
        {"product=tvzz\nversion=1\nserial=12345678901234567890\ndate=2027-01-04\n", "not a decimal number"},
        {"product=tvzz\nversion=1\nserial=1\ndate=2027-13-04\n", "not YYYY-MM-DD"},
        {"product=tvzz\nversion=a b\nserial=1\ndate=2027-01-04\n", "names no product or version"},
        {head + "junk\n", "line 5 is not a checksum line"},
        {head + sum + "  ../disks\n", "which is not a file name"},
        {head + sum + "  disks\n" + sum + "  disks\n", "names disks twice"},
    };
    for (const Case& c : cases) {
        const std::string why = ParseReleaseStatement(c.text, &st);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
}

TEST_F(InstallTest, InstallRecordIsReadBackOnlyWhole)
{
    // The record is written and read in one set form, so the text read back must equal the text
    // written. The broken versions add a line, drop the final newline, put a second version in
    // front, or stop after the first line; each must make the read fail as a whole.
    InstallRecord r;
    r.Product = "tvzz";
    r.Version = "4.00.57";
    r.Serial = 7;
    r.Date = "2027-01-04";
    r.Signer = std::string(64, 'f');
    r.Statement = "release";
    const std::string text = InstallRecordText(r);
    EXPECT_EQ(text, "product=tvzz\nversion=4.00.57\nserial=7\ndate=2027-01-04\nsigner=" + std::string(64, 'f') +
                        "\nstatement=release\n");
    InstallRecord got;
    EXPECT_FALSE(ReadInstallRecord(app.c_str(), &got));  // none yet
    mkdir((app + "/.install").c_str(), 0755);
    WriteAll(app + "/.install/release", text);
    chmod((app + "/.install/release").c_str(), 0644);
    ASSERT_TRUE(ReadInstallRecord(app.c_str(), &got));
    EXPECT_EQ(InstallRecordText(got), text);
    for (const std::string& bad : {text + "extra=1\n", text.substr(0, text.size() - 1),
                                   "version=1\n" + text, std::string("product=tvzz\n")}) {
        WriteAll(app + "/.install/release", bad);
        EXPECT_FALSE(ReadInstallRecord(app.c_str(), &got)) << bad;
    }
    WriteAll(app + "/.install/release", text);
    chmod((app + "/.install/release").c_str(), 0666);  // others could have written it
    EXPECT_FALSE(ReadInstallRecord(app.c_str(), &got));
    unlink((app + "/.install/release").c_str());
    // The target holds the good text with the accepted mode 0644, so the link is the only thing
    // that differs from the case that was read.
    WriteAll(scratch + "/elsewhere", text);
    chmod((scratch + "/elsewhere").c_str(), 0644);
    ASSERT_EQ(symlink((scratch + "/elsewhere").c_str(), (app + "/.install/release").c_str()), 0);
    EXPECT_FALSE(ReadInstallRecord(app.c_str(), &got));  // never through a link
}

TEST_F(MediaTest, ListWordWithShellCharactersIsRefused)
{
    struct Case {
        const char* list;
        bool refused;
    } cases[] = {
        {"disks isize pkg_tar.aa\n", false},
        {"disks pkg_tar.aa;rm\n", true},
        {"disks $(reboot)\n", true},
        {"disks `id`\n", true},
        {"disks a|b\n", true},
        {"disks a>b\n", true},
        {"disks x*\n", true},
        {"disks a\\ b\n", true},  // the tokenizer's escape makes a blank inside the word
        {"disks end_of_list a;b\npkg_tar.c\n", false},  // never copied, never run
        {"disks\nend_of_list\n$x\n", false},
        // Only the media's own names: pieces and the known files.
        {"disks isize tsize sha256sums sha256sums.sig signer.pem release release.sig setup\n", false},
        {"DISKS ISIZE TSIZE SHA256SUMS PKG_TAR.AA RELEASE RELEASE.SIG\n", false},
        {"disks Linuxi386Tvzz.tar.Z\n", true},
        {"disks linuxi386tvzz.tar\n", true},
        {"disks pkg\n", true},
        {"disks ../../../../etc/shadow\n", true},
        {"disks sub/pkg_tar.aa\n", true},
        {"disks pkg_tar.\n", true},
        {"disks pkg_tar..x\n", true},
        {"disks README\n", true},
    };
    for (const Case& c : cases) {
        // CheckMediaListWords takes the list from the shared LineBuf, so each case is placed there
        // first. snprintf keeps it within the buffer. The children inherit the buffer as it stands
        // at the fork.
        snprintf(LineBuf, sizeof LineBuf, "%s", c.list);
        // A refusal ends the process, while an accepted list simply returns. The child then prints
        // "accepted", and the anchored pattern requires that nothing else came out on stderr.
        if (c.refused)
            EXPECT_EXIT(CheckMediaListWords(), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                        "") << c.list;
        else
            EXPECT_EXIT(
                {
                    CheckMediaListWords();
                    fprintf(stderr, "accepted\n");
                    exit(0);
                },
                ::testing::ExitedWithCode(0), "^accepted\n$") << c.list;
    }
}

// ---------------------------------------------------------------------------
// The old-daemon question (answers from a file on standard input, in a child).

class QuestionTest : public InstallTest {
protected:
    // Runs readyForInstallation with `input` on standard input; the child
    // exits 10 when it returned true.
    void Ask(const std::string& input, int status, const char* output = "")
    {
        // The statuses tell the outcomes apart: 10 for true, 11 for false, 99 when the answers
        // could not be opened. Every other status means that readyForInstallation ended the run by
        // itself, as it does for "no" and at the end of input.
        const std::string in = scratch + "/answers";
        WriteAll(in, input);
        EXPECT_EXIT(
            {
                if (freopen(in.c_str(), "r", stdin) == NULL)
                    exit(99);
                int ok = readyForInstallation();
                fflush(stdout);
                exit(ok ? 10 : 11);
            },
            ::testing::ExitedWithCode(status), output)
            << input;
    }
};

TEST_F(QuestionTest, AnswersToTheOldDaemonQuestion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the question comes only after the root check";
    // The file TolvinDStop in the application directory is what brings up the question. Only the
    // first word of an answer counts, and only in lower case: "  yes  please" is taken, "Y" is
    // not. An end of input is kept apart from "no": it gives the refusal status instead of 0.
    WriteAll(app + "/TolvinDStop", "");
    Ask("yes\n", 10);
    Ask("y\n", 10);
    Ask("  yes  please\n", 10);
    Ask("no\n", 0);
    Ask("n\n", 0);                // n means no
    Ask("", SETUP_EXIT_REFUSED);  // end of input: nobody answered, refused
    Ask("Y\n\ns\nyes\n", 10);    // not answers: asked again
    Ask("Y\n", SETUP_EXIT_REFUSED);  // asked again, then end of input
}

TEST_F(QuestionTest, NoOldDaemonNoQuestion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // Without the old daemon's file the empty input is never read, so the answer is true and not a
    // refusal.
    Ask("", 10);
}

// ---------------------------------------------------------------------------
// Legacy system-package upgrade.  It writes /var/sadm/pkg and runs
// /usr/sbin/installf, so it runs only inside the sandbox:
// tests/e2e/install_legacy_test.sh provides a stand-in installf that records
// its calls in /tmp/installf.calls and the package database entry, runs this
// test and checks the pkginfo afterwards.

TEST_F(InstallTest, DISABLED_LegacyUpgradeInSandbox)
{
    const std::string inst = scratch + "/inst";
    pTargetInstallDir = SaveStr("%s", inst.c_str());
    pAppDir = SaveStr("%s/Kavel/tvzz", inst.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + inst + "/Kavel/tvzz' '" + inst + "/Kavel/lib' '" + work +
                       "/MDVLtvzz/reloc/lib' '" + work + "/MDVLtvzz/root/etc' '" + work +
                       "/MDVLtvzz/reloc/doc'"),
              0);
    WriteAll(work + "/MDVLtvzz/reloc/lib/x.so", "new x.so\n");
    WriteAll(work + "/MDVLtvzz/root/etc/kavel-legacy.conf", "new conf\n");
    WriteAll(work + "/MDVLtvzz/reloc/short", "short\n");
    // A relative path is taken from "reloc" and lands below inst/Kavel; an absolute one comes from
    // "root" and keeps its place. The directory line is passed over, and the line for "short"
    // lacks its group field, so nothing is copied for it. The extra fields after the group are
    // ignored, and the carriage return must not become part of a name.
    WriteAll(work + "/MDVLtvzz/pkgmap",
             ": 1 2048\n"
             "1 f none lib/x.so 0755 root sys 1234 5678 9999\n"
             "1 d none doc 0755 root sys\n"
             "1 i pkginfo 123 4567 890\n"
             "1 f none short 0644 root\n"
             "1 f none /etc/kavel-legacy.conf 0644 root other\r\n");
    unlink("/tmp/installf.calls");

    testing::internal::CaptureStdout();
    EXPECT_EQ(upgradeSolarisPackage("MDVLtvzz", work.c_str()), 1);
    const std::string dots = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dots, "...");  // two files, then the pkginfo

    // The lib tree is made by the upgrade itself because the application directory starts without
    // one. The last part of this test shows that an existing lib turns this step off altogether.
    EXPECT_EQ(ModeOf(inst + "/Kavel/tvzz/lib"), 0755u);
    for (const char* d : {"lib/gtk/modules/2.2.0/loaders", "lib/gtk/modules/etc/gtk-2.0",
                          "lib/gtk/modules/pango/1.2.0/modules", "lib/gtk/modules/include"})
        EXPECT_TRUE(Exists(inst + "/Kavel/tvzz/" + d)) << d;
    EXPECT_EQ(ReadAll(inst + "/Kavel/lib/x.so"), "new x.so\n");
    EXPECT_EQ(ReadAll("/etc/kavel-legacy.conf"), "new conf\n");
    EXPECT_FALSE(Exists(inst + "/Kavel/short"));
    EXPECT_EQ(ReadAll("/tmp/installf.calls"),
              "-c none MDVLtvzz " + inst + "/Kavel/lib/x.so f 0755 root sys\n"
              "-c none MDVLtvzz /etc/kavel-legacy.conf f 0644 root other\n"
              "-f MDVLtvzz\n");

    // With lib present nothing is made, even where a directory is missing.
    RunShell("rm -rf '" + inst + "/Kavel/tvzz/lib/gtk/modules/pango'");
    testing::internal::CaptureStdout();
    EXPECT_EQ(upgradeSolarisPackage("MDVLtvzz", work.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Exists(inst + "/Kavel/tvzz/lib/gtk/modules/pango"));
}

TEST_F(InstallTest, LegacyUpgradeWithoutMapEndsWithStatus0)
{
    // With lib in place the upgrade makes no directories, which leaves the missing pkgmap as the
    // first thing it meets. It ends the run with status 0, just as a missing package list does.
    mkdir((app + "/lib").c_str(), 0755);
    EXPECT_EXIT(upgradeSolarisPackage("MDVLtvzz", work.c_str()), ::testing::ExitedWithCode(0),
                "can't open file, .*MDVLtvzz/pkgmap");
}

// ---------------------------------------------------------------------------
// Entry and media safety: usage arguments, the checks before the first
// change, the work area of this run's own, the checksum file of the media.

// Runs fn in a child with standard output in a file; the child's status and
// its output.
static std::pair<int, std::string> InChild(const std::string& scratch, const std::function<void()>& fn)
{
    const std::string out = scratch + "/child.out";
    // Text still in the buffer at the fork would be written twice, once by each process. After the
    // child has ended, 100 means fn returned, 99 that its output could not be redirected, and
    // other values are those fn ended with. stderr is left as it is, so a caller can capture it
    // from outside.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen(out.c_str(), "w", stdout) == NULL)
            _exit(99);
        fn();
        fflush(stdout);
        _exit(100);  // returned
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out)};
}

TEST_F(InstallTest, OptionsGiveHelpVersionOrAUsageError)
{
    // {arguments..., what standard output starts with ("" for nothing), status};
    // WORK: a work directory in the scratch directory.
    struct Row {
        const char* args[3];
        const char* out;
        int status;
    };
    // Help and version win wherever they stand before an error: after a work directory, after
    // "install", or last. Unknown options, a lone "-" and "--" are usage errors and write nothing
    // to stdout. Unused places in args are NULL.
    const Row rows[] = {
        {{"-h", NULL, NULL}, "usage: ", SETUP_EXIT_OK},
        {{"--help", NULL, NULL}, "usage: ", SETUP_EXIT_OK},
        {{"WORK", "-h", NULL}, "usage: ", SETUP_EXIT_OK},
        {{"install", "--help", NULL}, "usage: ", SETUP_EXIT_OK},
        {{"-V", NULL, NULL}, "setup 4.00.57\n", SETUP_EXIT_OK},
        {{"--version", NULL, NULL}, "setup 4.00.57\n", SETUP_EXIT_OK},
        {{"WORK", "/opt", "-V"}, "setup 4.00.57\n", SETUP_EXIT_OK},
        {{"-x", NULL, NULL}, "", SETUP_EXIT_USAGE},
        {{"-", NULL, NULL}, "", SETUP_EXIT_USAGE},
        {{"--", NULL, NULL}, "", SETUP_EXIT_USAGE},
    };
    my_name = SaveStr_("setup");
    for (const Row& row : rows) {
        // "WORK" is swapped for a path in this test's scratch directory, which is not known when
        // the table is written. The closing NULL is not counted, hence the size() - 1 in the call.
        std::vector<char*> argv{SaveStr_("setup")};
        for (const char* a : row.args)
            if (a != NULL)
                argv.push_back(SaveStr_(strcmp(a, "WORK") == 0 ? (scratch + "/w").c_str() : a));
        argv.push_back(NULL);
        auto r = InChild(scratch, [&] {
            parseCommandLineOptions((int)argv.size() - 1, argv.data());
            CreateWorkDirectory();
        });
        EXPECT_EQ(r.first, row.status) << row.args[0];
        if (row.out[0] == '\0') {
            EXPECT_EQ(r.second, "") << row.args[0];
        } else {
            EXPECT_EQ(r.second.rfind(row.out, 0), 0u) << r.second;
        }
        if (strcmp(row.out, "usage: ") == 0) {
            // The usage text has to explain the four exit statuses, each on a line that starts
            // with two blanks and the number.
            for (const char* status : {"  0  ", "  1  ", "  2  ", "  3  "})
                EXPECT_NE(r.second.find(std::string("\n") + status), std::string::npos) << status;
        }
    }
    // "-v" is the version, not an option to refuse.
    std::vector<char*> argv{SaveStr_("setup"), SaveStr_("-v"), NULL};
    auto r = InChild(scratch, [&] { parseCommandLineOptions(2, argv.data()); });
    EXPECT_EQ(r.first, SETUP_EXIT_OK);
}

TEST_F(InstallTest, ChecksBeforeTheFirstChange)
{
    // A program of the run that cannot be found: the command layer's
    // message, the refusal status.
    InitSysCmdList();
    for (int row : {CMD_SED, CMD_TAR_X, CMD_PS, CMD_CHMOD, CMD_LN}) {
        char* saved = ComList[row].pDir;
        // A NULL directory stands for a command that was not found. The child inherits the table
        // as it is at the fork, so the parent can restore the row at once, before any check that
        // may fail.
        ComList[row].pDir = NULL;
        testing::internal::CaptureStderr();
        auto r = InChild(scratch, [] { RequireCommands(); });
        std::string err = testing::internal::GetCapturedStderr();
        ComList[row].pDir = saved;
        EXPECT_EQ(r.first, SETUP_EXIT_REFUSED) << row;
        EXPECT_EQ(err, "ERROR: unable to locate system command '" + std::string(ComList[row].pCmd) + "'\n");
    }
    auto ok = InChild(scratch, [] { RequireCommands(); });
    EXPECT_EQ(ok.first, 100);  // everything found: it returns

    // Not root: entry 35, the refusal status.
    auto r = InChild(scratch, [] {
        // The group goes first: once the user id has been given up, the process may no longer
        // change its groups. A test that does not run as root cannot do this either, and the child
        // then ends with 98, which is not looked at.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(98);
        RequireRoot();
    });
    if (geteuid() == 0) {
        EXPECT_EQ(r.first, SETUP_EXIT_REFUSED);
        EXPECT_NE(r.second.find("You must become root to run " + std::string(my_name)), std::string::npos)
            << r.second;
    }
    if (geteuid() == 0) {
        EXPECT_EQ(InChild(scratch, [] { RequireRoot(); }).first, 100);
    }
}

TEST_F(InstallTest, WorkAreaIsMadeAfreshAndOurs)
{
    const std::string parent = scratch + "/w", area = parent + "/KavelInstall";
    const std::string outside = scratch + "/outside";
    mkdir(parent.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteAll(outside + "/keep", "keep\n");
    // Each case puts something else at the work area's name before it is made. Whatever stood
    // there must be replaced by an empty directory of this user, without anything being written or
    // removed through a link.
    struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing there", [] {}},
        {"a link to a directory", [&] { ASSERT_EQ(symlink(outside.c_str(), area.c_str()), 0); }},
        {"a link to a file", [&] { ASSERT_EQ(symlink((outside + "/keep").c_str(), area.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink((scratch + "/nowhere").c_str(), area.c_str()), 0); }},
        {"a directory with links in it", [&] {
             mkdir(area.c_str(), 0777);
             ASSERT_EQ(symlink((outside + "/keep").c_str(), (area + "/tsize").c_str()), 0);
             ASSERT_EQ(symlink(outside.c_str(), (area + "/pkg").c_str()), 0);
         }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(area.c_str(), 0666), 0); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunShell("rm -rf '" + area + "'");
        c.plant();
        // With the umask at 0 the mode 0700 can only come from MakeWorkArea itself. The old value
        // is put back right after the child, since the umask belongs to the whole process.
        mode_t old = umask(0);
        auto r = InChild(scratch, [&] { MakeWorkArea(area.c_str()); });
        umask(old);
        EXPECT_EQ(r.first, 100) << r.second;
        struct stat st;
        ASSERT_EQ(lstat(area.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        // The planted tsize led to "keep". Both checks together show that neither the link nor a
        // copy of its content was carried into the new area, and the next one that its target is
        // unharmed.
        EXPECT_EQ(ReadAll(area + "/tsize"), "");
        EXPECT_FALSE(Exists(area + "/tsize"));
        EXPECT_EQ(ReadAll(outside + "/keep"), "keep\n");
        EXPECT_FALSE(Exists(scratch + "/nowhere"));
    }

    // Directories above it that other users can change: refused, status 2.
    if (geteuid() == 0) {
        // The modes are set again with chmod because mkdir takes the umask off. "open/sub" is
        // closed itself, but the directory above it can be changed by others, who could exchange
        // "sub"; so every directory on the way counts. The sticky bit stops users from renaming
        // each other's entries.
        const std::string open = scratch + "/open", sticky = scratch + "/sticky";
        const std::string theirs = scratch + "/theirs";
        mkdir(open.c_str(), 0777);
        chmod(open.c_str(), 0777);
        mkdir((open + "/sub").c_str(), 0755);
        mkdir(sticky.c_str(), 0777);
        chmod(sticky.c_str(), 01777);
        mkdir(theirs.c_str(), 0755);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        for (const std::string& dir : {open, open + "/sub", theirs}) {
            auto r = InChild(scratch, [&] { MakeWorkArea((dir + "/KavelInstall").c_str()); });
            EXPECT_EQ(r.first, SETUP_EXIT_USAGE) << dir;
            EXPECT_NE(r.second.find("can be changed by other users"), std::string::npos) << r.second;
            EXPECT_FALSE(Exists(dir + "/KavelInstall")) << dir;
        }
        auto r = InChild(scratch, [&] { MakeWorkArea((sticky + "/KavelInstall").c_str()); });
        EXPECT_EQ(r.first, 100) << "a sticky directory, like /tmp: " << r.second;
    }
}

TEST_F(InstallTest, ChecksumFileLines)
{
    const std::string a(64, 'a'), B(64, 'B');
    std::vector<std::pair<std::string, std::string>> sums;
    int bad = 0;
    ASSERT_EQ(ParseChecksumFile(a + "  pkg_tar.aa\n" + B + " *pkg_tar.ab\r\n\n" + a + "  name with blank\n",
                                sums, &bad),
              1);
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[0], std::make_pair(std::string("pkg_tar.aa"), a));
    EXPECT_EQ(sums[1], std::make_pair(std::string("pkg_tar.ab"), std::string(64, 'b')));
    EXPECT_EQ(sums[2].first, "name with blank");
    const struct {
        std::string text;
        int line;
    } refused[] = {
        {std::string(63, 'a') + "  x\n", 1},
        {a + "x\n", 1},
        {a + " x\n", 1},                         // one blank and no mode mark
        {a + "  \n", 1},                          // no name
        {"\n" + std::string(63, 'a') + "g  x\n", 2},  // not hexadecimal
        {a + "  x\n" + "garbage\n", 2},
    };
    for (const auto& c : refused) {
        bad = 0;
        EXPECT_EQ(ParseChecksumFile(c.text, sums, &bad), 0) << c.text;
        EXPECT_EQ(bad, c.line) << c.text;
    }
}

TEST_F(InstallTest, PiecesAreCheckedAgainstTheChecksumFile)
{
    auto hex = [](const std::string& data) {
        char h[SHA256_HEX_SIZE];
        Sha256Hex(data.data(), data.size(), h);
        return std::string(h);
    };
    const std::string aa = "first piece", ab = "second piece";
    const std::string goodSums = hex(aa) + "  pkg_tar.aa\n" + hex(ab) + "  pkg_tar.ab\n";
    const std::string list = "disks sha256sums\npkg_tar.aa pkg_tar.ab\nend_of_list\n";
    const struct {
        const char* what;
        std::string disks, sums, aa, ab;
        const char* message;  // NULL: accepted
    } cases[] = {
        {"whole", list, goodSums, aa, ab, NULL},
        {"short last piece", list, goodSums, aa, ab.substr(0, 5), "piece pkg_tar.ab is damaged or incomplete"},
        {"damaged piece", list, goodSums, "First piece", ab, "piece pkg_tar.aa is damaged"},
        {"missing piece", list, goodSums, aa, "", "piece pkg_tar.ab is missing"},
        {"left out of the list", "disks sha256sums pkg_tar.aa\n", goodSums, aa, ab,
         "piece pkg_tar.ab is missing from the media list"},
        {"extra piece", list + "", hex(aa) + "  pkg_tar.aa\n", aa, ab,
         "piece pkg_tar.ab is not in the checksum file"},
        {"bad line", list, goodSums + "junk\n", aa, ab, "line 3 is not a checksum line"},
        {"no checksum file named", "disks pkg_tar.aa pkg_tar.ab\n", "", aa, ab, NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunShell("rm -rf '" + work + "'");
        // The work area is made in the child: a run that made one removes
        // it when it ends, and this process goes on to other tests.
        auto r = InChild(scratch, [&] {
            MakeWorkArea(work.c_str());
            WriteAll(work + "/disks", c.disks);
            if (!c.sums.empty())
                WriteAll(work + "/sha256sums", c.sums);
            WriteAll(work + "/pkg_tar.aa", c.aa);
            // A missing piece is one that was never written. An empty file would be a different
            // fault, damaged and not missing.
            if (std::string(c.what) != "missing piece")
                WriteAll(work + "/pkg_tar.ab", c.ab);
            CheckMediaPieces(work.c_str());
        });
        if (c.message == NULL) {
            EXPECT_EQ(r.first, 100) << r.second;
        } else {
            EXPECT_EQ(r.first, SETUP_EXIT_REFUSED);
            EXPECT_NE(r.second.find(c.message), std::string::npos) << r.second;
            EXPECT_FALSE(Exists(work)) << "the work area is removed";
        }
    }
}

// A fresh Ed25519 key pair made through libcrypto: the private key, and the
// public key as PEM text.
namespace sign_test {
// Owns the key and frees it; EVP_PKEY_free accepts NULL, so a Pair whose making failed may be
// destroyed too. It must not be copied, as both copies would free the same key, which is why the
// functions below take it by reference.
struct Pair {
    EVP_PKEY* Key = NULL;
    std::string Pem;
    ~Pair() { EVP_PKEY_free(Key); }
};
static void MakePair(Pair& p)
{
    p.Key = EVP_PKEY_Q_keygen(NULL, NULL, "ED25519");
    ASSERT_NE(p.Key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, p.Key), 1);
    char* data = NULL;
    // The pointer leads into the BIO's own memory and the text has no closing zero. It has to be
    // copied with its length before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    p.Pem.assign(data, (size_t)n);
    BIO_free(bio);
}
// Ed25519 takes the whole message in one call and chooses its own hash, so no digest is named and
// there is no update step. The signature is 64 raw bytes that may include zeros; the string is
// therefore built with the length.
static std::string Sign(const Pair& p, const std::string& data)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx, NULL, NULL, NULL, p.Key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, (const unsigned char*)data.data(), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    return std::string((const char*)sig, len);
}
}  // namespace sign_test

TEST(SignedMedia, PublicKeysArePemEd25519KeysAlone)
{
    // A key file has to hold one Ed25519 public key and nothing after it but white space. The RSA
    // key below is a well-formed PEM public key, so it can only be refused for its type. After a
    // refusal raw is empty, and no earlier key can be used by mistake.
    sign_test::Pair a, b;
    sign_test::MakePair(a);
    sign_test::MakePair(b);
    std::string raw;
    EXPECT_EQ(ParseSignKey(a.Pem, raw), 1);
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(ParseSignKey(a.Pem + "\n \n", raw), 1) << "blank space after the key";
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)1024);
    ASSERT_NE(rsa, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, rsa);
    char* data = NULL;
    long size = BIO_get_mem_data(bio, &data);
    const std::string rsaPem(data, (size_t)size);
    BIO_free(bio);
    EVP_PKEY_free(rsa);
    const struct {
        const char* what;
        std::string pem;
    } refused[] = {
        {"empty", ""},
        {"junk", "junk\n"},
        {"two keys", a.Pem + b.Pem},
        {"a key and junk", a.Pem + "junk\n"},
        {"cut short", a.Pem.substr(0, a.Pem.size() / 2)},
        {"an RSA key", rsaPem},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(ParseSignKey(c.pem, raw), 0) << c.what;
        EXPECT_EQ(raw, "") << c.what;
    }
    // The fingerprint is the SHA-256 of the key's DER form.
    ASSERT_EQ(ParseSignKey(a.Pem, raw), 1);
    // With a NULL pointer i2d_PUBKEY allocates the buffer itself, and OPENSSL_free has to release
    // it. The hash covers this DER form, which is longer than the 32 raw bytes, so hashing raw
    // would give another value. A raw key of any other length has no fingerprint and gives "".
    unsigned char* der = NULL;
    int n = i2d_PUBKEY(a.Key, &der);
    ASSERT_GT(n, 0);
    char hex[SHA256_HEX_SIZE];
    Sha256Hex(der, (size_t)n, hex);
    OPENSSL_free(der);
    EXPECT_EQ(SignKeyFingerprint(raw), hex);
    EXPECT_NE(SignKeyFingerprint(raw), SignKeyFingerprint(std::string(32, 'x')));
    EXPECT_EQ(SignKeyFingerprint("short"), "");
}

TEST_F(InstallTest, SignatureVerdicts)
{
    sign_test::Pair maker, other;
    sign_test::MakePair(maker);
    sign_test::MakePair(other);
    std::string makerRaw, otherRaw;
    ASSERT_EQ(ParseSignKey(maker.Pem, makerRaw), 1);
    ASSERT_EQ(ParseSignKey(other.Pem, otherRaw), 1);
    const std::string sums = std::string(64, 'a') + "  pkg_tar.aa\n";
    const std::string good = sign_test::Sign(maker, sums);
    std::string damaged = good;
    // One flipped bit leaves the length at 64, so this case fails in the verification and not in a
    // check of the size. The "short" case covers the size.
    damaged[10] ^= 1;
    const std::vector<SignKey> none, makers{{"d/maker", makerRaw}}, others{{"d/other", otherRaw}},
        both{{"d/other", otherRaw}, {"d/maker", makerRaw}};
    // Two situations share the table. With trusted keys, only a signature by one of them is
    // accepted, and the key on the media merely decides between the messages "bad signature" and
    // "unknown key". With none, a good signature by the media's own key shows only that the files
    // belong together, and unsigned media pass with a warning.
    const struct {
        const char* what;
        const std::vector<SignKey>* trusted;
        std::string sums, sig;
        bool signedMedia, keyNamed;
        std::string pem;
        int verdict;
        const char* text;
    } cases[] = {
        {"good", &makers, sums, good, true, true, maker.Pem, SIG_TRUSTED, "signed by the trusted key d/maker"},
        {"one of two", &both, sums, good, true, true, maker.Pem, SIG_TRUSTED, "trusted key d/maker"},
        {"good, the media name no key", &makers, sums, good, true, false, "", SIG_TRUSTED, "d/maker"},
        {"good, the media name another key", &makers, sums, good, true, true, other.Pem, SIG_TRUSTED, "d/maker"},
        {"damaged", &makers, sums, damaged, true, true, maker.Pem, SIG_REFUSED, "ERROR: bad signature:"},
        {"short", &makers, sums, good.substr(0, 63), true, true, maker.Pem, SIG_REFUSED, "ERROR: bad signature:"},
        {"sums changed", &makers, sums + "\n", good, true, true, maker.Pem, SIG_REFUSED, "by the trusted key d/maker"},
        {"unknown key", &others, sums, good, true, true, maker.Pem, SIG_REFUSED, "ERROR: unknown key:"},
        {"unknown key, damaged", &others, sums, damaged, true, true, maker.Pem, SIG_REFUSED, "by any key in d"},
        {"no key of the media", &others, sums, good, true, false, "", SIG_REFUSED, "ERROR: bad signature:"},
        {"unsigned", &makers, sums, "", false, false, "", SIG_REFUSED, "ERROR: no signature:"},
        {"no keys, unsigned", &none, sums, "", false, false, "", SIG_UNSIGNED, "WARNING: the media are not signed"},
        {"no keys, signed", &none, sums, good, true, true, maker.Pem, SIG_INTEGRITY_ONLY, "which is not trusted"},
        {"no keys, damaged", &none, sums, damaged, true, true, maker.Pem, SIG_REFUSED, "by the key signer.pem of the media"},
        {"no keys, another key", &none, sums, good, true, true, other.Pem, SIG_REFUSED, "ERROR: bad signature:"},
        {"no keys, no key named", &none, sums, good, true, false, "", SIG_REFUSED, "but no key signer.pem"},
        {"no keys, junk key", &none, sums, good, true, true, "junk", SIG_REFUSED, "not one Ed25519 public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fields of the parts that the media lack are left at their defaults. An empty signature
        // under a given name would be a different case from no signature at all.
        MediaSignature m;
        m.SumsName = SETUP_SUMS;
        m.Sums = c.sums;
        if (c.signedMedia) {
            m.SigName = SETUP_SIG;
            m.Sig = c.sig;
        }
        if (c.keyNamed) {
            m.KeyName = SETUP_SIGNER;
            m.KeyPem = c.pem;
        }
        std::string text;
        EXPECT_EQ(JudgeMediaSignature(*c.trusted, "d", m, &text), c.verdict);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// The checksum check as a run makes it: a trusted key in the directory, the
// media signed or not.
TEST_F(InstallTest, PiecesOfSignedMediaAreCheckedAfterTheSignature)
{
    sign_test::Pair maker;
    sign_test::MakePair(maker);
    auto hex = [](const std::string& data) {
        char h[SHA256_HEX_SIZE];
        Sha256Hex(data.data(), data.size(), h);
        return std::string(h);
    };
    const std::string aa = "the only piece";
    const std::string sums = hex(aa) + "  pkg_tar.aa\n";
    const struct {
        const char* what;
        bool trust, sign;
        std::string piece;
        const char* message;  // NULL: accepted
    } cases[] = {
        {"trusted and signed", true, true, aa, NULL},
        {"trusted and signed, the piece damaged", true, true, "The only piece",
         "piece pkg_tar.aa is damaged"},
        {"trusted, unsigned", true, false, aa, "ERROR: no signature:"},
        {"no keys, unsigned", false, false, aa, NULL},
        {"no keys, signed", false, true, aa, NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The key directory is removed as well, because a key left by the case before would make
        // the rows without keys ask for a signature. trustedDir is the path SetUp put into
        // pTrustedKeysDir.
        RunShell("rm -rf '" + work + "' '" + trustedDir + "' && mkdir '" + work + "'");
        if (c.trust) {
            mkdir(trustedDir.c_str(), 0755);
            WriteAll(trustedDir + "/maker.pub", maker.Pem);
        }
        // The signature and the key have to be named in the list as well as lie in the work area.
        // The row without trust but with a signature uses the media's own signer.pem and is
        // accepted.
        WriteAll(work + "/disks", std::string("disks sha256sums") + (c.sign ? " sha256sums.sig signer.pem" : "") +
                                      "\npkg_tar.aa\nend_of_list\n");
        WriteAll(work + "/sha256sums", sums);
        if (c.sign) {
            WriteAll(work + "/sha256sums.sig", sign_test::Sign(maker, sums));
            WriteAll(work + "/signer.pem", maker.Pem);
        }
        WriteAll(work + "/pkg_tar.aa", c.piece);
        auto r = InChild(scratch, [&] { CheckMediaPieces(work.c_str()); });
        if (c.message == NULL) {
            EXPECT_EQ(r.first, 100) << r.second;
        } else {
            EXPECT_EQ(r.first, SETUP_EXIT_REFUSED);
            EXPECT_NE(r.second.find(c.message), std::string::npos) << r.second;
        }
    }
}

TEST_F(InstallTest, MediaListIsReadWhole)
{
    mkdir((scratch + "/media").c_str(), 0755);
    std::string list = "disks\n";
    // A thousand names of 14 characters, each with a separator, make about 15000 characters, far
    // more than one read of a small buffer. Ten names stand on each line.
    for (int i = 0; i < 1000; i++)
        list += "pkg_tar." + std::to_string(100000 + i) + (i % 10 == 9 ? "\n" : " ");
    list += "end_of_list\n";
    ASSERT_GT(list.size(), 8000u);
    WriteAll(scratch + "/media/disks", list);
    EXPECT_EQ(ReadMediaList(pPathToSetup), list);
    EXPECT_EQ(flUpperCaseMedia, 0);
    // Joined whole: the last piece of the list is appended too.
    WriteAll(work + "/disks", list);
    // The last listed piece is 100000 + 999 = 100999, so pkg_tar.101000 lies one past the end and
    // must stay out. The 998 other listed pieces do not exist and are skipped, which leaves
    // "first-" and "last".
    WriteAll(work + "/pkg_tar.101000", "never listed");
    WriteAll(work + "/pkg_tar.100999", "last");
    WriteAll(work + "/pkg_tar.100000", "first-");
    genZFile();
    EXPECT_EQ(ReadAll(work + "/Linuxi386Tvzz.tar.Z"), "first-last");
}


// Package list safety.

ino_t InodeOf(const std::string& path)
{
    // Looks at the entry itself and not at a link's target. An unchanged number shows that a link
    // was left in place instead of being replaced by an equal one. A missing entry gives 0.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives the link's text as it is stored, whether or not the target exists. Anything that is not a
// link, or is missing, gives "".
std::string LinkOf(const std::string& path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// Every kind of fault in a list, each on a known line: refused with that
// line's number, nothing of the list carried out.
TEST_F(InstallTest, CheckPkgListRefusesWithTheLineNumber)
{
    const std::string longWord(300, 'a');
    // The words in this line are ordinary; only its length is out of bounds, because of 520 blanks
    // at the end. longWord is the opposite case, a single word too long.
    const std::string longLine = "c x mode 755" + std::string(520, ' ') + "\n";
    struct Row {
        std::string list;
        int line;
    } rows[] = {
        {"c ok\nc a;b\n", 2},
        {"c $(id)\n", 1},
        {"c ../x\n", 1},
        {"c a/../../x\n", 1},
        {"c /etc/passwd\n", 1},
        {"c x mode 7;id\n", 1},
        {"c x owner a|b\n", 1},
        {"c x group `id`\n", 1},
        {"c x link /usr/bin/a>b\n", 1},
        {"c x bat ../../etc/x\n", 1},
        {"c x name ../y\n", 1},
        {"c x name /etc/y\n", 1},
        {"dirto x /d;id\n", 1},
        {"dirto ../x /d\n", 1},
        {"newdir ../x\n", 1},
        {"m x;id mode 7\n", 1},
        {"v >= 1 v < 99 c ../x\n", 1},
        {"checkps a&b\n", 1},
        {"c x sed s/a/b/;id\n", 1},
        {"c x sed -i s/a/b/ /etc/passwd\n", 1},
        {"c x sed -ni s/a/b/\n", 1},
        {"c x sed --in-place=.b s/a/b/\n", 1},
        {"c x sed \"$HOME\"\n", 1},
        {"c x sed 's/a/b/\n", 1},
        {"c x sed ${x}\n", 1},
        {"c x mode 7 sed s/a/b/;id\n", 1},
        // sed reads and writes the line's file only, runs nothing.
        {"c ok\nc x sed -e '1e touch /tmp/x'\n", 2},
        {"c x sed -e 'w /tmp/x'\n", 1},
        {"c x sed 's/a/b/w /tmp/x'\n", 1},
        {"c x sed '1r /etc/shadow'\n", 1},
        {"c x sed -e s/a/id/e\n", 1},
        {"c x sed -e 'R /etc/shadow' -e 'W /tmp/x'\n", 1},
        {"c x sed --in s/^root:/r00t:/ /etc/passwd\n", 1},
        {"c x sed --i s/a/b/\n", 1},
        {"c x sed -n p /etc/shadow\n", 1},
        {"c x sed -e s/a/b/ /etc/shadow\n", 1},
        {"c x sed -s s/a/b/\n", 1},
        {"c x sed -f /etc/shadow\n", 1},
        {"c x sed --expression=s/a/b/\n", 1},
        {"c x sed -ne p\n", 1},
        {"c x sed -n\n", 1},
        {"c x sed -e\n", 1},
        {"c x sed 's/a/b'\n", 1},
        {"c ok\n# fine\nc x mode\\\n755\n", 3},
        {"c x sed s/a/b/ \\\nmode 755\n", 1},
        {"c ok\nc " + longWord + "\n", 2},
        {"c ok\n" + longLine, 2},
        {"c x\tmode 755\n", 1},
        {std::string("c ok\nc x\0y\n", 11), 2},
    };
    // The number reported must be the line of the file, with comments and good lines counted.
    // Several rows have a good first line that would copy "ok", and the empty application
    // directory at the end shows it was not carried out. The last row needs an explicit length of
    // 11, since the zero byte inside it would otherwise end the string.
    for (const Row& row : rows) {
        PkgList(row.list);
        testing::internal::CaptureStdout();
        const int rc = CheckPkgList("pkg");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 1) << row.list;
        EXPECT_NE(out.find("package list line " + std::to_string(row.line) + ":"), std::string::npos)
            << row.list << "\n" << out;
    }
    std::vector<std::string> left;
    EXPECT_EQ(RunShell("test -z \"$(ls -A '" + app + "')\""), 0) << "nothing carried out";
}

// A line whose path crosses a symbolic link, in the package or in the
// installation being upgraded, is refused before anything is carried out;
// carried out without the check, it ends the run at that line.
TEST_F(InstallTest, PathsThroughLinksAreRefused)
{
    const std::string outside = scratch + "/outside";
    mkdir(outside.c_str(), 0755);
    WriteAll(outside + "/passwd", "root\n", 0644);
    WriteAll(outside + "/shadow", "secret\n", 0600);
    ASSERT_EQ(symlink(outside.c_str(), (app + "/old").c_str()), 0);
    // Rebuilds the package before each row, since a run that ended in a child may have removed the
    // work area. Where the entries are still there, mkdir and symlink simply fail and leave them.
    // "sys" points out of the package, "pw" to a name beside it.
    auto package = [&] {
        // The run removes the work area when it ends.
        mkdir(work.c_str(), 0755);
        mkdir(pkg.c_str(), 0755);
        symlink(outside.c_str(), (pkg + "/sys").c_str());
        symlink("passwd", (pkg + "/pw").c_str());
        PkgFile("x", "x\n");
    };
    // status: carried out unchecked, the line meets the link itself and is
    // refused (3), or names a link of the package that no copy brought over
    // yet and so finds nothing there (0, or 1 for a touch into a missing
    // directory, which fails the run).
    struct Row {
        std::string list;
        int line;
        int status;
    } rows[] = {
        {"c x\nt sys/PWNED\n", 2, SETUP_EXIT_FAILED},
        {"m sys/passwd mode 666\n", 1, 0},
        {"c sys/shadow mode 644\n", 1, SETUP_EXIT_REFUSED},
        {"dir sys\n", 1, SETUP_EXIT_REFUSED},
        {"c pw\n", 1, SETUP_EXIT_REFUSED},
        {"t old/PWNED\n", 1, SETUP_EXIT_REFUSED},
        {"c x name old/x\n", 1, SETUP_EXIT_REFUSED},
        {"c x name sys\n", 1, 0},
        {"m old/passwd sed s/root/toor/\n", 1, SETUP_EXIT_REFUSED},
        {"m old/passwd mode 666\n", 1, SETUP_EXIT_REFUSED},
        {"newdir old/new\n", 1, SETUP_EXIT_REFUSED},
        {"v >= 0 c sys/shadow\n", 1, SETUP_EXIT_REFUSED},
    };
    // Covers what the rows could do through a link: create PWNED, x or new outside, change either
    // mode, or edit the text. The modes 0644 and 0600 were chosen by the writes above and differ
    // from the 666 and 644 that the lists ask for.
    auto untouched = [&] {
        return !Exists(outside + "/PWNED") && !Exists(outside + "/x") && !Exists(outside + "/new") &&
               ModeOf(outside + "/passwd") == 0644u && ModeOf(outside + "/shadow") == 0600u &&
               ReadAll(outside + "/passwd") == "root\n";
    };
    // Each list goes through both functions. CheckPkgList must find the fault beforehand and name
    // the line and the link; ProcessPkgList, run without that check, must still not go through the
    // link. Its messages go to /dev/null because only the status and the files count here.
    for (const Row& row : rows) {
        package();
        PkgList(row.list);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckPkgList("pkg"), 1) << row.list;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("package list line " + std::to_string(row.line) + ":"), std::string::npos)
            << row.list << out;
        EXPECT_NE(out.find("crosses the symbolic link"), std::string::npos) << out;
        EXPECT_EXIT({ if (freopen("/dev/null", "w", stdout) == NULL) exit(99); ProcessPkgList("pkg"); exit(0); },
                    ::testing::ExitedWithCode(row.status), "")
            << row.list;
        EXPECT_TRUE(untouched()) << row.list;
    }
}

TEST_F(InstallTest, CheckPkgListAcceptsWhatRealListsHold)
{
    const std::string sample = ReadAll(std::string(KAVEL_SOURCE_DIR) + "/examples/sample-pkg/pkg/pkg.list");
    ASSERT_FALSE(sample.empty());
    // The sample list and these short ones use quotes, backslashes, "*", "$" at the end of a
    // pattern, and comments with shell characters. All must pass without a word of output, so the
    // checks may not grow so strict that ordinary lists fail.
    for (const std::string& list : {sample,
                                    std::string("v >= 2.4 c module24.o\nv < 2.4 v > 1 c x mode 4755\n"),
                                    std::string("c f sed -e 's/^#\\(opt\\)$/\\1/' -e s/[0-9]*/N/g -e s/a$/b/\n"),
                                    std::string("c f link /usr/bin/f bat f-run owner root group lp\n"),
                                    std::string("dirto doc /usr/share/doc\nnewdir spool mode 777\n"),
                                    std::string("#abc def\n# any $(text) at all\ncheckps tvadmin,qsf\n")}) {
        PkgList(list);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckPkgList("pkg"), 0) << list;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << list;
    }
    EXPECT_EQ(CheckPkgList("nopkg"), 1);  // no list: refused, not carried out
}

// sed values: split like plain shell text, every word reaching sed as it
// is written; what a shell would still interpret is refused.
TEST_F(InstallTest, SedValueWordsReachSedUninterpreted)
{
    struct Row {
        const char* value;
        const char* in;
        const char* out;
    } rows[] = {
        {"s/a/b/", "abc\n", "bbc\n"},
        {"-e s/^a/A/ -e s/c$/C/", "abc\n", "AbC\n"},
        {"s/[0-9][0-9]*/N/g", "a12b3\n", "aNbN\n"},
        {"-e 's/two words/2w/'", "two words\n", "2w\n"},
        {"\"s/x/y z/\"", "x\n", "y z\n"},
        {"s/a\\.b/X/", "a.b axb\n", "X axb\n"},
        {"'s/$/!/'", "q\n", "q!\n"},
        {"-e s/'it'\"s\"/ok/", "its\n", "ok\n"},
        {"s/*/star/", "*\n", "star\n"},
        {"'s/\\x27/Q/'", "a'b\n", "aQb\n"},
    };
    for (const Row& row : rows) {
        WriteAll(app + "/conf", row.in);
        EditPkgFile(row.value, app.c_str(), "conf");
        EXPECT_EQ(ReadAll(app + "/conf"), row.out) << row.value;
    }
    // Each value is tried in a child, as the refusal ends the run. The file is written anew before
    // each and must be the same afterwards, so the value is judged before the edit starts.
    for (const char* bad : {"s/a/b/;touch x", "s/a/b/ $(id)", "`id`", "\"$HOME\"", "'s/a/b/",
                            "-i s/a/b/", "s/a/b/ >x", "s/a/b/|id", "${x}", "$x", "a\x01b"}) {
        WriteAll(app + "/conf", "abc\n");
        EXPECT_EXIT(EditPkgFile(bad, app.c_str(), "conf"),
                    ::testing::ExitedWithCode(SETUP_EXIT_REFUSED), "")
            << bad;
        EXPECT_EQ(ReadAll(app + "/conf"), "abc\n") << bad;
    }
}

// A copy puts a new file in place by renaming: the old file is never
// written into (a second name of it keeps the old content), a running
// program is replaced, the source's mode (set-user-id too) comes along.
TEST_F(InstallTest, CopiesReplaceFilesThroughATemporaryName)
{
    PkgFile("prog", "new\n");
    chmod((pkg + "/prog").c_str(), 04755);
    WriteAll(app + "/prog", "old\n", 0755);
    // A second hard link shows which way the copy went: writing into the old file would change
    // both names, while renaming a new file into place leaves "second-name" with the old text.
    ASSERT_EQ(link((app + "/prog").c_str(), (scratch + "/second-name").c_str()), 0);
    PkgList("c prog\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/prog"), "new\n");
    EXPECT_EQ(ReadAll(scratch + "/second-name"), "old\n");
    EXPECT_EQ(ModeOf(app + "/prog"), 04755u);

    // A running program ("Text file busy" for a copy into it).
    ASSERT_EQ(RunShell("cp \"$(command -v sleep)\" '" + app + "/busy' && cp '" + app + "/busy' '" +
                       pkg + "/busy'"),
              0);
    // The copy of sleep is run from the application directory, so its file is in use while the
    // list replaces it. The pause lets the child get from fork to execl.
    pid_t pid = fork();
    if (pid == 0) {
        execl((app + "/busy").c_str(), "busy", "30", (char*)NULL);
        _exit(127);
    }
    usleep(200000);
    PkgList("c busy\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    EXPECT_EQ(RunShell("cmp -s '" + pkg + "/busy' '" + app + "/busy'"), 0);
    // A temporary name of a replacement ends in "~". grep returns 1 when no such name is left.
    EXPECT_EQ(RunShell("ls -a '" + app + "' | grep -q '~$'"), 1) << "no temporary file left";
}

TEST_F(InstallTest, AFailingCopyEndsTheRun)
{
    // The first line fails before anything was changed, so the run counts as refused, and "after"
    // is not reached although its file exists.
    PkgList("c missing\nc after\n");
    PkgFile("after", "a");
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(SETUP_EXIT_REFUSED),
                "");  // nothing marked as changed in this test: the refusal status
    EXPECT_FALSE(Exists(app + "/after"));
    EXPECT_FALSE(Exists(work)) << "the work area is removed";
    // The failed run removed the work area together with the package, so both have to be made
    // again for the second part.
    mkdir(work.c_str(), 0755);
    mkdir(pkg.c_str(), 0755);
    PkgList("c missing\n");
    // The same failure gives another status once something has been changed: SETUP_EXIT_FAILED
    // says that the installation may be half done. The flag is a global of this process, hence the
    // reset at the end.
    SetupMarkChanged();
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(SETUP_EXIT_FAILED), "");
    flSetupChanged = 0;
}

// The same list three times gives the result of one run: links done or
// replaced, no copy nested by name or dirto.
TEST_F(InstallTest, LinksRenamesAndDirtoAreRepeatable)
{
    RunShell("mkdir -p '" + pkg + "/doc' '" + pkg + "/fonts' && echo g > '" + pkg +
             "/doc/guide' && echo f > '" + pkg + "/fonts/a.pfb'");
    PkgFile("tvprint", "p");
    const std::string fonts = scratch + "/fonts-dest";
    const std::string lnk = scratch + "/tvprint";
    ASSERT_EQ(symlink("/old/Kavel/tvzz/tvprint", lnk.c_str()), 0);  // an old installation's
    PkgList("c tvprint link " + lnk + "\n"
            "dir doc name manual\n"
            "dirto fonts " + fonts + "\n"
            "newdir bin link " + scratch + "/bin-link\n");
    // From the second round on, every target already exists. A plain copy of "doc" would then go
    // into "manual" as manual/doc, and a plain ln would fail on the existing link. The first round
    // also meets a link left by an older place of the installation, which has to be turned to the
    // new one.
    for (int run = 0; run < 3; run++) {
        EXPECT_EQ(ProcessPkgList("pkg"), 0) << run;
        EXPECT_EQ(LinkOf(lnk), app + "/tvprint") << run;
        EXPECT_EQ(LinkOf(scratch + "/bin-link"), app + "/bin") << run;
        EXPECT_EQ(ReadAll(app + "/manual/guide"), "g\n") << run;
        EXPECT_FALSE(Exists(app + "/manual/doc")) << run;
        EXPECT_FALSE(Exists(app + "/doc")) << run;
        EXPECT_EQ(ReadAll(fonts + "/a.pfb"), "f\n") << run;
        EXPECT_FALSE(Exists(fonts + "/fonts")) << run;
    }
    // A link already right is left as it is.
    const ino_t before = InodeOf(lnk);
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(InodeOf(lnk), before);
    // The link of an existing newdir follows a moved installation.
    unlink((scratch + "/bin-link").c_str());
    ASSERT_EQ(symlink("/old/Kavel/tvzz/bin", (scratch + "/bin-link").c_str()), 0);
    // The mode 0700 is set by hand so that a newdir line that touched the directory would show.
    // Only the link is to be renewed.
    chmod((app + "/bin").c_str(), 0700);
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(LinkOf(scratch + "/bin-link"), app + "/bin");
    EXPECT_EQ(ModeOf(app + "/bin"), 0700u);  // the directory itself is left alone
}

// What a run cut short left at the temporary names of its replacements is
// removed by the next; other names ending in "~" stay.
TEST_F(InstallTest, LeftoversOfARunCutShortAreRemoved)
{
    PkgFile("prog", "p");
    RunShell("mkdir -p '" + pkg + "/lib' && echo l > '" + pkg + "/lib/l'");
    // Two forms of the temporary name are cleared: the file's name, ".kvtmp~", then six letters or
    // digits, or two numbers with a dot, and a closing "~". The names in "kept" each miss one part
    // of that: no ".kvtmp~", another file's name, five characters in place of six, or a stray dot.
    WriteAll(app + "/prog.kvtmp~Ab12Cd~", "half");
    WriteAll(app + "/prog.kvtmp~123.0~", "half link");
    RunShell("mkdir -p '" + app + "/lib.kvtmp~Xy98Zw~/sub'");
    // Names people give their own copies, and temporaries of other files.
    const char* kept[] = {"prog.bak~", "prog.backup~", "prog.Ab12Cd~", "prog.123.0~",
                          "other.kvtmp~Ab12Cd~", "prog.kvtmp~Ab12C~", "prog.kvtmp~Ab12Cd.~"};
    for (const char* name : kept)
        WriteAll(app + "/" + name, "mine");
    RunShell("mkdir -p '" + app + "/lib.before~/sub' '" + app + "/lib.Xy98Zw~/sub'");
    PkgList("c prog\ndir lib\nnewdir spool mode 700\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_FALSE(Exists(app + "/prog.kvtmp~Ab12Cd~"));
    EXPECT_FALSE(Exists(app + "/prog.kvtmp~123.0~"));
    EXPECT_FALSE(Exists(app + "/lib.kvtmp~Xy98Zw~"));
    for (const char* name : kept)
        EXPECT_EQ(ReadAll(app + "/" + name), "mine") << name;
    EXPECT_TRUE(Exists(app + "/lib.before~/sub"));
    EXPECT_TRUE(Exists(app + "/lib.Xy98Zw~/sub"));
    EXPECT_EQ(ReadAll(app + "/lib/l"), "l\n");
    EXPECT_EQ(ModeOf(app + "/spool"), 0700u);  // made whole with the line's mode
}

// A temporary name is removed only where nobody else can have made it: in a
// directory of root's, or one the package list gave to a user inside the
// application directory, that others cannot write to.  A stale directory
// goes only when root owns it and the directory it is in.
TEST_F(InstallTest, StaleTemporariesOfOtherUsersStay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chown needs root";
    // Owner and mode of the directory decide first. Mode 0775 is accepted with root's group and
    // not with another, since that group could have made the entry. An entry of another user stays
    // even in root's own directory. A directory given to a user counts only inside the application
    // directory, and there only plain files are removed.
    struct Row {
        std::string dir;  // made with parents
        mode_t mode;
        uid_t dirOwner;
        gid_t dirGroup;
        uid_t owner;      // of the entry
        bool isDir;
        bool removed;
    } rows[] = {
        {app + "/own", 0755, 0, 0, 0, false, true},
        {app + "/own-d", 0755, 0, 0, 0, true, true},
        {app + "/shared", 01777, 0, 0, 0, false, false},
        {app + "/rootgroup", 0775, 0, 0, 0, false, true},
        {app + "/othergroup", 0775, 0, 65534, 0, false, false},
        {app + "/notours", 0755, 0, 0, 65534, false, false},
        {app + "/given", 0755, 65534, 65534, 65534, false, true},
        {app + "/given-d", 0755, 65534, 65534, 65534, true, false},
        {scratch + "/elsewhere", 0755, 65534, 65534, 65534, false, false},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(RunShell("mkdir -p '" + row.dir + "'"), 0);
        ASSERT_EQ(chown(row.dir.c_str(), row.dirOwner, row.dirGroup), 0);
        ASSERT_EQ(chmod(row.dir.c_str(), row.mode), 0);
        const std::string stale = row.dir + "/f.kvtmp~Ab12Cd~";
        if (row.isDir)
            ASSERT_EQ(RunShell("mkdir -p '" + stale + "/sub'"), 0);
        else
            WriteAll(stale, "x");
        // lchown gives away the entry itself. It comes last, after the directory has its owner and
        // mode and the entry exists. RemoveStaleTemps is then asked about "f", the name the
        // temporary was made for, and not about the temporary's own name.
        ASSERT_EQ(lchown(stale.c_str(), row.owner, row.owner), 0);
        RemoveStaleTemps((row.dir + "/f").c_str());
        EXPECT_EQ(!Exists(stale), row.removed) << row.dir;
    }
}

// The clean-up removes the work directory the run created only when it is
// empty then, and never a directory holding the installation.
TEST_F(InstallTest, CleanUpKeepsWhatHoldsTheInstallation)
{
    const std::string wd = scratch + "/wd";
    pKavelInstallDir = SaveStr("%s/KavelInstall", wd.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + wd + "/KavelInstall/pkg'"), 0);
    // The flag says that the run made "wd", which alone would allow it to be removed. Here the
    // application has been installed inside it, so the directory is not empty and only the work
    // area in it may go.
    flCreatedTmpDir = 1;
    pAppDir = SaveStr("%s/Kavel/tvzz", wd.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + wd + "/Kavel/tvzz'"), 0);
    RemoveWorkArea(pKavelInstallDir);
    EXPECT_FALSE(Exists(wd + "/KavelInstall"));
    EXPECT_TRUE(Exists(wd + "/Kavel/tvzz"));

    // The work area itself holding the application directory stays too.
    pAppDir = SaveStr("%s/KavelInstall/Kavel/tvzz", wd.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + wd + "/KavelInstall/Kavel/tvzz'"), 0);
    // Refusing to delete prints a message, which is caught here to keep the test's output clean.
    testing::internal::CaptureStdout();
    RemoveWorkArea(pKavelInstallDir);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Exists(wd + "/KavelInstall/Kavel/tvzz"));

    // An empty work directory of ours goes.
    RunShell("rm -rf '" + wd + "/KavelInstall' '" + wd + "/Kavel'");
    pAppDir = SaveStr("%s/elsewhere/Kavel/tvzz", scratch.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + wd + "/KavelInstall'"), 0);
    RemoveWorkArea(pKavelInstallDir);
    EXPECT_FALSE(Exists(wd));
    // The flag is shared by the whole process; left at 1, it would let another test's clean-up
    // remove a directory it did not make.
    flCreatedTmpDir = 0;
}

TEST_F(InstallTest, LegacyMapWithUnsafeWordsIsRefusedBeforeAnything)
{
    RunShell("mkdir -p '" + work + "/MDVLtvzz'");
    // The faults stand in different fields: the path, the class and the owner. Without the check
    // before the first step, the upgrade would begin by making the lib tree, so a missing lib
    // shows that nothing had started.
    for (const char* entry : {"1 f none lib/x;id 0755 root sys\n", "1 f none ../../x 0755 root sys\n",
                              "1 f none /etc/../x 0755 root sys\n", "1 f a|b x 0755 root sys\n",
                              "1 f none x 0755 $(id) sys\n"}) {
        WriteAll(work + "/MDVLtvzz/pkgmap", std::string(": 1 2048\n") + entry);
        EXPECT_EXIT(upgradeSolarisPackage("MDVLtvzz", work.c_str()),
                    ::testing::ExitedWithCode(SETUP_EXIT_REFUSED), "")
            << entry;
        EXPECT_FALSE(Exists(app + "/lib")) << entry;
    }
}

}  // namespace install_test

// ---------------------------------------------------------------------------
// The installation manifest: its lines and what verify compares.

#include "setup_manifest.h"

namespace manifest_test {

TEST(SetupManifest, LinesRoundTripWithAnyBytesInPaths)
{
    // Values that are easy to lose in the text form are used on purpose: set-user-id in the mode,
    // a nanosecond part with leading zeros, and a large user id. The link's target contains the
    // same odd bytes as its path, so both fields go through the escaping.
    ManifestEntry e;
    e.type = 'l';
    e.mode = 04755;
    e.uid = 65534;
    e.gid = 7;
    e.size = 3;
    e.mtimeSec = 1767225600;
    e.mtimeNsec = 5;
    e.outside = true;
    for (const char* path : {"/a b", "/tab\there", "/new\nline", "/back\\slash", "/\xc3\xa9t\xc3\xa9", "/-"}) {
        e.path = path;
        e.target = std::string(path) + " target";
        const std::string line = ManifestLine(e);
        // Fields are separated by blanks and entries by newlines, so neither a raw newline nor a
        // tab may be left in a line, whatever the path contains.
        EXPECT_EQ(line.find_first_of("\n\t"), std::string::npos) << line;
        ManifestEntry back;
        ASSERT_TRUE(ParseManifestLine(line, back)) << line;
        EXPECT_EQ(back.path, e.path);
        EXPECT_EQ(back.target, e.target);
        // Writing the parsed entry again must give the same line. That covers the fields that are
        // not compared one by one, such as the times and the flag.
        EXPECT_EQ(ManifestLine(back), line);
    }
    e.type = 'f';
    e.config = true;
    e.outside = false;
    e.path = "/x";
    e.digest = std::string(64, 'a');
    // Shows the order of the fields: type, mode, user, group, size, time, digest, flag, path. The
    // nanoseconds always take nine digits, so 5 is written as 000000005. With fewer digits the
    // fraction would mean another time, and the parser refuses that form.
    EXPECT_EQ(ManifestLine(e), "f 4755 65534 7 3 1767225600.000000005 " + std::string(64, 'a') + " c /x");
}

TEST(SetupManifest, DamagedLinesAreRefused)
{
    // Each line is a good one with a single fault, so a parser that drops one of its checks fails
    // on one line only and shows which. The two blanks in the last line would give an empty field;
    // they are not taken as one separator.
    const std::string d(64, '0');
    const std::vector<std::string> lines = {
             "f 0644 0 0 1 1.000000000 " + d + " -",                  // no path
             "f 0644 0 0 1 1.000000000 " + d + " - /x extra",         // a target on a file
             "l 0777 0 0 1 1.000000000 - - /x",                       // a link without one
             "f 0648 0 0 1 1.000000000 " + d + " - /x",               // not octal
             "f 17777 0 0 1 1.000000000 " + d + " - /x",              // too many bits
             "f 0644 0 0 1 1.0 " + d + " - /x",                       // nanoseconds cut
             "f 0644 0 0 1 1.000000000 " + d.substr(1) + " - /x",     // a short digest
             "f 0644 0 0 1 1.000000000 " + d + " z /x",               // an unknown flag
             "f 0644 0 0 1 1.000000000 " + d + " - x",                // a relative path
             "f 0644 0 0 1 1.000000000 " + d + " - /x\\09",           // a bad escape
             "f 0644 0 0 1 1.000000000 " + d + " - /x\\0",            // a cut escape
             "q 0644 0 0 1 1.000000000 " + d + " - /x",               // an unknown type
             "f 0644 -1 0 1 1.000000000 " + d + " - /x",              // a sign
             "f  0644 0 0 1 1.000000000 " + d + " - /x"};             // two blanks
    for (const std::string& line : lines) {
        ManifestEntry e;
        EXPECT_FALSE(ParseManifestLine(line, e)) << line;
    }
}

class ManifestFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/manifest-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    // The path's modification time set to a fixed one (so that a test can
    // change one thing at a time).
    void Stamp(const std::string& name)
    {
        // The first entry is the access time and the second the modification time.
        // AT_SYMLINK_NOFOLLOW makes the call work on a link itself; otherwise it would try to
        // reach "/one", the target of the link used below.
        struct timespec ts[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::string Difference(const std::string& name, const ManifestEntry& was)
    {
        ManifestEntry now;
        EXPECT_EQ(ManifestStat(dir + "/" + name, now, false), 0);
        // Starting err at -1 shows that ManifestDifference set it, since an untouched variable
        // would not pass as 0.
        int err = -1;
        std::string code = ManifestDifference(was, now, &err);
        EXPECT_EQ(err, 0);
        return code;
    }
};

TEST_F(ManifestFiles, EachChangeHasItsLetter)
{
    Write("f", "hello\n");
    ASSERT_EQ(symlink("/one", (dir + "/l").c_str()), 0);
    Stamp("f");
    Stamp("l");
    ManifestEntry f, l;
    ASSERT_EQ(ManifestStat(dir + "/f", f), 0);
    ASSERT_EQ(ManifestStat(dir + "/l", l), 0);
    EXPECT_EQ(f.type, 'f');
    EXPECT_EQ(f.size, 6u);
    // The SHA-256 of "hello" and a newline, six bytes in all, written out so that the digest is
    // compared with a known value and not with the code's own result.
    EXPECT_EQ(f.digest, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    EXPECT_EQ(l.type, 'l');
    EXPECT_EQ(l.target, "/one");
    EXPECT_EQ(Difference("f", f), "");
    EXPECT_EQ(Difference("l", l), "");

    // The code has nine places, and a dot means no change: S for the size, M for mode or type, 5
    // for the content, L for a link's target, U and G for the owners, T for the time. Six other
    // bytes of the same size give only the 5; "hello, world" is longer and gives S as well.
    Write("f", "HELLO\n");  // the same size, other bytes
    Stamp("f");
    EXPECT_EQ(Difference("f", f), "..5......");
    Write("f", "hello, world\n");
    Stamp("f");
    EXPECT_EQ(Difference("f", f), "S.5......");
    // Stamp is left out on purpose. The content is the original again, so the new modification
    // time is the only difference.
    Write("f", "hello\n");
    EXPECT_EQ(Difference("f", f), ".......T.");
    Stamp("f");
    chmod((dir + "/f").c_str(), 0600);
    EXPECT_EQ(Difference("f", f), ".M.......");
    chmod((dir + "/f").c_str(), f.mode);
    // Changing a file's owner needs root, so the recorded entry is altered instead. The comparison
    // cannot tell which side moved.
    ManifestEntry other = f;
    other.uid += 1;
    other.gid += 1;
    EXPECT_EQ(Difference("f", other), ".....UG..");

    unlink((dir + "/l").c_str());
    ASSERT_EQ(symlink("/two", (dir + "/l").c_str()), 0);
    Stamp("l");
    EXPECT_EQ(Difference("l", l), "....L....");
    // When the type itself has changed, only the M is reported. Size, content and target of a link
    // and of a file cannot be compared with each other in a useful way.
    unlink((dir + "/l").c_str());
    Write("l", "now a file");
    Stamp("l");
    EXPECT_EQ(Difference("l", l), ".M.......");  // another type
}

TEST_F(ManifestFiles, ReadsWhatItWritesAndRefusesOtherFiles)
{
    ManifestEntry e;
    ASSERT_EQ(ManifestStat(dir, e), 0);
    Write("m", std::string(SETUP_MANIFEST_HEAD) + "\n" + ManifestLine(e) + "\n");
    std::vector<ManifestEntry> got;
    ASSERT_EQ(ReadManifest(dir + "/m", got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ManifestLine(got[0]), ManifestLine(e));
    int bad = 0;
    Write("m", "kavel-manifest 2\n");
    EXPECT_EQ(ReadManifest(dir + "/m", got, &bad), EINVAL);
    EXPECT_EQ(bad, 1);
    Write("m", std::string(SETUP_MANIFEST_HEAD) + "\n" + ManifestLine(e) + "\nnonsense\n");
    EXPECT_EQ(ReadManifest(dir + "/m", got, &bad), EINVAL);
    EXPECT_EQ(bad, 3);
    Write("m", "");
    EXPECT_EQ(ReadManifest(dir + "/m", got), EINVAL);
    ASSERT_EQ(symlink((dir + "/m").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(ReadManifest(dir + "/link", got), ELOOP);  // never through a link
}

}  // namespace manifest_test

// ---------------------------------------------------------------------------
// Walks by descriptors.

TEST(SetupWalk, ChangesOnlyTheTreeNeverThroughALink) {
    char tmpl[] = "/tmp/t_walk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    // The tree contains one link to a directory outside, one to a file outside, and a FIFO. The
    // modes 600 and 700 outside differ from the 0777 that the walk sets, so a change made through
    // either link would be visible. A FIFO must not be opened for reading, as that would wait for
    // a writer.
    ASSERT_EQ(system(("mkdir -p " + d + "/app/lib/sub " + d + "/outside && echo x >" + d +
                      "/outside/secret && echo y >" + d + "/app/lib/sub/f && chmod 600 " + d +
                      "/outside/secret && chmod 700 " + d + "/outside && ln -s " + d +
                      "/outside " + d + "/app/lib/out && ln -s " + d + "/outside/secret " + d +
                      "/app/lib/sub/s && mkfifo " + d + "/app/lib/fifo")
                         .c_str()),
              0);
    pAppDir = SaveStr("%s/app", d.c_str());
    std::vector<std::string> seen;
    std::string failed;
    // The callback is given each entry, links included, and returns 0 to go on. Changing a link
    // item must leave its target alone, which the checks below look at from the outside.
    EXPECT_EQ(SetupWalkPlace(d + "/app/lib", true,
                             [&](const SetupWalkItem& it) {
                                 seen.push_back(it.rel);
                                 return SetupChmodItem(it, 0777);
                             },
                             failed),
              0)
        << failed;
    struct stat st;
    ASSERT_EQ(stat((d + "/outside/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a link's target keeps its mode";
    ASSERT_EQ(stat((d + "/outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((d + "/app/lib/sub/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "the tree's own file changed";
    EXPECT_EQ(seen.size(), 6u);  // lib, sub, f, s, out, fifo: each once, parents first
    EXPECT_EQ(seen.front(), d + "/app/lib");

    // A path that crosses a link is never reached: the link is named.
    std::string leaf, at;
    // A failure is a negative error number, so -ELOOP cannot be taken for a descriptor. "at" gets
    // the path up to and including the link, relative to the starting directory, which lets a
    // message name the place.
    const int fd = SetupOpenParentBeneath(d + "/app", "lib/out/secret", leaf, at);
    EXPECT_EQ(fd, -ELOOP);
    EXPECT_EQ(at, "lib/out");
    EXPECT_NE(SetupWalkPlace(d + "/app/lib/out/secret", false,
                             [&](const SetupWalkItem& it) { return SetupChmodItem(it, 0777); },
                             failed),
              0);
    ASSERT_EQ(stat((d + "/outside/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The string names a directory that is about to be removed, so later tests must not find it in
    // the global.
    pAppDir = NULL;
    system(("rm -rf " + d).c_str());
}

// ---------------------------------------------------------------------------
// The change interface: a run applies, a plan records and answers from the
// machine plus what it recorded.

namespace change_test {

// Switches the change interface to recording for as long as the object lives. Records are dropped
// before the start, so nothing of an earlier test is answered, and again at the end. Being an
// object, it also puts the flag back when an ASSERT leaves the test early.
struct RecordOnly {
    RecordOnly() {
        SetupChangeForget();
        flSetupChangeRecordOnly = 1;
    }
    ~RecordOnly() {
        flSetupChangeRecordOnly = 0;
        SetupChangeForget();
    }
};

void Make(const std::string& path, const char* text) {
    std::ofstream(path) << text;
}

TEST(SetupChange, ARunAppliesAtOnceAndRecordsNothing) {
    Scratch s;
    SetupChangeForget();
    int calls = 0;
    // The work function is called before the call returns, so the directory exists when the next
    // line writes a file into it. In this mode nothing is recorded: SetupRecordedText knows no
    // text and the lists stay empty, and the entry's type comes from the machine alone.
    SetupChangeMakeDir(s / "d", [&] { calls++; mkdir((s / "d").c_str(), 0755); });
    SetupChangeWrite(s / "d/f", "text", [&] { calls++; Make(s / "d/f", "text"); });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(SetupEntryType(s / "d"), 1);
    std::string text;
    EXPECT_FALSE(SetupRecordedText(s / "d/f", &text));  // the machine holds it
    std::set<std::string> written, removed;
    SetupChangeLists(s.dir(), "", "", &written, &removed);
    EXPECT_TRUE(written.empty());
}

// Each line asks about what the lines before it did; the machine stays as
// it was.
TEST(SetupChange, APlanAnswersFromTheMachineAndWhatItRecorded) {
    Scratch s;
    const std::string app = s / "app", src = s / "src";
    mkdir(app.c_str(), 0755);
    mkdir(src.c_str(), 0755);
    mkdir((src + "/share").c_str(), 0755);
    mkdir((src + "/share/doc").c_str(), 0755);
    Make(src + "/share/readme", "r");
    Make(src + "/share/doc/guide", "g");
    Make(app + "/old", "o");
    Make(app + "/kept", "k");
    RecordOnly plan;
    int calls = 0;
    // The callback only counts. calls stays 0 to the end, which shows that recording a change
    // never carries it out.
    const SetupChangeWork work = [&] { calls++; };

    SetupChangeCopyTree(src + "/share", app + "/share", work);
    // The content of a copied tree is taken when the copy is recorded. A file that appears in the
    // source afterwards must not show up in the plan's answers.
    Make(src + "/share/later", "made after the copy was recorded");
    SetupChangeRename(app + "/share", app + "/data", work);
    SetupChangeMakeDir(app + "/new/deep", work);
    SetupChangeRemove(app + "/old", work);
    SetupChangeLink("/elsewhere", app + "/link", work);
    SetupChangeWrite(app + "/script", "#!/bin/sh\n", work);
    SetupChangeRename(app + "/script", app + "/script2", work);
    SetupChangeMode(app + "/kept", work);
    EXPECT_EQ(calls, 0);

    // The types are 0 for nothing there, 1 for a directory, 2 for a link and 3 for a file. After
    // the rename, an entry of the copied tree is found under "data" and no longer under "share",
    // although neither name ever existed on the machine.
    struct Row { std::string path; int type; } rows[] = {
        {app + "/share", 0},             // renamed away
        {app + "/share/readme", 0},
        {app + "/data", 1},
        {app + "/data/readme", 3},
        {app + "/data/doc/guide", 3},
        {app + "/data/later", 0},        // not in the source when copied
        {app + "/new", 1},               // a parent made with the directory
        {app + "/new/deep", 1},
        {app + "/old", 0},
        {app + "/link", 2},
        {app + "/script", 0},
        {app + "/script2", 3},
        {app + "/kept", 3},              // from the machine
        {app + "//data/./doc/", 1},      // one place, however written
    };
    for (const Row& r : rows)
        EXPECT_EQ(SetupEntryType(r.path), r.type) << r.path;
    EXPECT_EQ(SetupEntryListed(app.c_str(), "data/doc/guide"), 1);
    EXPECT_EQ(SetupEntryListed(app.c_str(), "share/readme"), 0);
    EXPECT_EQ(SetupEntryListed(app.c_str(), "kept"), 1);
    std::string text;
    EXPECT_FALSE(SetupRecordedText(app + "/script", &text));  // moved on
    struct stat st;
    EXPECT_NE(lstat((app + "/data").c_str(), &st), 0) << "the machine is left as it was";
    EXPECT_EQ(lstat((app + "/old").c_str(), &st), 0);

    std::set<std::string> written, removed;
    SetupChangeLists(app, "", "", &written, &removed);
    // The list of written places holds the parents that had to be made ("new"), a file whose mode
    // alone changed ("kept") and the application directory itself. A place that was written and
    // then renamed is listed under its last name only.
    const std::set<std::string> wantWritten{
        app, app + "/data", app + "/data/readme", app + "/data/doc", app + "/data/doc/guide",
        app + "/new", app + "/new/deep", app + "/link", app + "/script2", app + "/kept"};
    EXPECT_EQ(written, wantWritten);
    // "share" and "script" count as removed because the plan renamed them away, even though they
    // were made by the plan itself. What lay below "share" is not listed separately.
    const std::set<std::string> wantRemoved{app + "/old", app + "/share", app + "/script"};
    EXPECT_EQ(removed, wantRemoved);
}

// A written text is the plan's answer until something else takes its place.
TEST(SetupChange, APlanReadsBackWhatItWrote) {
    Scratch s;
    RecordOnly plan;
    std::string text;
    EXPECT_FALSE(SetupRecordedText(s / "marker", &text));
    // No work function is needed here, since a plan never calls it. The text can be read back only
    // while it is the last thing recorded for that path: before the write and after the removal
    // the answer is false, and the removed entry has type 0.
    SetupChangeWrite(s / "marker", "/old/place\n", nullptr);
    ASSERT_TRUE(SetupRecordedText(s / "marker", &text));
    EXPECT_EQ(text, "/old/place\n");
    SetupChangeRemove(s / "marker", nullptr);
    EXPECT_FALSE(SetupRecordedText(s / "marker", &text));
    EXPECT_EQ(SetupEntryType(s / "marker"), 0);
}

}  // namespace change_test
