/*
 * html.cpp - the HTML help parser: loading help files, splitting them into
 * pages and parsing the head and body sections into flat item lists with
 * attributes, links and decoded character references.
 *
 * The parser works in place: it writes NULs into the file's text (or into
 * the caller's buffer) and every string of an item points into that text.
 */
#include "html.h"

#include <string.h>
#include <strings.h>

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

static inline void EnsureKeyTables()
{
    if (!s_keyTablesFilled || HTMLKeySizes[1] == 0)
        s_keyTablesFilled = FillKeyTables();
}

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
    if (*p) {
        *p = '\0';
        *attributes = p + 1;
    } else {
        *attributes = p;
    }
    return inner;
}

/* ---- items and links ------------------------------------------------------- */

void AddAtribute(List *list, char *tag, char *data)
{
    if (!list)
        return;
    HtmlItem *item = (HtmlItem *)ListPushItem(list, NULL, sizeof(HtmlItem));
    if (!item)
        return;
    item->tag = tag;
    item->data = data;
    item->dataLen = data ? (int32_t)strlen(data) : 0;

    if (!tag || strcasecmp(tag, "a") != 0)
        return;

    HtmlLink *link = (HtmlLink *)GetMem(sizeof(HtmlLink));
    if (!link) {
        item->data = NULL;          /* never mistaken for a link record */
        return;
    }
    if (data) {
        /* The shared tokenizer may be in use by whoever loads the file. */
        char *saved = GetTokenBufInput();
        for (char *word = GetTokenParse(data, " \t\r\n"); word;
             word = GetTokenParse(NULL, " \t\r\n")) {
            char *eq = strchr(word, '=');
            if (!eq)
                continue;
            *eq = '\0';
            char *value = eq + 1;
            if (*value == '"')
                value++;
            char *quote = strchr(value, '"');
            if (quote)
                *quote = '\0';
            switch (FindTokenC(word, ",name,href,")) {
            case 1:
                link->target = value;
                link->kind = LINK_NAME;
                break;
            case 2:
                link->target = value;
                link->kind = LINK_HREF;
                break;
            default:
                break;
            }
        }
        SetTokenBuf(saved);
    }
    item->data = link;
}

/* ---- tags ------------------------------------------------------------------ */

char *GetKeyWord(HtmlFile *file)
{
    if (!file || !file->cursor)
        return NULL;
    char *lt = strchr(file->cursor, '<');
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

/* Decodes the character reference behind an ampersand at amp.  Returns the
   number of characters the reference takes (from the ampersand on) and the
   byte in *byte (-1: a reference that stands for nothing), or 0 when the
   ampersand starts no reference. */
static int DecodeReference(const char *amp, int *byte)
{
    const char *p = amp + 1;
    if (*p == '#') {
        /* decimal digits, taken modulo 256 */
        int value = 0;
        const char *q = p + 1;
        while (*q >= '0' && *q <= '9') {
            value = (value * 10 + (*q - '0')) % 256;
            q++;
        }
        const char *semi = strchr(q, ';');
        const char *end = semi ? semi + 1 : q + strlen(q);
        /* A NUL would cut the run it is stored in: it stands for nothing. */
        *byte = value ? value : -1;
        return (int)(end - amp);
    }
    if (strncasecmp(p, "quot;", 5) == 0) {
        *byte = '"';
        return 6;
    }
    /* a name of the table, its ";" within 15 characters */
    EnsureKeyTables();
    char name[16];
    int n = 0;
    while (n < 15 && p[n] && p[n] != ';' && p[n] != ',') {
        name[n] = p[n];
        n++;
    }
    if (n >= 15 || p[n] != ';')
        return 0;
    name[n++] = ';';
    name[n] = '\0';
    int pos = FindToken(name, HTMLKeys);
    if (pos < 1 || pos > HTML_KEY_COUNT)
        return 0;
    *byte = HTMLChars[pos];
    return 1 + HTMLKeySizes[pos];
}

void ParseHtml(HtmlFile *file, List *list, const char *section)
{
    if (!file || !file->cursor)
        return;
    char *r = file->cursor;         /* read position */
    char *runStart = NULL;          /* open text run, or NULL */
    char *w = NULL;                 /* write position of the open run */
    bool lastSpace = false;         /* the run's last character was white space */
    size_t sectionLen = section ? strlen(section) : 0;

    for (;;) {
        char c = *r;
        if (c == '\0')
            break;

        if (c == '<') {
            if (runStart) {
                *w = '\0';
                AddAtribute(list, NULL, runStart);
                runStart = NULL;
            }
            char *inner = r + 1;
            char *gt = strchr(inner, '>');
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
                return;
            }
            AddAtribute(list, name, attributes);
            continue;
        }

        if (c == '&') {
            int byte = 0;
            int len = DecodeReference(r, &byte);
            if (len > 0) {
                if (!runStart) {
                    runStart = w = r;
                    lastSpace = false;
                }
                if (byte >= 0) {
                    *w++ = (char)byte;
                    lastSpace = false;
                }
                r += len;
            } else if (runStart) {
                *w++ = c;
                lastSpace = false;
                r++;
            } else {
                r++;                /* dropped like white space */
            }
            continue;
        }

        if (IsHtmlSpace(c)) {
            if (runStart && !lastSpace) {
                *w++ = c;
                lastSpace = true;
            }
            r++;
            continue;
        }

        if (!runStart) {
            runStart = w = r;
        }
        *w++ = c;
        lastSpace = false;
        r++;
    }
    /* a run still open at the end of the text is not appended */
    if (runStart)
        *w = '\0';
    file->cursor = r;
}

/* ---- files ------------------------------------------------------------------ */

HtmlFile *FindHtmlFile(const char *name)
{
    if (!name)
        return NULL;
    for (int i = 0; i < FileIndex && i < HTML_MAX_FILES; i++) {
        if (aFile[i] && aFile[i]->name && strcmp(aFile[i]->name, name) == 0) {
            CurrentFile = i;
            return aFile[i];
        }
    }
    return NULL;
}

static HtmlPage *FirstPage(HtmlFile *file)
{
    return (file && file->pages.pHead) ? (HtmlPage *)file->pages.pHead->pItem : NULL;
}

HtmlFile *ParseHtmlFile(const char *givenName, char *text)
{
    if (!givenName)
        return NULL;
    if (strncasecmp(givenName, "http://", 7) == 0)
        return NULL;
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

    if (FileIndex >= HTML_MAX_FILES) {
        /* every slot is taken: a further file is refused */
        PutMem(name);
        return NULL;
    }

    bool ownText = false;
    if (!text) {
        text = GetSavedFileContent(name, NULL);
        ownText = text != NULL;
    }
    if (!text) {
        PutMem(name);
        return NULL;
    }

    HtmlFile *file = aFile[FileIndex];
    if (!file) {
        file = (HtmlFile *)GetMem(sizeof(HtmlFile));
        if (!file) {
            if (ownText)
                PutMem(text);
            PutMem(name);
            return NULL;
        }
        aFile[FileIndex] = file;
    } else {
        /* a slot left by a file that had no pages */
        PutMem(file->name);
        memset(file, 0, sizeof(HtmlFile));
    }
    file->name = name;
    file->text = text;
    file->cursor = text;

    HtmlPage *page = NULL;
    bool pageStarted = false;
    for (char *inner; (inner = GetKeyWord(file)) != NULL;) {
        char *attributes;
        char *tag = SplitTagName(inner, &attributes);
        switch (FindTokenC(tag, ",html,head,body,/html,")) {
        case 1:                                             /* html */
            if (strstr(attributes, "SkipPage")) {
                char *end = StrCaseStr(file->cursor, "/HTML");
                if (end) {
                    char *gt = strchr(end, '>');
                    if (gt)
                        file->cursor = gt + 1;
                }
                break;
            }
            {
                char *pageAttr = StrCaseStr(attributes, "page=\"");
                if (!pageStarted || pageAttr) {
                    HtmlPage *p = (HtmlPage *)ListPushItem(&file->pages, NULL,
                                                           sizeof(HtmlPage));
                    if (!p)
                        break;
                    page = p;
                    pCurrentPage = page;
                    pageStarted = true;
                    if (pageAttr) {
                        char *value = pageAttr + 6;
                        char *quote = strchr(value, '"');
                        if (quote)
                            *quote = '\0';
                        page->name = value;
                    }
                }
            }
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

    if (file->pages.ItemCount == 0) {
        /* the slot is taken again by the next file */
        if (ownText)
            PutMem(text);
        file->text = NULL;
        file->cursor = NULL;
        return NULL;
    }

    CurrentFile = FileIndex;
    FileIndex++;
    int more = 0;
    for (HtmlPage *p; (p = (HtmlPage *)ListWalk(&file->pages, more)) != NULL; more++) {
        pCurrentPage = p;
        PrintTextImage(file);
    }
    pCurrentPage = FirstPage(file);
    if (target && *target)
        GoToTarget(target);
    return file;
}
