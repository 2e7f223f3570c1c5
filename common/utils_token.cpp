/*
 * utils_token.cpp - the tokenizer: one shared scan position, the in-place
 * and re-entrant variants, and the terminal line reader Gets.
 */
#include "utils.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Points into the caller's text, not a copy, so that text must stay alive and in place until the
// scan is over.
static char *szIn = NULL;           /* current scan position */
char *szTokenIn = NULL;
char GetTokenBuf[TOKEN_BUF_SIZE];
char chTokenDel = 0;

static int IsDelim(const char *delimiters, char c)
{
    // strchr also finds the terminating NUL of the set, so without the first test the end of the
    // text would count as a delimiter.
    return c != '\0' && delimiters && strchr(delimiters, c) != NULL;
}

/* Scans one token from *pos into buf (at most TOKEN_BUF_SIZE - 1 characters
   are stored; the rest of a longer token is consumed).  Returns the number
   of characters the token had; *endDelim gets the delimiter that ended it
   (0 when the text ended). */
static int ScanToken(char **pos, const char *delimiters, char *buf, char *endDelim)
{
    char *s = *pos;
    int len = 0, stored = 0;
    *endDelim = 0;
    while (*s) {
        char c = *s;
        // Tested before the delimiters, so an escaped delimiter is plain text: with "," as the
        // set, a\,b is the single token a,b.
        if (c == '\\') {
            if (!s[1]) {            /* a final backslash ends the text */
                s++;
                break;
            }
            c = s[1];
            s += 2;
            if (c == 'n')
                c = '\n';
            else if (c == 'r')
                c = '\r';
            else if (c == 't')
                c = '\t';
        } else if (IsDelim(delimiters, c)) {
            s++;
            // Set for skipped leading delimiters too: the text ",," yields no token but leaves ','
            // here, while *endDelim stays 0.
            chTokenDel = c;
            if (len == 0)
                continue;           /* leading delimiters are skipped */
            *endDelim = c;
            break;
        } else {
            s++;
        }
        // Only storing stops at the limit; len goes on counting, so the result can exceed what buf
        // holds.
        if (stored < TOKEN_BUF_SIZE - 1)
            buf[stored++] = c;
        len++;
    }
    buf[stored] = '\0';
    *pos = s;
    return len;
}

char *GetToken(const char *start, const char *delimiters)
{
    chTokenDel = 0;
    // NULL and TOKEN_LINE both continue from the shared position; any other start replaces it.
    if (start && start != TOKEN_LINE)
        szIn = (char *)start;
    if (!szIn) {
        GetTokenBuf[0] = '\0';
        return NULL;
    }
    char endDelim;
    int len = ScanToken(&szIn, delimiters, GetTokenBuf, &endDelim);
    // With TOKEN_LINE, NULL can mean the last token of a line or no token at all. A non-empty
    // GetTokenBuf tells the first case. This needs '\n' among the delimiters.
    if (start == TOKEN_LINE && len > 0 && endDelim == '\n')
        return NULL;                /* token kept in GetTokenBuf */
    szTokenIn = szIn;
    return len > 0 ? GetTokenBuf : NULL;
}

// Cuts tokens out of the text itself by writing NULs over delimiters, so the text must be
// writable. Backslashes stay in the token: a\,b,c split at "," gives a\,b and then c.
char *GetTokenParse(char *start, const char *delimiters)
{
    chTokenDel = 0;
    if (start && start != TOKEN_LINE)
        szIn = start;
    if (!szIn)
        return NULL;
    char *tok = szIn;
    int len = 0;
    while (*szIn) {
        if (*szIn == '\\') {
            /* The backslash only makes the next character ordinary. */
            szIn++;
            len++;
            if (!*szIn)
                break;
            szIn++;
            len++;
            continue;
        }
        if (IsDelim(delimiters, *szIn)) {
            chTokenDel = *szIn;
            *szIn++ = '\0';
            // Nothing collected yet means a leading delimiter, so the token's start moves past it.
            if (len == 0) {
                tok = szIn;
                continue;
            }
            break;
        }
        szIn++;
        len++;
    }
    szTokenIn = szIn;
    return len > 0 ? tok : NULL;
}

// Keeps the position in *cursor and the token in buffer, which must hold TOKEN_BUF_SIZE bytes
// because ScanToken fills it up to that limit. chTokenDel is still the shared one.
char *GetTokenD(const char *start, const char *delimiters, const char **cursor,
                char *buffer)
{
    chTokenDel = 0;
    if (!cursor || !buffer)
        return NULL;
    if (start && start != TOKEN_LINE)
        *cursor = start;
    if (!*cursor) {
        buffer[0] = '\0';
        return NULL;
    }
    char *pos = (char *)*cursor;
    char endDelim;
    int len = ScanToken(&pos, delimiters, buffer, &endDelim);
    *cursor = pos;
    if (start == TOKEN_LINE && len > 0 && endDelim == '\n')
        return NULL;
    return len > 0 ? buffer : NULL;
}

// Reads and drops the first n - 1 tokens, stopping early with NULL when the text runs out. An n
// below 2 gives the first token, and the shared position ends up after the last token read.
char *GetTokenN(const char *start, const char *delimiters, int n)
{
    char *t = GetToken(start, delimiters);
    while (n > 1 && t) {
        t = GetToken(NULL, delimiters);
        n--;
    }
    return t;
}

int GetTokenCount(const char *start, const char *delimiters)
{
    // Counting runs GetToken, which changes all four shared values, so they are saved here and put
    // back; a scan in progress can continue afterwards.
    char *savedIn = szIn, *savedTokenIn = szTokenIn;
    char savedDel = chTokenDel;
    char savedBuf[TOKEN_BUF_SIZE];
    memcpy(savedBuf, GetTokenBuf, sizeof savedBuf);

    int count = 0;
    if (GetToken(start, delimiters)) {
        count = 1;
        while (GetToken(NULL, delimiters))
            count++;
    }

    szIn = savedIn;
    szTokenIn = savedTokenIn;
    chTokenDel = savedDel;
    memcpy(GetTokenBuf, savedBuf, sizeof savedBuf);
    return count;
}

// Splits in place with its own pointer, leaving the shared scan alone, and gives backslashes no
// special meaning. Runs of delimiters count as one: "a,,b" gives a and b. Once the array is full,
// the text after the last token stays unsplit.
int ParseStr(char *text, const char *delimiters, char **array, int capacity)
{
    if (!array || capacity <= 0)
        return 0;
    for (int i = 0; i < capacity; i++)
        array[i] = NULL;
    if (!text)
        return 0;
    int n = 0;
    char *p = text;
    while (*p && n < capacity) {
        while (IsDelim(delimiters, *p))
            p++;
        if (!*p)
            break;
        array[n++] = p;
        while (*p && !IsDelim(delimiters, *p))
            p++;
        if (*p)
            *p++ = '\0';
    }
    return n;
}

// Sets both positions, so the next GetToken with a NULL start reads from text.
void SetTokenBuf(const char *text)
{
    szIn = (char *)text;
    szTokenIn = (char *)text;
}

char *GetTokenBufInput(void)
{
    return szIn;
}

char *SkipSpace(const char *text)
{
    if (!text)
        return NULL;
    // The cast matters because isspace is undefined for negative values other than EOF, which a
    // signed char could give.
    while (*text && isspace((unsigned char)*text))
        text++;
    return (char *)text;
}

// Drops the newline, so an empty line gives "" and only the end of input gives NULL. The rest of a
// line longer than size - 1 characters stays in stdin for the next call.
char *Gets(char *buffer, int size)
{
    if (!buffer || size <= 0)
        return NULL;
    buffer[0] = '\0';
    int n = 0;
    while (n < size - 1) {
        int c = getchar();
        // A last line without a newline is still returned; NULL comes only when nothing was read
        // before the end.
        if (c == EOF) {
            buffer[n] = '\0';
            return n ? buffer : NULL;
        }
        if (c == '\n')
            break;
        buffer[n++] = (char)c;
    }
    buffer[n] = '\0';
    return buffer;
}
