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
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "setup_install.h"

namespace {

// A file that can't be opened also gives "", so a test that must tell missing from empty asks
// Exists as well.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// chmod runs. The chmod makes the mode exact whatever the umask is. An existing file is truncated
// first.
void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone. The temporary-name tests need this to see that a link was really removed.
    return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    // The mask 07777 keeps the set-id and sticky bits, so a set-uid program reads as 04755 and not
    // 0755. A missing file gives 0, which matches none of the modes expected here.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Fixture(const char* name)
{
    // A template file that can't be read comes back empty and so shows up as a mismatch in the
    // comparing test.
    return ReadAll(std::string(KAVEL_SOURCE_DIR) + "/tests/e2e/install_templates/" + name);
}

// Gives the exit status of the command, or -1 when the shell could not be started or was ended by
// a signal. For a pipeline it is the status of the last program.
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
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/t_inst_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
        work = scratch + "/work";
        pkg = work + "/pkg";
        app = scratch + "/app";
        mkdir(work.c_str(), 0755);
        mkdir(pkg.c_str(), 0755);
        mkdir(app.c_str(), 0755);

        // The names are built from the test's name alone, for example t_inst_TabJoinsWords. Two
        // fixture tests of the same name in different suites would therefore share log and
        // temporary file.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t_inst_") + info->name();
        for (char& c : name)
            if (!isalnum((unsigned char)c) && c != '_')
                c = '_';
        my_name = SaveStr("%s", name.c_str());
        // These two paths must match what the installer code derives from my_name; the tests read
        // the log and look for leftovers through them.
        logPath = "/tmp/" + name + ".log";
        tmpPath = "/tmp/" + name + ".tmp";
        // The installer's settings are globals that outlive a test in the same process, so each
        // one is set afresh here. Tests that inspect the log switch both flags on themselves.
        flUseLog = 0;
        flSysCmdLog = 0;
        pKavelInstallDir = SaveStr("%s", work.c_str());
        pAppDir = SaveStr("%s", app.c_str());
        pTargetInstallDir = SaveStr("%s", scratch.c_str());
        pPathToSetup = SaveStr("%s/media", scratch.c_str());
        pCurrentInstallDir = NULL;
    }

    void TearDown() override
    {
        // The code under test may leave the process inside the scratch directory, as genZFile does
        // with the work area. Removing the current directory would make getcwd and relative paths
        // fail in the tests that follow.
        if (chdir(KAVEL_BINARY_DIR) != 0) {
            // the scratch directory goes anyway
        }
        RunShell("rm -rf '" + scratch + "'");
        unlink(logPath.c_str());
        unlink(tmpPath.c_str());
    }

    void PkgList(const std::string& text) { WriteAll(pkg + "/pkg.list", text); }
    void PkgFile(const std::string& name, const std::string& text) { WriteAll(pkg + "/" + name, text); }
};

// ---------------------------------------------------------------------------
// Banner and templates.

TEST(SetupBannerTest, FiveLinesOf63WithTheYearAndAnEmptyLine)
{
    const std::string banner = SetupBanner(2031);
    std::vector<std::string> lines;
    std::stringstream ss(banner);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    // The banner ends in two newlines. getline turns the second one into a sixth, empty line and
    // adds nothing after it.
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].size(), 63u) << i;
    EXPECT_EQ(lines[0], std::string(63, '#'));
    EXPECT_EQ(lines[4], lines[0]);
    // 2 + 59 + 2 characters make the full width of 63; the text line below keeps the same frame
    // with two blanks inside each edge, its last four characters starting at index 59.
    EXPECT_EQ(lines[1], "##" + std::string(59, ' ') + "##");
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[2].substr(0, 4), "##  ");
    EXPECT_EQ(lines[2].substr(59), "  ##");
    EXPECT_NE(lines[2].find("2031"), std::string::npos);
    EXPECT_NE(lines[2].find("Mardenvale"), std::string::npos);
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(banner.back(), '\n');
}

TEST(SetupBannerTest, FillTemplateReplacesOnlyPercentS)
{
    const char* v[] = {"A", "B"};
    // The third %s finds no value left and becomes nothing, while %d and %% pass through
    // untouched. The shell text of the templates can therefore hold other percent signs without
    // being escaped.
    EXPECT_EQ(FillTemplate("x%sy%sz%d%%%s", v, 2), "xAyBz%d%%");
    EXPECT_EQ(FillTemplate("${flConfig:-V5}", v, 2), "${flConfig:-V5}");
}

TEST(SetupBannerTest, TemplatesAreTheTextsOfTheScripts)
{
    EXPECT_EQ(szKavelPrinttvzzTemplate, Fixture("KavelPrinttvzz.tmpl"));
    EXPECT_EQ(szv4DriverTemplate, Fixture("v4DriverScript.tmpl"));
    EXPECT_EQ(szKavelQSFTemplate, Fixture("KavelQSF.tmpl"));
    EXPECT_EQ(szSimpleScriptTemplate, Fixture("simple.tmpl"));
    for (const char* t : {szKavelPrinttvzzTemplate, szv4DriverTemplate, szKavelQSFTemplate}) {
        const std::string s(t);
        // The templates stop right after "esac" without a final newline, so the last four
        // characters can be compared directly.
        EXPECT_EQ(s.substr(s.size() - 4), "esac");
    }
    EXPECT_NE(std::string(szKavelPrinttvzzTemplate).find("\n\tLPRng | V5"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Generated scripts.

class ScriptTest : public InstallTest {
protected:
    // Rebuilds a generated script from its three parts: interpreter line, banner with the current
    // local year, and template filled in the order of the values. tm_year counts from 1900, so 131
    // stands for 2031.
    std::string Expected(const char* fixture, std::vector<const char*> values)
    {
        time_t now = time(NULL);
        struct tm lt;
        localtime_r(&now, &lt);
        const std::string body = Fixture(fixture);
        return std::string("#!/bin/sh\n") + SetupBanner(lt.tm_year + 1900) +
               FillTemplate(body.c_str(), values.data(), (int)values.size());
    }

    // Puts the same recorder under each program name the scripts call. It tells its name from $0
    // and appends to calls.log beside itself, which is why the log lands in the application
    // directory. Variables that are empty or unset are not logged.
    void StandIns()
    {
        for (const char* p : {"tvrtvzztty", "qsf", "driver", "AixInterface"})
            WriteAll(app + "/" + p, kRecorder, 0755);
    }

    std::string Calls() { return ReadAll(app + "/calls.log"); }
};

TEST_F(ScriptTest, QueueScriptsAreBannerAndFilledTemplateWithMode755)
{
    const std::string spool = scratch + "/spool/tvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript((app + "/KavelPrinttvzz").c_str(), "#!/bin/sh",
                                             szKavelPrinttvzzTemplate));
    ASSERT_TRUE(generatev4DriverScript((app + "/v4DriverScript").c_str(), "#!/bin/sh",
                                       szv4DriverTemplate));
    ASSERT_TRUE(generateKavelQSFScript((app + "/KavelQSF").c_str(), "#!/bin/sh", szKavelQSFTemplate,
                                       spool.c_str()));
    // The values stand in the order of the %s marks in the template, so a mark added or moved
    // there must be matched here.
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
    // The old content is made longer than the script, so that a writer which did not truncate
    // would leave a tail of x characters. The search below is for 21 of them in a row, which the
    // script itself does not contain.
    WriteAll(path, std::string(10000, 'x'));
    ASSERT_TRUE(generateKavelPrinttvzzScript(path.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    EXPECT_EQ(ReadAll(path).find('x' + std::string(20, 'x')), std::string::npos);
    EXPECT_EQ(ReadAll(path).substr(0, 10), "#!/bin/sh\n");
}

TEST_F(ScriptTest, UnwritablePathIsReportedAndFalse)
{
    const std::string path = scratch + "/missing/dir/KavelQSF";
    // Capturing has to start before the call, since the message goes to standard error while the
    // function itself only returns false.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generateKavelQSFScript(path.c_str(), "#!/bin/sh", szKavelQSFTemplate, "/s"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open file, " + path),
              std::string::npos);
}

TEST_F(ScriptTest, SimpleScriptRunsTheProgramFromTheApplicationDirectory)
{
    StandIns();
    const std::string wrapper = scratch + "/qsfwrap";
    // The application directory is passed twice: once for the cd line and once for the path of the
    // program after exec.
    GenSimpleScript(wrapper.c_str(), "#!/bin/sh", szSimpleScriptTemplate, app.c_str(), app.c_str(),
                    "qsf");
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    EXPECT_EQ(ReadAll(wrapper), "#!/bin/sh\n" + SetupBanner(lt.tm_year + 1900) + "\n" +
                                    "TolvinFileSourceDir=`pwd`\nexport TolvinFileSourceDir\n\ncd " +
                                    app + "\nexec " + app + "/qsf $*\n");
    EXPECT_EQ(ModeOf(wrapper), 0755u);
    // Started from the scratch directory on purpose: the wrapper must save the caller's directory
    // in TolvinFileSourceDir before its cd, so the record shows scratch there and app as the
    // working directory.
    ASSERT_EQ(RunShell("cd '" + scratch + "' && '" + wrapper + "' one two"), 0);
    EXPECT_EQ(Calls(), "qsf <one> <two> cwd=" + app + " TolvinFileSourceDir=" + scratch + "\n");
}

// The interface script as CUPS calls it: job id, user, title, copies,
// options, file; the printer in PRINTER.
TEST_F(ScriptTest, InterfaceScriptCalledLikeCups)
{
    StandIns();
    const std::string script = app + "/KavelPrinttvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript(script.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    // The word in .tv_cfg selects the branch of the script's case, so it has to be written before
    // the script runs.
    WriteAll(app + "/.tv_cfg", " CUPS ");
    // Of the six arguments, user and title arrive as exported variables, the title with its blank
    // intact, and the file as the last argument. The copies and the options leave no trace in the
    // recorded call.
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
    StandIns();
    const std::string script = app + "/KavelPrinttvzz";
    ASSERT_TRUE(generateKavelPrinttvzzScript(script.c_str(), "#!/bin/sh", szKavelPrinttvzzTemplate));
    WriteAll(app + "/.tv_cfg", " LPRng ");
    // The names after -e are split at commas and each is put behind the -d directory, so dfA001
    // becomes /var/spool/lpd/q2/dfA001. The -Z list is split the same way into one -o argument per
    // option. The user and host are not passed on.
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
    const std::string queue = scratch + "/lp0";
    mkdir(queue.c_str(), 0755);
    // The queue name lp0 is the last part of the current directory, which stays the working
    // directory here instead of changing to app. The script's own argument does not reach the
    // program.
    ASSERT_EQ(RunShell("cd '" + queue + "' && '" + script + "' ignored"), 0);
    EXPECT_EQ(Calls(), "tvrtvzztty <-dlp0> <-f> cwd=" + queue + "\n");
    EXPECT_TRUE(Exists(queue + "/tolvintvzz.log"));

    // No known word in the flag file: System V, the printer from the script's name.
    unlink((app + "/calls.log").c_str());
    // The recorder appends, so the earlier log had to be removed for the comparison to see this
    // call alone.
    WriteAll(app + "/.tv_cfg", "");
    const std::string named = scratch + "/deskjet";
    // Calling the script through a link named deskjet makes that the printer name. The title
    // 'memo###x y' arrives as memo, without the hashes and what follows them.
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
    // Two directories named lp1 are needed: the one the script is started in gives the printer
    // name, and the one under the spool path holds the stored job.
    RunShell("mkdir -p '" + spool + "/lp1' '" + scratch + "/lp1'");
    ASSERT_EQ(RunShell("cd '" + scratch + "/lp1' && echo 'job text' | '" + script + "'"), 0);
    const std::string calls = Calls();
    // rfind with start 0 tests for a prefix. Only the beginning of the job's name is fixed; what
    // follows "lp1." is left open.
    EXPECT_EQ(calls.rfind("qsf <" + spool + "/lp1/lp1.", 0), 0u) << calls;
    EXPECT_EQ(ReadAll(app + "/qsf.job"), "job text\n");
    // grep finds no line in an empty listing and returns 1, so 1 is the good result here.
    EXPECT_EQ(RunShell("ls '" + spool + "/lp1' | grep -q ."), 1) << "temporary job left";
}

TEST_F(ScriptTest, DriverScriptCalledLikeCups)
{
    StandIns();
    const std::string script = app + "/v4DriverScript";
    ASSERT_TRUE(generatev4DriverScript(script.c_str(), "#!/bin/sh", szv4DriverTemplate));
    WriteAll(app + "/.tv_cfg", " CUPS ");
    // The option text is split at blanks, and each word follows its own -o as a separate argument,
    // unlike the joined -oduplex of the interface script. DISPLAY=:0.0 comes from the script, as
    // the command line does not set it.
    ASSERT_EQ(RunShell("cd / && PRINTER=p3 '" + script + "' 5 dave t 1 'duplex a4' /j/5"), 0);
    EXPECT_EQ(Calls(), "driver <-dp3> <-o> <duplex> <-o> <a4> </j/5> cwd=" + app +
                           " PRINTER=p3 DISPLAY=:0.0\n");
}

// ---------------------------------------------------------------------------
// Package list.

TEST_F(InstallTest, CopyThenModeAndOwner)
{
    PkgFile("tvadmin", "x");
    // A list line is a command word, its argument, then pairs of key and value that are applied to
    // the installed file. The list is read from the package directory under pKavelInstallDir, and
    // the copy goes to pAppDir.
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
    // Both commands apply their pairs only to a file that is already installed. An absent one is
    // no error, so the first run still returns 0 and the second, with the files in place, changes
    // both modes.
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
    // On the first run spool is present with 0700 and is left alone, while a/b/c is made with its
    // parents and gets 0775 without a mode pair. The second run finds spool gone and creates it
    // with the 0777 of the list.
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
    RunShell("mkdir -p '" + pkg + "/lib/sub' && echo l > '" + pkg + "/lib/sub/f'");
    RunShell("mkdir -p '" + pkg + "/doc' && echo d > '" + pkg + "/doc/r'");
    PkgFile("def", "def");
    PkgFile("skipped", "skipped");
    PkgFile("x", "x");
    const std::string dest = scratch + "/dest";
    mkdir(dest.c_str(), 0755);
    // "dir" copies a tree into the application directory, "dirto" copies it under its own name
    // into the directory that follows, and "t" creates a file. Unknown keys such as color and
    // frobnicate are dropped together with their values, so the pairs after them stay aligned.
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
    char target[512] = {0};
    // readlink adds no terminating zero. The zeroed buffer and the size reduced by one make the
    // result a proper string.
    ASSERT_GT(readlink((scratch + "/lnk").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), app + "/x");
    EXPECT_EQ(ModeOf(app + "/x"), 0640u);  // the unknown key is skipped, not the rest
}

TEST_F(InstallTest, TabJoinsWords)
{
    PkgFile("a", "a");
    PkgFile("b", "b");
    PkgFile("x", "x");
    PkgList("c\ta b\nc x\tmode 700\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_FALSE(Exists(app + "/a"));  // "c<TAB>a" is an unknown command word: copies b
    EXPECT_TRUE(Exists(app + "/b"));
    // "x<TAB>mode" is the argument and "700" a key without a value: no mode change.
    EXPECT_TRUE(Exists(app + "/x"));
    EXPECT_EQ(ModeOf(app + "/x"), 0644u);
}

TEST_F(InstallTest, KernelReleaseGuardsCompareText)
{
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    const std::string rel = un.release;
    for (const char* f : {"ge24", "eq", "chain", "lt", "bad", "never"})
        PkgFile(f, f);
    // Releases are compared as text, character by character. With 5.15.0, ">= 2.4" holds and "<
    // 2.10" does not, but 10.1 would count as less than 2.4 because '1' sorts before '2'. Guards
    // can be chained and all must hold. "!=" does not let the command run, even when the release
    // differs, and the run still returns 0.
    PkgList("v >= 2.4 c ge24\n"
            "v = " + rel + " c eq\n"
            "v < 99 v >= 2.4 c chain\n"
            "v < 2.10 c lt\n"
            "v != 2.4 c bad\n"
            "v > " + rel + " c never\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    // The expected results use the same text comparison on the running system's release, so the
    // test holds on any kernel without fixed answers.
    EXPECT_EQ(Exists(app + "/ge24"), rel >= "2.4");
    EXPECT_TRUE(Exists(app + "/eq"));
    EXPECT_EQ(Exists(app + "/chain"), rel < "99" && rel >= "2.4");
    EXPECT_EQ(Exists(app + "/lt"), rel < "2.10");
    EXPECT_FALSE(Exists(app + "/bad"));
    EXPECT_FALSE(Exists(app + "/never"));
}

TEST_F(InstallTest, CheckpsWithNothingRunningGoesOn)
{
    PkgFile("y", "y");
    // The argument is one word with program names separated by a comma. The names are made up so
    // that no such process is found and the next line is reached.
    PkgList("checkps no_such_prog_t_inst,other_t_inst\nc y\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_TRUE(Exists(app + "/y"));
}

TEST_F(InstallTest, MissingListEndsTheRunWithStatus0)
{
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its
    // standard error. What the child changes in memory is lost, but files it writes remain and can
    // be checked afterwards.
    EXPECT_EXIT(ProcessPkgList("nopkg"), ::testing::ExitedWithCode(0), "can't open file, .*nopkg/pkg.list");
}

TEST_F(InstallTest, RenameThenModeOnOldNameEndsTheRun)
{
    PkgFile("file", "f");
    // The pairs run from left to right. "name" has already moved the file when "mode" is applied
    // to the old name, so that step fails and the run ends with status 1. The rename stays done,
    // and the next list line is not reached.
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
    // Without the g flag sed changes only the first match of each line, so "axa" becomes "bxa".
    // The mode set by the pair before it must survive the edit.
    PkgList("c file mode 755 sed s/a/b/\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/file"), "bbc\nbxa\nz\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0755u);
    EXPECT_FALSE(Exists(tmpPath));
}

TEST_F(InstallTest, SedTakesTheRestOfTheLineAsFirstPair)
{
    // sed gets "s/a/b/ mode 755": it cannot read the files "mode" and "755",
    // fails, and the run ends with the file left as it was.
    PkgFile("file", "abc\n");
    PkgList("c file sed s/a/b/ mode 755\n");
    // The flags must be set before the child starts, since it works with the values in force at
    // that point. The log file is then read by the parent.
    flUseLog = 1;
    flSysCmdLog = 1;
    EXPECT_EXIT(ProcessPkgList("pkg"), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadAll(app + "/file"), "abc\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0644u);
    const std::string log = ReadAll(logPath);
    EXPECT_NE(log.find("s/a/b/ mode 755 " + app + "/file"), std::string::npos) << log;
    EXPECT_NE(log.find("mode: No such file"), std::string::npos) << log;  // sed's own error text
}

TEST_F(InstallTest, EditKeepsOwnerAndSpecialModeBits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chown needs root";
    WriteAll(app + "/prog", "a\n", 0755);
    ASSERT_EQ(chown((app + "/prog").c_str(), 7, 7), 0);
    // The mode is set after the owner because chown may clear the set-user-id bit. Owner 7 differs
    // from the 0 this test runs under, so a file that was merely created anew would show.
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
    PkgFile("file", "aaa\n");
    // As a later pair, sed takes just "s/a/b/g", and "mode 640" stays a pair of its own that
    // overrides the 600 given first. As the first pair it would swallow the rest of the line.
    PkgList("c file mode 600 sed s/a/b/g mode 640\n");
    EXPECT_EQ(ProcessPkgList("pkg"), 0);
    EXPECT_EQ(ReadAll(app + "/file"), "bbb\n");
    EXPECT_EQ(ModeOf(app + "/file"), 0640u);
}

TEST_F(InstallTest, EditNeverFollowsAnEntryPlantedAtTheTemporaryName)
{
    const std::string victim = scratch + "/victim";
    WriteAll(victim, "precious\n");
    // The link occupies the name the edit uses for its temporary file. If the edit wrote through
    // it, the victim would hold the edited text instead of its own.
    ASSERT_EQ(symlink(victim.c_str(), tmpPath.c_str()), 0);
    WriteAll(app + "/conf", "key=a\n");
    EditPkgFile("-e s/a/b/", app.c_str(), "conf");
    EXPECT_EQ(ReadAll(victim), "precious\n");
    EXPECT_EQ(ReadAll(app + "/conf"), "key=b\n");
    EXPECT_FALSE(Exists(tmpPath));

    // A directory planted there is removed as well.
    mkdir(tmpPath.c_str(), 0777);
    // The edit starts from the "key=b" left by the first one, so "key=c" also proves that the
    // earlier result had been written back.
    EditPkgFile("-e s/b/c/", app.c_str(), "conf");
    EXPECT_EQ(ReadAll(app + "/conf"), "key=c\n");
    EXPECT_FALSE(Exists(tmpPath));
}

TEST_F(InstallTest, EditOfMissingFileEndsTheRun)
{
    flUseLog = 1;
    flSysCmdLog = 1;
    // The file name is looked for in the log and not in the error output, so logging has to be on
    // before the child runs.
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
        // The base must run first, because it creates the scratch directory and points
        // pPathToSetup at the media path that is built here.
        InstallTest::SetUp();
        media = scratch + "/media";
        mkdir(media.c_str(), 0755);
    }
};

TEST_F(MediaTest, CopyFollowsTheLineAndWordRules)
{
    for (const char* f : {"a", "b", "c", "d", "e", "isize"})
        WriteAll(media + "/" + f, f);
    // Tabs, blanks and carriage returns separate words here. end_of_list inside a line drops the
    // rest of that line only, so b is left out and c still copied; at the start of a line it ends
    // the list, so d is left out. The list file is copied because it names itself.
    WriteAll(media + "/disks", "disks\tisize\r\na end_of_list b\nc\nend_of_list\nd\n");
    CopyMediaFiles(work.c_str());
    for (const char* f : {"disks", "isize", "a", "c"})
        EXPECT_TRUE(Exists(work + "/" + f)) << f;
    for (const char* f : {"b", "d"})
        EXPECT_FALSE(Exists(work + "/" + f)) << f;
}

TEST_F(MediaTest, WordWithShellCharactersIsRefusedBeforeAnyCopy)
{
    WriteAll(media + "/a", "a");
    // The refused word stands on the second line, yet nothing from the first line may be copied
    // either: the whole list has to be checked before the first copy.
    WriteAll(media + "/disks", "disks a\nb;touch${IFS}x\n");
    EXPECT_EXIT(CopyMediaFiles(work.c_str()), ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(Exists(work + "/disks"));
    EXPECT_FALSE(Exists(work + "/a"));
}

TEST_F(MediaTest, MissingListedFileEndsTheRun)
{
    WriteAll(media + "/disks", "disks gone\n");
    EXPECT_EXIT(CopyMediaFiles(work.c_str()), ::testing::ExitedWithCode(1), "");
}

TEST_F(MediaTest, OnlyUpperCaseListIsUpperCasedBeforeEndOfList)
{
    // With no lower-case list present, the upper-case one is read into LineBuf. Its text is
    // changed to upper case to match the file names, but only up to end_of_list.
    WriteAll(media + "/DISKS", "disks pkg_tar.aa\nend_of_list tail\n");
    GetDisksData(media.c_str());
    EXPECT_STREQ(LineBuf, "DISKS PKG_TAR.AA\nend_of_list tail\n");
    WriteAll(media + "/disks", "disks\n");
    GetDisksData(media.c_str());
    EXPECT_STREQ(LineBuf, "disks\n");  // the lower-case list wins and stays as it is
}

TEST_F(MediaTest, NoListEndsWithStatus1)
{
    EXPECT_EXIT(GetDisksData(media.c_str()), ::testing::ExitedWithCode(1),
                "ERROR: can't open file, KavelInstall/disks");
}

TEST_F(MediaTest, PiecesJoinInListOrderSkippingMissingOnes)
{
    WriteAll(work + "/pkg_tar.zz", "first-");
    WriteAll(work + "/pkg_tar.aa", "second-");
    WriteAll(work + "/PKG_TAR.BB", "third");
    WriteAll(work + "/pkg_tar.tab", "never");
    // A tab does not separate words here, unlike when copying: "pkg_tar.zz<TAB>pkg_tar.tab" is one
    // word and adds neither piece. Then zz gives "first-", the missing piece is skipped, aa gives
    // "second-" and BB "third". "other" is no piece, and the aa after end_of_list is not joined
    // again.
    WriteAll(work + "/disks",
             "disks pkg_tar.zz\tpkg_tar.tab pkg_tar.zz pkg_tar.gone\r\npkg_tar.aa PKG_TAR.BB "
             "other\nend_of_list pkg_tar.aa\n");
    genZFile();
    EXPECT_EQ(ReadAll(work + "/Linuxi386Tvzz.tar.Z"), "first-second-third");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // genZFile leaves the process in the work area, and callers have to expect the changed
    // directory.
    EXPECT_EQ(std::string(cwd), work);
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
        {"disks end_of_list a;b\nc\n", false},  // never copied, never run
        {"disks\nend_of_list\n$x\n", false},
    };
    for (const Case& c : cases) {
        // CheckMediaListWords takes its input from the global LineBuf, so every case has to be
        // loaded there first. The accepted cases run in the test process itself, where a wrong
        // refusal would end the whole test program.
        snprintf(LineBuf, sizeof LineBuf, "%s", c.list);
        if (c.refused)
            EXPECT_EXIT(CheckMediaListWords(), ::testing::ExitedWithCode(1),
                        "") << c.list;
        else
            CheckMediaListWords();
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
        // The exit status tells how the call ended: 10 for a true return, 11 for false, 99 when
        // the answers could not be opened, and 0 when readyForInstallation ended the program
        // itself. The child has its own standard input, so the test process keeps its own.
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
    // This file in the application directory is what makes the question appear; without it the
    // installation goes straight on.
    WriteAll(app + "/TolvinDStop", "");
    Ask("yes\n", 10);
    Ask("y\n", 10);
    // Only the first word counts, and leading blanks are ignored.
    Ask("  yes  please\n", 10);
    Ask("no\n", 0);
    Ask("", 0);               // end of input counts as "no"
    // Three lines are turned down, the upper-case Y, the empty line and "s", before "yes" is
    // taken.
    Ask("Y\n\ns\nyes\n", 10);  // not answers: asked again
    Ask("Y\n", 0);             // asked again, then end of input
}

TEST_F(QuestionTest, NoOldDaemonNoQuestion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The empty input is the proof: had the question been asked, end of input would have counted
    // as "no" and the status would be 0, not 10.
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
    // SetUp's directories are replaced because the upgrade works on the Kavel tree under the
    // target directory, with the application in Kavel/tvzz.
    pAppDir = SaveStr("%s/Kavel/tvzz", inst.c_str());
    ASSERT_EQ(RunShell("mkdir -p '" + inst + "/Kavel/tvzz' '" + inst + "/Kavel/lib' '" + work +
                       "/MDVLtvzz/reloc/lib' '" + work + "/MDVLtvzz/root/etc' '" + work +
                       "/MDVLtvzz/reloc/doc'"),
              0);
    // Files with a relative path in the map come from reloc and go below Kavel, and those with an
    // absolute path come from root and keep that path.
    WriteAll(work + "/MDVLtvzz/reloc/lib/x.so", "new x.so\n");
    WriteAll(work + "/MDVLtvzz/root/etc/kavel-legacy.conf", "new conf\n");
    WriteAll(work + "/MDVLtvzz/reloc/short", "short\n");
    // Only the two complete "f" lines are installed. The header and the "d" line are passed over,
    // and short is dropped because its group is missing. The carriage return after "other" must
    // not end up in the installf call.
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

    EXPECT_EQ(ModeOf(inst + "/Kavel/tvzz/lib"), 0755u);
    for (const char* d : {"lib/gtk/modules/2.2.0/loaders", "lib/gtk/modules/etc/gtk-2.0",
                          "lib/gtk/modules/pango/1.2.0/modules", "lib/gtk/modules/include"})
        EXPECT_TRUE(Exists(inst + "/Kavel/tvzz/" + d)) << d;
    EXPECT_EQ(ReadAll(inst + "/Kavel/lib/x.so"), "new x.so\n");
    EXPECT_EQ(ReadAll("/etc/kavel-legacy.conf"), "new conf\n");
    EXPECT_FALSE(Exists(inst + "/Kavel/short"));
    // Each installed file gives one call with its path, type, mode, owner and group; the numbers
    // after them in the map are not passed on. The closing -f call comes once, after the files.
    EXPECT_EQ(ReadAll("/tmp/installf.calls"),
              "-c none MDVLtvzz " + inst + "/Kavel/lib/x.so f 0755 root sys\n"
              "-c none MDVLtvzz /etc/kavel-legacy.conf f 0644 root other\n"
              "-f MDVLtvzz\n");

    // With lib present nothing is made, even where a directory is missing.
    RunShell("rm -rf '" + inst + "/Kavel/tvzz/lib/gtk/modules/pango'");
    testing::internal::CaptureStdout();
    // The presence of lib alone decides whether the whole directory tree is made, so the removed
    // pango directory is not restored by a second upgrade.
    EXPECT_EQ(upgradeSolarisPackage("MDVLtvzz", work.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Exists(inst + "/Kavel/tvzz/lib/gtk/modules/pango"));
}

TEST_F(InstallTest, LegacyUpgradeWithoutMapEndsWithStatus0)
{
    // An existing lib directory means there are no module directories to make, which leaves the
    // missing map as the reason for the exit.
    mkdir((app + "/lib").c_str(), 0755);
    EXPECT_EXIT(upgradeSolarisPackage("MDVLtvzz", work.c_str()), ::testing::ExitedWithCode(0),
                "can't open file, .*MDVLtvzz/pkgmap");
}

}  // namespace
