/*
 * html_layout.cpp - text layout of parsed help pages: a centred title,
 * paragraphs and headings whose words are wrapped at the page width,
 * numbered and bulleted lists (nested with indentation), definition lists,
 * preformatted text, hyperlinks in angle brackets, and tables (with ASCII
 * frames when they have a border) whose cells are laid out in their
 * columns; then the joining of the lines into the page text with the
 * links' character offsets.
 *
 * The layout works on a text image of lines of character cells (one cell a
 * column; a wide character takes two), which grows as needed and is
 * written into only through the checked routines below.  Every item is
 * visited a bounded number of times: tables are measured once (the
 * measures of nested tables are kept) and every box is copied once into
 * the box that holds it, so the cost grows with the page's size and its
 * links (times the nesting depth of its tables, which is bounded).
 * All operations work on pCurrentPage.
 */
#include "html.h"
#include "html_internal.h"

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

namespace {

typedef std::u32string Cells;
const char32_t PAD = 0x110001;              /* second column of a wide character */

/* Largest width a table or column is given by an attribute. */
const int64_t WIDTH_MAX = 4096;
/* Tables nested deeper than this are laid out as plain text. */
const int TABLE_DEPTH_MAX = 100;
/* Cells one page's image may take: this many, and more for every byte of
   the page's text, so that the image grows with the page.  What a page
   needs beyond that (only tables of many wide cells multiply their text)
   is left out, and the page says so at its end. */
const int64_t CELLS_MAX = 256LL * 1024 * 1024 / 4;
const int64_t CELLS_PER_BYTE = 8;
const char *const TOO_LARGE = "[The rest of this page is too large to be shown.]";
/* Widest a line is made by padding. */
const int LINE_CELLS_MAX = 1 << 20;

char szFitab[] = "fitab";

enum Kind {
    K_OTHER, K_TEXT, K_P, K_EP, K_BR, K_BLOCK, K_EBLOCK, K_H, K_EH, K_UL, K_EUL, K_OL, K_EOL,
    K_LI, K_ELI, K_DL, K_EDL, K_DT, K_DD, K_PRE, K_EPRE, K_QUOTE, K_EQUOTE, K_TABLE, K_ETABLE,
    K_TR, K_ETR, K_TD, K_TH, K_ETD, K_CAPTION, K_ECAPTION, K_A, K_EA, K_IMG, K_HR, K_TITLE,
    K_ETITLE, K_Q, K_EQ, K_SUP, K_SUB, K_ESUB
};

Kind KindOf(const char *tag)
{
    static const std::unordered_map<std::string_view, Kind> kinds = {
        {"p", K_P}, {"/p", K_EP}, {"br", K_BR},
        {"div", K_BLOCK}, {"center", K_BLOCK}, {"address", K_BLOCK}, {"section", K_BLOCK},
        {"article", K_BLOCK}, {"header", K_BLOCK}, {"footer", K_BLOCK}, {"nav", K_BLOCK},
        {"aside", K_BLOCK}, {"main", K_BLOCK}, {"figure", K_BLOCK}, {"figcaption", K_BLOCK},
        {"form", K_BLOCK}, {"fieldset", K_BLOCK}, {"noscript", K_BLOCK}, {"hgroup", K_BLOCK},
        {"details", K_BLOCK}, {"summary", K_BLOCK}, {"legend", K_BLOCK}, {"body", K_BLOCK},
        {"/div", K_EBLOCK}, {"/center", K_EBLOCK}, {"/address", K_EBLOCK},
        {"/section", K_EBLOCK}, {"/article", K_EBLOCK}, {"/header", K_EBLOCK},
        {"/footer", K_EBLOCK}, {"/nav", K_EBLOCK}, {"/aside", K_EBLOCK}, {"/main", K_EBLOCK},
        {"/figure", K_EBLOCK}, {"/figcaption", K_EBLOCK}, {"/form", K_EBLOCK},
        {"/fieldset", K_EBLOCK}, {"/noscript", K_EBLOCK}, {"/hgroup", K_EBLOCK},
        {"/details", K_EBLOCK}, {"/summary", K_EBLOCK}, {"/legend", K_EBLOCK},
        {"h1", K_H}, {"h2", K_H}, {"h3", K_H}, {"h4", K_H}, {"h5", K_H}, {"h6", K_H},
        {"/h1", K_EH}, {"/h2", K_EH}, {"/h3", K_EH}, {"/h4", K_EH}, {"/h5", K_EH}, {"/h6", K_EH},
        {"ul", K_UL}, {"menu", K_UL}, {"dir", K_UL}, {"/ul", K_EUL}, {"/menu", K_EUL},
        {"/dir", K_EUL}, {"ol", K_OL}, {"/ol", K_EOL}, {"li", K_LI}, {"/li", K_ELI},
        {"dl", K_DL}, {"/dl", K_EDL}, {"dt", K_DT}, {"dd", K_DD},
        {"pre", K_PRE}, {"xmp", K_PRE}, {"listing", K_PRE},
        {"/pre", K_EPRE}, {"/xmp", K_EPRE}, {"/listing", K_EPRE},
        {"blockquote", K_QUOTE}, {"/blockquote", K_EQUOTE},
        {"table", K_TABLE}, {"/table", K_ETABLE}, {"tr", K_TR}, {"/tr", K_ETR},
        {"td", K_TD}, {"th", K_TH}, {"/td", K_ETD}, {"/th", K_ETD},
        {"caption", K_CAPTION}, {"/caption", K_ECAPTION},
        {"a", K_A}, {"/a", K_EA}, {"img", K_IMG}, {"hr", K_HR},
        {"title", K_TITLE}, {"/title", K_ETITLE}, {"q", K_Q}, {"/q", K_EQ},
        {"sup", K_SUP}, {"sub", K_SUB}, {"/sub", K_ESUB},
    };
    char low[16];
    size_t n = 0;
    for (; tag[n]; n++) {
        if (n >= sizeof low - 1)
            return K_OTHER;
        char c = tag[n];
        low[n] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    low[n] = '\0';
    auto it = kinds.find(std::string_view(low, n));
    return it == kinds.end() ? K_OTHER : it->second;
}

/* ---- attributes ------------------------------------------------------------------ */

/* The value of an attribute in a tag's attribute text, its references
   decoded, or false when the tag has no such attribute. */
bool GetAttr(const char *attrs, const char *name, std::string *value)
{
    return attrs && HtmlGetAttr(attrs, name, value);
}

int64_t Number(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '"' || s[i] == '\'' || s[i] == '+'))
        i++;
    bool neg = i < s.size() && s[i] == '-';
    if (neg)
        i++;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        if (v < 100000000)
            v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* ---- characters to cells ------------------------------------------------------------ */

bool IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

/* Appends one character as the terminal shows it. */
void AppendChar(Cells &out, uint32_t c, int charset)
{
    if (c == 0xA0) {
        out += U' ';
        return;
    }
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF)
        return;                     /* invisible */
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        out += U'?';
        return;
    }
    if (c < 0x80 || (charset == HTML_CHARSET_LATIN1 && c <= 0xFF) ||
        charset == HTML_CHARSET_UTF8) {
        out += (char32_t)c;
        if (charset == HTML_CHARSET_UTF8 && HtmlIsWide(c))
            out += PAD;
        return;
    }
    for (const char *s = HtmlStandIn(c); *s; s++)
        out += (char32_t)(unsigned char)*s;
}

void AppendText(Cells &out, const char *s, size_t len, int charset)
{
    const unsigned char *p = (const unsigned char *)s, *end = p + len;
    while (p < end) {
        uint32_t c;
        if (*p < 0x80) {
            c = *p++;
        } else {
            int n = HtmlGetUtf8(p, end, &c);
            p += n;
        }
        AppendChar(out, c, charset);
    }
}

/* ---- boxes ------------------------------------------------------------------------------ */

struct Mark {
    HtmlLink *link;
    int32_t   line, col;            /* first cell of the link text (-1: not yet placed) */
    int32_t   eline, ecol;          /* behind its last cell */
};

struct Box {
    std::vector<Cells> lines;
    std::vector<Mark>  marks;
    int64_t            cells = 0;   /* written so far, against CELLS_MAX */
};

int64_t g_cellsLeft;                /* of the page being laid out */
bool    g_cellsDropped;             /* text was left out for want of cells */

/* Writes cells at line/column of a box, padding with blanks. */
void Put(Box &b, int64_t line, int64_t col, const Cells &text)
{
    if (line < 0 || col < 0 || text.empty() || col > LINE_CELLS_MAX)
        return;
    if ((int64_t)text.size() > g_cellsLeft) {
        g_cellsDropped = true;
        return;
    }
    if (line >= (int64_t)b.lines.size()) {
        if (line - (int64_t)b.lines.size() > g_cellsLeft) {
            g_cellsDropped = true;
            return;
        }
        b.lines.resize((size_t)line + 1);
    }
    Cells &l = b.lines[(size_t)line];
    size_t need = (size_t)col + text.size();
    if (l.size() < need) {
        g_cellsLeft -= (int64_t)(need - l.size());
        l.resize(need, U' ');
    }
    l.replace((size_t)col, text.size(), text);
}

void PutFill(Box &b, int64_t line, int64_t col, char32_t c, int64_t n)
{
    if (n <= 0)
        return;
    if (n > LINE_CELLS_MAX)
        n = LINE_CELLS_MAX;
    Put(b, line, col, Cells((size_t)n, c));
}

/* Copies a box into another at line/column; its marks move along. */
void Blit(Box &to, const Box &from, int64_t line, int64_t col)
{
    for (size_t i = 0; i < from.lines.size(); i++) {
        if (from.lines[i].empty()) {
            if (line + (int64_t)i >= (int64_t)to.lines.size())
                to.lines.resize((size_t)(line + (int64_t)i) + 1);
            continue;
        }
        Put(to, line + (int64_t)i, col, from.lines[i]);
    }
    for (Mark m : from.marks) {
        if (m.line >= 0) {
            m.line = (int32_t)(m.line + line);
            m.col = (int32_t)(m.col + col);
            m.eline = (int32_t)(m.eline + line);
            m.ecol = (int32_t)(m.ecol + col);
        }
        to.marks.push_back(m);
    }
}

/* ---- the page's items ---------------------------------------------------------------------- */

struct Measure {
    int64_t min = 0, max = 0;
};

struct Page {
    std::vector<HtmlItem *> items;
    std::vector<Kind>       kinds;
    std::vector<int>        match;      /* for a table: the index of its end (or the end) */
    std::unordered_map<int, Measure> measures;
    std::vector<std::pair<HtmlItem *, HtmlTable *>> tables;
    int depth = 0;
    int charset = HTML_CHARSET_ASCII;
    HtmlPage *page = NULL;
    bool pushLinks = true;          /* links go to the page's list as they end */
};

void IndexItems(Page &pg, List *body)
{
    for (ListNode *n = body->pHead; n; n = n->pNext) {
        HtmlItem *it = (HtmlItem *)n->pItem;
        if (!it)
            continue;
        pg.items.push_back(it);
        Kind k = K_TEXT;
        if (it->tag) {
            k = (it->tag == szFitab) ? K_TABLE : KindOf(it->tag);
        }
        pg.kinds.push_back(k);
    }
    pg.match.assign(pg.items.size(), (int)pg.items.size());
    std::vector<int> open;
    for (size_t i = 0; i < pg.items.size(); i++) {
        if (pg.kinds[i] == K_TABLE) {
            open.push_back((int)i);
        } else if (pg.kinds[i] == K_ETABLE && !open.empty()) {
            pg.match[(size_t)open.back()] = (int)i;
            open.pop_back();
        }
    }
}

/* The attributes of a table item (none once it has been measured). */
const char *TableAttrs(const HtmlItem *it)
{
    return it->tag == szFitab ? "" : (const char *)it->data;
}

Box LayoutTable(Page &pg, int index, int64_t avail);
Measure MeasureTable(Page &pg, int index);

/* ---- the flow of text --------------------------------------------------------------------- */

struct ListLevel {
    Kind    kind;
    int     counter;
    int64_t saveIndent;
    char    type;                   /* of an ordered list: 1, a, A, i or I */
};

/* The number of a list item as its list writes it. */
std::string ItemNumber(int n, char type)
{
    if (n <= 0 || type == '1')
        return std::to_string(n);
    std::string s;
    if (type == 'a' || type == 'A') {
        for (int v = n; v > 0; v = (v - 1) / 26)
            s.insert(s.begin(), (char)((type == 'a' ? 'a' : 'A') + (v - 1) % 26));
        return s;
    }
    static const struct {
        int value;
        const char *text;
    } roman[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"},
                 {50, "l"}, {40, "xl"}, {10, "x"}, {9, "ix"}, {5, "v"}, {4, "iv"}, {1, "i"}};
    int v = n > 100000 ? 100000 : n;
    for (const auto &r : roman)
        for (; v >= r.value; v -= r.value)
            s += r.text;
    if (type == 'I')
        for (char &c : s)
            c = (char)(c - 'a' + 'A');
    return s;
}

class Flow {
public:
    Flow(Page &pg, Box *out, int64_t width, bool measure)
        : pg_(pg), out_(out), width_(width < 1 ? 1 : width), measure_(measure) {}

    void Run(int from, int to);
    void Finish();

    int64_t maxWord = 0, maxLine = 0;
    /* lines of preformatted text and tables, which may pass the width
       (kept for the flow of the page's body only) */
    std::vector<char> *free = NULL;

private:
    Page   &pg_;
    Box    *out_;
    int64_t width_;
    bool    measure_;

    int64_t cur_ = -1;              /* open line, -1 when none */
    int64_t col_ = 0;
    int64_t lineIndent_ = 0;
    int64_t indent_ = 0;
    int64_t wordCol_ = 0;           /* where the word being written began */
    int64_t lines_ = 0;             /* lines of the flow (measure: counted only) */
    int64_t trailingBlank_ = 0;
    bool    hasContent_ = false;
    bool    pendingSpace_ = false;
    bool    lineFeedOnly_ = false;  /* the pending blank is the break of a line of the file */
    bool    lastWide_ = false;      /* the last word ended in a wide character */
    int     pendingBreak_ = 0;
    bool    pre_ = false;
    bool    preStart_ = false;
    bool    inTitle_ = false;
    Cells   marker_;                /* list marker waiting for its line */
    int64_t markerIndent_ = 0;
    std::vector<ListLevel> lists_;
    std::vector<int64_t>   quotes_;
    bool    dd_ = false;
    int64_t ddSave_ = 0;
    int     openHref_ = -1;         /* mark of the open hyperlink, -1 none */
    bool    hrefStarted_ = false;
    bool    hrefPlain_ = false;     /* the open hyperlink's text has no brackets */
    int     openAnchor_ = -1;       /* mark of the last "a" not yet ended */
    std::vector<int> pending_;      /* marks waiting for the next character */

    void Break(int n)
    {
        if (hasContent_ && n > pendingBreak_)
            pendingBreak_ = n;
        if (!hasContent_ && cur_ < 0)
            pendingSpace_ = false;
    }
    void PushLine()
    {
        if (!measure_)
            out_->lines.emplace_back();
        lines_++;
    }
    void ApplyBreaks()
    {
        if (pendingBreak_ > 0) {
            cur_ = -1;
            if (hasContent_)
                while (trailingBlank_ < pendingBreak_ - 1) {
                    PushLine();
                    trailingBlank_++;
                }
            pendingBreak_ = 0;
            pendingSpace_ = false;
        }
    }
    void EnsureLine()
    {
        if (cur_ >= 0)
            return;
        PushLine();
        cur_ = lines_ - 1;
        col_ = 0;
        trailingBlank_ = 0;
        hasContent_ = true;
        const int64_t ind = Indent(indent_);
        if (!marker_.empty()) {
            int64_t at = std::min(markerIndent_, ind - (int64_t)marker_.size());
            Write(at < 0 ? 0 : at, marker_);
            marker_.clear();
        }
        lineIndent_ = ind;
        if (col_ < ind)
            col_ = ind;
        wordCol_ = col_;
    }
    /* Indentation stops growing at a third of the width. */
    int64_t Indent(int64_t indent) const
    {
        const int64_t cap = width_ / 3;
        return indent > cap ? cap : indent;
    }
    /* The longest word so far, with the indentation it stands at (the
       narrowest a cell holding it can be). */
    void NoteWord(int64_t close)
    {
        const int64_t w = lineIndent_ + (col_ - wordCol_) + close;
        if (w > maxWord)
            maxWord = w;
    }
    void MoveTail(int64_t from, bool newLine, int64_t at);
    void Fit(int64_t close);
    void MarkFree(int64_t from, int64_t to)
    {
        if (!free || from < 0)
            return;
        if ((int64_t)free->size() < to)
            free->resize((size_t)to, 0);
        for (int64_t l = from; l < to; l++)
            (*free)[(size_t)l] = 1;
    }
    void Write(int64_t at, const Cells &c)
    {
        if (!measure_)
            Put(*out_, cur_, at, c);
        col_ = at + (int64_t)c.size();
        if (col_ > maxLine)
            maxLine = col_;
    }
    void PlacePending()
    {
        for (int m : pending_) {
            if (measure_)
                continue;
            Mark &mk = out_->marks[(size_t)m];
            mk.line = mk.eline = (int32_t)cur_;
            mk.col = mk.ecol = (int32_t)Clamp(col_, 0, INT32_MAX);
        }
        pending_.clear();
    }
    /* The open link's first text: its mark starts here, with a '<'; in
       preformatted text, whose columns are kept, without one. */
    void OpenHref()
    {
        hrefPlain_ = pre_;
        if (!measure_) {
            Mark &mk = out_->marks[(size_t)openHref_];
            mk.line = (int32_t)cur_;
            mk.col = (int32_t)col_;
            mk.link->plain = hrefPlain_ ? 1 : 0;
        }
        if (!hrefPlain_)
            Write(col_, Cells(1, U'<'));
        hrefStarted_ = true;
    }
    void Word(const Cells &w);
    void Glue(const Cells &w);
    void Raw(const Cells &w);
    void Text(const char *s, size_t len);
    void PreText(const char *s, size_t len);
    void Rule();
    void Table(int index);
    void StartLink(HtmlLink *link);
    void EndLink();
    void Image(const char *attrs);
};

/* The start of a word: after a blank (or where a line may break before a
   wide character) it goes on the line when it fits, else on the next. */
void Flow::Word(const Cells &w)
{
    ApplyBreaks();
    const int64_t extra = (openHref_ >= 0 && !hrefStarted_) ? 1 : 0;
    const int64_t close = openHref_ >= 0 ? 1 : 0;
    if (cur_ >= 0) {
        const int64_t sp = pendingSpace_ ? 1 : 0;
        if (col_ + sp + extra + (int64_t)w.size() + close > width_ && col_ > lineIndent_)
            cur_ = -1;
        else if (sp)
            Write(col_, Cells(1, U' '));
    }
    pendingSpace_ = false;
    EnsureLine();
    wordCol_ = col_;
    PlacePending();
    if (extra)
        OpenHref();
    Write(col_, w);
    NoteWord(close);
    Fit(close);
}

/* More of the word on the line (split by a tag): it wraps with the rest
   of its word. */
void Flow::Glue(const Cells &w)
{
    const int64_t close = openHref_ >= 0 ? 1 : 0;
    PlacePending();
    if (openHref_ >= 0 && !hrefStarted_)
        OpenHref();
    Write(col_, w);
    NoteWord(close);
    Fit(close);
}

/* The cells of the open line from column `from` on move, with the link
   marks that lie in them: to a new line (at its indentation), or to
   column `at` of the same line. */
void Flow::MoveTail(int64_t from, bool newLine, int64_t at)
{
    Cells &l = out_->lines[(size_t)cur_];
    if (from > (int64_t)l.size())
        from = (int64_t)l.size();
    const int64_t end = std::min<int64_t>(col_, (int64_t)l.size());
    Cells tail = end > from ? l.substr((size_t)from, (size_t)(end - from)) : Cells();
    l.resize((size_t)from);
    while (!l.empty() && l.back() == U' ')
        l.pop_back();
    const int64_t old = cur_;
    if (newLine) {
        cur_ = -1;
        EnsureLine();
        at = col_;
    }
    for (size_t i = out_->marks.size(); i-- > 0;) {
        Mark &m = out_->marks[i];
        if (m.line >= 0 && m.line < old && m.eline < old && (int)i != openHref_)
            break;
        const bool startMoves = m.line == old && m.col >= from;
        if (startMoves) {
            m.line = (int32_t)cur_;
            m.col = (int32_t)(m.col - from + at);
        }
        /* an end exactly at the cut stays behind the text it ends */
        if (m.eline == old && (m.ecol > from || (m.ecol == from && startMoves))) {
            m.eline = (int32_t)cur_;
            m.ecol = (int32_t)(m.ecol - from + at);
        }
    }
    if (!tail.empty())
        Put(*out_, cur_, at, tail);
    col_ = at + (int64_t)tail.size();
    wordCol_ = at;
}

/* Keeps the open line within the width: a word that does not fit goes to
   the next line whole; a word that fits the page but not at its
   indentation starts further left; a word longer than the page is broken,
   after a "/", "-", "_" or another mark where it has one, else at the
   width. */
void Flow::Fit(int64_t close)
{
    if (measure_ || pre_)
        return;
    for (int guard = 0; cur_ >= 0 && col_ + close > width_ && guard < 1000000; guard++) {
        if (wordCol_ > lineIndent_) {
            MoveTail(wordCol_, true, 0);
            continue;
        }
        const Cells &l = out_->lines[(size_t)cur_];
        const int64_t len = col_ - wordCol_;
        if (len + close <= width_) {
            bool before = false;    /* a list marker before the word */
            for (int64_t k = 0; k < wordCol_ && k < (int64_t)l.size() && !before; k++)
                before = l[(size_t)k] != U' ';
            if (before)
                MoveTail(wordCol_, true, 0);
            else
                MoveTail(wordCol_, false, width_ - len - close);
            continue;
        }
        int64_t limit = width_ - close;
        if (limit <= wordCol_)
            limit = wordCol_ + 1;
        int64_t k = limit;
        for (int64_t j = limit; j > wordCol_ + 1; j--) {
            char32_t c = j - 1 < (int64_t)l.size() ? l[(size_t)(j - 1)] : U' ';
            /* "/", "-", "_" and the other marks between the parts of a
               name or an address: "(", ".", "=", "," ...; and a
               non-breaking space, which is a blank all the same */
            if (c >= U' ' && c < 0x7F && !(c >= U'0' && c <= U'9') && !(c >= U'a' && c <= U'z') &&
                !(c >= U'A' && c <= U'Z')) {
                k = j;
                break;
            }
        }
        /* never between a wide character and its second column */
        while (k > wordCol_ + 1 && k < (int64_t)l.size() && l[(size_t)k] == PAD)
            k--;
        if (k >= col_)
            break;
        MoveTail(k, true, 0);
    }
}

/* Text without wrapping (preformatted). */
void Flow::Raw(const Cells &w)
{
    ApplyBreaks();
    pendingSpace_ = false;
    EnsureLine();
    PlacePending();
    if (openHref_ >= 0 && !hrefStarted_)
        OpenHref();
    Write(col_, w);
    if (col_ > maxWord)
        maxWord = col_;
    MarkFree(cur_, cur_ + 1);
}

void Flow::Text(const char *s, size_t len)
{
    if (inTitle_)
        return;
    if (pre_) {
        PreText(s, len);
        return;
    }
    size_t i = 0;
    Cells word;
    while (i < len) {
        if (IsBlank((unsigned char)s[i])) {
            bool lineFeed = false;
            const bool before = pendingSpace_;
            while (i < len && IsBlank((unsigned char)s[i])) {
                lineFeed = lineFeed || s[i] == '\n';
                i++;
            }
            bool lineFeedOnly = !before && lineFeed;
            pendingSpace_ = true;
            lineFeedOnly_ = lineFeedOnly;
            continue;
        }
        size_t j = i;
        while (j < len && !IsBlank((unsigned char)s[j]))
            j++;
        word.clear();
        AppendText(word, s + i, j - i, pg_.charset);
        if (!word.empty()) {
            /* text of wide characters broken over lines in the file goes
               on without a blank, as it is read */
            if (pendingSpace_ && lineFeedOnly_ && lastWide_ && word.size() > 1 && word[1] == PAD)
                pendingSpace_ = false;
            const bool wasWide = lastWide_;
            lastWide_ = word.size() > 1 && word.back() == PAD;
            /* text of wide characters has no blanks: a line may break
               before any wide character */
            size_t from = 0;
            while (from < word.size()) {
                size_t to = from;
                if (to + 1 < word.size() && word[to + 1] == PAD) {
                    to += 2;
                } else {
                    while (to < word.size() && !(to + 1 < word.size() && word[to + 1] == PAD))
                        to++;
                }
                Cells piece = word.substr(from, to - from);
                const bool wide = piece.size() > 1 && piece[1] == PAD;
                const bool afterWide = from > 0 ? word[from - 1] == PAD : wasWide;
                if (cur_ >= 0 && !pendingSpace_ && pendingBreak_ == 0 && !wide && !afterWide)
                    Glue(piece);        /* the rest of a word split by a tag */
                else
                    Word(piece);
                from = to;
            }
        }
        i = j;
    }
}

void Flow::PreText(const char *s, size_t len)
{
    size_t i = 0;
    if (preStart_) {
        preStart_ = false;
        if (len > 0 && s[0] == '\r')
            i++;
        if (i < len && s[i] == '\n')
            i++;
    }
    Cells chunk;
    auto flush = [&]() {
        if (!chunk.empty()) {
            Raw(chunk);
            chunk.clear();
        }
    };
    for (; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\n') {
            flush();
            ApplyBreaks();
            if (cur_ < 0) {
                EnsureLine();
            }
            cur_ = -1;
            continue;
        }
        if (c == '\r')
            continue;
        if (c == '\t') {
            flush();
            ApplyBreaks();
            EnsureLine();
            int64_t rel = col_ - lineIndent_;
            int64_t to = (rel / 8 + 1) * 8;
            Write(col_, Cells((size_t)(to - rel), U' '));
            continue;
        }
        size_t j = i;
        while (j < len && s[j] != '\n' && s[j] != '\t' && s[j] != '\r')
            j++;
        AppendText(chunk, s + i, j - i, pg_.charset);
        i = j - 1;
    }
    flush();
}

void Flow::Rule()
{
    Break(1);
    ApplyBreaks();
    cur_ = -1;
    EnsureLine();
    if (measure_) {
        /* a rule takes whatever width it is given */
        if (indent_ + 1 > maxLine)
            maxLine = indent_ + 1;
        cur_ = -1;
        Break(1);
        return;
    }
    int64_t n = width_ - lineIndent_;
    if (n < 1)
        n = 1;
    Write(col_, Cells((size_t)n, U'-'));
    cur_ = -1;
    Break(1);
}

void Flow::StartLink(HtmlLink *link)
{
    if (measure_) {
        if (link && link->kind == LINK_HREF) {
            openHref_ = 0;
            hrefStarted_ = false;
        }
        return;
    }
    if (!link)
        return;
    out_->marks.push_back(Mark{link, -1, 0, -1, 0});
    int m = (int)out_->marks.size() - 1;
    if (link->kind == LINK_HREF) {
        openHref_ = m;
        hrefStarted_ = false;
    } else {
        pending_.push_back(m);
    }
    openAnchor_ = m;
}

void Flow::EndLink()
{
    if (measure_) {
        if (openHref_ >= 0 && hrefStarted_ && !hrefPlain_) {
            Write(col_, Cells(1, U'>'));
            NoteWord(0);
        }
        openHref_ = -1;
        return;
    }
    if (openAnchor_ < 0)
        return;
    Mark &mk = out_->marks[(size_t)openAnchor_];
    if (mk.link->kind == LINK_HREF && openHref_ == openAnchor_) {
        if (hrefStarted_) {
            if (!hrefPlain_)
                Write(col_, Cells(1, U'>'));
            NoteWord(0);
            mk.eline = (int32_t)cur_;
            mk.ecol = (int32_t)col_;
            openHref_ = -1;
            Fit(0);
        } else {
            pending_.push_back(openAnchor_);    /* no text: placed, empty */
        }
        openHref_ = -1;
    } else if (mk.line >= 0) {
        mk.eline = (int32_t)cur_;
        mk.ecol = (int32_t)col_;
    }
    if (pg_.pushLinks)
        HtmlPushRecord(&pg_.page->links, &mk.link, (int)sizeof mk.link);
    openAnchor_ = -1;
}

void Flow::Image(const char *attrs)
{
    std::string alt;
    if (!GetAttr(attrs, "alt", &alt) || alt.find_first_not_of(" \t\r\n") == std::string::npos) {
        /* shown by the name of its file, as text browsers do */
        std::string src;
        if (!GetAttr(attrs, "src", &src) || src.empty())
            return;
        size_t slash = src.find_last_of('/');
        if (slash != std::string::npos)
            src.erase(0, slash + 1);
        size_t dot = src.find('.');
        if (dot != std::string::npos && dot > 0)
            src.erase(dot);
        if (src.size() > 10)
            src.erase(10);          /* a short name, as text browsers show it */
        alt = "[" + src + "]";
    }
    Text(alt.data(), alt.size());
}

void Flow::Table(int index)
{
    Break(1);
    ApplyBreaks();
    cur_ = -1;
    if (measure_) {
        Measure m = MeasureTable(pg_, index);
        if (indent_ + m.min > maxWord)
            maxWord = indent_ + m.min;
        if (indent_ + m.max > maxLine)
            maxLine = indent_ + m.max;
        lines_++;
        hasContent_ = true;
        trailingBlank_ = 0;
        Break(1);
        return;
    }
    const int64_t ind = Indent(indent_);
    Box t = LayoutTable(pg_, index, width_ - ind);
    PlacePending();
    int64_t at = (int64_t)out_->lines.size();
    if (at < lines_)
        at = lines_;
    Blit(*out_, t, at, ind);
    lines_ = (int64_t)out_->lines.size();
    MarkFree(at, lines_);
    if (!t.lines.empty()) {
        hasContent_ = true;
        trailingBlank_ = 0;
    }
    Break(1);
}

void Flow::Run(int from, int to)
{
    for (int i = from; i < to; i++) {
        HtmlItem *it = pg_.items[(size_t)i];
        Kind k = pg_.kinds[(size_t)i];
        if (k == K_TEXT) {
            if (it->data)
                Text((const char *)it->data, it->dataLen > 0 ? (size_t)it->dataLen : 0);
            continue;
        }
        if (pre_ && k != K_EPRE && k != K_A && k != K_EA && k != K_BR && k != K_TABLE &&
            k != K_IMG)
            continue;
        switch (k) {
        case K_P:
        case K_EP:
        case K_H:
        case K_EH:
            Break(2);
            break;
        case K_BR:
            ApplyBreaks();
            if (cur_ >= 0)
                cur_ = -1;
            else if (hasContent_) {
                PushLine();
                trailingBlank_++;
            }
            pendingSpace_ = false;
            break;
        case K_BLOCK:
        case K_EBLOCK:
        case K_DT:
            if (k == K_DT && dd_) {
                indent_ = ddSave_;
                dd_ = false;
            }
            Break(1);
            break;
        case K_DD:
            Break(1);
            if (!dd_) {
                ddSave_ = indent_;
                dd_ = true;
            }
            indent_ = ddSave_ + 4;
            break;
        case K_UL:
        case K_OL:
        case K_DL: {
            Break(lists_.empty() ? 2 : 1);
            ListLevel lv{k, 0, indent_, '1'};
            if (k == K_OL) {
                std::string v;
                if (GetAttr((const char *)it->data, "start", &v))
                    lv.counter = (int)Clamp(Number(v), -1000000, 1000000) - 1;
                if (GetAttr((const char *)it->data, "type", &v) && v.size() == 1 &&
                    strchr("1aAiI", v[0]))
                    lv.type = v[0];
            }
            if (dd_) {
                lv.saveIndent = ddSave_;
                dd_ = false;
            }
            lists_.push_back(lv);
            break;
        }
        case K_EUL:
        case K_EOL:
        case K_EDL: {
            Kind open = k == K_EUL ? K_UL : (k == K_EOL ? K_OL : K_DL);
            size_t n = lists_.size();
            while (n > 0 && lists_[n - 1].kind != open)
                n--;
            if (n == 0)
                break;
            indent_ = lists_[n - 1].saveIndent;
            lists_.resize(n - 1);
            dd_ = false;
            marker_.clear();
            Break(lists_.empty() ? 2 : 1);
            break;
        }
        case K_LI: {
            Break(1);
            if (lists_.empty() || lists_.back().kind == K_DL) {
                /* an item outside a list: a line of its own */
                break;
            }
            ListLevel &lv = lists_.back();
            char mark[64];
            if (lv.kind == K_OL) {
                std::string v;
                /* an item may set the number it and the following ones count from */
                if (GetAttr((const char *)it->data, "value", &v) && !v.empty())
                    lv.counter = (int)Clamp(Number(v), -1000000, 1000000) - 1;
                lv.counter++;
                snprintf(mark, sizeof mark, "   %s. ", ItemNumber(lv.counter, lv.type).c_str());
            } else {
                snprintf(mark, sizeof mark, "  %s ",
                         pg_.charset == HTML_CHARSET_UTF8
                             ? ((lists_.size() % 2) ? "\xE2\x80\xA2" : "\xE2\x97\xA6")
                             : ((lists_.size() % 2) ? "*" : "o"));
            }
            marker_.clear();
            AppendText(marker_, mark, strlen(mark), pg_.charset);
            markerIndent_ = lv.saveIndent;
            indent_ = lv.saveIndent + (int64_t)marker_.size();
            break;
        }
        case K_PRE:
            Break(2);
            pre_ = true;
            preStart_ = true;
            break;
        case K_EPRE:
            pre_ = false;
            Break(2);
            break;
        case K_QUOTE:
            Break(2);
            quotes_.push_back(indent_);
            indent_ += 4;
            break;
        case K_EQUOTE:
            if (!quotes_.empty()) {
                indent_ = quotes_.back();
                quotes_.pop_back();
            }
            Break(2);
            break;
        case K_HR:
            Rule();
            break;
        case K_A:
            if (openAnchor_ >= 0 || openHref_ >= 0)
                EndLink();          /* an "a" never holds another */
            StartLink((HtmlLink *)it->data);
            break;
        case K_EA:
            EndLink();
            break;
        case K_IMG:
            Image((const char *)it->data);
            break;
        case K_Q:
        case K_EQ: {
            /* a quotation in its quotation marks */
            const char *mark = pg_.charset == HTML_CHARSET_UTF8
                                   ? (k == K_Q ? "\xE2\x80\x9C" : "\xE2\x80\x9D") : "\"";
            Text(mark, strlen(mark));
            break;
        }
        case K_SUP:
            Text("^", 1);           /* x^2 */
            break;
        case K_SUB:
            Text("[", 1);           /* x[i] */
            break;
        case K_ESUB:
            Text("]", 1);
            break;
        case K_TITLE:
            inTitle_ = true;
            break;
        case K_ETITLE:
            inTitle_ = false;
            break;
        case K_TABLE:
            if (pg_.depth >= TABLE_DEPTH_MAX)
                break;              /* too deep: its text flows on */
            Table(i);
            i = pg_.match[(size_t)i];
            break;
        default:                    /* inline tags, table parts outside a table, unknown */
            break;
        }
    }
}

void Flow::Finish()
{
    if (openHref_ >= 0 || openAnchor_ >= 0)
        EndLink();
    if (!measure_ && !pending_.empty()) {
        int64_t line = cur_ >= 0 ? cur_ : (int64_t)out_->lines.size();
        for (int m : pending_) {
            Mark &mk = out_->marks[(size_t)m];
            mk.line = mk.eline = (int32_t)line;
            mk.col = mk.ecol = (int32_t)(cur_ >= 0 ? col_ : 0);
        }
        pending_.clear();
    }
}

/* ---- tables ------------------------------------------------------------------------------------ */

struct TCell {
    int from, to;                   /* items of the cell */
    int col, span;
    bool th;
    int rspan = 1;                  /* rows the cell covers */
    Measure m;
    Box box;
};

struct TRow {
    std::vector<TCell> cells;
    bool header = false;
};

struct TableShape {
    std::vector<TRow> rows;
    std::vector<int>  stray;        /* text items outside any cell */
    int captionFrom = -1, captionTo = -1;
    int cols = 0;
    bool border = false;
    int64_t padding = 0, spacing = 0;
    int64_t vpadding = 0;           /* blank lines above and below a cell's text */
    std::string width;
};

/* Cell padding in characters from pixels, as text browsers set it: none
   for a pixel or less, else one character for every 7 pixels beyond the
   first, at least one; a line above and below from 12 pixels on. */
int64_t PaddingOf(int64_t px)
{
    return px <= 1 ? 0 : std::max<int64_t>(1, (px - 1) / HTML_PIXELS_PER_CHAR);
}

void ShapeTable(Page &pg, int index, TableShape &s)
{
    HtmlItem *ti = pg.items[(size_t)index];
    const char *attrs = TableAttrs(ti);
    std::string v;
    if (ti->tag == szFitab && ti->data) {
        HtmlTable *t = (HtmlTable *)ti->data;
        s.border = t->border;
        s.padding = t->padding;
        s.spacing = t->spacing;
        s.vpadding = s.border && t->padding >= 2 ? 1 : 0;
    } else {
        if (GetAttr(attrs, "border", &v))
            s.border = v.empty() || Number(v) != 0;
        if (GetAttr(attrs, "cellpadding", &v)) {
            const int64_t px = Clamp(Number(v), 0, WIDTH_MAX * 7);
            s.padding = PaddingOf(px);
            s.vpadding = s.border && px >= 12 ? 1 : 0;
        }
        if (GetAttr(attrs, "cellspacing", &v))
            s.spacing = Clamp(Number(v), 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR;
        if (GetAttr(attrs, "width", &v))
            s.width = v.substr(0, HTML_WIDTH_TEXT_MAX);
    }
    if (s.padding > 8)
        s.padding = 8;

    const int end = pg.match[(size_t)index];
    TRow *row = NULL;
    TCell *cell = NULL;
    bool inCaption = false;
    auto closeCell = [&](int at) {
        if (cell)
            cell->to = at;
        cell = NULL;
    };
    /* rows are not counted against a limit: each costs only its cells */
    auto newRow = [&]() {
        s.rows.emplace_back();
        row = &s.rows.back();
    };
    for (int i = index + 1; i < end; i++) {
        Kind k = pg.kinds[(size_t)i];
        switch (k) {
        case K_TABLE:
            if (!cell && !inCaption) {
                /* a table outside a cell: it gets a cell of its own */
                if (!row)
                    newRow();
                if (row && (int)row->cells.size() < HTML_TABLE_MAX) {
                    row->cells.push_back(TCell{i, i, 0, 1, false, 1, {}, {}});
                    cell = &row->cells.back();
                }
            }
            i = pg.match[(size_t)i];
            if (cell)
                cell->to = i + 1;
            break;
        case K_TR:
            closeCell(i);
            newRow();
            break;
        case K_ETR:
            closeCell(i);
            row = NULL;
            break;
        case K_TD:
        case K_TH: {
            closeCell(i);
            inCaption = false;
            if (!row)
                newRow();
            if (!row || (int)row->cells.size() >= HTML_TABLE_MAX)
                break;
            int span = 1, rspan = 1;
            if (GetAttr((const char *)pg.items[(size_t)i]->data, "colspan", &v))
                span = (int)Clamp(Number(v), 1, HTML_TABLE_MAX);
            if (GetAttr((const char *)pg.items[(size_t)i]->data, "rowspan", &v))
                rspan = (int)Clamp(Number(v), 1, HTML_TABLE_MAX);
            row->cells.push_back(TCell{i + 1, end, 0, span, k == K_TH, rspan, {}, {}});
            cell = &row->cells.back();
            break;
        }
        case K_ETD:
            closeCell(i);
            break;
        case K_CAPTION:
            closeCell(i);
            inCaption = true;
            s.captionFrom = i + 1;
            s.captionTo = i + 1;
            break;
        case K_ECAPTION:
            if (inCaption)
                s.captionTo = i;
            inCaption = false;
            break;
        default:
            if (cell) {
                cell->to = i + 1;
            } else if (inCaption) {
                s.captionTo = i + 1;
            } else if (k == K_TEXT || k == K_A || k == K_EA || k == K_IMG) {
                s.stray.push_back(i);
            }
            break;
        }
    }
    if (cell && cell->to > end)
        cell->to = end;
    /* rows without cells take no place */
    s.rows.erase(std::remove_if(s.rows.begin(), s.rows.end(),
                                [](const TRow &r) { return r.cells.empty(); }),
                 s.rows.end());
    /* columns taken by cells of rows above (rowspan) are passed over */
    std::vector<int> busy;
    for (size_t ri = 0; ri < s.rows.size(); ri++) {
        TRow &r = s.rows[ri];
        int c = 0;
        bool allTh = !r.cells.empty();
        for (TCell &tc : r.cells) {
            if (tc.to > end)
                tc.to = end;
            while (c < (int)busy.size() && busy[(size_t)c] > 0)
                c++;
            tc.col = c;
            if (c + tc.span > HTML_TABLE_MAX)
                tc.span = HTML_TABLE_MAX - c > 0 ? HTML_TABLE_MAX - c : 1;
            const int left = (int)(s.rows.size() - ri);
            if (tc.rspan > left)
                tc.rspan = left;
            if (c < HTML_TABLE_MAX) {
                if ((int)busy.size() < c + tc.span)
                    busy.resize((size_t)(c + tc.span), 0);
                for (int k = c; k < c + tc.span; k++)
                    busy[(size_t)k] = tc.rspan;
            }
            c += tc.span;
            allTh = allTh && tc.th;
        }
        r.header = allTh;
        if (c > s.cols)
            s.cols = c > HTML_TABLE_MAX ? HTML_TABLE_MAX : c;
        for (int &b : busy)
            if (b > 0)
                b--;
    }
    for (size_t k = 0; k < busy.size() && s.cols < HTML_TABLE_MAX; k++)
        if (busy[k] > 0 && (int)k >= s.cols)
            s.cols = (int)k + 1;
}

Measure MeasureFlow(Page &pg, int from, int to)
{
    Box none;
    Flow f(pg, &none, INT32_MAX / 2, true);
    f.Run(from, to);
    f.Finish();
    Measure m;
    m.min = f.maxWord;
    m.max = f.maxLine > f.maxWord ? f.maxLine : f.maxWord;
    return m;
}

int64_t Overhead(const TableShape &s)
{
    const int64_t c = s.cols;
    if (c <= 0)
        return s.border ? 2 : 0;
    return s.border ? 2 * s.padding * c + c + 1 : (c - 1) * (1 + 2 * s.padding);
}

void MeasureCells(Page &pg, TableShape &s, std::vector<int64_t> &cmin, std::vector<int64_t> &cmax)
{
    cmin.assign((size_t)s.cols, 0);
    cmax.assign((size_t)s.cols, 0);
    pg.depth++;
    for (TRow &r : s.rows)
        for (TCell &c : r.cells) {
            c.m = MeasureFlow(pg, c.from, c.to);
            if (c.span == 1 && c.col < s.cols) {
                cmin[(size_t)c.col] = std::max(cmin[(size_t)c.col], c.m.min);
                cmax[(size_t)c.col] = std::max(cmax[(size_t)c.col], c.m.max);
            }
        }
    /* cells over several columns widen the last of them as far as needed */
    for (TRow &r : s.rows)
        for (TCell &c : r.cells) {
            if (c.span == 1 || c.col >= s.cols)
                continue;
            int last = std::min(c.col + c.span, s.cols) - 1;
            int64_t sep = s.border ? 1 + 2 * s.padding : 1 + 2 * s.padding;
            int64_t haveMin = 0, haveMax = 0;
            for (int k = c.col; k <= last; k++) {
                haveMin += cmin[(size_t)k] + (k > c.col ? sep : 0);
                haveMax += cmax[(size_t)k] + (k > c.col ? sep : 0);
            }
            /* spread evenly over the columns it spans */
            const int64_t n = last - c.col + 1;
            for (int k = c.col; k <= last; k++) {
                int64_t i = k - c.col;
                if (c.m.min > haveMin)
                    cmin[(size_t)k] += (c.m.min - haveMin) * (i + 1) / n - (c.m.min - haveMin) * i / n;
                if (c.m.max > haveMax)
                    cmax[(size_t)k] += (c.m.max - haveMax) * (i + 1) / n - (c.m.max - haveMax) * i / n;
                if (cmax[(size_t)k] < cmin[(size_t)k])
                    cmax[(size_t)k] = cmin[(size_t)k];
            }
        }
    pg.depth--;
}

Measure MeasureTable(Page &pg, int index)
{
    auto it = pg.measures.find(index);
    if (it != pg.measures.end())
        return it->second;
    TableShape s;
    ShapeTable(pg, index, s);
    std::vector<int64_t> cmin, cmax;
    MeasureCells(pg, s, cmin, cmax);
    Measure m;
    for (int c = 0; c < s.cols; c++) {
        m.min += cmin[(size_t)c];
        m.max += cmax[(size_t)c];
    }
    m.min += Overhead(s);
    m.max += Overhead(s);
    if (s.captionFrom >= 0) {
        Measure cm = MeasureFlow(pg, s.captionFrom, s.captionTo);
        m.min = std::max(m.min, cm.min);
    }
    pg.measures[index] = m;
    return m;
}

/* The frame of a table with a border: a rule line above each row, "|" at
   the sides and between the columns, "," and "'" at the corners. */
void DrawFrame(Box &b, int64_t y0, int64_t x0, const std::vector<int64_t> &widths,
               const std::vector<int64_t> &heights, const std::vector<bool> &headers,
               int64_t padding)
{
    std::vector<int64_t> bounds;
    int64_t w = 1;
    for (size_t k = 0; k < widths.size(); k++) {
        w += widths[k] + 2 * padding;
        if (k + 1 < widths.size())
            bounds.push_back(w);
        w += 1;
    }
    if (widths.empty())
        w = 2;
    auto line = [&](int64_t y, char32_t end, char32_t fill, char32_t bound) {
        PutFill(b, y, x0, fill, w);
        PutFill(b, y, x0, end, 1);
        PutFill(b, y, x0 + w - 1, end, 1);
        for (int64_t bd : bounds)
            PutFill(b, y, x0 + bd, bound, 1);
    };
    int64_t y = y0;
    for (size_t r = 0; r < heights.size(); r++) {
        line(y++, U'|', (r > 0 && headers[r - 1]) ? U'=' : U'-', U'+');
        for (int64_t h = 0; h < heights[r]; h++)
            line(y++, U'|', U' ', U'|');
    }
    line(y, U'\'', U'-', U'+');
    PutFill(b, y0, x0, U',', 1);
    PutFill(b, y0, x0 + w - 1, U',', 1);
}

HtmlTable *TableRecord(Page &pg, int index)
{
    HtmlItem *it = pg.items[(size_t)index];
    if (it->tag == szFitab && it->data)
        return (HtmlTable *)it->data;
    for (auto &p : pg.tables)
        if (p.first == it)
            return p.second;
    HtmlTable *t = (HtmlTable *)GetMem(sizeof(HtmlTable));
    if (t)
        pg.tables.emplace_back(it, t);
    return t;
}

Box LayoutTable(Page &pg, int index, int64_t avail)
{
    Box out;
    TableShape s;
    ShapeTable(pg, index, s);
    std::vector<int64_t> cmin, cmax;
    MeasureCells(pg, s, cmin, cmax);
    if (avail < 1)
        avail = 1;
    pg.depth++;

    /* the width asked for */
    int64_t target = 0;
    if (!s.width.empty()) {
        int64_t n = Number(s.width);
        if (s.width.find('%') != std::string::npos)
            target = avail * Clamp(n, 0, 100) / 100;
        else
            target = Clamp(n, 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR;
    }
    const int64_t over = Overhead(s);
    int64_t room = (target > 0 ? std::min(target, std::max<int64_t>(avail, over + 1)) : avail) - over;
    if (room < 0)
        room = 0;

    /* explicit column widths of the cells */
    std::vector<int64_t> want((size_t)s.cols, -1);
    std::string v;
    for (TRow &r : s.rows)
        for (TCell &c : r.cells) {
            if (c.span != 1 || c.col >= s.cols || want[(size_t)c.col] >= 0 || c.from < 1)
                continue;
            HtmlItem *td = pg.items[(size_t)c.from - 1];
            if (!td->tag || !GetAttr((const char *)td->data, "width", &v))
                continue;
            int64_t n = Number(v);
            int64_t w = v.find('%') != std::string::npos
                            ? (target > 0 ? target : avail) * Clamp(n, 0, 100) / 100 -
                                  2 * s.padding - 1
                            : Clamp(n, 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR;
            want[(size_t)c.col] = Clamp(w, 0, WIDTH_MAX);
        }
    std::vector<int64_t> lo = cmin, hi = cmax;
    for (int c = 0; c < s.cols; c++)
        if (want[(size_t)c] >= 0)
            hi[(size_t)c] = std::max(lo[(size_t)c], want[(size_t)c]);

    int64_t smin = 0, smax = 0;
    for (int c = 0; c < s.cols; c++) {
        smin += lo[(size_t)c];
        smax += hi[(size_t)c];
    }
    std::vector<int64_t> widths((size_t)s.cols, 0);
    if (smax <= room) {
        widths = hi;
        int64_t extra = target > 0 ? room - smax : 0;
        if (extra > 0 && s.cols > 0) {
            /* a table asked to be wider: the columns without a width of
               their own share the room (all of them when each has one) */
            bool anyFree = false;
            for (int c = 0; c < s.cols; c++)
                anyFree = anyFree || want[(size_t)c] < 0;
            int64_t base = 0;
            int lastFree = s.cols - 1;
            for (int c = 0; c < s.cols; c++)
                if (!anyFree || want[(size_t)c] < 0) {
                    base += hi[(size_t)c] > 0 ? hi[(size_t)c] : 1;
                    lastFree = c;
                }
            int64_t given = 0;
            for (int c = 0; c < s.cols && base > 0; c++) {
                if (anyFree && want[(size_t)c] >= 0)
                    continue;
                int64_t add = extra * (hi[(size_t)c] > 0 ? hi[(size_t)c] : 1) / base;
                widths[(size_t)c] += add;
                given += add;
            }
            widths[(size_t)lastFree] += extra - given;
        }
    } else if (smin >= room) {
        widths = lo;
    } else {
        int64_t extra = room - smin, span = smax - smin, given = 0;
        for (int c = 0; c < s.cols; c++) {
            int64_t add = (hi[(size_t)c] - lo[(size_t)c]) * extra / span;
            widths[(size_t)c] = lo[(size_t)c] + add;
            given += add;
        }
        for (int c = 0; c < s.cols && given < extra; c++)
            if (widths[(size_t)c] < hi[(size_t)c]) {
                widths[(size_t)c]++;
                given++;
            }
    }

    const int64_t sep = 1 + 2 * s.padding;
    std::vector<int64_t> left((size_t)s.cols + 1, 0);
    {
        int64_t x = s.border ? 1 + s.padding : 0;
        for (int c = 0; c < s.cols; c++) {
            left[(size_t)c] = x;
            x += widths[(size_t)c] + sep;
        }
        left[(size_t)s.cols] = x;
    }
    auto spanWidth = [&](const TCell &c) {
        int last = std::min(c.col + c.span, s.cols) - 1;
        if (last < c.col)
            return (int64_t)1;
        return left[(size_t)last] + widths[(size_t)last] - left[(size_t)c.col];
    };

    /* the caption and text outside the cells come first */
    int64_t y = 0;
    int64_t total = left[(size_t)s.cols] - sep + (s.border ? s.padding + 1 : 0);
    if (s.cols == 0)
        total = s.border ? 2 : 0;
    if (!s.stray.empty() || s.captionFrom >= 0) {
        Box pre;
        Flow f(pg, &pre, std::max<int64_t>(total, 1), false);
        for (int i : s.stray)
            f.Run(i, i + 1);
        if (s.captionFrom >= 0)
            f.Run(s.captionFrom, s.captionTo);
        f.Finish();
        Blit(out, pre, 0, 0);
        y = (int64_t)out.lines.size();
    }

    /* the cells, each laid out in its column */
    std::vector<int64_t> heights;
    std::vector<bool> headers;
    const int64_t vpad = s.vpadding;
    for (TRow &r : s.rows) {
        int64_t h = 0;
        for (TCell &c : r.cells) {
            if (c.col >= s.cols)
                continue;
            Flow f(pg, &c.box, spanWidth(c), false);
            f.Run(c.from, c.to);
            f.Finish();
            if (c.rspan == 1)
                h = std::max(h, (int64_t)c.box.lines.size() + 2 * vpad);
        }
        if (h == 0)
            h = 1 + 2 * vpad;
        heights.push_back(h);
        headers.push_back(r.header);
    }
    /* a cell over several rows: its rows grow as far as it needs (the
       rule lines between them are part of the cell) */
    for (size_t ri = 0; ri < s.rows.size(); ri++)
        for (TCell &c : s.rows[ri].cells) {
            if (c.rspan <= 1 || c.col >= s.cols)
                continue;
            const size_t last = std::min(ri + (size_t)c.rspan, heights.size()) - 1;
            int64_t have = 0;
            for (size_t k = ri; k <= last; k++)
                have += heights[k] + (k > ri && s.border ? 1 : 0);
            const int64_t need = (int64_t)c.box.lines.size() + 2 * vpad;
            if (need > have) {
                /* spread over its rows, the first ones first */
                const int64_t extra = need - have, n = (int64_t)(last - ri + 1);
                for (size_t k = ri; k <= last; k++)
                    heights[k] += extra / n + ((int64_t)(k - ri) < extra % n ? 1 : 0);
            }
        }
    const int64_t top = y;
    if (s.border) {
        DrawFrame(out, top, 0, widths, heights, headers, s.padding);
        y = top + 1;
    }
    std::vector<int64_t> rowTop(heights.size(), 0);
    {
        int64_t yy = y;
        for (size_t ri = 0; ri < heights.size(); ri++) {
            rowTop[ri] = yy;
            yy += heights[ri] + (s.border ? 1 : 0);
        }
    }
    size_t ri = 0;
    for (TRow &r : s.rows) {
        int64_t h = heights[ri];
        for (TCell &c : r.cells) {
            if (c.col >= s.cols)
                continue;
            if (c.rspan > 1 && s.border) {
                /* no rule lines across a cell over several rows */
                const size_t last = std::min(ri + (size_t)c.rspan, heights.size()) - 1;
                for (size_t k = ri + 1; k <= last; k++)
                    PutFill(out, rowTop[k] - 1, left[(size_t)c.col] - s.padding, U' ',
                            spanWidth(c) + 2 * s.padding);
            }
            Blit(out, c.box, y + vpad, left[(size_t)c.col]);
        }
        y += h;
        if (!s.border && r.header && ri + 1 < heights.size()) {
            /* a heading row is set apart by a rule under its cells */
            for (TCell &c : r.cells)
                if (c.col < s.cols)
                    PutFill(out, y, left[(size_t)c.col], U'-', spanWidth(c));
            y++;
        }
        if (s.border)
            y++;
        if (out.lines.size() < (size_t)y)
            out.lines.resize((size_t)y);
        ri++;
    }

    /* the measured table is kept with its item */
    if (HtmlTable *t = TableRecord(pg, index)) {
        t->line = (int32_t)top;
        t->col = 0;
        t->width = (int32_t)Clamp(total, 0, INT32_MAX);
        t->height = (int32_t)Clamp(s.border ? y - top : y - top, 0, INT32_MAX);
        t->padding = (int32_t)s.padding;
        t->spacing = (int32_t)s.spacing;
        t->separator = 1;
        t->border = s.border ? 1 : 0;
        t->rowCount = (int32_t)heights.size();
        t->colCount = s.cols;
        PutMem(t->rowHeights);
        PutMem(t->colWidths);
        t->rowHeights = (int32_t *)GetMem((int)sizeof(int32_t) * (int)std::max<size_t>(1, heights.size()));
        t->colWidths = (int32_t *)GetMem((int)sizeof(int32_t) * std::max(1, s.cols));
        if (t->rowHeights && t->colWidths) {
            for (size_t i = 0; i < heights.size(); i++)
                t->rowHeights[i] = (int32_t)Clamp(heights[i], 0, INT32_MAX);
            for (int c = 0; c < s.cols; c++)
                t->colWidths[c] = (int32_t)Clamp(widths[(size_t)c], 0, INT32_MAX);
        } else {
            t->rowCount = t->colCount = 0;
        }
    }
    pg.depth--;
    return out;
}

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

/* ---- the Part's routines -------------------------------------------------------------------------- */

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

void BuildTextImage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    {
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

    /* the title, centred */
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
    Cells t;
    {
        /* words of the title with single blanks */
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
        AppendText(t, collapsed.data(), collapsed.size(), charset);
    }
    int64_t line = 0;
    if (!t.empty()) {
        /* centred on the page's screen; a title wider than the page is
           wrapped at its blanks (a word wider than the page is broken) */
        const int64_t width = std::max(std::min(HtmlPageCols, HTML_IMAGE_COLS), 20);
        const int64_t screen = width + 1;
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
            Put(g.box, line, (screen - (int64_t)piece.size()) / 2, piece);
            line++;
            from = to;
            while (from < t.size() && t[from] == U' ')
                from++;
        }
        line++;
    }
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
