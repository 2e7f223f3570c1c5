/*
 * TextMenu_valid.cpp - entry validation: the patterns of entry fields and
 * the checks of numeric codes of a given length.
 */
#include <ctype.h>
#include <locale.h>
#include <wctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"

#include <string>
#include "utils.h"

char *pErrIntRange = NULL;
char *pErrFloatRange = NULL;
char *pErrLongRange = NULL;

static const char szInvalidDigit[] = "Invalid digit:  %c\n";
static const char szInvalidNumChar[] = "Invalid character '%c'\nThis text may contain \"0123456789.\"";
static const char szFloatRange[] = "This number must be between %f to %f.";

#define PREFIX_SIZE 512
#define CHARSET_SIZE 256

/* A catalog text, or NULL when the catalog lacks it (the fetch gave its id) */
static char *FetchMsg(int set, int number)
{
    char *p = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, set, number);
    char id[32];
    snprintf(id, sizeof(id), "%d_%d", set, number);
    if (p == NULL || strcmp(p, id) == 0 || p == pErrBuf) {
        if (p != NULL && p != pErrBuf)
            PutMem(p);
        return NULL;
    }
    return p;
}

char EntryRefusal[1024];

/* Quiet checks keep their messages in EntryRefusal only */
static int gQuiet = 0;
/* The entry being checked: the whole characters of its bytes */
static const char *gEntry = NULL;

static size_t Utf8Length(const unsigned char *p)
{
    return (size_t)Utf8CharLen((const char *)p);
}

/* A message names a character of the entry with "%c", one byte: put the
   whole UTF-8 character of the entry in its place, and show any other byte
   that is no whole character as \\xNN, so that no broken byte is printed. */
const char *WholeCharacters(const char *pText, const char *pSource)
{
    static std::string result;
    result.clear();
    bool replaced = false;
    for (const unsigned char *p = (const unsigned char *)(pText ? pText : ""); *p;) {
        size_t n = Utf8Length(p);
        if (n == 1 && ((*p < 0x20 && *p != '\n') || *p == 0x7F)) {
            /* a control character (an ESC typed into an entry) is shown,
               never sent to the terminal */
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", *p);
            result += hex;
            p++;
            continue;
        }
        if (n > 0) {
            result.append((const char *)p, n);
            p += n;
            continue;
        }
        const char *whole = NULL;
        size_t wn = 0;
        for (const unsigned char *e = (const unsigned char *)(pSource ? pSource : ""); !replaced && *e; e++) {
            size_t k = Utf8Length(e);
            if (*e == *p && k > 1) {
                whole = (const char *)e;
                wn = k;
                break;
            }
        }
        if (whole != NULL) {
            result.append(whole, wn);
            replaced = true;
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", *p);
            result += hex;
        }
        p++;
    }
    return result.c_str();
}

/* Keep (and unless quiet, show) the message of a refusal */
static void Refuse(const char *text)
{
    snprintf(EntryRefusal, sizeof(EntryRefusal), "%s", WholeCharacters(text, gEntry));
    if (!gQuiet)
        PostMsg("%s", EntryRefusal);
}

/* Show a message whose text is the printf format of the arguments */
static void vShow(const char *fmt, va_list ap)
{
    char text[4096];
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    /* A "%c" of the end of the entry (a literal expected where the entry
       ended) formats a NUL: leave it out so the rest of the message shows. */
    if (n > (int)sizeof(text) - 1)
        n = (int)sizeof(text) - 1;
    int k = 0;
    for (int i = 0; i < n; i++)
        if (text[i] != '\0')
            text[k++] = text[i];
    if (n >= 0)
        text[k] = '\0';
    else
        text[0] = '\0';
    Refuse(text);
}

static void Show(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void Show(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vShow(fmt, ap);
    va_end(ap);
}

/* Show a catalog message of the given set and number ("Error" when missing) */
static void ShowCat(int set, int number, ...)
{
    char *fmt = FetchMsg(set, number);
    va_list ap;
    va_start(ap, number);
    if (fmt != NULL)
        vShow(fmt, ap);
    else
        Refuse("Error");
    va_end(ap);
    PutMem(fmt);
}

/* Show one of the kept range messages */
static void ShowKept(const char *kept, int set, int number, ...)
{
    char id[32];
    snprintf(id, sizeof(id), "%d_%d", set, number);
    va_list ap;
    va_start(ap, number);
    if (kept != NULL && kept != pErrBuf && strcmp(kept, id) != 0)
        vShow(kept, ap);
    else
        Refuse("Error");
    va_end(ap);
}

namespace {

/* The working state of one check */
struct Check {
    const char *entry;
    const char *ep;             /* entry position */
    const char *pp;             /* pattern position */
    char prefix[PREFIX_SIZE];   /* the accepted prefix */
    size_t plen;

    void Restart()
    {
        ep = entry;
        plen = 0;
        prefix[0] = '\0';
    }
    void Accept(char c)
    {
        if (plen < PREFIX_SIZE - 1) {
            prefix[plen++] = c;
            prefix[plen] = '\0';
        }
    }
    void Step()
    {
        if (*pp)
            pp++;
    }
};

/* The deferred message of a soft failure */
struct SoftFailure {
    int code;
    int kind;       /* 0 none, 1 literal, 2 class, 3 length */
    int set, number;
    int ch, expected;
    int min, max;
    char extra[CHARSET_SIZE];
    bool wide;      /* letters of any language were accepted */
};

}  // namespace

/* Unsigned decimal at p (0 when there is none); p moves past its digits */
static unsigned long ReadUnsigned(const char *&p)
{
    unsigned long v = 0;
    while (isdigit((unsigned char)*p)) {
        if (v < 1000000000000UL)
            v = v * 10 + (unsigned long)(*p - '0');
        p++;
    }
    return v;
}

/* "(min,max)": step over the "(", min, one character, max, one character */
static void ReadRange(Check &c, unsigned long &min, unsigned long &max)
{
    c.Step();                   /* the "(" */
    min = ReadUnsigned(c.pp);
    c.Step();
    max = ReadUnsigned(c.pp);
    c.Step();
}

/* Modifier pairs "+c" (extra) and "-c" (excluded) after the range */
static void ReadModifiers(Check &c, char *extra, char *excluded)
{
    size_t ne = 0, nx = 0;
    extra[0] = excluded[0] = '\0';
    while ((*c.pp == '+' || *c.pp == '-') && c.pp[1] != '\0') {
        if (*c.pp == '+') {
            if (ne < CHARSET_SIZE - 1 && !strchr(extra, c.pp[1])) {
                extra[ne++] = c.pp[1];
                extra[ne] = '\0';
            }
        } else if (nx < CHARSET_SIZE - 1 && !strchr(excluded, c.pp[1])) {
            excluded[nx++] = c.pp[1];
            excluded[nx] = '\0';
        }
        c.pp += 2;
    }
}

/* The text of a forbidden value: from p up to the next ")", with the
   tokenizer's escapes */
static void ReadForbidden(const char *p, char *out, size_t size)
{
    size_t n = 0;
    while (*p && *p != ')') {
        char ch = *p++;
        if (ch == '\\') {
            if (*p == '\0')
                break;
            ch = *p++;
            if (ch == 'n')
                ch = '\n';
            else if (ch == 'r')
                ch = '\r';
            else if (ch == 't')
                ch = '\t';
        }
        if (n < size - 1)
            out[n++] = ch;
    }
    out[n] = '\0';
}

/* After a satisfied item: skip to the next "|", "&" or the end.
   Returns 1 when the check is complete (valid), 0 to go on at an "&". */
static int SkipSatisfied(Check &c)
{
    while (*c.pp && *c.pp != '|' && *c.pp != '&')
        c.pp++;
    return *c.pp != '&';
}

/* Past a forbidden-value item: its letter, its value and the closing ")" */
static void SkipForbidden(Check &c)
{
    c.Step();
    while (*c.pp && *c.pp != ')') {
        if (*c.pp == '\\' && c.pp[1] != '\0')
            c.pp++;
        c.pp++;
    }
    c.Step();
}

/* A forbidden-value item ("!(...)" or "t..."): 4 when the entry is that
   value (with its message), 0 when the pattern is satisfied after it, -1
   to go on with the next item. */
static int CheckForbidden(Check &c)
{
    char value[PREFIX_SIZE];
    ReadForbidden(c.pp[1] ? c.pp + 2 : c.pp + 1, value, sizeof(value));
    if (value[0] != '\0' && strcmp(c.entry, value) == 0) {
        ShowCat(25, 1009, c.entry);
        return 4;
    }
    SkipForbidden(c);
    return SkipSatisfied(c) ? 0 : -1;
}

/* Whether the user's locale (LC_ALL, LC_CTYPE, LANG) speaks UTF-8: then
   the letters of any language count as letters */
static bool Utf8Locale(void)
{
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *n : names) {
        const char *v = getenv(n);
        if (v == NULL || *v == '\0')
            continue;
        std::string low;
        for (const char *q = v; *q; q++)
            low += (char)tolower((unsigned char)*q);
        return low.find("utf-8") != std::string::npos || low.find("utf8") != std::string::npos;
    }
    return false;
}

/* The class test of a whole UTF-8 character beyond ASCII (len bytes at p),
   in a UTF-8 locale */
static bool WideInClass(int cls, const unsigned char *p, size_t len)
{
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (loc == (locale_t)0 || len < 2)
        return false;
    wchar_t wc = (wchar_t)(p[0] & (0xFF >> (len + 1)));
    for (size_t i = 1; i < len; i++)
        wc = (wchar_t)((wc << 6) | (p[i] & 0x3F));
    switch (cls) {
    case 'A':
        return iswalnum_l((wint_t)wc, loc) != 0;
    case 'a':
        return iswalpha_l((wint_t)wc, loc) != 0;
    default:
        return iswprint_l((wint_t)wc, loc) != 0;
    }
}

static int InClass(int cls, unsigned char ch)
{
    switch (cls) {
    case 'A':
        return isalnum(ch);
    case 'a':
        return isalpha(ch);
    default:
        return isprint(ch);
    }
}

static void ShowSoft(const SoftFailure &f, const char *prefix)
{
    switch (f.kind) {
    case 1:
        if (prefix[0] != '\0') {
            ShowCat(25, 1010, f.ch, f.expected, prefix);
        } else {
            /* no message at the first character; the caller may explain */
            char text[64];
            snprintf(text, sizeof(text), "\"%c\" was expected first.", f.expected);
            snprintf(EntryRefusal, sizeof(EntryRefusal), "%s", WholeCharacters(text, gEntry));
        }
        break;
    case 2:
        if (f.number == 0) {
            /* printable text: the catalog's hint names letters and digits
               only, which would hide that blanks and punctuation pass */
            Show("Invalid character '%c'\nThis text may contain letters, digits, blanks and punctuation%s%s%s",
                 f.ch, f.wide ? " (letters of any language)" : "", f.extra[0] ? " and " : "", f.extra);
        } else if (f.wide) {
            int quiet = gQuiet;
            gQuiet = 1;
            ShowCat(25, f.number, f.ch, f.extra);
            gQuiet = quiet;
            std::string text = EntryRefusal;
            text += "\nLetters of any language may be used as well.";
            snprintf(EntryRefusal, sizeof(EntryRefusal), "%s", text.c_str());
            if (!gQuiet)
                PostMsg("%s", EntryRefusal);
        } else {
            ShowCat(25, f.number, f.ch, f.extra);
        }
        break;
    case 3:
        ShowCat(30, f.number, f.min, f.max);
        break;
    default:
        break;
    }
}

int ValidateEntryQuiet(const char *pEntry, const char *pPattern)
{
    int saved = gQuiet;
    gQuiet = 1;
    int rc = ValidateEntry(pEntry, pPattern);
    gQuiet = saved;
    return rc;
}

int ValidateEntry(const char *pEntry, const char *pPattern)
{
    EntryRefusal[0] = '\0';
    gEntry = pEntry;
    static int fetched = 0;

    if (pPattern == NULL || pPattern[0] == '\0')
        return 0;
    if (!fetched) {
        fetched = 1;
        pErrIntRange = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, 1003);
        pErrFloatRange = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, 1004);
        pErrLongRange = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, 1024);
    }

    Check c;
    c.entry = pEntry ? pEntry : "";
    c.pp = pPattern;
    c.Restart();
    /* lengths count characters in a UTF-8 locale, bytes otherwise */
    size_t entryLen = strlen(c.entry);
    if (Utf8Locale() && IsUtf8Text(c.entry)) {
        entryLen = 0;
        for (const char *q = c.entry; *q; q++)
            if (((unsigned char)*q & 0xC0) != 0x80)
                entryLen++;
    }
    SoftFailure f{};

    for (;;) {
        f.kind = 0;
        f.code = 0;

        switch (*c.pp) {
        case '\0':
        case '|':
            return 0;
        case '&':
            c.pp++;
            c.Restart();
            continue;
        case ' ':
        case '\t':
        case '\n':
            c.pp++;
            continue;
        case '!': {
            int r = CheckForbidden(c);
            if (r >= 0)
                return r;
            continue;
        }
        case 'A':
        case 'a':
        case 'p': {
            int cls = *c.pp;
            unsigned long min, max;
            char excluded[CHARSET_SIZE];
            c.Step();
            ReadRange(c, min, max);
            ReadModifiers(c, f.extra, excluded);
            const bool wide = Utf8Locale();
            for (; *c.ep; c.ep++) {
                unsigned char ch = (unsigned char)*c.ep;
                size_t len = ch >= 0x80 && wide ? (size_t)Utf8CharLen(c.ep) : 0;
                if (len > 1 && WideInClass(cls, (const unsigned char *)c.ep, len)) {
                    for (size_t k = 0; k + 1 < len; k++)
                        c.Accept(*c.ep++);
                    c.Accept(*c.ep);
                    continue;
                }
                if (!InClass(cls, ch) && !strchr(f.extra, ch)) {
                    f.kind = 2;
                    f.code = 3;
                    f.number = cls == 'a' ? 1008 : cls == 'p' ? 0 : 1007;
                    f.ch = ch;
                    f.wide = wide;
                    break;
                }
                c.Accept((char)ch);
            }
            if (f.kind == 0 && max != 0 && (entryLen < min || entryLen > max)) {
                f.kind = 3;
                f.code = 2;
                f.number = min == max ? 44 : 42;
                f.min = (int)min;
                f.max = (int)max;
            }
            break;
        }
        case 'L':
        case 't':
            if (*c.pp == 't' && c.pp[1] != '(') {
                /* a forbidden value written with "t" */
                int r = CheckForbidden(c);
                if (r >= 0)
                    return r;
                continue;
            } else {
                unsigned long min, max;
                c.Step();
                ReadRange(c, min, max);
                if (max != 0 && (entryLen < min || entryLen > max)) {
                    f.kind = 3;
                    f.code = 2;
                    f.number = min == max ? 44 : 42;
                    f.min = (int)min;
                    f.max = (int)max;
                }
            }
            break;
        case 'd':
        case 'D': {
            int isLong = *c.pp == 'D';
            long long number = 0;
            long double lnumber = 0;
            const char *start = c.ep;
            const char *end = c.ep;
            if (isLong) {
                char *e;
                lnumber = strtold(c.ep, &e);
                end = e;
            } else {
                char *e;
                long long v = strtoll(c.ep, &e, 10);
                number = v;
                end = e;
            }
            for (const char *q = start; q < end; q++)
                c.Accept(*q);
            c.ep = end;
            if (*c.ep)
                c.ep++;

            c.Step();
            char excluded[CHARSET_SIZE];
            unsigned long min = 0, max = 0;
            long double lmin = 0, lmax = 0;
            if (isLong) {
                /* extended-precision bounds "(%Lg,%Lg" */
                c.Step();
                char *e;
                lmin = strtold(c.pp, &e);
                if (e == c.pp)
                    lmin = 0;
                c.pp = e;
                if (*c.pp == ',') {
                    c.pp++;
                    lmax = strtold(c.pp, &e);
                    if (e == c.pp)
                        lmax = 0;
                    c.pp = e;
                }
                while (*c.pp && *c.pp != ')')
                    c.pp++;
                c.Step();
            } else {
                ReadRange(c, min, max);
            }
            ReadModifiers(c, f.extra, excluded);

            for (const char *q = c.entry; *q; q++) {
                if (!isdigit((unsigned char)*q) || strchr(excluded, *q)) {
                    if (isLong)
                        Show(szInvalidNumChar, *q);
                    else
                        Show(szInvalidDigit, *q);
                    return 3;
                }
            }
            if (isLong) {
                if (lmax != 0) {
                    if (lnumber < lmin || lnumber > lmax) {
                        ShowKept(pErrLongRange, 25, 1024, lmin, lmax);
                        return 1;
                    }
                    if (SkipSatisfied(c))
                        return 0;
                }
            } else if (max != 0) {
                if (number < (long long)min || number > (long long)max) {
                    ShowKept(pErrIntRange, 25, 1003, (int)min, (int)max);
                    return 1;
                }
                if (SkipSatisfied(c))
                    return 0;
            }
            continue;
        }
        case 'x': {
            char *e;
            unsigned long long v = 0;
            const char *q = c.ep;
            while (*q == ' ' || *q == '\t')
                q++;
            if (isxdigit((unsigned char)*q) || *q == '-' || *q == '+') {
                v = strtoull(c.ep, &e, 16);
            } else {
                e = (char *)c.ep;
            }
            for (const char *r = c.ep; r < e; r++)
                c.Accept(*r);
            c.ep = e;
            if (*c.ep)
                c.ep++;
            c.Step();
            unsigned long min, max;
            ReadRange(c, min, max);
            if (max != 0) {
                if (v < min || v > max) {
                    ShowKept(pErrFloatRange, 25, 1004, (unsigned int)min, (unsigned int)max);
                    return 1;
                }
                if (SkipSatisfied(c))
                    return 0;
            }
            continue;
        }
        case 'f': {
            int dots = 0;
            for (const char *q = c.ep; *q; q++) {
                if (*q == '.') {
                    dots++;
                } else if (!isdigit((unsigned char)*q)) {
                    ShowCat(25, 1006, *q);
                    return 3;
                }
            }
            if (dots > 1) {
                ShowCat(25, 1020);
                return 1;
            }
            char *e;
            float v = strtof(c.ep, &e);
            if (e == c.ep)
                v = 0;
            for (const char *r = c.ep; r < e; r++)
                c.Accept(*r);
            c.ep = e;
            if (*c.ep)
                c.ep++;
            /* the bounds "%f,%f)" from two characters after the "f" */
            float min = 0, max = 0;
            const char *b = c.pp + 1;
            if (*b)
                b++;
            if (sscanf(b, "%f,%f)", &min, &max) < 2)
                max = 0;
            c.pp = b;
            while (*c.pp && *c.pp != ')')
                c.pp++;
            c.Step();
            if (max != 0) {
                if (v < min || v > max) {
                    Show(szFloatRange, (double)min, (double)max);
                    return 1;
                }
                if (SkipSatisfied(c))
                    return 0;
            }
            continue;
        }
        default:
            /* a literal */
            if (*c.ep == *c.pp) {
                c.Accept(*c.ep);
                c.ep++;
                c.pp++;
                continue;
            }
            f.kind = 1;
            f.code = 3;
            f.ch = (unsigned char)*c.ep;
            f.expected = (unsigned char)*c.pp;
            break;
        }

        if (f.kind == 0)
            continue;

        /* a soft failure: on to the next alternative, if there is one.  The
           search starts behind the failing item, so that a "|" or "&" among
           its extra characters ("+|") is not taken for an operator. */
        const char *q = c.pp;
        while (*q && *q != '|' && *q != '&')
            q++;
        if (*q == '|') {
            c.pp = q + 1;
            c.Restart();
            continue;
        }
        ShowSoft(f, c.prefix);
        return f.code;
    }
}

int getMinMax(const char *pText, int *pMin)
{
    const char *p = pText;
    if (p == NULL) {
        if (pMin)
            *pMin = 0;
        return 0;
    }
    if (*p && !isdigit((unsigned char)*p))
        p++;
    int min = atoi(p);
    while (isdigit((unsigned char)*p))
        p++;
    if (*p)
        p++;
    if (pMin)
        *pMin = min;
    return atoi(p);
}

char *ValidateEntryLen(const char *pEntry, const char *pRange)
{
    int len = pEntry ? (int)strlen(pEntry) : 0;
    int min = 4, max = 4;
    if (pRange != NULL)
        max = getMinMax(pRange, &min);
    if (len >= min && len <= max)
        return NULL;
    if (min == max)
        Nlssprintf(NlsBuf, pDrvCoreDB, 30, 44, min, max);
    else
        Nlssprintf(NlsBuf, pDrvCoreDB, 30, 42, min, max);
    return NlsBuf;
}

int ValidateEntryDigit(const char *pEntry)
{
    if (pEntry == NULL)
        return 0;
    for (const char *p = pEntry; *p; p++)
        if (!isdigit((unsigned char)*p))
            return (unsigned char)*p;
    return 0;
}

int ValidateEntryTty(const char *pEntry, const char *pRange)
{
    char *msg = ValidateEntryLen(pEntry, pRange);
    if (msg != NULL) {
        PostMsg("%s", msg);
        return 2;
    }
    int ch = ValidateEntryDigit(pEntry);
    if (ch != 0) {
        char text[64];
        snprintf(text, sizeof(text), szInvalidDigit, ch);
        PostMsg("%s", WholeCharacters(text, pEntry));
        return 3;
    }
    return 0;
}
