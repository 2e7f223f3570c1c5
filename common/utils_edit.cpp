/*
 * utils_edit.cpp - line-oriented editing of text files in place.
 *
 * Each operation copies a file line by line into a temporary file next to
 * it, changing, inserting or dropping text on the way, and then replaces
 * the file by the copy.  For a base name B and an extension E the edited
 * file is "B.E" (or B when E is empty) and its copy "B.Eout" (or "B.out").
 * OpenIOFiles and ReplaceInputFile let a caller run its own copy loop with
 * the names "B.E" and "B.Eout" (or B and "Bout"), and GenName turns a
 * phrase into a capitalised identifier.
 *
 * Lines are read in pieces of at most 510 characters: a longer line counts
 * as several lines for matching and counting.
 *
 * The copy is created afresh (a stale copy or a link planted under its name
 * is removed first, and the new one is made exclusively, never through a
 * symbolic link), it takes the permission bits and, where allowed, the
 * owner of the edited file, and it replaces the edited file only when it
 * was written completely.
 */
#include "utils.h"
#include "state_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

/* pOut, the output stream shared with StoreMenu, is defined with the settings files */
char kavel_detail::Fn[128];
char FnOut[128];

namespace {

const size_t NameSize = 128;      /* file name buffers */
const int PieceSize = 510;        /* longest piece of a line read at once */
const size_t TemplateSize = 4096; /* insertion template buffer */
const size_t ReplaceSize = 128;   /* replacement sequence of FileChangeChar */

/* One piece of a line: up to 510 bytes, its line feed included. */
struct Piece {
    char Text[PieceSize + 1];
    size_t Len;
};

/* Read the next piece; false at the end of the file. */
bool ReadPiece(FILE *pFile, Piece &piece)
{
    piece.Len = 0;
    int ch;
    while (piece.Len < (size_t)PieceSize && (ch = getc(pFile)) != EOF) {
        piece.Text[piece.Len++] = (char)ch;
        if (ch == '\n')
            break;
    }
    piece.Text[piece.Len] = '\0';
    return piece.Len > 0;
}

/* First occurrence of the pattern in the piece, or NULL. */
const char *FindIn(const Piece &piece, const char *pPattern)
{
    size_t len = strlen(pPattern);
    if (len == 0)
        return piece.Text;
    if (len > piece.Len)
        return NULL;
    return (const char *)memmem(piece.Text, piece.Len, pPattern, len);
}

bool Contains(const Piece &piece, const char *pPattern)
{
    return FindIn(piece, pPattern) != NULL;
}

void Put(FILE *pOutFile, const char *pText, size_t len)
{
    if (len > 0)
        fwrite(pText, 1, len, pOutFile);
}

void PutPiece(FILE *pOutFile, const Piece &piece)
{
    Put(pOutFile, piece.Text, piece.Len);
}

/* The piece with the first occurrence (at pAt, len long) replaced. */
void PutReplaced(FILE *pOutFile, const Piece &piece, const char *pAt, size_t len, const char *pWith)
{
    size_t before = (size_t)(pAt - piece.Text);
    Put(pOutFile, piece.Text, before);
    Put(pOutFile, pWith, strlen(pWith));
    Put(pOutFile, pAt + len, piece.Len - before - len);
}

/* A character code read like "%i": decimal, 0x hexadecimal, 0 octal. */
bool ReadCode(const char *pText, long *pCode)
{
    if (pText == NULL)
        return false;
    int code;
    if (sscanf(pText, "%i", &code) != 1)
        return false;
    *pCode = code;
    return true;
}

/*
 * Whether the byte has the character code.  Codes from -128 to 255 name a
 * byte: 0 to 255 as unsigned values, -128 to -1 as signed ones.
 */
bool IsCode(char ch, long code)
{
    if (code < -128 || code > 255)
        return false;
    return (unsigned char)ch == (unsigned char)(code & 0xFF);
}

/* "B.E" (or B) and its copy "B.Eout" (or "B.out"); false when too long. */
bool MakeEditNames(const char *pBase, const char *pExt, std::string &in, std::string &out)
{
    if (pBase == NULL)
        pBase = "";
    if (pExt == NULL || *pExt == '\0') {
        in = pBase;
        out = std::string(pBase) + ".out";
    } else {
        in = std::string(pBase) + "." + pExt;
        out = in + "out";
    }
    return in.size() < NameSize && out.size() < NameSize;
}

/* Ends the process as an open at report level 2 does. */
[[noreturn]] void CannotOpen(const char *pName)
{
    SysError(common_115, pName);
    exit(1); /* not reached */
}

/*
 * Create the copy next to the edited file through the safe replacement of
 * utils_replace.cpp: any entry under the copy's name is removed first and
 * the copy is made exclusively, so that it is never written through a link
 * planted there; at the end it takes the edited file's mode (and owner and
 * group where the user may give them), is synced and renamed over the file.
 * Report level 2: a copy that cannot be made ends the process.
 */
FILE *OpenCopy(SafeReplace &r, const char *pName, const char *pEdited)
{
    int err = SafeReplaceBeginNamed(&r, pEdited, pName, SAFE_MODE_KEEP, 0666);
    if (err != 0) {
        errno = err;
        CannotOpen(pName);
    }
    FILE *pFile = SafeReplaceStream(&r);
    if (pFile == NULL) {
        int saved = errno;
        SafeReplaceAbort(&r);
        errno = saved;
        CannotOpen(pName);
    }
    return pFile;
}

/* Replace the edited file by its copy; 0, or -1 with errno when the copy
   was not written whole or could not be put in place (the file stays). */
int CommitCopy(SafeReplace &r)
{
    int err = SafeReplaceCommit(&r);
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}

/*
 * The copy loop of the editing family.  The line routine writes what
 * becomes of each piece; it returns false to stop the edit, in which case
 * the edited file stays as it was, its copy is removed and the result is 1.
 * Refuse stops the edit before the first line, an empty file included.
 * Otherwise the result is that of replacing the file (0 on success).
 */
typedef std::function<bool(const Piece &, FILE *)> LineFn;

int EditFile(const char *pBase, const char *pExt, const LineFn &fnLine, bool Refuse = false)
{
    std::string in, out;
    if (!MakeEditNames(pBase, pExt, in, out)) {
        errno = ENAMETOOLONG;
        CannotOpen(in.c_str());
    }
    FILE *pSource = OpenFile(NULL, in.c_str(), "r", 2);
    if (pSource == NULL)
        CannotOpen(in.c_str());
    SafeReplace r;
    FILE *pCopy = OpenCopy(r, out.c_str(), in.c_str());

    bool stopped = Refuse;
    Piece piece;
    while (!stopped && ReadPiece(pSource, piece)) {
        if (!fnLine(piece, pCopy)) {
            stopped = true;
            break;
        }
    }
    bool readOk = !ferror(pSource);
    fclose(pSource);

    if (stopped || !readOk) {
        /* an incomplete copy must not replace the file */
        SafeReplaceAbort(&r);
        return stopped ? 1 : -1;
    }
    return CommitCopy(r);
}

/*
 * The numbering template of FileInsert and FileSearchInsert.  "%s" with
 * digits gives the counter's start value and is removed from the caller's
 * text; "%#" with digits M makes the template numbered: it is written only
 * where the counter is at least M, with "%#M" replaced by the counter minus
 * M in five zero-padded digits.
 */
struct Numbering {
    std::string Text;       /* the template, at most 4095 characters */
    bool Numbered = false;
    size_t Pos = 0;         /* where "%#M" stands in Text */
    size_t Len = 0;         /* its length */
    long Skip = 0;          /* M */
    long Counter = 0;

    explicit Numbering(char *pTemplate)
    {
        if (pTemplate == NULL)
            return;
        for (char *p = strstr(pTemplate, "%s"); p != NULL; p = strstr(p + 1, "%s")) {
            if (!isdigit((unsigned char)p[2]))
                continue;
            char *pEnd = p + 2;
            while (isdigit((unsigned char)*pEnd))
                pEnd++;
            Counter = ReadNumber(p + 2);
            memmove(p, pEnd, strlen(pEnd) + 1);
            break;
        }
        Text.assign(pTemplate, strnlen(pTemplate, TemplateSize - 1));
        for (size_t at = Text.find("%#"); at != std::string::npos; at = Text.find("%#", at + 1)) {
            size_t end = at + 2;
            while (end < Text.size() && isdigit((unsigned char)Text[end]))
                end++;
            if (end == at + 2)
                continue;
            Numbered = true;
            Pos = at;
            Len = end - at;
            Skip = ReadNumber(Text.c_str() + at + 2);
            break;
        }
    }

    static long ReadNumber(const char *p)
    {
        long n = 0;
        for (; isdigit((unsigned char)*p); p++) {
            if (n < 100000000L)
                n = n * 10 + (*p - '0');
        }
        return n;
    }

    /* Write the template for the line at the current counter. */
    void Write(FILE *pOutFile) const
    {
        if (!Numbered) {
            Put(pOutFile, Text.data(), Text.size());
            return;
        }
        if (Counter < Skip)
            return;
        char number[32];
        snprintf(number, sizeof(number), "%05li", Counter - Skip);
        Put(pOutFile, Text.data(), Pos);
        Put(pOutFile, number, strlen(number));
        Put(pOutFile, Text.data() + Pos + Len, Text.size() - Pos - Len);
    }
};

const char *Safe(const char *p)
{
    return p != NULL ? p : "";
}

} // namespace

int FileChange(const char *pBase, const char *pExt, const char *pPattern, const char *pReplace)
{
    const char *pat = Safe(pPattern);
    const char *with = Safe(pReplace);
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        const char *pAt = FindIn(piece, pat);
        if (pAt != NULL)
            PutReplaced(pCopy, piece, pAt, strlen(pat), with);
        else
            PutPiece(pCopy, piece);
        return true;
    });
}

int FileChangeChar(const char *pBase, const char *pExt, const char *pCode, const char *pReplace)
{
    long code = 0;
    bool haveCode = ReadCode(pCode, &code);

    /* the replacement: codes read like "%i", separated by commas */
    std::string with;
    std::string codes = Safe(pReplace);
    size_t at = 0;
    while (at <= codes.size() && with.size() < ReplaceSize - 1) {
        size_t comma = codes.find(',', at);
        std::string one = codes.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        long c;
        if (ReadCode(one.c_str(), &c))
            with += (char)(c & 0xFF);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }

    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        for (size_t i = 0; i < piece.Len; i++) {
            if (haveCode && IsCode(piece.Text[i], code))
                Put(pCopy, with.data(), with.size());
            else
                putc(piece.Text[i], pCopy);
        }
        return true;
    });
}

int FileDel(const char *pBase, const char *pExt, int n, const char *pPattern)
{
    const char *pat = Safe(pPattern);
    long seen = 0;
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        const char *pAt = FindIn(piece, pat);
        if (pAt != NULL && ++seen > n)
            PutReplaced(pCopy, piece, pAt, strlen(pat), "");
        else
            PutPiece(pCopy, piece);
        return true;
    });
}

int FileDelLine(const char *pBase, const char *pExt, int n, const char *pPattern)
{
    const char *pat = Safe(pPattern);
    long seen = 0;
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        if (!(Contains(piece, pat) && ++seen > n))
            PutPiece(pCopy, piece);
        return true;
    });
}

int FileDelLinePair(const char *pBase, const char *pExt, int n, const char *pPattern,
                    const char *pEndPattern)
{
    const char *pat = Safe(pPattern);
    const char *endPat = Safe(pEndPattern);
    long seen = 0;
    long pending = 0; /* end lines still to drop */
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        if (Contains(piece, pat)) {
            if (++seen > n) {
                pending++;
                return true;
            }
        } else if (pending > 0 && Contains(piece, endPat)) {
            pending--;
            return true;
        }
        PutPiece(pCopy, piece);
        return true;
    });
}

int FileDelFormat(const char *pBase, const char *pExt, const char *pOperation, const char *pPattern)
{
    const char op = pOperation != NULL ? pOperation[0] : '\0';
    const char *pat = Safe(pPattern);
    long code = 0;
    bool haveCode = op == 'c' && ReadCode(pat, &code);
    const bool known = op == '\0' || op == 'a' || op == 'b' || op == 'c' || op == 'l';

    /* an unknown operation leaves the file as it was (result 1) */
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        if (op == 'c') {
            for (size_t i = 0; i < piece.Len; i++) {
                if (!(haveCode && IsCode(piece.Text[i], code)))
                    putc(piece.Text[i], pCopy);
            }
            return true;
        }
        const char *pAt = FindIn(piece, pat);
        if (pAt == NULL) {
            PutPiece(pCopy, piece);
            return true;
        }
        size_t before = (size_t)(pAt - piece.Text);
        size_t len = strlen(pat);
        switch (op) {
        case '\0':
            PutReplaced(pCopy, piece, pAt, len, "");
            break;
        case 'a':
            Put(pCopy, piece.Text, before + len);
            putc('\n', pCopy);
            break;
        case 'b':
            Put(pCopy, pAt, piece.Len - before);
            break;
        case 'l':
            break;
        }
        return true;
    }, !known);
}

int FileInsert(const char *pBase, const char *pExt, char *pTemplate)
{
    Numbering tmpl(pTemplate);
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        tmpl.Write(pCopy);
        PutPiece(pCopy, piece);
        tmpl.Counter++;
        return true;
    });
}

int FileSearchInsert(const char *pBase, const char *pExt, char *pTemplate, const char *pPattern)
{
    Numbering tmpl(pTemplate);
    const char *pat = Safe(pPattern);
    return EditFile(pBase, pExt, [&](const Piece &piece, FILE *pCopy) {
        if (Contains(piece, pat)) {
            tmpl.Write(pCopy);
            PutPiece(pCopy, piece);
            tmpl.Counter++;
        } else {
            PutPiece(pCopy, piece);
        }
        return true;
    });
}

/* The copy of OpenIOFiles, replaced by ReplaceInputFile. */
static SafeReplace IoCopy = {-1, AT_FDCWD, NULL, 0, 0, "", ""};

FILE *OpenIOFiles(const char *pBase, const char *pExt)
{
    const char *base = Safe(pBase);
    std::string in = (pExt == NULL || *pExt == '\0') ? std::string(base) : std::string(base) + "." + pExt;
    std::string out = in + "out";
    if (in.size() >= NameSize || out.size() >= NameSize) {
        errno = ENAMETOOLONG;
        CannotOpen(in.c_str());
    }
    if (pOut != NULL && pOut == IoCopy.pStream) {
        SafeReplaceAbort(&IoCopy);      /* a copy loop left unfinished */
    } else if (pOut != NULL) {
        fclose(pOut);
    }
    pOut = NULL;
    snprintf(Fn, sizeof(Fn), "%s", in.c_str());
    snprintf(FnOut, sizeof(FnOut), "%s", out.c_str());
    snprintf(InputFileName, sizeof(InputFileName), "%s", Fn);
    pIn = OpenFile(pIn, Fn, "r", 2);
    if (pIn == NULL)
        CannotOpen(Fn);
    FileStatus = 0;
    pOut = OpenCopy(IoCopy, FnOut, Fn);
    return pOut;
}

int ReplaceInputFile(void)
{
    if (pIn != NULL) {
        fclose(pIn);
        pIn = NULL;
        FileStatus = 1;
    }
    if (pOut == NULL || pOut != IoCopy.pStream) {
        errno = EBADF;
        return -1;
    }
    pOut = NULL;                /* the stream belongs to IoCopy */
    return CommitCopy(IoCopy);
}

char *GenName(const char *pPhrase)
{
    static char name[256];
    size_t len = 0;
    const char *p = Safe(pPhrase);
    while (*p != '\0' && !isalpha((unsigned char)*p))
        p++;
    while (*p != '\0' && len < sizeof(name) - 1) {
        if (!isalnum((unsigned char)*p)) {
            p++;
            continue;
        }
        name[len++] = (char)toupper((unsigned char)*p++);
        while (isalnum((unsigned char)*p) && len < sizeof(name) - 1)
            name[len++] = (char)tolower((unsigned char)*p++);
    }
    name[len] = '\0';
    return name;
}
