/*
 * utils.cpp - pool strings, small string routines, token lists and path names.
 */
#include "utils.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

// Builds strings in the memory pool, searches and edits C strings, looks up words in delimited
// lists and cuts path names. Pool results go through PoolCopy or FormatExact, which hand an
// exhausted pool to SysError, while the path cutters each return a static buffer of their own that
// their next call overwrites. The search routines return pointers into the caller's text, not
// copies. SortTokens works on a pool copy that it gives back, and GetToolPath combines DirPart
// with SaveStr.
static char szCommon109[] = "Unable to allocate memory";
char *common_109 = szCommon109;

/* ------------------------------------------------------------------------
 * Pool strings
 * ------------------------------------------------------------------------ */

/* Pool copy of the first n characters of text; ends the process when the
   pool is exhausted. */
static char *PoolCopy(const char *text, size_t n)
{
    // The limit keeps the int size from overflowing: the largest n let through, 0x7ffffffe, asks
    // for 0x7fffffff bytes with the terminator.
    if (n >= 0x7fffffffu)
        SysError("%s", common_109);
    char *s = (char *)GetMem((int)n + 1);
    if (!s)
        SysError("%s", common_109);
    memcpy(s, text, n);
    s[n] = '\0';
    return s;
}

/* Formats into a new pool string of exactly the needed size (for results
   that do not fit a scratch area). */
static char *FormatExact(const char *format, va_list ap, int n)
{
    if (n < 0 || n >= 0x7fffffff)
        SysError("%s", common_109);
    char *s = (char *)GetMem(n + 1);
    if (!s)
        SysError("%s", common_109);
    vsnprintf(s, (size_t)n + 1, format, ap);
    return s;
}

// Formats into a pool scratch area first, because the length is only known afterwards, then keeps
// a copy of exactly that length.
char *SaveStr(const char *format, ...)
{
    int L = (int)strlen(format);
    // At least 4096 bytes more than the format itself: a format of 10 characters gets 8192 bytes,
    // one of 5000 gets 12288.
    int scratchSize = (L / 4096 + 2) * 4096;
    char *scratch = (char *)GetMem(scratchSize);
    if (!scratch)
        SysError("%s", common_109);

    va_list ap, again;
    va_start(ap, format);
    // The first vsnprintf uses up ap, so a second pass in FormatExact needs a copy taken before
    // it.
    va_copy(again, ap);
    int n = vsnprintf(scratch, (size_t)scratchSize, format, ap);
    va_end(ap);

    char *s;
    // A formatting error yields an empty string, not NULL. Since n leaves out the terminator, n
    // equal to scratchSize already means a cut text and takes the exact route.
    if (n < 0)
        s = PoolCopy("", 0);
    else if (n < scratchSize)
        s = PoolCopy(scratch, (size_t)n);
    else
        s = FormatExact(format, again, n);     /* too long for the scratch area */
    va_end(again);
    PutMem(scratch);
    return s;
}

// Works like SaveStr but with a scratch area on the stack, so each call needs 64 KB of stack; a
// NULL format gives NULL.
char *SaveStr__(const char *format, ...)
{
    if (!format)
        return NULL;
    char scratch[65536];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(scratch, sizeof scratch, format, ap);
    va_end(ap);

    char *s;
    if (n < 0)
        s = PoolCopy("", 0);
    else if ((size_t)n < sizeof scratch)
        s = PoolCopy(scratch, (size_t)n);
    else
        s = FormatExact(format, again, n);
    va_end(again);
    return s;
}

// Copies the text as it is, so percent signs in it are harmless, unlike in SaveStr. The text must
// not be NULL.
char *SaveStr_(const char *text)
{
    return PoolCopy(text, strlen(text));
}

/* ------------------------------------------------------------------------
 * String routines
 * ------------------------------------------------------------------------ */

int StrLen(const char *text)
{
    return (int)strlen(text);
}

// Differs from strstr in that an empty pattern finds nothing instead of matching at the start.
char *StrStr(const char *text, const char *pattern)
{
    if (!text || !pattern || !*pattern)
        return NULL;
    for (const char *t = text; *t; t++) {
        if (*t != *pattern)
            continue;
        const char *a = t, *b = pattern;
        while (*b && *a == *b) {
            a++;
            b++;
        }
        if (!*b)
            return (char *)t;
        if (!*a)
            return NULL;    /* the text ended: no later position can match */
    }
    return NULL;
}

char *StrCaseStr(const char *text, const char *pattern)
{
    if (!text || !pattern || !*pattern)
        return NULL;
    // The cast matters throughout: toupper is undefined for the negative values that bytes above
    // 0x7F have where char is signed.
    int first = toupper((unsigned char)*pattern);
    for (const char *t = text; *t; t++) {
        if (toupper((unsigned char)*t) != first)
            continue;
        const char *a = t, *b = pattern;
        while (*b && toupper((unsigned char)*a) == toupper((unsigned char)*b)) {
            a++;
            b++;
        }
        if (!*b)
            return (char *)t;
        if (!*a)
            return NULL;
    }
    return NULL;
}

// Finds the first c that is not escaped by a backslash: for ";" in "a\;b;c" the result points at
// offset 4, not 2. The backslash test comes first, so a backslash itself can never be found; nor
// can the terminator, unlike with strchr.
char *StrChr(const char *text, int c)
{
    for (const char *t = text; *t; t++) {
        if (*t == '\\') {
            if (!t[1])
                return NULL;      /* a final backslash ends the search */
            t++;                  /* skip the escaped character */
            continue;
        }
        if (*t == (char)c)
            return (char *)t;
    }
    return NULL;
}

// Occurrences count from 1, and backslashes have no special meaning here.
char *StrNChr(const char *text, int c, int n)
{
    if (!text || n < 1)
        return NULL;
    int count = 0;
    for (const char *t = text; *t; t++) {
        if (*t == (char)c && ++count == n)
            return (char *)t;
    }
    return NULL;
}

char *StrNStr(const char *text, const char *pattern, int n)
{
    if (!text || !*text || !pattern || n < 1)
        return NULL;
    const char *hit = strstr(text, pattern);
    while (hit && --n > 0) {
        if (!*hit)
            return NULL;          /* an empty pattern at the end: nothing beyond */
        // Going on one character after the last hit lets matches overlap: the second "aa" in "aaa"
        // is at offset 1.
        hit = strstr(hit + 1, pattern);
    }
    return (char *)hit;
}

// Sorts in place by selection: each round moves the smallest remaining token from the copy to the
// result. Tokens are split by StrChr, so an escaped delimiter stays inside its token. "b,a" first
// yields "a" plus an added comma, then "b,", and "a,b," is cut to the original three characters.
void SortTokens(char *list, char delimiter, int ignoreCase)
{
    if (!list)
        return;
    size_t origLen = strlen(list);

    /* Leading delimiters stay where they are. */
    char *out = list;
    // The second test stops at the end of the text when the delimiter is the NUL character.
    while (*out == delimiter && *out)
        out++;
    char *copy = SaveStr_(out);
    std::string result;

    while (*copy) {
        /* Find the smallest token, compared with its following delimiter. */
        char *best = NULL;
        size_t bestLen = 0;         /* token plus delimiter */
        int bestHasDelim = 0;
        for (char *t = copy; *t;) {
            char *e = StrChr(t, delimiter);
            size_t tokLen = e ? (size_t)(e - t) : strlen(t);
            size_t candLen = tokLen + (e ? 1 : 0);
            // The comparison is strict, so on a tie the token that came first is taken first.
            if (!best ||
                (ignoreCase ? strncasecmp(t, best, candLen) : strncmp(t, best, candLen)) < 0) {
                best = t;
                bestLen = candLen;
                bestHasDelim = e != NULL;
            }
            if (!e)
                break;
            t = e + 1;
        }
        result.append(best, bestLen);
        // Closes the gap, terminator included. At least one character goes each round, which is
        // what ends the outer loop.
        memmove(best, best + bestLen, strlen(best + bestLen) + 1);
        if (!bestHasDelim && *copy)
            result.push_back(delimiter);
    }
    PutMem(copy);

    /* The sorted list never grows past the original text: an unterminated
       last token that sorted to the front would add one delimiter at the end,
       which is left off. */
    size_t room = origLen - (size_t)(out - list);
    if (result.size() > room)
        result.resize(room);
    memcpy(out, result.data(), result.size());
    out[result.size()] = '\0';
}

// Both directions allow overlapping areas: memmove copes with them, and the reversal reads from a
// temporary copy, so dst may equal src.
void SetVarContent(void *dst, const void *src, int len, int reverse)
{
    if (!dst || !src || len <= 0)
        return;
    if (!reverse) {
        memmove(dst, src, (size_t)len);
        return;
    }
    std::vector<unsigned char> tmp((const unsigned char *)src,
                                   (const unsigned char *)src + len);
    unsigned char *d = (unsigned char *)dst;
    for (int i = 0; i < len; i++)
        d[i] = tmp[(size_t)(len - 1 - i)];
}

// Unit codes are 0 for inches, 1 for centimetres and 2 for points: 144 points to centimetres is
// 144 / 72 * 2.54 = 5.08. Equal or unknown codes return the value unchanged.
float CvtFloatFormat(float value, int from, int to)
{
    long double v = value;
    const long double cm = 2.54, pt = 72.0;
    if (from == 1 && to == 0)
        v = v / cm;
    else if (from == 2 && to == 0)
        v = v / pt;
    else if (from == 0 && to == 1)
        v = v * cm;
    else if (from == 2 && to == 1)
        v = v / pt * cm;
    else if (from == 0 && to == 2)
        v = v * pt;
    else if (from == 1 && to == 2)
        v = v / cm * pt;
    return (float)v;
}

// Edits in place; w never overtakes r, so no unread character is overwritten. A doubled backslash
// loses both characters. The text must not be NULL.
char *StripAllBackslashes(char *text)
{
    char *w = text;
    for (char *r = text; *r; r++) {
        if (*r != '\\')
            *w++ = *r;
    }
    *w = '\0';
    return text;
}

char *StripNonPrint(char *text, int flag)
{
    (void)flag;     /* line feeds and carriage returns go in any case */
    if (!text)
        return NULL;
    char *w = text;
    for (char *r = text; *r; r++) {
        // isprint follows the current locale; in the "C" locale all bytes above 0x7F are dropped,
        // and UTF-8 letters with them.
        if (isprint((unsigned char)*r))
            *w++ = *r;
    }
    *w = '\0';
    return text;
}

// If either argument is a NaN the comparison is false and b is returned.
double MaxD(double a, double b)
{
    return a > b ? a : b;
}

/* ------------------------------------------------------------------------
 * Token lists
 * ------------------------------------------------------------------------ */

int FindToken(const char *word, const char *list)
{
    if (!word || !list || !*list)
        return 0;
    // The list names its own delimiter by its first character. In ";a;bc;" the word "bc" is framed
    // as ";bc;", found at offset 2, and the two delimiters up to there make its position 2.
    // Framing keeps "b" from matching inside "bc".
    char d = list[0];
    size_t wl = strlen(word);
    if (wl + 2 > TOKEN_FRAME_MAX)
        return 0;                       /* cannot be framed: never found */
    char framed[TOKEN_FRAME_MAX + 1];
    framed[0] = d;
    memcpy(framed + 1, word, wl);
    framed[wl + 1] = d;
    framed[wl + 2] = '\0';

    const char *match = StrStr(list, framed);
    if (!match) {
        /* The last word of a list that does not end with its delimiter. */
        const char *last = strrchr(list, d);
        if (last && strcmp(last + 1, word) == 0)
            match = last;
    }
    if (!match)
        return 0;
    int count = 0;
    for (const char *p = list; p <= match; p++) {
        if (*p == d)
            count++;
    }
    return count;
}

// Ignores case and needs no framing: it tries the word after each delimiter, and the number of
// delimiters passed is the position.
int FindTokenC(const char *word, const char *list)
{
    if (!word || !list || !*list)
        return 0;
    char d = list[0];
    size_t wl = strlen(word);
    if (wl + 2 > TOKEN_FRAME_MAX)
        return 0;
    int count = 0;
    for (const char *p = list; *p; p++) {
        if (*p != d)
            continue;
        count++;
        if (strncasecmp(p + 1, word, wl) == 0) {
            // Reading this far is within the string, since the wl characters before it have just
            // matched and none was the terminator.
            char next = p[1 + wl];
            if (next == d || next == '\0')
                return count;
        }
    }
    return 0;
}

// Here the list has no leading delimiter: "bc" in "a,bc" is at 2. A leading delimiter would count
// as an empty first item and shift the positions.
int FindTokenWithDelim(const char *list, const char *word, char delimiter)
{
    if (!list || !word)
        return 0;
    size_t wl = strlen(word);
    int pos = 1;
    const char *item = list;
    for (;;) {
        const char *e = strchr(item, delimiter);
        size_t il = e ? (size_t)(e - item) : strlen(item);
        if (il == wl && strncmp(item, word, wl) == 0)
            return pos;
        // With a NUL delimiter strchr finds the terminator itself, and stepping past it would
        // leave the string.
        if (!e || delimiter == '\0')
            return 0;
        item = e + 1;
        pos++;
    }
}

/* ------------------------------------------------------------------------
 * Path names
 * ------------------------------------------------------------------------ */

/* Copies a result into a static buffer of size max + 1, cutting it. */
static char *PutResult(char *buf, size_t max, const char *text, size_t len)
{
    // The cut is silent and counts bytes, so it can split a multi-byte character.
    if (len > max)
        len = max;
    memcpy(buf, text, len);
    buf[len] = '\0';
    return buf;
}

/* Last piece of a path split at runs of "/", or the path itself when it has
   no piece.  Sets *hasPiece. */
static std::string LastPiece(const char *path, int *hasPiece)
{
    const char *end = path + strlen(path);
    const char *e = end;
    // Trailing slashes do not count: "/usr/lib//" gives "lib". An empty path or one of slashes
    // alone has no piece.
    while (e > path && e[-1] == '/')
        e--;
    if (e == path) {
        *hasPiece = 0;
        return std::string(path);
    }
    const char *s = e;
    while (s > path && s[-1] != '/')
        s--;
    *hasPiece = 1;
    return std::string(s, (size_t)(e - s));
}

/* Directory part of a path, following StripFn's rules. */
static std::string DirPart(const char *path)
{
    if (!path || !*path)
        return ".";
    // Unlike LastPiece, a trailing slash counts here: "a/b/" gives "a/b".
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

/* Length of a name without its extension (cut at the first "." that follows
   a character other than "."). */
static size_t ExtCut(const std::string &name)
{
    // Starting at 1 keeps a leading dot from counting as an extension: ".profile" stays whole,
    // while "a.tar.gz" is cut to "a".
    for (size_t i = 1; i < name.size(); i++) {
        if (name[i] == '.' && name[i - 1] != '.')
            return i;
    }
    return name.size();
}

char *StripPath(const char *path)
{
    static char buf[STRIP_NAME_MAX + 1];
    if (!path)
        return PutResult(buf, STRIP_NAME_MAX, "", 0);
    int has;
    std::string s = LastPiece(path, &has);
    return PutResult(buf, STRIP_NAME_MAX, s.data(), s.size());
}

char *StripFn(const char *path)
{
    static char buf[STRIP_DIR_MAX + 1];
    std::string s = DirPart(path);
    return PutResult(buf, STRIP_DIR_MAX, s.data(), s.size());
}

// Expects a bare name; a dot in a directory part would be cut as well.
char *StripExt(const char *name)
{
    static char buf[STRIP_NAME_MAX + 1];
    std::string s = name ? name : "";
    return PutResult(buf, STRIP_NAME_MAX, s.data(), ExtCut(s));
}

// A NULL path gives an empty string, but an empty path or one of slashes alone gives NULL, so
// callers must check the result.
char *StripPathExt(const char *path)
{
    static char buf[STRIP_NAME_MAX + 1];
    if (!path)
        return PutResult(buf, STRIP_NAME_MAX, "", 0);
    int has;
    std::string s = LastPiece(path, &has);
    if (!has)
        return NULL;
    return PutResult(buf, STRIP_NAME_MAX, s.data(), ExtCut(s));
}

char *StripPathName(const char *path)
{
    static char buf[STRIP_NAME_MAX + 1];
    // The list lookup catches ".", ".." and also the empty path, which matches the empty word
    // after the last delimiter.
    if (!path || FindToken(path, ";.;..;"))
        return PutResult(buf, STRIP_NAME_MAX, "", 0);

    /* First piece: up to the first run of "/" after it. */
    const char *p = path;
    while (*p == '/')
        p++;
    const char *firstEnd = p;
    while (*firstEnd && *firstEnd != '/')
        firstEnd++;
    std::string first(p, (size_t)(firstEnd - p));
    if (first.empty())
        return PutResult(buf, STRIP_NAME_MAX, "", 0);

    /* The rest, split at "." one piece at a time. */
    const char *r = *firstEnd ? firstEnd + 1 : firstEnd;
    std::string taken;
    int any = 0;
    for (;;) {
        while (*r == '.')
            r++;
        if (!*r)
            break;
        const char *e = r;
        while (*e && *e != '.')
            e++;
        std::string piece(r, (size_t)(e - r));
        // A piece with a slash as its second character ends the walk and keeps what was taken
        // before: "src/x/y.c" stops at once and gives "src".
        if (piece.size() >= 2 && piece[1] == '/')
            break;
        taken = piece;
        any = 1;
        r = e;
    }
    const std::string &res = any ? taken : first;
    return PutResult(buf, STRIP_NAME_MAX, res.data(), res.size());
}

// Returns a pool string, unlike the static results above. With working directory "/home",
// "./bin/tool" gives "/home/bin"; a name without a slash gives the working directory, as PATH is
// not searched.
char *GetToolPath(const char *invocation)
{
    std::string d = DirPart(invocation);
    if (invocation && invocation[0] == '/')
        return SaveStr("%s", d.c_str());

    char cwd[512];
    if (!getcwd(cwd, sizeof cwd))
        return SaveStr("%s", d.c_str());     /* no working directory: stay relative */
    std::string w = cwd;
    if (d == ".")
        return SaveStr("%s", w.c_str());

    /* A relative directory: below the working directory ("./" prefixes are
       dropped, nothing else is normalised). */
    while (d.compare(0, 2, "./") == 0) {
        d.erase(0, 2);
        while (!d.empty() && d[0] == '/')
            d.erase(0, 1);
    }
    // Dropping the prefixes can leave nothing (".//tool") or a lone dot ("././tool"); both mean
    // the working directory.
    if (d.empty() || d == ".")
        return SaveStr("%s", w.c_str());
    // Only the root directory ends in a slash; this avoids "//bin".
    if (!w.empty() && w.back() == '/')
        return SaveStr("%s%s", w.c_str(), d.c_str());
    return SaveStr("%s/%s", w.c_str(), d.c_str());
}

// Returns the length in bytes, 1 to 4, of the first character, or 0 for NULL, the end of the text
// or a malformed sequence. A caller stepping through text must handle 0 itself, or it would not
// advance.
int Utf8CharLen(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    if (p == NULL || *p == '\0')
        return 0;
    unsigned char c = p[0];
    int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 could only encode values that fit one byte, and those above 0xF4
    // lie past U+10FFFF.
    if (n == 0 || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4))
        return 0;
    for (int i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)      /* a NUL stops here too */
            return 0;
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)))
        return 0;                       /* overlong, surrogate */
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)))
        return 0;                       /* overlong, past U+10FFFF */
    return n;
}
