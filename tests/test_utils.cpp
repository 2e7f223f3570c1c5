// Tests of pool strings, string routines, token lists, path names, the
// tokenizer and the file queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "MemMgr.h"
#include "utils.h"

namespace {

std::string Cwd()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// A scratch directory of its own, removed at the end.
class UtilsScratch : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/t_utils_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string P(const std::string &rel) const { return dir + "/" + rel; }
    void Write(const std::string &rel, const std::string &text) const
    {
        FILE *f = fopen(P(rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

/* ---------------------------------------------------------------- pool strings */

TEST(UtilsSaveStr, FormatsIntoPoolMemory)
{
    char *s = SaveStr("%s/%s", "a", "b");
    EXPECT_STREQ(s, "a/b");
    MemBlock *b = FindBlock(s);
    ASSERT_NE(b, nullptr);
    int node = (int)((s - b->pData) / 32);
    EXPECT_EQ(b->Nodes[node].Count, 1);          // sized to the text, not the scratch area
    PutMem(s);
    EXPECT_EQ(FindBlock(s) ? FindBlock(s)->Nodes[node].Count : 0, 0);
}

TEST(UtilsSaveStr, ResultsOfAnyLength)
{
    std::string near(8191, 'x');                 // one shorter than the scratch area
    char *s = SaveStr("%s", near.c_str());
    EXPECT_EQ(std::string(s), near);
    PutMem(s);
    std::string big(100000, 'y');                // beyond it: still whole
    s = SaveStr("%s", big.c_str());
    EXPECT_EQ(std::string(s), big);
    PutMem(s);
    s = SaveStr__("%s!", big.c_str());           // beyond the stack buffer
    EXPECT_EQ(std::string(s), big + "!");
    PutMem(s);
}

TEST(UtilsSaveStr, VariantsAndPercentSigns)
{
    EXPECT_EQ(SaveStr__(nullptr), nullptr);
    char *s = SaveStr__("%d-%s", 7, "x");
    EXPECT_STREQ(s, "7-x");
    PutMem(s);
    s = SaveStr_("100% %s");
    EXPECT_STREQ(s, "100% %s");
    PutMem(s);
    s = SaveStr("%s", "50%d");
    EXPECT_STREQ(s, "50%d");
    PutMem(s);
    s = SaveStr_("");
    EXPECT_STREQ(s, "");
    PutMem(s);
}

/* ---------------------------------------------------------------- string routines */

TEST(UtilsStrings, SubstringSearches)
{
    const char *hello = "Hello";
    EXPECT_EQ(StrStr("abc", ""), nullptr);
    EXPECT_EQ(StrCaseStr("abc", ""), nullptr);
    EXPECT_EQ(StrStr("", "a"), nullptr);
    EXPECT_EQ(StrStr(nullptr, "a"), nullptr);
    EXPECT_EQ(StrStr("a", nullptr), nullptr);
    EXPECT_EQ(StrCaseStr(hello, "LL"), hello + 2);
    EXPECT_EQ(StrStr(hello, "LL"), nullptr);
    EXPECT_STREQ(StrStr("aab", "ab"), "ab");
    EXPECT_EQ(StrStr("ab", "abc"), nullptr);
    EXPECT_STREQ(StrStr("xxabc", "abc"), "abc");
}

TEST(UtilsStrings, StrChrSkipsEscapes)
{
    const char *t = "a\\,b,c";
    EXPECT_EQ(StrChr(t, ','), t + 4);
    EXPECT_EQ(StrChr("abc\\", 'x'), nullptr);    // final backslash: no read past the end
    EXPECT_EQ(StrChr("a\\b", '\\'), nullptr);    // a backslash is never found
    EXPECT_EQ(StrChr("abc", 'd'), nullptr);
}

TEST(UtilsStrings, NthOccurrences)
{
    const char *t = "a,b,c";
    EXPECT_EQ(StrNChr(t, ',', 2), t + 3);
    EXPECT_EQ(StrNChr(t, ',', 3), nullptr);
    EXPECT_EQ(StrNChr(t, ',', 0), nullptr);
    EXPECT_EQ(StrNChr(nullptr, ',', 1), nullptr);
    const char *aaa = "aaa";
    EXPECT_EQ(StrNStr(aaa, "aa", 2), aaa + 1);   // overlapping occurrences count
    EXPECT_EQ(StrNStr("abab", "ab", 3), nullptr);
    EXPECT_EQ(StrNStr("", "a", 1), nullptr);
    EXPECT_EQ(StrNStr(aaa, "a", 0), nullptr);
    EXPECT_EQ(StrNStr("ab", "", 9), nullptr);    // empty pattern: never past the end
}

TEST(UtilsStrings, SortTokens)
{
    struct { const char *in; char d; int ic; const char *out; } cases[] = {
        {",b,a,c,", ',', 0, ",a,b,c,"},
        {",b,A,c,", ',', 1, ",A,b,c,"},
        {",b,a,B,", ',', 0, ",B,a,b,"},          // upper case first in byte order
        {",b,a,B,", ',', 1, ",a,b,B,"},          // equal ignoring case: earlier first
        {",ab,a,", ',', 0, ",a,ab,"},            // a prefix sorts first
        {",b\\,x,a,", ',', 0, ",a,b\\,x,"},      // escaped delimiter stays in its token
        {",,b,a,", ',', 0, ",,a,b,"},            // leading delimiters stay
        {"c b a ", ' ', 0, "a b c "},
        {"b,a", ',', 0, "a,b"},                  // never longer than the text
        {"", ',', 0, ""},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        SortTokens(buf, c.d, c.ic);
        EXPECT_STREQ(buf, c.out) << "in: " << c.in;
    }
    SortTokens(nullptr, ',', 0);
}

TEST(UtilsStrings, SetVarContent)
{
    unsigned char src[4] = {1, 2, 3, 4}, dst[4] = {0};
    SetVarContent(dst, src, 4, 0);
    EXPECT_EQ(memcmp(dst, src, 4), 0);
    SetVarContent(dst, src, 4, 1);
    unsigned char rev[4] = {4, 3, 2, 1};
    EXPECT_EQ(memcmp(dst, rev, 4), 0);
    SetVarContent(src, src, 4, 1);               // in place
    EXPECT_EQ(memcmp(src, rev, 4), 0);
}

TEST(UtilsStrings, CvtFloatFormat)
{
    struct { float v; int from, to; float want; } cases[] = {
        {1, 0, 2, 72}, {2.54f, 1, 0, 1}, {5, 2, 2, 5}, {72, 2, 0, 1},
        {1, 0, 1, 2.54f}, {72, 2, 1, 2.54f}, {2.54f, 1, 2, 72}, {3, 7, 0, 3},
    };
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(CvtFloatFormat(c.v, c.from, c.to), c.want) << c.from << "->" << c.to;
}

TEST(UtilsStrings, Cleaners)
{
    char a[] = "a\\\\b\\c";
    EXPECT_STREQ(StripAllBackslashes(a), "abc");
    char b[] = "x\ty\nz\r\x01!";
    EXPECT_STREQ(StripNonPrint(b, 0), "xyz!");
    char c[] = "a\nb";
    EXPECT_STREQ(StripNonPrint(c, 1), "ab");
    EXPECT_EQ(StripNonPrint(nullptr, 0), nullptr);
}

TEST(UtilsStrings, MaxDPrefersTheSecondOnATie)
{
    EXPECT_EQ(MaxD(1, 2), 2);
    EXPECT_EQ(MaxD(3, 2), 3);
    EXPECT_TRUE(signbit(MaxD(0.0, -0.0)));       // equal: the second one
}

/* ---------------------------------------------------------------- token lists */

TEST(UtilsTokenLists, FindToken)
{
    struct { const char *word, *list; int pos; } cases[] = {
        {"yes", ",y,yes,n,no,", 2},
        {"n", ",y,yes,n,no,", 3},
        {"No", ",y,yes,n,no,", 0},
        {"ye", ",y,yes,n,no,", 0},
        {"pr_BR", ",en_US,es_ES,it_IT,fr_FR,ge_GE,pr_BR", 6},
        {"en_US", ",en_US,es_ES,it_IT,fr_FR,ge_GE,pr_BR", 1},
        {"..", ";.;..;", 2},
        {".", ";.;..;", 1},
        {"-v", ",install,-v", 2},
        {"b", ",a,,b,", 3},                      // empty words count
        {"cp", " . .. cp mv ", 3},
        {"x", "", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(FindToken(c.word, c.list), c.pos) << c.word << " in " << c.list;
    EXPECT_EQ(FindToken(nullptr, ",a,"), 0);
    EXPECT_EQ(FindToken("a", nullptr), 0);
}

TEST(UtilsTokenLists, FindTokenC)
{
    EXPECT_EQ(FindTokenC("No", ",y,yes,n,no,"), 4);
    EXPECT_EQ(FindTokenC("YES", ",y,yes,n,no,"), 2);
    EXPECT_EQ(FindTokenC("PR_br", ",en_US,pr_BR"), 2);   // unterminated list
    EXPECT_EQ(FindTokenC("ye", ",y,yes,n,no,"), 0);
    EXPECT_EQ(FindTokenC(nullptr, ",a,"), 0);
}

TEST(UtilsTokenLists, OverlongWordIsNeverFound)
{
    std::string w(600, 'w');
    std::string list = "," + w + ",";
    EXPECT_EQ(FindToken(w.c_str(), list.c_str()), 0);
    EXPECT_EQ(FindTokenC(w.c_str(), list.c_str()), 0);
    std::string fits(509, 'f');                 // framed: exactly 511 characters
    list = ",a," + fits + ",";
    EXPECT_EQ(FindToken(fits.c_str(), list.c_str()), 2);
}

TEST(UtilsTokenLists, FindTokenWithDelim)
{
    EXPECT_EQ(FindTokenWithDelim("a,b,c", "b", ','), 2);
    EXPECT_EQ(FindTokenWithDelim("a,b,c", "c", ','), 3);
    EXPECT_EQ(FindTokenWithDelim("a,bb,c", "b", ','), 0);
    EXPECT_EQ(FindTokenWithDelim("a,,c", "", ','), 2);
    EXPECT_EQ(FindTokenWithDelim(nullptr, "a", ','), 0);
}

/* ---------------------------------------------------------------- path names */

TEST(UtilsPathNames, Splitters)
{
    struct { const char *in, *path, *fn; } cases[] = {
        {"/usr/local/bin/", "bin", "/usr/local/bin"},
        {"/a/b", "b", "/a"},
        {"/a", "a", "/"},
        {"a", "a", "."},
        {"a/", "a", "a"},
        {"a//b", "b", "a/"},
        {"/", "/", "/"},
        {"///", "///", "//"},
        {"", "", "."},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(StripPath(c.in), c.path) << c.in;
        EXPECT_STREQ(StripFn(c.in), c.fn) << c.in;
    }
    EXPECT_STREQ(StripPath(nullptr), "");
    EXPECT_STREQ(StripFn(nullptr), ".");
}

TEST(UtilsPathNames, Extensions)
{
    EXPECT_STREQ(StripExt("a.b.c"), "a");
    EXPECT_STREQ(StripExt(".profile"), ".profile");
    EXPECT_STREQ(StripExt("dir.d/f.txt"), "dir");
    EXPECT_STREQ(StripExt("..a.b"), "..a");
    EXPECT_STREQ(StripPathExt("/x/y/file.tar.gz"), "file");
    EXPECT_STREQ(StripPathExt("/x/.rc"), ".rc");
    EXPECT_STREQ(StripPathExt(nullptr), "");
    EXPECT_EQ(StripPathExt("/"), nullptr);
    EXPECT_EQ(StripPathExt(""), nullptr);
}

TEST(UtilsPathNames, StripPathName)
{
    struct { const char *in, *out; } cases[] = {
        {"file.txt", "file.txt"}, {"dir/file.txt", "txt"}, {"dir/a/b.c", "dir"},
        {".", ""}, {"..", ""}, {"dir/", "dir"}, {"/dir/x.y.z", "z"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(StripPathName(c.in), c.out) << c.in;
    EXPECT_STREQ(StripPathName(nullptr), "");
}

TEST(UtilsPathNames, ResultsAreCutToTheirBuffers)
{
    std::string longName(200, 'n');
    std::string longDir = "/" + std::string(300, 'd');
    EXPECT_EQ(std::string(StripPath(("/x/" + longName).c_str())), longName.substr(0, 127));
    EXPECT_EQ(std::string(StripFn((longDir + "/f").c_str())), longDir.substr(0, 255));
    EXPECT_EQ(strlen(StripExt(longName.c_str())), 127u);
    EXPECT_EQ(strlen(StripPathExt(longName.c_str())), 127u);
    EXPECT_EQ(strlen(StripPathName(longName.c_str())), 127u);
    // a short result of a long input is whole
    EXPECT_STREQ(StripPath((longDir + "/short").c_str()), "short");
}

TEST(UtilsPathNames, ResultsAreStaticPerRoutine)
{
    char *a = StripPath("/x/one");
    char *b = StripFn("/y/two");
    EXPECT_STREQ(a, "one");                     // another routine's call keeps it
    EXPECT_STREQ(b, "/y");
    EXPECT_EQ(StripPath("/z/three"), a);        // the same buffer, overwritten
    EXPECT_STREQ(a, "three");
}

TEST_F(UtilsScratch, GetToolPath)
{
    std::string saved = Cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string w = Cwd();
    struct { const char *inv; std::string want; } cases[] = {
        {"/mnt/cdrom/setup", "/mnt/cdrom"},
        {"setup", w},
        {"./setup", w},
        {"bin/setup", w + "/bin"},
        {"../setup", w + "/.."},
        {"./bin/setup", w + "/bin"},
        {"../bin/setup", w + "/../bin"},
    };
    for (auto &c : cases) {
        char *r = GetToolPath(c.inv);
        EXPECT_EQ(std::string(r), c.want) << c.inv;
        EXPECT_NE(FindBlock(r), nullptr);       // a pool string
        PutMem(r);
    }
    ASSERT_EQ(chdir("/"), 0);
    char *r = GetToolPath("bin/setup");
    EXPECT_STREQ(r, "/bin");
    PutMem(r);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

/* ---------------------------------------------------------------- tokenizer */

TEST(UtilsTokenizer, SkipsLeadingAndRepeatedDelimiters)
{
    EXPECT_STREQ(GetToken(",,a,,b,", ","), "a");
    EXPECT_EQ(chTokenDel, ',');
    EXPECT_STREQ(GetToken(nullptr, ","), "b");
    EXPECT_EQ(chTokenDel, ',');
    EXPECT_EQ(GetToken(nullptr, ","), nullptr);
    EXPECT_EQ(GetToken(nullptr, ","), nullptr);
    EXPECT_EQ(GetToken("abc", ","), GetTokenBuf);
    EXPECT_EQ(chTokenDel, 0);                    // ended by the end of the text
}

TEST(UtilsTokenizer, Escapes)
{
    EXPECT_STREQ(GetToken("a,b\\,c", ","), "a");
    EXPECT_STREQ(GetToken(nullptr, ","), "b,c");
    EXPECT_STREQ(GetToken("x\\ny\\rz\\tw\\\\v", " "), "x\ny\rz\tw\\v");
    EXPECT_STREQ(GetToken("\\q\\ ", " "), "q ");
    EXPECT_STREQ(GetToken("ab\\", " "), "ab");   // a final backslash ends the text
    EXPECT_EQ(GetToken(nullptr, " "), nullptr);
    EXPECT_STREQ(GetToken(",\\,", ","), ",");    // an escaped delimiter starts a token
}

TEST(UtilsTokenizer, LineFeedRuleOfTheLineStart)
{
    const char *text = "a b\nc";
    EXPECT_STREQ(GetToken(text, " \n"), "a");
    char *before = szTokenIn;
    EXPECT_EQ(GetToken(TOKEN_LINE, " \n"), nullptr);
    EXPECT_STREQ(GetTokenBuf, "b");              // the token is kept
    EXPECT_EQ(szTokenIn, before);                // and szTokenIn is not moved
    EXPECT_EQ(chTokenDel, '\n');
    EXPECT_STREQ(GetToken(TOKEN_LINE, " \n"), "c");
    EXPECT_STREQ(GetToken("p q", " "), "p");
    EXPECT_STREQ(GetToken(TOKEN_LINE, " "), "q"); // other delimiters: as NULL
}

TEST(UtilsTokenizer, LongTokensAreCut)
{
    std::string text = std::string(300, 'x') + ",y";
    char *t = GetToken(text.c_str(), ",");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), std::string(254, 'x'));
    EXPECT_STREQ(GetToken(nullptr, ","), "y");   // the scan stays in step
}

TEST(UtilsTokenizer, ParseInPlace)
{
    char text[] = "x y";
    EXPECT_EQ(GetTokenParse(text, " "), text);
    EXPECT_STREQ(text, "x");
    EXPECT_EQ(text[1], '\0');                    // the blank became a NUL
    EXPECT_EQ(chTokenDel, ' ');
    EXPECT_EQ(GetTokenParse(nullptr, " "), text + 2);
    EXPECT_EQ(GetTokenParse(nullptr, " "), nullptr);

    char esc[] = ";;a\\;b;c";
    EXPECT_STREQ(GetTokenParse(esc, ";"), "a\\;b"); // backslash stays, delimiter is ordinary
    EXPECT_STREQ(GetTokenParse(nullptr, ";"), "c");
}

TEST(UtilsTokenizer, ReentrantForm)
{
    char buf[TOKEN_BUF_SIZE];
    const char *cur = nullptr;
    GetToken("outer one", " ");
    EXPECT_STREQ(GetTokenD("a:b", ":", &cur, buf), "a");
    EXPECT_STREQ(GetTokenD(nullptr, ":", &cur, buf), "b");
    EXPECT_EQ(GetTokenD(nullptr, ":", &cur, buf), nullptr);
    EXPECT_STREQ(GetToken(nullptr, " "), "one"); // the shared scan is untouched
    EXPECT_EQ(GetTokenD(nullptr, ":", nullptr, buf), nullptr);
}

TEST(UtilsTokenizer, NthAndCount)
{
    EXPECT_STREQ(GetTokenN("p q r", " ", 2), "q");
    EXPECT_EQ(GetTokenN("p q r", " ", 4), nullptr);
    EXPECT_STREQ(GetTokenN("p q r", " ", 0), "p");

    EXPECT_STREQ(GetToken("one two three", " "), "one");
    char *pos = szTokenIn;
    EXPECT_EQ(GetTokenCount("a b c", " "), 3);
    EXPECT_STREQ(GetTokenBuf, "one");            // everything restored
    EXPECT_EQ(szTokenIn, pos);
    EXPECT_STREQ(GetToken(nullptr, " "), "two");
    EXPECT_EQ(GetTokenCount("", " "), 0);
}

TEST(UtilsTokenizer, SaveAndRestorePosition)
{
    GetToken("a b c", " ");
    char *saved = GetTokenBufInput();
    GetToken("x y", " ");
    SetTokenBuf(saved);
    EXPECT_EQ(szTokenIn, saved);
    EXPECT_STREQ(GetToken(nullptr, " "), "b");
}

TEST(UtilsTokenizer, ParseStr)
{
    char a[] = "a  b";
    char *f[4];
    EXPECT_EQ(ParseStr(a, " ", f, 1), 1);
    EXPECT_STREQ(f[0], "a");
    char b[] = "  a  b c ";
    EXPECT_EQ(ParseStr(b, " ", f, 4), 3);
    EXPECT_STREQ(f[1], "b");
    EXPECT_STREQ(f[2], "c");
    EXPECT_EQ(f[3], nullptr);
    EXPECT_EQ(ParseStr(nullptr, " ", f, 4), 0);
    EXPECT_EQ(f[0], nullptr);
    EXPECT_EQ(ParseStr(b, " ", f, 0), 0);
}

TEST(UtilsTokenizer, SkipSpace)
{
    const char *t = " \t\n x ";
    EXPECT_EQ(SkipSpace(t), t + 4);
    EXPECT_EQ(SkipSpace(nullptr), nullptr);
    EXPECT_STREQ(SkipSpace("   "), "");
}

TEST_F(UtilsScratch, GetsReadsBoundedLines)
{
    Write("in", "abcdefg\nxy\n\nlast");
    // In a child process, so that this process keeps its standard input.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen(P("in").c_str(), "r", stdin))
            _exit(10);
        char buf[5];
        int bad = 0;
        const char *want[] = {"abcd", "efg", "xy", "", "last"};
        for (const char *w : want) {
            char *r = Gets(buf, sizeof buf);
            if (!r || strcmp(r, w) != 0)
                bad++;
        }
        if (Gets(buf, sizeof buf) != nullptr || buf[0] != '\0')
            bad++;
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* ---------------------------------------------------------------- file queries */

TEST_F(UtilsScratch, FileTypesSizesAndTimes)
{
    Write("f", "12345");
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(P("d").c_str(), P("ld").c_str()), 0);
    ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
    EXPECT_EQ(GetFileType(P("d").c_str()), 1);
    EXPECT_EQ(GetFileType(P("ld").c_str()), 2);   // the link, not its target
    EXPECT_EQ(GetFileType(P("f").c_str()), 3);
    EXPECT_EQ(GetFileType(P("fifo").c_str()), 3);
    EXPECT_EQ(GetFileType(P("missing").c_str()), 0);

    EXPECT_EQ(GetFileSize(P("f").c_str()), 5);
    EXPECT_EQ(GetFileSize(P("missing").c_str()), 0);
    struct utimbuf t = {1000000000, 1234567890};
    ASSERT_EQ(utime(P("f").c_str(), &t), 0);
    EXPECT_EQ(GetFileTime(P("f").c_str()), 1234567890);
    ASSERT_EQ(symlink(P("f").c_str(), P("lf").c_str()), 0);
    EXPECT_EQ(GetFileSize(P("lf").c_str()), 5);   // links are followed
    EXPECT_EQ(GetFileTime(P("lf").c_str()), 1234567890);
    EXPECT_EQ(GetFileTime(P("missing").c_str()), 0);
}

TEST_F(UtilsScratch, FindFileThroughTheListing)
{
    Write("setup.log", "");
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    Write("sub/file", "");
    std::string log = P("setup.log");

    EXPECT_EQ(FindFile(dir.c_str(), "setup.log"), 1);
    EXPECT_EQ(FindFile(nullptr, log.c_str()), 1);
    EXPECT_EQ(FindFile(log.c_str(), nullptr), 1);
    EXPECT_EQ(FindFile(log.c_str(), ""), 1);
    EXPECT_EQ(FindFile(dir.c_str(), "dangling"), 1);   // dangling links exist
    EXPECT_EQ(FindFile(dir.c_str(), "."), 1);
    EXPECT_EQ(FindFile(dir.c_str(), "Setup.log"), 0);  // exact spelling only
    EXPECT_EQ(FindFile(dir.c_str(), "setup"), 0);
    EXPECT_EQ(FindFile(dir.c_str(), "sub/file"), 1);   // looks in dir/sub
    EXPECT_EQ(FindFile(dir.c_str(), "sub/setup.log"), 0);
    EXPECT_EQ(FindFile((dir + "/sub/").c_str(), nullptr), 1); // trailing slash
    EXPECT_EQ(FindFile("/", nullptr), 1);
    EXPECT_EQ(FindFile(P("nodir").c_str(), "x"), 0);    // unreadable directory
    EXPECT_EQ(FindFile(nullptr, ""), 0);
    EXPECT_EQ(FindFile(nullptr, nullptr), 0);

    Write("a", "");
    Write("b", "");
    EXPECT_EQ(FindFile(dir.c_str(), "a b"), 0);        // not two neighbours
    Write("a b", "");
    EXPECT_EQ(FindFile(dir.c_str(), "a b"), 0);        // a blank cannot be found
}

TEST_F(UtilsScratch, FindFileRefusesOverlongPaths)
{
    std::string name(250, 'n');
    Write(name, "");
    ASSERT_GT(dir.size() + 1 + name.size(), 255u);
    EXPECT_EQ(FindFile(dir.c_str(), name.c_str()), 0);
    EXPECT_EQ(FindFile_(dir.c_str(), name.c_str()), 0);
}

TEST_F(UtilsScratch, FindFileUnderscoreExaminesThePath)
{
    Write("f", "x");
    ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    EXPECT_EQ(FindFile_(dir.c_str(), "f"), 1);
    EXPECT_EQ(FindFile_(P("f").c_str(), nullptr), 1);
    EXPECT_EQ(FindFile_(nullptr, P("f").c_str()), 1);
    EXPECT_EQ(FindFile_(dir.c_str(), "dangling"), 0);  // links are followed
    EXPECT_EQ(FindFile_(nullptr, ""), 0);
}

TEST_F(UtilsScratch, FindExistingPath)
{
    std::string want = P("new/dir");
    int flag = 0;
    char *r = FindExistingPath(want.c_str(), &flag);
    EXPECT_EQ(std::string(r), dir);
    EXPECT_EQ(flag, 0);
    PutMem(r);

    ASSERT_EQ(mkdir(P("new").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("new/dir").c_str(), 0755), 0);
    r = FindExistingPath(want.c_str(), &flag);
    EXPECT_EQ(std::string(r), want);
    EXPECT_EQ(flag, 1);
    PutMem(r);

    flag = 0;
    r = FindExistingPath("/no_such_top_dir_kavel/x/y", &flag);
    EXPECT_STREQ(r, "/");
    EXPECT_EQ(flag, 0);
    PutMem(r);

    std::string saved = Cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    flag = 0;
    r = FindExistingPath("new/zz/top", &flag);
    EXPECT_STREQ(r, "new");
    PutMem(r);
    r = FindExistingPath("none/zz", &flag);
    EXPECT_STREQ(r, ".");
    EXPECT_EQ(flag, 0);
    PutMem(r);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(UtilsScratch, FileSearch)
{
    std::string longLine(600, 'L');
    Write("text", "first line\nsecond key=1\n" + longLine + "\nthird key=2\n");
    char *r = FileSearch(P("text").c_str(), "key", 0);
    EXPECT_STREQ(r, "second key=1\n");
    r = FileSearch(P("text").c_str(), nullptr, 0);
    EXPECT_STREQ(r, "first line\n");
    r = FileSearch(P("text").c_str(), "LLLL", 0);      // long lines come in pieces
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r), 510u);
    EXPECT_EQ(FileSearch(P("text").c_str(), "absent", 0), nullptr);
    EXPECT_EQ(FileSearch(P("missing").c_str(), nullptr, 0), nullptr);
}

TEST_F(UtilsScratch, FileSearchReportModes)
{
    std::string missing = P("missing");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileSearch(missing.c_str(), nullptr, 1), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: can't open file, " + missing + "\n");
    EXPECT_EXIT(FileSearch(missing.c_str(), nullptr, 2), testing::ExitedWithCode(1),
                "can't open file, " + missing);
}

TEST(UtilsFileQueries, GetEnv)
{
    setenv("T_UTILS_GETENV", "50%s %d", 1);
    char *v = GetEnv("T_UTILS_GETENV");
    EXPECT_STREQ(v, "50%s %d");
    EXPECT_NE(FindBlock(v), nullptr);
    PutMem(v);
    unsetenv("T_UTILS_GETENV");
    EXPECT_EQ(GetEnv("T_UTILS_GETENV"), nullptr);
    setenv("T_UTILS_GETENV", "", 1);
    v = GetEnv("T_UTILS_GETENV");
    EXPECT_STREQ(v, "");
    PutMem(v);
    unsetenv("T_UTILS_GETENV");
}

}  // namespace
