/*
 * TextMenu_screen.cpp - the screen layer of the text menu engine.
 *
 * The full-screen pick lists compose a whole screen in a character image
 * (ScreenImage) and copy it to the terminal in one pass (Refresh).  This
 * file holds the image, the operations that write into it, the refresh
 * pass, the boxed message window (Overlay), a test pattern, and the three
 * terminal operations the layer rests on: learning the terminal's size,
 * clearing it and moving the cursor.  The terminal operations take their
 * sequences and the terminal's size from the terminal database (see
 * TextMenu_term.cpp), with the ANSI (VT100) sequences for a terminal type
 * it does not know; a dumb terminal, or output that is not a terminal,
 * gets no sequences at all and plain lines instead.
 *
 * Every write into the image is bounded by the image: text and areas that
 * run past the last cell are cut there.  Cells are never NUL, since Refresh
 * prints rows as text.
 */
#include "TextMenu.h"
#include "MemMgr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>


char CurLineBuf[4096];
char *pCurLine = CurLineBuf;

/* Largest width kept for an image: one row must fit in CurLineBuf. */
static const int MaxImageCols = (int)sizeof(CurLineBuf) - 1;
/* Largest height kept for an image (keeps Cols x Rows well inside an int). */
static const int MaxImageRows = 4096;

/* ---- terminal operations ---------------------------------------------- */

/* A positive decimal number from the environment variable, else 0. */
static int EnvSize(const char *pName)
{
    const char *pValue = getenv(pName);
    if (pValue == NULL || *pValue == '\0')
        return 0;
    char *pEnd = NULL;
    long n = strtol(pValue, &pEnd, 10);
    if (pEnd == pValue || *pEnd != '\0' || n <= 0 || n > 100000)
        return 0;
    return (int)n;
}

/*
 * The terminal's size: from the terminal on standard output (TIOCGWINSZ),
 * else from LINES and COLUMNS, else 80 x 24.  Each dimension falls back on
 * its own.
 */
static void LearnTermSize(int *pCols, int *pRows, int *pFd)
{
    int cols = 0, rows = 0, fd = -1;
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
        fd = STDOUT_FILENO;
    }
    if (cols <= 0)
        cols = EnvSize("COLUMNS");
    if (rows <= 0)
        rows = EnvSize("LINES");
    int dbCols = 0, dbRows = 0;
    if ((cols <= 0 || rows <= 0) && TermDatabaseSize(&dbCols, &dbRows)) {
        if (cols <= 0)
            cols = dbCols;
        if (rows <= 0)
            rows = dbRows;
    }
    if (cols <= 0)
        cols = 80;
    if (rows <= 0)
        rows = 24;
    if (cols > MaxImageCols)
        cols = MaxImageCols;
    if (rows > MaxImageRows)
        rows = MaxImageRows;
    *pCols = cols;
    *pRows = rows;
    *pFd = fd;
}

ScreenImage *GetTermInfo(ScreenImage *pImage)
{
    int cols, rows, fd;
    LearnTermSize(&cols, &rows, &fd);

    if (pImage == NULL) {
        pImage = (ScreenImage *)GetMem((int)sizeof(ScreenImage));
        if (pImage == NULL)
            return NULL;
        pImage->CurY = 1;
    }
    pImage->TermFd = fd;
    if (pImage->pCells == NULL || pImage->Cols != cols || pImage->Rows != rows) {
        char *pCells = (char *)GetMem(cols * rows);
        if (pCells == NULL) {
            /* keep the old image when there is one; it stays consistent */
            return pImage->pCells != NULL ? pImage : NULL;
        }
        PutMem(pImage->pCells);
        pImage->pCells = pCells;
        pImage->Cols = cols;
        pImage->Rows = rows;
    }
    memset(pImage->pCells, ' ', (size_t)pImage->Cols * (size_t)pImage->Rows);
    return pImage;
}

int GetTermSize(int *pCols, int *pRows)
{
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0
        || ws.ws_col == 0 || ws.ws_row == 0)
        return 0;
    if (pCols != NULL)
        *pCols = ws.ws_col;
    if (pRows != NULL)
        *pRows = ws.ws_row;
    return 1;
}

const char *TermClearString(void)
{
    if (!isatty(STDOUT_FILENO))
        return "";
    return TermClearSequence();
}

/* Output that takes no control sequences: not a terminal, or one of type
   "dumb".  Screens are then printed as plain lines, like the menus. */
static bool PlainOutput(void)
{
    if (!isatty(STDOUT_FILENO))
        return true;
    const char *pTerm = getenv("TERM");
    return pTerm != NULL && strcmp(pTerm, "dumb") == 0;
}

void ClearScreen(ScreenImage *pImage)
{
    if (pImage != NULL && pImage->pCells != NULL)
        memset(pImage->pCells, ' ', (size_t)pImage->Cols * (size_t)pImage->Rows);
    if (PlainOutput()) {
        /* a new screen starts on a line of its own */
        fputs("\n", stdout);
        fflush(stdout);
        return;
    }
    /* the terminal's clear: cursor home, then the whole display erased */
    fputs(TermClearSequence(), stdout);
    fflush(stdout);
}

void MoveCursor(ScreenImage *pImage, int x, int y)
{
    (void)pImage;
    if (PlainOutput())
        return;
    fputs(TermMoveSequence(x, y), stdout);
    fflush(stdout);
}

/* ---- writing into the image ------------------------------------------- */

void SetPosition(ScreenImage *pImage, int x, int y)
{
    if (pImage == NULL)
        return;
    pImage->CurX = x;
    pImage->CurY = y;
}

ScreenImage *SetOvlInfo(ScreenImage *pImage, int x, int y, int w, int h)
{
    if (pImage == NULL)
        return NULL;
    pImage->OvlX = x;
    pImage->OvlY = y;
    pImage->OvlW = w;
    pImage->OvlH = h;
    return pImage;
}

static long CellCount(const ScreenImage *pImage)
{
    if (pImage == NULL || pImage->pCells == NULL || pImage->Cols <= 0 || pImage->Rows <= 0)
        return 0;
    return (long)pImage->Cols * (long)pImage->Rows;
}

void WriteString(ScreenImage *pImage, const char *pFormat, ...)
{
    long total = CellCount(pImage);
    if (total == 0 || pFormat == NULL)
        return;

    if (pImage->CurY > pImage->Rows || pImage->CurY <= 0)
        pImage->CurY = 1;
    if (pImage->CurX > pImage->Cols || pImage->CurX <= 0)
        pImage->CurX = 0;

    char text[512];
    va_list ap;
    va_start(ap, pFormat);
    int n = vsnprintf(text, sizeof(text), pFormat, ap);
    va_end(ap);
    if (n <= 0)
        return;

    long cell = (long)(pImage->CurY - 1) * pImage->Cols + pImage->CurX;
    /* an embedded NUL ends the text: cells never become NUL */
    for (const char *p = text; *p != '\0' && cell < total; p++, cell++)
        pImage->pCells[cell] = *p;
}

void FillArea(ScreenImage *pImage, int x, int y, int w, int h, int c)
{
    long total = CellCount(pImage);
    if (total == 0)
        return;
    char fill = (char)c;
    if (fill == '\0')
        fill = ' ';
    for (int row = 0; row < h; row++) {
        long first = (long)(y + row) * pImage->Cols + x;
        for (int col = 0; col < w; col++) {
            long cell = first + col;
            if (cell >= total)
                return;
            if (cell >= 0)
                pImage->pCells[cell] = fill;
        }
    }
}

void NumberScreen(ScreenImage *pImage)
{
    long total = CellCount(pImage);
    long count = total < 1920 ? total : 1920;
    for (long k = 0; k < count; k++)
        pImage->pCells[k] = (char)('0' + k % 10);
}

/* ---- refresh ------------------------------------------------------------ */

/* Print what the line buffer holds and start it again. */
static void FlushCurLine(void)
{
    size_t len = (size_t)(pCurLine - CurLineBuf);
    if (len > 0)
        fwrite(CurLineBuf, 1, len, stdout);
    pCurLine = CurLineBuf;
    *pCurLine = '\0';
}

/* The image as plain lines: each row without its trailing blanks, a run of
   empty rows as one, the last row (the prompt) without a line end */
static void RefreshPlain(ScreenImage *pImage)
{
    long total = CellCount(pImage);
    long cell = 0;
    std::string out;
    bool blank = false;
    for (int row = 0; total > 0 && row < pImage->Rows; row++) {
        std::string line;
        for (int col = 0; col < pImage->Cols && cell < total; col++) {
            char ch = pImage->pCells[cell++];
            if (ch == '\n')
                break;
            line += ch != '\0' ? ch : ' ';
        }
        size_t end = line.find_last_not_of(' ');
        if (row == pImage->Rows - 1) {
            /* the prompt keeps the blank the answer follows */
            out += end == std::string::npos ? "" : line.substr(0, end + 1) + (end + 1 < line.size() ? " " : "");
            break;
        }
        line = end == std::string::npos ? "" : line.substr(0, end + 1);
        if (line.empty()) {
            if (!blank && !out.empty())
                out += "\n";
            blank = true;
            continue;
        }
        blank = false;
        out += line + "\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

int Refresh(ScreenImage *pImage)
{
    memset(CurLineBuf, 0, sizeof(CurLineBuf));
    pCurLine = CurLineBuf;
    if (PlainOutput()) {
        RefreshPlain(pImage);
        return 0;
    }

    long total = CellCount(pImage);
    long cell = 0;
    for (int row = 0; total > 0 && row < pImage->Rows; row++) {
        for (int col = 0; col < pImage->Cols && cell < total; col++) {
            long here = cell++;
            char ch = pImage->pCells[here];
            if (ch == '\n')
                break;
            if (here == total - 1)
                continue; /* the last cell: printing it would scroll */
            if (pCurLine >= CurLineBuf + sizeof(CurLineBuf) - 1)
                FlushCurLine();
            *pCurLine++ = ch != '\0' ? ch : ' ';
        }
        *pCurLine = '\0';
        FlushCurLine();
    }
    fflush(stdout);
    return 0;
}

/* ---- message box -------------------------------------------------------- */

static void PutStars(int n)
{
    for (int i = 0; i < n; i++)
        putchar('*');
}

ScreenImage *Overlay(ScreenImage *pImage, const char *pText, int Wait)
{
    if (pImage == NULL)
        return NULL;
    if (pText == NULL)
        pText = "";
    const int W = pImage->OvlW > 0 ? pImage->OvlW : 0;
    const int H = pImage->OvlH > 0 ? pImage->OvlH : 0;
    const int X = pImage->OvlX;
    const int Y = pImage->OvlY;
    const int savedX = pImage->CurX;
    const int savedY = pImage->CurY;

    MoveCursor(pImage, X, Y);

    const char *p = pText;
    int pressRow = -1;    /* row of "Press enter", when it is printed */
    int bottomRow = -1;   /* row of the bottom border */
    for (int i = 0; i <= H + 3; i++) {
        MoveCursor(pImage, X, Y + i);
        if (i == 0) {
            PutStars(W + 4);
            putchar('\n');
            continue;
        }
        if (i == bottomRow) {
            PutStars(W + 4);
            break;
        }
        if (i == pressRow) {
            static const char press[] = "* Press enter";
            fputs(press, stdout);
            for (int k = (int)sizeof(press) - 1; k < W + 3; k++)
                putchar(' ');
            putchar('*');
            continue;
        }
        /* a text row */
        fputs("* ", stdout);
        int k = 0;
        for (; k < W && *p != '\0' && *p != '\n'; k++)
            putchar(*p++);
        for (; k < W; k++)
            putchar(' ');
        fputs(" *", stdout);
        /* a line feed ends the row; one right behind a full row ends it too */
        if (*p == '\n')
            p++;
        if (*p == '\0') {
            /* the text ends in this row */
            if (Wait) {
                pressRow = i + 1;
                bottomRow = i + 2;
            } else {
                bottomRow = i + 1;
            }
        }
    }
    fflush(stdout);

    if (Wait) {
        int row = pressRow >= 0 && pressRow <= H + 3 ? pressRow : H + 3;
        MoveCursor(pImage, X + 15, Y + row);
        (void)getchar();
    }

    MoveCursor(pImage, savedX, savedY);
    return pImage;
}
