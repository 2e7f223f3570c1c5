// Tests of the message catalog: language table, language choice, catalog
// opening, fetch modes, redirects, formatted output and conversions.
#include "scratch.h"
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Dbm.h"
#include "HelpTty.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "utils.h"

namespace fs = std::filesystem;
using Records = std::vector<std::pair<std::string, std::string>>;

// Gives a test a scratch directory of its own that is both the current directory and pToolPath, so
// bare names such as "t.conf" and the catalogs built by MakeCatalog belong to that test alone. The
// language choice, the table and the catalog handles are process-wide globals, so Reset clears
// them before and after the test.
class NlsTest : public ::testing::Test {
protected:
    std::string dir;
    std::string oldCwd;
    std::string oldLang;
    // Tells an unset LANG from an empty one. TearDown needs the difference to put the environment
    // back as it was.
    bool hadLang = false;

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer. tmpl
        // points into tmpl_s and is valid only as long as that string; dir keeps a copy.
        std::string tmpl_s = ScratchTemplate("t_nls_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        // Must be read before the change of directory below, since TearDown goes back to it.
        oldCwd = fs::current_path().string();
        fs::current_path(dir);
        const char *l = getenv("LANG");
        hadLang = l != nullptr;
        if (l)
            oldLang = l;
        // The path is a pool string owned through pToolPath. A test that swaps it first gives the
        // old one back with PutMem, and TearDown releases whichever is current.
        pToolPath = SaveStr_(dir.c_str());
        Reset();
    }
    void TearDown() override
    {
        // Closes the catalog handles while their directory still exists.
        Reset();
        if (hadLang)
            setenv("LANG", oldLang.c_str(), 1);
        else
            unsetenv("LANG");
        // Leaves the scratch directory before deleting it, so the process is not left with a
        // current directory that is gone.
        fs::current_path(oldCwd);
        fs::remove_all(dir);
        PutMem(pToolPath);
        pToolPath = nullptr;
    }
    /* Forget the chosen language, the table and the catalog handles. */
    void Reset()
    {
        // GetDesiredNLSLang keeps its first answer, so a test with several tables or LANG values
        // must pass through here between them or it would see the first choice again.
        pNLSLang = nullptr;
        pTransBuf = nullptr;
        DbTClose(pDrvCoreDB);
        DbTClose(pPrtHelpDB);
        // Cleared after closing because Reset runs repeatedly, within a test and again in
        // TearDown; a handle left here would be closed twice.
        pDrvCoreDB = nullptr;
        pPrtHelpDB = nullptr;
    }
    void WriteText(const std::string &name, const std::string &text)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the next line reads it. Binary mode keeps CR bytes as given.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    /* A catalog db/<lang>/<name>.qdb with the records (texts with their NUL). */
    void MakeCatalog(const std::string &lang, const std::string &name, const Records &recs)
    {
        // The records are put in first and the archive call must then succeed before the handle is
        // closed. An ASSERT that fails in here leaves only this helper; the calling test goes on.
        DbTHandle *h = DbTOpen((lang + "/" + name).c_str(), DBT_DEFER_WRITE);
        for (const auto &r : recs)
            ASSERT_EQ(1, DbmTPutRecord(h, r.first.c_str(), r.second.c_str(),
                                       (int)r.second.size() + 1));
        ASSERT_EQ(1, DbmTArchiveDb(h));
        DbTClose(h);
    }
    void SetLang(const char *value)
    {
        // A null value removes the variable, which the table treats as a case of its own,
        // different from setting it to some text.
        if (value)
            setenv("LANG", value, 1);
        else
            unsetenv("LANG");
    }
};

// Copies a pool string and gives it back, so an expectation can use the text without leaking it.
// Pass only results the caller owns: the shared pErrBuf and a key handed back by the key modes
// must not come through here.
static std::string Take(char *pool)
{
    std::string s = pool ? pool : "(null)";
    PutMem(pool);
    return s;
}

// ---- the language table --------------------------------------------------

TEST_F(NlsTest, TransFileIsNormalised)
{
    // In the normalised table a single blank follows each word, also the last one before a line
    // end. An "=" that starts a word is split off, so "=en" becomes "= en". A comment swallows its
    // own line end, which is why the second result has no newline at all.
    struct { const char *text, *want; } cases[] = {
        {"Default fr_FR\nfr_FR = fr_FR fr\n", "Default fr_FR \nfr_FR = fr_FR fr \n"},
        {"# comment\n  en_US\t=en C # trailing\n", "en_US = en C "},
        {"a=b c\n", "a=b c \n"},           /* "=" inside a word is ordinary */
        {"x = y\r\nz = w\r\n", "x = y z = w "},  /* a CR does not end the line */
        {"Default fr\n# no line end", "Default fr \n"},
    };
    for (const auto &c : cases) {
        WriteText("t.conf", c.text);
        EXPECT_EQ(c.want, Take(ParseTransFile("t.conf"))) << c.text;
    }
    WriteText("empty.conf", "");
    // An empty file counts as no table, the same as a missing one.
    EXPECT_EQ(nullptr, ParseTransFile("empty.conf"));
    EXPECT_EQ(nullptr, ParseTransFile("missing.conf"));
}

TEST_F(NlsTest, LongTablesAreCutAtTheBufferSize)
{
    std::string big;
    // A line of 28 bytes becomes 29 once normalised, because of the blank before its newline. The
    // loop stops at 715 lines, 20020 bytes, which would give a table of 20735 bytes if nothing
    // were cut.
    while (big.size() < 20000)
        big += "lang = value1 value2 value3\n";
    WriteText("big.conf", big);
    std::string t = Take(ParseTransFile("big.conf"));
    // The upper bound leaves room for the closing NUL. The lower bound proves that the table was
    // filled nearly to its end and not dropped or cut early.
    EXPECT_LE(t.size(), (size_t)NLS_TRANS_MAX - 1);
    EXPECT_GT(t.size(), (size_t)NLS_TRANS_MAX - 40);
}

TEST_F(NlsTest, LanguageIsChosenFromLangAndTable)
{
    const std::string frTable = "Default fr_FR\nfr_FR = fr_FR fr\n";
    // A line gives its first word when LANG matches one of the words behind the "=": "fr" finds
    // the line of fr_FR. A codeset suffix such as ".UTF-8" does not prevent the match. Without a
    // match the word after Default is taken literally, so "Default = fr_FR" yields "=", and
    // without a Default line the answer is en_US. An unset LANG is looked up as
    // ___LANG_NOT_SET___.
    struct { std::string table; const char *lang; const char *want; } cases[] = {
        {frTable, "fr", "fr_FR"},
        {frTable, "fr_FR", "en_US"},            /* caught first by the Default line */
        {"fr_FR = fr_FR fr\nDefault it_IT\n", "fr_FR", "fr_FR"},
        {"fr_FR = fr_FR fr\nDefault it_IT\n", "de", "it_IT"},
        {"fr_FR = fr_FR fr\nDefault it_IT\n", "fr_FR.UTF-8", "fr_FR"},
        {"fr_FR = fr_FR fr\nes_ES = es_ES es\n", "es", "es_ES"},
        {"fr_FR = fr_FR fr\nes_ES = es_ES es\n", "de", "en_US"},
        {"en_US = en\nxx_XX = x ___LANG_NOT_SET___\n", nullptr, "xx_XX"},
        {"Default = fr_FR\n", "de", "="},
    };
    for (const auto &c : cases) {
        // Without this the second case would still get the language chosen by the first.
        Reset();
        WriteText("trans.conf", c.table);
        SetLang(c.lang);
        EXPECT_STREQ(c.want, GetDesiredNLSLang()) << c.table << " LANG=" << (c.lang ? c.lang : "");
        /* Chosen once: later changes of LANG do not matter. */
        SetLang("fr");
        EXPECT_STREQ(c.want, GetDesiredNLSLang());
    }
}

TEST_F(NlsTest, WithoutTransConfTheEnglishCatalogHoldsTheTable)
{
    // First round: neither trans.conf nor a catalog exists, and the answer falls back to en_US.
    // The English core catalog is opened all the same while looking for the table, which leaves
    // pDrvCoreDB set.
    SetLang("es");
    EXPECT_STREQ("en_US", GetDesiredNLSLang());   /* no table at all */
    EXPECT_NE(nullptr, pDrvCoreDB);

    // Drops the handle and the language of the first round, so that the next call opens the
    // catalog made below.
    Reset();
    // Record 999_1 carries the table in its normalised form, with the blank before each newline.
    // LANG is still "es", which matches the es_ES line.
    MakeCatalog("en_US", "CoreString", {{"999_1", "es_ES = es es_ES \nDefault en_US \n"}});
    EXPECT_STREQ("es_ES", GetDesiredNLSLang());
    ASSERT_NE(nullptr, pDrvCoreDB);
    // A headed type shows that the file on disk was read; a catalog that does not exist would come
    // back as DBT_TYPE_NEW.
    EXPECT_EQ(DBT_TYPE_HEADED, pDrvCoreDB->dbType);
}

// ---- opening catalogs ------------------------------------------------------

TEST_F(NlsTest, MissingEnglishCatalogIsAnError)
{
    // LANG is left as the run inherited it: with this table a match on the Default line and no
    // match at all both end at en_US.
    WriteText("trans.conf", "Default en_US\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, NlsOpenDB("CoreString", 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("ERROR:  Could not open English database:  " + dir + "/db/en_US/CoreString.qdb\n",
              err);
}

TEST_F(NlsTest, MissingCatalogOfAnotherLanguageIsEmpty)
{
    // For a language other than English a missing catalog is no error. The caller gets an empty
    // new handle, and a fetch from it gives the id "1_1" although the English catalog does hold a
    // text for it.
    WriteText("trans.conf", "de_DE = de\n");
    SetLang("de");
    MakeCatalog("en_US", "CoreString", {{"1_1", "english"}});
    DbTHandle *h = NlsOpenDB("CoreString", 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(DBT_TYPE_NEW, h->dbType);
    EXPECT_EQ("1_1", Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 1, 1)));   /* no fall-back */
    DbTClose(h);
}

TEST_F(NlsTest, RelativeToolPathStillOpensByPath)
{
    WriteText("trans.conf", "Default en_US\n");
    fs::create_directory(dir + "/tool");
    fs::rename(dir + "/trans.conf", dir + "/tool/trans.conf");
    // The old pool string must go back before the pointer is overwritten. The catalog is made
    // after the switch, so writing and opening both work from the relative path.
    PutMem(pToolPath);
    pToolPath = SaveStr_("tool");
    MakeCatalog("en_US", "CoreString", {{"1_1", "found"}});
    DbTHandle *h = NlsOpenDB("CoreString", 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("found", Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 1, 1)));
    DbTClose(h);
}

// ---- fetching ---------------------------------------------------------------

class NlsFetchTest : public NlsTest {
protected:
    // Owned by this fixture and not stored in pDrvCoreDB, so Reset does not close it; TearDown
    // below does.
    DbTHandle *h = nullptr;
    void SetUp() override
    {
        // The base part comes first: it makes the directory and sets pToolPath, which WriteText
        // and MakeCatalog depend on.
        NlsTest::SetUp();
        WriteText("trans.conf", "Default en_US\n");
        // The gaps matter as much as the records: 25_2, 7_3 and 30_2 are absent for the tests of
        // missing texts, and 9_9 is longer than NLS_STRBUF_SIZE. The text of 30_44 has a single %i
        // like its English entry, so it is accepted as a format.
        MakeCatalog("en_US", "CoreString",
                    {{"25_1", "first"}, {"7_1", "ONE"}, {"7_2", "TWO"}, {"30_44", "count %i!"},
                     {"key.text", "by key"}, {"9_9", std::string(3000, 'L')}});
        h = NlsOpenDB("CoreString", 0);
        ASSERT_NE(nullptr, h);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the catalog is closed before the base class removes its
        // directory.
        DbTClose(h);
        NlsTest::TearDown();
    }
};

TEST_F(NlsFetchTest, FoundTextsInEveryMode)
{
    // The mode decides which arguments follow: NLS_FETCH_ID and NLS_FETCH_NEW take a set and a
    // number, the two key modes take one string. Without a destination a found text comes back as
    // a pool string to be released.
    EXPECT_EQ("first", Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 25, 1)));
    EXPECT_EQ("by key", Take(NlsFetchString(h, nullptr, NLS_FETCH_KEY, "key.text")));
    EXPECT_EQ("by key", Take(NlsFetchString(h, nullptr, NLS_FETCH_KEY2, "key.text")));
    EXPECT_EQ("first", Take(NlsFetchString(h, nullptr, NLS_FETCH_NEW, 25, 1)));
    char dest[64] = "old";
    // With a destination the found text is copied there and the same pointer is returned, so there
    // is nothing to release.
    EXPECT_EQ(dest, NlsFetchString(h, dest, NLS_FETCH_ID, 25, 1));
    EXPECT_STREQ("first", dest);
    EXPECT_EQ(dest, NlsFetchString(h, dest, NLS_FETCH_KEY, "key.text"));
    EXPECT_STREQ("by key", dest);
    EXPECT_EQ(dest, NlsFetchString(h, dest, NLS_FETCH_KEY2, "25_1"));
    EXPECT_STREQ("first", dest);
    /* mode 3 never uses the destination: always a new pool string */
    char keep[64] = "old";
    for (int number : {1, 1000}) {
        char *r = NlsFetchString(h, keep, NLS_FETCH_NEW, 25, number);
        EXPECT_NE(keep, r);
        EXPECT_STREQ("old", keep);
        EXPECT_EQ(number == 1 ? "first" : "25_1000", Take(r));
    }
}

TEST_F(NlsFetchTest, MissingTextsGiveTheirIdOrKey)
{
    EXPECT_EQ("25_1000", Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 25, 1000)));
    EXPECT_EQ("25_1000", Take(NlsFetchString(h, nullptr, NLS_FETCH_NEW, 25, 1000)));
    const char *key = "no.such.key";
    // A missing key comes back as the caller's own pointer, not as a copy. Hence the pointer
    // comparison, and no PutMem on the result.
    EXPECT_EQ(key, NlsFetchString(h, nullptr, NLS_FETCH_KEY, key));
    EXPECT_EQ(key, NlsFetchString(h, nullptr, NLS_FETCH_KEY2, key));
    char dest[64] = "old";
    // For a missing id the destination receives the id, but the returned string is still a pool
    // string the caller must release, unlike the result for a text that is found.
    char *r = NlsFetchString(h, dest, NLS_FETCH_ID, 25, 1000);
    EXPECT_STREQ("25_1000", dest);
    EXPECT_EQ("25_1000", Take(r));
    // Here the destination gets a copy of the key while the result is the key pointer itself.
    EXPECT_EQ(key, NlsFetchString(h, dest, NLS_FETCH_KEY, key));
    EXPECT_STREQ(key, dest);
    EXPECT_STREQ("Error", NlsFetchString(h, dest, 4, 25, 1));   /* no such mode */
}

TEST_F(NlsFetchTest, WithoutHandle)
{
    char dest[64] = "old";
    // With no handle the key modes give "Error", and so do the numeric modes when the set or the
    // number is 0. The destination keeps its old content, as the check after these calls shows.
    EXPECT_STREQ("Error", NlsFetchString(nullptr, dest, NLS_FETCH_KEY, "key.text"));
    EXPECT_STREQ("Error", NlsFetchString(nullptr, dest, NLS_FETCH_KEY2, "key.text"));
    EXPECT_STREQ("Error", NlsFetchString(nullptr, dest, NLS_FETCH_ID, 0, 1));
    EXPECT_STREQ("Error", NlsFetchString(nullptr, dest, NLS_FETCH_NEW, 25, 0));
    EXPECT_STREQ("old", dest);
    // The error text lives in one shared buffer, so this result is not passed to Take.
    char *shared = NlsFetchString(nullptr, nullptr, NLS_FETCH_KEY, "x");
    EXPECT_EQ(pErrBuf, shared);
    /* With a set and a number the lookup goes on and finds nothing. */
    EXPECT_EQ("25_1", Take(NlsFetchString(nullptr, nullptr, NLS_FETCH_ID, 25, 1)));
    EXPECT_EQ("25_1", Take(NlsFetchString(nullptr, nullptr, NLS_FETCH_NEW, 25, 1)));
}

TEST_F(NlsFetchTest, LongTextsAreWholeInModeThreeAndCutOtherwise)
{
    // Only NLS_FETCH_NEW returns the 3000 characters whole; the other mode stops at
    // NLS_STRBUF_SIZE - 1 to leave room for the NUL.
    EXPECT_EQ(std::string(3000, 'L'), Take(NlsFetchString(h, nullptr, NLS_FETCH_NEW, 9, 9)));
    EXPECT_EQ(std::string(NLS_STRBUF_SIZE - 1, 'L'),
              Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 9, 9)));
}

TEST_F(NlsFetchTest, FormattedOutput)
{
    FILE *f = tmpfile();
    // The three calls write without separators: the found text gives "count 3!", then the missing
    // 30_2 and the null handle give "Error" each. Formatted output thus prints "Error" for a
    // missing text where a fetch would give its id.
    Nlsfprintf(f, h, 30, 44, 3);
    Nlsfprintf(f, h, 30, 2, 3);
    Nlsfprintf(f, nullptr, 30, 44, 3);
    // A stream used for both writing and reading needs this repositioning between the two.
    rewind(f);
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ("count 3!ErrorError", std::string(buf, n));

    Nlssprintf(NlsBuf, h, 30, 44, 42);
    EXPECT_STREQ("count 42!", NlsBuf);
    char dest[32];
    Nlssprintf(dest, h, 30, 2, 42);
    EXPECT_STREQ("Error", dest);
    Nlssprintf(dest, nullptr, 30, 44, 42);
    EXPECT_STREQ("Error", dest);
}

// Whoever can write a catalog cannot make a program print with conversions
// the English entry does not have: the English text is printed instead, and
// the mismatch is told once per message.
TEST_F(NlsTest, CatalogTextsAreFormatsOnlyWithTheEnglishConversions)
{
    struct Case {
        const char *id;     /* 30_44: English "This text must be exactly %i characters long." */
        const char *text;   /* planted in the catalog */
        const char *shown;  /* printed with the argument 4 */
    };
    const std::string english = "This text must be exactly 4 characters long.";
    // A null third member means the English text is expected. Width and precision may differ:
    // "%8.3i" turns 4 into 004 and pads it to eight places. The number of conversions, their
    // letter, a length modifier, a position or a "*" may not, so even "%d" is refused for "%i".
    // "%%" counts as plain text. With no English entry, a text that has conversions is printed
    // untouched, while one without them is still formatted and "%%" becomes "%".
    const Case cases[] = {
        {"30_44", "Genau %i Zeichen", "Genau 4 Zeichen"},
        {"30_44", "%5i%% %-3i", nullptr},          /* two conversions for one */
        {"30_44", "%n%i", nullptr},
        {"30_44", "%i%n", nullptr},
        {"30_44", "%s", nullptr},
        {"30_44", "%d", nullptr},                  /* another letter */
        {"30_44", "%li", nullptr},
        {"30_44", "%1$i", nullptr},
        {"30_44", "%*i", nullptr},
        {"30_44", "%i %%n 100%%", "4 %n 100%"},
        {"30_44", "%8.3i", "     004"},
        {"7_7", "%s%n%p", "%s%n%p"},               /* no English entry: as it stands */
        {"7_7", "100%% sure", "100% sure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Reset();
        WriteText("trans.conf", "Default en_US\n");
        MakeCatalog("en_US", "CoreString", {{c.id, c.text}});
        DbTHandle *h = NlsOpenDB("CoreString", 0);
        ASSERT_NE(nullptr, h);
        // atoi stops at the underscore, so "30_44" gives set 30, and the text behind the
        // underscore gives number 44.
        int set = atoi(c.id), number = atoi(strchr(c.id, '_') + 1);
        std::string want = c.shown ? c.shown : english;
        testing::internal::CaptureStderr();
        Nlssprintf(NlsBuf, h, set, number, 4);
        EXPECT_EQ(want, std::string(NlsBuf));
        FILE *f = tmpfile();
        // The same message goes through the second output function, so both must agree on the text
        // and share the single warning.
        Nlsfprintf(f, h, set, number, 4);
        rewind(f);
        char buf[256] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        EXPECT_EQ(want, std::string(buf, n));
        std::string err = testing::internal::GetCapturedStderr();
        // At most one line and not exactly one: the mismatch is told once per message, so later
        // cases that use 30_44 again may print nothing.
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
        DbTClose(h);
    }
}

// A program's own message ids: once their English texts are registered,
// their catalog texts are formats only with the English conversions, as
// the core's are; an id of the core keeps the core's English text.
TEST_F(NlsTest, RegisteredEnglishTextsCheckAProgramsOwnMessages)
{
    // Static, so the table outlives this test; what is registered stays known for the rest of the
    // process. The entry with the null key ends it.
    static const NlsEnglishText mine[] = {
        {"71_1", "count %d"}, {"71_2", "%s of %s"}, {"30_44", "%s"}, {nullptr, nullptr}};
    // Two of the three entries are counted, because 30_44 already belongs to the core. This needs
    // a process in which 71_1 and 71_2 were not registered before.
    EXPECT_EQ(2, NlsRegisterEnglishTexts(mine));
    EXPECT_EQ(0, NlsRegisterEnglishTexts(mine)) << "registered twice";
    EXPECT_EQ(0, NlsRegisterEnglishTexts(nullptr));
    EXPECT_STREQ("count %d", NlsEnglishFor("71_1"));
    EXPECT_STRNE("%s", NlsEnglishFor("30_44"));
    // Each id has exactly one case that warns. As a mismatch is told once per message, a second
    // bad text for the same id would print no warning and could not be checked this way. "%s%n"
    // has the right number of conversions and fails on the second letter.
    const struct { const char *id, *text; int warned; const char *shown; } cases[] = {
        {"71_1", "Anzahl %d", 0, "Anzahl 3"},
        {"71_1", "%s", 1, "count 3"},
        {"71_2", "%s de %s", 0, "a de b"},
        {"71_2", "%s%n", 1, "a of b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.text);
        Reset();
        WriteText("trans.conf", "Default en_US\n");
        MakeCatalog("en_US", "CoreString", {{c.id, c.text}});
        DbTHandle *h = NlsOpenDB("CoreString", 0);
        ASSERT_NE(nullptr, h);
        int set = atoi(c.id), number = atoi(strchr(c.id, '_') + 1);
        testing::internal::CaptureStderr();
        // The arguments must have the types of the English format, as that is the one used after a
        // mismatch: an int for 71_1, two strings for 71_2.
        if (set == 71 && number == 1)
            Nlssprintf(NlsBuf, h, set, number, 3);
        else
            Nlssprintf(NlsBuf, h, set, number, "a", "b");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.shown, std::string(NlsBuf));
        if (c.warned) {
            EXPECT_NE(std::string::npos, err.find("the English text is used")) << err;
        } else {
            EXPECT_EQ("", err);
        }
        DbTClose(h);
    }
}

// The example's table of English texts is the example catalog's set 9.
#include "../examples/printer-setup/texts.h"
TEST(PrinterSetupTexts, AreTheCatalogSourceTexts)
{
    std::ifstream in(std::string(KAVEL_SOURCE_DIR) + "/examples/printer-setup/printer-setup.txt");
    std::map<std::string, std::string> source;
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        // Comparing from the first column keeps set 9 only; a key such as "19_1" does not pass.
        if (line.compare(0, 2, "9_") != 0 || tab == std::string::npos)
            continue;
        std::string text;
        for (size_t i = tab + 1; i < line.size(); i++) {
            // Only a backslash before "n" or another backslash is an escape here; any other pair
            // is copied unchanged. The increment below steps over the second character, so an
            // escaped backslash followed by "n" stays a backslash and an "n".
            if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '\\')) {
                text += line[++i] == 'n' ? '\n' : '\\';
                continue;
            }
            text += line[i];
        }
        source[line.substr(0, tab)] = text;
    }
    size_t n = 0;
    // Looking up a key the source lacks adds an empty entry, so it shows as a differing text here.
    // The count after the loop catches the opposite case, a source line that the table does not
    // have.
    for (const NlsEnglishText *e = PrinterSetupTexts; e->key; e++, n++)
        EXPECT_EQ(source[e->key], e->text) << e->key;
    EXPECT_EQ(source.size(), n);
}

TEST_F(NlsFetchTest, MenuConversionsAndTemplates)
{
    // The menu conversions take no handle and read the global one, so the fixture's handle is lent
    // to it for this test.
    pDrvCoreDB = h;
    const char *title = "title";
    NlsTtyMenuCvt(&title, 1);
    EXPECT_STREQ("first", title);
    TextMenuItem items[2] = {};
    // The two numbers are the first message number and how many items to convert, in set 25.
    // Starting at 1, the second item asks for 25_2, which is absent, and gets the id as its text.
    NlsTtyMenuItemCvt(items, 1, 2);
    NlsTtyMenuItemStateCvt(items, 1, 1);
    NlsTtyMenuItemPromptCvt(items, 2, 1);
    EXPECT_STREQ("first", items[0].pText);
    EXPECT_STREQ("25_2", items[1].pText);
    EXPECT_STREQ("first", items[0].pChoices);
    EXPECT_STREQ("25_2", items[0].pPrompt);

    char out[64];
    // Each %s takes the next number of set 7 and other conversions are copied without using one
    // up. The three %s therefore ask for 7_1, 7_2 and 7_3, and the last is absent and shows its
    // id.
    EXPECT_EQ(out, NlsGuiStrCvt("<%s|%d|%s|%s>", 7, out, sizeof out));
    EXPECT_STREQ("<ONE|%d|TWO|7_3>", out);
    // Six bytes hold "abONE" and the NUL exactly; the "cd" behind the inserted text is cut off.
    char tiny[6];
    NlsGuiStrCvt("ab%scd", 7, tiny, sizeof tiny);
    EXPECT_STREQ("abONE", tiny);
    // Takes the loan back: TearDown closes h itself, and Reset would otherwise close the same
    // handle again through the global.
    pDrvCoreDB = nullptr;
}

TEST(NlsCalcStrVal, SumsOfSignedBytes)
{
    // The first eight hex digits sum each byte times the square of its position from 1, the last
    // eight the plain bytes. For "abc" that is 97*1 + 98*4 + 99*9 = 1380 = 0x564, and 97 + 98 + 99
    // = 294 = 0x126.
    EXPECT_STREQ("0000056400000126", NlsCalcStrVal("abc"));
    EXPECT_STREQ("0000000000000000", NlsCalcStrVal(""));
    /* 0xFF counts as -1 in both sums; 'a' then adds 97 * 4 and 97. */
    EXPECT_STREQ("FFFFFFFFFFFFFFFF", NlsCalcStrVal("\xff"));
    // The literal is split because "\xffa" would be read as one longer hex escape. The sums are -1
    // + 388 = 387 = 0x183 and -1 + 97 = 96 = 0x60.
    EXPECT_STREQ("0000018300000060", NlsCalcStrVal("\xff" "a"));
}

// ---- redirects --------------------------------------------------------------

TEST(NlsRedirect, FindRedirectCutsTheText)
{
    // The texts are arrays and not literals because a hit is cut in place at the ".". The word
    // "redirect" is matched without regard to case.
    char t1[] = "see $$help.Redirect";
    EXPECT_STREQ("help", FindRedirect(t1));
    EXPECT_STREQ("see $$help", t1);
    char t2[] = "see $$help.other";
    // A marker followed by some other word is no redirect, and the text must stay whole.
    EXPECT_EQ(nullptr, FindRedirect(t2));
    EXPECT_STREQ("see $$help.other", t2);
    char t3[] = "no marker.redirect";
    EXPECT_EQ(nullptr, FindRedirect(t3));
    char t4[] = "$$a.b.redirect";
    EXPECT_EQ(nullptr, FindRedirect(t4));   /* the first "." decides */
}

TEST_F(NlsTest, CheckForRedirectReplacesTheText)
{
    // With no help catalog open the key is still returned, but the text stays as FindRedirect cut
    // it.
    char noCatalog[64] = "x $$topic.redirect";
    EXPECT_STREQ("topic", CheckForRedirect(noCatalog));
    EXPECT_STREQ("x $$topic", noCatalog);

    MakeCatalog("en_US", "PrtHelp", {{"topic", "The topic's text."}});
    // Stored in the global that CheckForRedirect reads; Reset closes it in TearDown.
    pPrtHelpDB = DbTOpen("en_US/PrtHelp", 0);
    char text[64] = "x $$topic.REDIRECT";
    // The result points into the shared TmpKey, so a caller that wants to keep the key should copy
    // it. The catalog text replaces the whole buffer, including the "x " before the marker.
    EXPECT_EQ(TmpKey, CheckForRedirect(text));
    EXPECT_STREQ("topic", TmpKey);
    EXPECT_STREQ("The topic's text.", text);

    // With a catalog open but no such record the text becomes the bare key, without the "$$" that
    // stays when there is no catalog.
    char other[64] = "$$absent.redirect";
    EXPECT_STREQ("absent", CheckForRedirect(other));
    EXPECT_STREQ("absent", other);

    char plain[64] = "nothing here";
    EXPECT_EQ(nullptr, CheckForRedirect(plain));
    EXPECT_STREQ("nothing here", plain);

    std::string longKey(100, 'k');
    std::string t = "$$" + longKey + ".redirect";
    std::vector<char> buf(t.begin(), t.end());
    // The range copied from the string has no NUL, so it is added by hand. The key of 100
    // characters is then expected cut to what TmpKey can hold.
    buf.push_back(0);
    EXPECT_EQ(std::string(NLS_TMPKEY_SIZE - 1, 'k'), CheckForRedirect(buf.data()));
}

// ---- catalogs made by qdbtool ----------------------------------------------

TEST_F(NlsTest, CatalogBuiltByQdbtoolIsRead)
{
    // The tab after the id is a real one and separates key and text. The doubled backslashes reach
    // the file as two-character escapes, which qdbtool has to turn into a newline and a tab.
    WriteText("src.txt", "# test catalog\n5_1\tLine one\\nline two\\tend\n30_42\tvon %i bis %i\n");
    fs::create_directories(dir + "/db/en_US");
    // The quotes keep a path with blanks as one argument for the shell.
    std::string cmd = "'" + std::string(KAVEL_BINARY_DIR) + "/tools/qdbtool' build '" + dir +
                      "/db/en_US/CoreString.qdb' '" + dir + "/src.txt'";
    ASSERT_EQ(0, system(cmd.c_str()));
    WriteText("trans.conf", "Default en_US\n");
    DbTHandle *h = NlsOpenDB("CoreString", 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(DBT_TYPE_HEADED, h->dbType);
    EXPECT_EQ("Line one\nline two\tend", Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 5, 1)));
    // The translated text has the same two %i as the English 30_42, so it is used as the format;
    // other conversions would bring out the English text.
    Nlssprintf(NlsBuf, h, 30, 42, 1, 9);
    EXPECT_STREQ("von 1 bis 9", NlsBuf);
    DbTClose(h);
}

TEST_F(NlsTest, BuildTreeCatalogHoldsTheLibraryMessages)
{
    // Switches from the scratch directory to the build tree, so the catalog built with the program
    // is read instead of one made by the test.
    PutMem(pToolPath);
    pToolPath = SaveStr_(KAVEL_BINARY_DIR);
    ASSERT_TRUE(fs::exists(std::string(KAVEL_BINARY_DIR) + "/trans.conf"));
    SetLang("en_US.UTF-8");
    EXPECT_STREQ("en_US", GetDesiredNLSLang());
    DbTHandle *h = NlsOpenDB("CoreString", DBT_NO_REFRESH);
    ASSERT_NE(nullptr, h);
    Nlssprintf(NlsBuf, h, 30, 22, "Kavel");
    EXPECT_STREQ("Kavel Help", NlsBuf);
    Nlssprintf(NlsBuf, h, 30, 42, 1, 255);
    EXPECT_STREQ("This text length must be from 1 to 255 characters long.", NlsBuf);
    // The text has one conversion and two arguments are passed; printf formats ignore the surplus
    // one.
    Nlssprintf(NlsBuf, h, 30, 44, 4, 4);
    EXPECT_STREQ("This text must be exactly 4 characters long.", NlsBuf);
    std::string table = Take(NlsFetchString(h, nullptr, NLS_FETCH_ID, 999, 1));
    // The catalog carries the language table as record 999_1, used when trans.conf is absent. The
    // blank before the newline marks the normalised form.
    EXPECT_NE(std::string::npos, table.find("Default en_US \n"));
    DbTClose(h);
}

// ===========================================================================
// Inputs that fuzzing found faults with.
// Language tables that the fuzzing of trans.conf found faults with
// (tests/fuzz/fuzz_transconf.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "utils.h"

namespace nlsutils_fuzz_test {

// A smaller fixture for ParseTransFile alone. It leaves the current directory unchanged, so the
// table is found through pToolPath.
class TransFuzz : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_nls_fuzz_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        pToolPath = SaveStr_(dir.c_str());
    }
    void TearDown() override
    {
        PutMem(pToolPath);
        pToolPath = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string Normalised(const std::string& conf)
    {
        std::ofstream(dir + "/trans.conf", std::ios::binary) << conf;
        char* t = ParseTransFile("trans.conf");
        // Keeps a refused table apart from one that was normalised to some text.
        std::string s = t ? t : "(none)";
        PutMem(t);
        return s;
    }
};

// Vertical tabs and form feeds end words like the other white space and
// are dropped between words; they used to start empty words without end,
// filling the table with blanks and losing everything behind them.
TEST_F(TransFuzz, VerticalTabAndFormFeedSeparateWords)
{
    // Only a newline produces a line end in the table, so in the first case the Default behind the
    // form feed stays on the same line.
    struct Case {
        const char* conf;
        const char* table;
    } cases[] = {
        {"fr_FR = fr_FR\v fr\fDefault en_US\n", "fr_FR = fr_FR fr Default en_US \n"},
        {"\f\ven_US = en_US\n", "en_US = en_US \n"},
        {"de_DE =\vde\f\fdeu\nDefault de_DE\n", "de_DE = de deu \nDefault de_DE \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.table, Normalised(c.conf)) << c.conf;
}

}  // namespace nlsutils_fuzz_test

// ===========================================================================
// The catalog sources against the ids the code uses: every id the code asks
// for (literally, through its enums, or as a base plus an index) has a
// source line, every source line is asked for, none twice, and the built
// catalog holds each text as the source gives it.
// ===========================================================================

#include <map>
#include <set>

namespace catalog_ids_test {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path &p)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // so callers check that they found something.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of a source line's escapes (\n \t \r \\ \0 \xHH).
std::string Unescape(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (t[i] != '\\' || i + 1 == t.size()) {
            out += t[i];
            continue;
        }
        char c = t[++i];
        // An unknown escape gives the character itself, which also covers the doubled backslash.
        // "\x" needs two more characters: "\x41" becomes "A" and the index skips the digits, while
        // a short "\x4" gives "x4".
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'r') out += '\r';
        else if (c == '0') out += '\0';
        else if (c == 'x' && i + 2 < t.size()) { out += (char)std::stoi(t.substr(i + 1, 2), nullptr, 16); i += 2; }
        else out += c;
    }
    return out;
}

// The empty string is not a number, so a key with nothing before or after its underscore is
// refused.
bool Digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }
// The cast matters because isalnum is undefined for negative values, which bytes above 127 can be
// where char is signed.
bool WordChar(char c) { return isalnum((unsigned char)c) || c == '_'; }

// The word (letters, digits, "_") at p, p moved past it and the blanks behind.
std::string WordAt(const std::string &s, size_t &p)
{
    // Gives an empty word and moves over blanks only when p is not at a word character; the
    // callers then fail their Digits or comma check.
    size_t b = p;
    while (p < s.size() && WordChar(s[p]))
        p++;
    std::string w = s.substr(b, p - b);
    while (p < s.size() && isspace((unsigned char)s[p]))
        p++;
    return w;
}

// Every place in the code where the text at `after` begins, parsed as
// "SET, NUMBER" with an optional "+ INDEX"; f(set, number, indexed).
template <class F> void EachId(const std::string &code, const std::string &after, F f)
{
    // For "ShowCat(20, 150 + i)" this calls f("20", "150", true), and for "ShowCat(30, 44)"
    // f("30", "44", false).
    for (size_t at = code.find(after); at != std::string::npos; at = code.find(after, at + 1)) {
        size_t p = at + after.size();
        while (p < code.size() && isspace((unsigned char)code[p]))
            p++;
        if (after == "pDrvCoreDB,") {   // NlsFetchString's "NULL, MODE," comes first
            // Looks ahead with a second index and moves p only once both words and their commas
            // have matched. A plain "pDrvCoreDB, 30, 44" is therefore still read from its first
            // number.
            size_t q = p;
            if (WordAt(code, q) == "NULL" && q < code.size() && code[q] == ',') {
                q++;
                while (q < code.size() && isspace((unsigned char)code[q])) q++;
                WordAt(code, q);
                if (q < code.size() && code[q] == ',') {
                    p = q + 1;
                    while (p < code.size() && isspace((unsigned char)code[p])) p++;
                }
            }
        } else if (after == "ShowKept(") {   // the kept text comes first
            WordAt(code, p);
            if (p >= code.size() || code[p] != ',') continue;
            p++;
            while (p < code.size() && isspace((unsigned char)code[p])) p++;
        }
        std::string set = WordAt(code, p);
        // Calls whose set is not written as a number are passed over, and so are declarations with
        // parameter names.
        if (!Digits(set) || p >= code.size() || code[p] != ',')
            continue;
        p++;
        while (p < code.size() && isspace((unsigned char)code[p]))
            p++;
        std::string number = WordAt(code, p);
        // The number may be digits, an enum name or a variable; the caller sorts these out.
        f(set, number, p < code.size() && code[p] == '+');
    }
}

// The number as a value of its own in the code (a table entry, a value
// given to a variable): between "= ? : , ( {" and "; , ) } :".
bool Literal(const std::string &code, const std::string &number)
{
    for (size_t at = code.find(number); at != std::string::npos; at = code.find(number, at + 1)) {
        // Looks at the nearest character on either side that is not a blank. For 25 the text "{25,
        // 3}" counts, while "125" does not because a digit stands before it.
        size_t b = at, e = at + number.size();
        while (b > 0 && code[b - 1] == ' ')
            b--;
        while (e < code.size() && code[e] == ' ')
            e++;
        if (b > 0 && strchr("=?:,({", code[b - 1]) && e < code.size() && strchr(";,)}:", code[e]))
            return true;
    }
    return false;
}

TEST(CatalogIds, SourcesAndTheIdsOfTheCodeAgree)
{
    const fs::path src = KAVEL_SOURCE_DIR;
    // the sources: key -> text, each key once
    std::map<std::string, std::string> keys;
    for (const auto &e : fs::directory_iterator(src / "catalog/core")) {
        if (e.path().extension() != ".txt")
            continue;
        std::istringstream in(ReadAll(e.path()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << e.path() << ": " << line;
            std::string key = line.substr(0, tab);
            size_t u = key.find('_');
            // Both halves must be plain digits, since the lookups build their keys from two
            // numbers.
            EXPECT_TRUE(u != std::string::npos && Digits(key.substr(0, u)) && Digits(key.substr(u + 1)))
                << e.path() << ": " << key;
            // One map serves all source files, so emplace also reports a key that two different
            // files define.
            EXPECT_TRUE(keys.emplace(key, Unescape(line.substr(tab + 1))).second)
                << key << " twice (" << e.path().filename() << ")";
        }
    }
    // Stops here if nothing was read; the comparisons below would say little about an empty set.
    ASSERT_FALSE(keys.empty());

    // the code: enum values, and every call that names a set and a number
    std::string code;
    // The code is joined into one string so that an enum from a header resolves calls in other
    // files. The newline added after a file keeps its last word from running into the first of the
    // next.
    for (const char *d : {"common", "installer", "examples", "tools"})
        for (const auto &e : fs::recursive_directory_iterator(src / d))
            if (e.path().extension() == ".cpp" || e.path().extension() == ".h")
                code += ReadAll(e.path()) + "\n";
    std::map<std::string, std::string> names;   // MSG_SAVE -> 201
    for (size_t at = code.find("MSG_"); at != std::string::npos; at = code.find("MSG_", at + 1)) {
        // Skips a hit in the middle of a longer identifier.
        if (at > 0 && WordChar(code[at - 1]))
            continue;
        size_t p = at;
        std::string name = WordAt(code, p);
        // Takes only definitions with a written number; a comparison with "==" is not one, and an
        // enumerator without a value gets no entry.
        if (p < code.size() && code[p] == '=' && code.compare(p, 2, "==") != 0) {
            p++;
            while (p < code.size() && isspace((unsigned char)code[p])) p++;
            std::string value = WordAt(code, p);
            if (Digits(value))
                names[name] = value;
        }
    }
    std::set<std::string> asked;
    std::map<std::string, std::string> bases;     // "20_150" for "20, 150 + i"
    for (const char *call : {"pDrvCoreDB,", "ShowCat(", "ShowKept(", "FetchMsg("})
        EachId(code, call, [&](const std::string &set, std::string number, bool indexed) {
            // Turns an enum name into its digits; number is a copy, so it can be replaced here.
            if (names.count(number))
                number = names[number];
            if (!Digits(number))
                return;   // a variable: the table it comes from is checked below
            // An indexed call proves only where its table begins, so the base is kept apart with
            // its set and the later entries are judged by their distance from it.
            if (indexed)
                bases[set + "_" + number] = set;
            else
                asked.insert(set + "_" + number);
        });
    // Guards against a search that no longer matches the calls and would let the test pass on
    // almost nothing.
    ASSERT_GT(asked.size(), 10u);
    std::set<std::string> problems;
    for (const std::string &k : asked)
        if (!keys.count(k))
            problems.insert("the code asks for " + k + ", no source has it");
    for (const auto &b : bases)
        if (!keys.count(b.first))
            problems.insert("the code's table starting at " + b.first + " has no source");

    // Every source line is asked for: by a call, as an entry of a table of
    // the code (its number written as a literal), or as base plus index.
    for (const auto &k : keys) {
        if (asked.count(k.first))
            continue;
        std::string set = k.first.substr(0, k.first.find('_'));
        long number = std::stol(k.first.substr(k.first.find('_') + 1));
        // Matches a table entry by its number alone, without its set.
        bool inTable = Literal(code, std::to_string(number));
        bool fromBase = false;
        for (const auto &b : bases) {
            long base = std::stol(b.first.substr(b.first.find('_') + 1));
            // A base covers sixteen numbers: 20_150 accounts for 20_150 to 20_165. A longer table
            // in the code needs a wider range here.
            fromBase = fromBase || (b.second == set && number >= base && number < base + 16);
        }
        if (!inTable && !fromBase)
            problems.insert(k.first + " is asked for by no code");
    }
    // Texts the code no longer asks for but the catalog keeps for programs of
    // earlier releases.
    const std::set<std::string> kept = {
        "25_271 is asked for by no code",  // the pick-many set value of old
    };
    // Gathers what is left into one text, so a single failure lists every disagreement.
    std::string unknown;
    for (const std::string &p : problems)
        if (!kept.count(p))
            unknown += "\n  " + p;
    EXPECT_EQ(unknown, "");
}

TEST_F(NlsTest, TheBuiltCatalogHoldsEverySourceTextAsItStands)
{
    // Reads the catalog of the build tree, as the scratch directory holds none.
    PutMem(pToolPath);
    pToolPath = SaveStr_(KAVEL_BINARY_DIR);
    SetLang("en_US.UTF-8");
    DbTHandle *h = NlsOpenDB("CoreString", DBT_NO_REFRESH);
    ASSERT_NE(nullptr, h);
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(fs::path(KAVEL_SOURCE_DIR) / "catalog/core")) {
        if (e.path().extension() != ".txt")
            continue;
        std::istringstream in(ReadAll(e.path()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // For a line starting "30_44" and a tab, u is 2 and tab is 5, so the number is the two
            // characters from index 3.
            size_t tab = line.find('\t'), u = line.find('_');
            int set = std::stoi(line.substr(0, u)), number = std::stoi(line.substr(u + 1, tab - u - 1));
            // A missing record comes back as its id and so fails the comparison. This mode cuts at
            // NLS_STRBUF_SIZE - 1 characters, so a longer source text would differ as well.
            char *got = NlsFetchString(h, nullptr, NLS_FETCH_ID, set, number);
            EXPECT_EQ(got ? std::string(got) : "(none)", Unescape(line.substr(tab + 1))) << line.substr(0, tab);
            PutMem(got);
            n++;
        }
    }
    // Makes sure the loop compared a real number of lines.
    EXPECT_GT(n, 10u);
    DbTClose(h);
}

}  // namespace catalog_ids_test
