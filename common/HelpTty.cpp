/*
 * HelpTty.cpp - the terminal help menu: the current help page shown as a
 * menu of the text menu engine.  Item 0 is the page text, the numbered
 * items are the page's hyperlinks, and behind them come a bar with the
 * exit, contents and back choices, whose labels come from the catalog.
 */
#include "HelpTty.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "state_internal.h"
#include "utils.h"

TextMenu HelpMenu = {
    NULL,                   /* pTitle: set at run time */
    1,                      /* TitleAlign: centred */
    NULL, NULL, NULL, NULL,
    NULL,                   /* pItems: HelpMenuItems, once built */
    HELP_MENU_FLAGS
};

TextMenuItem *HelpMenuItems = NULL;
int           HelpMenuItemCnt = 0;

TextMenuItem HelpCommonItems[HELP_COMMON_ITEMS] = {
    { "", ITEM_COLUMNBAR, STATE_ACTIVE, NULL, NULL, NULL, 0, 1, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
    { "", ITEM_COLUMNBAR, STATE_ACTIVE, NULL, NULL, NULL, 0, 3, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
    { "~e Exit Help", ITEM_EXIT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, 0, 0,
      NULL, 'e' },
    { "~c Contents", ITEM_ACTION, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, TtyHelpContents, 0,
      NULL, 0, 0, NULL, 'c' },
    { "~b Back", ITEM_ACTION, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, TtyHelpBack, 0, NULL, 0,
      0, NULL, 'b' },
    { NULL, ITEM_TEXT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
};

char          HelpDataBuf[HELP_DATA_SIZE];
char         *pHelpDataBuf = NULL;
static char   szNoTitle[1] = "";
char         *pHelpTitle = szNoTitle;
unsigned char flGeneratedHelp = 0;

/* Catalog labels of the exit, contents and back rows that this module
   fetched (and gives back when it fetches them anew). */
static char *s_labels[3];
static char  s_titleBuf[NLS_BUF_SIZE + 1];

/* The labels of the link items: one pool block for all of them (a page of
   many links costs one allocation), given back when the menu is built
   anew. */
static char *s_labelBlock = NULL;

/* The label of a link, written at out: its text in the page without its
   first and last character (the angle brackets; a link of preformatted
   text has none), at most HELP_LABEL_MAX
   characters, with line breaks and tabs shown as blanks.  Returns the
   bytes used, its NUL included. */
static size_t LinkLabel(const char *text, int64_t textLen, const HtmlLink *link, char *out)
{
    int64_t s = link->start, e = link->end;
    if (s < 0)
        s = 0;
    if (e > textLen)
        e = textLen;
    /* a link of preformatted text is shown without brackets */
    const int64_t marks = link->plain ? 0 : 1;
    int64_t len = e - s - 2 * marks;
    if (len < 0)
        len = 0;
    if (len > HELP_LABEL_MAX)
        len = HELP_LABEL_MAX;
    for (int64_t i = 0; i < len; i++) {
        char c = text[s + marks + i];
        out[i] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    out[len] = '\0';
    return (size_t)len + 1;
}

char *TtyHelpBuildMenuItems(void)
{
    HtmlPage *page = pCurrentPage;
    const int links = page ? page->links.ItemCount : 0;
    const int need = links + 7;

    if (HelpMenuItemCnt < need) {
        TextMenuItem *grown = (TextMenuItem *)AdjustMem(HelpMenuItems,
                                                        need * (int)sizeof(TextMenuItem));
        if (grown) {
            HelpMenuItems = grown;
            HelpMenuItemCnt = need;
        }
    }
    HelpMenu.pItems = HelpMenuItems;

    if (HelpMenuItems && HelpMenuItemCnt >= 7) {
        /* the link labels of the previous page */
        for (int i = 1; i < HelpMenuItemCnt && HelpMenuItems[i].pText &&
                        HelpMenuItems[i].pfnAction == TtyHelpGotoLink; i++)
            HelpMenuItems[i].pText = NULL;
        PutMem(s_labelBlock);
        s_labelBlock = NULL;

        /* 2. item 0 shows the page */
        const char *text = (page && page->image) ? page->image : "";
        const int64_t textLen = (int64_t)strlen(text);
        HelpMenuItems[0] = TextMenuItem{};
        HelpMenuItems[0].pText = text;
        HelpMenuItems[0].Type = ITEM_TEXT;

        /* 3. a page without name is the contents */
        if (page && !page->name)
            page->name = SaveStr_("contents");

        /* 4. the hyperlinks */
        int n = 1;
        const int room = HelpMenuItemCnt - 7;
        size_t bytes = 0;
        for (ListNode *ln = page ? page->links.pHead : NULL; ln; ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (link && link->target && link->length != 0 && link->kind == LINK_HREF)
                bytes += (size_t)std::min<int64_t>(std::max<int64_t>(link->length, 0),
                                                   HELP_LABEL_MAX) + 1;
        }
        s_labelBlock = bytes > 0 && bytes < 0x7fff0000UL ? (char *)GetMem((int)bytes) : NULL;
        char *label = s_labelBlock;
        for (ListNode *ln = page && label ? page->links.pHead : NULL; ln && n - 1 < room;
             ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (!link || !link->target || link->length == 0)
                continue;
            /* named anchors are places to jump to, not choices */
            if (link->kind != LINK_HREF)
                continue;
            TextMenuItem *item = &HelpMenuItems[n];
            *item = TextMenuItem{};
            item->pText = label;
            label += LinkLabel(text, textLen, link, label);
            item->Type = ITEM_ACTION;
            item->State = STATE_ACTIVE;
            item->HotKey = n;
            item->pfnAction = TtyHelpGotoLink;
            item->pUserData = link;
            n++;
        }

        /* 5. the labels of the fixed rows */
        for (int i = 0; i < 3; i++) {
            char *label = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 20, 150 + i);
            if (!label)
                continue;
            if (s_labels[i])
                PutMem(s_labels[i]);
            s_labels[i] = label != pErrBuf ? label : NULL;
            HelpCommonItems[2 + i].pText = label;
            HelpCommonItems[2 + i].HotKey = (label[0] && label[1]) ? (unsigned char)label[1] : 0;
        }

        /* 6. the fixed rows behind the links */
        for (int i = 0; i < HELP_COMMON_ITEMS; i++)
            HelpMenuItems[n + i] = HelpCommonItems[i];
    }

    /* 7. the title */
    s_titleBuf[0] = '\0';
    Nlssprintf(s_titleBuf, pDrvCoreDB, 30, 22, "Kavel");
    s_titleBuf[HELP_LABEL_MAX] = '\0';
    char *title = SaveStr_(s_titleBuf);
    PutMem(HelpMenu.pTitle);
    HelpMenu.pTitle = title;
    return title;
}

int TtyHelpGotoLink(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    if (item)
        ProcessLink((HtmlLink *)item->pUserData);
    TtyHelpBuildMenuItems();
    return 1;
}

int TtyHelpContents(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    (void)item;
    if (!HtmlSetHistory(0))
        return 0;
    TtyHelpBuildMenuItems();
    return 1;
}

int TtyHelpBack(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    (void)item;
    if (!HtmlSetHistory(-1))
        return 0;
    TtyHelpBuildMenuItems();
    return 1;
}

/* ---- the pager ------------------------------------------------------------ */

char *help_pager_next = (char *)", <Return> next screen";
char *help_pager_prev = (char *)", p previous screen";
char *help_pager_top = (char *)", t top";
char *help_pager_search = (char *)", /text search";
char *help_pager_match = (char *)", n next match";
char *help_pager_quit = (char *)", q quit";
char *help_pager_position = (char *)"lines %d-%d of %d, %d%%";
char *help_pager_nomatch = (char *)"Pattern not found: %s";

/* Rows above the page text (a form feed, a line feed, the title and an
   empty line) and below it (the status line, the bar of fixed choices and
   the prompt). */
static const int HEADER_ROWS = 4;
static const int FOOTER_ROWS = 3;

void TtyHelpScreenSize(int *cols, int *rows)
{
    int c = 0, r = 0;
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        c = ws.ws_col;
        r = ws.ws_row;
    }
    if (c <= 0) {
        const char *e = getenv("COLUMNS");
        c = e ? atoi(e) : 0;
    }
    if (r <= 0) {
        const char *e = getenv("LINES");
        r = e ? atoi(e) : 0;
    }
    *cols = c >= 20 && c <= 1000 ? c : HTML_SCREEN_COLS;
    *rows = r >= 8 && r <= 1000 ? r : 24;
}

namespace {

/* The lines of a page text: where each begins, and how many screen rows
   it takes. */
struct PageLines {
    const HtmlPage      *page = NULL;
    const char          *text = NULL;
    int                  cols = 0;
    std::vector<int32_t> start;     /* one more than the lines: the end */
    std::vector<int32_t> rows;

    void Take(const HtmlPage *p, int screenCols)
    {
        if (p == page && p && p->image == text && screenCols == cols)
            return;
        page = p;
        text = p ? p->image : NULL;
        cols = screenCols;
        start.clear();
        rows.clear();
        if (!text)
            return;
        const bool utf8 = HtmlOutputCharset() == HTML_CHARSET_UTF8;
        int32_t at = 0, width = 0;
        start.push_back(0);
        for (const char *q = text; *q; q++, at++) {
            if (*q == '\n') {
                rows.push_back(width <= cols ? 1 : (width + cols - 1) / cols);
                start.push_back(at + 1);
                width = 0;
            } else if (!utf8 || ((unsigned char)*q & 0xC0) != 0x80) {
                width++;
            }
        }
        if (width > 0) {
            rows.push_back(width <= cols ? 1 : (width + cols - 1) / cols);
            start.push_back(at);
        }
    }
    int Count() const { return (int)rows.size(); }
    /* the line that holds a character offset */
    int LineOf(int32_t offset) const
    {
        if (rows.empty() || offset <= 0)
            return 0;
        auto it = std::upper_bound(start.begin(), start.end() - 1, offset);
        int l = (int)(it - start.begin()) - 1;
        return l < 0 ? 0 : (l >= Count() ? Count() - 1 : l);
    }
};

PageLines g_lines;

/* The first item behind the link items. */
int FixedItemsAt()
{
    int n = 1;
    while (HelpMenuItems && n < HelpMenuItemCnt && HelpMenuItems[n].pText &&
           HelpMenuItems[n].pfnAction == TtyHelpGotoLink)
        n++;
    return n;
}

/* The link item that starts the choices of the lines from `top` on:
   the items are in the order of the text, so a binary search finds it. */
int FirstItemFrom(int top, int fixed)
{
    int lo = 1, hi = fixed;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (g_lines.LineOf(((HtmlLink *)HelpMenuItems[mid].pUserData)->start) < top)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* How many lines from top fit on the screen together with the choices of
   the links that begin on them. */
int WindowLines(int top, int room, int *rowsUsed = NULL)
{
    const int count = g_lines.Count();
    const int fixed = FixedItemsAt();
    int used = 0, lines = 0;
    int item = FirstItemFrom(top, fixed);
    bool anyLinks = false;
    for (int l = top; l < count; l++) {
        int links = 0;
        while (item + links < fixed &&
               g_lines.LineOf(((HtmlLink *)HelpMenuItems[item + links].pUserData)->start) == l)
            links++;
        /* the choices of the links come after an empty row */
        int need = g_lines.rows[(size_t)l] + links + (links > 0 && !anyLinks ? 1 : 0);
        if (lines > 0 && used + need > room)
            break;
        used += need;
        lines++;
        item += links;
        anyLinks = anyLinks || links > 0;
    }
    if (rowsUsed)
        *rowsUsed = used;
    return lines > 0 ? lines : (count > top ? 1 : 0);
}

/* The first line of the screen before the one that starts at top. */
int PreviousTop(int top, int room)
{
    int used = 0, l = top;
    while (l > 0 && used + g_lines.rows[(size_t)l - 1] <= room) {
        used += g_lines.rows[(size_t)l - 1];
        l--;
    }
    if (l == top && top > 0)
        l = top - 1;
    /* as many lines as the screen from there really shows */
    while (l < top && l + WindowLines(l, room) < top)
        l++;
    return l;
}

std::string Prompt(bool more, bool above, bool searching);

/* The lines of the page's own title (with the empty line below it), kept
   at the top of every screen that starts below them. */
int PinnedRows(int top)
{
    const int title = HtmlTitleLines(g_lines.page);
    return title > 0 && top >= title && title < g_lines.Count() ? title : 0;
}

/* Prints the screen: title, the page's title, the lines of the window,
   the link choices that lie in it (the others are hidden), the status
   line (the position, or a message), the fixed choices and the prompt.
   The screen is filled to its last row (the prompt), so that whatever the
   terminal showed before has scrolled away also where clearing it does
   not work. */
void PrintScreen(int top, int lines, int cols, int padding, const std::string &status,
                 const std::string &search)
{
    const bool searching = !search.empty();
    fputs(TermClearString(), stdout);       /* as the menus clear the terminal */
    const char *title = HelpMenu.pTitle ? HelpMenu.pTitle : "";
    size_t titleLen = strcspn(title, "\r\n");
    const size_t screen = (size_t)cols;
    printf("\f\n%*s%.*s\n\n", titleLen > screen ? 0 : (int)(screen - titleLen) / 2, "",
           (int)titleLen, title);

    const char *text = g_lines.text ? g_lines.text : "";
    if (int pinned = PinnedRows(top)) {
        int32_t to = g_lines.start[(size_t)pinned];
        fwrite(text, 1, (size_t)to, stdout);
    }
    if (lines > 0) {
        int32_t from = g_lines.start[(size_t)top];
        int32_t to = g_lines.start[(size_t)(top + lines)];
        const char *so = search.empty() ? "" : HelpStandoutSequence(1);
        const char *se = *so ? HelpStandoutSequence(0) : "";
        if (*so && *se) {
            /* the matches of the search stand out */
            int32_t at = from;
            for (int32_t p = from; p + (int32_t)search.size() <= to; p++) {
                if (strncasecmp(text + p, search.c_str(), search.size()) != 0)
                    continue;
                fwrite(text + at, 1, (size_t)(p - at), stdout);
                fputs(so, stdout);
                fwrite(text + p, 1, search.size(), stdout);
                fputs(se, stdout);
                at = p = p + (int32_t)search.size();
                p--;
            }
            fwrite(text + at, 1, (size_t)(to - at), stdout);
        } else {
            fwrite(text + from, 1, (size_t)(to - from), stdout);
        }
        if (to > from && text[to - 1] != '\n')
            fputc('\n', stdout);
    }

    const int fixed = FixedItemsAt();
    bool first = true;
    for (int i = 1; i < fixed; i++) {
        TextMenuItem *it = &HelpMenuItems[i];
        int line = g_lines.LineOf(((HtmlLink *)it->pUserData)->start);
        it->State = (line >= top && line < top + lines) ? STATE_ACTIVE : STATE_HIDDEN;
        if (it->State != STATE_ACTIVE)
            continue;
        if (first)
            fputc('\n', stdout);
        first = false;
        /* a label is cut to the screen */
        int room = cols - 6;
        printf("%2i) %.*s \n", it->HotKey, room > 0 ? room : 0, it->pText ? it->pText : "");
    }

    for (int i = 0; i < padding; i++)
        fputc('\n', stdout);

    /* the status line, cut to the screen */
    printf("%.*s\n", cols - 1, status.c_str());

    /* the bar of the fixed choices: cells of 25 characters (narrower on a
       narrow terminal), the last one not padded */
    const int cell = std::min(25, cols / 3 - 1);
    std::string bar;
    for (int i = fixed; i < HelpMenuItemCnt && HelpMenuItems[i].pText; i++) {
        const TextMenuItem *it = &HelpMenuItems[i];
        if (it->Type == ITEM_COLUMNBAR || it->pText[0] != '~' || !it->pText[1])
            continue;
        char text[64];
        snprintf(text, sizeof text, " %c) %s", it->pText[1],
                 strlen(it->pText) > 3 ? it->pText + 3 : "");
        char padded[64];
        snprintf(padded, sizeof padded, "%-*.*s", cell, cell, text);
        bar += padded;
    }
    while (!bar.empty() && bar.back() == ' ')
        bar.pop_back();
    printf("%s\n", bar.c_str());

    /* the prompt names the keys of the pager that do something here */
    const bool more = top + lines < g_lines.Count();
    printf("%s", Prompt(more, top > 0, searching).c_str());
    fflush(stdout);
}

/* The prompt: message 25_510 with the hints of the keys that move; the
   third names the top, the search and the way out. */
std::string Prompt(bool more, bool above, bool searching)
{
    const char *next = more ? help_pager_next : "";
    const char *prev = above ? help_pager_prev : "";
    std::string keys = std::string(above ? help_pager_top : "") + help_pager_search +
                       (searching ? help_pager_match : "") + help_pager_quit;
    char *format = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, 510);
    /* the catalog's text is used as a format only with its three %s */
    bool usable = format && format != pErrBuf;
    int conversions = 0;
    for (const char *q = usable ? format : ""; *q; q++) {
        if (*q != '%')
            continue;
        if (q[1] == 's') {
            conversions++;
            q++;
        } else {
            usable = false;
            break;
        }
    }
    const char *use = usable && conversions == 3 ? format : "Enter a number or letter%s%s%s: ";
    char text[1024];
    snprintf(text, sizeof text, use, next, prev, keys.c_str());
    if (format && format != pErrBuf)
        PutMem(format);
    return text;
}

/* The first line from `from` on that holds the text (ASCII letters in
   either case), or -1. */
int FindLine(const std::string &what, int from)
{
    if (what.empty() || !g_lines.text)
        return -1;
    const char *text = g_lines.text;
    for (int l = from < 0 ? 0 : from; l < g_lines.Count(); l++) {
        const char *b = text + g_lines.start[(size_t)l], *e = text + g_lines.start[(size_t)l + 1];
        for (const char *p = b; p + what.size() <= e; p++)
            if (strncasecmp(p, what.c_str(), what.size()) == 0)
                return l;
    }
    return -1;
}

/* The width pages are laid out at on a terminal of cols columns: a line
   never reaches the last column. */
int PageColsFor(int cols)
{
    return cols > HTML_IMAGE_COLS ? HTML_IMAGE_COLS : cols - 1;
}

/* Letters and digits (and every byte of a character beyond ASCII): what
   stays the same, in the same order, when a page is laid out at another
   width, where blanks, line breaks and table frames change. */
bool Wordy(unsigned char c)
{
    return c >= 0x80 || isalnum(c);
}

/* The offset in `to` of the text at `offset` in `from`: the first letter
   or digit from there on, counted from the start. */
int32_t MapOffset(const std::string &from, int32_t offset, const char *to)
{
    if (offset <= 0 || !to)
        return 0;
    size_t k = 0;
    for (size_t i = 0; i < from.size() && (int64_t)i < offset; i++)
        k += Wordy((unsigned char)from[i]) ? 1 : 0;
    size_t p = 0;
    for (; to[p]; p++) {
        if (!Wordy((unsigned char)to[p]))
            continue;
        if (k == 0)
            break;
        k--;
    }
    return (int32_t)std::min<size_t>(p, INT32_MAX);
}

/* Lays the current page out again at the width of a terminal of cols
   columns when it was laid out at another one: the place it is read at
   and the places the history returns to on it move with its text, and the
   choices of its links are built anew. */
void FitPageToWidth(int cols)
{
    HtmlPage *page = pCurrentPage;
    const int want = PageColsFor(cols);
    if (!page || !page->image || HtmlPageLayoutCols(page) == want)
        return;
    HtmlPageCols = want;
    const std::string old = page->image;
    HtmlRelayoutPage(CurrentFile >= 0 && CurrentFile < FileIndex ? aFile[CurrentFile] : NULL);
    if (!page->image)
        return;
    TargetPos = MapOffset(old, TargetPos, page->image);
    for (int i = 0; i < HistoryI && i < HTML_HISTORY_MAX; i++)
        if (History[i].page == page)
            History[i].pos = MapOffset(old, History[i].pos, page->image);
    g_lines = PageLines();          /* the new text may lie where the old one did */
    TtyHelpBuildMenuItems();
}

} // namespace

void TtyHelpPager(void)
{
    int top = -1;
    const HtmlPage *shown = NULL;
    std::string message, search;
    for (;;) {
        if (flExitTextMenu)
            return;
        int cols, rows;
        TtyHelpScreenSize(&cols, &rows);
        if (pCurrentPage && pCurrentPage->image &&
            HtmlPageLayoutCols(pCurrentPage) != PageColsFor(cols)) {
            /* a new width: the page is laid out for it and shown from the
               text that was at the top */
            if (top >= 0 && shown == pCurrentPage && g_lines.page == pCurrentPage &&
                g_lines.text == pCurrentPage->image && top < g_lines.Count())
                TargetPos = g_lines.start[(size_t)top];
            FitPageToWidth(cols);
            top = -1;
        }
        g_lines.Take(pCurrentPage, cols);
        /* a prompt wider than the terminal takes more rows: room is kept
           for the longest one */
        auto promptRows = [cols](const std::string &p) {
            return p.empty() ? 0 : (int)(p.size() - 1) / cols;
        };
        const int longest = promptRows(Prompt(true, true, true));
        const int full = rows - HEADER_ROWS - FOOTER_ROWS - longest;
        if (top < 0 || shown != pCurrentPage) {
            top = g_lines.LineOf(TargetPos);
            shown = pCurrentPage;
        }
        if (top >= g_lines.Count())
            top = g_lines.Count() > 0 ? g_lines.Count() - 1 : 0;
        const int room = std::max(1, full - PinnedRows(top));
        int used = 0;
        const int lines = WindowLines(top, room, &used);
        /* where the page is left: what "back" returns to */
        TargetPos = top < g_lines.Count() ? g_lines.start[(size_t)top] : 0;
        std::string status = message;
        if (status.empty() && g_lines.Count() > 0) {
            const int last = top + lines;
            char pos[128];
            snprintf(pos, sizeof pos, help_pager_position, top + 1, last, g_lines.Count(),
                     (int)((int64_t)last * 100 / g_lines.Count()));
            status = pos;
        }
        /* the screen is filled to its last row, whatever this prompt takes */
        const int shorter =
            longest - promptRows(Prompt(top + lines < g_lines.Count(), top > 0, !search.empty()));
        PrintScreen(top, lines, cols, (room > used ? room - used : 0) + shorter, status, search);

        const int got = ReadMenuLine(LineBuf, LINEBUF_SIZE, 1);
        if (got == MENU_LINE_REDRAW || got == MENU_LINE_TOOLONG)
            continue;               /* a new size, back from a stop: the screen anew */
        if (got == MENU_LINE_EOF) {
            printf("\n");
            fflush(stdout);
            return;                 /* the end of the input leaves the help */
        }
        message.clear();            /* a message stays until the next key */
        char key = LineBuf[0];
        bool alone = LineBuf[0] == '\0' || LineBuf[1] == '\0';
        if (key == '/' || (alone && (key == 'n' || key == 'N') && !search.empty())) {
            if (key == '/' && LineBuf[1])
                search = LineBuf + 1;
            if (search.empty())
                continue;
            int at = FindLine(search, top + 1);
            if (at < 0) {
                char text[HELP_LABEL_MAX + 64];
                snprintf(text, sizeof text, help_pager_nomatch, search.c_str());
                message = text;
            } else {
                top = at;
            }
            continue;
        }
        if (alone && (key == '\0' || key == 'n' || key == 'N' || key == ' ')) {
            if (top + lines < g_lines.Count())
                top += lines;
            continue;
        }
        if (alone && (key == 'p' || key == 'P' || key == '-')) {
            top = PreviousTop(top, room);
            continue;
        }
        if (alone && (key == 't' || key == 'T')) {
            top = 0;
            continue;
        }
        int count = 0;
        while (count < HelpMenuItemCnt && HelpMenuItems[count].pText)
            count++;
        int n = FindSelection(&HelpMenu, count);
        if (n <= 0) {
            /* q leaves the help like the exit choice (when no choice has it) */
            if (alone && (key == 'q' || key == 'Q'))
                return;
            continue;
        }
        TextMenuItem *item = &HelpMenuItems[n - 1];
        if (item->Type == ITEM_EXIT)
            return;
        HtmlPage *before = pCurrentPage;
        int32_t beforePos = TargetPos;
        HtmlMessage[0] = '\0';
        if (ProcessSelection(&HelpMenu, n - 1, pOption) || pCurrentPage != before ||
            TargetPos != beforePos) {
            /* a jump: the page is shown from its target */
            top = -1;
        }
        message = HtmlMessage;      /* a link that led nowhere says so */
    }
}

unsigned char flHelpShown = 0;

void TtyHtmlHelp(const char *name, const char *text, const char *title)
{
    flHelpShown = 0;
    if (!name || !title)
        return;
    /* pages are laid out for the terminal they are read on */
    int cols, rows;
    TtyHelpScreenSize(&cols, &rows);
    HtmlPageCols = PageColsFor(cols);
    if (!HtmlHelp(name, text))
        return;
    PutMem(HelpMenu.pTitle);
    HelpMenu.pTitle = SaveStr_(title);
    TtyHelpBuildMenuItems();
    flHelpShown = 1;
    TtyHelpPager();
}
