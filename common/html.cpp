/*
 * html.cpp - the HTML help parser: loading help files, splitting them into
 * pages and parsing the head and body sections into flat item lists with
 * attributes, links and decoded character references.
 *
 * The parser works in place: it writes NULs into the file's text (or into
 * the caller's buffer) and every string of an item points into that text.
 */
#include "html.h"
#include "html_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "MemMgr.h"
#include "utils.h"

/* ---- state --------------------------------------------------------------- */

HtmlFile *aFile[HTML_MAX_FILES];
int       FileIndex = 0;
int       CurrentFile = 0;
HtmlPage *pCurrentPage = NULL;

const char *HTMLKeys =
    ",nbsp;,iexcl;,cent;,pound;,curren;,yen;,brvbar;,sect;,uml;,copy;,ordf;"
    ",laquo;,not;,shy;,reg;,macr;,deg;,plusmn;,sup2;,sup3;,acute;,micro;,para;"
    ",middot;,cedil;,supl;,ordm;,raquo;,frac14;,frac12;,frac34;,iquest;,Agrave;"
    ",Aacute;,Acirc;,Atilde;,Auml;,Aring;,AElig;,Ccedil;,Egrave;,Eacute;,Ecirc;"
    ",Euml;,Igrave;,Iacute;,Icirc;,Iuml;,ETH;,Ntilde;,Ograve;,Oacute;,Ocirc;"
    ",Otilde;,Ouml;,times;,Oslash;,Ugrave;,Uacute;,Ucirc;,Uuml;,Yacute;,THORN;"
    ",szlig;,agrave;,aacute;,acirc;,atilde;,auml;,aring;,aelig;,ccedil;,egrave;"
    ",eacute;,ecirc;,euml;,igrave;,iacute;,icirc;,iuml;,eth;,ntilde;,ograve;"
    ",oacute;,ocirc;,otilde;,ouml;,divide;,oslash;,ugrave;,uacute;,ucirc;,uuml;"
    ",yacute;,thorn;,yuml;,";

unsigned char HTMLChars[HTML_KEY_COUNT + 1];
int           HTMLKeySizes[HTML_KEY_COUNT + 1];

/* The name at position n stands for the byte 159 + n; the sizes are the
   lengths of the names with their ";". */
static bool FillKeyTables()
{
    int n = 0;
    const char *p = HTMLKeys + 1;
    while (*p && n < HTML_KEY_COUNT) {
        const char *e = strchr(p, ',');
        if (!e)
            e = p + strlen(p);
        n++;
        HTMLChars[n] = (unsigned char)(159 + n);
        HTMLKeySizes[n] = (int)(e - p);
        p = *e ? e + 1 : e;
    }
    return true;
}
static bool s_keyTablesFilled = FillKeyTables();

/* ---- small helpers ---------------------------------------------------------- */

static inline bool IsHtmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Splits a tag's inner text into its name and its attributes: leading white
   space is skipped, the name ends at the next white space, which is cut off. */
static char *SplitTagName(char *inner, char **attributes)
{
    while (IsHtmlSpace(*inner))
        inner++;
    char *p = inner;
    while (*p && !IsHtmlSpace(*p))
        p++;
    char *end = p;
    if (*p) {
        *p = '\0';
        *attributes = p + 1;
    } else {
        *attributes = p;
    }
    /* an empty element written the XML way: <br/> is br */
    if (end - inner > 1 && end[-1] == '/')
        end[-1] = '\0';
    return inner;
}

/* ---- records ------------------------------------------------------------------ */

/* Items, links and their list nodes are many (one a tag or a text run) and
   never given back one by one: they are cut from large pool blocks, so that
   a page costs a few pool allocations however many items it has.  Each
   loaded file has blocks of its own (an arena), given back when the file is
   unloaded; records made outside the loading of a file go to a shared one. */
namespace {

struct Arena {
    std::vector<char *> blocks;     /* chunks, and records too large for one */
    char  *pos = NULL, *end = NULL;
    size_t next = 64 * 1024;        /* size of the next chunk: grows to 1 MB */
};

const size_t RECORD_CHUNK_MAX = 1 << 20;
const int SHARED_ARENA = HTML_MAX_FILES;
Arena s_arenas[HTML_MAX_FILES + 1];
int s_arena = SHARED_ARENA;

/* What the loader knows of each slot of aFile. */
struct Slot {
    uint64_t used = 0;              /* when its file was last made current */
    unsigned generation = 0;        /* grows each time the slot is emptied */
    bool     ownText = false;       /* the text is the file's own pool copy */
    bool     fromBuffer = false;    /* parsed from a caller's text: cannot be read again */
    HtmlFile *record = NULL;        /* the record these values are of */
};
Slot s_slots[HTML_MAX_FILES];
uint64_t s_tick = 0;
char s_loadFailure[160];

void ReleaseArena(Arena &a)
{
    for (char *b : a.blocks)
        PutMem(b);
    a = Arena();
}

} // namespace

void *HtmlNewRecord(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    Arena &a = s_arenas[s_arena];
    if (size == 0 || size >= 0x7fff0000UL)
        return NULL;
    if (size > RECORD_CHUNK_MAX / 4) {
        char *p = (char *)GetMem((int)size);
        if (p)
            a.blocks.push_back(p);
        return p;
    }
    if (!a.pos || (size_t)(a.end - a.pos) < size) {
        const size_t chunkSize = std::max(a.next, size);
        char *chunk = (char *)GetMem((int)chunkSize);
        if (!chunk)
            return NULL;
        a.blocks.push_back(chunk);
        a.pos = chunk;
        a.end = chunk + chunkSize;
        a.next = std::min(a.next * 2, RECORD_CHUNK_MAX);
    }
    void *p = a.pos;
    a.pos += size;
    return p;
}

void *HtmlPushRecord(List *list, const void *source, int size)
{
    if (!list || size <= 0)
        return NULL;
    ListNode *node = (ListNode *)HtmlNewRecord(sizeof(ListNode));
    void *item = node ? HtmlNewRecord((size_t)size) : NULL;
    if (!item)
        return NULL;
    if (source)
        memcpy(item, source, (size_t)size);
    node->pItem = item;
    node->ItemSize = size;
    ListPushLink(list, node);
    return item;
}

void HtmlReleaseRecords(void)
{
    for (Arena &a : s_arenas)
        ReleaseArena(a);
    s_arena = SHARED_ARENA;
}

void HtmlUseArena(const HtmlFile *file)
{
    s_arena = SHARED_ARENA;
    for (int i = 0; file && i < HTML_MAX_FILES; i++)
        if (aFile[i] == file)
            s_arena = i;
}

void HtmlTouchFile(int index)
{
    if (index >= 0 && index < HTML_MAX_FILES)
        s_slots[index].used = ++s_tick;
}

unsigned HtmlFileGeneration(int index)
{
    if (index < 0 || index >= HTML_MAX_FILES)
        return 0;
    return s_slots[index].record == aFile[index] ? s_slots[index].generation
                                                 : s_slots[index].generation + 1;
}

const char *HtmlLoadFailure(void)
{
    return s_loadFailure;
}

/* ---- items and links ------------------------------------------------------- */

void AddAtribute(List *list, char *tag, char *data)
{
    if (!list)
        return;
    HtmlItem *item = (HtmlItem *)HtmlPushRecord(list, NULL, sizeof(HtmlItem));
    if (!item)
        return;
    item->tag = tag;
    item->data = data;
    item->dataLen = data ? (int32_t)strlen(data) : 0;

    if (!tag || (tag[0] != 'a' && tag[0] != 'A') || tag[1] != '\0')
        return;

    HtmlLink *link = (HtmlLink *)HtmlNewRecord(sizeof(HtmlLink));
    if (!link) {
        item->data = NULL;          /* never mistaken for a link record */
        return;
    }
    /* the last name or href decides; a hyperlink stays one, its name an
       anchor of its own (AddIdAnchor) */
    char *target = NULL;
    size_t targetLen = 0;
    for (const char *p = data; p;) {
        HtmlAttr a;
        p = HtmlNextAttr(p, &a);
        if (!p || !a.hasValue)
            continue;
        const bool isHref = a.nameLen == 4 && strncasecmp(a.name, "href", 4) == 0;
        const bool isName = a.nameLen == 4 && strncasecmp(a.name, "name", 4) == 0;
        if (isHref || (isName && link->kind != LINK_HREF)) {
            target = (char *)a.value;
            targetLen = a.valueLen;
            link->kind = isHref ? LINK_HREF : LINK_NAME;
        }
    }
    if (target) {
        /* the value with its references decoded, cut out of the text in
           place (what follows it is not read again) */
        HtmlDecodeInPlace(target, targetLen);
        link->target = target;
    }
    item->data = link;
}

/* ---- tags ------------------------------------------------------------------ */

char *GetKeyWord(HtmlFile *file)
{
    if (!file || !file->cursor)
        return NULL;
    char *lt = strchr(file->cursor, '<');
    /* comments may hold anything, also structure tags */
    while (lt && lt[1] == '!' && lt[2] == '-' && lt[3] == '-') {
        char *end = strstr(lt + 4, "-->");
        if (!end) {
            file->cursor = lt + strlen(lt);
            return NULL;
        }
        lt = strchr(end + 3, '<');
    }
    if (!lt)
        return NULL;
    *lt = '\0';
    char *inner = lt + 1;
    char *gt = strchr(inner, '>');
    if (!gt) {
        file->cursor = inner + strlen(inner);
        return NULL;
    }
    *gt = '\0';
    file->cursor = gt + 1;
    return inner;
}

/* ---- section parser ---------------------------------------------------------- */

/* Tags that start or end a block of their own: white space next to them
   separates nothing.  Every other tag, also one this viewer does not know,
   is inline, so that the white space around it stays a blank: "a <x>b</x>
   c" is "a b c". */
static bool IsBlockTag(const char *name)
{
    static const std::unordered_set<std::string_view> block = {
        "html", "head", "body", "title", "meta", "link", "base", "style", "script",
        "p", "br", "hr", "div", "center", "address", "section", "article", "header",
        "footer", "nav", "aside", "main", "figure", "figcaption", "form", "fieldset",
        "noscript", "hgroup", "details", "summary", "legend", "h1", "h2", "h3", "h4",
        "h5", "h6", "ul", "ol", "li", "menu", "dir", "dl", "dt", "dd", "pre", "xmp",
        "listing", "blockquote", "table", "caption", "thead", "tbody", "tfoot", "tr",
        "td", "th", "col", "colgroup", "frameset", "frame", "iframe",
    };
    const char *n = name[0] == '/' ? name + 1 : name;
    char low[12];
    size_t k = 0;
    for (; n[k]; k++) {
        if (k + 1 >= sizeof low)
            return false;
        low[k] = (n[k] >= 'A' && n[k] <= 'Z') ? (char)(n[k] - 'A' + 'a') : n[k];
    }
    low[k] = '\0';
    return block.count(std::string_view(low, k)) > 0;
}

static inline bool IsAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* The end of a tag that starts at lt ("<"): its ">" (quoted attribute
   values may hold ">"), or NULL when the text ends first. */
static char *TagEnd(char *lt)
{
    char quote = 0;
    char prev = 0;
    for (char *p = lt + 1; *p; p++) {
        if (quote) {
            if (*p == quote)
                quote = 0;
        } else if ((*p == '"' || *p == '\'') && prev == '=') {
            quote = *p;
        } else if (*p == '>') {
            return p;
        }
        if (!IsHtmlSpace(*p))
            prev = *p;
    }
    /* an unbalanced quote: the first ">" ends the tag after all */
    return strchr(lt + 1, '>');
}

/* Behind a comment, a declaration or a processing instruction at lt, or
   NULL when lt starts none of them. */
static char *SkipMarkupDeclaration(char *lt)
{
    if (lt[1] == '!') {
        if (lt[2] == '-' && lt[3] == '-') {
            char *end = strstr(lt + 4, "-->");
            return end ? end + 3 : lt + strlen(lt);
        }
        char *gt = strchr(lt + 2, '>');
        return gt ? gt + 1 : lt + strlen(lt);
    }
    if (lt[1] == '?') {
        char *gt = strchr(lt + 2, '>');
        return gt ? gt + 1 : lt + strlen(lt);
    }
    return NULL;
}

/* Behind the end tag of a raw-text element (script, style) from p. */
static char *SkipRawText(char *p, const char *name)
{
    size_t n = strlen(name);
    for (char *q = strchr(p, '<'); q; q = strchr(q + 1, '<')) {
        if (q[1] == '/' && strncasecmp(q + 2, name, n) == 0 &&
            (q[2 + n] == '>' || IsHtmlSpace(q[2 + n]) || q[2 + n] == '\0')) {
            char *gt = strchr(q, '>');
            return gt ? gt + 1 : q + strlen(q);
        }
    }
    return p + strlen(p);
}

const char *HtmlNextAttr(const char *p, HtmlAttr *attr)
{
    if (!p)
        return NULL;
    for (;;) {
        while (IsHtmlSpace(*p))
            p++;
        if (!*p)
            return NULL;
        if (*p == '/' || *p == '=' || *p == '"' || *p == '\'') {
            p++;                    /* stray marks between attributes */
            continue;
        }
        break;
    }
    attr->name = p;
    while (*p && *p != '=' && !IsHtmlSpace(*p))
        p++;
    attr->nameLen = (size_t)(p - attr->name);
    attr->value = "";
    attr->valueLen = 0;
    attr->hasValue = false;
    const char *q = p;
    while (IsHtmlSpace(*q))
        q++;
    if (*q != '=')
        return p;
    q++;
    while (IsHtmlSpace(*q))
        q++;
    attr->hasValue = true;
    if (*q == '"' || *q == '\'') {
        const char quote = *q++;
        const char *e = strchr(q, quote);
        if (!e)
            e = q + strlen(q);
        attr->value = q;
        attr->valueLen = (size_t)(e - q);
        return *e ? e + 1 : e;
    }
    const char *e = q;
    while (*e && !IsHtmlSpace(*e))
        e++;
    attr->value = q;
    attr->valueLen = (size_t)(e - q);
    return e;
}

/* The value of attribute `attr` in a tag's attribute text as it is written
   (quotes removed): its start and length, or false when the tag has none
   with a value. */
static bool AttrValue(const char *attrs, const char *attr, const char **value, size_t *len)
{
    const size_t n = strlen(attr);
    HtmlAttr a;
    for (const char *p = attrs; (p = HtmlNextAttr(p, &a)) != NULL;) {
        if (a.hasValue && a.nameLen == n && strncasecmp(a.name, attr, n) == 0) {
            *value = a.value;
            *len = a.valueLen;
            return true;
        }
    }
    return false;
}

bool HtmlGetAttr(const char *attrs, const char *name, std::string *value)
{
    const size_t n = strlen(name);
    HtmlAttr a;
    for (const char *p = attrs; (p = HtmlNextAttr(p, &a)) != NULL;) {
        if (a.nameLen == n && strncasecmp(a.name, name, n) == 0) {
            if (value)
                *value = HtmlDecodeText(a.value, a.valueLen);
            return true;
        }
    }
    return false;
}

/* One named anchor without text, before the element that carries it. */
static void PushAnchor(List *list, const char *value, size_t len)
{
    if (len == 0 || len > 1024)
        return;
    char *target = (char *)HtmlNewRecord(len + 1);
    HtmlLink *link = (HtmlLink *)HtmlNewRecord(sizeof(HtmlLink));
    if (!target || !link)
        return;
    memcpy(target, value, len);
    HtmlDecodeInPlace(target, len);
    link->target = target;
    link->kind = LINK_NAME;
    static char szA[] = "a", szEndA[] = "/a", szNone[] = "";
    HtmlItem *open = (HtmlItem *)HtmlPushRecord(list, NULL, sizeof(HtmlItem));
    HtmlItem *close = open ? (HtmlItem *)HtmlPushRecord(list, NULL, sizeof(HtmlItem)) : NULL;
    if (!close) {
        if (open)
            open->tag = szNone, open->data = szNone;   /* an empty tag, harmless */
        return;
    }
    open->tag = szA;
    open->data = link;
    close->tag = szEndA;
    close->data = szNone;
}

/* The id and the name of any element are places links lead to: each gets
   a named anchor before the element.  An "a" with a name and no href is
   that anchor itself; its id, and the name of an "a" that is a hyperlink,
   still get one. */
static void AddIdAnchor(List *list, const char *name, const char *attributes)
{
    if (!attributes || !*attributes)
        return;
    const char *value;
    size_t len;
    const bool isA = (name[0] == 'a' || name[0] == 'A') && name[1] == '\0';
    const char *idValue = NULL;
    size_t idLen = 0;
    if (AttrValue(attributes, "id", &value, &len)) {
        idValue = value;
        idLen = len;
        PushAnchor(list, value, len);
    }
    if (AttrValue(attributes, "name", &value, &len) &&
        !(idValue && idLen == len && memcmp(idValue, value, len) == 0)) {
        /* an "a" without href is the named anchor itself */
        bool own = false;
        if (isA) {
            own = true;
            HtmlAttr a;
            for (const char *p = attributes; own && (p = HtmlNextAttr(p, &a)) != NULL;)
                if (a.hasValue && a.nameLen == 4 && strncasecmp(a.name, "href", 4) == 0)
                    own = false;
        }
        if (!own)
            PushAnchor(list, value, len);
    }
}

namespace {

/* The parse of one section: a text run open or not, compacted in place (its
   write position never passes the read position). */
struct SectionParser {
    HtmlFile   *file;
    List       *list;
    const char *section;
    size_t      sectionLen;
    bool        body, head;
    char       *r;                  /* read position */
    char       *runStart = NULL;    /* open text run, or NULL */
    char       *w = NULL;           /* write position of the open run */
    bool        lastSpace = false;  /* the run's last character was white space */
    bool        afterInline = false;/* the last item was inline content */
    int         pre = 0;            /* inside pre: white space as it stands */

    SectionParser(HtmlFile *f, List *l, const char *s)
        : file(f), list(l), section(s), sectionLen(s ? strlen(s) : 0),
          body(s && strcasecmp(s, "body") == 0), head(s && strcasecmp(s, "head") == 0),
          r(f->cursor) {}

    void OpenRun()
    {
        if (!runStart) {
            runStart = w = r;
            lastSpace = false;
        }
    }
    void EndRun()
    {
        if (runStart) {
            *w = '\0';
            AddAtribute(list, NULL, runStart);
            runStart = NULL;
            afterInline = true;
        }
    }
    bool Tag();
    bool Reference();
    void Space(char c);
};

bool IsNamed(const char *name, const char *a, const char *b, const char *c)
{
    return strcasecmp(name, a) == 0 || strcasecmp(name, b) == 0 || (c && strcasecmp(name, c) == 0);
}

/* The tag at the read position becomes an item (with the anchors of its
   id and name); scripts and styles are passed over.  True when the tag
   ends the section (its end tag; for a head, a body; for a body, the end
   of the html): the cursor then stands where the file goes on. */
bool SectionParser::Tag()
{
    EndRun();
    char *lt = r;
    char *inner = r + 1;
    char *gt = TagEnd(r);
    if (head && strncasecmp(inner, "body", 4) == 0 &&
        (IsHtmlSpace(inner[4]) || inner[4] == '>' || inner[4] == '\0')) {
        file->cursor = lt;          /* a head without its end tag */
        return true;
    }
    if (gt) {
        *gt = '\0';
        r = gt + 1;
    } else {
        r = inner + strlen(inner);
    }
    char *attributes;
    char *name = SplitTagName(inner, &attributes);
    if (section && name[0] == '/' && strlen(name + 1) == sectionLen &&
        strncasecmp(name + 1, section, sectionLen) == 0) {
        file->cursor = r;
        return true;
    }
    if (body && name[0] == '/' && strcasecmp(name, "/html") == 0) {
        file->cursor = r;           /* a body without its end tag */
        return true;
    }
    /* the first letter spares the comparisons of most tags */
    const char first = (char)(name[0] | 0x20), second = (char)(name[1] | 0x20);
    if (first == 's' && IsNamed(name, "script", "style", NULL)) {
        r = SkipRawText(r, name);
        return false;
    }
    if ((first == 'p' || first == 'x' || first == 'l') && IsNamed(name, "pre", "xmp", "listing"))
        pre++;
    else if (pre > 0 && name[0] == '/' && (second == 'p' || second == 'x' || second == 'l') &&
             IsNamed(name, "/pre", "/xmp", "/listing"))
        pre--;
    if (name[0] != '/')
        AddIdAnchor(list, name, attributes);
    AddAtribute(list, name, attributes);
    afterInline = !IsBlockTag(name);
    return false;
}

/* A character reference at the read position is decoded into the run;
   false when the ampersand starts none (it is an ordinary character). */
bool SectionParser::Reference()
{
    uint32_t code = 0;
    int len = HtmlDecodeReference(r, &code);
    if (len <= 0)
        return false;
    OpenRun();
    char utf8[4];
    int n = HtmlPutUtf8(utf8, code);
    /* a reference is never shorter than its UTF-8 bytes */
    memcpy(w, utf8, (size_t)n);
    w += n;
    lastSpace = false;
    r += len;
    return true;
}

/* White space: as it stands in pre; in a run the first of a sequence;
   outside a run only after inline content, which it separates from what
   follows. */
void SectionParser::Space(char c)
{
    if (pre) {
        OpenRun();
        *w++ = c;
    } else if (runStart) {
        if (!lastSpace) {
            *w++ = c;
            lastSpace = true;
        }
    } else if (afterInline) {
        OpenRun();
        *w++ = c;
        lastSpace = true;
    }
    r++;
}

} // namespace

void ParseHtml(HtmlFile *file, List *list, const char *section)
{
    if (!file || !file->cursor)
        return;
    SectionParser p(file, list, section);
    for (;;) {
        const char c = *p.r;
        if (c == '\0')
            break;
        if (c == '<') {
            /* comments and declarations are neither text nor tags; the
               text around them goes on as one run */
            if (char *behind = SkipMarkupDeclaration(p.r)) {
                p.r = behind;
                continue;
            }
            if (IsAsciiAlpha(p.r[1]) || (p.r[1] == '/' && IsAsciiAlpha(p.r[2]))) {
                if (p.Tag())
                    return;
                continue;
            }
            /* a "<" that starts no tag is text */
        }
        if (c == '&' && p.Reference())
            continue;
        if (IsHtmlSpace(c)) {
            p.Space(c);
            continue;
        }
        p.OpenRun();
        *p.w++ = c;
        p.lastSpace = false;
        p.r++;
    }
    /* text at the very end of the file is text all the same */
    p.EndRun();
    file->cursor = p.r;
}

/* ---- files ------------------------------------------------------------------ */

HtmlFile *FindHtmlFile(const char *name)
{
    if (!name)
        return NULL;
    for (int i = 0; i < FileIndex && i < HTML_MAX_FILES; i++) {
        if (aFile[i] && aFile[i]->name && strcmp(aFile[i]->name, name) == 0) {
            CurrentFile = i;
            HtmlTouchFile(i);
            return aFile[i];
        }
    }
    return NULL;
}

static HtmlPage *FirstPage(HtmlFile *file)
{
    return (file && file->pages.pHead) ? (HtmlPage *)file->pages.pHead->pItem : NULL;
}

/* Gives back what a loaded file holds (its pages, their texts and tables,
   its records and its own text) and empties its slot, which keeps its
   record.  The history finds the slot's new generation and reads the file
   again when it returns to it. */
static void UnloadFile(int i)
{
    HtmlFile *f = aFile[i];
    if (!f)
        return;
    const char *text = f->text;
    const size_t textLen = text ? strlen(text) : 0;
    for (ListNode *n = f->pages.pHead; n; n = n->pNext) {
        HtmlPage *page = (HtmlPage *)n->pItem;
        if (!page)
            continue;
        for (ListNode *in = page->body.pHead; in; in = in->pNext) {
            HtmlItem *it = (HtmlItem *)in->pItem;
            if (HtmlIsMeasuredTable(it)) {
                HtmlTable *t = (HtmlTable *)it->data;
                PutMem(t->rowHeights);
                PutMem(t->colWidths);
                PutMem(t);
            }
        }
        HtmlForgetPage(page);
        PutMem(page->image);
        /* a name of its own ("contents"), not one cut out of the text */
        if (page->name && !(text && page->name >= text && page->name <= text + textLen))
            PutMem(page->name);
    }
    ListDelAllItems(&f->pages);
    if (s_slots[i].ownText)
        PutMem(f->text);
    ReleaseArena(s_arenas[i]);
    PutMem(f->name);
    memset(f, 0, sizeof *f);
    s_slots[i].generation++;
    s_slots[i].ownText = s_slots[i].fromBuffer = false;
    s_slots[i].used = 0;
}

/* The slot a new file is loaded into: the next free one, else one left
   empty, else the one whose file was made current longest ago (never the
   first file, the contents, nor the current one, nor a text that was
   given rather than read), unloaded first; -1 when there is none. */
static int SlotForNewFile()
{
    if (FileIndex < HTML_MAX_FILES)
        return FileIndex;
    int best = -1;
    for (int i = 1; i < HTML_MAX_FILES; i++) {
        if (!aFile[i] || !aFile[i]->pages.pHead)
            return i;
        if (i == CurrentFile || s_slots[i].fromBuffer || s_slots[i].record != aFile[i])
            continue;
        if (best < 0 || s_slots[i].used < s_slots[best].used)
            best = i;
    }
    if (best >= 0)
        UnloadFile(best);
    return best;
}

/* Why a file could not be read (for HtmlLoadFailure). */
static void NoteUnreadable(const char *name)
{
    struct stat st;
    if (strlen(name) > 255) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "its name is longer than 255 characters");
    } else if (stat(name, &st) != 0) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "%s",
                 errno == ENOENT ? "no such file" : strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "not a file");
    } else if (access(name, R_OK) != 0) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "not readable: %s", strerror(errno));
    } else if (st.st_size == 0) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "the file is empty");
    } else if (st.st_size >= 0x7fffffffL) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "too large (%lld bytes)",
                 (long long)st.st_size);
    } else {
        snprintf(s_loadFailure, sizeof s_loadFailure, "too large for the memory left (%lld bytes)",
                 (long long)st.st_size);
    }
}

/* The charsets already told of, each once in a process. */
static std::unordered_set<std::string> s_toldCharsets;

/* The text of a file read whole (UTF-16 made UTF-8, NUL bytes left out;
   *converted when it is a new copy in UTF-8), or NULL with the reason
   noted. */
static char *ReadFileText(const char *name, bool *converted)
{
    *converted = false;
    char *text = GetSavedFileContent(name, NULL);
    if (!text) {
        NoteUnreadable(name);
        return NULL;
    }
    char *whole = HtmlTextFromBytes(text, (size_t)(SavedFileSize > 0 ? SavedFileSize : 0));
    if (whole != text) {
        PutMem(text);
        *converted = true;
    }
    return whole;
}

/* The record of a slot, empty, for a file to be loaded into it; NULL when
   memory runs out. */
static HtmlFile *PrepareSlot(int slot)
{
    HtmlFile *file = aFile[slot];
    if (file && s_slots[slot].record == file) {
        /* a slot left by a file that had no pages, or emptied */
        PutMem(file->name);
        memset(file, 0, sizeof(HtmlFile));
        return file;
    }
    if (!file) {
        file = (HtmlFile *)GetMem(sizeof(HtmlFile));
        if (!file)
            return NULL;
        aFile[slot] = file;
    }
    /* a record this loader has not seen: the slot starts anew */
    ReleaseArena(s_arenas[slot]);
    s_slots[slot].generation++;
    s_slots[slot].record = file;
    s_slots[slot].ownText = false;
    return file;
}

/* The text in UTF-8, which the parser works on (a new copy is the file's
   own); a charset that is not known is told once. */
static char *DecodeText(char *text, bool converted, bool *ownText, const char *name)
{
    std::string unknown;
    char *utf8 = converted ? text : HtmlTextToUtf8Charset(text, &unknown);
    if (utf8 != text) {
        if (*ownText)
            PutMem(text);
        *ownText = true;
    }
    if (!unknown.empty() && s_toldCharsets.insert(unknown).second)
        snprintf(HtmlMessage, sizeof HtmlMessage, help_charset_unknown, unknown.c_str(),
                 StripPath(name));
    return utf8;
}

/* An html tag with SkipPage: the text up to behind the next "/HTML" tag
   is passed over. */
static void SkipPage(HtmlFile *file)
{
    char *end = StrCaseStr(file->cursor, "/HTML");
    if (!end)
        return;
    char *gt = strchr(end, '>');
    if (gt)
        file->cursor = gt + 1;
}

/* An html tag: the file's first one, and every one with page="...",
   starts a page (named by that attribute); the page it makes current, or
   the one before. */
static HtmlPage *StartPage(HtmlFile *file, char *attributes, HtmlPage *page, bool *pageStarted)
{
    char *pageAttr = StrCaseStr(attributes, "page=\"");
    if (*pageStarted && !pageAttr)
        return page;                /* what follows belongs to the current page */
    HtmlPage *p = (HtmlPage *)ListPushItem(&file->pages, NULL, sizeof(HtmlPage));
    if (!p)
        return page;
    pCurrentPage = p;
    *pageStarted = true;
    if (pageAttr) {
        char *value = pageAttr + 6;
        char *quote = strchr(value, '"');
        if (quote)
            *quote = '\0';
        /* decoded like every value a link's target is compared with */
        HtmlDecodeInPlace(value, strlen(value));
        p->name = value;
    }
    return p;
}

/* Content of a page whose body tag is left out, or that follows the end
   of its body (a tag that is no structure tag): the tag is put back and
   the body read on from it.  False when the tag is a structure tag. */
static bool ReadStrayContent(HtmlFile *file, HtmlPage *page, char *inner)
{
    char first[16];
    size_t n = 0;
    while (n < sizeof first - 1 && inner[n] && !IsHtmlSpace(inner[n]))
        first[n] = inner[n], n++;
    first[n] = '\0';
    if (FindTokenC(first, ",html,head,body,title,meta,link,base,style,script,isindex,object,"))
        return false;
    inner[-1] = '<';
    inner[strlen(inner)] = '>';
    file->cursor = inner - 1;
    ParseHtml(file, &page->body, "body");
    return true;
}

/* The pages of a file, their heads and bodies parsed from its text. */
static void ParseStructure(HtmlFile *file)
{
    char *text = file->text;
    HtmlPage *page = NULL;
    bool pageStarted = false;
    if (!StrCaseStr(text, "<html")) {
        /* a page without its structure tags: all of it is the body */
        if (strchr(text, '<')) {
            page = (HtmlPage *)ListPushItem(&file->pages, NULL, sizeof(HtmlPage));
            if (page) {
                pCurrentPage = page;
                ParseHtml(file, &page->body, "body");
            }
        }
        file->cursor = text + strlen(text);
    }
    for (char *inner; (inner = GetKeyWord(file)) != NULL;) {
        if (page && IsAsciiAlpha(*inner) && ReadStrayContent(file, page, inner))
            continue;
        char *attributes;
        char *tag = SplitTagName(inner, &attributes);
        switch (FindTokenC(tag, ",html,head,body,/html,")) {
        case 1:                                             /* html */
            if (strstr(attributes, "SkipPage"))
                SkipPage(file);
            else
                page = StartPage(file, attributes, page, &pageStarted);
            break;
        case 2:                                             /* head */
            if (page && page->head.ItemCount == 0)
                ParseHtml(file, &page->head, "head");
            break;
        case 3:                                             /* body */
            if (page)
                ParseHtml(file, &page->body, "body");
            break;
        default:                                            /* /html and others */
            break;
        }
    }
}

/* A parsed file becomes current, its pages laid out, its first page (or
   its target) shown. */
static HtmlFile *FinishLoad(HtmlFile *file, int slot, const char *target)
{
    CurrentFile = slot;
    HtmlTouchFile(slot);
    if (slot == FileIndex)
        FileIndex++;
    int more = 0;
    for (HtmlPage *p; (p = (HtmlPage *)ListWalk(&file->pages, more)) != NULL; more++) {
        pCurrentPage = p;
        PrintTextImage(file);
    }
    HtmlUseArena(NULL);
    pCurrentPage = FirstPage(file);
    if (target && *target)
        GoToTarget(target);
    return file;
}

HtmlFile *ParseHtmlFile(const char *givenName, char *text)
{
    s_loadFailure[0] = '\0';
    if (!givenName)
        return NULL;
    if (strncasecmp(givenName, "http://", 7) == 0) {
        snprintf(s_loadFailure, sizeof s_loadFailure, "web addresses are not followed");
        return NULL;
    }
    if (strncasecmp(givenName, "file://", 7) == 0)
        givenName += 7;

    /* the name is cut at its first "#": the part behind it is the target */
    char *name = SaveStr_(givenName);
    char *target = NULL;
    char *hash = strchr(name, '#');
    if (hash) {
        *hash = '\0';
        target = hash + 1;
    }

    HtmlFile *known = FindHtmlFile(name);
    if (known && known->pages.pHead) {
        pCurrentPage = FirstPage(known);
        PutMem(name);
        return known;
    }

    const bool fromBuffer = text != NULL;
    bool converted = false;
    if (!text)
        text = ReadFileText(name, &converted);
    bool ownText = !fromBuffer && text != NULL;
    const int slot = !text ? -1 : (known ? CurrentFile : SlotForNewFile());
    HtmlFile *file = slot >= 0 ? PrepareSlot(slot) : NULL;
    if (!file) {
        if (text && slot < 0)
            snprintf(s_loadFailure, sizeof s_loadFailure, "%d files are in use", HTML_MAX_FILES);
        if (ownText)
            PutMem(text);
        PutMem(name);
        return NULL;
    }
    text = DecodeText(text, converted, &ownText, name);
    s_slots[slot].ownText = ownText;
    s_slots[slot].fromBuffer = fromBuffer;
    HtmlUseArena(file);
    file->name = name;
    file->text = text;
    file->cursor = text;
    ParseStructure(file);
    if (file->pages.ItemCount == 0) {
        /* the slot is taken again by the next file */
        if (ownText)
            PutMem(text);
        s_slots[slot].ownText = false;
        file->text = NULL;
        file->cursor = NULL;
        ReleaseArena(s_arenas[slot]);
        HtmlUseArena(NULL);
        snprintf(s_loadFailure, sizeof s_loadFailure, "no HTML page in it");
        return NULL;
    }
    return FinishLoad(file, slot, target);
}
