// Tests of pool strings, string routines, token lists, path names, the
// tokenizer and the file queries.
#include "scratch.h"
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
#include "state_internal.h"  // the modules' own state, for the tests
#include "utils.h"

namespace {

// An empty string stands for a failed getcwd. The path tests use this both to remember the
// directory to go back to and to learn how the system spells the scratch directory, since getcwd
// gives a path with symbolic links resolved, which may differ from the text that mkdtemp returned.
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
        // mkdtemp writes the generated letters over the X's of its argument, so it needs a
        // writable buffer. The string owns that buffer and must live until dir has taken its copy
        // on the last line.
        std::string tmpl_s = ScratchTemplate("t_utils_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // gtest runs this also after a failed test body, so a test may stop at an ASSERT without
    // cleaning up. The single quotes keep a path with blanks one argument of rm, which presumes
    // that the path holds no single quote itself.
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The result is a temporary string, so P("f").c_str() is valid until the end of the full
    // expression it stands in. That is enough for an argument of a call; a pointer kept for a
    // later statement needs a named string, as log in FindFileThroughTheListing.
    std::string P(const std::string &rel) const { return dir + "/" + rel; }
    void Write(const std::string &rel, const std::string &text) const
    {
        // The ASSERT below ends this helper but not the test that called it: a file that could not
        // be made shows up as a recorded failure here and then as later mismatches in the test.
        // ASSERT macros also demand that the helper return void.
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
    // The pool hands out units of 32 bytes, and the node of a string's first unit holds the number
    // of units taken. "a/b" with its NUL needs 4 bytes, hence one unit and a Count of 1; a string
    // of 40 bytes would need two.
    int node = (int)((s - b->pData) / 32);
    EXPECT_EQ(b->Nodes[node].Count, 1);          // sized to the text, not the scratch area
    PutMem(s);
    // Releasing the last string may also give up the whole block, so the block is looked up again
    // instead of using b, which could be dangling. No block at all, or a node with Count 0, both
    // mean that the string is free. The address s is compared here, not read through.
    EXPECT_EQ(FindBlock(s) ? FindBlock(s)->Nodes[node].Count : 0, 0);
}

TEST(UtilsSaveStr, ResultsOfAnyLength)
{
    // With its NUL this text takes 8192 bytes, so it is the longest that still fits. The results
    // are compared as std::string, which checks the length together with the characters, so a
    // result cut short or run on would be noticed.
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
    // A null format gives a null pointer and no pool string, so there is nothing to release in
    // this case. The empty text further down differs: it gives a real pool string that has to go
    // back through PutMem.
    EXPECT_EQ(SaveStr__(nullptr), nullptr);
    char *s = SaveStr__("%d-%s", 7, "x");
    EXPECT_STREQ(s, "7-x");
    PutMem(s);
    // SaveStr_ takes its text literally. Were it handed on as a format, "%s" would fetch an
    // argument that was not passed. Text that comes from outside the program therefore goes
    // through SaveStr_ or through "%s", as in the next step, where the "%d" inside the argument is
    // not looked at again.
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
    // The searches return pointers into the text, so the expected value is an offset into this
    // same variable. Writing the literal twice would not do, since the language does not promise
    // that two equal literals share one address.
    const char *hello = "Hello";
    // An empty pattern counts as not found here, unlike strstr, which returns the start of the
    // text for it. Code moved from one to the other changes its behaviour in this case.
    EXPECT_EQ(StrStr("abc", ""), nullptr);
    EXPECT_EQ(StrCaseStr("abc", ""), nullptr);
    EXPECT_EQ(StrStr("", "a"), nullptr);
    EXPECT_EQ(StrStr(nullptr, "a"), nullptr);
    EXPECT_EQ(StrStr("a", nullptr), nullptr);
    EXPECT_EQ(StrCaseStr(hello, "LL"), hello + 2);
    EXPECT_EQ(StrStr(hello, "LL"), nullptr);
    // The first "a" starts a match that breaks at the second "a". The search has to take up again
    // at index 1, not behind the mismatch at index 1, or the "ab" that begins there would be
    // missed.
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
    // Occurrences are counted from 1: the commas are at indexes 1 and 3, so the second is at t +
    // 3. A count beyond the last occurrence and a count of 0 both give null.
    const char *t = "a,b,c";
    EXPECT_EQ(StrNChr(t, ',', 2), t + 3);
    EXPECT_EQ(StrNChr(t, ',', 3), nullptr);
    EXPECT_EQ(StrNChr(t, ',', 0), nullptr);
    EXPECT_EQ(StrNChr(nullptr, ',', 1), nullptr);
    const char *aaa = "aaa";
    // "aa" occurs at index 0 and again at index 1, because the search goes on one character behind
    // the start of a match, not behind its end. Counting without overlap would find a single
    // occurrence and return null.
    EXPECT_EQ(StrNStr(aaa, "aa", 2), aaa + 1);   // overlapping occurrences count
    EXPECT_EQ(StrNStr("abab", "ab", 3), nullptr);
    EXPECT_EQ(StrNStr("", "a", 1), nullptr);
    EXPECT_EQ(StrNStr(aaa, "a", 0), nullptr);
    EXPECT_EQ(StrNStr("ab", "", 9), nullptr);    // empty pattern: never past the end
}

TEST(UtilsStrings, SortTokens)
{
    // Each row gives the text, its delimiter, the flag for ignoring case, and the sorted text. The
    // delimiters keep their places and number; what moves is the tokens between them, so the
    // result is as long as the input.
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
        // SortTokens rearranges the text where it stands, so each case is copied out of its
        // read-only literal first. A new row must stay below 64 characters with its NUL, as strcpy
        // does not check.
        char buf[64];
        strcpy(buf, c.in);
        SortTokens(buf, c.d, c.ic);
        EXPECT_STREQ(buf, c.out) << "in: " << c.in;
    }
    // Nothing is compared here: the call passes if a null text is accepted without a crash.
    SortTokens(nullptr, ',', 0);
}

TEST(UtilsStrings, SetVarContent)
{
    unsigned char src[4] = {1, 2, 3, 4}, dst[4] = {0};
    // The last argument chooses between a plain copy, 0, and a copy with the bytes in reverse
    // order, 1. With 1 the bytes 1 2 3 4 become 4 3 2 1.
    SetVarContent(dst, src, 4, 0);
    EXPECT_EQ(memcmp(dst, src, 4), 0);
    SetVarContent(dst, src, 4, 1);
    unsigned char rev[4] = {4, 3, 2, 1};
    EXPECT_EQ(memcmp(dst, rev, 4), 0);
    // Source and destination are the same four bytes. A loop that wrote dst[i] from src[3 - i]
    // would read bytes it had already overwritten and leave 4 3 3 4, so the reversal must swap
    // pairs or work from a copy.
    SetVarContent(src, src, 4, 1);               // in place
    EXPECT_EQ(memcmp(src, rev, 4), 0);
}

TEST(UtilsStrings, CvtFloatFormat)
{
    // The rows tie the format numbers together: 1 in format 0 is 2.54 in format 1 and 72 in format
    // 2. Conversions run in both directions, and 72 in format 2 to format 1 gives 72 / 72 * 2.54 =
    // 2.54. Equal formats and an unknown one, such as 7, leave the value as it is.
    struct { float v; int from, to; float want; } cases[] = {
        {1, 0, 2, 72}, {2.54f, 1, 0, 1}, {5, 2, 2, 5}, {72, 2, 0, 1},
        {1, 0, 1, 2.54f}, {72, 2, 1, 2.54f}, {2.54f, 1, 2, 72}, {3, 7, 0, 3},
    };
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(CvtFloatFormat(c.v, c.from, c.to), c.want) << c.from << "->" << c.to;
}

TEST(UtilsStrings, Cleaners)
{
    // In memory this is a, two backslashes, b, one backslash, c. A doubled backslash is not
    // reduced to one, as unescaping would do: all three go.
    char a[] = "a\\\\b\\c";
    EXPECT_STREQ(StripAllBackslashes(a), "abc");
    // The hex escape ends at "!", which is no hex digit, so the string holds the control character
    // 1 followed by a real exclamation mark. Tab, line feed, carriage return and that control
    // character go; the printing characters close up.
    char b[] = "x\ty\nz\r\x01!";
    EXPECT_STREQ(StripNonPrint(b, 0), "xyz!");
    char c[] = "a\nb";
    EXPECT_STREQ(StripNonPrint(c, 1), "ab");
    EXPECT_EQ(StripNonPrint(nullptr, 0), nullptr);
}

TEST(UtilsStrings, Utf8CharLen)
{
    // The second number is the length in bytes of the first character, and 0 means that no valid
    // character starts there, which includes the empty string. The three overlong rows all spell
    // "/" (0x2f) in more bytes than needed; the row after them encodes U+D800 and U+110000,
    // neither of which is a character.
    const std::pair<const char *, int> cases[] = {
        {"a", 1}, {"\xc3\xa9", 2}, {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
        {"", 0}, {"\xc3", 0}, {"\xe2\x82", 0}, {"\x80", 0},          // cut, lone continuation
        {"\xc0\xaf", 0}, {"\xe0\x80\xaf", 0}, {"\xf0\x80\x80\xaf", 0}, // overlong
        {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0}, {"\xff", 0},   // surrogate, too large
    };
    for (const auto &c : cases)
        EXPECT_EQ(Utf8CharLen(c.first), c.second) << c.first;
    EXPECT_EQ(Utf8CharLen(NULL), 0);
}

TEST(UtilsStrings, MaxDPrefersTheSecondOnATie)
{
    EXPECT_EQ(MaxD(1, 2), 2);
    EXPECT_EQ(MaxD(3, 2), 3);
    // 0.0 and -0.0 compare equal, so EXPECT_EQ could not tell which of the two came back. The sign
    // bit can: it is set only in the second argument.
    EXPECT_TRUE(signbit(MaxD(0.0, -0.0)));       // equal: the second one
}

/* ---------------------------------------------------------------- token lists */

TEST(UtilsTokenLists, FindToken)
{
    // pos is the place of the word in the list, counted from 1, and 0 means not found. No
    // delimiter is passed: each list opens with its own, here a comma, a semicolon or a blank.
    // Words match as a whole, so "ye" does not match "yes", and the last word may lack a closing
    // delimiter.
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
    // The same whole-word search, but without regard to case: "No" finds "no" in place 4, where
    // FindToken gives 0 for the same list. Ignoring case does not loosen the match otherwise, as
    // "ye" still finds nothing.
    EXPECT_EQ(FindTokenC("No", ",y,yes,n,no,"), 4);
    EXPECT_EQ(FindTokenC("YES", ",y,yes,n,no,"), 2);
    EXPECT_EQ(FindTokenC("PR_br", ",en_US,pr_BR"), 2);   // unterminated list
    EXPECT_EQ(FindTokenC("ye", ",y,yes,n,no,"), 0);
    EXPECT_EQ(FindTokenC(nullptr, ",a,"), 0);
}

TEST(UtilsTokenLists, OverlongWordIsNeverFound)
{
    // The word is in the list, yet the answer is 0: a word too long for the search buffer is
    // treated as absent and is not shortened, because a shortened word could match a different
    // entry.
    std::string w(600, 'w');
    std::string list = "," + w + ",";
    EXPECT_EQ(FindToken(w.c_str(), list.c_str()), 0);
    EXPECT_EQ(FindTokenC(w.c_str(), list.c_str()), 0);
    // The word is searched for with a delimiter on either side, so 509 characters become 511 and
    // the NUL fills a buffer of 512. One character more would fall under the rule tested above.
    std::string fits(509, 'f');                 // framed: exactly 511 characters
    list = ",a," + fits + ",";
    EXPECT_EQ(FindToken(fits.c_str(), list.c_str()), 2);
}

TEST(UtilsTokenLists, FindTokenWithDelim)
{
    // Mind the argument order: the list comes first here, while FindToken takes the word first.
    // This list needs no opening delimiter. Positions again count from 1 and include empty fields,
    // so the empty word is found in place 2 of "a,,c".
    EXPECT_EQ(FindTokenWithDelim("a,b,c", "b", ','), 2);
    EXPECT_EQ(FindTokenWithDelim("a,b,c", "c", ','), 3);
    EXPECT_EQ(FindTokenWithDelim("a,bb,c", "b", ','), 0);
    EXPECT_EQ(FindTokenWithDelim("a,,c", "", ','), 2);
    EXPECT_EQ(FindTokenWithDelim(nullptr, "a", ','), 0);
}

/* ---------------------------------------------------------------- path names */

TEST(UtilsPathNames, Splitters)
{
    // path is the expected StripPath result, the last component, and fn the StripFn result, the
    // part before the last slash. They differ from basename and dirname at a trailing slash: for
    // "/usr/local/bin/" StripFn gives "/usr/local/bin", where dirname gives "/usr/local". Only one
    // slash is cut, so "a//b" leaves "a/" and "///" leaves "//".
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
    // The cut is at the first dot that follows something other than a dot, not at the last one:
    // "a.b.c" gives "a", and leading dots belong to the name, so ".profile" stays whole. StripExt
    // knows nothing of directories, so a dot in "dir.d/f.txt" cuts off the file name as well.
    EXPECT_STREQ(StripExt("a.b.c"), "a");
    EXPECT_STREQ(StripExt(".profile"), ".profile");
    EXPECT_STREQ(StripExt("dir.d/f.txt"), "dir");
    EXPECT_STREQ(StripExt("..a.b"), "..a");
    EXPECT_STREQ(StripPathExt("/x/y/file.tar.gz"), "file");
    EXPECT_STREQ(StripPathExt("/x/.rc"), ".rc");
    EXPECT_STREQ(StripPathExt(nullptr), "");
    // A path without any name gives a null pointer, whereas a null path gives the empty string one
    // step earlier. A caller has to test the result before reading it, even when its own argument
    // was not null.
    EXPECT_EQ(StripPathExt("/"), nullptr);
    EXPECT_EQ(StripPathExt(""), nullptr);
}

TEST(UtilsPathNames, StripPathName)
{
    // The results are not those of StripPath. A name without a slash comes back whole,
    // "dir/file.txt" gives the text behind the dot, and "dir/a/b.c" gives the first directory.
    // Code that wants the file name should therefore not call this routine.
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
    // StripPath has room for 127 characters and StripFn for 255, each with a NUL. A longer result
    // is silently cut, so the 200 characters here come back as their first 127 and the directory
    // of 301 as its first 255.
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
    // The pointer from the first call is returned again with new contents, so a now reads "three".
    // A caller that needs two results of the same routine at once has to copy the first before the
    // second call.
    EXPECT_EQ(StripPath("/z/three"), a);        // the same buffer, overwritten
    EXPECT_STREQ(a, "three");
}

TEST_F(UtilsScratch, GetToolPath)
{
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow. It must also leave the scratch directory before TearDown removes that.
    std::string saved = Cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string w = Cwd();
    // An absolute invocation keeps its own directory, and a relative one is put behind the working
    // directory. A leading "./" is dropped but "../" is carried over as text: "../bin/setup" gives
    // w + "/../bin", with nothing resolved.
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
    // In the root directory the working directory already ends in a slash. Joining it like any
    // other would give "//bin", so this case is checked on its own.
    ASSERT_EQ(chdir("/"), 0);
    char *r = GetToolPath("bin/setup");
    EXPECT_STREQ(r, "/bin");
    PutMem(r);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

/* ---------------------------------------------------------------- tokenizer */

TEST(UtilsTokenizer, SkipsLeadingAndRepeatedDelimiters)
{
    // The two leading commas are skipped and the scan stops at the comma behind "a", which
    // chTokenDel reports. The second call skips the other comma and finds "b". What is left then
    // holds no token, and asking again after the first null is allowed and gives null once more.
    EXPECT_STREQ(GetToken(",,a,,b,", ","), "a");
    EXPECT_EQ(chTokenDel, ',');
    EXPECT_STREQ(GetToken(nullptr, ","), "b");
    EXPECT_EQ(chTokenDel, ',');
    EXPECT_EQ(GetToken(nullptr, ","), nullptr);
    EXPECT_EQ(GetToken(nullptr, ","), nullptr);
    // The result is the shared buffer GetTokenBuf itself, not a copy, so the next GetToken call
    // overwrites it. Keep a token by copying it.
    EXPECT_EQ(GetToken("abc", ","), GetTokenBuf);
    EXPECT_EQ(chTokenDel, 0);                    // ended by the end of the text
}

TEST(UtilsTokenizer, Escapes)
{
    // A backslash takes the delimiter meaning away from the character behind it and disappears:
    // the scanned text a,b\,c has two tokens, "a" and "b,c". The letters n, r and t become control
    // characters and a doubled backslash becomes one; behind any other letter, like q, just the
    // letter is left.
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
    // TOKEN_LINE goes on with the current text like a null pointer, but reports a token that a
    // line feed ended. The call returns null although "b" was read, so the caller has to fetch it
    // from GetTokenBuf and can tell the end of the line by chTokenDel. The next such call goes on
    // with "c", so szTokenIn by itself does not show where the scan stands after a line end.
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
    // The token buffer takes 254 of the 300 characters. The other 46 are read and dropped up to
    // the comma, so the next call yields "y" and not the rest of the long token.
    std::string text = std::string(300, 'x') + ",y";
    char *t = GetToken(text.c_str(), ",");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), std::string(254, 'x'));
    EXPECT_STREQ(GetToken(nullptr, ","), "y");   // the scan stays in step
}

TEST(UtilsTokenizer, ParseInPlace)
{
    // This form returns pointers into the caller's text and ends each token by writing a NUL over
    // its delimiter. The text must therefore be a writable array that outlives the tokens, and it
    // is no longer whole afterwards.
    char text[] = "x y";
    EXPECT_EQ(GetTokenParse(text, " "), text);
    EXPECT_STREQ(text, "x");
    EXPECT_EQ(text[1], '\0');                    // the blank became a NUL
    EXPECT_EQ(chTokenDel, ' ');
    EXPECT_EQ(GetTokenParse(nullptr, " "), text + 2);
    EXPECT_EQ(GetTokenParse(nullptr, " "), nullptr);

    // There is no unescaping here, unlike GetToken: the token keeps its backslash. The delimiter
    // behind the backslash is an ordinary character and does not end the token, so the first token
    // is a\;b and the second "c".
    char esc[] = ";;a\\;b;c";
    EXPECT_STREQ(GetTokenParse(esc, ";"), "a\\;b"); // backslash stays, delimiter is ordinary
    EXPECT_STREQ(GetTokenParse(nullptr, ";"), "c");
}

TEST(UtilsTokenizer, ReentrantForm)
{
    // GetTokenD keeps its position in cur and its token in the caller's buffer, which has to hold
    // TOKEN_BUF_SIZE bytes. That allows a scan inside another scan: the outer one, started on the
    // line after next, still finds "one" at the end.
    char buf[TOKEN_BUF_SIZE];
    const char *cur = nullptr;
    GetToken("outer one", " ");
    EXPECT_STREQ(GetTokenD("a:b", ":", &cur, buf), "a");
    EXPECT_STREQ(GetTokenD(nullptr, ":", &cur, buf), "b");
    EXPECT_EQ(GetTokenD(nullptr, ":", &cur, buf), nullptr);
    EXPECT_STREQ(GetToken(nullptr, " "), "one"); // the shared scan is untouched
    // With no text and no place to read a position from there is nothing to go on with, and the
    // answer is null.
    EXPECT_EQ(GetTokenD(nullptr, ":", nullptr, buf), nullptr);
}

TEST(UtilsTokenizer, NthAndCount)
{
    EXPECT_STREQ(GetTokenN("p q r", " ", 2), "q");
    EXPECT_EQ(GetTokenN("p q r", " ", 4), nullptr);
    // Tokens are numbered from 1, but 0 is taken as the first token too. A number beyond the last
    // token gives null.
    EXPECT_STREQ(GetTokenN("p q r", " ", 0), "p");

    EXPECT_STREQ(GetToken("one two three", " "), "one");
    // Counting goes through the same scanner, so it has to put the token buffer and the position
    // back. Without that, the call in the middle of a loop over another text would lose the loop's
    // place, and "two" would not come next.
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
    // The position alone is enough to resume: the scan of "x y" in between overwrites the shared
    // state, and SetTokenBuf leads back to the blank-separated rest, whose next token is "b". The
    // text scanned first must still exist at that point.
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
    // The last argument limits the number of pointers stored. With a limit of 1 the second field
    // is not counted or stored, and no null follows the first, as there is no slot left for it.
    EXPECT_EQ(ParseStr(a, " ", f, 1), 1);
    EXPECT_STREQ(f[0], "a");
    char b[] = "  a  b c ";
    EXPECT_EQ(ParseStr(b, " ", f, 4), 3);
    EXPECT_STREQ(f[1], "b");
    EXPECT_STREQ(f[2], "c");
    // When fewer fields are found than there are slots, the slot behind the last field is set to
    // null, so the array can be walked without the count. The same holds for a null text, where
    // f[0] becomes null and the count is 0.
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
    // The child reads with a buffer of 5 bytes, that is 4 characters and a NUL. "abcdefg"
    // therefore comes as "abcd" and "efg", the line feed is dropped, the empty line counts as a
    // line, and "last" needs no line feed.
    Write("in", "abcdefg\nxy\n\nlast");
    // In a child process, so that this process keeps its standard input.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Status 10 keeps a failed redirection apart from the number of wrong lines, which is 6 at
        // most. The child leaves by _exit so that it does not go on into the parent's remaining
        // tests or write out buffers it inherited.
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
        // At the end of the input the result is null and the buffer is emptied, so a caller that
        // looks at the buffer alone does not take the last line for a new one.
        if (Gets(buf, sizeof buf) != nullptr || buf[0] != '\0')
            bad++;
        _exit(bad);
    }
    // The wait status carries more than the exit status. WIFEXITED has to hold first; for a child
    // killed by a signal WEXITSTATUS would mean nothing.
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
    // The answers are 1 for a directory, 2 for a symbolic link, 3 for anything else that exists,
    // FIFOs included, and 0 for nothing there. A link is reported as such even when it leads to a
    // directory.
    EXPECT_EQ(GetFileType(P("d").c_str()), 1);
    EXPECT_EQ(GetFileType(P("ld").c_str()), 2);   // the link, not its target
    EXPECT_EQ(GetFileType(P("f").c_str()), 3);
    EXPECT_EQ(GetFileType(P("fifo").c_str()), 3);
    EXPECT_EQ(GetFileType(P("missing").c_str()), 0);

    EXPECT_EQ(GetFileSize(P("f").c_str()), 5);
    // A missing file has size 0, just as an empty one has, and time 0 below. A caller that must
    // know whether the file exists has to ask separately.
    EXPECT_EQ(GetFileSize(P("missing").c_str()), 0);
    // The fields are the access time and the modification time. They are set to different values
    // so that the check on 1234567890 shows which of the two GetFileTime returns.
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
    // The link points to a name that does not exist. A search through the directory's listing
    // finds it all the same, since the entry is there; FindFile_ looks at what the path leads to
    // and gives 0 for such a link, as its own test shows.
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
    // A name with a slash moves the search down: the part before the slash is added to the
    // directory and just the last component is looked up there. "sub/setup.log" is not found,
    // because setup.log lies one level higher.
    EXPECT_EQ(FindFile(dir.c_str(), "sub/file"), 1);   // looks in dir/sub
    EXPECT_EQ(FindFile(dir.c_str(), "sub/setup.log"), 0);
    EXPECT_EQ(FindFile((dir + "/sub/").c_str(), nullptr), 1); // trailing slash
    EXPECT_EQ(FindFile("/", nullptr), 1);
    EXPECT_EQ(FindFile(P("nodir").c_str(), "x"), 0);    // unreadable directory
    EXPECT_EQ(FindFile(nullptr, ""), 0);
    EXPECT_EQ(FindFile(nullptr, nullptr), 0);

    // With "a" and "b" both present, a search in a listing of names joined by blanks would match
    // "a b" across two entries. The answer stays 0 even after a file "a b" is made, so names
    // holding a blank are out of reach of FindFile.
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
    // The file exists, and its name of 250 characters is within the system's limit for one
    // component. This guard makes sure that the whole path is longer than 255 characters, so that
    // the refusals below come from the length and not from a missing file.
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
    // Neither "new" nor "new/dir" exists at first, so the routine goes up until it meets something
    // that does, the scratch directory. Once both have been made, the same call returns the whole
    // path and sets the flag to 1. Each result is a pool string that the caller releases.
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

    // The flag is put back by hand because the call before set it to 1. The check that follows
    // then shows that a path which exists only in part does not set it. Here not even the first
    // component exists, so the search ends at the root.
    flag = 0;
    r = FindExistingPath("/no_such_top_dir_kavel/x/y", &flag);
    EXPECT_STREQ(r, "/");
    EXPECT_EQ(flag, 0);
    PutMem(r);

    std::string saved = Cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    flag = 0;
    // A relative path is shortened the same way: "new/zz/top" loses two components before it names
    // something that exists. When nothing of it is left, the answer is ".", the directory in which
    // a relative path starts.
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
    // The file is read in pieces of at most 510 characters. The line of 600 is longer than that,
    // so a match in it returns its first piece without a line feed, not the whole line; the other
    // results keep their line feed.
    std::string longLine(600, 'L');
    Write("text", "first line\nsecond key=1\n" + longLine + "\nthird key=2\n");
    char *r = FileSearch(P("text").c_str(), "key", 0);
    EXPECT_STREQ(r, "second key=1\n");
    // Without a search text the first line matches, so the call serves to read the first line of a
    // file.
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
    // Mode 1 prints one message to standard error and returns null, mode 0 in the test before is
    // silent, and mode 2 ends the process with status 1. The capture must be closed before the
    // text is compared, or gtest's own messages would go into it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileSearch(missing.c_str(), nullptr, 1), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: can't open file, " + missing + "\n");
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    // The message is matched as a regular expression, in which a dot of the path stands for any
    // character.
    EXPECT_EXIT(FileSearch(missing.c_str(), nullptr, 2), testing::ExitedWithCode(1),
                "can't open file, " + missing);
}

TEST(UtilsFileQueries, GetEnv)
{
    // The value holds percent signs on purpose: it must come back unchanged, so it may not be used
    // as a format on its way into the pool.
    setenv("T_UTILS_GETENV", "50%s %d", 1);
    char *v = GetEnv("T_UTILS_GETENV");
    EXPECT_STREQ(v, "50%s %d");
    EXPECT_NE(FindBlock(v), nullptr);
    PutMem(v);
    unsetenv("T_UTILS_GETENV");
    EXPECT_EQ(GetEnv("T_UTILS_GETENV"), nullptr);
    // A variable set to nothing is different from one that is not set: the first gives an empty
    // pool string, which has to be released, the second a null pointer.
    setenv("T_UTILS_GETENV", "", 1);
    v = GetEnv("T_UTILS_GETENV");
    EXPECT_STREQ(v, "");
    PutMem(v);
    unsetenv("T_UTILS_GETENV");
}

}  // namespace

// ===========================================================================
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

// A file that cannot be opened reads as an empty text, the same as an empty file. Where the
// difference matters the tests ask for the file's existence or its mode as well.
std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode = 0644) {
    // The stream is a temporary, so it is written out and closed at the end of this statement,
    // before the mode is set. chmod is not subject to the umask, so the file ends up with exactly
    // the given bits.
    std::ofstream(Path, std::ios::binary) << Text;
    chmod(Path.c_str(), Mode);
}

mode_t ModeOf(const std::string& Path) {
    struct stat St;
    // lstat looks at the entry itself, so a link left at the log's name would show the link's mode
    // and not that of its target. A missing entry gives 0, which no test expects.
    if (lstat(Path.c_str(), &St) != 0) return 0;
    return St.st_mode & 07777;
}

// For a child that a signal ended, Exited stays false and Code stays -1, so a comparison with an
// expected exit status fails instead of passing by chance.
struct Child {
    bool Exited = false;
    int Code = -1;
    std::string Out, Err;
};

// Runs Fn in a forked child with its standard output and error in files.
Child RunInChild(const std::string& Scratch, const std::function<int()>& Fn) {
    std::string OutPath = Scratch + "/.child.out", ErrPath = Scratch + "/.child.err";
    // Text still in the stdio buffers would be copied by the fork and come out twice, once from
    // each process. Both streams are therefore emptied first.
    fflush(stdout);
    fflush(stderr);
    pid_t Pid = fork();
    if (Pid == 0) {
        int Fo = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int Fe = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files take the places of descriptors 1 and 2, so they catch what stdio prints and
        // also the output of any command that Fn starts, which inherits the descriptors. The files
        // are opened before Fn runs, so Fn may give up its user rights and still write to them.
        dup2(Fo, 1);
        dup2(Fe, 2);
        close(Fo);
        close(Fe);
        // Whatever Fn changes in memory, such as my_name or the state of the log, changes in the
        // child alone. That is why tests use this also to get a run that has not logged anything
        // yet. Fn may end the process itself; then the lines below are not reached and its own
        // status counts.
        int Rc = Fn();
        // _exit does not write out stdio buffers, so they are emptied by hand. It is used so that
        // the child does not run the exit handlers it inherited from the test program.
        fflush(stdout);
        fflush(stderr);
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

class UtilsIoTest : public ::testing::Test {
protected:
    std::string Dir, Name, Log;

    void SetUp() override {
        std::string Tmpl_s = ScratchTemplate("t_utilsio_XXXXXX"); char* Tmpl = &Tmpl_s[0];
        ASSERT_NE(mkdtemp(Tmpl), nullptr);
        Dir = Tmpl;
        // The log goes to /tmp/<my_name>.log, a directory shared with other processes. The test's
        // name and the process number make the name differ between tests and between runs at the
        // same time, and Log repeats the path the module should come to by itself.
        Name = std::string("t_utilsio_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               "_" + std::to_string(getpid());
        Log = "/tmp/" + Name + ".log";
        my_name = SaveStr_(Name.c_str());
        flUseLog = 1;
        // The command table and the flags belong to the whole process, so a test would otherwise
        // inherit what the one before it left. Each starts with no command located, command
        // logging off and comment filtering on; a test that runs commands calls InitSysCmdList
        // itself.
        for (SysCmdRow& R : ComList) R.pDir = nullptr;
        flInitSysCmd = 1;
        flSysCmdLog = 0;
        flInputFilterState = 1;
        CloseInputFile();
    }

    // The same state is put back, so that tests of other fixtures find logging off and no input
    // file open. Removal uses the form with an error code, which does not throw when something is
    // already gone.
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

    // Truncating empties the log but leaves the same file in place. Deleting it instead would make
    // the module create another one, since it writes only to the file it made in this run. With no
    // log yet, the call fails and nothing happens.
    void ClearLog() { truncate(Log.c_str(), 0); }

    // The command line that SysCmd logs for a row and its arguments.
    std::string Logged(int Index, const std::string& Args) {
        // Both rows must have been located by InitSysCmdList, as a std::string cannot be made from
        // a null pDir. The line reads <dir>/sh -c "<dir>/<command> <flags> <arguments>, and it has
        // an opening quote but no closing one; the comparisons are exact, so a change in SysCmd's
        // log format has to be repeated here.
        const SysCmdRow& R = ComList[Index];
        return std::string(ComList[31].pDir) + "/sh -c \"" + R.pDir + "/" + R.pCmd + " " + R.pFlags + " " + Args +
               "\n";
    }
};

// ---------------------------------------------------------------------------
// the current input file and GetFileLine

TEST_F(UtilsIoTest, GetFileLineJoinsBackslashLines) {
    // The file has two joined lines and a last one without a line feed. Joining keeps the
    // backslash and the line feed in LineBuf. LineLen is the offset at which the last physical
    // line begins: "a \" and its line feed take 4 characters, two pieces of 3 make 6, and a line
    // that was not joined gives 0.
    std::string P = File("in", "a \\\nb\nx\\\ny\\\nz\nlast");
    ASSERT_EQ(OpenInputFile(P.c_str(), 0), 1);
    EXPECT_EQ(FileStatus, 0);
    EXPECT_STREQ(InputFileName, P.c_str());
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "a \\\nb\n");
    EXPECT_EQ(LineLen, 4);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "x\\\ny\\\nz\n");
    EXPECT_EQ(LineLen, 6);
    ASSERT_EQ(GetFileLine(), 1);
    EXPECT_STREQ(LineBuf, "last");
    EXPECT_EQ(LineLen, 0);
    EXPECT_EQ(GetFileLine(), 0);
    // Reaching the end closes the file: pIn becomes null and FileStatus 1. Further calls give 0
    // without an open file, so a loop need not remember that it has finished.
    EXPECT_EQ(FileStatus, 1);
    EXPECT_EQ(pIn, nullptr);
    EXPECT_EQ(GetFileLine(), 0);
}

TEST_F(UtilsIoTest, GetFileLineLimits) {
    // Physical lines come in pieces of 510 characters; a joined line stops
    // at the end of the 4096-character buffer and the rest follows.
    std::string Text = std::string(600, 'p') + "\n";
    // Each of these lines has 402 characters with its backslash and line feed, so all twelve with
    // "end" would make 4828, more than the 4095 that LineBuf can take. Joining has to stop between
    // two pieces and leave the rest for the next call.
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
    // The pieces put together must be the text behind the first 601 characters, which are the 600
    // p's and their line feed. That shows that nothing is lost or read twice at the point where
    // the buffer was full, wherever exactly that lies.
    std::string All = LineBuf;
    while (GetFileLine()) All += LineBuf;
    EXPECT_EQ(All, Text.substr(601));
}

TEST_F(UtilsIoTest, OpenInputFileFailures) {
    std::string Missing = Dir + "/missing";
    // Rubbish is put into the line buffer so that the checks show that a failed open clears it. A
    // caller that ignores the result then sees an empty line, not the last line of another file.
    strcpy(LineBuf, "junk");
    LineLen = 7;
    EXPECT_EQ(OpenInputFile(Missing.c_str(), 0), 0);
    EXPECT_EQ(FileStatus, 2);
    EXPECT_STREQ(LineBuf, "");
    EXPECT_EQ(LineLen, 0);

    Child W = RunInChild(Dir, [&] { return OpenInputFile(Missing.c_str(), 1) == 0 ? 5 : 6; });
    EXPECT_EQ(W.Code, 5);
    EXPECT_EQ(W.Err, "WARNING: can't open file, " + Missing + "\n");

    // Level 2 ends the process with status 0, unlike OpenFile, whose level 2 ends it with 1. A
    // script that looks at the exit status does not learn of this failure; the message on standard
    // error is what tells it.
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
    // There is one current input file. Opening "b" closes "a" with one of its lines unread, and
    // that place is lost: the next line read is the first of "b". The form with an F builds the
    // path from a format.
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
    // The argument lists the characters that separate words. A line that starts with "#" or holds
    // nothing but separators is passed over, and of the others LineBuf keeps just the first word:
    // "  key value" leaves "key", with " value" gone.
    ASSERT_EQ(GetFileTextLine(" \t\n"), 1);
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
    // With the filter off the line comes as it stands in the file, with its leading blanks, its
    // comment and its line feed. InPos is the file offset at which the returned text begins, 0 for
    // the first line.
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
    // The lines read before were longer, so their tail could still stand behind "short". The rest
    // of the 512 bytes has to be NUL, which means the buffer is cleared for each line and not just
    // ended.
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
    // The content is larger than LineBuf, so the first 4095 characters are kept. The capital
    // letter at the front shows that it is the start of the file that is kept and not its end.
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

    // The buffer is one byte larger than the size passed: GetFileContentR stores up to 10
    // characters and then a NUL behind them. A caller has to provide the size it names plus one.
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
    // The value 77 is set so that the 0 below must have been written by the call. An empty file
    // and a missing one look the same from outside: a null pointer and size 0.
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

// Paths longer than the buffers of the readers are refused, never cut: the
// cut text names another file, which must not be read or opened instead.
TEST_F(UtilsIoTest, OverlongPathsAreRefusedNotCut) {
    // The name is chosen to make the whole path exactly 255 characters. With "more" behind it the
    // path no longer fits, and cutting it to the buffer would name this very file, whose text then
    // gives the mistake away.
    std::string Short = Dir + "/" + std::string(255 - Dir.size() - 1, 's');  // 255 characters
    ASSERT_EQ(Short.size(), 255u);
    WriteFile(Short, "wrong file\n");
    char Buf[32];
    EXPECT_EQ(GetSavedFileContent(Short.c_str(), "more"), nullptr);
    EXPECT_EQ(SavedFileSize, 0);
    EXPECT_EQ(GetFileContentR(Short.c_str(), "more", Buf, 10), 0);
    char* p = GetSavedFileContent(Short.c_str(), nullptr);  // 255 still fits
    EXPECT_STREQ(p, "wrong file\n");
    PutMem(p);

    // One path component can have no more than 255 characters, so a path of 511 has to be spread
    // over several directories. Adding "zz" makes 513, and the first 511 of those again name an
    // existing file.
    std::string Deep = Dir + "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
    fs::create_directories(Deep);
    std::string Long = Deep + "/" + std::string(511 - Deep.size() - 1, 'l');  // 511 characters
    ASSERT_EQ(Long.size(), 511u);
    WriteFile(Long, "wrong file\n");
    EXPECT_EQ(OpenFileF(nullptr, "r", 0, "%s%s", Long.c_str(), "zz"), nullptr);
    Child W = RunInChild(Dir, [&] { return OpenFileF(nullptr, "r", 1, "%s/x", Long.c_str()) ? 1 : 0; });
    EXPECT_EQ(W.Code, 0);
    // The message shows the part of the path that fits, 511 characters, while the open itself is
    // refused. The "/x" at the end is therefore missing from the expected text.
    EXPECT_EQ(W.Err, "ERROR: can't open file, " + Long + "\n");
    FILE* fp = OpenFileF(nullptr, "r", 0, "%s", Long.c_str());
    EXPECT_NE(fp, nullptr);
    if (fp) fclose(fp);

    EXPECT_EQ(OpenInputFileF(0, "%s%s", Long.c_str(), "zz"), 0);
    EXPECT_EQ(FileStatus, 2);
    EXPECT_EQ(pIn, nullptr);
    EXPECT_EQ(OpenInputFileF(0, "%s", Long.c_str()), 1);
}

TEST_F(UtilsIoTest, OpenFileReportLevels) {
    std::string Ok = File("ok", "data\n"), Missing = Dir + "/none/file";
    FILE* fp = OpenFile(nullptr, Ok.c_str(), "r", 2);
    ASSERT_NE(fp, nullptr);
    // The first argument is a stream to be closed before the new one is opened. fp must not be
    // used or closed after this call, so only fq is closed below.
    FILE* fq = OpenFileF(fp, "r", 0, "%s/%s", Dir.c_str(), "ok");  // closes fp first
    ASSERT_NE(fq, nullptr);
    fclose(fq);

    Child Silent = RunInChild(Dir, [&] { return OpenFile(nullptr, Missing.c_str(), "r", 0) ? 1 : 0; });
    EXPECT_EQ(Silent.Code, 0);
    EXPECT_EQ(Silent.Err, "");
    Child Warn = RunInChild(Dir, [&] { return OpenFile(nullptr, Missing.c_str(), "r", 1) ? 1 : 0; });
    EXPECT_EQ(Warn.Code, 0);
    EXPECT_EQ(Warn.Err, "ERROR: can't open file, " + Missing + "\n");
    // Level 0 says nothing, level 1 prints a line and returns null, and level 2 ends the process
    // with status 1. Just the last of these adds the system's reason and the program name, so its
    // text has a different form.
    Child Fatal = RunInChild(Dir, [&] {
        OpenFile(nullptr, Missing.c_str(), "r", 2);
        return 9;
    });
    EXPECT_EQ(Fatal.Code, 1);
    EXPECT_EQ(Fatal.Err, "\n" + Name + ": can't open file, " + Missing + " : No such file or directory\n");

    Child Raw = RunInChild(Dir, [&] { return OpenRawFile(Missing.c_str(), O_RDONLY) < 0 ? 0 : 1; });
    EXPECT_EQ(Raw.Code, 0);
    // OpenRawFile reports to standard output and writes no line feed behind the message, unlike
    // the stream routines, which use standard error.
    EXPECT_EQ(Raw.Out, "ERROR: can't open file, " + Missing);
    int Fd = OpenRawFile(Ok.c_str(), O_RDONLY);
    EXPECT_GE(Fd, 0);
    close(Fd);
}

// ---------------------------------------------------------------------------
// the setup log

TEST_F(UtilsIoTest, NoLogWhenLoggingIsOff) {
    // Switching the log off must also keep the file from being made; an empty file would already
    // fail this test.
    flUseLog = 0;
    PutLogMsg("nothing %d\n", 1);
    EXPECT_FALSE(fs::exists(Log));
}

TEST_F(UtilsIoTest, LogKeepsMessagesAndEachRunStartsAfresh) {
    for (int Run = 1; Run <= 2; Run++) {
        // The parent has not logged anything, so each child counts as a new run. The second one
        // finds the file of the first and has to replace it at its first message, and then append
        // to it at its second.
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
    // This umask would leave 0600 of a mode of 0666. The log is expected with all of 0666, so the
    // mode has to be set after the creation and not just passed to open.
    mode_t Old = umask(077);
    PutLogMsg("hello\n");
    umask(Old);
    EXPECT_EQ(ModeOf(Log), 0666u);
    EXPECT_EQ(ReadAll(Log), "hello\n");
    EXPECT_STREQ(pLogPath, "/tmp");
    // The log is not held open between messages: each one opens and closes it. That is why the
    // tests below can swap the file between two messages and see the next one react.
    EXPECT_EQ(pLog, nullptr);
}

TEST_F(UtilsIoTest, PlantedEntriesAreNeverFollowed) {
    std::string Precious = File("precious", "keep\n");
    std::string Absent = Dir + "/would-be-created";
    struct {
        const char* What;
        // Each function puts another kind of entry at the log's path. The checks inside are ASSERT
        // macros, which is possible because the functions return void.
        std::function<void()> Plant;
    } Cases[] = {
        {"symlink", [&] { ASSERT_EQ(symlink(Precious.c_str(), Log.c_str()), 0); }},
        {"dangling symlink", [&] { ASSERT_EQ(symlink(Absent.c_str(), Log.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(Precious.c_str(), Log.c_str()), 0); }},
        {"directory", [&] {
             ASSERT_EQ(mkdir(Log.c_str(), 0755), 0);
             // The directory is given a file so that rmdir alone would not be enough to make room
             // for the log.
             WriteFile(Log + "/inside", "x");
         }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(Log.c_str(), 0666), 0); }},
    };
    for (auto& C : Cases) {
        SCOPED_TRACE(C.What);
        // A fresh run each time: the entry is planted before its first message.
        C.Plant();
        Child R = RunInChild(Dir, [&] {
            PutLogMsg("%s\n", "message");
            return 0;
        });
        EXPECT_EQ(R.Code, 0);
        EXPECT_EQ(R.Err, "");
        // One set of checks serves all the cases: a regular file with a single name shows that the
        // planted entry was replaced, and the untouched text of Precious that nothing was written
        // through a link of either sort. Absent must not have come into being, which is what
        // opening a dangling link for writing would do.
        struct stat St;
        ASSERT_EQ(lstat(Log.c_str(), &St), 0);
        EXPECT_TRUE(S_ISREG(St.st_mode));
        EXPECT_EQ(St.st_nlink, 1u);
        EXPECT_EQ(St.st_mode & 0777, 0666u);
        EXPECT_EQ(ReadAll(Log), "message\n");
        EXPECT_EQ(ReadAll(Precious), "keep\n");
        EXPECT_FALSE(fs::exists(Absent));
        // The name has to be free for the next entry to be planted; symlink, link, mkdir and
        // mkfifo fail on one that exists.
        fs::remove_all(Log);
    }
}

TEST_F(UtilsIoTest, LinkPlantedBetweenMessagesIsNotFollowed) {
    std::string Precious = File("precious", "keep\n");
    PutLogMsg("one\n");
    // This test stays in one process, so the run has already made its log and the name is changed
    // behind its back. The text "one" is lost with the deleted file. "two" starts a new one, and
    // "three" is appended, since the file at the name is then again the one the run made.
    unlink(Log.c_str());
    ASSERT_EQ(symlink(Precious.c_str(), Log.c_str()), 0);
    PutLogMsg("two\n");
    EXPECT_EQ(ReadAll(Precious), "keep\n");
    EXPECT_EQ(ModeOf(Log), 0666u);
    EXPECT_EQ(ReadAll(Log), "two\n");
    PutLogMsg("three\n");
    EXPECT_EQ(ReadAll(Log), "two\nthree\n");
}

// A planted directory is removed with its contents, but a link inside it is
// removed as a link: what it points to stays.
TEST_F(UtilsIoTest, PlantedTreeIsRemovedWithoutLeavingIt) {
    std::string Outside = Dir + "/outside";
    fs::create_directories(Outside + "/sub");
    WriteFile(Outside + "/keep", "keep\n");
    fs::create_directories(Log + "/a/b");
    WriteFile(Log + "/a/b/f", "x");
    // Two links lead out of the planted tree, one to a directory from a deeper level and one to a
    // file from the top. A removal that went through the first would empty Outside, and the checks
    // at the end look for just that.
    ASSERT_EQ(symlink(Outside.c_str(), (Log + "/a/out").c_str()), 0);
    ASSERT_EQ(symlink((Outside + "/keep").c_str(), (Log + "/kf").c_str()), 0);
    Child R = RunInChild(Dir, [&] {
        PutLogMsg("fresh\n");
        return 0;
    });
    EXPECT_EQ(R.Code, 0);
    EXPECT_EQ(ModeOf(Log), 0666u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Log)));
    EXPECT_EQ(ReadAll(Log), "fresh\n");
    EXPECT_EQ(ReadAll(Outside + "/keep"), "keep\n");
    EXPECT_TRUE(fs::is_directory(Outside + "/sub"));
}

// A plain file of another owner at the log's name could be swapped for a link
// by that owner at any time: it is replaced by a file of our own, also in the
// middle of a run and before output is appended to it.
TEST_F(UtilsIoTest, ForeignLogFileIsReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "planting a file of another owner needs root";
    // The mode 0666 lets anybody write, so permission is no obstacle to using the file as it is.
    // Its owner alone has to be the reason for replacing it.
    auto PlantForeign = [&] {
        unlink(Log.c_str());
        WriteFile(Log, "planted\n", 0666);
        ASSERT_EQ(chown(Log.c_str(), 65534, 65534), 0);
    };
    PutLogMsg("one\n");
    PlantForeign();
    PutLogMsg("two\n");
    struct stat St;
    ASSERT_EQ(lstat(Log.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, 0u);
    EXPECT_EQ(St.st_mode & 0777, 0666u);
    EXPECT_EQ(ReadAll(Log), "two\n");

    InitSysCmdList();
    flSysCmdLog = 0;  // output appended with no log line first
    PlantForeign();
    // The command's output goes to the log through the command layer and not through PutLogMsg.
    // The planted file has to be replaced on this path as well, so the log holds "out" and nothing
    // of the planted text.
    EXPECT_EQ(SysCmd(1, 1, "echo out"), 0);
    ASSERT_EQ(lstat(Log.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, 0u);
    EXPECT_EQ(ReadAll(Log), "out\n");
}

// Only the very file this run created is ever written: a plain file of our
// own put at the name (an earlier run's log, one renamed there) is replaced
// too, and a second log path (the fixed log of shell redirections) is made
// afresh on its first use in the run, then appended to.
TEST_F(UtilsIoTest, OnlyTheFileThisRunCreatedIsWritten) {
    PutLogMsg("one\n");
    // This file has the right owner and type and one name, so none of those properties tells it
    // from the log. Just its identity does: it is not the file that this run created, and its text
    // must not survive at the log's name.
    std::string Other = File("other", "someone's\n");
    ASSERT_EQ(rename(Other.c_str(), Log.c_str()), 0);
    PutLogMsg("two\n");
    EXPECT_EQ(ReadAll(Log), "two\n");

    std::string Fixed = Dir + "/fixed.log";
    WriteFile(Fixed, "earlier run\n", 0644);
    // The first use of a path in a run discards what an earlier run left, so the file holds only
    // "a" afterwards. The caller owns the descriptor and closes it. The later call finds the file
    // the run made itself and adds "b" behind "a"; LogFileReady in between has not emptied it.
    int Fd = OpenLogFile(Fixed.c_str(), 0);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(write(Fd, "a\n", 2), 2);
    close(Fd);
    EXPECT_EQ(ReadAll(Fixed), "a\n");
    EXPECT_EQ(ModeOf(Fixed), 0666u);
    EXPECT_EQ(LogFileReady(Fixed.c_str()), 1);
    Fd = OpenLogFile(Fixed.c_str(), 0);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(write(Fd, "b\n", 2), 2);
    close(Fd);
    EXPECT_EQ(ReadAll(Fixed), "a\nb\n");
    // Swapped for a FIFO between two uses: never opened as it is (that would
    // block or feed a reader), but made afresh.
    unlink(Fixed.c_str());
    ASSERT_EQ(mkfifo(Fixed.c_str(), 0666), 0);
    EXPECT_EQ(LogFileReady(Fixed.c_str()), 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Fixed)));
    EXPECT_EQ(OpenLogFile("", 0), -1);
}

TEST_F(UtilsIoTest, UnopenableLogCostsOnlyTheMessage) {
    Child C = RunInChild(Dir, [&] {
        // The name gets a directory that does not exist, so the log cannot be created. The change
        // is made in a child and does not reach the other tests. Status 3 shows that the run went
        // on after the message was lost.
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
    // Level 0 prints nothing, but the text is still formatted into Line, where a caller can pick
    // it up.
    ErrorMsg(0, 0, "silent %d", 1);
    EXPECT_STREQ(Line, "silent 1");
    // Here the argument and the destination are the same buffer. Formatting straight into Line
    // would overwrite the argument while it is being read, so the text must be built elsewhere
    // first.
    ErrorMsg(0, 0, "%s, again", Line);  // the line read last may be the argument
    EXPECT_STREQ(Line, "silent 1, again");

    Child W = RunInChild(Dir, [&] {
        ErrorMsg(1, 0, "careful %s", "now");
        return 4;
    });
    EXPECT_EQ(W.Code, 4);
    EXPECT_EQ(W.Err, "WARNING: careful now\n");

    // Level 2 ends the process with the second argument as its exit status, here 3, and the return
    // below is not reached. At level 1 that argument has no effect and the child goes on to return
    // 4.
    Child E = RunInChild(Dir, [&] {
        ErrorMsg(2, 3, "boom %d", 7);
        return 9;
    });
    EXPECT_EQ(E.Code, 3);
    EXPECT_EQ(E.Err, "ERROR: boom 7\n");

    Child S = RunInChild(Dir, [&] {
        // The reason in the message comes from errno, set here by hand. Code that calls SysError
        // must not make another call in between that could change errno.
        errno = ENOENT;
        SysError("bad %s", "thing");
        return 0;
    });
    EXPECT_EQ(S.Code, 1);
    EXPECT_EQ(S.Err, "\n" + Name + ": bad thing : No such file or directory\n");

    Child M = RunInChild(Dir, [&] {
        // errormsg puts the program name in front and a line feed behind, and it returns. It is
        // exit_app that ends the process, with the status it is given.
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
    // A mode of 0 means that the file's mode is left alone. The file gets an unusual one first, so
    // that appending a line with a default mode set would be noticed.
    chmod(P.c_str(), 0604);
    ASSERT_EQ(CreateTextFile(P.c_str(), "at", 0, "%d\n", 2), 1);
    EXPECT_EQ(ReadAll(P), " CUPS \n2\n");
    EXPECT_EQ(ModeOf(P), 0604u);
    std::string Bad = Dir + "/none/cfg";
    Child C = RunInChild(Dir, [&] { return CreateTextFile(Bad.c_str(), "wt", 0, "x"); });
    EXPECT_EQ(C.Code, 0);
    EXPECT_EQ(C.Err, "ERROR: couldn't open " + Bad + "\n");
    // A text that cannot be written (no room) is a failure, not a success.
    Child Full = RunInChild(Dir, [&] { return CreateTextFile("/dev/full", "wt", 0, "%s\n", "CUPS"); });
    EXPECT_EQ(Full.Code, 0);
    EXPECT_EQ(Full.Err, "ERROR: couldn't write /dev/full: " + std::string(strerror(ENOSPC)) + "\n");
}

TEST_F(UtilsIoTest, SysCmdP) {
    std::string Mark = Dir + "/mark";
    // Even a quick command is expected to keep the caller for at least a second, so a loop of such
    // calls is slow. The steady clock is used because setting the system time does not move it.
    auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SysCmdP(0, "echo quiet > %s", Mark.c_str()), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count(), 1.0);
    EXPECT_EQ(ReadAll(Mark), "quiet\n");

    // Modes 1 and 2 print the command line before running it, so the output has two lines; mode 0
    // leaves just what the command writes. The command goes through a shell, as the redirection
    // above shows.
    Child Echo = RunInChild(Dir, [&] { return SysCmdP(1, "echo %s", "shown"); });
    EXPECT_EQ(Echo.Code, 0);
    EXPECT_EQ(Echo.Out, "echo shown\nshown\n");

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

    // A command line longer than its 511 characters is not cut into another
    // command: it is not run at all.
    std::string Long = "touch " + Mark + "2 #" + std::string(600, 'x');
    // The command ends in a shell comment, so its first 511 characters would still be a complete
    // touch. The file "mark2" would appear if the line were cut and run; its absence, together
    // with the result -1, shows that it was refused as a whole.
    EXPECT_EQ(SysCmdP(0, "%s", Long.c_str()), -1);
    EXPECT_FALSE(fs::exists(Mark + "2"));
    Child TooLong = RunInChild(Dir, [&] {
        SysCmdP(2, "%s", Long.c_str());
        return 9;
    });
    EXPECT_EQ(TooLong.Code, 1);
    EXPECT_EQ(TooLong.Err, "ERROR: command line longer than 511 characters, not run\n");
    EXPECT_FALSE(fs::exists(Mark + "2"));
}

// ---------------------------------------------------------------------------
// file-system operations

TEST_F(UtilsIoTest, CreateFileChainsWithModeOwnerAndGroup) {
    if (getuid() != 0) GTEST_SKIP() << "owner and group changes need root";
    InitSysCmdList();
    ClearLog();
    std::string AB = Dir + "/a/b";
    // Without a file name the path itself is made, as a directory, with the missing ones above it.
    // With a name, as in the next call, a file is made in the directory. Null for mode, owner or
    // group leaves that step out.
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
    // The log has one line for each command, which fixes the order: make the directory, set its
    // mode, make the file, set its mode, then its owner, then its group. Steps that were passed
    // null leave no line.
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
        // The user does not exist, so the step that sets the owner fails after the file has been
        // made and given its mode. The process ends there and takes nothing back: the file stays.
        CreateFile(A.c_str(), "f", "644", "no_such_user_kv", nullptr);
        return 9;
    });
    EXPECT_EQ(C.Code, 1);
    EXPECT_TRUE(fs::exists(A + "/f"));
    std::string L = ReadAll(Log);
    const std::string Report = "ERROR: command failed with exit status 1\n";
    // Without this guard the subtraction below would wrap around for a short log, and substr would
    // throw instead of giving a readable failure.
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
    // Missing files are noticed before any command is started: the log, emptied above, would
    // otherwise hold a line for each.
    EXPECT_EQ(ReadAll(Log), "");  // nothing was run

    std::string T = Dir + "/tree";
    fs::create_directories(T + "/deep/er");
    WriteFile(T + "/deep/er/f", "x");
    DeleteFile(Dir.c_str(), "tree");
    EXPECT_FALSE(fs::exists(T));
    EXPECT_EQ(ReadAll(Log), Logged(30, T));

    WriteFile(Dir + "/whole", "x");
    DeleteFile(nullptr, (Dir + "/whole").c_str());
    EXPECT_FALSE(fs::exists(Dir + "/whole"));
    fs::create_directories(Dir + "/d1/x");
    // Both deleting routines take a directory and a name, or a whole path with the other argument
    // null. DeleteFile is called with the directory null and DeleteFile_ with the name null, and
    // both remove trees as well as files.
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
    // With no directory given, both the old and the new name are whole paths. In the call before,
    // both were taken to be in the given directory.
    RenameFile(nullptr, (Dir + "/new.qdb").c_str(), (Dir + "/third.qdb").c_str());
    EXPECT_EQ(ReadAll(Dir + "/third.qdb"), "rec");
    EXPECT_EQ(ReadAll(Log), "");  // renames are not logged
}

// ---------------------------------------------------------------------------
// host probes

TEST_F(UtilsIoTest, HostAndUserNames) {
    // gethostname need not write a NUL when the name fills the space. The array starts out zeroed
    // and one byte is held back, so the text is ended in any case.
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
    // The row is cleared after InitSysCmdList has filled it, so the routine has to do without the
    // command. User number 0 is then called "root", and any other user is described by the number.
    ComList[37].pDir = nullptr;  // whoami not available for this run
    if (getuid() == 0) {
        char* p = GetUserName();
        EXPECT_STREQ(p, "root");
        PutMem(p);
        Child C = RunInChild(Dir, [&] {
            // The group goes first: once the user number has changed, the process no longer has
            // the right to change its group. The step cannot be taken back, which is why it is
            // done in a child.
            if (setgid(500) != 0 || setuid(500) != 0) return 2;
            char* q = GetUserName();
            printf("%s", q ? q : "(none)");
            return 0;
        });
        EXPECT_EQ(C.Code, 0);
        EXPECT_EQ(C.Out, "User ID:  500");
    } else {
        char* p = GetUserName();
        EXPECT_EQ(std::string(p), "User ID:  " + std::to_string(getuid()));
        PutMem(p);
    }
}

}  // namespace utils_io_test

// ===========================================================================
// Tests of the in-place file editing routines: each edit copies a file
// through a temporary file next to it and replaces the file by the copy.
#include <gtest/gtest.h>

#include "utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace edit_test {

// A scratch directory of its own for every test.
class EditFiles : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_utils_edit_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // pIn and pOut are shared by the whole program. A test that stops between OpenIOFiles and
    // ReplaceInputFile leaves them open, and the next edit would then start from streams of a
    // directory that is gone.
    void TearDown() override
    {
        if (pIn != NULL) {
            fclose(pIn);
            pIn = NULL;
        }
        if (pOut != NULL) {
            fclose(pOut);
            pOut = NULL;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string Path(const std::string &name) const { return dir + "/" + name; }

    void Write(const std::string &name, const std::string &text) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f << text;
    }
    std::string Read(const std::string &name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string &name) const
    {
        struct stat st;
        // A dangling link counts as existing here, which matters for the name of the copy: a link
        // left there must be noticed even if it leads nowhere.
        return lstat(Path(name).c_str(), &st) == 0;
    }
    // Comparing the number before and after an edit tells whether the name now belongs to another
    // file or the old one was written in place. The two files exist side by side until the rename,
    // so they cannot share a number.
    ino_t Inode(const std::string &name) const
    {
        struct stat st;
        return stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Names in the scratch directory.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // The order in which a directory is read is not defined, so the names are sorted before
        // they are compared with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- the operations, one table of cases ---------------------------------

struct EditCase {
    // This becomes part of the test's name through PrintCase, so it must be unique in the table
    // and made of letters, digits and underscores.
    const char *name;
    const char *before;
    std::function<int(const char *base)> edit;  // edits file "f" (no extension)
    const char *after;
};

// gtest finds this function by the type of its argument. Without it a failing case would be shown
// as a dump of the structure's bytes, since EditCase has no output operator.
void PrintTo(const EditCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string PrintCase(const ::testing::TestParamInfo<EditCase> &info)
{
    return info.param.name;
}

class EditOperations : public EditFiles, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditOperations, EditsTheFileAndRemovesTheCopy)
{
    const EditCase &c = GetParam();
    Write("f", c.before);
    std::string base = Path("f");
    EXPECT_EQ(c.edit(base.c_str()), 0);
    EXPECT_EQ(Read("f"), c.after);
    EXPECT_FALSE(Exists("f.out"));
    // This goes further than the check on "f.out": a temporary file under any other name would
    // show up as well.
    EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

// Characters are given by number as in C: 072 is octal 58, a colon, and "0x3c,076" stands for
// "<>". The byte 0xE9 may be written as 233 or, as a signed byte, as 233 - 256 = -23. For line
// pairs an end line goes only while a begin line is open: of three ENDs behind two BEGINs the
// third stays. The number before the patterns is how many matches are spared, counted from the
// top.
INSTANTIATE_TEST_SUITE_P(
    Edit, EditOperations,
    ::testing::Values(
        EditCase{"ChangeFirstOccurrence", "old old\nno match\nx old\n",
                 [](const char *b) { return FileChange(b, "", "old", "new"); },
                 "new old\nno match\nx new\n"},
        EditCase{"ChangeToEmpty", "a=b=c\n",
                 [](const char *b) { return FileChange(b, "", "=", ""); }, "ab=c\n"},
        EditCase{"ChangeCharTabToTwoBlanks", "a\tb\t\tc\n",
                 [](const char *b) { return FileChangeChar(b, "", "9", "32,32"); },
                 "a  b    c\n"},
        EditCase{"ChangeCharHexCode", "a\tb\n",
                 [](const char *b) { return FileChangeChar(b, "", "0x9", "45"); }, "a-b\n"},
        EditCase{"ChangeCharOctalCodes", "a:b\n",
                 [](const char *b) { return FileChangeChar(b, "", "072", "0x3c,076"); },
                 "a<>b\n"},
        EditCase{"ChangeCharByteAbove127", "caf\xE9\n",
                 [](const char *b) { return FileChangeChar(b, "", "233", "101"); }, "cafe\n"},
        EditCase{"ChangeCharNegativeCode", "caf\xE9\n",
                 [](const char *b) { return FileChangeChar(b, "", "-23", "101"); }, "cafe\n"},
        EditCase{"ChangeCharEmptyReplacementDeletes", "a,b,c\n",
                 [](const char *b) { return FileChangeChar(b, "", "44", ""); }, "abc\n"},
        EditCase{"ChangeCharLineFeedJoinsLines", "a\nb\n",
                 [](const char *b) { return FileChangeChar(b, "", "10", "32"); }, "a b "},
        EditCase{"DelSparesFirstLine", "x=1 x\nx=2 x\nx=3 x\nnone\n",
                 [](const char *b) { return FileDel(b, "", 1, "x="); },
                 "x=1 x\n2 x\n3 x\nnone\n"},
        EditCase{"DelLineNone", "keep\ndrop 1\nkeep\ndrop 2\ndrop 3\n",
                 [](const char *b) { return FileDelLine(b, "", 0, "drop"); }, "keep\nkeep\n"},
        EditCase{"DelLineSparesTwo", "keep\ndrop 1\nkeep\ndrop 2\ndrop 3\n",
                 [](const char *b) { return FileDelLine(b, "", 2, "drop"); },
                 "keep\ndrop 1\nkeep\ndrop 2\n"},
        EditCase{"DelLinePair", "BEGIN\nx\nEND\ny\n",
                 [](const char *b) { return FileDelLinePair(b, "", 0, "BEGIN", "END"); },
                 "x\ny\n"},
        EditCase{"DelLinePairSparesFirst", "BEGIN 1\na\nEND\nBEGIN 2\nb\nEND\n",
                 [](const char *b) { return FileDelLinePair(b, "", 1, "BEGIN", "END"); },
                 "BEGIN 1\na\nEND\nb\n"},
        EditCase{"DelLinePairNested", "BEGIN\nBEGIN\nin\nEND\nEND\nEND\n",
                 [](const char *b) { return FileDelLinePair(b, "", 0, "BEGIN", "END"); },
                 "in\nEND\n"},
        EditCase{"DelLinePairEndWithoutBegin", "END\nBEGIN\nEND\n",
                 [](const char *b) { return FileDelLinePair(b, "", 0, "BEGIN", "END"); },
                 "END\n"},
        EditCase{"DelLinePairEndLineHoldingBoth", "BEGIN\nBEGIN END\nEND\n",
                 [](const char *b) { return FileDelLinePair(b, "", 0, "BEGIN", "END"); },
                 ""},
        EditCase{"DelFormatRemovesFirstOccurrence", "a--b--c\nplain\n",
                 [](const char *b) { return FileDelFormat(b, "", "", "--"); }, "ab--c\nplain\n"},
        EditCase{"DelFormatCutsAfterPattern", "key=value\nplain\na=b=c",
                 [](const char *b) { return FileDelFormat(b, "", "a", "="); },
                 "key=\nplain\na=\n"},
        EditCase{"DelFormatKeepsFromPattern", "key=value\nplain\n",
                 [](const char *b) { return FileDelFormat(b, "", "b", "="); },
                 "=value\nplain\n"},
        EditCase{"DelFormatRemovesCharacter", "a\rb\r\nc\r\n",
                 [](const char *b) { return FileDelFormat(b, "", "c", "13"); }, "ab\nc\n"},
        EditCase{"DelFormatDropsLines", "x\n#c\ny #\n",
                 [](const char *b) { return FileDelFormat(b, "", "line", "#"); }, "x\n"},
        EditCase{"InsertPlainTemplate", "a\nb\n",
                 [](const char *b) {
                     // The template is an array and not a literal because the edit takes it as
                     // writable and may change it, as the test of the start marker shows.
                     char t[] = "> ";
                     return FileInsert(b, "", t);
                 },
                 "> a\n> b\n"},
        EditCase{"InsertNumbered", "a\nb\nc\n",
                 [](const char *b) {
                     // "%#0" is replaced by a number of five digits that counts up with each line;
                     // the dot and the blank are ordinary text.
                     char t[] = "%#0. ";
                     return FileInsert(b, "", t);
                 },
                 "00000. a\n00001. b\n00002. c\n"},
        EditCase{"InsertNumberedFromSecondLine", "a\nb\nc\n",
                 [](const char *b) {
                     // The number behind "%#" says where numbering begins. The lines are counted
                     // from 0; the first has 0, which is below 1, and stays as it is. Each later
                     // one shows its count minus 1, so "b" gets 00000.
                     char t[] = "[%#1]";
                     return FileInsert(b, "", t);
                 },
                 "a\n[00000]b\n[00001]c\n"},
        EditCase{"InsertWithStartValue", "a\nb\n",
                 [](const char *b) {
                     // "%s7" makes the count start at 7 and is not inserted itself. With "%#0"
                     // nothing is subtracted, so the lines show 7 and 8.
                     char t[] = "%s7%#0 ";
                     return FileInsert(b, "", t);
                 },
                 "00007 a\n00008 b\n"},
        EditCase{"InsertWholeLine", "a\nb\n",
                 [](const char *b) {
                     // The inserted text brings its own line feed and so becomes a line above each
                     // line of the file. The added lines do not count: the numbers go 0, 1.
                     char t[] = "# %#0\n";
                     return FileInsert(b, "", t);
                 },
                 "# 00000\na\n# 00001\nb\n"},
        EditCase{"InsertLeavesOtherPercentSigns", "a\n",
                 [](const char *b) {
                     // "%s" marks a start value only when a number follows it. These percent signs
                     // are copied as text; the template must not reach a printf function, for
                     // which "%n" would be a request to write to memory.
                     char t[] = "%d %s %n ";
                     return FileInsert(b, "", t);
                 },
                 "%d %s %n a\n"},
        EditCase{"SearchInsertNumbersMatchingLines", "x 1\nother\nx 2\nx 3\n",
                 [](const char *b) {
                     // Only the lines that contain the search text get the insertion, and only
                     // they move the count on, so "other" leaves no gap between 00000 and 00001.
                     char t[] = "%#0:";
                     return FileSearchInsert(b, "", t, "x");
                 },
                 "00000:x 1\nother\n00001:x 2\n00002:x 3\n"},
        EditCase{"SearchInsertSkipsBelowStart", "x 1\nother\nx 2\nx 3\n",
                 [](const char *b) {
                     // The count starts at 1 and insertion at 2. The first match has 1 and is left
                     // alone, the second shows 2 - 2 = 0 and the third 3 - 2 = 1. The line without
                     // a match takes no part.
                     char t[] = "%s1%#2:";
                     return FileSearchInsert(b, "", t, "x");
                 },
                 "x 1\nother\n00000:x 2\n00001:x 3\n"},
        EditCase{"LastLineWithoutLineFeed", "old",
                 [](const char *b) { return FileChange(b, "", "old", "new"); }, "new"}),
    PrintCase);

// ---- names, extension and the empty file ---------------------------------

TEST_F(EditFiles, ExtensionNamesTheFileAndItsCopy)
{
    Write("conf.ini", "a=1\n");
    // A file with the bare name lies next to the one meant. The base and the extension are joined
    // with a dot, and this file would be changed instead if the extension were ignored.
    Write("conf", "untouched\n");
    std::string base = Path("conf");
    EXPECT_EQ(FileChange(base.c_str(), "ini", "1", "2"), 0);
    EXPECT_EQ(Read("conf.ini"), "a=2\n");
    EXPECT_EQ(Read("conf"), "untouched\n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"conf", "conf.ini"}));
}

TEST_F(EditFiles, EmptyFileStaysEmptyAndIsReplaced)
{
    // The calls cover each editing routine, and FileDelFormat twice for two of its operations. A
    // file without a line never enters the copying loop, so each has to replace the file by the
    // empty copy all the same.
    const std::vector<std::function<int(const char *)>> edits = {
        [](const char *b) { return FileChange(b, "", "a", "b"); },
        [](const char *b) { return FileChangeChar(b, "", "9", "32"); },
        [](const char *b) { return FileDel(b, "", 0, "a"); },
        [](const char *b) { return FileDelLine(b, "", 0, "a"); },
        [](const char *b) { return FileDelLinePair(b, "", 0, "a", "b"); },
        [](const char *b) { return FileDelFormat(b, "", "a", "a"); },
        [](const char *b) { return FileDelFormat(b, "", "c", "9"); },
        [](const char *b) {
            char t[] = "%#0 ";
            return FileInsert(b, "", t);
        },
        [](const char *b) {
            char t[] = "x";
            return FileSearchInsert(b, "", t, "");
        },
    };
    std::string base = Path("empty");
    for (size_t i = 0; i < edits.size(); i++) {
        Write("empty", "");
        ino_t before = Inode("empty");
        EXPECT_EQ(edits[i](base.c_str()), 0) << "edit " << i;
        EXPECT_EQ(Read("empty"), "") << "edit " << i;
        EXPECT_NE(Inode("empty"), before) << "edit " << i << ": the file was not replaced";
        EXPECT_FALSE(Exists("empty.out")) << "edit " << i;
    }
}

TEST_F(EditFiles, UnknownFormatOperationLeavesTheFile)
{
    std::string base = Path("f");
    for (const char *text : {"key=value\n", ""}) {
        Write("f", text);
        ino_t before = Inode("f");
        // The operation is checked before anything is opened for writing: the result is 1, the
        // file keeps its inode and no copy is left. The empty file is tried too, since it has no
        // line at which an unknown operation could be noticed late.
        EXPECT_EQ(FileDelFormat(base.c_str(), "", "x", "="), 1);
        EXPECT_EQ(Read("f"), text);
        EXPECT_EQ(Inode("f"), before);
        EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
    }
}

TEST_F(EditFiles, NumberStartMarkerIsRemovedFromTheCallersTemplate)
{
    Write("f", "a\n");
    char tmpl[] = "<%s12%#10>";
    std::string base = Path("f");
    EXPECT_EQ(FileInsert(base.c_str(), "", tmpl), 0);
    // The start marker "%s12" is cut out of the caller's own array, so the same template used for
    // a second edit would count from 0. The number inserted is 12 - 10 = 2.
    EXPECT_STREQ(tmpl, "<%#10>");
    EXPECT_EQ(Read("f"), "<00002>a\n");
}

TEST_F(EditFiles, LongLinesAreEditedInPiecesOf510)
{
    // 600 characters: the first piece holds 510, the second 90 and the line feed
    std::string line(505, 'a');
    line += "XXXXX";  // ends the first piece
    // The marks sit at the two ends: 505 + 5 characters fill the first piece exactly, and 85 + 5
    // with the line feed make the second.
    line += std::string(85, 'b') + "YYYYY\n";
    Write("f", line);
    std::string base = Path("f");

    char tmpl[] = "%#0|";
    // Each piece is treated as a line of its own, so the long line gets two insertions and uses up
    // two numbers. Deleting, further down, drops the second piece together with the line feed, and
    // the file then ends without one.
    EXPECT_EQ(FileInsert(base.c_str(), "", tmpl), 0);
    std::string expected = "00000|" + line.substr(0, 510) + "00001|" + line.substr(510);
    EXPECT_EQ(Read("f"), expected);

    // a pattern in the second piece only drops that piece
    Write("f", line);
    EXPECT_EQ(FileDelLine(base.c_str(), "", 0, "YYYYY"), 0);
    EXPECT_EQ(Read("f"), line.substr(0, 510));
}

TEST_F(EditFiles, CopyKeepsThePermissionBits)
{
    Write("run.sh", "echo old\n");
    // The bits are unlike those a new file gets by default, so they can only have been carried
    // over from the edited file.
    chmod(Path("run.sh").c_str(), 0750);
    std::string base = Path("run");
    EXPECT_EQ(FileChange(base.c_str(), "sh", "old", "new"), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(Read("run.sh"), "echo new\n");
}

TEST_F(EditFiles, PlantedLinkAtTheCopyNameIsNotFollowed)
{
    Write("victim", "precious\n");
    Write("f", "old\n");
    // The link stands at the name the copy will get. Opening it for writing would empty the other
    // file, so it has to be removed first and the copy created anew.
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("f.out").c_str()), 0);
    std::string base = Path("f");
    EXPECT_EQ(FileChange(base.c_str(), "", "old", "new"), 0);
    EXPECT_EQ(Read("victim"), "precious\n");
    EXPECT_EQ(Read("f"), "new\n");
    EXPECT_FALSE(Exists("f.out"));
}

TEST_F(EditFiles, StaleCopyIsReplaced)
{
    Write("f", "old\n");
    // The old copy is longer than the new text. Writing over it without emptying it would leave
    // its tail behind the new contents.
    Write("f.out", "stale contents that are longer\n");
    std::string base = Path("f");
    EXPECT_EQ(FileChange(base.c_str(), "", "old", "new"), 0);
    EXPECT_EQ(Read("f"), "new\n");
    EXPECT_FALSE(Exists("f.out"));
}

TEST_F(EditFiles, UnreadableFileIsNotReplaced)
{
    // a directory opens but cannot be read: non-zero, nothing replaced
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    Write("d/x", "inside\n");
    std::string base = Path("d");
    EXPECT_NE(FileChange(base.c_str(), "", "a", "b"), 0);
    EXPECT_EQ(Read("d/x"), "inside\n");
    EXPECT_FALSE(Exists("d.out"));
}

using EditFilesDeathTest = EditFiles;

TEST_F(EditFilesDeathTest, MissingFileEndsTheProcess)
{
    std::string base = Path("missing");
    EXPECT_EXIT(FileChange(base.c_str(), "", "a", "b"), ::testing::ExitedWithCode(1),
                "can't open file, .*missing");
    EXPECT_FALSE(Exists("missing.out"));
}

TEST_F(EditFilesDeathTest, CopyThatCannotBeMadeEndsTheProcess)
{
    // a directory in the way of the copy: the file stays as it was
    Write("f", "old\n");
    ASSERT_EQ(mkdir(Path("f.out").c_str(), 0755), 0);
    // A directory with something in it cannot be removed like a stale file, so the name stays
    // blocked and the edit has to give up.
    Write("f.out/x", "");
    std::string base = Path("f");
    EXPECT_EXIT(FileChange(base.c_str(), "", "old", "new"), ::testing::ExitedWithCode(1),
                "can't open file, .*f.out");
    EXPECT_EQ(Read("f"), "old\n");
}

TEST_F(EditFilesDeathTest, IncompleteCopyDoesNotReplaceTheFile)
{
    // the file system refuses the copy's contents beyond 1000 bytes
    std::string text;
    // The lines come to 2490 bytes, 10 of 11, 90 of 12 and 100 of 13, so the copy cannot be
    // completed under the limit of 1000 bytes set below.
    for (int i = 0; i < 200; i++)
        text += "line " + std::to_string(i) + " old\n";
    Write("f", text);
    std::string base = Path("f");
    auto editWithLimit = [&] {
        // Going over the size limit raises this signal, which would end the process. Ignored, it
        // turns into a failed write that the edit has to notice. stdio buffers the text, so the
        // failure may come as late as the final flush or close. The limit is set in the child that
        // EXPECT_EXIT starts, and the test itself can still write.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &lim);
        int rc = FileChange(base.c_str(), "", "old", "new");
        exit(rc == 0 ? 0 : 7);
    };
    EXPECT_EXIT(editWithLimit(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(Read("f"), text);
    EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

TEST_F(EditFilesDeathTest, OverlongNameEndsTheProcess)
{
    std::string base = Path(std::string(130, 'n'));
    EXPECT_EXIT(FileChange(base.c_str(), "", "a", "b"), ::testing::ExitedWithCode(1),
                "can't open file");
}

// ---- the caller's own copy loop -------------------------------------------

TEST_F(EditFiles, OpenIOFilesAndReplaceInputFile)
{
    struct Names {
        const char *ext;
        const char *file;
        const char *copy;
    };
    for (const Names &n : {Names{"txt", "data.txt", "data.txtout"}, Names{"", "data", "dataout"}}) {
        Write(n.file, "one\ntwo\n");
        std::string base = Path("data");
        // The call opens the file for reading and its copy for writing, and leaves both in shared
        // variables. With this pair of routines the copy's name is the whole file name with "out"
        // put directly behind it, so an empty extension gives "dataout".
        FILE *out = OpenIOFiles(base.c_str(), n.ext);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, pOut);
        EXPECT_STREQ(Fn, Path(n.file).c_str());
        EXPECT_STREQ(FnOut, Path(n.copy).c_str());
        ASSERT_NE(pIn, nullptr);
        char line[64];
        while (fgets(line, sizeof(line), pIn) != NULL)
            fprintf(pOut, "[%s", line);
        EXPECT_TRUE(Exists(n.copy));
        // This closes both streams, puts the copy in the file's place and sets pIn and pOut to
        // null. Until then the file keeps its old contents, so the loop above may read it while
        // writing the copy.
        EXPECT_EQ(ReplaceInputFile(), 0);
        EXPECT_EQ(pIn, nullptr);
        EXPECT_EQ(pOut, nullptr);
        EXPECT_EQ(Read(n.file), "[one\n[two\n");
        EXPECT_FALSE(Exists(n.copy));
        unlink(Path(n.file).c_str());
    }
}

TEST_F(EditFiles, OpenIOFilesClosesEarlierFiles)
{
    Write("a", "1\n");
    Write("b", "2\n");
    std::string a = Path("a"), b = Path("b");
    ASSERT_NE(OpenIOFiles(a.c_str(), ""), nullptr);
    // The second opening must let go of the first pair: reading has to come from "b", and "a" was
    // not replaced and keeps its text.
    ASSERT_NE(OpenIOFiles(b.c_str(), ""), nullptr);
    char line[16] = "";
    ASSERT_NE(fgets(line, sizeof(line), pIn), nullptr);
    EXPECT_STREQ(line, "2\n");
    fputs(line, pOut);
    EXPECT_EQ(ReplaceInputFile(), 0);
    EXPECT_EQ(Read("b"), "2\n");
    EXPECT_EQ(Read("a"), "1\n");
}

// ---- GenName --------------------------------------------------------------

TEST(GenNameTest, CapitalisedIdentifier)
{
    // Runs of letters and digits are words; each gets a capital and goes on in lower case, and
    // everything between them is dropped. Whatever comes before the first letter is skipped,
    // digits too, so "12345" gives nothing, while digits further on stay: "a4 paper, 80g" becomes
    // "A4Paper80g".
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"hello world-2x", "HelloWorld2x"},
        {"  --123 start here", "StartHere"},
        {"mIXed CASE", "MixedCase"},
        {"a4 paper, 80g", "A4Paper80g"},
        {"12345", ""},
        {"", ""},
        {"trailing!!", "Trailing"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(GenName(c.first), c.second) << c.first;
}

TEST(GenNameTest, LongPhraseIsCutToTheBuffer)
{
    std::string phrase;
    for (int i = 0; i < 100; i++)
        phrase += "word ";
    std::string name = GenName(phrase.c_str());
    // The phrase has 400 letters, and 255 of them fit with the NUL. The cut comes in the middle of
    // a word without any sign of it.
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 8), "WordWord");
}

}  // namespace edit_test

// ---- safe replacement of a file -------------------------------------------

namespace replace_test {

class SafeReplaceTest : public UtilsScratch {
protected:
    std::string Read(const std::string &rel) const
    {
        std::string out;
        FILE *f = fopen(P(rel).c_str(), "r");
        // The marker keeps a missing file apart from an empty one, which some of these tests
        // create on purpose.
        if (f == nullptr)
            return "<none>";
        int c;
        while ((c = fgetc(f)) != EOF)
            out += (char)c;
        fclose(f);
        return out;
    }
    // Names in the scratch directory other than the given ones.
    std::string Leftovers(const std::string &keep) const
    {
        // keep is a regular expression and not a plain name: with -x it must match the whole line,
        // and "\|" separates alternatives. ls -A lists hidden names as well, where a temporary
        // file might be, and tr puts what is left on one line for a short message.
        std::string cmd = "ls -A '" + dir + "' | grep -vx -e '" + keep + "' | tr '\\n' ' '";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        return out;
    }
    int ModeOf(const std::string &rel) const
    {
        struct stat st;
        return lstat(P(rel).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }
};

TEST_F(SafeReplaceTest, NewAndExistingFilesGetTheirModes)
{
    // The umask is set to a known value so that the default mode 0666 must come out as 0644. It
    // belongs to the whole process and is put back below.
    mode_t old = umask(022);
    EXPECT_EQ(SafeReplaceWrite(P("new").c_str(), "abc", 3, SAFE_MODE_KEEP, 0666), 0);
    EXPECT_EQ(Read("new"), "abc");
    EXPECT_EQ(ModeOf("new"), 0644);                 // default mode, umask applied
    ASSERT_EQ(chmod(P("new").c_str(), 0604), 0);
    EXPECT_EQ(SafeReplaceWrite(P("new").c_str(), "de", 2, SAFE_MODE_KEEP, 0666), 0);
    EXPECT_EQ(Read("new"), "de");
    EXPECT_EQ(ModeOf("new"), 0604);                 // the existing file's mode kept
    // The explicit mode has the set-user-id bit and is expected in full, not reduced by the umask.
    // The empty contents are valid too: the file is replaced by one of no bytes.
    EXPECT_EQ(SafeReplaceWrite(P("new").c_str(), "", 0, 04755, 0), 0);
    EXPECT_EQ(ModeOf("new"), 04755);                // an explicit mode as it is
    umask(old);
    EXPECT_EQ(Leftovers("new"), "");
}

TEST_F(SafeReplaceTest, ALinkAtTheTargetIsReplacedNeverFollowed)
{
    Write("victim", "precious");
    // The victim gets a mode that differs from the default of the call, so a mode set through the
    // link would show just as a changed text would.
    ASSERT_EQ(chmod(P("victim").c_str(), 0600), 0);
    ASSERT_EQ(symlink(P("victim").c_str(), P("target").c_str()), 0);
    EXPECT_EQ(SafeReplaceWrite(P("target").c_str(), "mine", 4, SAFE_MODE_KEEP, 0644), 0);
    EXPECT_EQ(Read("victim"), "precious");
    EXPECT_EQ(ModeOf("victim"), 0600);
    struct stat st;
    ASSERT_EQ(lstat(P("target").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Read("target"), "mine");
}

TEST_F(SafeReplaceTest, FailuresLeaveTheTargetAndNoTemporaryFile)
{
    Write("kept", "old content");
    // The target's name is a directory: the rename fails, the directory stays.
    ASSERT_EQ(mkdir(P("adir").c_str(), 0755), 0);
    // The results are errno values, with 0 for success. Here the temporary file is written in full
    // and only the final rename can fail, so the clean-up of a complete temporary is tested; in
    // the missing directory of the next call there is none to clean up.
    EXPECT_EQ(SafeReplaceWrite(P("adir").c_str(), "x", 1, SAFE_MODE_KEEP, 0644), EISDIR);
    EXPECT_EQ(SafeReplaceWrite(P("nodir/f").c_str(), "x", 1, SAFE_MODE_KEEP, 0644), ENOENT);
    // An aborted replacement through the stream.
    SafeReplace r;
    ASSERT_EQ(SafeReplaceBegin(&r, P("kept").c_str(), SAFE_MODE_KEEP, 0644), 0);
    FILE *f = SafeReplaceStream(&r);
    ASSERT_NE(f, nullptr);
    fputs("half", f);
    SafeReplaceAbort(&r);
    // Giving up twice is allowed: the second call finds nothing to do. Cleaning code can therefore
    // abort a record without knowing whether that has been done.
    SafeReplaceAbort(&r);
    EXPECT_EQ(Read("kept"), "old content");
    std::string longPath(4100, 'a');
    EXPECT_EQ(SafeReplaceWrite(longPath.c_str(), "x", 1, 0644, 0), ENAMETOOLONG);
    EXPECT_EQ(Leftovers("kept\\|adir"), "");
}

TEST_F(SafeReplaceTest, CopyKeepsContentTimesAndRefusesNonFiles)
{
    std::string data;
    // Since 7 is odd, the values run through all 256 bytes, NUL and line feed included, so text
    // handling in the copy would be noticed. The length is more than a usual buffer takes at once.
    for (int i = 0; i < 200000; i++)
        data += (char)(i * 7);
    FILE *f = fopen(P("src").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    ASSERT_EQ(chmod(P("src").c_str(), 0751), 0);
    struct utimbuf t = {1000000000, 1000000000};
    ASSERT_EQ(utime(P("src").c_str(), &t), 0);
    EXPECT_EQ(SafeReplaceCopy(P("src").c_str(), P("dst").c_str(), SAFE_MODE_KEEP, -1), 0);
    EXPECT_EQ(Read("dst"), data);
    EXPECT_EQ(ModeOf("dst"), 0751);
    struct stat st;
    ASSERT_EQ(stat(P("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // A source that is not a plain file is refused with EINVAL, and a missing one with ENOENT. In
    // both cases the destination that exists already keeps its contents.
    EXPECT_EQ(SafeReplaceCopy(dir.c_str(), P("dst").c_str(), SAFE_MODE_KEEP, -1), EINVAL);
    EXPECT_EQ(SafeReplaceCopy(P("missing").c_str(), P("dst").c_str(), SAFE_MODE_KEEP, -1), ENOENT);
    EXPECT_EQ(Read("dst"), data);
    EXPECT_EQ(Leftovers("src\\|dst"), "");
}

// The descriptor-relative forms write into the directory that was opened,
// whatever its path leads to by the time of the commit: the directory
// renamed and a link to another directory put at its name, the temporary
// file, the rename and the new file all stay in the opened one, the other
// directory is untouched.  Names of more than one component are refused.
TEST_F(SafeReplaceTest, RelativeToADirectoryDescriptorNeverFollowsItsPath)
{
    ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
    Write("outside/f", "root's");
    Write("outside/g", "root's");
    Write("src", "new");
    ASSERT_EQ(chmod(P("src").c_str(), 0640), 0);
    // From here on the descriptor stands for the directory itself, under whatever name it may be
    // found later.
    const int fd = open(P("sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    SafeReplace rs[2];
    // The two records differ on purpose: one is filled by a copy and one through its stream. Both
    // have their temporary files ready before the swap, so the commit has to find them again
    // through the descriptor.
    ASSERT_EQ(SafeReplaceCopyBeginAt(&rs[0], P("src").c_str(), fd, "f", SAFE_MODE_SOURCE, -1), 0);
    ASSERT_EQ(SafeReplaceBeginAt(&rs[1], fd, "g", 0600, 0), 0);
    ASSERT_EQ(fputs("written", SafeReplaceStream(&rs[1])), 1);
    // The swap: sub moves away, a link to outside takes its name.
    ASSERT_EQ(rename(P("sub").c_str(), P("moved").c_str()), 0);
    ASSERT_EQ(symlink(P("outside").c_str(), P("sub").c_str()), 0);
    size_t at = 9;
    EXPECT_EQ(SafeReplaceCommitAll(rs, 2, &at), 0);
    EXPECT_EQ(Read("moved/f"), "new");
    EXPECT_EQ(ModeOf("moved/f"), 0640);
    EXPECT_EQ(Read("moved/g"), "written");
    EXPECT_EQ(Read("outside/f"), "root's");
    EXPECT_EQ(Read("outside/g"), "root's");
    EXPECT_EQ(SafeReplaceCopyAt(P("src").c_str(), fd, "h", SAFE_MODE_KEEP, -1), 0);
    EXPECT_EQ(Read("moved/h"), "new");
    // Nothing but the files themselves: no temporary file anywhere.
    EXPECT_EQ(Leftovers("src\\|moved\\|outside\\|sub"), "");
    // The unquoted command substitutions make echo put the names of each directory on one line, so
    // the whole result can be compared with "f g h / f g". A temporary file left in either
    // directory would add a name.
    std::string out = "cd '" + dir + "' && echo $(ls -A moved) / $(ls -A outside)";
    FILE *ls = popen(out.c_str(), "r");
    char buf[512] = "";
    ASSERT_NE(ls, nullptr);
    size_t n = fread(buf, 1, sizeof buf - 1, ls);
    buf[n] = '\0';
    pclose(ls);
    EXPECT_STREQ(buf, "f g h / f g\n") << "only the three files and the old two";
    SafeReplace r;
    // A slash or ".." would lead out of the opened directory, and an empty name means none; these
    // give EINVAL before any file is made. The abort below is then called on a record whose
    // beginning failed, which has to do nothing.
    EXPECT_EQ(SafeReplaceBeginAt(&r, fd, "a/b", 0644, 0), EINVAL);
    EXPECT_EQ(SafeReplaceBeginAt(&r, fd, "..", 0644, 0), EINVAL);
    EXPECT_EQ(SafeReplaceCopyAt(P("src").c_str(), fd, "", 0644, 0), EINVAL);
    EXPECT_EQ(SafeReplaceCopyAt(P("src").c_str(), -1, "x", 0644, 0), EBADF);
    SafeReplaceAbort(&r);
    close(fd);
}

// Copies committed together: all in place with their content and mode; a
// failure part way leaves the files before it in place, the others as
// they were, and no temporary file behind.
TEST_F(SafeReplaceTest, CopiesCommittedTogether)
{
    Write("s1", "one");
    Write("s2", "two");
    Write("s3", "three");
    ASSERT_EQ(chmod(P("s2").c_str(), 0751), 0);
    Write("d1", "old one");
    SafeReplace rs[3];
    // The preparing calls write the temporary files and leave the targets alone. Everything that
    // can fail through lack of room or rights thus tends to fail before the first target changes;
    // the commit is left with the last steps.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(SafeReplaceCopyBegin(&rs[i], P("s" + std::to_string(i + 1)).c_str(),
                                       P("d" + std::to_string(i + 1)).c_str(), SAFE_MODE_SOURCE, -1),
                  0);
    EXPECT_EQ(Read("d1"), "old one");  // nothing is in place before the commit
    // On a failure the commit stores the index of the record it stopped at. The 9 is no valid
    // index for three records, so a later 1 must have been written by the call.
    size_t at = 9;
    EXPECT_EQ(SafeReplaceCommitAll(rs, 3, &at), 0);
    EXPECT_EQ(Read("d1") + Read("d2") + Read("d3"), "onetwothree");
    EXPECT_EQ(ModeOf("d2"), 0751);
    EXPECT_EQ(Leftovers("s[123]\\|d[123]"), "");

    // The second target is a directory that is not empty: its rename fails.
    Write("d1", "old one");
    ASSERT_EQ(unlink(P("d2").c_str()), 0);
    ASSERT_EQ(mkdir(P("d2").c_str(), 0755), 0);
    Write("d2/keep", "k");
    Write("d3", "old three");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(SafeReplaceCopyBegin(&rs[i], P("s" + std::to_string(i + 1)).c_str(),
                                       P("d" + std::to_string(i + 1)).c_str(), SAFE_MODE_SOURCE, -1),
                  0);
    // The records go in order: the first is in place, the second cannot replace a directory that
    // has something in it, and the third is given up. The commit is not all or nothing, and at
    // tells the caller which targets are already new.
    EXPECT_NE(SafeReplaceCommitAll(rs, 3, &at), 0);
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(Read("d1"), "one");
    EXPECT_EQ(Read("d2/keep"), "k");
    EXPECT_EQ(Read("d3"), "old three");
    EXPECT_EQ(Leftovers("s[123]\\|d[123]"), "");
    for (SafeReplace& r : rs)
        SafeReplaceAbort(&r);  // a second give-up does nothing
}

// SAFE_MODE_SOURCE: like cp -p run by root, the copy takes the source's
// mode with its set-id bits and the source's owner, also over a file of
// another mode and owner.
TEST_F(SafeReplaceTest, CopyWithTheSourcesModeAndOwner)
{
    Write("src", "new");
    ASSERT_EQ(chmod(P("src").c_str(), 04750), 0);
    Write("dst", "old");
    ASSERT_EQ(chmod(P("dst").c_str(), 0600), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(P("src").c_str(), 7, 7), 0);
        ASSERT_EQ(chmod(P("src").c_str(), 04750), 0);  // chown cleared it
    }
    // The same order matters inside the copy: changing the owner takes the set-id bits away, so
    // the mode has to be set after the owner. Without root the owner is not compared, as the file
    // then belongs to the same user anyway.
    EXPECT_EQ(SafeReplaceCopy(P("src").c_str(), P("dst").c_str(), SAFE_MODE_SOURCE, -1), 0);
    EXPECT_EQ(Read("dst"), "new");
    EXPECT_EQ(ModeOf("dst"), 04750);
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(stat(P("dst").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 7u);
        EXPECT_EQ(st.st_gid, 7u);
    }
    EXPECT_EQ(Leftovers("src\\|dst"), "");
}

}  // namespace replace_test

// ---------------------------------------------------------------------------
// SHA-256

// Only the exact name of a replacement's temporary file counts as one: a
// clean-up that takes a user's own file for a stale temporary deletes it.
TEST(SafeReplaceTempName, ExactlyBaseInfixSixLettersOrDigitsTilde) {
    // A temporary name is the base, ".kvtmp~", six letters or digits and a closing "~", with
    // nothing before or after. Each row with 0 breaks one part of that, or lacks the infix
    // altogether.
    const struct { const char* entry; int is_temp; } rows[] = {
        {"notes.kvtmp~Ab3xY9~", 1},
        {"notes.kvtmp~ABCDEF~", 1},
        {"notes.kvtmp~123456~", 1},
        {"notes.kvtmp~my.notes~", 0},   // a user's name that only starts like one
        {"notes.kvtmp~abc.ef~", 0},
        {"notes.kvtmp~ab def~", 0},
        {"notes.kvtmp~ab/def~", 0},
        {"notes.kvtmp~~~~~~~~", 0},
        {"notes.kvtmp~abcde~", 0},      // five
        {"notes.kvtmp~abcdefg~", 0},    // seven
        {"notes.kvtmp~abcdef", 0},      // no closing "~"
        {"notes.kvtmp~abcdef~~", 0},
        {"notes.kvtmp~abcdef~.bak", 0},
        {"notes.kvtmp~", 0},
        {"notes.kvtmp", 0},
        {"notes.backup~", 0},
        {"notes.before~", 0},
        {"notes~", 0},
        {"notes", 0},
        {"", 0},
        {"notes2.kvtmp~abcdef~", 0},    // the temporary of another file
        {"xnotes.kvtmp~abcdef~", 0},
        {"note.kvtmp~abcdef~", 0},
        {"notes.KVTMP~abcdef~", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsSafeReplaceTemp(row.entry, "notes"), row.is_temp) << row.entry;
    // The base is taken whole, also when it looks like a temporary itself.
    EXPECT_EQ(IsSafeReplaceTemp("a.kvtmp~abcdef~.kvtmp~ghijkl~", "a.kvtmp~abcdef~"), 1);
    // Here the entry is the base itself. Nothing follows the base, so it is no temporary of its
    // own, although its form would fit one of "a".
    EXPECT_EQ(IsSafeReplaceTemp("a.kvtmp~abcdef~", "a.kvtmp~abcdef~"), 0);
    EXPECT_EQ(IsSafeReplaceTemp(NULL, "notes"), 0);
    EXPECT_EQ(IsSafeReplaceTemp("notes.kvtmp~abcdef~", NULL), 0);
}

TEST(UtilsSha256, KnownVectorsWholeAndInPieces) {
    struct {
        std::string Data;
        const char* Hex;
    } Cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths around the padding boundary (55, 56, 64 bytes).
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (auto& C : Cases) {
        char Hex[SHA256_HEX_SIZE];
        Sha256Hex(C.Data.data(), C.Data.size(), Hex);
        EXPECT_STREQ(Hex, C.Hex) << C.Data.size();
        // Fed in uneven pieces (1, 2, 3 ... bytes).
        struct Sha256 S;
        Sha256Init(&S);
        size_t At = 0;
        // The piece length goes from 1 to 97 and begins again, so the pieces meet the 64-byte
        // blocks of the hash at changing offsets, and some span two blocks. For the empty text the
        // loop does not run, and Final comes directly behind Init.
        for (size_t n = 1; At < C.Data.size(); n = n % 97 + 1) {
            size_t Take = std::min(n, C.Data.size() - At);
            Sha256Update(&S, C.Data.data() + At, Take);
            At += Take;
        }
        Sha256Final(&S, Hex);
        EXPECT_STREQ(Hex, C.Hex) << "in pieces " << C.Data.size();
    }
}

// Two streams at once keep apart, a record is used again after Final, and a
// record whose context is gone gives the empty text, never a digest.
TEST(UtilsSha256, StreamsApartReusedAndClosed) {
    struct Sha256 A, B;
    char Hex[SHA256_HEX_SIZE];
    Sha256Init(&A);
    Sha256Init(&B);
    // The calls for the two records are interleaved, with an update of no bytes in between. If
    // they shared any state, "a" would end up in the digest of B, which has to be that of the
    // empty text.
    Sha256Update(&A, "a", 1);
    Sha256Update(&B, "", 0);
    Sha256Update(&A, "bc", 2);
    Sha256Final(&B, Hex);
    EXPECT_STREQ(Hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256Final(&A, Hex);
    EXPECT_STREQ(Hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Final(&A, Hex);  // closed already
    EXPECT_STREQ(Hex, "");
    Sha256Init(&A);
    Sha256Update(&A, "abc", 3);
    Sha256Final(&A, Hex);
    EXPECT_STREQ(Hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UtilsSha256, FilesThroughOneDescriptor) {
    std::string Tmpl_s = ScratchTemplate("t_sha_XXXXXX"); char* Tmpl = &Tmpl_s[0];
    ASSERT_NE(mkdtemp(Tmpl), nullptr);
    std::string Dir = Tmpl;
    std::string F = Dir + "/f";
    std::ofstream(F, std::ios::binary) << std::string(200000, 'x') << "abc";
    std::string Data = std::string(200000, 'x') + "abc";
    char Want[SHA256_HEX_SIZE], Hex[SHA256_HEX_SIZE];
    Sha256Hex(Data.data(), Data.size(), Want);
    EXPECT_EQ(Sha256File(F.c_str(), Hex), 0);
    EXPECT_STREQ(Hex, Want);
    ASSERT_EQ(symlink(F.c_str(), (Dir + "/l").c_str()), 0);
    // A symbolic link is refused with ELOOP even though it leads to a readable file. The text is
    // emptied on failure, so the digest left in Hex by the successful call before cannot be taken
    // for the result of this one.
    EXPECT_EQ(Sha256File((Dir + "/l").c_str(), Hex), ELOOP);
    EXPECT_STREQ(Hex, "");
    EXPECT_EQ(Sha256File(Dir.c_str(), Hex), EINVAL);
    ASSERT_EQ(mkfifo((Dir + "/p").c_str(), 0600), 0);
    EXPECT_EQ(Sha256File((Dir + "/p").c_str(), Hex), EINVAL);  // never blocks
    EXPECT_EQ(Sha256File((Dir + "/missing").c_str(), Hex), ENOENT);
    std::error_code Ec;
    std::filesystem::remove_all(Dir, Ec);
}

// ===========================================================================
// Under the fault-injection library (tests/fault, tests/README): the order of
// the calls of a safe replacement, failing writes, syncs and renames, and a
// name planted in the window before a file is created.
// ===========================================================================

#include "../tests/fault/FaultRun.h"

namespace {

// The cases the child runs, in the directory $T_DIR: 0 when the call
// succeeded, 3 when it reported a failure.
int FaultCase(const std::string& name, const std::string& dir)
{
    // The target's name fits all the cases: the edit is given the base "f" and the extension
    // "cfg", the others the full path. Successful cases "write", "copy" and "edit" leave the same
    // text, so one check serves all three.
    const std::string f = dir + "/f.cfg";
    if (name == "write")
        return SafeReplaceWrite(f.c_str(), "new text\n", 9, SAFE_MODE_KEEP, 0644) ? 3 : 0;
    if (name == "copy")
        return SafeReplaceCopy((dir + "/src").c_str(), f.c_str(), SAFE_MODE_KEEP, -1) ? 3 : 0;
    if (name == "edit")
        return FileChange((dir + "/f").c_str(), "cfg", "old", "new") == 0 ? 0 : 3;
    if (name == "log") {
        int fd = OpenLogFile((dir + "/setup.log").c_str(), 1);
        if (fd < 0)
            return 3;
        bool ok = write(fd, "mine\n", 5) == 5;
        close(fd);
        return ok ? 0 : 3;
    }
    // A name that matches no case gets its own status, so a misspelt one is not taken for a
    // success.
    return 99;
}

struct FaultScratch : public ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_fault_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // "old" in this text is what the edit case replaces by "new", and the copy's source holds
        // the same "new text" that the edit produces. The texts of the three have to stay in step
        // with FaultCase.
        std::ofstream(dir + "/f.cfg") << "old text\n";
        std::ofstream(dir + "/src") << "new text\n";
        std::ofstream(dir + "/victim") << "victim\n";
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    fault::Env Base() const
    {
        // The paths are a list separated by a colon: the directory itself and whatever lies in it.
        // The directory is needed too, because syncing it is one of the calls looked for. The log
        // of the calls lies in the same directory, and Leftovers leaves it out.
        return {{"T_DIR", dir}, {"KAVEL_FAULT_PATHS", dir + ":" + dir + "/*"},
                {"KAVEL_FAULT_LOG", dir + "/.calls"}};
    }
    // Names in the directory other than the fixture's (temporaries left behind).
    std::string Leftovers() const
    {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename();
            if (n != "f.cfg" && n != "src" && n != "victim" && n != ".calls")
                names += n + " ";
        }
        return names;
    }
};

}  // namespace

TEST(FaultChild, Entry)
{
    // Runs only as the child of a test below (KAVEL_FAULT_CASE names the case).
    const char* name = getenv("KAVEL_FAULT_CASE");
    // In an ordinary run of the test program the variable is not set, and this test passes without
    // doing anything. As a child it ends the process with the status of the case, so gtest's own
    // ending does not alter it.
    if (name == nullptr)
        return;
    fflush(nullptr);
    _exit(FaultCase(name, getenv("T_DIR")));
}

TEST_F(FaultScratch, EveryReplacementWritesSyncsRenamesAndSyncsTheDirectory)
{
    for (const char* c : {"write", "copy", "edit"}) {
        SCOPED_TRACE(c);
        // The round before left the new text in the file, so the old one is written again. The log
        // of calls is deleted as well, since the order is to be checked for this child alone.
        std::ofstream(dir + "/f.cfg") << "old text\n";
        unlink((dir + "/.calls").c_str());
        ASSERT_EQ(fault::RunChild(c, Base()), 0);
        EXPECT_EQ(fault::Slurp(dir + "/f.cfg"), "new text\n");
        EXPECT_TRUE(fault::Durable(fault::ReadLog(dir + "/.calls"), dir + "/f.cfg"));
    }
}

TEST_F(FaultScratch, AFailingStepLeavesTheOldFileWholeAndNoTemporary)
{
    // Each row lets one step fail for the names that match the pattern. The one for syncing asks
    // for at least one character behind "f.cfg", so it picks the temporary file, whose name is
    // longer, while the one for renaming ends with the target's own name.
    const struct { const char* var; const char* value; } faults[] = {
        {"KAVEL_FAULT_WRITE", "1:ENOSPC:*/f.cfg*"},
        {"KAVEL_FAULT_WRITE", "1:EIO:*/f.cfg*"},
        {"KAVEL_FAULT_FSYNC", "1:EIO:*/f.cfg?*"},
        {"KAVEL_FAULT_RENAME", "1:EIO:*/f.cfg"},
    };
    for (const char* c : {"write", "copy", "edit"})
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(c) + " " + f.var + "=" + f.value);
            std::ofstream(dir + "/f.cfg") << "old text\n";
            fault::Env env = Base();
            env.push_back({f.var, f.value});
            // Only a status other than 0 is asked for: a routine may report the failure to its
            // caller, which gives 3, or end the process itself, as the editing routines do when
            // they cannot open a file.
            EXPECT_NE(fault::RunChild(c, env), 0);
            EXPECT_EQ(fault::Slurp(dir + "/f.cfg"), "old text\n");
            EXPECT_EQ(Leftovers(), "");
        }
}

TEST_F(FaultScratch, ANamePlantedJustBeforeTheCreationIsNeverFollowed)
{
    // The editing copy has a fixed name beside the edited file; the log a
    // fixed name in a shared directory.  Whatever is planted at that name
    // after its removal and before the creation must not be written through.
    const struct { const char* kase; const char* name; } cases[] = {
        {"edit", "f.cfgout"},
        {"log", "setup.log"},
    };
    for (const auto& c : cases)
        for (const char* plant : {"link", "fifo", "hardlink"}) {
            SCOPED_TRACE(std::string(c.kase) + " " + plant);
            std::ofstream(dir + "/f.cfg") << "old text\n";
            std::ofstream(dir + "/victim") << "victim\n";
            // The two files are a handshake. The child stops just before it creates the file at
            // this path and leaves the note; the test then plants its entry and makes the go file,
            // and the child continues. Both are deleted first, or those of the round before would
            // let this one run on too early.
            std::string at = dir + "/" + c.name, note = dir + "/.note", go = dir + "/.go";
            unlink(note.c_str());
            unlink(go.c_str());
            fault::Env env = Base();
            env.push_back({"KAVEL_FAULT_PAUSE", std::string("1:") + at});
            env.push_back({"KAVEL_FAULT_PAUSE_NOTE", note});
            env.push_back({"KAVEL_FAULT_PAUSE_GO", go});
            pid_t pid = fault::StartChild(c.kase, env);
            ASSERT_TRUE(fault::WaitForNote(note));
            std::string v = dir + "/victim";
            if (!strcmp(plant, "link"))
                ASSERT_EQ(symlink(v.c_str(), at.c_str()), 0);
            else if (!strcmp(plant, "fifo"))
                ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            else
                ASSERT_EQ(link(v.c_str(), at.c_str()), 0);
            std::ofstream(go) << "";
            // Success and failure are both allowed here, since a routine may start again or give
            // up. What must hold either way is that the victim keeps its text and its mode; the
            // mode is looked at because the log is given 0666, which through a hard link would
            // reach the victim.
            int rc = fault::Wait(pid);
            EXPECT_EQ(fault::Slurp(v), "victim\n");
            struct stat st;
            ASSERT_EQ(lstat(v.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u) << "the victim's mode changed";
            if (rc == 0 && !strcmp(c.kase, "log")) {
                // made afresh as a plain file of its own
                ASSERT_EQ(lstat(at.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
                EXPECT_EQ(fault::Slurp(at), "mine\n");
            }
            if (!strcmp(c.kase, "edit")) {
                // The edited file must agree with the status: new after a success, and still whole
                // and old after a failure.
                EXPECT_EQ(fault::Slurp(dir + "/f.cfg"), rc == 0 ? "new text\n" : "old text\n");
            }
            unlink(at.c_str());
        }
}

// ===========================================================================
// Exact bounds of the file names: the safe replacement's path (its
// temporary name must fit beside it) and the editing routines' names.
// ===========================================================================

TEST_F(FaultScratch, FileNameBoundsItselfOneInsideOneOutside)
{
    // A path of n characters: the directory, "./" steps, a name.
    auto PathOf = [&](size_t n) {
        // Each "./" makes the path two characters longer without leading anywhere else, so a path
        // of any length can name a file in the one directory. The loop stops with 10 or 11
        // characters to go, which the name fills. n has to be larger than the length of the
        // directory's path, or the subtraction would wrap around.
        std::string p = dir + "/";
        while (p.size() + 2 + 10 <= n)
            p += "./";
        p += std::string(n - p.size(), 'n');
        return p;
    };
    // SafeReplaceBegin: the temporary is the path, the infix and "XXXXXX~";
    // paths are taken while that name and its NUL leave a byte of the
    // 4096 to spare.
#ifdef SAFE_TEMP_INFIX
    const size_t maxPath = 4088 - sizeof SAFE_TEMP_INFIX;
#else
    const size_t maxPath = 4088 - sizeof ".";
#endif
    // sizeof counts the infix with its NUL. The path, the infix, the 7 characters of "XXXXXX~" and
    // a NUL may take 4095 bytes together, so the path can have 4095 - (sizeof - 1) - 8 = 4088 -
    // sizeof characters. The three lengths are one below that bound, the bound and one above it.
    for (size_t n : {maxPath - 1, maxPath, maxPath + 1}) {
        SCOPED_TRACE(n);
        std::string p = PathOf(n);
        ASSERT_EQ(p.size(), n);
        int err = SafeReplaceWrite(p.c_str(), "x", 1, 0644, -1);
        EXPECT_EQ(err, n <= maxPath ? 0 : ENAMETOOLONG) << strerror(err);
        if (err == 0) {
            EXPECT_EQ(fault::Slurp(p), "x");
        }
        unlink(p.c_str());
    }
    // The editing routines: the copy's name (the edited name and "out")
    // holds 127 characters, so the edited file's name at most 124.
    for (size_t n : {123u, 124u, 125u}) {
        SCOPED_TRACE(n);
        // n counts the whole name with ".cfg", so the base is four characters shorter. At 124 the
        // copy's name with "out" has 127 characters and just fits; at 125 it would have 128.
        std::string base = PathOf(n - 4);   // and ".cfg"
        std::ofstream(base + ".cfg") << "old text\n";
        // A name that is too long ends the process with status 1, so each edit runs in a child.
        // Status 3 would mean that the routine returned a failure, which neither outcome expects.
        pid_t pid = fork();
        if (pid == 0)
            _exit(FileChange(base.c_str(), "cfg", "old", "new") == 0 ? 0 : 3);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), n <= 124 ? 0 : 1);   // a name too long ends the edit
        EXPECT_EQ(fault::Slurp(base + ".cfg"), n <= 124 ? "new text\n" : "old text\n");
        unlink((base + ".cfg").c_str());
    }
}

// The command buffer of SysCmdP: 511 characters run, 512 are refused (a
// command cut at its buffer would be another command).
TEST(UtilsBounds, SysCmdPCommandLengthItselfOneInsideOneOutside)
{
    for (size_t n : {510u, 511u, 512u}) {
        // Blanks behind "true" make the command longer without changing what it does, so the
        // length alone decides. For 510 the string is "true" and 506 blanks.
        std::string cmd = "true" + std::string(n - 4, ' ');
        EXPECT_EQ(SysCmdP(0, "%s", cmd.c_str()), n <= 511 ? 0 : -1) << n;
    }
}
