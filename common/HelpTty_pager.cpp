/*
 * HelpTty_pager.cpp - the help menu as a pager: the current page a
 * screenful at a time, with the choices of the links on the screen listed
 * compactly below it, a status line, the bar of fixed choices and a
 * prompt.  On a terminal it answers single keys as a reader of pages
 * expects (HelpTty_keys.cpp reads them); through a pipe or on a dumb
 * terminal it reads lines.
 */
#include "HelpTty.h"

#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "HelpTty_internal.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "state_internal.h"
#include "utils.h"

/* ---- texts ---------------------------------------------------------------- */

char *help_pager_next = (char *)", <Return> next screen";
char *help_pager_prev = (char *)", p previous screen";
char *help_pager_top = (char *)", t top";
char *help_pager_search = (char *)", /text search";
char *help_pager_match = (char *)", n next match";
char *help_pager_quit = (char *)", q quit";
char *help_pager_position = (char *)"lines %d-%d of %d, %d%%";
char *help_pager_nomatch = (char *)"Pattern not found: %s";
char *help_pager_key_next = (char *)", space next";
char *help_pager_key_prev = (char *)", p previous";
char *help_pager_key_ends = (char *)", g/G ends";
char *help_pager_key_search = (char *)", / search";
char *help_pager_key_match = (char *)", n/N match";
char *help_pager_wrapped_top = (char *)"Search hit the end, went on from the top";
char *help_pager_wrapped_end = (char *)"Search hit the top, went on from the end";
char *help_pager_badpattern = (char *)"Not a pattern: %s (%s)";
char *help_pager_more = (char *)"%d-%d more";
char *help_pager_notshown = (char *)"%d is not a choice of this screen";
char *help_pager_nochoice = (char *)"%s is not a choice";
char *help_pager_nokey = (char *)"The key %s does nothing here (q quits)";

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

/* ---- the lines of the page ---------------------------------------------------- */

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
    std::string Line(int l) const
    {
        if (l < 0 || l >= Count())
            return std::string();
        int32_t b = start[(size_t)l], e = start[(size_t)l + 1];
        if (e > b && text[e - 1] == '\n')
            e--;
        return std::string(text + b, (size_t)(e - b));
    }
};

PageLines g_lines;

/* ---- the choices ------------------------------------------------------------- */

/* The first item behind the link items. */
int FixedItemsAt()
{
    int n = 1;
    while (HelpMenuItems && n < HelpMenuItemCnt && HelpMenuItems[n].pText &&
           HelpMenuItems[n].pfnAction == TtyHelpGotoLink)
        n++;
    return n;
}

int ItemLine(int item)
{
    return g_lines.LineOf(((HtmlLink *)HelpMenuItems[item].pUserData)->start);
}

/* The link item that starts the choices of the lines from `top` on: the
   items are in the order of the text, so a binary search finds it. */
int FirstItemFrom(int top, int fixed)
{
    int lo = 1, hi = fixed;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (ItemLine(mid) < top)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Columns a text takes on the terminal. */
size_t Width(const std::string &s)
{
    if (HtmlOutputCharset() != HTML_CHARSET_UTF8)
        return s.size();
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

/* The text cut to at most `cols` columns (never inside a character). */
std::string Cut(const std::string &s, size_t cols)
{
    if (Width(s) <= cols)
        return s;
    const bool utf8 = HtmlOutputCharset() == HTML_CHARSET_UTF8;
    size_t n = 0, i = 0;
    for (; i < s.size(); i++) {
        if (!utf8 || ((unsigned char)s[i] & 0xC0) != 0x80) {
            if (n == cols)
                break;
            n++;
        }
    }
    return s.substr(0, i);
}

/* The file part (before "#") and the last part of a link's target. */
std::string TargetFile(const HtmlLink *link)
{
    std::string t = link && link->target ? link->target : "";
    const size_t hash = t.find('#');
    if (hash != std::string::npos)
        t.erase(hash);
    const size_t slash = t.rfind('/');
    if (slash != std::string::npos && slash + 1 < t.size())
        t.erase(0, slash + 1);
    return t;
}

std::string TargetPlace(const HtmlLink *link)
{
    const char *t = link && link->target ? strchr(link->target, '#') : NULL;
    return t ? t : "";
}

/* A choice as the list shows it: its number, its label and, when another
   choice of the screen has the same label, its target. */
struct Entry {
    std::string number, label, target;

    /* "N) label (target)" in at most `cols` columns: the label is cut
       first, the target only when the label is down to a few letters. */
    std::string Text(size_t cols) const
    {
        const std::string lead = number + ") ";
        std::string tail = target.empty() ? "" : " (" + target + ")";
        std::string whole = lead + label + tail;
        if (Width(whole) <= cols)
            return whole;
        const size_t fixed = Width(lead);
        size_t forLabel = cols > fixed + Width(tail) ? cols - fixed - Width(tail) : 0;
        if (!tail.empty() && forLabel < 3) {
            forLabel = std::min<size_t>(3, Width(label));
            const size_t forTail = cols > fixed + forLabel + 3 ? cols - fixed - forLabel - 3 : 0;
            tail = " (" + Cut(target, forTail) + ")";
        }
        return Cut(lead + Cut(label, forLabel) + tail, cols);
    }
};

/* The entries of the choices of items from..to-1 (links of one label to
   one target need nothing more: they are the same choice). */
std::vector<Entry> ChoiceEntries(int from, int to)
{
    /* of the choices of one label: whether they lead to several files */
    struct Group {
        int count = 0;
        std::string file, target;
        bool files = false;         /* they lead to several files */
        bool targets = false;       /* they lead to several places */
    };
    std::map<std::string, Group> groups;
    for (int i = from; i < to; i++) {
        Group &g = groups[HelpMenuItems[i].pText ? HelpMenuItems[i].pText : ""];
        const HtmlLink *link = (const HtmlLink *)HelpMenuItems[i].pUserData;
        const std::string file = TargetFile(link), target = link && link->target ? link->target : "";
        g.files = g.files || (g.count > 0 && file != g.file);
        g.targets = g.targets || (g.count > 0 && target != g.target);
        g.file = file;
        g.target = target;
        g.count++;
    }
    std::vector<Entry> out;
    for (int i = from; i < to; i++) {
        const TextMenuItem *it = &HelpMenuItems[i];
        const HtmlLink *link = (const HtmlLink *)it->pUserData;
        Entry e;
        e.number = std::to_string(it->HotKey);
        e.label = it->pText ? it->pText : "";
        /* told apart by the file they lead to, or by the place in it */
        const Group &g = groups[e.label];
        if (g.targets)
            e.target = g.files ? TargetFile(link) : TargetPlace(link);
        if (g.targets && e.target.empty())
            e.target = link && link->target ? link->target : "";
        out.push_back(e);
    }
    return out;
}

/* The texts in rows of `cols` columns, as many to a row as fit, two
   blanks apart, each row behind a blank. */
std::vector<std::string> FillRows(const std::vector<std::string> &texts, size_t cols)
{
    std::vector<std::string> rows;
    std::string row;
    size_t used = 0;
    for (const std::string &t : texts) {
        const size_t w = Width(t);
        if (!row.empty() && used + 2 + w > cols) {
            rows.push_back(" " + row);
            row.clear();
            used = 0;
        }
        if (!row.empty()) {
            row += "  ";
            used += 2;
        }
        row += t;
        used += w;
    }
    if (!row.empty())
        rows.push_back(" " + row);
    return rows;
}

/* The choices in at most maxRows rows of the screen: several to a row,
   their labels cut as far as needed (down to a few letters); when even
   then they take more rows, the last entry names the numbers of the
   choices not listed, which are chosen by number all the same. */
std::vector<std::string> PackChoices(const std::vector<Entry> &entries, int cols, int maxRows,
                                     bool *complete = NULL)
{
    if (complete)
        *complete = true;
    if (entries.empty())
        return std::vector<std::string>();
    const size_t screen = (size_t)std::max(cols - 2, 10);
    size_t widest = 0;
    for (const Entry &e : entries)
        widest = std::max(widest, Width(e.Text(screen)));
    const size_t shortest = std::min<size_t>(widest, 12);
    std::vector<std::string> texts;
    for (size_t w = widest;; w--) {
        texts.clear();
        for (const Entry &e : entries)
            texts.push_back(e.Text(w));
        std::vector<std::string> rows = FillRows(texts, screen);
        if ((int)rows.size() <= maxRows)
            return rows;
        if (w <= shortest)
            break;
    }
    /* too many: as many as fit, then the rest by their numbers (the
       entries taken back one by one until the note fits) */
    if (complete)
        *complete = false;
    const int rowsWanted = std::max(maxRows, 1);
    size_t shown = 0;
    {
        size_t rowsUsed = 1, used = 0;
        for (; shown < texts.size(); shown++) {
            const size_t w = Width(texts[shown]) + (used > 0 ? 2 : 0);
            if (used > 0 && used + w > screen) {
                if ((int)++rowsUsed > rowsWanted)
                    break;
                used = 0;
            }
            used += used > 0 ? w : Width(texts[shown]);
        }
    }
    if (shown >= texts.size())
        shown = texts.size() - 1;
    for (;; shown--) {
        std::vector<std::string> some(texts.begin(), texts.begin() + (long)shown);
        char more[64];
        snprintf(more, sizeof more, help_pager_more, atoi(entries[shown].number.c_str()),
                 atoi(entries.back().number.c_str()));
        some.push_back(more);
        std::vector<std::string> rows = FillRows(some, screen);
        if ((int)rows.size() <= rowsWanted || shown == 0)
            return rows;
    }
}

/* ---- the screen ---------------------------------------------------------------- */

/* How the pager talks: single keys on a terminal, else lines. */
bool g_keys = false;

/* What one screen shows from line `top` on. */
struct Screen {
    int top = 0;
    int lines = 0;                  /* lines of the page shown */
    int pinned = 0;                 /* lines of the page's title kept above them */
    int textRows = 0;               /* rows those lines take */
    int room = 0;                   /* rows for the text and the choices */
    int firstItem = 1, endItem = 1; /* the link items of the lines shown */
    std::vector<std::string> choices;   /* rows of the choices */
};

/* Rows above the page text: a form feed, a line feed, the title and an
   empty line on a pipe; the title alone on a terminal.  Below it: the
   status line, the bar of fixed choices and the prompt. */
int HeaderRows()
{
    return g_keys ? 1 : 4;
}
const int FOOTER_ROWS = 2;          /* and the prompt's rows */

/* The lines of the page's own title kept at the top of every screen that
   starts below them (on a terminal without the empty line under it). */
int PinnedLines(int top)
{
    int title = HtmlTitleLines(g_lines.page);
    if (title <= 0 || top < title || title >= g_lines.Count())
        return 0;
    return g_keys && title > 1 ? title - 1 : title;
}

std::string Prompt(bool more, bool above, bool searching);

/* Rows the prompt takes at `cols` columns. */
int PromptRows(const std::string &p, int cols)
{
    return p.empty() ? 1 : 1 + (int)(Width(p) - 1) / cols;
}

/* The screen from `top` on: the lines that fit with the choices of their
   links; the choices take at most a fifth of the rows (so that on 24 rows
   16 show text), listed compactly. */
Screen ScreenAt(int top, int cols, int rows)
{
    Screen s;
    const int count = g_lines.Count();
    s.top = top = std::max(0, std::min(top, count > 0 ? count - 1 : 0));
    s.pinned = PinnedLines(top);
    const int promptRows = PromptRows(Prompt(true, true, true), cols);
    s.room = std::max(1, rows - HeaderRows() - FOOTER_ROWS - promptRows - s.pinned);
    const int maxChoiceRows = std::max(1, s.room / 5);
    const int fixed = FixedItemsAt();
    int used = 0, lines = 0;
    while (top + lines < count && used + g_lines.rows[(size_t)(top + lines)] <= s.room)
        used += g_lines.rows[(size_t)(top + lines++)];
    if (lines == 0 && top < count) {
        used = g_lines.rows[(size_t)top];
        lines = 1;
    }
    const int first = FirstItemFrom(top, fixed);
    for (;;) {
        int end = first;
        while (end < fixed && ItemLine(end) < top + lines)
            end++;
        /* the choices in the rows the lines leave, their labels cut as far
           as needed; a line less when they do not fit, down to the text's
           share of the screen */
        const int left = std::max(1, std::min(maxChoiceRows, s.room - used));
        bool complete = true;
        std::vector<std::string> packed =
            PackChoices(ChoiceEntries(first, end), cols, left, &complete);
        const int lastRows = lines > 1 ? g_lines.rows[(size_t)(top + lines - 1)] : 0;
        const bool canDrop = lines > 1 && used - lastRows >= s.room - maxChoiceRows;
        if (((int)packed.size() + used <= s.room && complete) || !canDrop) {
            if (!complete || used + (int)packed.size() > s.room)
                packed = PackChoices(ChoiceEntries(first, end), cols,
                                     std::max(1, std::min(maxChoiceRows, s.room - used)));
            s.lines = lines;
            s.textRows = used;
            s.firstItem = first;
            s.endItem = end;
            s.choices = packed;
            return s;
        }
        lines--;
        used -= lastRows;
    }
}

/* The first line of the screen that ends where the one at `top` begins
   (so that a screen forward from it comes back to `top`), else of the
   first screen that reaches it. */
int PreviousTop(int top, int cols, int rows)
{
    if (top <= 0)
        return 0;
    int exact = -1, reaches = top - 1;
    for (int l = top - 1; l >= 0; l--) {
        Screen s = ScreenAt(l, cols, rows);
        if (s.top + s.lines < top)
            break;
        reaches = l;
        if (s.top + s.lines == top)
            exact = l;
    }
    return exact >= 0 ? exact : reaches;
}

/* The top of the screen that shows the page's last line at its bottom. */
int LastTop(int cols, int rows)
{
    const int count = g_lines.Count();
    if (count <= 0)
        return 0;
    int t = count - 1;
    while (t > 0) {
        Screen s = ScreenAt(t - 1, cols, rows);
        if (s.top + s.lines < count)
            break;
        t--;
    }
    return t;
}

/* ---- the search -------------------------------------------------------------------- */

struct Search {
    std::string pattern;            /* the last pattern searched for */
    bool        backward = false;   /* its direction */
    regex_t     re;
    bool        compiled = false;

    ~Search() { Clear(); }
    void Clear()
    {
        if (compiled)
            regfree(&re);
        compiled = false;
    }
    /* Compiles a pattern (a POSIX extended regular expression, ignoring
       case); the reason when it is none. */
    bool Set(const std::string &p, std::string *why)
    {
        regex_t next;
        int rc = regcomp(&next, p.c_str(), REG_EXTENDED | REG_ICASE | REG_NEWLINE);
        if (rc != 0) {
            char buf[128];
            regerror(rc, &next, buf, sizeof buf);
            *why = buf;
            return false;
        }
        Clear();
        re = next;
        compiled = true;
        pattern = p;
        return true;
    }
    bool Matches(int line) const
    {
        if (!compiled)
            return false;
        const std::string l = g_lines.Line(line);
        return regexec(&re, l.c_str(), 0, NULL, 0) == 0;
    }
    /* The matches of a line: where each begins and ends. */
    std::vector<std::pair<size_t, size_t>> Spans(const std::string &l) const
    {
        std::vector<std::pair<size_t, size_t>> out;
        if (!compiled)
            return out;
        size_t at = 0;
        regmatch_t m;
        while (at <= l.size() &&
               regexec(&re, l.c_str() + at, 1, &m, at > 0 ? REG_NOTBOL : 0) == 0) {
            const size_t b = at + (size_t)m.rm_so, e = at + (size_t)m.rm_eo;
            if (e > b)
                out.emplace_back(b, e);
            at = e > at ? e : at + 1;
        }
        return out;
    }
};

/* The line of the next match from `top` in the direction, wrapping at the
   ends of the page (*wrapped then set); -1 when there is none. */
int FindMatch(const Search &search, int top, bool backward, bool *wrapped)
{
    const int count = g_lines.Count();
    *wrapped = false;
    for (int k = 1; k <= count; k++) {
        int l = backward ? top - k : top + k;
        if (l < 0 || l >= count) {
            *wrapped = true;
            l = backward ? l + count : l - count;
        }
        if (search.Matches(l))
            return l;
    }
    return -1;
}

/* ---- printing --------------------------------------------------------------------- */

/* Writes the text of the line range from..to with the matches of the
   search in standout and the links without brackets underlined (where the
   terminal can show them). */
void PrintText(int32_t from, int32_t to, const Search &search, const Screen &s)
{
    const char *text = g_lines.text;
    struct Mark {
        int32_t at;
        int     order;                  /* ends before starts at one place */
        const char *seq;
    };
    std::vector<Mark> marks;
    const char *so = search.compiled ? HelpStandoutSequence(1) : "";
    const char *se = *so ? HelpStandoutSequence(0) : "";
    if (*so && *se) {
        for (int l = g_lines.LineOf(from); l < g_lines.Count() && g_lines.start[(size_t)l] < to; l++) {
            const int32_t base = g_lines.start[(size_t)l];
            for (auto &sp : search.Spans(g_lines.Line(l))) {
                marks.push_back(Mark{base + (int32_t)sp.first, 1, so});
                marks.push_back(Mark{base + (int32_t)sp.second, 0, se});
            }
        }
    }
    const char *us = HelpUnderlineSequence(1);
    const char *ue = *us ? HelpUnderlineSequence(0) : "";
    if (*us && *ue) {
        for (int i = s.firstItem; i < s.endItem; i++) {
            const HtmlLink *link = (const HtmlLink *)HelpMenuItems[i].pUserData;
            if (!link->plain || link->end <= link->start)
                continue;
            marks.push_back(Mark{std::max(link->start, from), 1, us});
            marks.push_back(Mark{std::min(link->end, to), 0, ue});
        }
    }
    std::stable_sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) {
        return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    int32_t at = from;
    for (const Mark &m : marks) {
        if (m.at < at || m.at > to)
            continue;
        fwrite(text + at, 1, (size_t)(m.at - at), stdout);
        fputs(m.seq, stdout);
        at = m.at;
    }
    fwrite(text + at, 1, (size_t)(to - at), stdout);
    if (to > from && text[to - 1] != '\n')
        fputc('\n', stdout);
}

/* The bar of the fixed choices: cells of 25 characters (narrower on a
   narrow terminal), the last one not padded. */
std::string FixedBar(int cols)
{
    const int cell = std::min(25, cols / 3 - 1);
    std::string bar;
    for (int i = FixedItemsAt(); i < HelpMenuItemCnt && HelpMenuItems[i].pText; i++) {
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
    return bar;
}

/* Prints the screen: the title, the page's title, the lines of the
   window, the choices of the links that lie in it (the others are
   hidden), the status line (the position, or a message), the fixed
   choices and the prompt.  The screen is filled to its last row (the
   prompt), so that whatever the terminal showed before has scrolled away
   also where clearing it does not work. */
void PrintScreen(const Screen &s, int cols, const std::string &status, const Search &search)
{
    fputs(TermClearString(), stdout);       /* as the menus clear the terminal */
    const char *title = HelpMenu.pTitle ? HelpMenu.pTitle : "";
    const size_t titleLen = strcspn(title, "\r\n");
    const int pad = titleLen > (size_t)cols ? 0 : (int)((size_t)cols - titleLen) / 2;
    if (g_keys)
        printf("%*s%.*s\n", pad, "", (int)titleLen, title);
    else
        printf("\f\n%*s%.*s\n\n", pad, "", (int)titleLen, title);

    const char *text = g_lines.text ? g_lines.text : "";
    if (s.pinned > 0) {
        fwrite(text, 1, (size_t)g_lines.start[(size_t)s.pinned], stdout);
    }
    if (s.lines > 0)
        PrintText(g_lines.start[(size_t)s.top], g_lines.start[(size_t)(s.top + s.lines)], search, s);

    const int fixed = FixedItemsAt();
    for (int i = 1; i < fixed; i++)
        HelpMenuItems[i].State = i >= s.firstItem && i < s.endItem ? STATE_ACTIVE : STATE_HIDDEN;
    for (const std::string &row : s.choices)
        printf("%s\n", row.c_str());
    for (int i = s.textRows + (int)s.choices.size(); i < s.room; i++)
        fputc('\n', stdout);

    /* the status line, cut to the screen */
    printf("%s\n", Cut(status, (size_t)cols - 1).c_str());
    printf("%s\n", FixedBar(cols).c_str());

    /* the prompt names the keys of the pager that do something here; the
       rows of the longest one are filled */
    const bool more = s.top + s.lines < g_lines.Count();
    const std::string prompt = Prompt(more, s.top > 0, search.compiled);
    const int spare = PromptRows(Prompt(true, true, true), cols) - PromptRows(prompt, cols);
    for (int i = 0; i < spare; i++)
        fputc('\n', stdout);
    printf("%s", prompt.c_str());
    fflush(stdout);
}

/* The prompt: message 25_510 with the hints of the keys that move; the
   third names the ends, the search and the way out. */
std::string Prompt(bool more, bool above, bool searching)
{
    const char *next = more ? (g_keys ? help_pager_key_next : help_pager_next) : "";
    const char *prev = above ? (g_keys ? help_pager_key_prev : help_pager_prev) : "";
    std::string keys;
    if (g_keys)
        keys = std::string(help_pager_key_ends) +
               (searching ? help_pager_key_match : help_pager_key_search) + help_pager_quit;
    else
        keys = std::string(above ? help_pager_top : "") + help_pager_search +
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

/* ---- a new width ---------------------------------------------------------------- */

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

/* ---- the pager's state and its commands -------------------------------------------- */

enum Outcome { GO_ON, LEAVE };

struct Pager {
    int top = -1;                   /* first line shown; -1: from TargetPos */
    const HtmlPage *shown = NULL;
    std::string message;            /* shown until the next key */
    Search search;
    int cols = 80, rows = 24;
    Screen screen;

    void Prepare();
    void Draw();
    Outcome Line(const char *line);
    Outcome Key(int key);
    Outcome Choose(const std::string &number);
    Outcome Fixed(int key);
    void Find(const std::string &pattern, bool backward, bool repeat);
    void Move(int newTop) { top = std::max(0, std::min(newTop, std::max(0, g_lines.Count() - 1))); }
};

/* The screen to show now: the page laid out for the terminal's width, the
   window from the line of TargetPos after a jump. */
void Pager::Prepare()
{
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
    /* after a jump the lines are counted anew: a page read again (its file
       was unloaded meanwhile) may lie where another one did */
    if (top < 0)
        g_lines = PageLines();
    g_lines.Take(pCurrentPage, cols);
    if (top < 0 || shown != pCurrentPage) {
        top = g_lines.LineOf(TargetPos);
        shown = pCurrentPage;
    }
    if (top >= g_lines.Count())
        top = g_lines.Count() > 0 ? g_lines.Count() - 1 : 0;
    screen = ScreenAt(top, cols, rows);
    top = screen.top;
    /* where the page is left: what "back" returns to */
    TargetPos = top < g_lines.Count() ? g_lines.start[(size_t)top] : 0;
}

void Pager::Draw()
{
    std::string status = message;
    if (status.empty() && g_lines.Count() > 0) {
        const int last = top + screen.lines;
        char pos[128];
        snprintf(pos, sizeof pos, help_pager_position, top + 1, last, g_lines.Count(),
                 (int)((int64_t)last * 100 / g_lines.Count()));
        status = pos;
    }
    PrintScreen(screen, cols, status, search);
}

/* A search for a pattern (empty: the last one) in a direction; repeat:
   n or N, from the screen's top line on. */
void Pager::Find(const std::string &pattern, bool backward, bool repeat)
{
    if (!repeat && !pattern.empty()) {
        std::string why;
        if (!search.Set(pattern, &why)) {
            char text[HELP_LABEL_MAX + 256];
            snprintf(text, sizeof text, help_pager_badpattern, pattern.c_str(), why.c_str());
            message = text;
            return;
        }
    }
    if (!repeat)
        search.backward = backward;
    if (!search.compiled)
        return;
    const bool back = repeat ? (search.backward != backward) : backward;
    bool wrapped = false;
    const int at = FindMatch(search, top, back, &wrapped);
    if (at < 0) {
        char text[HELP_LABEL_MAX + 64];
        snprintf(text, sizeof text, help_pager_nomatch, search.pattern.c_str());
        message = text;
        return;
    }
    if (wrapped)
        message = back ? help_pager_wrapped_end : help_pager_wrapped_top;
    top = at;
}

/* A choice's number: the link it names, when it is on the screen. */
Outcome Pager::Choose(const std::string &number)
{
    const long n = strtol(number.c_str(), NULL, 10);
    const int fixed = FixedItemsAt();
    for (int i = 1; i < fixed; i++) {
        if (HelpMenuItems[i].HotKey != n)
            continue;
        if (HelpMenuItems[i].State != STATE_ACTIVE) {
            char text[128];
            snprintf(text, sizeof text, help_pager_notshown, (int)n);
            message = text;
            return GO_ON;
        }
        HtmlPage *before = pCurrentPage;
        const int32_t beforePos = TargetPos;
        HtmlMessage[0] = '\0';
        pOption = LineBuf + strlen(LineBuf);
        if (ProcessSelection(&HelpMenu, i, pOption) || pCurrentPage != before ||
            TargetPos != beforePos)
            top = -1;               /* a jump: the page is shown from its target */
        message = HtmlMessage;      /* a link that led nowhere says so */
        return GO_ON;
    }
    char text[128];
    snprintf(text, sizeof text, help_pager_nochoice, number.c_str());
    message = text;
    return GO_ON;
}

/* A letter of the fixed choices (exit, contents, back, as the catalog
   names them); GO_ON with `handled` unset when it is none. */
Outcome FixedChoice(Pager &p, int key, bool *handled)
{
    *handled = false;
    for (int i = FixedItemsAt(); i < HelpMenuItemCnt && HelpMenuItems[i].pText; i++) {
        TextMenuItem *it = &HelpMenuItems[i];
        if (it->Type == ITEM_COLUMNBAR || !it->HotKey || it->HotKey > 0xFF ||
            tolower(it->HotKey) != tolower(key))
            continue;
        *handled = true;
        if (it->Type == ITEM_EXIT)
            return LEAVE;
        HtmlPage *before = pCurrentPage;
        const int32_t beforePos = TargetPos;
        HtmlMessage[0] = '\0';
        if (ProcessSelection(&HelpMenu, i, LineBuf + strlen(LineBuf)) || pCurrentPage != before ||
            TargetPos != beforePos)
            p.top = -1;
        p.message = HtmlMessage;
        return GO_ON;
    }
    return GO_ON;
}

/* A line typed through a pipe or on a dumb terminal: the line commands
   (Return the next screen, p, t, /text, ?text, n, N, g, G, q, a number, a
   letter of the fixed choices). */
Outcome Pager::Line(const char *line)
{
    const char key = line[0];
    const bool alone = line[0] == '\0' || line[1] == '\0';
    if (key == '/' || key == '?') {
        Find(line + 1, key == '?', false);
        return GO_ON;
    }
    if (alone && (key == 'n' || key == 'N') && search.compiled) {
        Find("", key == 'N', true);
        return GO_ON;
    }
    if (isdigit((unsigned char)key))
        return Choose(line);
    if (alone && key) {
        bool handled;
        Outcome o = FixedChoice(*this, (unsigned char)key, &handled);
        if (handled)
            return o;
    }
    if (alone && (key == '\0' || key == 'n' || key == 'N' || key == ' ')) {
        if (top + screen.lines < g_lines.Count())
            Move(top + screen.lines);
        return GO_ON;
    }
    if (alone && (key == 'p' || key == 'P' || key == '-')) {
        Move(PreviousTop(top, cols, rows));
        return GO_ON;
    }
    if (alone && (key == 't' || key == 'T' || key == 'g' || key == '<')) {
        Move(0);
        return GO_ON;
    }
    if (alone && (key == 'G' || key == '>')) {
        Move(LastTop(cols, rows));
        return GO_ON;
    }
    if (alone && (key == 'q' || key == 'Q'))
        return LEAVE;
    return GO_ON;
}

/* The name of a key in a message. */
std::string KeyName(int key)
{
    if (key < 0)
        return "?";
    if (key < 0x20 || key == 0x7F)
        return std::string("^") + (char)(key ^ 0x40);
    return std::string(1, (char)key);
}

/* One key on a terminal. */
Outcome Pager::Key(int key)
{
    const int half = std::max(1, screen.lines / 2);
    switch (key) {
    case ' ': case 'f': case 'F' & 0x1F: case 'V' & 0x1F: case 'z': case HELP_KEY_PGDN:
        if (top + screen.lines < g_lines.Count())
            Move(top + screen.lines);
        return GO_ON;
    case 'p': case 'w': case 'B' & 0x1F: case HELP_KEY_PGUP:
        Move(PreviousTop(top, cols, rows));
        return GO_ON;
    case '\r': case '\n': case 'j': case 'N' & 0x1F: case 'E' & 0x1F: case HELP_KEY_DOWN:
        if (top + screen.lines < g_lines.Count())
            Move(top + 1);
        return GO_ON;
    case 'k': case 'y': case 'P' & 0x1F: case 'Y' & 0x1F: case HELP_KEY_UP:
        Move(top - 1);
        return GO_ON;
    case 'd': case 'D' & 0x1F:
        if (top + screen.lines < g_lines.Count())
            Move(top + half);
        return GO_ON;
    case 'u': case 'U' & 0x1F:
        Move(top - half);
        return GO_ON;
    case 'g': case '<': case 't': case HELP_KEY_HOME:
        Move(0);
        return GO_ON;
    case 'G': case '>': case HELP_KEY_END:
        Move(LastTop(cols, rows));
        return GO_ON;
    case 'n': case 'N':
        if (search.compiled)
            Find("", key == 'N', true);
        return GO_ON;
    case 'q': case 'Q':
        return LEAVE;
    case 'L' & 0x1F: case 'r': case 'R' & 0x1F:
        return GO_ON;               /* drawn anew */
    case HELP_KEY_LEFT: case HELP_KEY_RIGHT:
        return GO_ON;
    default:
        break;
    }
    char text[128];
    snprintf(text, sizeof text, help_pager_nokey,
             key == HELP_KEY_UNKNOWN ? "sequence" : KeyName(key).c_str());
    message = text;
    return GO_ON;
}

/* Reads a line at the prompt's row (a search behind its lead, or a
   number behind the prompt: lead NULL), drawn anew with what was typed
   after a resize or a stop; false when it was cancelled or the input
   ended (*eof). */
bool ReadPromptText(Pager &p, const char *lead, std::string *text, bool *eof)
{
    *eof = false;
    for (;;) {
        /* a search stands on the last row in place of the prompt (whose
           other rows stay); a number follows the prompt */
        if (lead) {
            printf("\r%*s\r%s", p.cols - 1, "", lead);
            fflush(stdout);
        }
        int r = HelpReadLine(text);
        if (r == 1)
            return true;
        if (r == HELP_KEY_EOF) {
            *eof = true;
            return false;
        }
        if (r != HELP_KEY_REDRAW)
            return false;
        p.Prepare();
        p.Draw();
    }
}

/* The pager on a terminal: a key at a time. */
void RunKeys(Pager &p)
{
    for (;;) {
        if (flExitTextMenu)
            return;
        p.Prepare();
        p.Draw();
        const int key = HelpReadKey();
        if (key == HELP_KEY_REDRAW)
            continue;               /* a new size, back from a stop: the screen anew */
        if (key == HELP_KEY_EOF) {
            printf("\n");
            fflush(stdout);
            return;                 /* the end of the input leaves the help */
        }
        p.message.clear();          /* a message stays until the next key */
        Outcome o = GO_ON;
        if (key == '/' || key == '?') {
            std::string pattern;
            bool eof;
            const char lead[2] = {(char)key, '\0'};
            if (ReadPromptText(p, lead, &pattern, &eof))
                p.Find(pattern, key == '?', false);
            else if (eof)
                return;
        } else if (key >= '0' && key <= '9') {
            std::string number(1, (char)key);
            bool eof;
            if (ReadPromptText(p, NULL, &number, &eof))
                o = p.Choose(number);
            else if (eof)
                return;
        } else {
            bool handled = false;
            if (key > 0 && key <= 0xFF && isalpha(key))
                o = FixedChoice(p, key, &handled);
            if (!handled)
                o = p.Key(key);
        }
        if (o == LEAVE)
            return;
    }
}

/* The pager through a pipe or on a dumb terminal: a line at a time. */
void RunLines(Pager &p)
{
    for (;;) {
        if (flExitTextMenu)
            return;
        p.Prepare();
        p.Draw();
        const int got = ReadMenuLine(LineBuf, LINEBUF_SIZE, 1);
        if (got == MENU_LINE_REDRAW || got == MENU_LINE_TOOLONG)
            continue;               /* a new size, back from a stop: the screen anew */
        if (got == MENU_LINE_EOF) {
            printf("\n");
            fflush(stdout);
            return;                 /* the end of the input leaves the help */
        }
        p.message.clear();          /* a message stays until the next key */
        if (p.Line(LineBuf) == LEAVE)
            return;
    }
}

} // namespace

void TtyHelpPager(void)
{
    Pager p;
    p.message = HtmlMessage;        /* what loading the first page had to say */
    g_keys = HelpKeysUsable();
    if (g_keys) {
        HelpWatchResize(true);
        RunKeys(p);
        HelpWatchResize(false);
        HelpDropTypeahead();        /* keys typed here never reach the menu */
    } else {
        RunLines(p);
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
