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
    // Set by SetUp once mkdtemp has succeeded; the path helpers below build on it.
    std::string dir;

    void SetUp() override
    {
        // mkdtemp overwrites the trailing X characters in place, so this has to be a writable
        // array, and it holds the real directory name after the call.
        char tmpl[] = "/tmp/t_utils_edit_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The two streams are globals that outlive a test, and a failed ASSERT can end a test
        // while they are still open. Setting them to NULL after closing keeps the next TearDown
        // from closing the same stream twice.
        if (pIn != NULL) {
            fclose(pIn);
            pIn = NULL;
        }
        if (pOut != NULL) {
            fclose(pOut);
            pOut = NULL;
        }
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Plain concatenation, so a name may itself hold a slash, as "d/x" does.
    std::string Path(const std::string &name) const { return dir + "/" + name; }

    // Binary mode stores the text byte for byte. The stream is closed when the function returns,
    // so the contents have reached the file before the edit under test opens it.
    void Write(const std::string &name, const std::string &text) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f << text;
    }
    // A missing file also reads as "", so a test that expects empty contents needs a second check,
    // such as Entries or Inode, to tell the two apart.
    std::string Read(const std::string &name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // lstat looks at the name itself and does not follow a link, so a symbolic link left at the
    // copy's name counts as existing.
    bool Exists(const std::string &name) const
    {
        struct stat st;
        return lstat(Path(name).c_str(), &st) == 0;
    }
    // Tells a replaced file from an untouched one: the copy exists beside the original before
    // taking its name, so the two have different inode numbers. A missing file gives 0.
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
        // directory_iterator returns names in no specified order; sorting lets tests compare
        // against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- the operations, one table of cases ---------------------------------

struct EditCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char *name;
    const char *before;
    // Gets the full path without extension and hands back the edit's return code, where 0 means
    // success.
    std::function<int(const char *base)> edit;  // edits file "f" (no extension)
    const char *after;
};

// GoogleTest finds this function by its name and argument type when it prints a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const EditCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string PrintCase(const ::testing::TestParamInfo<EditCase> &info)
{
    return info.param.name;
}

class EditOperations : public EditFiles, public ::testing::WithParamInterface<EditCase> {};

// Runs once per table row. The empty extension makes "f" the edited file and "f.out" its copy.
TEST_P(EditOperations, EditsTheFileAndRemovesTheCopy)
{
    const EditCase &c = GetParam();
    Write("f", c.before);
    std::string base = Path("f");
    EXPECT_EQ(c.edit(base.c_str()), 0);
    EXPECT_EQ(Read("f"), c.after);
    EXPECT_FALSE(Exists("f.out"));
    // Comparing the whole listing also catches leftovers under a name other than "f.out".
    EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
}

// Character codes are given as decimal, 0x hexadecimal or 0 octal text; -23 matches byte 0xE9
// because 233 - 256 = -23. The number passed to FileDelLine is how many matching lines to spare:
// with 2, "drop 1" and "drop 2" stay and "drop 3" goes. Pairs are matched by depth: in
// DelLinePairNested two BEGIN lines open, two END lines close them, and the third END has no
// partner and stays.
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
                     // The template is a local array because the insert routines may write to it;
                     // a string literal must not be modified.
                     char t[] = "> ";
                     return FileInsert(b, "", t);
                 },
                 "> a\n> b\n"},
        EditCase{"InsertNumbered", "a\nb\nc\n",
                 [](const char *b) {
                     // The marker expands to a five-digit counter that starts at 0 and grows by
                     // one per line.
                     char t[] = "%#0. ";
                     return FileInsert(b, "", t);
                 },
                 "00000. a\n00001. b\n00002. c\n"},
        EditCase{"InsertNumberedFromSecondLine", "a\nb\nc\n",
                 [](const char *b) {
                     char t[] = "[%#1]";
                     return FileInsert(b, "", t);
                 },
                 "a\n[00000]b\n[00001]c\n"},
        EditCase{"InsertWithStartValue", "a\nb\n",
                 [](const char *b) {
                     // %s7 starts the counter at 7 and is not itself inserted, so the first line
                     // prints 7 - 0 = 00007.
                     char t[] = "%s7%#0 ";
                     return FileInsert(b, "", t);
                 },
                 "00007 a\n00008 b\n"},
        EditCase{"InsertWholeLine", "a\nb\n",
                 [](const char *b) {
                     // A template ending in a line feed puts its text on a line of its own before
                     // each input line.
                     char t[] = "# %#0\n";
                     return FileInsert(b, "", t);
                 },
                 "# 00000\na\n# 00001\nb\n"},
        EditCase{"InsertLeavesOtherPercentSigns", "a\n",
                 [](const char *b) {
                     // Percent signs outside the two markers are copied literally, so the template
                     // must not reach a printf-style function as its format. "%s" counts as a
                     // start marker when digits follow it.
                     char t[] = "%d %s %n ";
                     return FileInsert(b, "", t);
                 },
                 "%d %s %n a\n"},
        EditCase{"SearchInsertNumbersMatchingLines", "x 1\nother\nx 2\nx 3\n",
                 [](const char *b) {
                     // The counter advances on matching lines alone: "other" gets no text and uses
                     // up no number.
                     char t[] = "%#0:";
                     return FileSearchInsert(b, "", t, "x");
                 },
                 "00000:x 1\nother\n00001:x 2\n00002:x 3\n"},
        EditCase{"SearchInsertSkipsBelowStart", "x 1\nother\nx 2\nx 3\n",
                 [](const char *b) {
                     // Counting starts at 1 with threshold 2: "x 1" has 1 and is skipped, "x 2"
                     // has 2 and prints 2 - 2 = 00000, "x 3" prints 00001.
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
    // A neighbour without the extension shows that the edit picks its file by base name plus
    // extension.
    Write("conf", "untouched\n");
    std::string base = Path("conf");
    EXPECT_EQ(FileChange(base.c_str(), "ini", "1", "2"), 0);
    EXPECT_EQ(Read("conf.ini"), "a=2\n");
    EXPECT_EQ(Read("conf"), "untouched\n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"conf", "conf.ini"}));
}

TEST_F(EditFiles, EmptyFileStaysEmptyAndIsReplaced)
{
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
        // The contents are empty before and after, so the inode number is what shows that a
        // replacement took place.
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
    // The empty text shows that the operation is rejected even when there is no line to process.
    for (const char *text : {"key=value\n", ""}) {
        Write("f", text);
        ino_t before = Inode("f");
        EXPECT_EQ(FileDelFormat(base.c_str(), "", "x", "="), 1);
        EXPECT_EQ(Read("f"), text);
        EXPECT_EQ(Inode("f"), before);
        EXPECT_EQ(Entries(), std::vector<std::string>{"f"});
    }
}

TEST_F(EditFiles, NumberStartMarkerIsRemovedFromTheCallersTemplate)
{
    Write("f", "a\n");
    // %s12 is cut out of the caller's own array, leaving "<%#10>", and the inserted number is 12 -
    // 10 = 00002. A caller that reuses the array therefore loses its start value.
    char tmpl[] = "<%s12%#10>";
    std::string base = Path("f");
    EXPECT_EQ(FileInsert(base.c_str(), "", tmpl), 0);
    EXPECT_STREQ(tmpl, "<%#10>");
    EXPECT_EQ(Read("f"), "<00002>a\n");
}

TEST_F(EditFiles, LongLinesAreEditedInPiecesOf510)
{
    // 600 characters: the first piece holds 510, the second 90 and the line feed
    std::string line(505, 'a');
    // 505 + 5 = 510, so these are the last characters of the first piece.
    line += "XXXXX";  // ends the first piece
    line += std::string(85, 'b') + "YYYYY\n";
    Write("f", line);
    std::string base = Path("f");

    char tmpl[] = "%#0|";
    EXPECT_EQ(FileInsert(base.c_str(), "", tmpl), 0);
    // The number counts pieces, not lines, so one long line receives the template twice.
    std::string expected = "00000|" + line.substr(0, 510) + "00001|" + line.substr(510);
    EXPECT_EQ(Read("f"), expected);

    // a pattern in the second piece only drops that piece
    Write("f", line);
    EXPECT_EQ(FileDelLine(base.c_str(), "", 0, "YYYYY"), 0);
    // The line feed belonged to the dropped piece, so the remaining text ends without one.
    EXPECT_EQ(Read("f"), line.substr(0, 510));
}

TEST_F(EditFiles, CopyKeepsThePermissionBits)
{
    Write("run.sh", "echo old\n");
    // Write creates files without execute bits, so a copy made with default permissions could not
    // end up as 0750.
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
    // An edit that opened the copy's name through this link would overwrite "victim".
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
    // Longer than the new contents, so bytes left over from a copy that was not truncated would
    // show up in "f".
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
    // Opening a directory for reading succeeds on Linux and the first read fails. The edit has to
    // tell that error from an ordinary end of file, or an empty copy would take the directory's
    // place.
    EXPECT_NE(FileChange(base.c_str(), "", "a", "b"), 0);
    EXPECT_EQ(Read("d/x"), "inside\n");
    EXPECT_FALSE(Exists("d.out"));
}

using EditFilesDeathTest = EditFiles;

TEST_F(EditFilesDeathTest, MissingFileEndsTheProcess)
{
    std::string base = Path("missing");
    // EXPECT_EXIT runs the call in a child process and matches its exit code and error output.
    // Changes on disk remain visible to the checks that follow.
    EXPECT_EXIT(FileChange(base.c_str(), "", "a", "b"), ::testing::ExitedWithCode(1),
                "can't open file, .*missing");
    EXPECT_FALSE(Exists("missing.out"));
}

TEST_F(EditFilesDeathTest, CopyThatCannotBeMadeEndsTheProcess)
{
    // a directory in the way of the copy: the file stays as it was
    Write("f", "old\n");
    ASSERT_EQ(mkdir(Path("f.out").c_str(), 0755), 0);
    // With an entry inside, the directory cannot be removed by unlink or rmdir, so the way stays
    // blocked.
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
    // Gives 10 * 11 + 90 * 12 + 100 * 13 = 2490 bytes, well over the limit, and "new" is as long
    // as "old", so the copy would need the same size.
    for (int i = 0; i < 200; i++)
        text += "line " + std::to_string(i) + " old\n";
    Write("f", text);
    std::string base = Path("f");
    // Runs in the child process, so the ignored signal and the lowered limit, which an ordinary
    // process cannot raise again, do not affect later tests.
    auto editWithLimit = [&] {
        // By default this signal kills the process at the first write past the limit; when it is
        // ignored, the write fails with an error that the edit can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &lim);
        int rc = FileChange(base.c_str(), "", "old", "new");
        // 7 marks an edit that returned non-zero, distinct from the 1 with which the edits exit
        // when a file cannot be opened.
        exit(rc == 0 ? 0 : 7);
    };
    EXPECT_EXIT(editWithLimit(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(Read("f"), text);
    // The partial copy must be gone as well.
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
    // Here the copy's name is the file's name with "out" appended and no dot, unlike the "f.out"
    // of the edits above. An empty extension adds no dot to the file's name either.
    for (const Names &n : {Names{"txt", "data.txt", "data.txtout"}, Names{"", "data", "dataout"}}) {
        Write(n.file, "one\ntwo\n");
        std::string base = Path("data");
        // Also sets the globals pIn, pOut, Fn and FnOut; the returned stream is pOut itself.
        FILE *out = OpenIOFiles(base.c_str(), n.ext);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, pOut);
        EXPECT_STREQ(Fn, Path(n.file).c_str());
        EXPECT_STREQ(FnOut, Path(n.copy).c_str());
        ASSERT_NE(pIn, nullptr);
        char line[64];
        // fgets keeps the line feed, so the format string adds none.
        while (fgets(line, sizeof(line), pIn) != NULL)
            fprintf(pOut, "[%s", line);
        EXPECT_TRUE(Exists(n.copy));
        // Takes no arguments: it works on the state left by OpenIOFiles, so that call has to come
        // first and the copy has to be complete.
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
    // Opens a second pair without finishing the first. The globals now refer to "b", and "a" keeps
    // its contents because its copy never replaced it.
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
    // Separators are dropped and the next letter is capitalised, the rest turned to lower case.
    // Characters before the first letter are skipped, so "12345" gives an empty name. Later digits
    // stay but do not start a word: "80g" keeps its small g.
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
    // Uncut, the name would have 100 * 4 = 400 characters; 255 leaves 63 whole words and "Wor".
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 8), "WordWord");
}

}  // namespace edit_test
