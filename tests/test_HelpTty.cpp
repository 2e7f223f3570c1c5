// Tests of the help viewer's navigation and its terminal help menu
// (html.h, HelpTty.h), the menu driven through piped standard input.
#include "scratch.h"
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HelpTty.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "html.h"
#include "utils.h"

namespace {

// Puts the viewer's global variables back to their empty values and releases nothing. SetUp and
// TearDown both call it, so a test starts with no loaded file, no history and position 0, whatever
// the test before it left. HtmlPageCols is not covered here; a test that changes it sets it back
// itself.
void ResetViewer()
{
    for (auto &f : aFile)
        f = nullptr;
    FileIndex = 0;
    CurrentFile = 0;
    pCurrentPage = nullptr;
    HistoryI = 0;
    TargetPos = 0;
    flBuildingFile = 0;
}

// The pages of a file in list order. A node's item is the page itself, unlike in Links below,
// where it is the address of a pointer.
std::vector<HtmlPage *> Pages(HtmlFile *f)
{
    std::vector<HtmlPage *> v;
    for (ListNode *n = f->pages.pHead; n; n = n->pNext)
        v.push_back((HtmlPage *)n->pItem);
    return v;
}

std::vector<HtmlLink *> Links(HtmlPage *p)
{
    std::vector<HtmlLink *> v;
    // The node's item points to a pointer to the link, hence the extra dereference. The vector
    // holds the page's own link records, so a change the viewer makes to one shows through it.
    for (ListNode *n = p->links.pHead; n; n = n->pNext)
        v.push_back(*(HtmlLink **)n->pItem);
    return v;
}

// The help files of a test live in a scratch directory of their own.
class Help : public ::testing::Test {
protected:
    // Absolute paths, as dir lies under /tmp. dir stays empty until mkdtemp has succeeded, and
    // TearDown relies on that.
    std::string dir, first, second;

    void SetUp() override
    {
        ResetViewer();
        std::string tmpl_s = ScratchTemplate("t_HelpTty_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        first = dir + "/first.html";
        second = dir + "/second.html";
        Write(first,
              "<html><head><title>Start</title></head><body>\n"
              "<p>Welcome. See <a href=\"#second\">Second</a>, <a href=\"#details\">Details</a>\n"
              "and <a href=\"" + second + "\">Other</a>.</p>\n"
              "</body></html>\n"
              "<html page=\"second\"><head><title>Second</title></head><body>\n"
              "<p>Second page</p><p>more</p>\n"
              "<p><a name=\"details\">Details</a>: here</p>\n"
              "<p><a href=\"#contents\">Start again</a> <a href=\"missing.html\">Missing</a></p>\n"
              "</body></html>\n");
        Write(second,
              "<html><head><title>Other</title></head><body><p>Other file</p>"
              "<p><a href=\"first.html#second\">Back to second</a></p></body></html>\n");

        pToolPath = (char *)KAVEL_BINARY_DIR;
        if (!pDrvCoreDB)
            pDrvCoreDB = DbTOpen(KAVEL_BINARY_DIR "/db/en_US/CoreString.qdb", 0);
    }

    void TearDown() override
    {
        ResetViewer();
        std::string cmd = "rm -rf '" + dir + "'";
        // With an empty dir the setup failed before a directory existed, and there is nothing to
        // remove.
        if (!dir.empty()) {
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    // Returns void because ASSERT_NE needs that. A failed assertion leaves just this function, not
    // the test that called it.
    static void Write(const std::string &path, const std::string &text)
    {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text.c_str(), fp);
        fclose(fp);
    }

    // The link of the current page whose target is given.
    static HtmlLink *LinkTo(const std::string &target)
    {
        // Compares the target as written in the page, not a resolved path. The null check comes
        // first because std::string must not be compared with a null pointer.
        for (HtmlLink *l : Links(pCurrentPage))
            if (l->target && target == l->target)
                return l;
        // ADD_FAILURE instead of an ASSERT, since this function returns a value. The test is
        // marked as failed but goes on with a null link.
        ADD_FAILURE() << "no link to " << target;
        return nullptr;
    }

    // Runs the help menu in a child process with the given input on its
    // standard input and returns what it printed.  Its exit status goes to
    // *status.
    std::string RunChild(const std::string &input, void (*body)(const char *), int *status)
    {
        // Input and output go through files in the scratch directory, not pipes, so neither side
        // can block on a full pipe.
        std::string in = dir + "/input", out = dir + "/output";
        Write(in, input);
        // Empties the stdio buffers before the fork. Otherwise the child would inherit unwritten
        // test output and flush it into its own output file.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int fi = open(in.c_str(), O_RDONLY);
            int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 90 tells a failed open from a run of the menu. _exit skips the exit handlers
            // and buffers inherited from the test program.
            if (fi < 0 || fo < 0)
                _exit(90);
            dup2(fi, 0);
            dup2(fo, 1);
            setenv("TERM", "dumb", 1);
            // A menu that hangs is ended by SIGALRM after 60 seconds. WIFEXITED is then false in
            // the caller, and waitpid below does not wait for ever.
            alarm(60);
            body(first.c_str());
            // _exit does not flush stdio, so without this line the buffered end of the output
            // would be lost.
            fflush(stdout);
            _exit(0);
        }
        waitpid(pid, status, 0);
        std::string text;
        // If the output file cannot be opened the result is an empty string; the caller sees the
        // cause in *status.
        if (FILE *fp = fopen(out.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
                text.append(buf, n);
            fclose(fp);
        }
        return text;
    }
};

// Reads a message straight from the catalog, so that menu labels can be compared with their
// source.
std::string Catalog(int set, int number)
{
    char *t = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, set, number);
    std::string s = t ? t : "";
    // The fetch can hand back the shared buffer pErrBuf, which must not be released. The text is
    // copied into s before the memory goes.
    if (t != pErrBuf)
        PutMem(t);
    return s;
}

// Right after HtmlHelp the history is empty and the first page is shown, so each of these calls
// returns 0 and moves nothing. A step of 0 counts as no move too.
TEST_F(Help, BackAndContentsDoNothingOnTheFirstPage)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    HtmlPage *start = pCurrentPage;
    EXPECT_EQ(TtyHelpBack(), 0);
    EXPECT_EQ(TtyHelpContents(), 0);
    EXPECT_EQ(HtmlSetHistory(-1), 0);
    EXPECT_EQ(HtmlSetHistory(0), 0);
    EXPECT_EQ(pCurrentPage, start);
    EXPECT_EQ(HistoryI, 0);
}

TEST_F(Help, JumpsToPagesAndAnchorsAndBack)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    HtmlFile *f = aFile[0];
    auto pages = Pages(f);
    ASSERT_EQ(pages.size(), 2u);
    HtmlPage *start = pCurrentPage;
    ASSERT_EQ(start, pages[0]);

    // a "#" and the name of a page
    TargetPos = 99;
    ProcessLink(LinkTo("#second"));
    EXPECT_EQ(pCurrentPage, pages[1]);
    // TargetPos was set to 99 above, so the 0 here comes from the jump and is not a leftover.
    EXPECT_EQ(TargetPos, 0);
    EXPECT_EQ(HistoryI, 1);

    // back
    EXPECT_EQ(TtyHelpBack(), 1);
    EXPECT_EQ(pCurrentPage, start);

    // a named anchor on the other page
    ProcessLink(LinkTo("#details"));
    // "#details" is no page name; it is found as a named anchor on the second page, and that page
    // becomes the current one.
    EXPECT_EQ(pCurrentPage, pages[1]);
    HtmlLink *anchor = nullptr;
    for (HtmlLink *l : Links(pages[1]))
        if (l->kind == LINK_NAME)
            anchor = l;
    ASSERT_NE(anchor, nullptr);
    // A jump to an anchor leaves the anchor's start in TargetPos, an offset into the page's image.
    // The 13 characters read from there are exactly "Details: here".
    EXPECT_EQ(TargetPos, anchor->start);
    EXPECT_EQ(std::string(pages[1]->image).substr(TargetPos, 13), "Details: here");
    EXPECT_FALSE(flBuildingFile);

    // "#contents" names the first page once the menu has shown it
    TtyHelpBuildMenuItems();
    // Building the menu keeps a name the page already has. The first page has none and gets
    // "contents" when the menu is built for it, so the link "#contents" finds it only after that.
    EXPECT_STREQ(pages[1]->name, "second");
    // Assigning the page directly records no history. The history therefore holds two entries
    // after the jumps to "#details" and "#contents", and the steps back below use up both.
    pCurrentPage = start;
    TtyHelpBuildMenuItems();
    EXPECT_STREQ(start->name, "contents");
    pCurrentPage = pages[1];
    ProcessLink(LinkTo("#contents"));
    EXPECT_EQ(pCurrentPage, start);

    // back goes the way it came
    EXPECT_EQ(HtmlSetHistory(-1), 1);
    EXPECT_EQ(pCurrentPage, pages[1]);
    EXPECT_EQ(HtmlSetHistory(-1), 1);
    EXPECT_EQ(pCurrentPage, start);
    EXPECT_EQ(HtmlSetHistory(-1), 0);
}

TEST_F(Help, BackReturnsAcrossFilesToThePositionLeft)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    HtmlPage *start = pCurrentPage;
    HtmlLink *other = LinkTo(second);
    // Stands in for the scrolling of the viewer. The jump must store 17 with the page it leaves,
    // and the step back must restore it, while the new page starts at 0.
    TargetPos = 17;                         // where the viewer shows the page
    ProcessLink(other);
    // FileIndex counts the loaded files, so the new file sits in aFile[FileIndex - 1], here slot
    // 1. CurrentFile is the slot of the file on show.
    ASSERT_EQ(FileIndex, 2);
    EXPECT_EQ(CurrentFile, 1);
    EXPECT_EQ(pCurrentPage, Pages(aFile[1])[0]);
    EXPECT_EQ(TargetPos, 0);
    EXPECT_EQ(HistoryI, 1);
    EXPECT_EQ(TtyHelpBack(), 1);
    EXPECT_EQ(CurrentFile, 0);
    EXPECT_EQ(pCurrentPage, start);
    EXPECT_EQ(TargetPos, 17);

    // loaded already: its first page, and back again
    ProcessLink(LinkTo("#second"));
    HtmlPage *secondPage = pCurrentPage;
    // The link belongs to the first page but is followed from the second. The history takes the
    // page on show, so the step back leads to secondPage and not to the page that holds the link.
    ProcessLink(other);
    EXPECT_EQ(CurrentFile, 1);
    EXPECT_EQ(HtmlSetHistory(-1), 1);
    EXPECT_EQ(CurrentFile, 0);
    EXPECT_EQ(pCurrentPage, secondPage);
    EXPECT_EQ(HtmlSetHistory(-1), 1);
    EXPECT_EQ(pCurrentPage, start);
    EXPECT_EQ(HtmlSetHistory(-1), 0);

    // a section of a file that is loaded already is jumped to, recorded once
    ProcessLink(other);
    ASSERT_EQ(HistoryI, 1);
    ProcessLink(LinkTo("first.html#second"));
    EXPECT_EQ(CurrentFile, 0);
    EXPECT_EQ(pCurrentPage, secondPage);
    // The jump changes both file and section but adds a single entry, from 1 to 2, so one step
    // back is enough to return to the other file.
    EXPECT_EQ(HistoryI, 2);
    EXPECT_EQ(HtmlSetHistory(-1), 1);
    EXPECT_EQ(CurrentFile, 1);
    // a link that fails records nothing
    ProcessLink(other);
    // The count is taken just before the failing jump, so the comparison below concerns that jump
    // alone.
    int before = HistoryI;
    testing::internal::CaptureStdout();
    HtmlLink missing{};
    missing.target = (char *)"missing-file.html";
    missing.kind = LINK_HREF;
    ProcessLink(&missing);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(HistoryI, before);
}

TEST_F(Help, RelativeLinkToAnotherFileFollowsItsSection)
{
    // Starts with the second file, so first.html is not loaded yet and takes slot 1. Its stored
    // name is the full path, built from the directory of the file with the link.
    ASSERT_EQ(HtmlHelp(second.c_str(), nullptr), 1);
    ProcessLink(LinkTo("first.html#second"));
    ASSERT_EQ(FileIndex, 2);
    EXPECT_EQ(std::string(aFile[1]->name), first);
    EXPECT_STREQ(pCurrentPage->name, "second");
}

TEST_F(Help, MissingFilesAndWebLinksLeaveThePage)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    // The missing link is on the second page, hence the jump there first.
    ProcessLink(LinkTo("#second"));
    HtmlPage *page = pCurrentPage;
    testing::internal::CaptureStdout();
    ProcessLink(LinkTo("missing.html"));
    HtmlLink web{};
    web.target = (char *)"http://example.com/x.html";
    web.kind = LINK_HREF;
    ProcessLink(&web);
    // A web address is treated like any other file name that cannot be read: the message repeats
    // the target as written, and page and file stay as they were.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in reading file missing.html\n"
              "Error in reading file http://example.com/x.html\n");
    EXPECT_EQ(pCurrentPage, page);
    EXPECT_EQ(CurrentFile, 0);
}

TEST_F(Help, HelpReportsFilesAndBuffersItCannotRead)
{
    // The three calls differ in their output. An unreadable file and a buffer without html each
    // print a message of their own, while a call with neither name nor buffer returns 0 silently.
    testing::internal::CaptureStdout();
    EXPECT_EQ(HtmlHelp((dir + "/none.html").c_str(), nullptr), 0);
    EXPECT_EQ(HtmlHelp("buffer.html", "no html here"), 0);
    EXPECT_EQ(HtmlHelp(nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in reading HTML file " + dir + "/none.html\n"
              "Error reading HTML buffer\n");
    // a constant buffer is parsed from a copy
    EXPECT_EQ(HtmlHelp("buffer2.html", "<html><body>in memory<br></body></html>"), 1);
    // The br element ends the line in the page text, which gives the newline.
    EXPECT_STREQ(pCurrentPage->image, "in memory\n");
}

TEST_F(Help, HundredAndFirstJumpIsNotRecorded)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    // From the second jump on the target is the page already shown, and such a jump is recorded as
    // well. The name works here without its "#".
    for (int i = 0; i < 101; i++)
        GoToTarget("second");
    EXPECT_EQ(HistoryI, HTML_HISTORY_MAX);
    int steps = 0;
    // HtmlSetHistory returns 0 once the history is used up, so the number of steps is the number
    // of entries that were kept.
    while (HtmlSetHistory(-1))
        steps++;
    EXPECT_EQ(steps, HTML_HISTORY_MAX);
}

TEST_F(Help, FollowingAPosition)
{
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    HtmlLink *link = LinkTo("#second");
    HtmlPage *start = pCurrentPage;
    // While this flag is set, a position inside a link must not be followed.
    flBuildingFile = 1;
    HtmlProcessLink(link->start);
    EXPECT_EQ(pCurrentPage, start);         // nothing while a file is being built
    flBuildingFile = 0;
    // A link covers the positions from start up to, but not including, end. So end misses it, and
    // start + 1 hits it.
    HtmlProcessLink(link->end);             // just behind it
    EXPECT_EQ(pCurrentPage, start);
    HtmlProcessLink(link->start + 1);
    EXPECT_STREQ(pCurrentPage->name, "second");
    EXPECT_EQ(TargetPos, 0);                // the jump to the page set it last
}

// The menu array is the page text, one item for each href link, then the five fixed items and an
// item with a null text as its end. With three links the bars are at 4 and 5, exit, contents and
// back at 6 to 8, and the end at 9.
TEST_F(Help, PageWithThreeLinksGivesThreeChoices)
{
    ASSERT_NE(pDrvCoreDB, nullptr);
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    char *title = TtyHelpBuildMenuItems();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(std::string(title), "Kavel Help");
    EXPECT_EQ(HelpMenu.pTitle, title);
    EXPECT_EQ(HelpMenu.pItems, HelpMenuItems);
    EXPECT_EQ(HelpMenu.Flags, 0x1C1);
    EXPECT_EQ(HelpMenu.TitleAlign, 1);

    TextMenuItem *it = HelpMenuItems;
    EXPECT_EQ(it[0].Type, ITEM_TEXT);
    // Compares pointers: the item uses the page's own image and not a copy, so the text lives as
    // long as the page does.
    EXPECT_EQ(it[0].pText, pCurrentPage->image);
    const char *labels[] = {"Second", "Details", "Other"};
    for (int i = 1; i <= 3; i++) {
        EXPECT_STREQ(it[i].pText, labels[i - 1]);
        EXPECT_EQ(it[i].Type, ITEM_ACTION);
        EXPECT_EQ(it[i].HotKey, i);
        EXPECT_EQ(it[i].pfnAction, &TtyHelpGotoLink);
        // The item carries its link in pUserData, which lets one action function serve all the
        // link choices.
        EXPECT_EQ(((HtmlLink *)it[i].pUserData)->kind, LINK_HREF);
    }
    EXPECT_EQ(it[4].Type, ITEM_COLUMNBAR);
    EXPECT_EQ(it[4].Value.n, 1);
    EXPECT_EQ(it[5].Type, ITEM_COLUMNBAR);
    EXPECT_EQ(it[5].Value.n, 3);
    struct {
        int number, type, key;
    } fixed[] = {{150, ITEM_EXIT, 'e'}, {151, ITEM_ACTION, 'c'}, {152, ITEM_ACTION, 'b'}};
    // Each label is checked against the catalog here and against its wording below, so both a
    // wrong message number and a changed text show up.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(std::string(it[6 + i].pText), Catalog(20, fixed[i].number));
        EXPECT_EQ(it[6 + i].Type, fixed[i].type);
        EXPECT_EQ(it[6 + i].HotKey, fixed[i].key);
    }
    EXPECT_STREQ(it[6].pText, "~e Exit Help");
    EXPECT_STREQ(it[7].pText, "~c Contents");
    EXPECT_STREQ(it[8].pText, "~b Back");
    EXPECT_EQ(it[7].pfnAction, &TtyHelpContents);
    EXPECT_EQ(it[8].pfnAction, &TtyHelpBack);
    EXPECT_EQ(it[9].pText, nullptr);

    // the second page: the named anchor is no choice, the two links are
    ProcessLink((HtmlLink *)it[1].pUserData);
    // HelpMenuItems is filled again in place, so the link had to be read from the old items before
    // this call. With two links the bars move to 3 and 4 and the end to 1 + 2 + 5 = 8.
    TtyHelpBuildMenuItems();
    it = HelpMenuItems;
    EXPECT_EQ(it[0].pText, pCurrentPage->image);
    EXPECT_STREQ(it[1].pText, "Start again");
    EXPECT_STREQ(it[2].pText, "Missing");
    EXPECT_EQ(it[3].Type, ITEM_COLUMNBAR);
    EXPECT_EQ(it[8].pText, nullptr);
}

// Checks the fixed items in their own table, then that a missing title or a missing name makes
// TtyHtmlHelp return without printing or loading anything.
TEST_F(Help, FixedItemsAndNothingWithoutNameOrTitle)
{
    EXPECT_STREQ(pHelpTitle, "");
    EXPECT_EQ(flGeneratedHelp, 0);
    struct {
        int type, value, key;
    } rows[] = {{ITEM_COLUMNBAR, 1, 0}, {ITEM_COLUMNBAR, 3, 0}, {ITEM_EXIT, 0, 'e'},
                {ITEM_ACTION, 0, 'c'}, {ITEM_ACTION, 0, 'b'}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(HelpCommonItems[i].Type, rows[i].type) << i;
        EXPECT_EQ(HelpCommonItems[i].Value.n, rows[i].value) << i;
        EXPECT_EQ(HelpCommonItems[i].HotKey, rows[i].key) << i;
    }
    EXPECT_EQ(HelpCommonItems[5].pText, nullptr);

    testing::internal::CaptureStdout();
    TtyHtmlHelp(first.c_str(), nullptr, nullptr);
    TtyHtmlHelp(nullptr, nullptr, "Help");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(FileIndex, 0);

    // a new session starts with an empty history
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    GoToTarget("#second");
    EXPECT_EQ(HistoryI, 1);
    // Opening the same file again empties the history and shows its first page, and FileIndex
    // stays at 1 instead of growing to 2.
    ASSERT_EQ(HtmlHelp(first.c_str(), nullptr), 1);
    EXPECT_EQ(HistoryI, 0);
    EXPECT_EQ(pCurrentPage, Pages(aFile[0])[0]);
    EXPECT_EQ(FileIndex, 1);
}

// Has the signature RunChild expects of its body, and runs in the child process.
void RunHelp(const char *file)
{
    TtyHtmlHelp(file, nullptr, "Help");
}

TEST_F(Help, MenuRunsFromStandardInput)
{
    // 1: the second page; b: back; 1 again; c: contents; e: exit
    int status = 0;
    // Five input lines give five screens: the start page, then one after each of the first four
    // keys. The e leaves the menu without another screen.
    std::string out = RunChild("1\nb\n1\nc\ne\n", RunHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    std::vector<std::string> seen;
    // Lists the pages in the order they were printed, each known by words found on that page
    // alone. The search takes the nearer match and goes on one character behind it, so it moves
    // forward until neither text is left.
    for (size_t pos = 0;;) {
        size_t a = out.find("Welcome.", pos), b = out.find("Second page", pos);
        if (a == std::string::npos && b == std::string::npos)
            break;
        if (b == std::string::npos || (a != std::string::npos && a < b)) {
            seen.push_back("first");
            pos = a + 1;
        } else {
            seen.push_back("second");
            pos = b + 1;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "first", "second", "first"}))
        << out;
    EXPECT_NE(out.find("Kavel Help"), std::string::npos);
    EXPECT_NE(out.find(" 1) Second"), std::string::npos) << out;
    EXPECT_NE(out.find(" 3) Other"), std::string::npos) << out;
    EXPECT_NE(out.find("e) Exit Help"), std::string::npos) << out;
    EXPECT_NE(out.find("c) Contents"), std::string::npos) << out;
    EXPECT_NE(out.find("b) Back"), std::string::npos) << out;
}

// The screens a run printed, each from its form feed on.
std::vector<std::string> Screens(const std::string &out)
{
    std::vector<std::string> v;
    // Output before the first form feed belongs to no screen and is dropped. The last screen runs
    // to the end of the output.
    for (size_t at = out.find('\f'); at != std::string::npos;) {
        size_t next = out.find('\f', at + 1);
        v.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return v;
}

// The page text of a screen: the lines between the title and the choices
// (the rows of link choices, or the status line when there are none).
std::string TextOf(const std::string &screen)
{
    size_t from = 0;
    for (int i = 0; i < 3 && from != std::string::npos; i++)
        from = screen.find('\n', from) + 1;      // form feed, title, empty line
    std::string rest = screen.substr(from);
    // the page's title, kept at the top of every screen
    const std::string pinned = std::string(38, ' ') + "Long\n\n";
    if (rest.compare(0, pinned.size(), pinned) == 0)
        rest.erase(0, pinned.size());
    for (size_t at = 0; at < rest.size(); at = rest.find('\n', at) + 1) {
        size_t p = at;
        if (p < rest.size() && rest[p] == ' ')
            p++;
        size_t digits = p;
        while (digits < rest.size() && isdigit((unsigned char)rest[digits]))
            digits++;
        const bool choice = digits > p && rest.compare(digits, 2, ") ") == 0;
        const bool status = rest.compare(at, 6, "lines ") == 0 || rest.compare(at, 4, " e) ") == 0;
        if (choice || status)
            return rest.substr(0, at);
        if (rest.find('\n', at) == std::string::npos)
            break;
    }
    return rest;
}

void RunLongHelp(const char *file)
{
    // Sets the terminal size through the environment. This runs in the child, so the other tests
    // do not see it.
    setenv("LINES", "16", 1);
    setenv("COLUMNS", "80", 1);
    std::string name = file;
    // RunChild passes the path of first.html; the part behind the last slash is exchanged, which
    // gives long.html in the same directory.
    name.replace(name.rfind('/') + 1, std::string::npos, "long.html");
    TtyHtmlHelp(name.c_str(), nullptr, "Help");
}

TEST_F(Help, LongPageIsShownAScreenAtATime)
{
    std::string page = "<html><head><title>Long</title></head><body>"
                       "<p><a href=\"#end\">To the end</a> and <a href=\"#none\">nowhere</a></p><pre>";
    for (int i = 1; i <= 40; i++)
        page += "row " + std::to_string(i) + "\n";
    page += "</pre><p><a name=\"end\">End mark</a> of the page</p></body></html>";
    Write(dir + "/long.html", page);

    // Return, Return, p, t, 1 (the anchor), b (back), n at the top, e
    int status = 0;
    std::string out = RunChild("\n\np\nt\n1\nb\nn\ne\n", RunLongHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    auto screens = Screens(out);
    ASSERT_EQ(screens.size(), 8u) << out;
    for (const std::string &s : screens) {
        int rows = 0;
        for (char c : s)
            rows += c == '\n';
        EXPECT_LE(rows, 15) << s;           // a screenful, the prompt on the 16th row
    }
    auto firstRow = [](const std::string &text) {
        size_t at = text.find("row ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 4));
    };
    auto lastRow = [](const std::string &text) {
        size_t at = text.rfind("row ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 4));
    };
    // the first screen: the links of its lines, the keys that move on
    std::string first = TextOf(screens[0]), second = TextOf(screens[1]), third = TextOf(screens[2]);
    EXPECT_NE(first.find("<To the end> and <nowhere>"), std::string::npos) << screens[0];
    // several choices to a row
    EXPECT_NE(screens[0].find("\n 1) To the end  2) nowhere\n"), std::string::npos) << screens[0];
    EXPECT_NE(screens[0].find("<Return> next screen, /text search, q quit: "), std::string::npos)
        << screens[0];
    EXPECT_EQ(screens[0].find("p previous screen"), std::string::npos) << screens[0];
    // the next screens go on where the one before ended, without its links
    EXPECT_EQ(second.find("To the end"), std::string::npos) << second;
    EXPECT_EQ(screens[1].find(" 1) To the end"), std::string::npos) << screens[1];
    EXPECT_EQ(firstRow(second), lastRow(first) < 0 ? 1 : lastRow(first) + 1) << first << second;
    EXPECT_GE(lastRow(second) - firstRow(second), 5) << second;
    EXPECT_EQ(firstRow(third), lastRow(second) + 1) << second << third;
    EXPECT_NE(screens[1].find("<Return> next screen, p previous screen, t top, /text search, q quit: "),
              std::string::npos)
        << screens[1];
    // the page's title stays on the screens below it
    EXPECT_EQ(screens[1].find("Long"), screens[1].find("\n\n") + 2 + 38) << screens[1];
    // p: the screen before; t: the top
    EXPECT_EQ(TextOf(screens[3]), second);
    EXPECT_EQ(TextOf(screens[4]), first);
    // an anchor shows the page from its line; back returns to the position left
    EXPECT_EQ(TextOf(screens[5]).substr(0, 21), "End mark of the page\n") << screens[5];
    EXPECT_EQ(screens[5].find("<Return> next screen"), std::string::npos) << screens[5];
    EXPECT_EQ(TextOf(screens[6]), first);
    EXPECT_EQ(TextOf(screens[7]), second);
}

// The pager's position line, its search, the message of a link that leads
// nowhere (until the next key) and q.
// A page laid out again at a new width (the terminal changed) is the same
// page as one laid out at that width from the start: the same text, its
// links and anchors where the text has them, each listed once.
TEST_F(Help, PageLaidOutAgainAtANewWidth)
{
    std::string page = "<html><head><title>Wide</title></head><body><p>";
    // Enough words to wrap at any of the tested widths. The list and the table bring in layouts
    // that depend on the width in other ways than a plain paragraph.
    for (int i = 0; i < 30; i++)
        page += "word" + std::to_string(i) + " alpha beta gamma ";
    page += "(<a href=\"#end\">the end</a>) and a table:</p><ul><li>item one two three "
            "four five six seven eight nine ten eleven twelve</li></ul>"
            "<table border cellpadding=8><tr><td>cell one two three</td>"
            "<td>cell four five six seven</td></tr></table>"
            "<p><a name=\"end\">End</a> here.</p></body></html>";
    // Loads the page from a file named after the width. HtmlPageCols must be set before HtmlHelp,
    // which lays the page out while loading it.
    auto fresh = [&](int cols) {
        std::string name = dir + "/wide" + std::to_string(cols) + ".html";
        Write(name, page);
        HtmlPageCols = cols;
        EXPECT_EQ(HtmlHelp(name.c_str(), nullptr), 1);
        return pCurrentPage;
    };
    HtmlPage *shown = fresh(79);
    ASSERT_NE(shown, nullptr);
    // Remembers the slot of the page under test, because each later call of fresh makes another
    // page the current one.
    const int file = CurrentFile;
    EXPECT_EQ(HtmlPageLayoutCols(shown), 79);
    const std::vector<HtmlLink *> records = Links(shown);
    ASSERT_EQ(records.size(), 2u);
    // Goes narrower twice, back to the first width and then wider, so a trace left by an earlier
    // layout would show in a later one.
    for (int cols : {49, 30, 79, 131}) {
        SCOPED_TRACE(cols);
        CurrentFile = file;
        pCurrentPage = shown;
        HtmlPageCols = cols;
        HtmlRelayoutPage(aFile[file]);
        EXPECT_EQ(HtmlPageLayoutCols(shown), cols);
        EXPECT_EQ(HtmlOverWideLines(shown), 0);
        // The very same link records in the same order: laying out again moves their positions and
        // neither adds nor replaces a link.
        EXPECT_EQ(Links(shown), records);
        const std::string again = shown->image;
        // Copies the values of the links, not the pointers, so the comparison uses what this
        // layout gave, whatever loading the other page does in between.
        std::vector<HtmlLink> placed;
        for (HtmlLink *l : records)
            placed.push_back(*l);
        HtmlPage *other = fresh(cols);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(again, other->image);
        EXPECT_EQ(shown->lineCount, other->lineCount);
        const std::vector<HtmlLink *> expected = Links(other);
        ASSERT_EQ(expected.size(), placed.size());
        for (size_t i = 0; i < placed.size(); i++) {
            EXPECT_EQ(placed[i].start, expected[i]->start);
            EXPECT_EQ(placed[i].end, expected[i]->end);
            EXPECT_EQ(placed[i].kind, expected[i]->kind);
        }
        // the anchor leads to its text in the new layout
        CurrentFile = file;
        // fresh has made the other page current, and GoToTarget searches from the current file and
        // page, so both are set back first.
        pCurrentPage = shown;
        GoToTarget("#end");
        EXPECT_EQ(again.compare((size_t)TargetPos, 3, "End"), 0);
    }
    // The width is global and ResetViewer does not touch it, so the later tests depend on this
    // line.
    HtmlPageCols = HTML_SCREEN_COLS - 1;
}

TEST_F(Help, PagerPositionSearchMessagesAndQ)
{
    std::string page = "<html><head><title>Long</title></head><body>"
                       "<p><a href=\"#none\">nowhere</a> <a href=\"gone.html\">gone</a></p><pre>";
    for (int i = 1; i <= 40; i++)
        page += "row " + std::to_string(i) + "\n";
    page += "</pre></body></html>";
    Write(dir + "/long.html", page);

    // a search, the next match twice, a search that fails, the top, the two
    // links, a key, q
    int status = 0;
    std::string out = RunChild("/ROW 3\nn\nn\n/nothing\nt\n1\n2\n\nq\n", RunLongHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    auto screens = Screens(out);
    ASSERT_EQ(screens.size(), 9u) << out;
    // the position: first and last line shown, the lines, the share read
    EXPECT_NE(screens[0].find("\nlines 1-7 of 44, 15%\n"), std::string::npos) << screens[0];
    auto firstText = [](const std::string &screen) {
        std::string t = TextOf(screen);
        return t.substr(0, t.find('\n'));
    };
    EXPECT_EQ(firstText(screens[1]), "row 3");
    EXPECT_NE(screens[1].find(", n next match"), std::string::npos) << screens[1];
    EXPECT_EQ(firstText(screens[2]), "row 30");
    EXPECT_EQ(firstText(screens[3]), "row 31");
    EXPECT_NE(screens[4].find("\nPattern not found: nothing\n"), std::string::npos) << screens[4];
    EXPECT_EQ(firstText(screens[4]), "row 31");
    EXPECT_NE(screens[6].find("\nTarget #none not found in long.html\n"), std::string::npos)
        << screens[6];
    // the message says why the file could not be read
    EXPECT_NE(screens[7].find("\nError in reading file gone.html: no such file\n"), std::string::npos)
        << screens[7];
    EXPECT_NE(screens[8].find("\nlines 8-13 of 44, 29%\n"), std::string::npos) << screens[8];
    EXPECT_EQ(screens[8].find("Error in reading"), std::string::npos) << screens[8];
    EXPECT_EQ(out.find('\f', out.rfind("Enter a number")), std::string::npos);   // q: no more screens
}

// The line commands through a pipe: the end and the start, a backward
// search for a regular expression that wraps past the start, n and N in
// their directions, an empty pattern that repeats the last, a pattern that
// is none; choices of the same label told apart by their targets.
TEST_F(Help, PagerLineCommandsEndsAndRegularExpressions)
{
    std::string page = "<html><head><title>Long</title></head><body>"
                       "<p><a href=\"a.html\">std</a> <a href=\"b.html\">std</a> "
                       "<a href=\"#x\">same</a> <a href=\"#y\">same</a></p><pre>";
    for (int i = 1; i <= 40; i++)
        page += "row " + std::to_string(i) + "\n";
    page += "</pre></body></html>";
    Write(dir + "/long.html", page);

    int status = 0;
    std::string out = RunChild("G\ng\n?ROW (2|39)$\nn\nN\n/\n/row (\nq\n", RunLongHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    auto screens = Screens(out);
    ASSERT_EQ(screens.size(), 8u) << out;
    auto firstText = [](const std::string &screen) {
        std::string t = TextOf(screen);
        return t.substr(0, t.find('\n'));
    };
    EXPECT_NE(screens[0].find(" 1) std (a.html)  2) std (b.html)  3) same (#x)  4) same (#y)\n"),
              std::string::npos) << screens[0];
    // G: the last line at the bottom of a full screen; g: the start
    EXPECT_NE(screens[1].find(" of 44, 100%\n"), std::string::npos) << screens[1];
    EXPECT_NE(TextOf(screens[1]).find("row 40\n"), std::string::npos) << screens[1];
    EXPECT_NE(screens[2].find("\nlines 1-"), std::string::npos) << screens[2];
    // ? from the top: wraps to the last match before the start, from the end
    EXPECT_EQ(firstText(screens[3]), "row 39") << screens[3];
    EXPECT_NE(screens[3].find("\nSearch hit the top, went on from the end\n"), std::string::npos)
        << screens[3];
    EXPECT_EQ(firstText(screens[4]), "row 2") << screens[4];     // n: on backward
    EXPECT_EQ(firstText(screens[5]), "row 39") << screens[5];    // N: forward
    // an empty pattern repeats the search, now forward: wraps from the end
    EXPECT_EQ(firstText(screens[6]), "row 2") << screens[6];
    EXPECT_NE(screens[6].find("\nSearch hit the end, went on from the top\n"), std::string::npos)
        << screens[6];
    EXPECT_NE(screens[7].find("\nNot a pattern: row ("), std::string::npos) << screens[7];
    EXPECT_EQ(firstText(screens[7]), "row 2") << screens[7];
}

// A screen of more links than its rows of choices can list: as many as
// fit, then the numbers of the others, which are chosen all the same.
TEST_F(Help, PagerListsTheRestOfManyChoicesByNumber)
{
    std::string page = "<html><head><title>Long</title></head><body><p>";
    for (int i = 1; i <= 150; i++)
        page += "<a href=\"#t" + std::to_string(i) + "\">l" + std::to_string(i) + "</a> ";
    page += "</p><p><a name=\"t100\">Target 100</a></p></body></html>";
    Write(dir + "/long.html", page);
    int status = 0;
    std::string out = RunChild("\n100\nq\n", RunLongHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    auto screens = Screens(out);
    ASSERT_EQ(screens.size(), 3u) << out;
    // one row of choices (a fifth of the rows), ending with the rest's numbers
    const std::string &second = screens[1];
    const size_t more = second.find(" more\n");
    ASSERT_NE(more, std::string::npos) << second;
    const size_t row = second.rfind('\n', more);
    const std::string choices = second.substr(row + 1, more - row + 5);
    EXPECT_LE(choices.size(), 80u) << choices;
    EXPECT_NE(choices.find("-126 more"), std::string::npos) << choices;
    EXPECT_NE(TextOf(second).find("<l126>"), std::string::npos) << second;
    // a number of the rest is a choice of the screen
    EXPECT_NE(TextOf(screens[2]).find("Target 100"), std::string::npos) << screens[2];
}

// A page whose charset is not known says so on the message line of its
// first screen, once: the next key takes it away.
TEST_F(Help, PagerTellsOfAnUnknownCharsetOnce)
{
    Write(dir + "/long.html", "<html><head><meta charset=\"x-unknown-35b\"><title>Long</title>"
                              "</head><body><p>caf\xC3\xA9</p></body></html>");
    int status = 0;
    std::string out = RunChild("\nq\n", RunLongHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    auto screens = Screens(out);
    ASSERT_EQ(screens.size(), 2u) << out;
    EXPECT_NE(screens[0].find("\nThe charset x-unknown-35b of long.html is not known: read as "
                              "UTF-8 or Latin-1\n"),
              std::string::npos) << screens[0];
    EXPECT_NE(screens[0].find("caf\xC3\xA9"), std::string::npos) << screens[0];
    EXPECT_EQ(screens[1].find("x-unknown-35b"), std::string::npos) << screens[1];
}

void RunMenuWithHelp(const char *file)
{
    // A menu with a single exit item; the row with the null text ends the list.
    static TextMenuItem items[] = {
        {"~q Quit", ITEM_EXIT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0,
         NULL, 0},
        {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, 0, 0, NULL, 0},
    };
    static TextMenu menu = {"Printer", 0, NULL, NULL, NULL, NULL, items, MENU_HELP};
    // Names the file the menu opens when its help key is pressed, so it has to be set before
    // RunMenu.
    pTtyHtmlName = file;
    RunMenu(&menu, NULL, 1);
}

TEST_F(Help, HelpKeyOfAMenuOpensTheViewer)
{
    // H opens help like h; e leaves help; q leaves the menu
    int status = 0;
    // The 2 picks the second link of the help page, "Details", which shows the other page from its
    // anchor on.
    std::string out = RunChild("H\n2\ne\nq\n", RunMenuWithHelp, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    size_t menu = out.find("Printer:");
    size_t help = out.find("Welcome.");
    size_t details = out.find("Details: here");
    // The last menu heading in the output. It must come after the help text, which shows that the
    // menu is drawn again when the viewer is left.
    size_t again = out.rfind("Printer:");
    ASSERT_NE(menu, std::string::npos) << out;
    ASSERT_NE(help, std::string::npos) << out;
    ASSERT_NE(details, std::string::npos) << out;
    EXPECT_LT(menu, help);
    EXPECT_LT(help, details);
    EXPECT_LT(details, again);
}

} // namespace
