// Tests of the help viewer's parser and text layout (html.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "MemMgr.h"
#include "html.h"
#include "utils.h"

namespace {

// Every test starts with no loaded files.
void ResetViewer()
{
    for (auto &f : aFile)
        f = nullptr;
    FileIndex = 0;
    CurrentFile = 0;
    pCurrentPage = nullptr;
    HistoryI = 0;
    TargetPos = 0;
}

class Html : public ::testing::Test {
protected:
    void SetUp() override { ResetViewer(); }
    void TearDown() override { ResetViewer(); }

    // Parses a text under a name of its own (the buffer is pool memory and
    // stays allocated, as the parser requires).
    HtmlFile *Load(const std::string &html)
    {
        static int n = 0;
        std::string name = "buffer-" + std::to_string(++n) + ".html";
        return ParseHtmlFile(name.c_str(), SaveStr_(html.c_str()));
    }
};

std::vector<HtmlPage *> Pages(HtmlFile *f)
{
    std::vector<HtmlPage *> v;
    for (ListNode *n = f->pages.pHead; n; n = n->pNext)
        v.push_back((HtmlPage *)n->pItem);
    return v;
}

std::vector<HtmlItem *> Items(List &l)
{
    std::vector<HtmlItem *> v;
    for (ListNode *n = l.pHead; n; n = n->pNext)
        v.push_back((HtmlItem *)n->pItem);
    return v;
}

std::vector<HtmlLink *> Links(HtmlPage *p)
{
    std::vector<HtmlLink *> v;
    for (ListNode *n = p->links.pHead; n; n = n->pNext)
        v.push_back(*(HtmlLink **)n->pItem);
    return v;
}

// The text runs of a page's body, in order.
std::vector<std::string> Runs(HtmlPage *p)
{
    std::vector<std::string> v;
    for (HtmlItem *i : Items(p->body))
        if (!i->tag)
            v.push_back((const char *)i->data);
    return v;
}

std::vector<std::string> Lines(const char *text)
{
    std::vector<std::string> v;
    std::string cur;
    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// ---- parser ----------------------------------------------------------------

TEST_F(Html, PageAttributesMakePages)
{
    HtmlFile *f = Load("<html page=\"one\"><body>first</body></html>\n"
                       "<html page=\"two\"><body>second</body></html>");
    ASSERT_NE(f, nullptr);
    auto pages = Pages(f);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_STREQ(pages[0]->name, "one");
    EXPECT_STREQ(pages[1]->name, "two");
    EXPECT_EQ(Runs(pages[0]), std::vector<std::string>{"first"});
    EXPECT_EQ(Runs(pages[1]), std::vector<std::string>{"second"});
    EXPECT_EQ(pCurrentPage, pages[0]);
    EXPECT_EQ(FileIndex, 1);
    EXPECT_EQ(CurrentFile, 0);
}

TEST_F(Html, WithoutPageAttributeOnePageWithoutName)
{
    HtmlFile *f = Load("<html><head><title>x</title></head><body>a</body></html>"
                       "<html><body>b</body></html>");
    ASSERT_NE(f, nullptr);
    auto pages = Pages(f);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]->name, nullptr);
    // the later html tag starts no page: its body adds to the first
    EXPECT_EQ(Runs(pages[0]), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Html, SkipPageIsLeftOut)
{
    HtmlFile *f = Load("<html SkipPage><body>hidden</body></HTML>"
                       "<html page=\"p\"><body>shown</body></html>");
    ASSERT_NE(f, nullptr);
    auto pages = Pages(f);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_STREQ(pages[0]->name, "p");
    EXPECT_EQ(Runs(pages[0]), std::vector<std::string>{"shown"});
}

TEST_F(Html, CharacterReferences)
{
    struct Case {
        const char *body;
        const char *run;
    } cases[] = {
        {"a &copy; b", "a \xA9 b"},
        {"a &COPY; b", "a &COPY; b"},      // names are case-sensitive
        {"&#65;", "A"},
        {"&#321;", "A"},                   // modulo 256
        {"x&quot;y&QUOT;", "x\"y\""},
        {"&nbsp;&supl;&yuml;", "\xA0\xB9\xFF"},
        {"&Agrave;&agrave;", "\xC0\xE0"},
        {"a &amp; b", "a &amp; b"},        // no amp: kept inside a run
        {"&amp;x", "amp;x"},               // an ampersand opening a run is dropped
        {"a &unknownname; b", "a &unknownname; b"},
    };
    for (const Case &c : cases) {
        ResetViewer();
        HtmlFile *f = Load(std::string("<html><body>") + c.body + "</body></html>");
        ASSERT_NE(f, nullptr) << c.body;
        EXPECT_EQ(Runs(pCurrentPage), std::vector<std::string>{c.run}) << c.body;
    }
}

TEST_F(Html, KeyTablesFollowTheNames)
{
    EXPECT_EQ(FindToken("nbsp;", HTMLKeys), 1);
    EXPECT_EQ(FindToken("supl;", HTMLKeys), 26);
    EXPECT_EQ(FindToken("yuml;", HTMLKeys), 96);
    EXPECT_EQ(HTMLChars[1], 160);
    EXPECT_EQ(HTMLChars[26], 185);
    EXPECT_EQ(HTMLChars[96], 255);
    EXPECT_EQ(HTMLKeySizes[1], 5);
    EXPECT_EQ(HTMLKeySizes[29], 7);    // frac14;
}

TEST_F(Html, WhiteSpaceRunsCollapse)
{
    HtmlFile *f = Load("<html><body>\n\n   one  two\t\t three\n\n\n    four\n</body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Runs(pCurrentPage), std::vector<std::string>{"one two\tthree\nfour\n"});
}

TEST_F(Html, EntityStartsARunAfterATag)
{
    HtmlFile *f = Load("<html><body><b>&copy;2026 Kavel</b></body></html>");
    ASSERT_NE(f, nullptr);
    auto items = Items(pCurrentPage->body);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_STREQ(items[0]->tag, "b");
    EXPECT_EQ(items[1]->tag, nullptr);
    EXPECT_STREQ((const char *)items[1]->data, "\xA9" "2026 Kavel");
    EXPECT_EQ(items[1]->dataLen, 11);
    EXPECT_STREQ(items[2]->tag, "/b");
}

TEST_F(Html, TagsKeepTheirNameAndAttributes)
{
    HtmlFile *f = Load("<html><body><font  size=2 color=red>x</font><P></body></html>");
    ASSERT_NE(f, nullptr);
    auto items = Items(pCurrentPage->body);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_STREQ(items[0]->tag, "font");
    EXPECT_STREQ((const char *)items[0]->data, " size=2 color=red");
    EXPECT_STREQ(items[2]->tag, "/font");
    EXPECT_STREQ((const char *)items[2]->data, "");
    EXPECT_STREQ(items[3]->tag, "P");
}

TEST_F(Html, AnchorInCapitalsWithHref)
{
    HtmlFile *f = Load("<html><body><A HREF=\"x.html#top\">Top</A>"
                       "<a name=\"here\"></a><a>none</a></body></html>");
    ASSERT_NE(f, nullptr);
    auto items = Items(pCurrentPage->body);
    ASSERT_GE(items.size(), 6u);
    HtmlLink *href = (HtmlLink *)items[0]->data;
    EXPECT_STREQ(href->target, "x.html#top");
    EXPECT_EQ(href->kind, LINK_HREF);
    HtmlLink *name = (HtmlLink *)items[3]->data;
    EXPECT_STREQ(name->target, "here");
    EXPECT_EQ(name->kind, LINK_NAME);
    HtmlLink *bare = (HtmlLink *)items[5]->data;
    EXPECT_EQ(bare->target, nullptr);
    EXPECT_EQ(bare->kind, 0);
}

TEST_F(Html, WebAndMissingFilesAreRefused)
{
    EXPECT_EQ(ParseHtmlFile("http://example.com/x.html", nullptr), nullptr);
    EXPECT_EQ(ParseHtmlFile("HTTP://example.com/x.html", nullptr), nullptr);
    EXPECT_EQ(ParseHtmlFile("/nonexistent/help.html", nullptr), nullptr);
    EXPECT_EQ(Load("no tags at all"), nullptr);
    EXPECT_EQ(FileIndex, 0);
}

TEST_F(Html, FileNamesAndTargets)
{
    char tmpl[] = "/tmp/t_html_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/a.html";
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("<html page=\"p1\"><body>one</body></html><html page=\"p2\"><body>two</body></html>",
          fp);
    fclose(fp);

    HtmlFile *f = ParseHtmlFile(("file://" + path + "#p2").c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, path);
    EXPECT_STREQ(pCurrentPage->name, "p2");     // the target of a fresh load
    EXPECT_EQ(FindHtmlFile(path.c_str()), f);
    EXPECT_EQ(FindHtmlFile((path + "x").c_str()), nullptr);
    // loaded already: the first page, the target is not used
    EXPECT_EQ(ParseHtmlFile((path + "#p2").c_str(), nullptr), f);
    EXPECT_STREQ(pCurrentPage->name, "p1");
    EXPECT_EQ(FileIndex, 1);

    remove(path.c_str());
    rmdir(tmpl);
}

TEST_F(Html, HundredAndFirstFileIsRefused)
{
    for (int i = 0; i < HTML_MAX_FILES; i++)
        ASSERT_NE(Load("<html><body>f</body></html>"), nullptr) << i;
    EXPECT_EQ(FileIndex, HTML_MAX_FILES);
    EXPECT_EQ(Load("<html><body>f</body></html>"), nullptr);
    EXPECT_EQ(FileIndex, HTML_MAX_FILES);
    EXPECT_NE(FindHtmlFile(aFile[0]->name), nullptr);
}

// ---- layout ----------------------------------------------------------------

TEST_F(Html, TitleAndParagraph)
{
    HtmlFile *f = Load("<html><head><title>T</title></head><body><p>Hello</p></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pCurrentPage->lineCount, 5);
    EXPECT_EQ(std::string(pCurrentPage->image), std::string(39, ' ') + "T\n\n\n\nHello\n");
}

TEST_F(Html, ParagraphWithoutEndTagEndsBeforeItsText)
{
    HtmlFile *f = Load("<html><head><title>T</title></head><body><p>Hello</body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pCurrentPage->lineCount, 4);
    EXPECT_EQ(std::string(pCurrentPage->image), std::string(39, ' ') + "T\n\n\n\n");
}

TEST_F(Html, HyperlinkInAngleBracketsWithOffsets)
{
    HtmlFile *f = Load("<html><body><p>See <a href=\"#index\">Index</a> now<br>"
                       "<a name=\"index\">mark</a><br></body></html>");
    ASSERT_NE(f, nullptr);
    const std::string text = pCurrentPage->image;
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"", "", "See <Index>now", "mark"}));
    auto links = Links(pCurrentPage);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->end - links[0]->start, 7);
    EXPECT_EQ(links[0]->length, 7);
    EXPECT_EQ(text.substr(links[0]->start, 7), "<Index>");
    EXPECT_EQ(text.substr(links[1]->start, 4), "mark");   // anchors are listed too
    EXPECT_EQ(links[1]->length, 4);
}

TEST_F(Html, OrderedList)
{
    HtmlFile *f = Load("<html><body><li>loose<ol><li>one</li><li>two</li><li>three</li>"
                       "</ol>after<br></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"loose", "   1. one", "   2. two", "   3. three",
                                        "after"}));
}

TEST_F(Html, HeadingsAndDivs)
{
    HtmlFile *f = Load("<html><body><h1>Head</h1>text<div>d</div>x<br></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"", "Head", "", "text", "d", "", "x"}));
}

TEST_F(Html, TableWithoutBorderPlacesColumns)
{
    HtmlFile *f = Load("<html><body><table><tr><td>ab</td><td>c</td></tr>"
                       "<tr><td>d</td><td>ef</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"       ", " ab c  ", "       ", " d  ef ", "       "}));
}

TEST_F(Html, TwoColumnFrame)
{
    HtmlFile *f = Load("<html><body><table border><tr><td>abc</td><td>de</td></tr>"
                       "<tr><td>f</td><td>g</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{",---+--,", "|abc|de|", "|---+--|", "|f  |g |",
                                        "'---+--'"}));
}

TEST_F(Html, FrameOfEmptyColumns)
{
    // the example frame: widths 3 and 2, no padding, two rows of one line
    HtmlPage page{};
    HtmlFile file{};
    pCurrentPage = &page;
    HtmlItem item{};
    char attrs[] = "border";
    char tag[] = "table";
    item.tag = tag;
    item.data = attrs;
    HtmlTable *t = GetTextTable(&file, &item, 0);       // an empty table
    ASSERT_NE(t, nullptr);
    int32_t rows[2] = {1, 1}, cols[2] = {3, 2};
    t->rowHeights = rows;
    t->colWidths = cols;
    t->rowCount = 2;
    t->colCount = 2;
    t->width = 8;
    t->height = 5;
    page.body.ItemCount = 0;
    BuildTextImage(&file);
    DrawTableArea(&file, t);
    page.lineCount = 5;
    PrintTextImage(&file);
    EXPECT_STREQ(page.image, ",---+--,\n|   |  |\n|---+--|\n|   |  |\n'---+--'\n");
    pCurrentPage = nullptr;
}

TEST_F(Html, TablePaddingAndWidthInPixels)
{
    HtmlFile *f = Load("<html><body><table border=1 cellpadding=7 cellspacing=14>"
                       "<tr><td>a</td><td>b</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    auto items = Items(pCurrentPage->body);
    ASSERT_STREQ(items[0]->tag, "fitab");
    HtmlTable *t = (HtmlTable *)items[0]->data;
    EXPECT_EQ(t->padding, 1);
    EXPECT_EQ(t->spacing, 2);
    EXPECT_EQ(t->border, 1);
    EXPECT_EQ(t->width, 2 * 1 * 2 + 2 + 1 + 2);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{",---+---,", "| a | b |", "'---+---'"}));

    ResetViewer();
    // width in pixels: (number - 2*padding*cols - (cols+1)*spacing - (cols+1)*border) / 7
    f = Load("<html><body><table width=\"100\" cellpadding=\"7\" border=\"1\">"
             "<tr><td width=\"35\">a</td><td>b</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    t = (HtmlTable *)Items(pCurrentPage->body)[0]->data;
    EXPECT_EQ(t->width, (100 - 2 * 7 * 2 - 0 - 3 * 1) / 7);
    EXPECT_EQ(t->colWidths[0], 5);                       // 35 pixels
    EXPECT_EQ(t->colWidths[1], 1);                       // its content
}

TEST_F(Html, PercentWidthInsideATable)
{
    HtmlFile *f = Load("<html><body><table width=\"700\"><tr><td width=\"50%\">"
                       "<table width=\"50%\" border><tr><td>x</td></tr></table>"
                       "</td><td>y</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    std::vector<HtmlTable *> tables;
    for (HtmlItem *i : Items(pCurrentPage->body))
        if (i->tag && std::string(i->tag) == "fitab")
            tables.push_back((HtmlTable *)i->data);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0]->width, 100);                // 700 pixels
    EXPECT_EQ(tables[0]->colWidths[0], 49);          // 50% less the separator
    EXPECT_EQ(tables[1]->width, 24);                 // 50% of the column
    // the inner frame is drawn inside the first cell
    auto lines = Lines(pCurrentPage->image);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(1, 24), "," + std::string(22, '-') + ",");
}

TEST_F(Html, NestedTablesInsideCells)
{
    HtmlFile *f = Load("<html><body><table border><tr><td>left</td><td>"
                       "<table border><tr><td>in</td></tr></table></td></tr></table>"
                       "<p>end</p></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{",----+----,", "|left|,--,|", "|    ||in||",
                                        "|    |'--'|", "'----+----'", "", "", "end"}));
}

TEST_F(Html, RowsAndCellsWithoutEndTags)
{
    // cells and rows ended only by the next td, tr or /table look like the
    // closed ones: no row is written over the one before it
    const std::vector<std::string> closed{",-+-,", "|a|b|", "|-+-|", "|c|d|", "'-+-'", "after"};
    const char *bodies[] = {
        "<tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>",
        "<tr><td>a<td>b<tr><td>c<td>d",
        "<tr><td>a<td>b</tr><tr><td>c</td><td>d",
    };
    for (const char *b : bodies) {
        ResetViewer();
        HtmlFile *f = Load(std::string("<html><body><table border>") + b +
                           "</table>after<br></body></html>");
        ASSERT_NE(f, nullptr) << b;
        EXPECT_EQ(Lines(pCurrentPage->image), closed) << b;
    }
}

// ---- robustness --------------------------------------------------------------

// Checks what the layout promises of every page of a loaded file.
void CheckFile(HtmlFile *f, const std::string &what)
{
    for (HtmlPage *p : Pages(f)) {
        ASSERT_NE(p->image, nullptr) << what;
        const int32_t len = (int32_t)strlen(p->image);
        for (HtmlLink *l : Links(p)) {
            ASSERT_LE(0, l->start) << what;
            ASSERT_LE(l->start, l->end) << what;
            ASSERT_LE(l->end, len) << what;
        }
    }
}

TEST_F(Html, LongParagraphsAndDeepTablesStayInsideTheImage)
{
    std::string longRun(50000, 'x');
    std::string words;
    for (int i = 0; i < 20000; i++)
        words += "word" + std::to_string(i) + " <b>bold</b> ";
    std::string deep;
    for (int i = 0; i < 300; i++)
        deep += "<table border cellpadding=70><tr><td>cell " + std::to_string(i);
    for (int i = 0; i < 300; i++)
        deep += "</td></tr></table>";
    const std::string cases[] = {
        "<html><body><p>" + longRun + "</p><p>after</p></body></html>",
        "<html><body><p>" + words + "<a href=\"#x\">link</a></p></body></html>",
        "<html><body>" + deep + "</body></html>",
        "<html><body><table border width=\"99999999999\"><tr><td width=\"1000000%\">a"
        "<td>b<tr><td>" + longRun + "</table></body></html>",
        "<html><body><table border>" + std::string(3000, ' ') +
            [] { std::string s; for (int i = 0; i < 1500; i++) s += "<td>c"; return s; }() +
            "</table></body></html>",
        "<html><body><table><table><table><tr><td>unclosed",
        "<html><body></table></td></tr><p>stray ends</a></ol><li>x<br></body></html>",
        "<html><body><a href=x>open<br><br>link</a><br></body></html>",
        "<html><body>&#",
        "<html><body>text &#12345678901234567890 more",
        "<html><body><",
        "<html",
        "<html><head><title>" + longRun + "</title></head><body>b<br></body></html>",
        "<html><body><ol>" + [] { std::string s; for (int i = 0; i < 5000; i++) s += "<li>i"; return s; }() +
            "</ol></body></html>",
    };
    for (const std::string &html : cases) {
        ResetViewer();
        HtmlFile *f = Load(html);
        if (f)
            CheckFile(f, html.substr(0, 80));
    }
    // text written after a long run is not written over it
    ResetViewer();
    HtmlFile *f = Load(cases[0]);
    ASSERT_NE(f, nullptr);
    std::string text = pCurrentPage->image;
    EXPECT_NE(text.find(longRun), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
}

void CollectHtml(const std::string &dir, std::vector<std::string> &out, int depth)
{
    if (depth > 12)
        return;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            CollectHtml(path, out, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            std::string lower;
            for (char c : n)
                lower += (char)tolower((unsigned char)c);
            auto ends = [&](const char *s) {
                size_t k = strlen(s);
                return lower.size() >= k && lower.compare(lower.size() - k, k, s) == 0;
            };
            if (ends(".html") || ends(".htm"))
                out.push_back(path);
        }
    }
    closedir(d);
}

// Loads one file in a child process of its own (a fresh pool, and a fault
// cannot take the test down with it): exit status 10 when it was loaded and
// every page kept the layout's promises, 11 when it was not loaded, 12 when
// a promise was broken; anything else is a fault.
int LoadInChild(const std::string &path, int seconds)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm((unsigned)seconds);
        ResetViewer();
        HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
        if (!f)
            _exit(11);
        for (HtmlPage *p : Pages(f)) {
            if (!p->image)
                _exit(12);
            const int32_t len = (int32_t)strlen(p->image);
            for (HtmlLink *l : Links(p))
                if (l->start < 0 || l->start > l->end || l->end > len)
                    _exit(12);
        }
        _exit(10);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

TEST_F(Html, EveryHtmlFileOfTheMachineParsesAndLaysOut)
{
    std::vector<std::string> files;
    CollectHtml("/usr/share/doc", files, 0);
    if (files.empty())
        GTEST_SKIP() << "no HTML files under /usr/share/doc";
    // smallest first, so that the time allowed covers as many files as it can
    std::vector<std::pair<off_t, std::string>> bySize;
    for (const std::string &f : files) {
        struct stat st;
        bySize.emplace_back(stat(f.c_str(), &st) == 0 ? st.st_size : 0, f);
    }
    std::sort(bySize.begin(), bySize.end());

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int loaded = 0, tried = 0;
    for (const auto &entry : bySize) {
        const std::string &path = entry.second;
        if (Clock::now() >= deadline)
            break;                      // no new file after the time allowed
        tried++;
        // each file gets its full time, far more than any file needs even
        // under the sanitizers on a loaded machine: one that is still being
        // parsed after it hangs
        int status = LoadInChild(path, 120);
        ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            << path << ": still not loaded after 120 seconds (the parser hangs on it)";
        ASSERT_TRUE(WIFEXITED(status)) << path << ": ended by signal " << WTERMSIG(status);
        ASSERT_NE(WEXITSTATUS(status), 12) << path << ": a link lies outside its page text";
        ASSERT_TRUE(WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
            << path << ": exit status " << WEXITSTATUS(status);
        if (WEXITSTATUS(status) == 10)
            loaded++;
    }
    EXPECT_GT(tried, 0);
    EXPECT_GT(loaded, 0);
    RecordProperty("files_tried", tried);
    RecordProperty("files_loaded", loaded);
}

} // namespace

// ===========================================================================
// Inputs that fuzzing found faults with.
// Help files that the fuzzing of the help viewer found faults with
// (tests/fuzz/fuzz_html.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "MemMgr.h"
#include "html.h"
#include "utils.h"

namespace html_fuzz_test {

class HtmlFuzz : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        for (auto& f : aFile)
            f = nullptr;
        FileIndex = 0;
        CurrentFile = 0;
        pCurrentPage = nullptr;
        HistoryI = 0;
        TargetPos = 0;
    }
};

// "fitab" names a table the layout has measured.  The same name written in
// a file is an unknown tag: its attributes used to be taken as a table
// record, so that the layout wrote the table's place into the file's text
// and read sizes and pointers out of it.
TEST_F(HtmlFuzz, FitabWrittenInAFileIsAnUnknownTag)
{
    char* text = SaveStr_(
        "<html><body><p>before<fitab border=1 cellpadding=70 width=\"50%\">after</p>"
        "<table border><tr><td>cell</td></tr></table><p>end</p></body></html>");
    HtmlFile* f = ParseHtmlFile("fitab-in-text.html", text);
    ASSERT_NE(nullptr, f);
    HtmlPage* page = (HtmlPage*)f->pages.pHead->pItem;

    HtmlItem* literal = nullptr;
    int measured = 0;
    for (ListNode* n = page->body.pHead; n; n = n->pNext) {
        HtmlItem* it = (HtmlItem*)n->pItem;
        if (it->tag && strcmp(it->tag, "fitab") == 0) {
            if (it->dataLen == (int32_t)strlen("border=1 cellpadding=70 width=\"50%\""))
                literal = it;
            else
                measured++;
        }
    }
    ASSERT_NE(nullptr, literal);
    EXPECT_STREQ("border=1 cellpadding=70 width=\"50%\"", (const char*)literal->data);
    EXPECT_EQ(1, measured);  // the real table, measured and renamed

    std::string out = page->image;
    EXPECT_NE(std::string::npos, out.find("beforeafter")) << out;
    EXPECT_NE(std::string::npos, out.find("|cell|")) << out;
    EXPECT_NE(std::string::npos, out.find("end")) << out;
}

}  // namespace html_fuzz_test
