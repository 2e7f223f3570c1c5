/*
 * html_layout.cpp - the page image of the help viewer's layout: a page laid
 * out (a centred title, then its body as a flow of text, html_flow.cpp,
 * with its tables, html_table.cpp), joined into the page text with the
 * links' character offsets, and laid out again at another width.
 *
 * What the layout does as a whole: a centred title, paragraphs and
 * headings whose words are wrapped at the page width, numbered and
 * bulleted lists (nested with indentation), definition lists,
 * preformatted text (whose links take no columns), hyperlinks in angle
 * brackets, and tables of any number of rows (with ASCII frames when they
 * have a border) whose cells are laid out in their columns; then the
 * joining of the lines into the page text with the links' character
 * offsets.
 *
 * The layout works on a text image of lines of character cells (one cell a
 * column; a wide character takes two), which grows as needed and is
 * written into only through the checked routines of html_flow.cpp.  Every item is
 * visited a bounded number of times: tables are measured once (the
 * measures of nested tables are kept) and every box is copied once into
 * the box that holds it, so the cost grows with the page's size and its
 * links (times the nesting depth of its tables, which is bounded).
 * All operations work on pCurrentPage.
 */
#include "html.h"
#include "html_internal.h"
#include "html_layout_internal.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MemMgr.h"
#include "utils.h"

const char *HtmlKeys =
    ",p,/p,b,/b,font,/font,a,/a,tr,/tr,br,table,fitab,/table,td,/td"
    ",h1,h2,h3,h4,h5,h6,/h1,/h2,/h3,/h4,/h5,/h6,ol,/ol,li,/li,div,/div,img,";

int HtmlPageCols = HTML_SCREEN_COLS - 1;

using namespace html_layout;

namespace {

/* ---- the page's image -------------------------------------------------------------------------- */

struct Grid {
    Box box;
};

std::unordered_map<HtmlPage *, Grid> g_grids;
std::unordered_map<const HtmlPage *, int32_t> g_overWide, g_titleLines, g_layoutCols;
int32_t s_line, s_col;

Grid *GridOf(HtmlPage *page)
{
    auto it = g_grids.find(page);
    return it == g_grids.end() ? NULL : &it->second;
}

} // namespace

/* ---- the routines of html.h -------------------------------------------------------------------------- */

bool HtmlIsMeasuredTable(const HtmlItem *item)
{
    return item && item->tag == szFitab && item->data;
}

int32_t HtmlOverWideLines(const HtmlPage *page)
{
    auto it = g_overWide.find(page);
    return it == g_overWide.end() ? 0 : it->second;
}

int HtmlPageLayoutCols(const HtmlPage *page)
{
    auto it = g_layoutCols.find(page);
    return it == g_layoutCols.end() ? 0 : it->second;
}

void HtmlRelayoutPage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page || !page->image || GridOf(page))
        return;                     /* not laid out yet, or not joined */
    /* the layout lists the links again as it meets them (their nodes are
       pool records, kept with the old ones) */
    const unsigned char addFirst = page->links.flAddFirst;
    page->links = List{};
    page->links.flAddFirst = addFirst;
    HtmlUseArena(file);             /* the new link nodes are the file's */
    BuildTextImage(file);           /* the old text stays until it is joined */
    PrintTextImage(file);
    HtmlUseArena(NULL);
}

void HtmlForgetPage(const HtmlPage *page)
{
    g_grids.erase(const_cast<HtmlPage *>(page));
    g_overWide.erase(page);
    g_titleLines.erase(page);
    g_layoutCols.erase(page);
}

int32_t HtmlTitleLines(const HtmlPage *page)
{
    auto it = g_titleLines.find(page);
    return it == g_titleLines.end() ? 0 : it->second;
}

void PrintText(HtmlFile *file, int line, int column, const char *text, int length, int fill)
{
    (void)file;
    s_line = line;
    s_col = column;
    Grid *g = pCurrentPage ? GridOf(pCurrentPage) : NULL;
    if (!g || !text || length <= 0)
        return;
    Cells c;
    if (fill || length == 1)
        c.assign((size_t)std::min(length, LINE_CELLS_MAX), (char32_t)(unsigned char)text[0]);
    else
        AppendText(c, text, (size_t)length, HtmlOutputCharset());
    Put(g->box, line, column, c);
    s_col = (int32_t)Clamp((int64_t)column + (int64_t)c.size(), INT32_MIN, INT32_MAX);
}

void DrawTableArea(HtmlFile *file, HtmlTable *t)
{
    (void)file;
    Grid *g = pCurrentPage ? GridOf(pCurrentPage) : NULL;
    if (!g || !t || t->width <= 0 || t->height <= 0)
        return;
    if (!t->border) {
        for (int32_t y = 0; y < t->height; y++)
            PutFill(g->box, (int64_t)t->line + y, t->col, U' ', t->width);
        return;
    }
    std::vector<int64_t> widths, heights;
    std::vector<bool> headers;
    for (int c = 0; c < t->colCount && t->colWidths; c++)
        widths.push_back(t->colWidths[c]);
    for (int r = 0; r < t->rowCount && t->rowHeights; r++) {
        heights.push_back(t->rowHeights[r]);
        headers.push_back(false);
    }
    DrawFrame(g->box, t->line, t->col, widths, heights, headers, t->padding);
}

int GetColumnCnt(void)
{
    if (!pCurrentPage)
        return 0;
    List *body = &pCurrentPage->body;
    ListNode *saved = body->pWalk;
    int depth = 0, count = 0, most = 0;
    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(body, 1)) != NULL;) {
        Kind k = it->tag ? (it->tag == szFitab ? K_TABLE : KindOf(it->tag)) : K_TEXT;
        if (k == K_TABLE) {
            depth++;
        } else if (k == K_ETABLE) {
            if (depth == 0)
                break;
            depth--;
        } else if (depth == 0) {
            if (k == K_TR)
                count = 0;
            else if (k == K_TD || k == K_TH)
                most = std::max(most, ++count);
        }
    }
    body->pWalk = saved;
    return most > HTML_TABLE_MAX ? HTML_TABLE_MAX : most;
}

HtmlTable *GetTextTable(HtmlFile *file, HtmlItem *item, int available)
{
    (void)file;
    if (!item || !pCurrentPage)
        return NULL;
    if (item->tag == szFitab)
        return (HtmlTable *)item->data;
    Page pg;
    pg.page = pCurrentPage;
    pg.charset = HtmlOutputCharset();
    pg.pushLinks = false;
    IndexItems(pg, &pCurrentPage->body);
    int index = -1;
    for (size_t i = 0; i < pg.items.size(); i++)
        if (pg.items[i] == item)
            index = (int)i;
    HtmlTable *t;
    if (index < 0) {
        /* a table tag of its own: its attributes, no rows */
        t = (HtmlTable *)GetMem(sizeof(HtmlTable));
        if (!t)
            return NULL;
        std::string v;
        const char *attrs = (const char *)item->data;
        if (GetAttr(attrs, "border", &v))
            t->border = v.empty() || Number(v) != 0;
        if (GetAttr(attrs, "cellpadding", &v))
            t->padding = (int32_t)(Clamp(Number(v), 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR);
        if (GetAttr(attrs, "cellspacing", &v))
            t->spacing = (int32_t)(Clamp(Number(v), 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR);
        t->separator = 1;
    } else {
        int64_t saved = g_cellsLeft;
        g_cellsLeft = CELLS_MAX;
        (void)LayoutTable(pg, index, available > 0 ? available : HtmlPageCols);
        g_cellsLeft = saved;
        t = TableRecord(pg, index);
    }
    item->tag = szFitab;
    item->data = t;
    return t;
}

void BuildTextBody(HtmlFile *file, HtmlTable *table, int line, int column)
{
    (void)file;
    HtmlPage *page = pCurrentPage;
    Grid *g = page ? GridOf(page) : NULL;
    if (!g || table)
        return;                     /* tables are laid out with the flow around them */
    Page pg;
    pg.page = page;
    pg.charset = HtmlOutputCharset();
    IndexItems(pg, &page->body);
    int64_t width = HtmlPageCols;
    if (width < 20)
        width = 20;
    if (width > HTML_IMAGE_COLS)
        width = HTML_IMAGE_COLS;
    Box body;
    std::vector<char> freeLines;
    Flow f(pg, &body, width - (column > 0 ? column : 0), false);
    f.free = &freeLines;
    f.Run(0, (int)pg.items.size());
    f.Finish();
    {
        int32_t over = 0;
        const int64_t room = width - (column > 0 ? column : 0);
        for (size_t l = 0; l < body.lines.size(); l++) {
            if (l < freeLines.size() && freeLines[l])
                continue;
            const Cells &c = body.lines[l];
            size_t used = c.size();
            while (used > 0 && (c[used - 1] == U' ' || c[used - 1] == 0))
                used--;
            if ((int64_t)used > room)
                over++;
        }
        g_overWide[page] = over;
    }
    Blit(g->box, body, line, column > 0 ? column : 0);
    s_line = (int32_t)Clamp((int64_t)line + (int64_t)body.lines.size(), 0, INT32_MAX);
    s_col = 0;
    /* measured tables keep their records with their items */
    for (auto &p : pg.tables) {
        p.first->tag = szFitab;
        p.first->data = p.second;
    }
}

/* The text of a page's title (in its head, else in a body without a head),
   its words with single blanks. */
static std::string PageTitle(const HtmlPage *page)
{
    bool inTitle = false;
    std::string title;
    for (ListNode *n = page->head.pHead; n; n = n->pNext) {
        HtmlItem *it = (HtmlItem *)n->pItem;
        if (it->tag) {
            Kind k = KindOf(it->tag);
            if (k == K_TITLE)
                inTitle = true;
            else if (k == K_ETITLE)
                inTitle = false;
            continue;
        }
        if (inTitle && it->data)
            title += (const char *)it->data;
    }
    if (!page->head.pHead) {
        /* a page without a head may hold its title in the body */
        for (ListNode *n = page->body.pHead; n; n = n->pNext) {
            HtmlItem *it = (HtmlItem *)n->pItem;
            if (it->tag) {
                Kind k = KindOf(it->tag);
                if (k == K_TITLE)
                    inTitle = true;
                else if (k == K_ETITLE)
                    break;
                continue;
            }
            if (inTitle && it->data)
                title += (const char *)it->data;
        }
    }
    std::string collapsed;
    bool sp = false;
    for (char ch : title) {
        if (IsBlank((unsigned char)ch)) {
            sp = !collapsed.empty();
            continue;
        }
        if (sp)
            collapsed += ' ';
        sp = false;
        collapsed += ch;
    }
    return collapsed;
}

/* The title centred on the page's screen; a title wider than the page is
   wrapped at its blanks (a word wider than the page is broken).  The lines
   it takes, with the empty one below it (0 without a title). */
static int64_t WriteTitle(Box &box, const Cells &t)
{
    if (t.empty())
        return 0;
    const int64_t width = std::max(std::min(HtmlPageCols, HTML_IMAGE_COLS), 20);
    const int64_t screen = width + 1;
    int64_t line = 0;
    size_t from = 0;
    while (from < t.size()) {
        size_t to = t.size();
        if ((int64_t)(to - from) > width) {
            to = from + (size_t)width;
            size_t blank = t.rfind(U' ', to);
            if (blank != Cells::npos && blank > from)
                to = blank;
            else if (to < t.size() && t[to] == PAD)
                to--;
        }
        Cells piece = t.substr(from, to - from);
        Put(box, line, (screen - (int64_t)piece.size()) / 2, piece);
        line++;
        from = to;
        while (from < t.size() && t[from] == U' ')
            from++;
    }
    return line + 1;
}

void BuildTextImage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    {
        /* the cells the page may take grow with its text */
        int64_t bytes = 0;
        for (ListNode *n = page->body.pHead; n; n = n->pNext) {
            HtmlItem *it = (HtmlItem *)n->pItem;
            bytes += it && it->dataLen > 0 ? it->dataLen : 0;
        }
        g_cellsLeft = CELLS_MAX + CELLS_PER_BYTE * bytes;
        g_cellsDropped = false;
    }
    Grid &g = g_grids[page];
    g.box = Box();
    if (!page->image) {
        page->image = (char *)GetMem(1);
        if (!page->image) {
            g_grids.erase(page);
            return;
        }
    }
    page->lineCount = 0;
    s_line = 0;
    s_col = 0;
    const int charset = HtmlOutputCharset();

    Cells t;
    const std::string title = PageTitle(page);
    AppendText(t, title.data(), title.size(), charset);
    const int64_t line = WriteTitle(g.box, t);
    g_titleLines[page] = (int32_t)line;
    g_layoutCols[page] = HtmlPageCols;
    BuildTextBody(file, NULL, (int)line, 0);
    if (g_cellsDropped) {
        /* never cut short in silence */
        Cells note;
        AppendText(note, TOO_LARGE, strlen(TOO_LARGE), charset);
        g_cellsLeft = (int64_t)note.size();
        Put(g.box, (int64_t)g.box.lines.size() + 1, 0, note);
    }
    /* the last line of the body is part of the page */
    page->lineCount = (int32_t)Clamp((int64_t)g.box.lines.size(), 0, INT32_MAX);
}

void PrintTextImage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    if (!page->image)
        BuildTextImage(file);
    Grid *g = GridOf(page);
    if (!g)
        return;                     /* no image, or already joined */
    Box &b = g->box;
    const int charset = HtmlOutputCharset();
    const int64_t lineCount = page->lineCount > 0 ? page->lineCount : 0;

    /* the places of the links, in the order of the text: each is given its
       character offset while the lines are joined */
    struct Place {
        int64_t line, col;
        int32_t *offset;
    };
    std::vector<Place> places;
    std::vector<int32_t> offs(b.marks.size() * 2, -1);
    for (size_t i = 0; i < b.marks.size(); i++) {
        const Mark &m = b.marks[i];
        if (!m.link || m.line < 0)
            continue;
        places.push_back(Place{m.line, m.col, &offs[2 * i]});
        places.push_back(Place{m.eline, m.ecol, &offs[2 * i + 1]});
    }
    std::sort(places.begin(), places.end(), [](const Place &x, const Place &y) {
        return x.line != y.line ? x.line < y.line : x.col < y.col;
    });
    size_t next = 0;

    std::string out;
    for (int64_t l = 0; l < lineCount; l++) {
        const int64_t start = (int64_t)out.size();
        const Cells *cl = (size_t)l < b.lines.size() ? &b.lines[(size_t)l] : NULL;
        size_t used = cl ? cl->size() : 0;
        while (used > 0 && ((*cl)[used - 1] == U' ' || (*cl)[used - 1] == 0))
            used--;
        while (next < places.size() && places[next].line < l)
            *places[next++].offset = (int32_t)std::min<int64_t>(start, INT32_MAX);
        for (size_t i = 0; i < used; i++) {
            while (next < places.size() && places[next].line == l && places[next].col <= (int64_t)i)
                *places[next++].offset = (int32_t)std::min<int64_t>((int64_t)out.size(), INT32_MAX);
            char32_t c = (*cl)[i];
            if (c == PAD)
                continue;
            if (c == 0)
                c = U' ';
            if (c < 0x80) {
                out += (char)c;
            } else if (charset == HTML_CHARSET_UTF8) {
                char u[4];
                out.append(u, (size_t)HtmlPutUtf8(u, (uint32_t)c));
            } else {
                out += (char)(c <= 0xFF ? c : '?');
            }
        }
        while (next < places.size() && places[next].line == l)
            *places[next++].offset = (int32_t)std::min<int64_t>((int64_t)out.size(), INT32_MAX);
        out += '\n';
    }

    int64_t textLen = (int64_t)out.size();
    if (textLen > INT32_MAX - 1)
        textLen = INT32_MAX - 1;
    while (next < places.size())
        *places[next++].offset = (int32_t)textLen;
    char *text = (char *)GetMem((int)textLen + 1);
    if (!text)
        return;                     /* the image stays; nothing is lost */
    memcpy(text, out.data(), (size_t)textLen);
    text[textLen] = '\0';

    for (size_t i = 0; i < b.marks.size(); i++) {
        HtmlLink *link = b.marks[i].link;
        if (!link)
            continue;
        int64_t st = offs[2 * i] >= 0 ? std::min<int64_t>(offs[2 * i], textLen) : textLen;
        int64_t e = offs[2 * i + 1] >= 0 ? std::min<int64_t>(offs[2 * i + 1], textLen) : textLen;
        if (e < st)
            e = st;
        link->start = (int32_t)st;
        link->end = (int32_t)e;
        link->length = (int32_t)(e - st);
    }
    /* links the layout never reached (a page cut short) lie at the end */
    for (ListNode *n = page->links.pHead; n; n = n->pNext) {
        HtmlLink *link = *(HtmlLink **)n->pItem;
        if (link && (link->start < 0 || link->start > textLen || link->end > textLen ||
                     link->end < link->start)) {
            link->start = link->end = (int32_t)textLen;
            link->length = 0;
        }
    }
    g_grids.erase(page);
    PutMem(page->image);
    page->image = text;
}
