// Tests of the help viewer's parser and text layout (html.h).
#include "scratch.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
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
    HtmlCharset = HTML_CHARSET_UTF8;
    HtmlPageCols = HTML_SCREEN_COLS - 1;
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
        // runs are UTF-8
        {"a &copy; b", "a \xC2\xA9 b"},
        {"a &COPY; b", "a &COPY; b"},      // names are case-sensitive
        {"&#65;", "A"},
        {"&#321;&#x141;", "\xC5\x81\xC5\x81"},   // any code point, decimal or hexadecimal
        {"&#8364; &euro; &#x1F600;", "\xE2\x82\xAC \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"&#0;&#xD800;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#150;", "\xE2\x80\x93"},   // the Windows-1252 dash
        {"x&quot;y&QUOT;", "x\"y\""},
        {"&nbsp;&supl;&sup1;&yuml;", "\xC2\xA0\xC2\xB9\xC2\xB9\xC3\xBF"},
        {"&Agrave;&agrave;", "\xC3\x80\xC3\xA0"},
        {"a &amp; b &lt;b&gt; &apos;", "a & b <b> '"},
        {"&ldquo;q&rdquo; &lsquo;&rsquo; &ndash;&mdash;&hellip;&bull;&trade;",
         "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x98\xE2\x80\x99 "
         "\xE2\x80\x93\xE2\x80\x94\xE2\x80\xA6\xE2\x80\xA2\xE2\x84\xA2"},
        {"&amp;x", "&x"},                  // an ampersand may open a run
        {"AT&T &", "AT&T &"},              // one that starts no reference is text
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
    EXPECT_STREQ((const char *)items[1]->data, "\xC2\xA9" "2026 Kavel");
    EXPECT_EQ(items[1]->dataLen, 12);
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
    EXPECT_EQ(ParseHtmlFile(ScratchTemplate("no-such-dir/help.html").c_str(), nullptr), nullptr);
    EXPECT_EQ(Load("no tags at all"), nullptr);
    EXPECT_EQ(FileIndex, 0);
}

TEST_F(Html, FileNamesAndTargets)
{
    std::string tmpl_s = ScratchTemplate("t_html_XXXXXX"); char* tmpl = &tmpl_s[0];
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

// Texts given by the caller cannot be read again, so they are never
// unloaded: with every slot holding one, a further text is refused.
TEST_F(Html, HundredAndFirstGivenTextIsRefused)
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
    EXPECT_EQ(pCurrentPage->lineCount, 3);
    EXPECT_EQ(std::string(pCurrentPage->image), std::string(39, ' ') + "T\n\nHello\n");
}

TEST_F(Html, LastLineWithoutEndTagIsKept)
{
    // the text on the line where the page ends is part of the page
    const char *pages[] = {
        "<html><head><title>T</title></head><body><p>Hello</body></html>",
        "<html><head><title>T</title></head><body><p>Hello",
        "<html><head><title>T</title><body><p>Hello</body></html>",   // no end of head
        "<html><head><title>T</title></head><p>Hello</html>",         // no body tag
        "<title>T</title><p>Hello",                                   // no structure at all
    };
    for (const char *page : pages) {
        ResetViewer();
        HtmlFile *f = Load(page);
        ASSERT_NE(f, nullptr) << page;
        EXPECT_EQ(pCurrentPage->lineCount, 3) << page;
        EXPECT_EQ(std::string(pCurrentPage->image), std::string(39, ' ') + "T\n\nHello\n")
            << page;
    }
}

TEST_F(Html, HyperlinkInAngleBracketsWithOffsets)
{
    HtmlFile *f = Load("<html><body><p>See <a href=\"#index\">Index</a> now<br>"
                       "<a name=\"index\">mark</a><br></body></html>");
    ASSERT_NE(f, nullptr);
    const std::string text = pCurrentPage->image;
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"See <Index> now", "mark"}));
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
              (std::vector<std::string>{"loose", "", "   1. one", "   2. two", "   3. three",
                                        "", "after"}));
}

TEST_F(Html, HeadingsAndDivs)
{
    HtmlFile *f = Load("<html><body><h1>Head</h1>text<div>d</div>x<br></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"Head", "", "text", "d", "x"}));
}

TEST_F(Html, TableWithoutBorderPlacesColumns)
{
    HtmlFile *f = Load("<html><body><table><tr><td>ab</td><td>c</td></tr>"
                       "<tr><td>d</td><td>ef</td></tr></table></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{"ab c", "d  ef"}));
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
    // 100 pixels wide, its frame included: the second column takes the rest
    EXPECT_EQ(t->width, 100 / 7);
    EXPECT_EQ(t->colWidths[0], 5);                       // 35 pixels
    EXPECT_EQ(t->colWidths[1], 100 / 7 - 5 - (2 * 1 * 2 + 3));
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
    EXPECT_EQ(tables[0]->width, HtmlPageCols);       // 700 pixels, held to the page
    EXPECT_EQ(tables[0]->colWidths[0], 49);          // 50% of 700 pixels less the separator
    EXPECT_EQ(tables[1]->width, 24);                 // 50% of the column
    // the inner frame is drawn inside the first cell (the outer table has none)
    auto lines = Lines(pCurrentPage->image);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 24), "," + std::string(22, '-') + ",");
    EXPECT_EQ(lines[0].substr(lines[0].size() - 1), "y");
}

TEST_F(Html, NestedTablesInsideCells)
{
    HtmlFile *f = Load("<html><body><table border><tr><td>left</td><td>"
                       "<table border><tr><td>in</td></tr></table></td></tr></table>"
                       "<p>end</p></body></html>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Lines(pCurrentPage->image),
              (std::vector<std::string>{",----+----,", "|left|,--,|", "|    ||in||",
                                        "|    |'--'|", "'----+----'", "", "end"}));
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

// Snippets of real-world HTML and the exact text they give (UTF-8 terminal,
// the default width of 79 columns).
TEST_F(Html, SnippetsGiveTheTextABrowserShows)
{
    const std::string words30 = [] {
        std::string s;
        for (int i = 0; i < 30; i++)
            s += "word" + std::to_string(i % 10) + " ";
        return s;
    }();
    struct Case {
        std::string body, text;
        int cols = 79;                  // the width the page is laid out at
    } cases[] = {
        // blanks are kept across inline tags
        {"This is <b>bold</b> text and <a>a link</a> here", "This is bold text and a link here\n"},
        {"<p>x <i>y</i>, <tt>z</tt>.<span> s</span> <em>e</em><strong>S</strong></p>",
         "x y, z. s eS\n"},
        {"a <a href=\"#x\">link</a> b", "a <link> b\n"},
        // references
        {"a&lt;b&gt;c &amp; &#8364; &eacute; &ldquo;q&rdquo;",
         "a<b>c & \xE2\x82\xAC \xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n"},
        {"one&nbsp;two", "one two\n"},
        // neither text nor links
        {"a <!-- b <a href=x>c</a> --> d", "a d\n"},
        {"<script>var x = '<p>no</p>';</script><style>p { }</style>shown", "shown\n"},
        {"<!DOCTYPE html><?php echo 1 ?>t", "t\n"},
        {"a < b and c<3 &", "a < b and c<3 &\n"},
        // lists
        {"<ul><li>one<li>two<ul><li>inner</ul></ul>after",
         "  \xE2\x80\xA2 one\n  \xE2\x80\xA2 two\n      \xE2\x97\xA6 inner\n\nafter\n"},
        {"<ol><li>a<li>b<ol><li>c</ol></ol>", "   1. a\n   2. b\n         1. c\n"},
        {"<ol start=\"7\"><li>" + words30 + "</ol>",
         "   7. word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word0 word1\n"
         "      word2 word3 word4 word5 word6 word7 word8 word9 word0 word1 word2 word3\n"
         "      word4 word5 word6 word7 word8 word9\n"},
        {"<ol><li>a<li value='9'>b<li>c</ol>", "   1. a\n   9. b\n   10. c\n"},
        {"<dl><dt>term<dd>definition<dt>next<dd>more</dl>",
         "term\n    definition\nnext\n    more\n"},
        // preformatted text may pass the width
        {"<pre>" + std::string(30, 'p') + "</pre>", std::string(30, 'p') + "\n", 20},
        // preformatted text, tabs expanded
        {"<p>x</p><pre>\n  a\tb\n\n c  <b>d</b></pre>y", "x\n\n  a     b\n\n c  d\n\ny\n"},
        // tables
        {"<table><tr><th>Key<th>Use<tr><td>h<td>help</table>", "Key Use\n--- ----\nh   help\n"},
        {"<table border=\"0\"><tr><td>a<td>b</table>", "a b\n"},
        {"<table border><tr><td>one\ntwo<td>x</table>",
         ",-------+-,\n|one two|x|\n'-------+-'\n"},
        {"<table border><tr><th>H<th>I<tr><td>a<td>b</table>",
         ",-+-,\n|H|I|\n|=+=|\n|a|b|\n'-+-'\n"},
        {"<table border><tr><td colspan=2>wide cell<tr><td>a<td>b</table>",
         ",----+----,\n|wide cell|\n|----+----|\n|a   |b   |\n'----+----'\n"},
        // lines longer than the page are wrapped at word boundaries
        {"<p>" + words30 + "</p>",
         "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word0 word1 word2\n"
         "word3 word4 word5 word6 word7 word8 word9 word0 word1 word2 word3 word4 word5\n"
         "word6 word7 word8 word9\n"},
        {"x<br><br>y<hr>z", "x\n\ny\n" + std::string(79, '-') + "\nz\n"},
        {"a <img src=\"pics/logo.png\"> <img alt=\"Logo\" src=x.gif>b", "a [logo] Logob\n"},
        {"<blockquote>quoted</blockquote>after", "    quoted\n\nafter\n"},
        // a link right behind other text keeps its brackets
        {"see (<a href=\"b.html\">Other</a>), x<a href=\"c.html\">C</a>y.",
         "see (<Other>), x<C>y.\n"},
        // white space around any tag that starts no block stays a blank
        {"a <x-custom>b</x-custom> c <bdi>d</bdi> <data>e</data> <ruby>f</ruby> "
         "<meter>g</meter> <output>h</output> <svg><text>i</text> <tspan>j</tspan></svg> "
         "<img alt=\"k\"></img> l <button>m</button> n",
         "a b c d e f g h i j k l m n\n"},
        // a long word indented in a cell is not written over by the next cell
        {"<table><tr><td><ul><li>Supercalifragilisticexpialidocious</ul><td>next</table>",
         "  \xE2\x80\xA2 Supercalifragilisticexpialidocious next\n"},
        {"<table><tr><td><blockquote>Supercalifragilistic</blockquote><td>next</table>",
         "    Supercalifragilistic next\n"},
        // a NUL byte is left out and the text goes on
        {std::string("before", 6) + std::string(1, '\0') + "after <b>end</b>", "beforeafter end\n"},
        // words split by tags wrap like any other
        {"aaa bbb ccc (<code>PyUnicode_4BYTE_KIND</code>) fff",
         "aaa bbb ccc\n(PyUnicode_4BYTE_KIND) fff\n", 30},
        {"aaa bbbbbbbbbbbbbbbbb (<a href=\"x.html\">link</a>) fff",
         "aaa bbbbbbbbbbbbbbbbb\n(<link>) fff\n", 24},
        // a word longer than the line is broken after "/", "-" or "_", else at the width
        {"see https://example.org/a/very/long/path/name.html now",
         "see\nhttps://example.org/a/very/\nlong/path/name.html now\n", 30},
        {"x " + std::string(45, 'y'), "x\n" + std::string(20, 'y') + "\n" + std::string(20, 'y') +
         "\n" + std::string(5, 'y') + "\n", 20},
        // a cell over two rows keeps the cells beside it in their columns
        {"<table border><tr><td rowspan=2>a<br>b<br>c<td>x<td>y<tr><td>z<td>w<tr><td>1<td>2<td>3"
         "</table>",
         ",-+-+-,\n|a|x|y|\n|b+-+-|\n|c|z|w|\n|-+-+-|\n|1|2|3|\n'-+-+-'\n"},
        {"<table><tr><td rowspan=2>a<br>b<br>c<td>x<td>y<tr><td>z<td>w<tr><td>1<td>2<td>3</table>",
         "a x y\nb\nc z w\n1 2 3\n"},
        // cell padding: a character from 2 pixels on, a line above and below from 12
        {"<table border cellpadding=4><tr><td>a<td>b</table>", ",---+---,\n| a | b |\n'---+---'\n"},
        {"<table border cellpadding=16><tr><td>a<td>b</table>",
         ",-----+-----,\n|     |     |\n|  a  |  b  |\n|     |     |\n'-----+-----'\n"},
        // indentation stops at a third of the width
        {"<ul><li>a<ul><li>b<ul><li>c<ul><li>d<ul><li>e deep item</ul></ul></ul></ul></ul>",
         "  \xE2\x80\xA2 a\n      \xE2\x97\xA6 b\n        \xE2\x80\xA2 c\n        \xE2\x97\xA6 d\n"
         "        \xE2\x80\xA2 e deep item\n", 30},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    {
        // a thousand lists in each other stay within a third of the width
        Case deep;
        deep.cols = 30;
        for (int i = 1; i <= 1000; i++) {
            deep.body += "<ul><li>x";
            deep.text += std::string(i == 1 ? 0 : (i == 2 ? 4 : 6), ' ') + "  " +
                         (i % 2 ? "\xE2\x80\xA2" : "\xE2\x97\xA6") + " x\n";
        }
        all.push_back(deep);
    }
    std::string dir_s = ScratchTemplate("html-snippets.XXXXXX"); char* dir = &dir_s[0];
    ASSERT_NE(mkdtemp(dir), nullptr);
    int n = 0;
    for (const Case &c : all) {
        ResetViewer();
        HtmlPageCols = c.cols;
        // each snippet is a file of its own, read as a help file is read
        const std::string path = std::string(dir) + "/s" + std::to_string(++n) + ".html";
        const std::string html = "<html><body>" + c.body + "</body></html>";
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fwrite(html.data(), 1, html.size(), fp);
        fclose(fp);
        HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
        unlink(path.c_str());
        ASSERT_NE(f, nullptr) << c.body;
        EXPECT_EQ(std::string(pCurrentPage->image), c.text) << c.body;
        // no line passes the width (columns, not bytes), tables and pre aside
        for (const std::string &l : Lines(pCurrentPage->image)) {
            size_t cols = 0;
            for (unsigned char ch : l)
                cols += (ch & 0xC0) != 0x80;
            const bool free = c.body.find("<table") != std::string::npos ||
                              c.body.find("<pre") != std::string::npos;
            EXPECT_LE(cols, free ? 90u : (size_t)c.cols) << c.body;
        }
        EXPECT_EQ(HtmlOverWideLines(pCurrentPage), 0) << c.body;
        // every hyperlink is a choice with its brackets
        for (HtmlLink *l : Links(pCurrentPage)) {
            if (l->kind == LINK_HREF) {
                EXPECT_EQ(std::string(pCurrentPage->image).substr((size_t)l->start, 1), "<") << c.body;
            }
        }
    }
    rmdir(dir);
}

// A file in UTF-16 with its byte-order mark reads as the text it holds.
TEST_F(Html, Utf16WithByteOrderMark)
{
    const std::string html = "<html><body><p>caf\xC3\xA9 <b>ok</b></p></body></html>";
    std::string dir_s = ScratchTemplate("html-utf16.XXXXXX"); char* dir = &dir_s[0];
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (bool little : {true, false}) {
        ResetViewer();
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        const unsigned char *p = (const unsigned char *)html.data(), *end = p + html.size();
        while (p < end) {
            uint32_t c;
            p += HtmlGetUtf8(p, end, &c);
            char lo = (char)(c & 0xFF), hi = (char)(c >> 8);
            bytes += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        const std::string path = std::string(dir) + (little ? "/le.html" : "/be.html");
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
        HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
        unlink(path.c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(pCurrentPage->image), "caf\xC3\xA9 ok\n") << little;
    }
    rmdir(dir);
}

// Elements with an id are places that links lead to, like named anchors.
TEST_F(Html, IdsAreAnchors)
{
    HtmlFile *f = Load("<html><body><p>top</p><h2 id=\"sec\">Section two</h2>"
                       "<p>x <a href=\"#sec\">go</a> <a id=sub>Sub</a> "
                       "<a name=\"n\" id=\"other\">named</a></p></body></html>");
    ASSERT_NE(f, nullptr);
    const std::string text = pCurrentPage->image;
    EXPECT_EQ(text, "top\n\nSection two\n\nx <go> Sub named\n");
    struct {
        const char *target, *at;
    } cases[] = {{"sec", "Section two"}, {"#sub", "Sub"}, {"n", "named"}, {"other", "named"}};
    for (const auto &c : cases) {
        TargetPos = -1;
        GoToTarget(c.target);
        ASSERT_GE(TargetPos, 0) << c.target;
        EXPECT_EQ(text.substr((size_t)TargetPos, strlen(c.at)), c.at) << c.target;
    }
}

// Every id and name of an element is a target, also on a hyperlink and on
// an element that has both; the hyperlink stays a choice.
TEST_F(Html, IdAndNameOnAnyElementAreTargets)
{
    HtmlFile *f = Load("<html><body><p>x</p>"
                       "<h2><a class=\"h\" id=\"fs_read\" href=\"#fs_read\">#</a> fs.read</h2>"
                       "<p>y</p><h3 id=\"i3\" name=\"n3\" >Both</h3>"
                       "<p>z <a name=\"first\" href=\"other.html\">Go</a> "
                       "<a href=\"names.html\" name=\"second\">Named</a> "
                       "<span name=\"sp\">Span</span> <a name='fig1'></a>"
                       "<a href='#fig1'>Fig</a></p></body></html>");
    ASSERT_NE(f, nullptr);
    const std::string text = pCurrentPage->image;
    EXPECT_EQ(text, "x\n\n<#> fs.read\n\ny\n\nBoth\n\nz <Go> <Named> Span <Fig>\n");
    struct {
        const char *target, *at;
    } cases[] = {{"fs_read", "<#>"}, {"i3", "Both"}, {"n3", "Both"}, {"first", "<Go>"},
                 {"second", "<Named>"}, {"sp", "Span"}, {"fig1", "<Fig>"}};
    for (const auto &c : cases) {
        TargetPos = -1;
        GoToTarget(c.target);
        ASSERT_GE(TargetPos, 0) << c.target;
        EXPECT_EQ(text.substr((size_t)TargetPos, strlen(c.at)), c.at) << c.target;
    }
    int hrefs = 0;
    for (HtmlLink *l : Links(pCurrentPage))
        if (l->kind == LINK_HREF) {
            hrefs++;
            EXPECT_GT(l->length, 2) << l->target;
        }
    EXPECT_EQ(hrefs, 4);
    EXPECT_STREQ(Links(pCurrentPage).back()->target, "#fig1");     // single quotes are quotes
}

// What a terminal that is not UTF-8 is given: Latin-1 letters on a Latin-1
// terminal, stand-ins for everything it cannot show; columns are counted
// in characters.
TEST_F(Html, CharsetOfTheTerminal)
{
    const std::string body = "&eacute;t&eacute; &euro; &ldquo;q&rdquo; &#x4E2D;|";
    struct Case {
        int charset;
        std::string text;
    } cases[] = {
        {HTML_CHARSET_UTF8, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xE4\xB8\xAD|\n"},
        {HTML_CHARSET_LATIN1, "\xE9t\xE9 EUR \"q\" ?|\n"},
        {HTML_CHARSET_ASCII, "ete EUR \"q\" ?|\n"},
    };
    for (const Case &c : cases) {
        ResetViewer();
        HtmlCharset = c.charset;
        ASSERT_NE(Load("<html><body>" + body + "</body></html>"), nullptr);
        EXPECT_EQ(std::string(pCurrentPage->image), c.text) << c.charset;
    }
    // wide characters take two columns; their text breaks between any two
    ResetViewer();
    std::string han;
    for (int i = 0; i < 50; i++)
        han += "\xE4\xB8\xAD";
    ASSERT_NE(Load("<html><body><p>" + han + "</p></body></html>"), nullptr);
    auto wide = Lines(pCurrentPage->image);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].size(), 39u * 3);     // 78 columns of the 79
    EXPECT_EQ(wide[1].size(), 11u * 3);
    // a line feed of the file between two of them is no blank
    ResetViewer();
    ASSERT_NE(Load("<html><body><p>\xE4\xB8\xAD\n\xE4\xB8\xAD a\nb</p></body></html>"), nullptr);
    EXPECT_EQ(std::string(pCurrentPage->image), "\xE4\xB8\xAD\xE4\xB8\xAD a b\n");
    // a Latin-1 file is read as such; widths count characters, not bytes
    ResetViewer();
    ASSERT_NE(Load("<html><head><meta charset=\"iso-8859-1\"></head><body><table border>"
                   "<tr><td>\xE9t\xE9<td>x<tr><td>abc<td>y</table></body></html>"),
              nullptr);
    EXPECT_EQ(std::string(pCurrentPage->image),
              ",---+-,\n|\xC3\xA9t\xC3\xA9|x|\n|---+-|\n|abc|y|\n'---+-'\n");
    // so does a file that is not valid UTF-8 and declares nothing
    ResetViewer();
    ASSERT_NE(Load("<html><body>caf\xE9 \x93q\x94</body></html>"), nullptr);
    EXPECT_EQ(std::string(pCurrentPage->image), "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n");
    // the locale decides when nothing else has
    struct Env {
        const char *lang;
        int charset;
    } envs[] = {{"de_DE.UTF-8", HTML_CHARSET_UTF8}, {"en_US.utf8", HTML_CHARSET_UTF8},
                {"de_DE.ISO-8859-1", HTML_CHARSET_LATIN1}, {"fr_FR", HTML_CHARSET_LATIN1},
                {"C", HTML_CHARSET_ASCII}, {"POSIX", HTML_CHARSET_ASCII}};
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; i++) {
        const char *v = getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
        unsetenv(names[i]);
    }
    for (const Env &e : envs) {
        setenv("LANG", e.lang, 1);
        EXPECT_EQ(HtmlLocaleCharset(), e.charset) << e.lang;
    }
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(HtmlLocaleCharset(), HTML_CHARSET_UTF8);
    for (int i = 0; i < 3; i++) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

// The example's help pages: plain HTML that looks as its author wrote it.
TEST_F(Html, ExampleHelpPages)
{
    HtmlFile *f = ParseHtmlFile(KAVEL_SOURCE_DIR "/examples/printer-setup/help/index.html", nullptr);
    ASSERT_NE(f, nullptr);
    auto pages = Pages(f);
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(std::string(pages[0]->image),
              std::string(31, ' ') + "Printer setup help\n"
              "\n"
              "printer-setup describes one print queue of the Kavel suite: its name, the paper\n"
              "it prints on, how the printer is connected and what is done with the printed\n"
              "pages. Choose a topic by its number; e leaves the help, c comes back to this\n"
              "page and b goes back to the page you came from.\n"
              "\n"
              "Topics\n"
              "\n"
              "   1. <Queue name and description>\n"
              "   2. <Paper size>\n"
              "   3. <Copies and finishing>\n"
              "   4. <Keys of the menus>\n"
              "   5. <Connections>\n");
    std::string queue = pages[1]->image;
    EXPECT_NE(queue.find(",---------+----------------,\n"
                         "| letters | a to z, A to Z |\n"
                         "|---------+----------------|\n"
                         "| digits  | 0 to 9         |\n"),
              std::string::npos)
        << queue;
    std::string keys = pages[3]->image;
    EXPECT_NE(keys.find("a number   selects the item with that number\n"
                        "a letter   selects the item shown with that letter\n"),
              std::string::npos)
        << keys;
    // the anchor of a section lies where its text begins
    for (HtmlLink *l : Links(pages[2])) {
        if (l->kind == LINK_NAME) {
            EXPECT_EQ(std::string(pages[2]->image).substr(l->start, 20), "Copies and finishing");
        }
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
    // a word longer than the line is broken at the width, none of it lost
    std::string text = pCurrentPage->image;
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 50000);
    for (const std::string &l : Lines(pCurrentPage->image))
        EXPECT_LE(l.size(), 79u);
    EXPECT_NE(text.find("after"), std::string::npos);
}

// A page far larger than the image used to hold keeps all of its text; one
// whose tables would need more than the page can be given says so at its end.
TEST_F(Html, HugePagesKeepTheirTextOrSaySo)
{
    std::string html = "<html><body>";
    const int sections = 260000;        // about 36 MB
    for (int i = 0; i < sections; i++)
        html += "<h2 id=\"s" + std::to_string(i) + "\">Section " + std::to_string(i) +
                "</h2><p>Text of the section with a <a href=\"#s" + std::to_string(i) +
                "\">link</a> and words enough to fill a line of the page.</p>\n";
    html += "<p>THE END</p></body></html>";
    HtmlFile *f = Load(html);
    ASSERT_NE(f, nullptr);
    std::string text = pCurrentPage->image;
    size_t found = 0, at = 0;
    while ((at = text.find("\nSection ", at)) != std::string::npos)
        found++, at++;
    EXPECT_EQ(found, (size_t)sections - 1);     // the first stands on the first line
    EXPECT_NE(text.find("THE END"), std::string::npos);
    EXPECT_EQ(text.find("\n\n\n\n"), std::string::npos);
    text.clear();

    // rows of many wide cells before a tall one
    ResetViewer();
    std::string table = "<html><body><table>";
    for (int r = 0; r < 16; r++) {
        table += "<tr>";
        for (int c = 0; c < 600; c++)
            table += "<td>" + std::string(60, 'w');
        table += "<td>";
        for (int k = 0; k < 150; k++)
            table += "x<br>";
    }
    table += "</table><p>after</p></body></html>";
    f = Load(table);
    ASSERT_NE(f, nullptr);
    text = pCurrentPage->image;
    EXPECT_NE(text.find("[The rest of this page is too large to be shown.]"), std::string::npos);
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

// ===========================================================================
// The help viewer side by side with w3m on a named corpus, the Python and
// SQLite documentation (python3-doc and sqlite3-doc, installed by
// scripts/deps.sh), at 40, 80 and 132 columns: every hyperlink is a choice,
// every id and name is a target, running text keeps the width, and the words
// of letters and digits are w3m's.
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <map>
#include <sstream>
#include <stdlib.h>
#include <wctype.h>

namespace html_w3m_test {

const int kWidths[] = {40, 80, 132};

void Collect(const std::string &dir, std::vector<std::string> &out, int depth)
{
    DIR *d = depth > 12 ? nullptr : opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name, path = dir + "/" + n;
        struct stat st;
        if (n == "." || n == ".." || lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            Collect(path, out, depth + 1);
        else if (S_ISREG(st.st_mode) && (n.size() > 5 && (n.compare(n.size() - 5, 5, ".html") == 0 ||
                                                          n.compare(n.size() - 4, 4, ".htm") == 0)))
            out.push_back(path);
    }
    closedir(d);
}

std::string RunCommand(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The HTML files of the corpus, or why there are none.
std::vector<std::string> Corpus(std::string *why)
{
    std::vector<std::string> files;
    char real[PATH_MAX];
    if (realpath("/usr/share/doc/python3-doc/html", real))
        Collect(real, files, 0);
    else
        *why = "python3-doc is not installed";
    std::istringstream in(RunCommand("dpkg-query -L sqlite3-doc 2>/dev/null"));
    size_t before = files.size();
    for (std::string f; std::getline(in, f);) {
        struct stat st;
        if ((f.size() > 5 && f.compare(f.size() - 5, 5, ".html") == 0) && lstat(f.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            files.push_back(f);
    }
    if (files.size() == before)
        *why += (why->empty() ? "" : ", ") + std::string("sqlite3-doc is not installed");
    std::sort(files.begin(), files.end());
    return files;
}

// The words of letters and digits of a text, counted.
std::map<std::string, int> Words(const std::string &text, size_t *total)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    std::map<std::string, int> words;
    std::string cur;
    *total = 0;
    auto end = [&]() {
        if (!cur.empty()) {
            words[cur]++;
            (*total)++;
        }
        cur.clear();
    };
    const unsigned char *p = (const unsigned char *)text.data(), *e = p + text.size();
    while (p < e) {
        uint32_t c;
        int n = HtmlGetUtf8(p, e, &c);
        bool alnum = c < 0x80 ? isalnum((int)c) != 0 : (utf8 && iswalnum_l((wint_t)c, utf8));
        if (alnum)
            cur.append((const char *)p, (size_t)n);
        else
            end();
        p += n;
    }
    end();
    return words;
}

// What our side found in one file at one width.
struct Ours {
    std::string text;               // without the pages' titles
    int badLinks = 0, lostTargets = 0, overWide = 0;
    std::string firstBad;
};

// The ids and names of the body of a file's text (of every tag; scripts,
// styles and comments aside).
std::vector<std::string> Targets(const std::string &raw)
{
    std::vector<std::string> out;
    std::string low = raw;
    for (char &c : low)
        c = (char)tolower((unsigned char)c);
    size_t at = low.find("<body");
    if (at == std::string::npos)
        at = 0;
    while ((at = low.find('<', at)) != std::string::npos) {
        if (low.compare(at, 4, "<!--") == 0) {
            size_t e = low.find("-->", at + 4);
            at = e == std::string::npos ? low.size() : e + 3;
            continue;
        }
        if (low.compare(at, 7, "<script") == 0 || low.compare(at, 6, "<style") == 0) {
            size_t e = low.find(low[at + 2] == 'c' ? "</script" : "</style", at);
            at = e == std::string::npos ? low.size() : e + 2;
            continue;
        }
        if (at + 1 >= low.size() || !isalpha((unsigned char)low[at + 1])) {
            at++;
            continue;
        }
        size_t gt = low.find('>', at);
        if (gt == std::string::npos)
            break;
        // attributes: name=value, value quoted or not
        size_t p = low.find_first_of(" \t\r\n", at);
        while (p != std::string::npos && p < gt) {
            while (p < gt && isspace((unsigned char)low[p]))
                p++;
            size_t ns = p;
            while (p < gt && low[p] != '=' && !isspace((unsigned char)low[p]))
                p++;
            std::string name = low.substr(ns, p - ns);
            if (p < gt && low[p] == '=') {
                p++;
                size_t vs = p, ve;
                if (low[p] == '"' || low[p] == '\'') {
                    ve = low.find(low[p], p + 1);
                    if (ve == std::string::npos || ve > gt)
                        ve = gt;
                    vs = p + 1;
                    p = ve + 1;
                } else {
                    ve = low.find_first_of(" \t\r\n>", p);
                    if (ve == std::string::npos || ve > gt)
                        ve = gt;
                    p = ve;
                }
                if ((name == "id" || name == "name") && ve > vs &&
                    raw.find_first_of(" &", vs) >= ve)
                    out.push_back(raw.substr(vs, ve - vs));
            } else if (p == ns) {
                p++;
            }
        }
        at = gt + 1;
    }
    return out;
}

bool OurSide(const std::string &path, int cols, const std::vector<std::string> &targets, Ours *o)
{
    ResetViewer();
    HtmlPageCols = cols - 1;
    HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
    if (!f)
        return false;
    for (ListNode *n = f->pages.pHead; n; n = n->pNext) {
        HtmlPage *p = (HtmlPage *)n->pItem;
        const std::string t = p->image ? p->image : "";
        o->overWide += HtmlOverWideLines(p);
        size_t from = 0;
        for (int l = 0; l < HtmlTitleLines(p) && from < t.size(); l++)
            from = t.find('\n', from) == std::string::npos ? t.size() : t.find('\n', from) + 1;
        std::string body = t.substr(from);
        // the brackets of the hyperlinks are ours alone (outside pre)
        for (ListNode *l = p->links.pHead; l; l = l->pNext) {
            HtmlLink *k = *(HtmlLink **)l->pItem;
            if (k->kind != LINK_HREF || !k->target || !*k->target)
                continue;
            // a link of preformatted text is its text alone, without brackets
            if (k->plain && k->length > 0 && (size_t)k->end <= t.size() && t[(size_t)k->start] != '\n')
                continue;
            if (k->length < 2 || (size_t)k->end > t.size() || t[(size_t)k->start] != '<' ||
                t[(size_t)k->end - 1] != '>') {
                // a link without text is shown as nothing, as w3m shows it
                if (k->length == 0)
                    continue;
                if (o->badLinks++ == 0)
                    o->firstBad = std::string("link ") + k->target;
            }
        }
        o->text += body + "\n";
    }
    for (const std::string &target : targets) {
        TargetPos = -1;
        HtmlPage *before = pCurrentPage;
        GoToTarget(("#" + target).c_str());     // a target may begin with "#" itself
        if (TargetPos < 0 && pCurrentPage == before) {
            if (o->lostTargets++ == 0 && o->firstBad.empty())
                o->firstBad = "target " + target;
        }
        pCurrentPage = before;
    }
    return true;
}

// Our side of a file at every width, from a child of its own (a fresh pool;
// a fault or a hang cannot take the test with it).
bool OursInChild(const std::string &path, Ours out[3], std::string *why)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "no pipe";
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(120);
        std::string raw;
        if (FILE *fp = fopen(path.c_str(), "r")) {
            char buf[65536];
            for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
                raw.append(buf, n);
            fclose(fp);
        }
        const std::vector<std::string> targets = Targets(raw);
        std::string msg;
        for (int w = 0; w < 3; w++) {
            Ours o;
            if (!OurSide(path, kWidths[w], targets, &o))
                _exit(11);
            msg += std::to_string(o.badLinks) + " " + std::to_string(o.lostTargets) + " " +
                   std::to_string(o.overWide) + " " + std::to_string(o.text.size()) + " " +
                   std::to_string(o.firstBad.size()) + "\n" + o.firstBad + o.text;
        }
        for (size_t done = 0; done < msg.size();) {
            ssize_t n = write(fds[1], msg.data() + done, msg.size() - done);
            if (n <= 0)
                _exit(12);
            done += (size_t)n;
        }
        _exit(10);
    }
    close(fds[1]);
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        in.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        *why = "ended by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (WEXITSTATUS(status) != 10) {
        *why = WEXITSTATUS(status) == 11 ? "not loaded" : "exit status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    size_t at = 0;
    for (int w = 0; w < 3; w++) {
        size_t nl = in.find('\n', at);
        if (nl == std::string::npos)
            return false;
        std::istringstream head(in.substr(at, nl - at));
        size_t textLen = 0, badLen = 0;
        head >> out[w].badLinks >> out[w].lostTargets >> out[w].overWide >> textLen >> badLen;
        at = nl + 1;
        out[w].firstBad = in.substr(at, badLen);
        at += badLen;
        out[w].text = in.substr(at, textLen);
        at += textLen;
    }
    return true;
}

bool IsUtf8(const std::string &s)
{
    const unsigned char *p = (const unsigned char *)s.data(), *end = p + s.size();
    while (p < end) {
        uint32_t c;
        int n = HtmlGetUtf8(p, end, &c);
        if (c == 0xFFFD && n == 1 && *p != 0xEF)
            return false;
        p += n;
    }
    return true;
}

// The words that the two viewers show differently by design, left out of
// the comparison: those of form controls (w3m shows the values of inputs,
// buttons and options, the viewer shows no controls) and of SVG drawings.
std::map<std::string, int> Aside(const std::string &raw)
{
    std::string low = raw;
    for (char &c : low)
        c = (char)tolower((unsigned char)c);
    std::string text;
    for (const char *attr : {"value=", "placeholder="}) {
        for (size_t at = low.find(attr); at != std::string::npos; at = low.find(attr, at + 1)) {
            size_t v = at + strlen(attr);
            char q = v < raw.size() && (raw[v] == '"' || raw[v] == '\'') ? raw[v++] : ' ';
            size_t e = raw.find_first_of(q == ' ' ? std::string(" >") : std::string(1, q), v);
            text += " " + raw.substr(v, e == std::string::npos ? 0 : e - v);
        }
    }
    for (const char *el : {"button", "option", "svg", "textarea", "select"}) {
        const std::string open = std::string("<") + el, close = std::string("</") + el;
        for (size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
            size_t e = low.find(close, at);
            if (e == std::string::npos)
                break;
            // the element's text, tags taken out
            bool tag = false;
            for (size_t i = at; i < e; i++) {
                if (raw[i] == '<')
                    tag = true;
                else if (raw[i] == '>')
                    tag = false, text += ' ';
                else if (!tag)
                    text += raw[i];
            }
            text += ' ';
        }
    }
    size_t n;
    return Words(text, &n);
}

// The longest word of a text, in characters.
size_t LongestWord(const std::map<std::string, int> &words)
{
    size_t most = 0;
    for (const auto &w : words) {
        size_t cols = 0;
        for (unsigned char c : w.first)
            cols += (c & 0xC0) != 0x80;
        most = std::max(most, cols);
    }
    return most;
}

#if defined(__SANITIZE_ADDRESS__)
const size_t kEvery = 5;        // the sanitizer build compares every fifth file
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const size_t kEvery = 5;
#else
const size_t kEvery = 1;
#endif
#else
const size_t kEvery = 1;
#endif

TEST(HtmlW3m, DocumentationPagesMatchW3m)
{
    if (system("command -v w3m >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "w3m is not installed (scripts/deps.sh installs it)";
    std::string missing;
    std::vector<std::string> files = Corpus(&missing);
    if (!missing.empty())
        GTEST_SKIP() << missing << " (scripts/deps.sh installs it)";

    int compared = 0, fullMatch = 0;
    std::vector<std::string> faults, shortExplained;
    for (size_t i = 0; i < files.size(); i += kEvery) {
        const std::string &path = files[i];
        Ours ours[3];
        std::string why;
        // w3m at the three widths runs while our side lays the file out
        FILE *w3m[3];
        for (int w = 0; w < 3; w++)
            w3m[w] = popen(("LANG=C.UTF-8 w3m -dump -cols " + std::to_string(kWidths[w]) +
                            " -O UTF-8 -T text/html " + Quote(path) + " 2>/dev/null").c_str(), "r");
        bool ok = OursInChild(path, ours, &why);
        std::string theirs[3];
        for (int w = 0; w < 3; w++) {
            if (!w3m[w])
                continue;
            char buf[65536];
            for (size_t n; (n = fread(buf, 1, sizeof buf, w3m[w])) > 0;)
                theirs[w].append(buf, n);
            pclose(w3m[w]);
            // w3m's marks of struck-through text
            for (const char *mark : {"[S:", ":S]"})
                for (size_t at; (at = theirs[w].find(mark)) != std::string::npos;)
                    theirs[w].replace(at, 3, " ");
        }
        if (!ok) {
            faults.push_back(path + ": " + why);
            continue;
        }
        compared++;
        std::string raw;
        if (FILE *fp = fopen(path.c_str(), "r")) {
            char buf[65536];
            for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
                raw.append(buf, n);
            fclose(fp);
        }
        bool all = true;
        const std::map<std::string, int> aside = Aside(raw);
        for (int w = 0; w < 3; w++) {
            const std::string at = path + " at " + std::to_string(kWidths[w]) + " columns: ";
            const Ours &o = ours[w];
            if (o.badLinks || o.lostTargets || o.overWide)
                faults.push_back(at + std::to_string(o.badLinks) + " links not choices, " +
                                 std::to_string(o.lostTargets) + " targets not reachable, " +
                                 std::to_string(o.overWide) + " lines past the width (first: " +
                                 o.firstBad + ")");
            size_t nOurs = 0, nTheirs = 0;
            std::map<std::string, int> a = Words(o.text, &nOurs), b = Words(theirs[w], &nTheirs);
            for (const auto &e : aside) {
                for (auto *side : {&a, &b}) {
                    auto it = side->find(e.first);
                    if (it == side->end())
                        continue;
                    (side == &a ? nOurs : nTheirs) -= (size_t)it->second;
                    side->erase(it);
                }
            }
            size_t common = 0;
            for (const auto &e : a) {
                auto it = b.find(e.first);
                if (it != b.end())
                    common += (size_t)std::min(e.second, it->second);
            }
            const size_t most = std::max(nOurs, nTheirs);
            if (common == most)
                continue;
            all = false;
            if (common * 100 >= most * 99)
                continue;
            // the words of one side the other lacks, a few of them
            std::string sample;
            int shown = 0;
            for (const auto &e : a) {
                auto it = b.find(e.first);
                int d = e.second - (it == b.end() ? 0 : it->second);
                if (d > 0 && shown++ < 6)
                    sample += " +" + e.first;
            }
            for (const auto &e : b) {
                auto it = a.find(e.first);
                int d = e.second - (it == a.end() ? 0 : it->second);
                if (d > 0 && shown++ < 12)
                    sample += " -" + e.first;
            }
            const std::string line = at + std::to_string(common) + " of " + std::to_string(most) +
                                     " words in common;" + sample;
            // a word longer than the page is broken at the width (w3m lets it
            // pass): its parts are words of their own
            const size_t longest = LongestWord(b);
            const std::string reason =
                longest > (size_t)(kWidths[w] - 1) - (size_t)(kWidths[w] - 1) / 3
                    ? "words of up to " + std::to_string(longest) + " letters, broken at the width"
                    : !IsUtf8(raw) ? "not UTF-8" : "";
            if (reason.empty())
                faults.push_back(line);
            else
                shortExplained.push_back(line + " (" + reason + ")");
        }
        fullMatch += all;
    }
    std::string report = "compared " + std::to_string(compared) + " files at 40, 80 and 132 columns, " +
                         std::to_string(fullMatch) + " word for word at every width\n";
    for (const std::string &s : shortExplained)
        report += "  short of 99% as expected: " + s + "\n";
    for (const std::string &s : faults)
        report += "  FAULT: " + s + "\n";
    printf("%s", report.c_str());
    RecordProperty("files_compared", compared);
    EXPECT_GT(compared, 0);
    EXPECT_TRUE(faults.empty()) << report;
}

// The widths of the columns of the first frame line of a text: the runs
// between its corners and joints (ours ",---+--," or w3m's box characters).
std::vector<int> FrameColumns(const std::string &text)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<int> cols;
        int run = -1;
        const unsigned char *p = (const unsigned char *)line.data(), *e = p + line.size();
        bool frame = true;
        while (p < e && frame) {
            uint32_t c;
            p += HtmlGetUtf8(p, e, &c);
            const bool dash = c == '-' || c == 0x2500;
            const bool joint = c == ',' || c == '+' || c == 0x250C || c == 0x252C || c == 0x2510;
            if (dash && run >= 0)
                run++;
            else if (joint) {
                if (run >= 0)
                    cols.push_back(run);
                run = 0;
            } else if (c != ' ' || run >= 0)
                frame = false;
        }
        if (frame && cols.size() >= 2)
            return cols;
    }
    return {};
}

// A table wider than the screen: its columns shrink to the screen as w3m
// shrinks them (at 40 and 80 columns each column within one of w3m's, the
// frame as wide), never laid out at their widest and cut or run past the
// edge.
TEST(HtmlW3m, TableWiderThanTheScreenTakesW3msColumnWidths)
{
    if (system("command -v w3m >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "w3m is not installed (scripts/deps.sh installs it)";
    const std::string html =
        "<html><body><table border>\n"
        "<tr><th>Name</th><th>What it does</th><th>Default</th></tr>\n"
        "<tr><td>workdir</td><td>names the directory in which the run keeps its copies of the media "
        "while it unpacks and checks the pieces of the archive</td><td>the work area below tmp</td></tr>\n"
        "<tr><td>install</td><td>names the place of the suite; it goes to its own directory below it, "
        "and a link in the fixed place leads there</td><td>usr</td></tr>\n"
        "</table></body></html>\n";
    std::string dir = ScratchTemplate("html-wide.XXXXXX");
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    const std::string path = dir + "/wide.html";
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(html.c_str(), fp);
    fclose(fp);
    for (int cols : {40, 80}) {
        const std::string theirs = RunCommand("LANG=C.UTF-8 w3m -dump -cols " + std::to_string(cols) +
                                              " -O UTF-8 -T text/html " + Quote(path) + " 2>/dev/null");
        const std::vector<int> want = FrameColumns(theirs);
        ASSERT_EQ(want.size(), 3u) << theirs;
        ResetViewer();
        HtmlPageCols = cols - 1;
        HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
        ASSERT_NE(f, nullptr);
        HtmlPage *page = (HtmlPage *)f->pages.pHead->pItem;
        const std::string ours = page->image ? page->image : "";
        // Each column within one of w3m's (where the last columns of slack go
        // may differ), the frame as wide as w3m's.
        const std::vector<int> got = FrameColumns(ours);
        ASSERT_EQ(got.size(), want.size()) << ours;
        int sumGot = 0, sumWant = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_LE(abs(got[i] - want[i]), 1) << "column " << i + 1 << " at " << cols << " columns, ours:\n"
                                                << ours << "w3m's:\n" << theirs;
            sumGot += got[i];
            sumWant += want[i];
        }
        EXPECT_EQ(sumGot, sumWant) << "at " << cols << " columns";
        EXPECT_EQ(HtmlOverWideLines(page), 0) << ours;
        std::istringstream in(ours);
        for (std::string line; std::getline(in, line);)
            EXPECT_LE(line.size(), (size_t)cols - 1) << line;
    }
    ResetViewer();
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace html_w3m_test

// ===========================================================================
// The character references against an independent list: Python's
// html.entities (the HTML 4 names), read at test time.
// ===========================================================================

namespace {

// name -> code point, as python3 lists them; empty when python3 cannot run.
std::vector<std::pair<std::string, uint32_t>> PythonReferences()
{
    std::vector<std::pair<std::string, uint32_t>> refs;
    FILE* p = popen("python3 -c 'import html.entities as e\n"
                    "for n, c in sorted(e.name2codepoint.items()): print(n, c)' 2>/dev/null",
                    "r");
    if (p == nullptr)
        return refs;
    char name[64];
    unsigned long code;
    while (fscanf(p, "%63s %lu", name, &code) == 2)
        refs.push_back({name, (uint32_t)code});
    pclose(p);
    return refs;
}

}  // namespace

TEST(HtmlReferenceTable, EveryNameOfTheIndependentListDecodesToItsCode)
{
    auto refs = PythonReferences();
    ASSERT_GT(refs.size(), 200u) << "python3 with html.entities is needed";
    for (const auto& r : refs) {
        std::string text = "&" + r.first + ";";
        uint32_t code = 0;
        EXPECT_EQ(HtmlDecodeReference(text.c_str(), &code), (int)text.size()) << text;
        EXPECT_EQ(code, r.second) << text;
        // a name differing in its last letter's case is another name (or none)
        std::string other = r.first;
        char& last = other.back();
        last = isupper((unsigned char)last) ? tolower(last) : toupper(last);
        bool listed = std::any_of(refs.begin(), refs.end(),
                                  [&](const std::pair<std::string, uint32_t>& o) { return o.first == other; });
        if (!listed && r.first != "quot" && r.first != "amp" && r.first != "lt" && r.first != "gt") {
            EXPECT_EQ(HtmlNamedRef(other.c_str(), other.size()), 0u) << other;
        }
    }
}

TEST(HtmlReferenceTable, TheLatin1KeysAreTheListsNamesOfTheirBytes)
{
    auto refs = PythonReferences();
    ASSERT_GT(refs.size(), 200u) << "python3 with html.entities is needed";
    // HTMLKeys position n stands for byte 159 + n; its one written form
    // that is not a standard name ("supl", for sup1) is told apart.
    const char* p = HTMLKeys + 1;
    for (int n = 1; n <= HTML_KEY_COUNT; n++) {
        const char* end = strchr(p, ';');
        ASSERT_NE(end, nullptr);
        std::string name(p, end - p);
        p = end + 2;
        SCOPED_TRACE(name);
        EXPECT_EQ(HTMLChars[n], 159 + n);
        EXPECT_EQ(HTMLKeySizes[n], (int)name.size() + 1);
        if (name == "supl")
            name = "sup1";
        auto it = std::find_if(refs.begin(), refs.end(),
                               [&](const std::pair<std::string, uint32_t>& o) { return o.first == name; });
        ASSERT_NE(it, refs.end());
        EXPECT_EQ(it->second, (uint32_t)(159 + n));
    }
}

// ===========================================================================
// Small fixtures side by side with w3m, each for a fault that real
// documentation showed: a table of more than 1,000 rows, references in
// attribute values, an href whose value follows a line break, a page in
// EUC-KR, 105 files followed in one process, and a man page whose
// preformatted lines hold links at 80 columns.  The words of letters and
// digits are w3m's, and what each fault lost is checked on its own.
// ===========================================================================
#include <iconv.h>

#include "html_internal.h"

namespace html_fixture_test {

using html_w3m_test::Quote;
using html_w3m_test::RunCommand;
using html_w3m_test::Words;

class HtmlFixture : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        ResetViewer();
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/t_html_fix_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }
    void TearDown() override
    {
        ResetViewer();
        RunCommand("rm -rf " + Quote(dir));
    }
    std::string Write(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir + "/" + name;
        FILE *fp = fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr) << path;
        if (fp) {
            fwrite(bytes.data(), 1, bytes.size(), fp);
            fclose(fp);
        }
        return path;
    }
    // Our page text of a file at 80 columns (its pages, titles left out).
    std::string Ours(const std::string &path)
    {
        ResetViewer();
        HtmlPageCols = 79;
        HtmlFile *f = ParseHtmlFile(path.c_str(), nullptr);
        EXPECT_NE(f, nullptr) << path;
        std::string out;
        for (HtmlPage *p : f ? Pages(f) : std::vector<HtmlPage *>()) {
            std::string t = p->image ? p->image : "";
            size_t from = 0;
            for (int l = 0; l < HtmlTitleLines(p) && from < t.size(); l++)
                from = t.find('\n', from) == std::string::npos ? t.size() : t.find('\n', from) + 1;
            out += t.substr(from);
        }
        return out;
    }
    // w3m's text of the file at 80 columns (charset: of the document).
    std::string Theirs(const std::string &path, const std::string &charset = "")
    {
        return RunCommand("LANG=C.UTF-8 w3m -dump -cols 80 -O UTF-8 " +
                          (charset.empty() ? std::string() : "-I " + charset + " ") +
                          "-T text/html " + Quote(path) + " 2>/dev/null");
    }
    // The words both sides show, as a share of the more numerous.
    void ExpectSameWords(const std::string &ours, const std::string &theirs, const char *what)
    {
        size_t a = 0, b = 0;
        auto wa = Words(ours, &a), wb = Words(theirs, &b);
        std::string diff;
        for (const auto &e : wa)
            if (wb[e.first] != e.second && diff.size() < 200)
                diff += " " + e.first + ":" + std::to_string(e.second) + "/" +
                        std::to_string(wb[e.first]);
        for (const auto &e : wb)
            if (!wa.count(e.first) && diff.size() < 200)
                diff += " -" + e.first;
        EXPECT_TRUE(diff.empty() && a == b && a > 0) << what << ": ours " << a << " words, w3m's "
                                                     << b << ";" << diff;
    }
    static bool HaveW3m() { return system("command -v w3m >/dev/null 2>&1") == 0; }
};

size_t Columns(const std::string &line)
{
    size_t n = 0;
    for (unsigned char c : line)
        n += (c & 0xC0) != 0x80;
    return n;
}

size_t WidestLine(const std::string &text)
{
    size_t most = 0;
    for (const std::string &l : Lines(text.c_str()))
        most = std::max(most, Columns(l));
    return most;
}

// Rows 1,001 onwards used to come above the table, their cells run
// together and wrapped past the width.
TEST_F(HtmlFixture, TableOfMoreThanAThousandRowsKeepsEveryRowInOrder)
{
    std::string html = "<html><body><p>Before</p><table border=1>";
    for (int i = 1; i <= 1003; i++)
        html += "<tr><td>L" + std::to_string(i) + "</td><td>R" + std::to_string(i) + "</td></tr>\n";
    html += "</table><p>After</p></body></html>";
    const std::string path = Write("rows.html", html);
    const std::string ours = Ours(path);
    // every row on a line of its own, in order, between the text around it
    size_t at = ours.find("Before");
    ASSERT_NE(at, std::string::npos);
    for (int i = 1; i <= 1003; i++) {
        const std::string n = std::to_string(i);
        size_t next = ours.find("|L" + n + (i < 1000 ? " " : "|"), at);
        ASSERT_NE(next, std::string::npos) << "row " << i << " out of order";
        const size_t eol = ours.find('\n', next);
        EXPECT_NE(ours.substr(next, eol - next).find("|R" + n + (i < 1000 ? " " : "|")),
                  std::string::npos) << "row " << i;
        at = next;
    }
    EXPECT_NE(ours.find("After", at), std::string::npos);
    EXPECT_LE(WidestLine(ours), 79u);
    EXPECT_EQ(HtmlOverWideLines(pCurrentPage), 0);
    if (HaveW3m())
        ExpectSameWords(ours, Theirs(path), "1003 rows");

    // beyond the columns a table may have, cells go on in the row's last
    // one: nothing comes above the table, the words stay apart
    std::string wide = "<html><body><p>Before</p><table><tr>";
    for (int i = 1; i <= 1003; i++)
        wide += "<td>c" + std::to_string(i) + "</td>";
    wide += "</tr></table></body></html>";
    const std::string cols = Ours(Write("cols.html", wide));
    const size_t before = cols.find("Before");
    ASSERT_NE(before, std::string::npos);
    size_t last = before;
    for (int i : {1, 999, 1000, 1001, 1002, 1003}) {
        const size_t p = cols.find("c" + std::to_string(i) + (i < 1000 ? " " : ""), last);
        ASSERT_NE(p, std::string::npos) << "cell " << i << " out of order";
        last = p;
    }
    EXPECT_EQ(cols.find("c1001c1002"), std::string::npos);
}

// alt="caf&eacute; &amp; cr&egrave;me" showed the references raw, and
// href="c&amp;d.html" was followed as c&amp;d.html.
TEST_F(HtmlFixture, ReferencesInAttributeValuesAreDecoded)
{
    Write("c&d.html", "<html><body><p>The c and d page.</p></body></html>");
    const std::string path = Write(
        "refs.html",
        "<html><body><p><img src=\"x.png\" alt=\"caf&eacute; &amp; cr&egrave;me\"></p>"
        "<p><a href=\"c&amp;d.html\" id=\"s&eacute;\">Go</a> <a name=\"&#x41;nchor\">here</a>"
        " <a href='q&quot;.html'>Q</a></p></body></html>");
    const std::string ours = Ours(path);
    EXPECT_NE(ours.find("caf\xC3\xA9 & cr\xC3\xA8me"), std::string::npos) << ours;
    auto links = Links(pCurrentPage);
    std::vector<std::string> targets;
    for (HtmlLink *l : links)
        targets.push_back(l->target ? l->target : "(none)");
    EXPECT_EQ(targets, (std::vector<std::string>{"s\xC3\xA9", "c&d.html", "Anchor", "q\".html"}));
    // a page named with a reference is the page a decoded target names
    ResetViewer();
    HtmlFile *pages = ParseHtmlFile(Write("pages.html", "<html page=\"a&amp;b\"><body>one</body>"
                                                        "</html><html page=\"two\"><body>two</body></html>").c_str(),
                                    nullptr);
    ASSERT_NE(pages, nullptr);
    pCurrentPage = Pages(pages)[1];
    GoToTarget("#a&b");
    EXPECT_EQ(pCurrentPage, Pages(pages)[0]);
    Ours(path);
    links = Links(pCurrentPage);
    // the link leads to the file of the decoded name
    HtmlLink *go = links[1];
    HtmlMessage[0] = '\0';
    ProcessLink(go);
    EXPECT_STREQ(HtmlMessage, "");
    EXPECT_NE(std::string(pCurrentPage->image).find("The c and d page."), std::string::npos);
    if (HaveW3m())
        ExpectSameWords(Ours(path), Theirs(path), "references in attributes");
}

// "<a href=" with its value on the next line (as HTML tidy writes it), or
// blanks around "=", gave a link with an empty target or none.
TEST_F(HtmlFixture, AttributeValuesAfterBlanksAndLineBreaks)
{
    const struct {
        const char *tag;
        const char *target;
    } cases[] = {
        {"<a href=\n\"one.html\">One</a>", "one.html"},
        {"<a href = \"two.html\">Two</a>", "two.html"},
        {"<a\nhref\n=\nthree.html>Three</a>", "three.html"},
        {"<a class=\"x y\" href=\n  'four five.html'>Four</a>", "four five.html"},
        {"<a name = \"n1\" href =\r\n\"six.html\">Six</a>", "six.html"},
    };
    std::string body;
    for (const auto &c : cases)
        body += std::string("<p>") + c.tag + "</p>\n";
    const std::string path = Write("broken.html", "<html><body>" + body + "</body></html>");
    const std::string ours = Ours(path);
    auto links = Links(pCurrentPage);
    std::vector<std::string> got;
    for (HtmlLink *l : links)
        if (l->kind == LINK_HREF)
            got.push_back(l->target ? l->target : "(none)");
    std::vector<std::string> want;
    for (const auto &c : cases)
        want.push_back(c.target);
    EXPECT_EQ(got, want);
    for (const char *label : {"<One>", "<Two>", "<Three>", "<Four>", "<Six>"})
        EXPECT_NE(ours.find(label), std::string::npos) << label;
    if (HaveW3m())
        ExpectSameWords(ours, Theirs(path), "broken-line href");
}

std::string Iconv(const std::string &text, const char *to)
{
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == (iconv_t)-1)
        return "";
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data()), *o = &out[0];
    size_t il = text.size(), ol = out.size();
    iconv(cd, &in, &il, &o, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// Pages in EUC-KR (and other charsets than UTF-8 and Latin-1) came out as
// replacement marks, with no word; an unknown charset is now told once.
TEST_F(HtmlFixture, PagesInOtherCharsetsReadRight)
{
    const std::string korean = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\x8F\x84\xEC\x9B\x80"
                               "\xEB\xA7\x90 \xED\x8E\x98\xEC\x9D\xB4\xEC\xA7\x80";   // 한국어 도움말 페이지
    const std::string euckr = Iconv(korean, "EUC-KR");
    ASSERT_FALSE(euckr.empty());
    const std::string path = Write(
        "korean.html", "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                       "charset=EUC-KR\"></head><body><p>" + euckr + "</p></body></html>");
    const std::string ours = Ours(path);
    EXPECT_NE(ours.find(korean), std::string::npos) << ours;
    if (HaveW3m())
        ExpectSameWords(ours, Theirs(path, "EUC-KR"), "EUC-KR");

    // others the C library knows, declared by meta charset
    const struct {
        const char *charset, *text;
    } others[] = {
        {"shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},           // 日本語
        {"gb2312", "\xE4\xB8\xAD\xE6\x96\x87"},                          // 中文
        {"koi8-r", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},   // Русский
        {"windows-1251", "\xD0\x9F\xD0\xBE\xD0\xBC\xD0\xBE\xD1\x89\xD1\x8C"},     // Помощь
        {"iso-8859-7", "\xCE\x92\xCE\xBF\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1"}, // Βοήθεια
    };
    for (const auto &o : others) {
        const std::string bytes = Iconv(o.text, o.charset);
        ASSERT_FALSE(bytes.empty()) << o.charset;
        const std::string p = Write(std::string(o.charset) + ".html",
                                    std::string("<html><head><meta charset=\"") + o.charset +
                                        "\"></head><body><p>x " + bytes + " y</p></body></html>");
        EXPECT_NE(Ours(p).find(std::string("x ") + o.text + " y"), std::string::npos) << o.charset;
    }

    // a charset iconv does not know: read as without one, and said once
    const std::string unknown = Write("unknown.html",
                                      "<html><head><meta charset=\"x-nonesuch-35\"></head>"
                                      "<body><p>caf\xC3\xA9</p></body></html>");
    HtmlMessage[0] = '\0';
    EXPECT_NE(Ours(unknown).find("caf\xC3\xA9"), std::string::npos);
    EXPECT_NE(std::string(HtmlMessage).find("x-nonesuch-35"), std::string::npos) << HtmlMessage;
    EXPECT_NE(std::string(HtmlMessage).find("unknown.html"), std::string::npos) << HtmlMessage;
    HtmlMessage[0] = '\0';
    Ours(unknown);
    EXPECT_STREQ(HtmlMessage, "") << "told once";
}

// Once 100 files had been loaded, every further link said "Error in
// reading file X", the message of a missing file, though X existed.
TEST_F(HtmlFixture, HundredAndFiveFilesFollowedInOneProcess)
{
    const int kFiles = 105;
    for (int i = 0; i < kFiles; i++) {
        std::string body = "<p>File number " + std::to_string(i) + ".</p>";
        if (i + 1 < kFiles)
            body += "<p><a href=\"f" + std::to_string(i + 1) + ".html#end\">Next</a></p>";
        body += "<p><a name=\"end\">End of " + std::to_string(i) + "</a></p>";
        Write("f" + std::to_string(i) + ".html",
              "<html><head><title>F" + std::to_string(i) + "</title></head><body>" + body +
                  "</body></html>");
    }
    HtmlPageCols = 79;
    ASSERT_EQ(HtmlHelp((dir + "/f0.html").c_str(), nullptr), 1);
    for (int i = 1; i < kFiles; i++) {
        HtmlLink *next = nullptr;
        for (HtmlLink *l : Links(pCurrentPage))
            if (l->kind == LINK_HREF)
                next = l;
        ASSERT_NE(next, nullptr) << i;
        HtmlMessage[0] = '\0';
        ProcessLink(next);
        ASSERT_STREQ(HtmlMessage, "") << "following to file " << i;
        ASSERT_NE(std::string(pCurrentPage->image).find("File number " + std::to_string(i) + "."),
                  std::string::npos) << i;
        // the "#end" target in the new file is where the page is shown
        EXPECT_EQ(std::string(pCurrentPage->image).substr((size_t)TargetPos, 6), "End of") << i;
    }
    EXPECT_LE(FileIndex, HTML_MAX_FILES);
    // back through every recorded step (the first 100 jumps are recorded):
    // files unloaded meanwhile are read again, at the place they were left
    ASSERT_EQ(HistoryI, HTML_HISTORY_MAX);
    for (int i = HTML_HISTORY_MAX - 1; i >= 0; i--) {
        ASSERT_EQ(HtmlSetHistory(-1), 1) << i;
        ASSERT_NE(std::string(pCurrentPage->image).find("File number " + std::to_string(i) + "."),
                  std::string::npos) << "back to file " << i;
        EXPECT_EQ(std::string(pCurrentPage->image).substr((size_t)TargetPos, 6),
                  i == 0 ? std::string(pCurrentPage->image).substr(0, 6) : "End of") << i;
    }
    // the contents is the first file, never unloaded
    EXPECT_EQ(HtmlSetHistory(-1), 0);
    SetHistory();
    ASSERT_EQ(HtmlSetHistory(0), 1);
    EXPECT_NE(std::string(pCurrentPage->image).find("File number 0."), std::string::npos);
    if (HaveW3m()) {
        const std::string last = dir + "/f" + std::to_string(kFiles - 1) + ".html";
        ExpectSameWords(Ours(last), Theirs(last), "the 105th file");
    }
}

// Why a file cannot be read: missing, not readable, too large.
TEST_F(HtmlFixture, AFileThatCannotBeReadSaysWhy)
{
    const std::string unreadable = Write("locked.html", "<html><body>x</body></html>");
    chmod(unreadable.c_str(), 0);
    chmod(dir.c_str(), 0755);
    const std::string large = dir + "/large.html";
    {
        int fd = open(large.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)3 << 30), 0);     // sparse: no room taken
        close(fd);
    }
    const std::string from = Write("from.html",
                                   "<html><body><a href=\"nothere.html\">A</a> <a href=\"locked.html\">"
                                   "B</a> <a href=\"large.html\">C</a></body></html>");
    const struct {
        const char *target, *why;
        bool asNobody;
    } cases[] = {
        {"nothere.html", "no such file", false},
        {"locked.html", "not readable: Permission denied", true},
        {"large.html", "too large (3221225472 bytes)", false},
    };
    for (const auto &c : cases) {
        // a user other than root is refused what its modes refuse
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (c.asNobody && setuid(65534) != 0)
                _exit(3);
            ResetViewer();
            if (!HtmlHelp(from.c_str(), nullptr))
                _exit(4);
            for (HtmlLink *l : Links(pCurrentPage))
                if (l->target && strcmp(l->target, c.target) == 0)
                    ProcessLink(l);
            const std::string want = std::string("Error in reading file ") + c.target + ": " + c.why;
            _exit(want == HtmlMessage ? 0 : 5);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.target << ": status " << status;
    }
}

// A man page as HTML: its header line and the lines with links in the
// preformatted text fit 80 columns as they did without the links.
TEST_F(HtmlFixture, ManPageInPreWithLinksFitsEightyColumns)
{
    const std::string header = "LS(1)                             User Commands                           LS(1)";
    ASSERT_EQ(header.size(), 79u);
    std::string pre = "<a href=\"ls.html\">LS</a>(1)                             User Commands"
                      "                           <a href=\"ls.html\">LS</a>(1)\n\n"
                      "<b>NAME</b>\n       ls - list directory contents\n\n"
                      "<b>SEE ALSO</b>\n"
                      "       <a href=\"dir.html\">dir</a>(1), <a href=\"vdir.html\">vdir</a>(1), "
                      "<a href=\"dircolors.html\">dircolors</a>(1), <a href=\"stat.html\">stat</a>(1), "
                      "<a href=\"find.html\">find</a>(1), <a href=\"du.html\">du</a>(1)\n";
    const std::string path =
        Write("ls.1.html", "<html><head><title>ls(1)</title></head><body><pre>" + pre +
                               "</pre></body></html>");
    const std::string ours = Ours(path);
    EXPECT_NE(ours.find(header + "\n"), std::string::npos) << ours;
    EXPECT_LE(WidestLine(ours), 79u) << ours;
    // every link is a hyperlink whose offsets span its text alone
    const std::string text = pCurrentPage->image;
    std::vector<std::string> shown;
    for (HtmlLink *l : Links(pCurrentPage)) {
        ASSERT_EQ(l->kind, LINK_HREF);
        EXPECT_EQ(l->plain, 1);
        shown.push_back(text.substr((size_t)l->start, (size_t)(l->end - l->start)));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"LS", "LS", "dir", "vdir", "dircolors", "stat",
                                               "find", "du"}));
    // outside pre, links keep their brackets
    EXPECT_NE(Ours(Write("p.html", "<p><a href=\"x.html\">x</a></p><pre><a href=\"y.html\">y</a></pre>"))
                  .find("<x>\n\ny"),
              std::string::npos);
    if (HaveW3m())
        ExpectSameWords(ours, Theirs(path), "man page in pre");
}

}  // namespace html_fixture_test
