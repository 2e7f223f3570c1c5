/*
 * html_layout.cpp - text layout of parsed help pages: the 132-column text
 * image, paragraphs, headings, numbered lists, hyperlinks in angle
 * brackets, tables with ASCII frames, and the joining of the image into
 * the page text with the links' character offsets.
 *
 * The image grows on demand: every write is checked against its size, so
 * nothing is ever written outside it however long the paragraphs or deep
 * the tables.  All operations work on pCurrentPage.
 */
#include "html.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "MemMgr.h"
#include "utils.h"

const char *HtmlKeys =
    ",p,/p,b,/b,font,/font,a,/a,tr,/tr,br,table,fitab,/table,td,/td"
    ",h1,h2,h3,h4,h5,h6,/h1,/h2,/h3,/h4,/h5,/h6,ol,/ol,li,/li,div,/div,img,";

enum {
    TAG_P = 1, TAG_EP, TAG_B, TAG_EB, TAG_FONT, TAG_EFONT, TAG_A, TAG_EA,
    TAG_TR, TAG_ETR, TAG_BR, TAG_TABLE, TAG_FITAB, TAG_ETABLE, TAG_TD, TAG_ETD,
    TAG_H1, TAG_H6 = TAG_H1 + 5, TAG_EH1, TAG_EH6 = TAG_EH1 + 5,
    TAG_OL, TAG_EOL, TAG_LI, TAG_ELI, TAG_DIV, TAG_EDIV, TAG_IMG
};

static const int     COLS = HTML_IMAGE_COLS;
/* Largest image of one page; writes beyond it are dropped. */
static const int64_t IMAGE_MAX_BYTES = 32LL * 1024 * 1024;
static const int64_t IMAGE_MAX_LINES = IMAGE_MAX_BYTES / COLS;
/* Largest width of a table or column taken from an attribute, in characters. */
static const int64_t WIDTH_MAX = 4096;
/* Tables nested deeper than this are skipped. */
static const int     TABLE_DEPTH_MAX = 100;

static char szFitab[] = "fitab";

/* ---- layout state ----------------------------------------------------------- */

static int32_t   s_line;            /* current position */
static int32_t   s_col;
static bool      s_listActive;
static int       s_listCounter;
static HtmlLink *s_openLink;        /* the last "a" not yet closed */
static int       s_depth;           /* tables being measured or laid out */

/* Pages whose image is a grid not yet joined, with its size in lines. */
static std::unordered_map<HtmlPage *, int64_t> s_grids;

/* The state of the table whose interior is being laid out. */
struct CellState {
    HtmlTable *table;
    int32_t    cellIndex;
    int32_t    cellStart;           /* start column of the current cell */
    int32_t    rowStart;            /* first line of the current row */
    int32_t    row;
    bool       rowOpen;             /* a "tr" not yet ended by its "/tr" */
};

static inline int32_t ClampLine(int64_t v)
{
    if (v < 0)
        return 0;
    if (v > IMAGE_MAX_LINES * 4)
        return (int32_t)(IMAGE_MAX_LINES * 4);
    return (int32_t)v;
}

/* ---- the image -------------------------------------------------------------- */

/* Makes the image of pCurrentPage hold byte offset off (and a NUL line
   behind it).  False when that would pass the largest image. */
static bool EnsureImage(int64_t off)
{
    HtmlPage *page = pCurrentPage;
    if (!page || !page->image || off < 0)
        return false;
    auto it = s_grids.find(page);
    if (it == s_grids.end())
        return false;               /* already joined: no longer a grid */
    int64_t need = off / COLS + 2;
    if (need <= it->second)
        return true;
    if (need > IMAGE_MAX_LINES)
        return false;
    int64_t lines = it->second * 2;
    if (lines < need)
        lines = need;
    if (lines > IMAGE_MAX_LINES)
        lines = IMAGE_MAX_LINES;
    char *grown = (char *)AdjustMem(page->image, (int)(lines * COLS));
    if (!grown)
        return false;
    page->image = grown;
    it->second = lines;
    return true;
}

/* Writes n bytes (or n copies of one byte) at line/column; what lies before
   the image or beyond the largest image is dropped. */
static void PutBytes(int64_t line, int64_t col, const char *text, int64_t n, bool fill)
{
    if (n <= 0 || !text)
        return;
    int64_t off = line * COLS + col;
    int64_t skip = 0;
    if (off < 0) {
        skip = -off;
        if (skip >= n)
            return;
        off = 0;
    }
    int64_t count = n - skip;
    if (!EnsureImage(off + count - 1)) {
        /* write what fits */
        int64_t room = IMAGE_MAX_LINES * COLS - COLS - off;
        if (room <= 0 || !EnsureImage(off + room - 1))
            return;
        count = room;
    }
    char *dst = pCurrentPage->image + off;
    if (fill)
        memset(dst, text[0], (size_t)count);
    else
        memcpy(dst, text + skip, (size_t)count);
}

void PrintText(HtmlFile *file, int line, int column, const char *text, int length,
               int fill)
{
    (void)file;
    s_line = line;
    s_col = column;
    if (!text || length <= 0)
        return;
    if (length == 1 || fill)
        PutBytes(line, column, text, length, true);
    else
        PutBytes(line, column, text, length, false);
    /* The position follows the grid, also when the text runs on over the
       end of a line, so that later lines never overwrite it. */
    int64_t end = (int64_t)column + length;
    if (end >= 0) {
        s_line = ClampLine((int64_t)line + end / COLS);
        s_col = (int32_t)(end % COLS);
    } else {
        s_col = (int32_t)end;
    }
}

/* ---- frames ----------------------------------------------------------------- */

static inline void PutChar(int64_t line, int64_t col, char c)
{
    PutBytes(line, col, &c, 1, true);
}

void DrawTableArea(HtmlFile *file, HtmlTable *t)
{
    (void)file;
    if (!t || t->width <= 0 || t->height <= 0 || !pCurrentPage)
        return;
    const int64_t W = t->width, H = t->height;
    const int64_t x0 = t->col, y0 = t->line;

    if (!t->border) {
        for (int64_t y = 0; y < H; y++) {
            if ((y0 + y) * COLS + x0 > IMAGE_MAX_BYTES)
                break;
            PutBytes(y0 + y, x0, " ", W, true);
        }
        return;
    }

    /* column boundaries inside the frame */
    std::vector<int64_t> bounds;
    int64_t sum = 0;
    for (int k = 0; k + 1 < t->colCount; k++) {
        sum += (int64_t)t->colWidths[k] + 2LL * t->padding;
        int64_t b = 1 + sum + k;
        if (b >= W - 1)
            break;
        bounds.push_back(b);
    }

    auto drawLine = [&](int64_t y, char end, char fillc, char bound) {
        PutBytes(y0 + y, x0, &fillc, W, true);
        PutChar(y0 + y, x0, end);
        PutChar(y0 + y, x0 + W - 1, end);
        for (int64_t b : bounds)
            PutChar(y0 + y, x0 + b, bound);
    };

    int64_t y = 0;
    for (int r = 0; r < t->rowCount && y < H - 1; r++) {
        if ((y0 + y) * COLS + x0 > IMAGE_MAX_BYTES)
            return;
        drawLine(y++, '|', '-', '+');
        for (int32_t h = 0; h < t->rowHeights[r] && y < H - 1; h++) {
            if ((y0 + y) * COLS + x0 > IMAGE_MAX_BYTES)
                return;
            drawLine(y++, '|', ' ', '|');
        }
    }
    drawLine(H - 1, '\'', '-', '+');
    PutChar(y0, x0, ',');
    PutChar(y0, x0 + W - 1, ',');
}

/* ---- measuring tables --------------------------------------------------------- */

static int TagIndex(const char *tag)
{
    if (!tag || strchr(tag, ','))
        return 0;
    int k = FindTokenC(tag, HtmlKeys);
    /* "fitab" is the name of a measured table; the same name written in a
       file is an unknown tag, whose attributes are no table record. */
    if (k == TAG_FITAB && tag != szFitab)
        return 0;
    return k;
}

/* A number as written in an attribute value (quotes and blanks skipped),
   held within a sane range. */
static int64_t AttrNumber(const char *s)
{
    if (!s)
        return 0;
    while (*s == '"' || *s == '\'' || *s == ' ')
        s++;
    bool neg = false;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v < 100000000)
            v = v * 10 + (*s - '0');
        s++;
    }
    return neg ? -v : v;
}

static int64_t ClampWidth(int64_t v)
{
    return v < 0 ? 0 : (v > WIDTH_MAX ? WIDTH_MAX : v);
}

/* Skips the items of a table up to its matching "/table" (nested tables
   included), from the walk position of the body. */
static void SkipTable(List *body)
{
    int depth = 0;
    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(body, 1)) != NULL;) {
        int k = TagIndex(it->tag);
        if (k == TAG_TABLE || k == TAG_FITAB)
            depth++;
        else if (k == TAG_ETABLE && depth-- == 0)
            return;
    }
}

int GetColumnCnt(void)
{
    if (!pCurrentPage)
        return 0;
    List *body = &pCurrentPage->body;
    ListNode *saved = body->pWalk;
    int depth = 0, count = 0, most = 0;
    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(body, 1)) != NULL;) {
        int k = TagIndex(it->tag);
        if (k == TAG_TABLE || k == TAG_FITAB) {
            depth++;
        } else if (k == TAG_ETABLE) {
            if (depth == 0)
                break;
            depth--;
        } else if (depth == 0) {
            if (k == TAG_TR) {
                count = 0;
            } else if (k == TAG_TD) {
                count++;
                if (count > most)
                    most = count;
            }
        }
    }
    body->pWalk = saved;
    return most > HTML_TABLE_MAX ? HTML_TABLE_MAX : most;
}

/* Splits an attribute word at "=" into name and value (a leading quote
   removed, the value cut at its closing quote); value NULL without "=". */
static char *SplitAttribute(char *word, char **value)
{
    char *eq = strchr(word, '=');
    *value = NULL;
    if (!eq)
        return word;
    *eq = '\0';
    char *v = eq + 1;
    char q = *v;
    if (q == '"' || q == '\'') {
        v++;
        char *close = strchr(v, q);
        if (close)
            *close = '\0';
    }
    *value = v;
    return word;
}

HtmlTable *GetTextTable(HtmlFile *file, HtmlItem *item, int available)
{
    if (!item || !pCurrentPage)
        return NULL;
    if (item->tag == szFitab)
        return (HtmlTable *)item->data;
    List *body = &pCurrentPage->body;

    HtmlTable *t = (HtmlTable *)GetMem(sizeof(HtmlTable));
    if (!t)
        return NULL;
    t->separator = 1;

    if (s_depth >= TABLE_DEPTH_MAX) {
        /* too deep: the table takes no room and is skipped */
        SkipTable(body);
        item->tag = szFitab;
        item->data = t;
        return t;
    }
    s_depth++;

    /* 1. the table tag's attributes */
    int64_t borderValue = 0, spacingPx = 0, paddingPx = 0;
    char widthText[HTML_WIDTH_TEXT_MAX + 1] = "";
    bool hasWidthText = false;
    char *attrs = (char *)item->data;
    if (attrs && *attrs) {
        char *saved = GetTokenBufInput();
        for (char *word = GetTokenParse(attrs, " \t\r\n"); word;
             word = GetTokenParse(NULL, " \t\r\n")) {
            char *value;
            char *name = SplitAttribute(word, &value);
            switch (FindTokenC(name, ",border,cellspacing,cellpadding,width,")) {
            case 1:
                t->border = 1;
                borderValue = (value && *value) ? AttrNumber(value) : 1;
                if (borderValue < 0)
                    borderValue = 0;
                break;
            case 2:
                spacingPx = AttrNumber(value);
                break;
            case 3:
                paddingPx = AttrNumber(value);
                break;
            case 4:
                if (value) {
                    snprintf(widthText, sizeof widthText, "%s", value);
                    hasWidthText = true;
                }
                break;
            default:
                break;
            }
        }
        SetTokenBuf(saved);
    }
    if (spacingPx < 0)
        spacingPx = 0;
    if (paddingPx < 0)
        paddingPx = 0;

    /* 2., 3. columns, padding and spacing */
    const int cols = GetColumnCnt();
    t->padding = (int32_t)ClampWidth(paddingPx / HTML_PIXELS_PER_CHAR);
    t->spacing = (int32_t)ClampWidth(spacingPx / HTML_PIXELS_PER_CHAR);

    /* 4. the table's own width */
    int64_t tableWidth = 0;
    if (hasWidthText) {
        int64_t number = AttrNumber(widthText);
        if (strchr(widthText, '%')) {
            if (available > 0)
                tableWidth = (int64_t)available * number / 100;
        } else {
            tableWidth = (number - 2 * paddingPx * cols - (cols + 1) * spacingPx -
                          (cols + 1) * borderValue) / HTML_PIXELS_PER_CHAR;
        }
        tableWidth = ClampWidth(tableWidth);
    }
    const bool hasWidth = hasWidthText && tableWidth > 0;

    /* 5. rows and cells */
    std::vector<int32_t> rowHeights;
    std::vector<int64_t> colWidths((size_t)cols, 0);
    std::vector<int64_t> explicitWidth((size_t)cols, -1);
    int32_t row = 0;
    int64_t cellHeight = 0;
    int cell = -1;
    bool rowOpen = false, cellOpen = false;
    auto rowHeight = [&]() -> int32_t * {
        if (row >= HTML_TABLE_MAX)
            return NULL;
        if ((size_t)row >= rowHeights.size())
            rowHeights.resize((size_t)row + 1, 0);
        return &rowHeights[(size_t)row];
    };
    auto growRow = [&]() {
        int32_t *h = rowHeight();
        if (h && cellHeight > *h)
            *h = (int32_t)(cellHeight > IMAGE_MAX_LINES ? IMAGE_MAX_LINES : cellHeight);
    };
    auto closeRow = [&]() {
        int32_t *h = rowHeight();
        if (h && *h == 0)
            *h = (int32_t)(cellHeight > IMAGE_MAX_LINES ? IMAGE_MAX_LINES : cellHeight);
        if (row < HTML_TABLE_MAX)
            row++;
        rowOpen = cellOpen = false;
    };

    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(body, 1)) != NULL;) {
        if (!it->tag) {
            if (cellOpen && cell >= 0 && cell < cols) {
                if (it->dataLen > colWidths[(size_t)cell])
                    colWidths[(size_t)cell] = it->dataLen;
                cellHeight++;
                growRow();
            }
            continue;
        }
        int k = TagIndex(it->tag);
        if (k == TAG_ETABLE)
            break;
        switch (k) {
        case TAG_TR:
            if (rowOpen)
                closeRow();
            if (int32_t *h = rowHeight())
                *h = 0;
            cellHeight = 0;
            cell = -1;
            rowOpen = true;
            cellOpen = false;
            break;
        case TAG_ETR:
            closeRow();
            break;
        case TAG_TD:
            if (cellOpen)
                cellHeight = 0;     /* a cell without its "/td" ends here */
            cell++;
            cellOpen = true;
            if (hasWidth && cell < cols && it->data && *(char *)it->data &&
                explicitWidth[(size_t)cell] < 0) {
                char *saved = GetTokenBufInput();
                for (char *word = GetTokenParse((char *)it->data, " \t\r\n"); word;
                     word = GetTokenParse(NULL, " \t\r\n")) {
                    char *value;
                    char *name = SplitAttribute(word, &value);
                    if (value && FindTokenC(name, ",width,") == 1) {
                        int64_t number = AttrNumber(value);
                        int64_t w = strchr(value, '%')
                                        ? tableWidth * number / 100 - 2 * t->padding - 1
                                        : number / HTML_PIXELS_PER_CHAR;
                        explicitWidth[(size_t)cell] = ClampWidth(w);
                        break;
                    }
                }
                SetTokenBuf(saved);
            }
            break;
        case TAG_ETD:
            cellHeight = 0;
            cellOpen = false;
            break;
        case TAG_TABLE:
        case TAG_FITAB: {
            int64_t avail = (cell >= 0 && cell < cols && explicitWidth[(size_t)cell] > 0)
                                ? explicitWidth[(size_t)cell] : 0;
            HtmlTable *inner;
            if (k == TAG_FITAB) {
                inner = (HtmlTable *)it->data;
                SkipTable(body);
            } else {
                inner = GetTextTable(file, it, (int)avail);
            }
            if (!inner)
                break;
            if (cell >= 0 && cell < cols && inner->width > colWidths[(size_t)cell])
                colWidths[(size_t)cell] = inner->width;
            cellHeight += inner->height;
            growRow();
            break;
        }
        default:
            break;
        }
    }
    if (rowOpen)
        closeRow();             /* a last row without its "/tr" */

    /* 6. the item now holds the measured table */
    item->tag = szFitab;
    item->data = t;

    /* 7., 8., 9. widths and height */
    if (hasWidth)
        for (int c = 0; c < cols; c++)
            if (explicitWidth[(size_t)c] >= 0)
                colWidths[(size_t)c] = explicitWidth[(size_t)c];
    int64_t width;
    if (hasWidth) {
        width = tableWidth;
    } else {
        width = 2LL * t->padding * cols + cols + 1;
        for (int c = 0; c < cols; c++)
            width += colWidths[(size_t)c];
    }
    int64_t height = row + 1;
    for (int r = 0; r < row && (size_t)r < rowHeights.size(); r++)
        height += rowHeights[(size_t)r];
    t->width = (int32_t)(width > IMAGE_MAX_BYTES ? IMAGE_MAX_BYTES : width);
    t->height = (int32_t)(height > IMAGE_MAX_LINES ? IMAGE_MAX_LINES : height);
    t->rowCount = row;
    t->colCount = cols;

    /* 10. copies of the row heights and column widths */
    t->rowHeights = (int32_t *)GetMem((int)sizeof(int32_t) * (row > 0 ? row : 1));
    t->colWidths = (int32_t *)GetMem((int)sizeof(int32_t) * (cols > 0 ? cols : 1));
    if (!t->rowHeights || !t->colWidths) {
        t->rowCount = t->colCount = 0;
        t->border = 0;
    } else {
        for (int r = 0; r < row; r++)
            t->rowHeights[r] = (size_t)r < rowHeights.size() ? rowHeights[(size_t)r] : 0;
        for (int c = 0; c < cols; c++)
            t->colWidths[c] = (int32_t)(colWidths[(size_t)c] > IMAGE_MAX_BYTES
                                            ? IMAGE_MAX_BYTES : colWidths[(size_t)c]);
    }
    s_depth--;
    return t;
}

/* ---- the body ---------------------------------------------------------------- */

static void NewlineStep(const CellState *cs)
{
    s_line = ClampLine((int64_t)s_line + 1);
    s_col = cs ? cs->cellStart : 0;
}

static int32_t ColWidth(const HtmlTable *t, int c)
{
    return (t && c >= 0 && c < t->colCount && t->colWidths) ? t->colWidths[c] : 0;
}

static int32_t RowHeight(const HtmlTable *t, int r)
{
    return (t && r >= 0 && r < t->rowCount && t->rowHeights) ? t->rowHeights[r] : 0;
}

/* Places a measured table at the current position and lays it out. */
static void PlaceTable(HtmlFile *file, HtmlTable *t, const CellState *cs)
{
    if (!t)
        return;
    if (cs) {
        t->col = cs->cellStart;
        t->line = s_col > cs->cellStart ? ClampLine((int64_t)s_line + 1) : s_line;
        BuildTextBody(file, t, t->line, t->col);
        s_line = ClampLine((int64_t)t->line + t->height);
        s_col = cs->cellStart;
    } else {
        t->col = s_col;
        t->line = s_line;
        BuildTextBody(file, t, t->line, t->col);
        s_line = ClampLine((int64_t)t->line + t->height);
        s_col = t->col;
    }
}

void BuildTextBody(HtmlFile *file, HtmlTable *table, int line, int column)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    List *body = &page->body;

    CellState state = { table, -1, 0, 0, 0, false };
    const CellState *cs = NULL;
    if (table) {
        if (s_depth >= TABLE_DEPTH_MAX) {
            SkipTable(body);
            return;
        }
        s_depth++;
        DrawTableArea(file, table);
        state.cellStart = table->col + table->padding + 1;
        s_line = ClampLine((int64_t)table->line + 1);
        s_col = state.cellStart;
        state.rowStart = s_line;
        cs = &state;
    } else {
        s_line = line;
        s_col = column;
    }

    int more = table ? 1 : 0;
    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(body, more)) != NULL; more = 1) {
        if (!it->tag) {
            PrintText(file, s_line, s_col, (const char *)it->data, it->dataLen, 0);
            continue;
        }
        int k = TagIndex(it->tag);
        if (k >= TAG_H1 && k <= TAG_H6) {
            NewlineStep(cs);
            continue;
        }
        if (k >= TAG_EH1 && k <= TAG_EH6) {
            NewlineStep(cs);
            NewlineStep(cs);
            continue;
        }
        switch (k) {
        case TAG_P:
            if (!table) {
                s_line = ClampLine((int64_t)s_line + 1);
                s_col = 0;
                NewlineStep(cs);
            }
            break;
        case TAG_EP:
            if (!table) {
                s_line = ClampLine((int64_t)s_line + 1);
                s_col = 0;
            }
            break;
        case TAG_BR:
        case TAG_DIV:
            NewlineStep(cs);
            break;
        case TAG_EDIV:
            NewlineStep(cs);
            NewlineStep(cs);
            break;
        case TAG_A: {
            HtmlLink *link = (HtmlLink *)it->data;
            if (!link)
                break;
            link->start = s_line;
            link->end = s_col;
            if (link->kind == LINK_HREF)
                PrintText(file, s_line, s_col, "<", 1, 0);
            s_openLink = link;
            break;
        }
        case TAG_EA: {
            HtmlLink *link = s_openLink;
            if (!link)
                break;
            if (link->kind == LINK_HREF)
                PrintText(file, s_line, s_col, ">", 1, 0);
            int64_t len = ((int64_t)s_line - link->start) * COLS + s_col - link->end;
            link->length = (int32_t)(len < 0 ? 0 : (len > INT32_MAX ? INT32_MAX : len));
            ListPushItem(&page->links, &link, (int)sizeof link);
            s_openLink = NULL;
            break;
        }
        case TAG_OL:
            s_listCounter = 0;
            s_listActive = true;
            break;
        case TAG_EOL:
            s_listActive = false;
            NewlineStep(cs);
            break;
        case TAG_LI:
            if (s_listActive) {
                char number[32];
                NewlineStep(cs);
                s_listCounter++;
                int n = snprintf(number, sizeof number, "   %i. ", s_listCounter);
                PrintText(file, s_line, s_col, number, n, 0);
            }
            break;
        case TAG_TABLE: {
            if (s_listActive)
                NewlineStep(cs);
            int avail = table ? ColWidth(table, state.cellIndex) : 0;
            ListNode *saved = body->pWalk;
            HtmlTable *t = GetTextTable(file, it, avail);
            body->pWalk = saved;
            PlaceTable(file, t, cs);
            break;
        }
        case TAG_FITAB:
            PlaceTable(file, (HtmlTable *)it->data, cs);
            break;
        case TAG_ETABLE:
            if (table) {
                s_depth--;
                return;
            }
            break;                  /* a stray end of table outside any table */
        case TAG_TR:
            if (table) {
                /* a row without its "/tr" ends where the next one begins,
                   as the measuring counted it */
                if (state.rowOpen) {
                    s_line = ClampLine((int64_t)state.rowStart + RowHeight(table, state.row) + 1);
                    state.row++;
                }
                state.rowOpen = true;
                state.cellIndex = -1;
                state.cellStart = table->col + table->padding + 1;
                state.rowStart = s_line;
                s_col = table->col + 1;
            }
            break;
        case TAG_ETR:
            if (table) {
                s_line = ClampLine((int64_t)state.rowStart + RowHeight(table, state.row) + 1);
                state.row++;
                state.rowOpen = false;
            }
            break;
        case TAG_TD:
            if (table) {
                s_line = state.rowStart;
                state.cellIndex++;
                if (state.cellIndex > 0) {
                    int64_t next = (int64_t)state.cellStart + 1 +
                                   ColWidth(table, state.cellIndex - 1) + 2LL * table->padding;
                    state.cellStart = (int32_t)(next > IMAGE_MAX_BYTES ? IMAGE_MAX_BYTES : next);
                }
                s_col = state.cellStart;
            }
            break;
        default:                    /* b, /b, font, /font, /li, /td, img and others */
            break;
        }
    }
    if (table)
        s_depth--;
}

/* ---- the page ------------------------------------------------------------------ */

void BuildTextImage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    int64_t lines = (int64_t)page->body.ItemCount + 2;
    if (lines > IMAGE_MAX_LINES)
        lines = IMAGE_MAX_LINES;
    char *image = (char *)GetMem((int)(lines * COLS));
    if (!image)
        return;
    page->image = image;
    s_grids[page] = lines;
    page->lineCount = 0;

    s_line = 0;
    s_col = 0;
    s_listActive = false;
    s_listCounter = 0;
    s_openLink = NULL;
    s_depth = 0;

    /* the title, centred */
    bool inTitle = false;
    int more = 0;
    for (HtmlItem *it; (it = (HtmlItem *)ListWalk(&page->head, more)) != NULL; more++) {
        if (it->tag) {
            if (strcasecmp(it->tag, "title") == 0)
                inTitle = true;
            else if (strcasecmp(it->tag, "/title") == 0)
                inTitle = false;
            continue;
        }
        if (!inTitle || it->dataLen <= 0)
            continue;
        int len = it->dataLen;
        int blanks = len > HTML_SCREEN_COLS ? 0 : (HTML_SCREEN_COLS - len) / 2;
        if (blanks > 0)
            PrintText(file, s_line, s_col, " ", blanks, 1);
        PrintText(file, s_line, s_col, (const char *)it->data, len, 0);
        s_line = ClampLine((int64_t)s_line + 2);
    }

    BuildTextBody(file, NULL, s_line, 0);
    page->lineCount = s_line;
    s_openLink = NULL;
}

void PrintTextImage(HtmlFile *file)
{
    HtmlPage *page = pCurrentPage;
    if (!page)
        return;
    if (!page->image)
        BuildTextImage(file);
    auto it = s_grids.find(page);
    if (it == s_grids.end())
        return;                     /* no image, or already joined */
    const int64_t gridLines = it->second;
    const char *grid = page->image;
    const int64_t lineCount = page->lineCount > 0 ? page->lineCount : 0;

    auto used = [&](int64_t g) -> int {
        if (g < 0 || g >= gridLines)
            return 0;
        const char *p = grid + g * COLS;
        int u = COLS;
        while (u > 0 && p[u - 1] == '\0')
            u--;
        return u;
    };

    std::string out;
    std::vector<int64_t> starts((size_t)(lineCount > gridLines ? lineCount : gridLines) + 1, -1);
    for (int64_t l = 0; l < lineCount;) {
        int64_t start = (int64_t)out.size();
        int64_t g = l;
        starts[(size_t)l] = start;
        for (;;) {
            int u = used(g);
            const char *p = grid + g * COLS;
            for (int i = 0; i < u; i++)
                out += p[i] ? p[i] : ' ';
            /* a full line whose next line goes on without a break runs on */
            if (u == COLS && g + 1 < gridLines && grid[(g + 1) * COLS] != '\0') {
                g++;
                starts[(size_t)g] = start + (g - l) * COLS;
                continue;
            }
            break;
        }
        out += '\n';
        l = g + 1;
    }

    int64_t textLen = (int64_t)out.size();
    if (textLen > INT32_MAX - 1)
        textLen = INT32_MAX - 1;
    char *text = (char *)GetMem((int)textLen + 1);
    if (!text)
        return;                     /* the grid stays; nothing is lost */
    memcpy(text, out.data(), (size_t)textLen);
    text[textLen] = '\0';
    s_grids.erase(it);
    PutMem(page->image);
    page->image = text;

    int more = 0;
    for (HtmlLink **pp; (pp = (HtmlLink **)ListWalk(&page->links, more)) != NULL; more++) {
        HtmlLink *link = *pp;
        int64_t line = link->start, col = link->end;
        int64_t s = textLen;
        if (line >= 0 && (size_t)line < starts.size() && starts[(size_t)line] >= 0)
            s = starts[(size_t)line] + col;
        if (s < 0)
            s = 0;
        if (s > textLen)
            s = textLen;
        int64_t e = s + (link->length > 0 ? link->length : 0);
        if (e > textLen)
            e = textLen;
        link->start = (int32_t)s;
        link->end = (int32_t)e;
    }
}
