/*
 * html_table.cpp - tables of the help viewer's layout: the rows and cells
 * of a table found among the page's items (with column and row spans), the
 * narrowest and widest each column can be, the widths given by the table's
 * attributes, and the table laid out in a box of its own: its caption, its
 * cells each laid out in its columns (html_flow.cpp), and its frame of
 * ASCII characters when it has a border.  The measures of a table are kept
 * for the page, so every table is measured once.
 */
#include "html_layout_internal.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MemMgr.h"

namespace html_layout {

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

/* The table's border, padding, spacing and width from its attributes (or
   from its record, once it has been measured). */
void ReadTableAttributes(Page &pg, int index, TableShape &s)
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
}

/* The rows and cells of the table among its items (a nested table is part
   of its cell; a table outside a cell gets one of its own), its caption,
   and the text outside any cell.  Rows without cells take no place. */
void CollectCells(Page &pg, int index, TableShape &s)
{
    std::string v;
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
            if (!row)
                break;
            if ((int)row->cells.size() >= HTML_TABLE_MAX) {
                /* a cell beyond the columns a table may have goes on in
                   the row's last one, rather than above the table */
                cell = &row->cells.back();
                break;
            }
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
}

/* The column of each cell, past the columns that cells of rows above take
   (rowspan); the table's columns; the rows of headings alone. */
void PlaceColumns(TableShape &s, int end)
{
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

void ShapeTable(Page &pg, int index, TableShape &s)
{
    ReadTableAttributes(pg, index, s);
    CollectCells(pg, index, s);
    PlaceColumns(s, pg.match[(size_t)index]);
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

/* A table being laid out: its shape, the measures of its columns, and
   what each step works out for the next. */
struct TableLayout {
    Page      &pg;
    int        index;
    int64_t    avail;               /* columns it may take */
    TableShape s;
    std::vector<int64_t> cmin, cmax;    /* narrowest and widest of each column */
    int64_t    target = 0;          /* the width asked for, 0 none */
    int64_t    room = 0;            /* for the columns' contents */
    std::vector<int64_t> want;      /* a column's width asked for, -1 none */
    std::vector<int64_t> widths;    /* of each column's contents */
    std::vector<int64_t> left;      /* where each column begins; the end */
    int64_t    total = 0;           /* width, frame included */
    std::vector<int64_t> heights;   /* of each row's contents */
    std::vector<bool>    headers;   /* rows of headings alone */
    int64_t    top = 0;             /* the line of the frame's top */
    int64_t    bottom = 0;          /* the line behind the table */

    TableLayout(Page &p, int i, int64_t a) : pg(p), index(i), avail(a < 1 ? 1 : a) {}

    int64_t SpanWidth(const TCell &c) const
    {
        int last = std::min(c.col + c.span, s.cols) - 1;
        if (last < c.col)
            return 1;
        return left[(size_t)last] + widths[(size_t)last] - left[(size_t)c.col];
    }
};

/* The width the table's attribute asks for, and the room its columns have. */
void TargetWidth(TableLayout &t)
{
    const TableShape &s = t.s;
    if (!s.width.empty()) {
        int64_t n = Number(s.width);
        if (s.width.find('%') != std::string::npos)
            t.target = t.avail * Clamp(n, 0, 100) / 100;
        else
            t.target = Clamp(n, 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR;
    }
    const int64_t over = Overhead(s);
    t.room = (t.target > 0 ? std::min(t.target, std::max<int64_t>(t.avail, over + 1)) : t.avail) -
             over;
    if (t.room < 0)
        t.room = 0;
}

/* The widths the cells of a column ask for (the first that does counts). */
void WantedWidths(TableLayout &t)
{
    const TableShape &s = t.s;
    t.want.assign((size_t)s.cols, -1);
    std::string v;
    for (const TRow &r : s.rows)
        for (const TCell &c : r.cells) {
            if (c.span != 1 || c.col >= s.cols || t.want[(size_t)c.col] >= 0 || c.from < 1)
                continue;
            HtmlItem *td = t.pg.items[(size_t)c.from - 1];
            if (!td->tag || !GetAttr((const char *)td->data, "width", &v))
                continue;
            int64_t n = Number(v);
            int64_t w = v.find('%') != std::string::npos
                            ? (t.target > 0 ? t.target : t.avail) * Clamp(n, 0, 100) / 100 -
                                  2 * s.padding - 1
                            : Clamp(n, 0, WIDTH_MAX * 7) / HTML_PIXELS_PER_CHAR;
            t.want[(size_t)c.col] = Clamp(w, 0, WIDTH_MAX);
        }
}

/* A table asked to be wider than its contents: the columns without a
   width of their own share the room left (all of them when each has one). */
void Widen(TableLayout &t, const std::vector<int64_t> &hi, int64_t extra)
{
    const int cols = t.s.cols;
    bool anyFree = false;
    for (int c = 0; c < cols; c++)
        anyFree = anyFree || t.want[(size_t)c] < 0;
    int64_t base = 0;
    int lastFree = cols - 1;
    for (int c = 0; c < cols; c++)
        if (!anyFree || t.want[(size_t)c] < 0) {
            base += hi[(size_t)c] > 0 ? hi[(size_t)c] : 1;
            lastFree = c;
        }
    int64_t given = 0;
    for (int c = 0; c < cols && base > 0; c++) {
        if (anyFree && t.want[(size_t)c] >= 0)
            continue;
        int64_t add = extra * (hi[(size_t)c] > 0 ? hi[(size_t)c] : 1) / base;
        t.widths[(size_t)c] += add;
        given += add;
    }
    t.widths[(size_t)lastFree] += extra - given;
}

/* The width of each column: as wide as its contents when the room allows
   (wider when the table asks to be), as narrow as they can be when it does
   not, else in between by their measures. */
void ColumnWidths(TableLayout &t)
{
    const int cols = t.s.cols;
    std::vector<int64_t> lo = t.cmin, hi = t.cmax;
    for (int c = 0; c < cols; c++)
        if (t.want[(size_t)c] >= 0)
            hi[(size_t)c] = std::max(lo[(size_t)c], t.want[(size_t)c]);
    int64_t smin = 0, smax = 0;
    for (int c = 0; c < cols; c++) {
        smin += lo[(size_t)c];
        smax += hi[(size_t)c];
    }
    t.widths.assign((size_t)cols, 0);
    if (smax <= t.room) {
        t.widths = hi;
        const int64_t extra = t.target > 0 ? t.room - smax : 0;
        if (extra > 0 && cols > 0)
            Widen(t, hi, extra);
    } else if (smin >= t.room) {
        t.widths = lo;
    } else {
        int64_t extra = t.room - smin, span = smax - smin, given = 0;
        for (int c = 0; c < cols; c++) {
            int64_t add = (hi[(size_t)c] - lo[(size_t)c]) * extra / span;
            t.widths[(size_t)c] = lo[(size_t)c] + add;
            given += add;
        }
        for (int c = 0; c < cols && given < extra; c++)
            if (t.widths[(size_t)c] < hi[(size_t)c]) {
                t.widths[(size_t)c]++;
                given++;
            }
    }
}

/* Where each column begins, and the table's whole width. */
void ColumnPlaces(TableLayout &t)
{
    const TableShape &s = t.s;
    const int64_t sep = 1 + 2 * s.padding;
    t.left.assign((size_t)s.cols + 1, 0);
    int64_t x = s.border ? 1 + s.padding : 0;
    for (int c = 0; c < s.cols; c++) {
        t.left[(size_t)c] = x;
        x += t.widths[(size_t)c] + sep;
    }
    t.left[(size_t)s.cols] = x;
    t.total = x - sep + (s.border ? s.padding + 1 : 0);
    if (s.cols == 0)
        t.total = s.border ? 2 : 0;
}

/* The caption and the text outside the cells come first, across the
   table's width; the line the table begins at. */
int64_t LayoutPreface(TableLayout &t, Box &out)
{
    if (t.s.stray.empty() && t.s.captionFrom < 0)
        return 0;
    Box pre;
    Flow f(t.pg, &pre, std::max<int64_t>(t.total, 1), false);
    for (int i : t.s.stray)
        f.Run(i, i + 1);
    if (t.s.captionFrom >= 0)
        f.Run(t.s.captionFrom, t.s.captionTo);
    f.Finish();
    Blit(out, pre, 0, 0);
    return (int64_t)out.lines.size();
}

/* Every cell laid out in its columns; the height of each row from its
   cells of one row. */
void LayoutCells(TableLayout &t)
{
    const int64_t vpad = t.s.vpadding;
    for (TRow &r : t.s.rows) {
        int64_t h = 0;
        for (TCell &c : r.cells) {
            if (c.col >= t.s.cols)
                continue;
            Flow f(t.pg, &c.box, t.SpanWidth(c), false);
            f.Run(c.from, c.to);
            f.Finish();
            if (c.rspan == 1)
                h = std::max(h, (int64_t)c.box.lines.size() + 2 * vpad);
        }
        if (h == 0)
            h = 1 + 2 * vpad;
        t.heights.push_back(h);
        t.headers.push_back(r.header);
    }
}

/* A cell over several rows: its rows grow as far as it needs (the rule
   lines between them are part of the cell), the first ones first. */
void SpreadRowSpans(TableLayout &t)
{
    const int64_t vpad = t.s.vpadding;
    for (size_t ri = 0; ri < t.s.rows.size(); ri++)
        for (TCell &c : t.s.rows[ri].cells) {
            if (c.rspan <= 1 || c.col >= t.s.cols)
                continue;
            const size_t last = std::min(ri + (size_t)c.rspan, t.heights.size()) - 1;
            int64_t have = 0;
            for (size_t k = ri; k <= last; k++)
                have += t.heights[k] + (k > ri && t.s.border ? 1 : 0);
            const int64_t need = (int64_t)c.box.lines.size() + 2 * vpad;
            if (need > have) {
                const int64_t extra = need - have, n = (int64_t)(last - ri + 1);
                for (size_t k = ri; k <= last; k++)
                    t.heights[k] += extra / n + ((int64_t)(k - ri) < extra % n ? 1 : 0);
            }
        }
}

/* The frame, and the cells copied into their places under it. */
void PlaceCells(TableLayout &t, Box &out, int64_t y)
{
    const TableShape &s = t.s;
    t.top = y;
    if (s.border) {
        DrawFrame(out, t.top, 0, t.widths, t.heights, t.headers, s.padding);
        y = t.top + 1;
    }
    std::vector<int64_t> rowTop(t.heights.size(), 0);
    for (size_t ri = 0, yy = (size_t)y; ri < t.heights.size(); ri++) {
        rowTop[ri] = (int64_t)yy;
        yy += (size_t)(t.heights[ri] + (s.border ? 1 : 0));
    }
    size_t ri = 0;
    for (TRow &r : t.s.rows) {
        for (TCell &c : r.cells) {
            if (c.col >= s.cols)
                continue;
            if (c.rspan > 1 && s.border) {
                /* no rule lines across a cell over several rows */
                const size_t last = std::min(ri + (size_t)c.rspan, t.heights.size()) - 1;
                for (size_t k = ri + 1; k <= last; k++)
                    PutFill(out, rowTop[k] - 1, t.left[(size_t)c.col] - s.padding, U' ',
                            t.SpanWidth(c) + 2 * s.padding);
            }
            Blit(out, c.box, y + s.vpadding, t.left[(size_t)c.col]);
        }
        y += t.heights[ri];
        if (!s.border && r.header && ri + 1 < t.heights.size()) {
            /* a heading row is set apart by a rule under its cells */
            for (TCell &c : r.cells)
                if (c.col < s.cols)
                    PutFill(out, y, t.left[(size_t)c.col], U'-', t.SpanWidth(c));
            y++;
        }
        if (s.border)
            y++;
        if (out.lines.size() < (size_t)y)
            out.lines.resize((size_t)y);
        ri++;
    }
    t.bottom = y;
}

/* The measured table is kept with its item: its place, sizes, rows and
   columns (the arrays of an earlier layout given back). */
void KeepRecord(TableLayout &t)
{
    HtmlTable *r = TableRecord(t.pg, t.index);
    if (!r)
        return;
    const TableShape &s = t.s;
    r->line = (int32_t)t.top;
    r->col = 0;
    r->width = (int32_t)Clamp(t.total, 0, INT32_MAX);
    r->height = (int32_t)Clamp(t.bottom - t.top, 0, INT32_MAX);
    r->padding = (int32_t)s.padding;
    r->spacing = (int32_t)s.spacing;
    r->separator = 1;
    r->border = s.border ? 1 : 0;
    r->rowCount = (int32_t)t.heights.size();
    r->colCount = s.cols;
    PutMem(r->rowHeights);
    PutMem(r->colWidths);
    const int64_t rowBytes = (int64_t)sizeof(int32_t) * (int64_t)std::max<size_t>(1, t.heights.size());
    r->rowHeights = rowBytes < INT32_MAX ? (int32_t *)GetMem((int)rowBytes) : NULL;
    r->colWidths = (int32_t *)GetMem((int)sizeof(int32_t) * std::max(1, s.cols));
    if (r->rowHeights && r->colWidths) {
        for (size_t i = 0; i < t.heights.size(); i++)
            r->rowHeights[i] = (int32_t)Clamp(t.heights[i], 0, INT32_MAX);
        for (int c = 0; c < s.cols; c++)
            r->colWidths[c] = (int32_t)Clamp(t.widths[(size_t)c], 0, INT32_MAX);
    } else {
        r->rowCount = r->colCount = 0;
    }
}

Box LayoutTable(Page &pg, int index, int64_t avail)
{
    Box out;
    TableLayout t(pg, index, avail);
    ShapeTable(pg, index, t.s);
    MeasureCells(pg, t.s, t.cmin, t.cmax);
    pg.depth++;
    TargetWidth(t);
    WantedWidths(t);
    ColumnWidths(t);
    ColumnPlaces(t);
    const int64_t y = LayoutPreface(t, out);
    LayoutCells(t);
    SpreadRowSpans(t);
    PlaceCells(t, out, y);
    KeepRecord(t);
    pg.depth--;
    return out;
}

} // namespace html_layout
