/*
 * NlsUtils.cpp - the message catalog: language selection, string lookup,
 * message conversion and formatted output.
 */
#include "NlsUtils.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "MemMgr.h"
#include "TextMenu.h"
#include "utils.h"
#include "state_internal.h"

// Picks the message language once, opens catalogs for it and turns message numbers into text,
// plain, formatted or placed in menus. GetDesiredNLSLang matches LANG against the table built by
// ParseTransFile and caches both results in pNLSLang and pTransBuf, so a later change of LANG has
// no effect. Printing, menu and template functions all fetch through NlsFetchString, whose result
// may be a pool string, the caller's own pointer or the shared pErrBuf; Release keeps pErrBuf from
// being given back. The menu and template conversions read pDrvCoreDB and don't open it
// themselves.
char *pToolPath = NULL;
DbTHandle *pDrvCoreDB = NULL;
DbTHandle *pPrtHelpDB = NULL;
char *pNLSLang = NULL;
char *pTransBuf = NULL;
char *pErrBuf = NULL;
// Scratch area for one fetched record; the next fetch overwrites it, so texts are copied out
// before they are returned.
char kavel_detail::StrBuf[NLS_STRBUF_SIZE];
char TmpKey[NLS_TMPKEY_SIZE];
char NlsBuf[NLS_BUF_SIZE];
char StrVal[32];

static const char *ToolDir(void) { return pToolPath ? pToolPath : "."; }

/* ---- the language table ---------------------------------------------- */

static int IsWordEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reduces the file to words separated by single spaces, with comments dropped, and returns it as a
// new pool string, or NULL when the file is missing or empty. GetDesiredNLSLang relies on this
// spacing, since it searches for a language name with a space in front.
char *ParseTransFile(const char *fileName)
{
    if (!fileName)
        return NULL;
    char *text = GetSavedFileContent(ToolDir(), fileName);
    if (!text)
        return NULL;
    if (!*text) {
        PutMem(text);
        return NULL;
    }
    std::string out;
    const size_t limit = NLS_TRANS_MAX - 1;   /* longer tables are cut */
    std::string prev;
    const char *p = text;
    while (*p) {
        char c = *p;
        if (c == '#') {
            // Stops at the line end without consuming it; the newline is then skipped like other
            // white space. A comment that runs to the end of the text finishes the table.
            const char *e = p + strcspn(p, "\r\n");
            if (!*e)
                break;
            p = e;
            continue;
        }
        if (c == '=') {
            // The size is checked before each append, so a full table ends after a complete word
            // and never in the middle of one.
            if (out.size() + 2 > limit)
                break;
            out += "= ";
            p++;
            continue;
        }
        /* Every character that ends a word is skipped between words (a
           vertical tab or form feed would otherwise start an empty word,
           over and over, until the table is full). */
        if (IsWordEnd(c)) {
            p++;
            continue;
        }
        const char *start = p;
        while (*p && !IsWordEnd(*p))
            p++;
        std::string word(start, (size_t)(p - start));
        // A word directly before a newline closes its output line, and so does the word after
        // "Default". For example, "de_DE = de_AT de_CH" and a newline become "de_DE = de_AT de_CH
        // " and a newline.
        const char *end = (*p == '\n' || prev == "Default") ? " \n" : " ";
        if (out.size() + word.size() + strlen(end) > limit)
            break;
        out += word;
        out += end;
        prev = word;
    }
    PutMem(text);
    return SaveStr_(out.c_str());
}

/* The word of the table at p (delimiters given), or "" */
static std::string WordAt(const char *p, const char *delims)
{
    p += strspn(p, delims);
    return std::string(p, strcspn(p, delims));
}

char *GetDesiredNLSLang(void)
{
    if (pNLSLang)
        return pNLSLang;
    const char *lang = getenv("LANG");
    std::string probe = std::string(" ") + (lang ? lang : "___LANG_NOT_SET___") + " ";
    size_t dot = probe.find('.');
    // Cutting at the dot also removes the closing space: "de_DE.UTF-8" gives " de_DE", which
    // matches any table word starting that way, while plain "de_DE" gives " de_DE " and needs the
    // whole word.
    if (dot != std::string::npos)
        probe.resize(dot);

    if (!pTransBuf) {
        pTransBuf = ParseTransFile("trans.conf");
        if (!pTransBuf) {
            // Opened with a fixed path because NlsOpenDB calls this function for the language,
            // which isn't known yet, and the two would call each other without end.
            if (!pDrvCoreDB)
                pDrvCoreDB = DbTOpen("en_US/CoreString", 0);
            if (pDrvCoreDB) {
                // If message 999_1 is missing, the fetch returns the text "999_1". That holds no
                // default and no match, so the language stays en_US.
                char *t = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 999, 1);
                if (t && t != pErrBuf)
                    pTransBuf = t;
            }
        }
    }
    std::string chosen = "en_US";
    const char *table = pTransBuf;
    if (table) {
        std::string def;
        const char *d = strstr(table, "Default");
        // With "Default fr_FR " in the table, d + 7 is the space after "Default" and def becomes
        // "fr_FR". It is used only when the probe isn't found.
        if (d && d[7] != '\n') {
            const char *b = strchr(d + 7, ' ');
            if (b) {
                b += strspn(b, " \t");
                if (*b && *b != '\r' && *b != '\n')
                    def = WordAt(b, " \t\r\n");
            }
        }
        const char *hit = StrStr(table, probe.c_str());
        if (!hit) {
            if (!def.empty())
                chosen = def;
        } else {
            /* Back to the nearest "=" that begins a word, then to its line. */
            const char *q = hit;
            // In the line "de_DE = de_AT de_CH ", a hit on " de_CH" walks back to the "=", then to
            // the start of the line, and chooses "de_DE". Without a "=" before the hit, the choice
            // stays en_US and the default isn't consulted.
            while (q > table) {
                q--;
                if (*q == '=' && (q == table || IsWordEnd(q[-1])))
                    break;
            }
            if (*q == '=' && (q == table || IsWordEnd(q[-1])) && q < hit) {
                const char *r = q;
                while (r > table && r[-1] != '\n')
                    r--;
                std::string w = WordAt(r, " =\t\r\n");
                if (!w.empty())
                    chosen = w;
            }
        }
    }
    pNLSLang = SaveStr_(chosen.c_str());
    return pNLSLang;
}

// Returns NULL for a NULL catalog or a failed open. With pToolPath unset and language en_US,
// catalog "X" is looked up as "./db/en_US/X.qdb".
DbTHandle *NlsOpenDB(const char *catalog, uint32_t flags)
{
    if (!catalog)
        return NULL;
    const char *lang = GetDesiredNLSLang();
    const char *dir = ToolDir();
    /* Always a path (relative tool directories get "./"). */
    const char *lead = (dir[0] == '/' || dir[0] == '.') ? "" : "./";
    char *path = SaveStr("%s%s/db/%s/%s.qdb", lead, dir, lang, catalog);
    DbTHandle *h = DbTOpen(path, flags);
    // Only English is refused in this state; for other languages the handle goes to the caller as
    // it is.
    if (h && h->dbType == DBT_TYPE_NEW && strncmp(lang, "en_US", 5) == 0) {
        fprintf(stderr, "ERROR:  Could not open English database:  %s\n", path);
        DbTClose(h);
        h = NULL;
    }
    PutMem(path);
    return h;
}

/* ---- fetching texts -------------------------------------------------- */

char *NlsFetchString(DbTHandle *handle, char *dest, int mode, ...)
{
    if (!pErrBuf)
        pErrBuf = SaveStr_("Error");
    int set = 0, number = 0;
    const char *key = NULL, *callerKey = NULL;
    va_list ap;
    va_start(ap, mode);
    switch (mode) {
    case NLS_FETCH_ID:
    case NLS_FETCH_NEW:
        set = va_arg(ap, int);
        number = va_arg(ap, int);
        break;
    case NLS_FETCH_KEY:
    case NLS_FETCH_KEY2:
        key = callerKey = va_arg(ap, const char *);
        break;
    default:
        va_end(ap);
        return pErrBuf;
    }
    va_end(ap);

    char id[32];
    if (mode == NLS_FETCH_ID || mode == NLS_FETCH_NEW) {
        if (!handle && (set == 0 || number == 0))
            return pErrBuf;
        snprintf(id, sizeof id, "%d_%d", set, number);
        key = id;
    } else if (!handle || !key) {
        return pErrBuf;
    }

    // This mode ignores dest and returns a string of its own in every case, the id if there is no
    // record.
    if (mode == NLS_FETCH_NEW) {
        void *p = StrBuf;
        int n = handle ? DbmTGetRecordV(handle, key, &p, (int)sizeof StrBuf) : 0;
        if (n > 0) {
            if (p != (void *)StrBuf)
                return (char *)p;   /* a pool block one byte longer, zero-ended */
            // The record need not contain a NUL, so the length is limited to the n bytes read.
            return SaveStr_(std::string(StrBuf, strnlen(StrBuf, (size_t)n)).c_str());
        }
        return SaveStr_(id);
    }

    int n = handle ? DbmTGetRecordN(handle, key, StrBuf, (int)sizeof StrBuf) : 0;
    if (n > 0) {
        /* Texts are at most 2048 bytes with their NUL; longer ones are cut. */
        StrBuf[n < (int)sizeof StrBuf ? n : (int)sizeof StrBuf - 1] = 0;
        if (dest) {
            memmove(dest, StrBuf, strlen(StrBuf) + 1);
            return dest;
        }
        return SaveStr_(StrBuf);
    }
    // A missing text still fills dest, with the key itself; memmove tolerates a dest that overlaps
    // it.
    if (dest && dest != key)
        memmove(dest, key, strlen(key) + 1);
    if (mode == NLS_FETCH_ID)
        return SaveStr_(id);
    return (char *)callerKey;
}

// Changes text in place and returns a pointer into it, valid only as long as text is.
// "$$core.Redirect" gives "core"; "$$a.b.redirect" gives NULL, because the first dot after the
// mark must begin ".redirect", in either case. Without a match text is left unchanged.
char *FindRedirect(char *text)
{
    if (!text)
        return NULL;
    char *mark = strstr(text, "$$");
    if (!mark)
        return NULL;
    char *dot = strchr(mark + 2, '.');
    if (!dot || strncasecmp(dot, ".redirect", 9) != 0)
        return NULL;
    *dot = 0;
    return mark + 2;
}

/* ---- formatted output ------------------------------------------------ */

/* Releases a fetched text (the shared "Error" text stays). */
static void Release(char *text)
{
    if (text && text != pErrBuf)
        PutMem(text);
}

void Nlsfprintf(FILE *stream, DbTHandle *handle, int set, int number, ...)
{
    if (!stream)
        return;
    char id[32];
    snprintf(id, sizeof id, "%d_%d", set, number);
    char *text = NlsFetchString(handle, NULL, NLS_FETCH_KEY, id);
    // In key mode a missing message comes back as the same pointer that was passed in, so
    // comparing addresses is enough. It is a local array and must not reach Release.
    if (text == id) {
        fputs("Error", stream);
        return;
    }
    if (text == pErrBuf) {
        fputs(text, stream);
        return;
    }
    const char *format = NlsSafeFormat(id, text);
    if (format) {
        va_list ap;
        va_start(ap, number);
        vfprintf(stream, format, ap);
        va_end(ap);
    } else {
        fputs(text, stream);
    }
    Release(text);
}

void Nlssprintf(char *dest, DbTHandle *handle, int set, int number, ...)
{
    if (!dest)
        return;
    char id[32];
    snprintf(id, sizeof id, "%d_%d", set, number);
    char *text = NlsFetchString(handle, NULL, NLS_FETCH_ID, set, number);
    // Here a missing message arrives as a separate copy of the id, so the contents are compared;
    // that copy is still released below.
    if (!text || strcmp(text, id) == 0) {
        strcpy(dest, "Error");
    } else {
        const char *format = NlsSafeFormat(id, text);
        va_list ap;
        va_start(ap, number);
        if (!format)
            snprintf(dest, dest == NlsBuf ? sizeof NlsBuf : strlen(text) + 1, "%s", text);
        else if (dest == NlsBuf)
            vsnprintf(dest, sizeof NlsBuf, format, ap);
        else
            vsprintf(dest, format, ap);
        va_end(ap);
    }
    Release(text);
}

/* ---- menu conversions ------------------------------------------------ */

/* Message 25_number of the core catalog as a new pool string (at most 127
   characters; a missing message gives its id). */
static char *MenuText(int number)
{
    char work[NLS_MENU_TEXT_MAX + 1];
    memset(work, 0, sizeof work);
    char *text = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, number);
    if (text)
        snprintf(work, sizeof work, "%s", text);
    Release(text);
    return SaveStr_(work);
}

void NlsTtyMenuCvt(const char **pText, int number)
{
    if (pText)
        *pText = MenuText(number);
}

// Items 0 to count - 1 get messages first, first + 1 and so on: first 10 and count 3 use 25_10 to
// 25_12. The old pointers are overwritten without being released.
void NlsTtyMenuItemCvt(TextMenuItem *items, int first, int count)
{
    for (int i = 0; items && i < count; i++)
        items[i].pText = MenuText(first + i);
}

void NlsTtyMenuItemStateCvt(TextMenuItem *items, int first, int count)
{
    for (int i = 0; items && i < count; i++)
        items[i].pChoices = MenuText(first + i);
}

void NlsTtyMenuItemPromptCvt(TextMenuItem *items, int first, int count)
{
    for (int i = 0; items && i < count; i++)
        items[i].pPrompt = MenuText(first + i);
}

// Each "%s" takes the next message of the set, so set 3 with "%s: %s" joins 3_1 and 3_2. Inserted
// text isn't searched for further "%s", and other characters are copied unchanged.
char *NlsGuiStrCvt(const char *templ, int set, char *out, int size)
{
    if (!out || size <= 0)
        return out;
    memset(out, 0, (size_t)size);
    if (!templ)
        return out;
    // One byte is held back; as out was zero-filled, the result ends in a NUL even when cut.
    size_t o = 0, cap = (size_t)size - 1;
    int next = 1;
    const char *p = templ;
    while (*p && o < cap) {
        if (p[0] == '%' && p[1] == 's') {
            char work[NLS_GUI_TEXT_MAX + 1];
            memset(work, 0, sizeof work);
            char *text = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, set, next++);
            if (text)
                snprintf(work, sizeof work, "%s", text);
            Release(text);
            for (const char *w = work; *w && o < cap; w++)
                out[o++] = *w;
            p += 2;
            continue;
        }
        out[o++] = *p++;
    }
    return out;
}

// Returns 16 hex digits in the static StrVal, which the next call overwrites. The first eight are
// the sum of each character times its squared position, so order counts; the rest are the plain
// sum. "AB" gives 65 * 1 + 66 * 4 = 329 and 131, hence "0000014900000083". NULL gives all zeros.
char *NlsCalcStrVal(const char *text)
{
    uint32_t a = 0, b = 0;
    if (text) {
        uint32_t i = 1;
        for (const char *p = text; *p; p++, i++) {
            // The cast makes bytes above 127 negative on every platform, whatever the sign of
            // plain char; the unsigned sums then wrap modulo 2^32.
            int32_t c = (signed char)*p;
            a += (uint32_t)c * (i * i);
            b += (uint32_t)c;
        }
    }
    snprintf(StrVal, sizeof StrVal, "%08X%08X", (unsigned)a, (unsigned)b);
    return StrVal;
}
