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

/*
 * The rules of a pattern, one function each, found by their letter in
 * Rules below.  A rule reads its own part of the pattern (range, bounds,
 * modifiers) and checks the entry: GO_ON when the check goes on with the
 * next item, SOFT with the failure in f (the next alternative may still
 * match), or a result code that ends the check (a hard failure, shown, or
 * a satisfied item that completes it).
 */
enum { GO_ON = -1, SOFT = -2 };

/* What one check works on besides the pattern position */
struct Entry {
    size_t length;   /* characters in a UTF-8 locale, bytes otherwise */
};

/* The length of the whole entry against "(min,max)"; a max of 0 means no
   length check */
static int LengthFits(SoftFailure &f, const Entry &e, unsigned long min, unsigned long max)
{
    if (max != 0 && (e.length < min || e.length > max)) {
        f.kind = 3;
        f.code = 2;
        f.number = min == max ? 44 : 42;
        f.min = (int)min;
        f.max = (int)max;
        return SOFT;
    }
    return GO_ON;
}

/* A number item in range is satisfied: the check completes at a "|" or
   the end, or goes on at an "&" */
static int Satisfied(Check &c)
{
    return SkipSatisfied(c) ? 0 : GO_ON;
}

/* "A", "a", "p": letters and digits, letters, printable characters (and
   the extra ones) to the end of the entry, then the length */
static int RuleClass(Check &c, SoftFailure &f, const Entry &e)
{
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
            return SOFT;
        }
        c.Accept((char)ch);
    }
    return LengthFits(f, e, min, max);
}

/* "!(value)": the whole entry must not be the value */
static int RuleForbidden(Check &c, SoftFailure &, const Entry &)
{
    int r = CheckForbidden(c);
    return r >= 0 ? r : GO_ON;
}

/* "L(min,max)" and "t(min,max)": the length of the whole entry; a "t"
   without "(" is a forbidden value */
static int RuleLength(Check &c, SoftFailure &f, const Entry &e)
{
    if (*c.pp == 't' && c.pp[1] != '(')
        return RuleForbidden(c, f, e);
    unsigned long min, max;
    c.Step();
    ReadRange(c, min, max);
    return LengthFits(f, e, min, max);
}

/* The number at the entry position goes to the accepted prefix; the entry
   position moves past it and one more character */
static void AcceptNumber(Check &c, const char *end)
{
    for (const char *q = c.ep; q < end; q++)
        c.Accept(*q);
    c.ep = end;
    if (*c.ep)
        c.ep++;
}

/* "d(min,max)" modifiers: a decimal integer, every character a digit and
   not excluded */
static int RuleInteger(Check &c, SoftFailure &f, const Entry &)
{
    char *end;
    long long number = strtoll(c.ep, &end, 10);
    AcceptNumber(c, end);
    c.Step();
    unsigned long min = 0, max = 0;
    char excluded[CHARSET_SIZE];
    ReadRange(c, min, max);
    ReadModifiers(c, f.extra, excluded);
    for (const char *q = c.entry; *q; q++) {
        if (!isdigit((unsigned char)*q) || strchr(excluded, *q)) {
            Show(szInvalidDigit, *q);
            return 3;
        }
    }
    if (max == 0)
        return GO_ON;
    if (number < (long long)min || number > (long long)max) {
        ShowKept(pErrIntRange, 25, 1003, (int)min, (int)max);
        return 1;
    }
    return Satisfied(c);
}

/* "D(min,max)" modifiers: as "d" in extended precision */
static int RuleLongInteger(Check &c, SoftFailure &f, const Entry &)
{
    char *end;
    long double number = strtold(c.ep, &end);
    AcceptNumber(c, end);
    c.Step();
    /* extended-precision bounds "(%Lg,%Lg" */
    long double min = 0, max = 0;
    c.Step();
    min = strtold(c.pp, &end);
    if (end == c.pp)
        min = 0;
    c.pp = end;
    if (*c.pp == ',') {
        c.pp++;
        max = strtold(c.pp, &end);
        if (end == c.pp)
            max = 0;
        c.pp = end;
    }
    while (*c.pp && *c.pp != ')')
        c.pp++;
    c.Step();
    char excluded[CHARSET_SIZE];
    ReadModifiers(c, f.extra, excluded);
    for (const char *q = c.entry; *q; q++) {
        if (!isdigit((unsigned char)*q) || strchr(excluded, *q)) {
            Show(szInvalidNumChar, *q);
            return 3;
        }
    }
    if (max == 0)
        return GO_ON;
    if (number < min || number > max) {
        ShowKept(pErrLongRange, 25, 1024, min, max);
        return 1;
    }
    return Satisfied(c);
}

/* "x(min,max)": a hexadecimal number, no character check */
static int RuleHex(Check &c, SoftFailure &, const Entry &)
{
    char *end = (char *)c.ep;
    unsigned long long number = 0;
    const char *q = c.ep;
    while (*q == ' ' || *q == '\t')
        q++;
    if (isxdigit((unsigned char)*q) || *q == '-' || *q == '+')
        number = strtoull(c.ep, &end, 16);
    AcceptNumber(c, end);
    c.Step();
    unsigned long min, max;
    ReadRange(c, min, max);
    if (max == 0)
        return GO_ON;
    if (number < min || number > max) {
        ShowKept(pErrFloatRange, 25, 1004, (unsigned int)min, (unsigned int)max);
        return 1;
    }
    return Satisfied(c);
}

/* "f(min,max)": a decimal real, digits and one "." only */
static int RuleReal(Check &c, SoftFailure &, const Entry &)
{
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
    char *end;
    float number = strtof(c.ep, &end);
    if (end == c.ep)
        number = 0;
    AcceptNumber(c, end);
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
    if (max == 0)
        return GO_ON;
    if (number < min || number > max) {
        Show(szFloatRange, (double)min, (double)max);
        return 1;
    }
    return Satisfied(c);
}

/* Any other character: the next entry character must be it */
static int RuleLiteral(Check &c, SoftFailure &f, const Entry &)
{
    if (*c.ep == *c.pp) {
        c.Accept(*c.ep);
        c.ep++;
        c.pp++;
        return GO_ON;
    }
    f.kind = 1;
    f.code = 3;
    f.ch = (unsigned char)*c.ep;
    f.expected = (unsigned char)*c.pp;
    return SOFT;
}

static const struct {
    char letter;
    int (*check)(Check &, SoftFailure &, const Entry &);
} Rules[] = {
    {'A', RuleClass},   {'a', RuleClass},       {'p', RuleClass}, {'!', RuleForbidden},
    {'L', RuleLength},  {'t', RuleLength},      {'d', RuleInteger}, {'D', RuleLongInteger},
    {'x', RuleHex},     {'f', RuleReal},
};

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
    Entry e{strlen(c.entry)};
    if (Utf8Locale() && IsUtf8Text(c.entry)) {
        e.length = 0;
        for (const char *q = c.entry; *q; q++)
            if (((unsigned char)*q & 0xC0) != 0x80)
                e.length++;
    }
    SoftFailure f{};

    for (;;) {
        f.kind = 0;
        f.code = 0;

        /* the structure of the pattern: alternatives, conjuncts, blanks */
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
        default:
            break;
        }

        int (*check)(Check &, SoftFailure &, const Entry &) = RuleLiteral;
        for (const auto &rule : Rules)
            if (rule.letter == *c.pp)
                check = rule.check;
        int r = check(c, f, e);
        if (r == GO_ON)
            continue;
        if (r != SOFT)
            return r;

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
