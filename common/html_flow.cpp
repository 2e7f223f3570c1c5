/*
 * html_flow.cpp - the flow of text of the help viewer's layout: characters
 * made cells of the terminal, the boxes text is laid out in, and the flow
 * that fills a box from the items of a page: paragraphs and headings whose
 * words are wrapped at the width, lists (nested with indentation),
 * definition lists, preformatted text, quotations, rules, images by their
 * names, and hyperlinks in angle brackets, with the places of the links
 * (marks); tables are laid out in their own boxes (html_table.cpp).
 */
#include "html_layout_internal.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html_internal.h"

namespace html_layout {

char szFitab[] = "fitab";

int64_t g_cellsLeft;
bool    g_cellsDropped;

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

const char *TableAttrs(const HtmlItem *it)
{
    return it->tag == szFitab ? "" : (const char *)it->data;
}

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

/* A line break: the open line ends; on an empty one, an empty line. */
void Flow::LineBreak()
{
    ApplyBreaks();
    if (cur_ >= 0)
        cur_ = -1;
    else if (hasContent_) {
        PushLine();
        trailingBlank_++;
    }
    pendingSpace_ = false;
}

/* A term (dt) ends the indentation of the description before it; a
   description (dd) is indented under its term. */
void Flow::Definition(Kind k)
{
    if (k == K_DT && dd_) {
        indent_ = ddSave_;
        dd_ = false;
    }
    Break(1);
    if (k != K_DD)
        return;
    if (!dd_) {
        ddSave_ = indent_;
        dd_ = true;
    }
    indent_ = ddSave_ + 4;
}

/* A list opens: an ordered one counts from its start, in its type. */
void Flow::OpenList(Kind k, const char *attrs)
{
    Break(lists_.empty() ? 2 : 1);
    ListLevel lv{k, 0, indent_, '1'};
    if (k == K_OL) {
        std::string v;
        if (GetAttr(attrs, "start", &v))
            lv.counter = (int)Clamp(Number(v), -1000000, 1000000) - 1;
        if (GetAttr(attrs, "type", &v) && v.size() == 1 && strchr("1aAiI", v[0]))
            lv.type = v[0];
    }
    if (dd_) {
        lv.saveIndent = ddSave_;
        dd_ = false;
    }
    lists_.push_back(lv);
}

/* The end of a list closes it and the lists opened inside it. */
void Flow::CloseList(Kind k)
{
    const Kind open = k == K_EUL ? K_UL : (k == K_EOL ? K_OL : K_DL);
    size_t n = lists_.size();
    while (n > 0 && lists_[n - 1].kind != open)
        n--;
    if (n == 0)
        return;
    indent_ = lists_[n - 1].saveIndent;
    lists_.resize(n - 1);
    dd_ = false;
    marker_.clear();
    Break(lists_.empty() ? 2 : 1);
}

/* An item of a list: its marker (a number or a bullet) waits for its
   line, and its text is indented behind it. */
void Flow::ListItem(const char *attrs)
{
    Break(1);
    if (lists_.empty() || lists_.back().kind == K_DL)
        return;                     /* an item outside a list: a line of its own */
    ListLevel &lv = lists_.back();
    char mark[64];
    if (lv.kind == K_OL) {
        std::string v;
        /* an item may set the number it and the following ones count from */
        if (GetAttr(attrs, "value", &v) && !v.empty())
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
}

/* A quotation (blockquote) indents its text; its end takes it back. */
void Flow::Quote(bool open)
{
    if (open) {
        Break(2);
        quotes_.push_back(indent_);
        indent_ += 4;
        return;
    }
    if (!quotes_.empty()) {
        indent_ = quotes_.back();
        quotes_.pop_back();
    }
    Break(2);
}

/* The inline marks of q, sup and sub: quotation marks, x^2, x[i]. */
void Flow::InlineMark(Kind k)
{
    if (k == K_Q || k == K_EQ) {
        const char *mark = pg_.charset == HTML_CHARSET_UTF8
                               ? (k == K_Q ? "\xE2\x80\x9C" : "\xE2\x80\x9D") : "\"";
        Text(mark, strlen(mark));
    } else {
        Text(k == K_SUP ? "^" : (k == K_SUB ? "[" : "]"), 1);
    }
}

/* One item of the page; the index of the last item it took (a table
   takes the items up to its end). */
int Flow::Item(int i)
{
    HtmlItem *it = pg_.items[(size_t)i];
    const Kind k = pg_.kinds[(size_t)i];
    const char *attrs = it->tag ? (const char *)it->data : NULL;
    if (k == K_TEXT) {
        if (it->data)
            Text((const char *)it->data, it->dataLen > 0 ? (size_t)it->dataLen : 0);
        return i;
    }
    /* in preformatted text only links, breaks, images and tables count */
    if (pre_ && k != K_EPRE && k != K_A && k != K_EA && k != K_BR && k != K_TABLE && k != K_IMG)
        return i;
    switch (k) {
    case K_P: case K_EP: case K_H: case K_EH:
        Break(2);
        break;
    case K_BR:
        LineBreak();
        break;
    case K_BLOCK: case K_EBLOCK:
        Break(1);
        break;
    case K_DT: case K_DD:
        Definition(k);
        break;
    case K_UL: case K_OL: case K_DL:
        OpenList(k, attrs);
        break;
    case K_EUL: case K_EOL: case K_EDL:
        CloseList(k);
        break;
    case K_LI:
        ListItem(attrs);
        break;
    case K_PRE:
        Break(2);
        pre_ = true;
        preStart_ = true;
        break;
    case K_EPRE:
        pre_ = false;
        Break(2);
        break;
    case K_QUOTE: case K_EQUOTE:
        Quote(k == K_QUOTE);
        break;
    case K_HR:
        Rule();
        break;
    case K_A:
        if (openAnchor_ >= 0 || openHref_ >= 0)
            EndLink();              /* an "a" never holds another */
        StartLink((HtmlLink *)it->data);
        break;
    case K_EA:
        EndLink();
        break;
    case K_IMG:
        Image(attrs);
        break;
    case K_Q: case K_EQ: case K_SUP: case K_SUB: case K_ESUB:
        InlineMark(k);
        break;
    case K_TITLE: case K_ETITLE:
        inTitle_ = k == K_TITLE;
        break;
    case K_TABLE:
        if (pg_.depth >= TABLE_DEPTH_MAX)
            break;                  /* too deep: its text flows on */
        Table(i);
        return pg_.match[(size_t)i];
    case K_TD: case K_TH: case K_ETD:
        /* a cell met by the flow (outside a table, or beyond a table's
           columns): its text is a word of its own */
        pendingSpace_ = pendingSpace_ || cur_ >= 0;
        break;
    default:                        /* inline tags, table parts outside a table, unknown */
        break;
    }
    return i;
}

void Flow::Run(int from, int to)
{
    for (int i = from; i < to; i++)
        i = Item(i);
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

} // namespace html_layout
