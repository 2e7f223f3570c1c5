// html_layout_internal.h: what the help viewer's layout shares among its
// sources (it is not installed): the cells of a line and the boxes text is
// laid out in (html_flow.cpp), the flow of text that fills a box from the
// items of a page (html_flow.cpp), the tables laid out in their columns
// (html_table.cpp), and what the page's image (html_layout.cpp) takes from
// them.  Everything is single-threaded process state of the page being laid
// out; a box is written only through Put, PutFill and Blit, which respect
// the cells a page may take (g_cellsLeft) and never write past a line's
// limit.  Nothing here fails: what does not fit is left out (and noted in
// g_cellsDropped).
#ifndef KAVEL_HTML_LAYOUT_INTERNAL_H
#define KAVEL_HTML_LAYOUT_INTERNAL_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "html.h"

namespace html_layout {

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

/* The tag of a measured table's item (compared by address). */
extern char szFitab[];

enum Kind {
    K_OTHER, K_TEXT, K_P, K_EP, K_BR, K_BLOCK, K_EBLOCK, K_H, K_EH, K_UL, K_EUL, K_OL, K_EOL,
    K_LI, K_ELI, K_DL, K_EDL, K_DT, K_DD, K_PRE, K_EPRE, K_QUOTE, K_EQUOTE, K_TABLE, K_ETABLE,
    K_TR, K_ETR, K_TD, K_TH, K_ETD, K_CAPTION, K_ECAPTION, K_A, K_EA, K_IMG, K_HR, K_TITLE,
    K_ETITLE, K_Q, K_EQ, K_SUP, K_SUB, K_ESUB
};

Kind KindOf(const char *tag);

/* ---- attributes and numbers (html_flow.cpp) ---- */

/* The value of an attribute in a tag's attribute text, its references
   decoded, or false when the tag has no such attribute. */
bool    GetAttr(const char *attrs, const char *name, std::string *value);
int64_t Number(const std::string &s);
int64_t Clamp(int64_t v, int64_t lo, int64_t hi);

/* ---- characters to cells (html_flow.cpp) ---- */

bool IsBlank(unsigned char c);
/* Appends one character as the terminal shows it. */
void AppendChar(Cells &out, uint32_t c, int charset);
void AppendText(Cells &out, const char *s, size_t len, int charset);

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

extern int64_t g_cellsLeft;         /* of the page being laid out */
extern bool    g_cellsDropped;      /* text was left out for want of cells */

/* Writes cells at line/column of a box, padding with blanks. */
void Put(Box &b, int64_t line, int64_t col, const Cells &text);
void PutFill(Box &b, int64_t line, int64_t col, char32_t c, int64_t n);
/* Copies a box into another at line/column; its marks move along. */
void Blit(Box &to, const Box &from, int64_t line, int64_t col);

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

void IndexItems(Page &pg, List *body);
/* The attributes of a table item (none once it has been measured). */
const char *TableAttrs(const HtmlItem *it);

/* ---- tables (html_table.cpp) ---- */

/* A table laid out in `avail` columns, and the narrowest and widest it can
   be (kept for the page); the text of a range of items measured. */
Box     LayoutTable(Page &pg, int index, int64_t avail);
Measure MeasureTable(Page &pg, int index);
Measure MeasureFlow(Page &pg, int from, int to);
/* The frame of a table with a border at y0/x0 of a box. */
void DrawFrame(Box &b, int64_t y0, int64_t x0, const std::vector<int64_t> &widths,
               const std::vector<int64_t> &heights, const std::vector<bool> &headers,
               int64_t padding);
/* The record kept with a table's item (made on first use). */
HtmlTable *TableRecord(Page &pg, int index);

/* ---- the flow of text --------------------------------------------------------------------- */

struct ListLevel {
    Kind    kind;
    int     counter;
    int64_t saveIndent;
    char    type;                   /* of an ordered list: 1, a, A, i or I */
};

/* The number of a list item as its list writes it. */
std::string ItemNumber(int n, char type);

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
    int  Item(int i);
    void LineBreak();
    void Definition(Kind k);
    void OpenList(Kind k, const char *attrs);
    void CloseList(Kind k);
    void ListItem(const char *attrs);
    void Quote(bool open);
    void InlineMark(Kind k);
};

} // namespace html_layout

#endif // KAVEL_HTML_LAYOUT_INTERNAL_H
