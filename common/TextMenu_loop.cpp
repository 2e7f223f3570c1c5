/*
 * TextMenu_loop.cpp - menu display and the selection loop: printing a menu
 * with its values, reading a selection and carrying it out, submenus, the
 * leave dialogue, help and storing settings.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "HelpTty.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "SysCmd.h"
#include "TextMenu.h"
#include "utils.h"
#include "state_internal.h"

char *pOption = NULL;
const char *pTtyHtmlName = NULL;
const char *pTtyHtmlData = NULL;
const char *pTtyHtmlTitle = "Help";

#define SCREEN_COLS 80
#define CELL_BUF_SIZE 256

/* Command table row of "clear" */
#define COMMAND_CLEAR 7

static const char szSettingsPrompt[] = "Enter the settings file name: ";
static const char szDefaultSettings[] = ".settings";

unsigned long MenuChangeCount = 0;

/* The notice line(s) of the next drawing */
static std::string gNotice;

/* Paging of the menu being drawn: the page asked for and the pages the last
   drawing had (1 when everything fitted) */
static int gPage = 0;
static int gPages = 1;

void MenuNotice(const char *pFormat, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, pFormat);
    vsnprintf(text, sizeof(text), pFormat, ap);
    va_end(ap);
    /* a refusal names what it refuses; a value or the system's text may
       hold anything, so the whole text is made safe to print */
    std::string safe;
    for (const char *p = text; *p; p++) {
        const char *nl = strchr(p, '\n');
        std::string part(p, nl ? (size_t)(nl - p) : strlen(p));
        safe += ShowText(part.c_str());
        if (nl == NULL)
            break;
        safe += '\n';
        p = nl;
    }
    while (!safe.empty() && safe.back() == '\n')
        safe.pop_back();
    size_t first = safe.find_first_not_of('\n');
    if (first == std::string::npos)
        return;
    if (!gNotice.empty())
        gNotice += '\n';
    gNotice += safe.substr(first);
}

/* ---- texts -------------------------------------------------------------- */

int IsUtf8Text(const char *pText)
{
    for (const char *p = pText; p != NULL && *p;) {
        int n = Utf8CharLen(p);
        if (n == 0)
            return 0;
        p += n;
    }
    return 1;
}

/* Bytes of the whole UTF-8 character at p, 0 when none begins there */
static size_t CharBytes(const unsigned char *p)
{
    char one[5] = {0, 0, 0, 0, 0};
    size_t n = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == 0)
            return 0;
        one[i] = (char)p[i];
    }
    return n > 0 && IsUtf8Text(one) ? n : 0;
}

const char *ShowText(const char *pText)
{
    static std::string shown;
    shown.clear();
    const unsigned char *p = (const unsigned char *)(pText ? pText : "");
    while (*p) {
        size_t n = CharBytes(p);
        if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) {
            /* a C1 control (U+0080 to U+009F): some terminals obey it */
            char hex[8];
            snprintf(hex, sizeof(hex), "\\u%04X", p[1]);
            shown += hex;
            p += 2;
            continue;
        }
        if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F))) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", *p);
            shown += hex;
            p++;
            continue;
        }
        shown.append((const char *)p, n);
        p += n;
    }
    return shown.c_str();
}

size_t Utf8Fit(const char *pText, size_t Max)
{
    size_t len = strlen(pText);
    if (len <= Max)
        return len;
    size_t n = Max;
    /* step back over continuation bytes to the start of a character */
    while (n > 0 && ((unsigned char)pText[n] & 0xC0) == 0x80)
        n--;
    return n;
}

/* The columns a character takes on the terminal (wcwidth, read in a UTF-8
   locale whatever the process's own locale is); 1 for one it does not
   know */
static int CharColumns(unsigned long cp)
{
    if (cp < 0x80)
        return cp < 0x20 || cp == 0x7F ? 0 : 1;
    static locale_t utf8 = (locale_t)0;
    static bool tried = false;
    if (!tried) {
        tried = true;
        utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        if (utf8 == (locale_t)0)
            utf8 = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", (locale_t)0);
    }
    if (utf8 == (locale_t)0)
        return 1;
    locale_t old = uselocale(utf8);
    int w = wcwidth((wchar_t)cp);
    uselocale(old);
    return w < 0 ? 1 : w;
}

/* One character of a typed text as the screen shows it: its bytes, how
   it is drawn (control characters as ^X, C1 controls and bytes that are
   no character escaped) and its width in columns */
struct ShownChar {
    size_t bytes;
    std::string shown;
    int width;
};

static ShownChar ShowChar(const std::string &text, size_t at)
{
    const unsigned char *p = (const unsigned char *)text.data() + at;
    size_t left = text.size() - at;
    unsigned char c = p[0];
    if (c < 0x20 || c == 0x7F) {
        std::string s = "^";
        s += (char)(c ^ 0x40);
        return {1, s, 2};
    }
    if (c < 0x80)
        return {1, std::string(1, (char)c), 1};
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    unsigned long cp = 0;
    bool whole = n > 0 && n <= left;
    if (whole) {
        cp = c & (0x7F >> n);
        for (size_t i = 1; i < n; i++) {
            if ((p[i] & 0xC0) != 0x80) {
                whole = false;
                break;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
    }
    if (whole) {
        std::string one((const char *)p, n);
        whole = IsUtf8Text(one.c_str()) != 0;
    }
    char hex[16];
    if (!whole) {
        snprintf(hex, sizeof(hex), "\\x%02X", c);
        return {1, hex, 4};
    }
    if (cp >= 0x80 && cp <= 0x9F) {
        snprintf(hex, sizeof(hex), "\\u%04lX", cp);
        return {n, hex, 6};
    }
    return {n, std::string((const char *)p, n), CharColumns(cp)};
}

/* The columns a text takes on the terminal */
static int TextWidth(const char *p, size_t len)
{
    const std::string text(p, len);
    int w = 0;
    for (size_t i = 0; i < text.size();) {
        ShownChar s = ShowChar(text, i);
        w += s.width;
        i += s.bytes;
    }
    return w;
}

int MenuTextColumns(const char *pText)
{
    return pText != NULL ? TextWidth(pText, strlen(pText)) : 0;
}

/* The terminal lines a text takes at a width (a line feed starts a line) */
static int DisplayLines(const std::string &text, int cols)
{
    if (cols <= 0)
        cols = SCREEN_COLS;
    int lines = 0;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        int w = TextWidth(text.data() + start, end - start);
        lines += w == 0 ? 1 : (w + cols - 1) / cols;
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

/* A text wrapped at blanks so that no line is wider than cols */
static std::string WrapWords(const std::string &text, int cols)
{
    std::string out;
    size_t lineStart = 0;      /* in out */
    size_t lastBlank = std::string::npos;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        out += c;
        if (c == '\n') {
            lineStart = out.size();
            lastBlank = std::string::npos;
            continue;
        }
        if (c == ' ')
            lastBlank = out.size() - 1;
        int w = TextWidth(out.data() + lineStart, out.size() - lineStart);
        if (w > cols && lastBlank != std::string::npos && lastBlank > lineStart) {
            out[lastBlank] = '\n';
            lineStart = lastBlank + 1;
            lastBlank = std::string::npos;
        }
    }
    return out;
}

static void Add(std::string &out, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
static void Add(std::string &out, const char *pFormat, ...)
{
    char text[CELL_BUF_SIZE * 4];
    va_list ap;
    va_start(ap, pFormat);
    int n = vsnprintf(text, sizeof(text), pFormat, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(text)) {
        out.append(text, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_start(ap, pFormat);
    vsnprintf(&big[0], big.size(), pFormat, ap);
    va_end(ap);
    out.append(big.data(), (size_t)n);
}

/* ---- reading a line ----------------------------------------------------- */

/*
 * On a terminal (standard input and output both), a line is edited here
 * with the terminal's echo and line mode off: the cursor moves with
 * Left/Right, Home/End and Ctrl-A/Ctrl-E, Delete and Backspace remove a
 * character, Ctrl-U the text before the cursor, Ctrl-K the text after it,
 * Ctrl-W the word before it, and Up/Down bring back the earlier lines of
 * this run.  The key sequences come from the terminal database, with the
 * usual ANSI sequences beside them.  The terminal's erase, kill,
 * word-erase and end-of-file characters keep their meaning.  The display
 * follows the characters' widths on the terminal (wcwidth), wraps with
 * the terminal's width and is drawn again after a resize (SIGWINCH) or a
 * stop and continue (SIGTSTP, SIGCONT).  The terminal's modes are put
 * back before the process stops or is ended by a signal, and after every
 * line.  A dumb terminal gets the editing at the end of the line only.
 * Other input is read as it comes, a line at a time.
 */

static volatile sig_atomic_t gRedraw = 0;
static volatile sig_atomic_t gEditing = 0;
static struct termios gSavedModes;
static struct termios gEditModes;

/* The text of the prompt being answered, drawn again with the typed text */
static std::string gPromptShown;
/* What was typed at a menu or pick prompt when a redraw interrupted it,
   and where its cursor was */
static std::string gPending;
static size_t gPendingCursor = std::string::npos;
/* The text a prompt starts with (the current value of an entry) */
static std::string gPrefill;
/* The column of the terminal where the next line read begins; -1 when the
   last line of gPromptShown tells it */
static int gInputColumn = -1;
/* The last line read, with every byte typed (NUL bytes too) */
static std::string gLastLine;
/* The last line came from the line editor (a terminal) */
static bool gLastEdited = false;
/* The lines of this run, for Up and Down */
static std::vector<std::string> gHistory;
/* MenuChangeCount when the values were last applied or stored */
static unsigned long gKeptCount = 0;
static bool gAskingToLeave = false;

void SetMenuInputColumn(int Col)
{
    gInputColumn = Col;
}

static void RedrawHandler(int)
{
    int e = errno;
    if (gEditing)
        tcsetattr(STDIN_FILENO, TCSANOW, &gEditModes);
    gRedraw = 1;
    errno = e;
}

/* Stop or end with the terminal as it was; a stop continues editing */
static void ModesHandler(int sig)
{
    int e = errno;
    if (gEditing)
        tcsetattr(STDIN_FILENO, TCSANOW, &gSavedModes);
    struct sigaction dfl, mine;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    /* running again (after a stop) */
    sigprocmask(SIG_BLOCK, &set, NULL);
    sigaction(sig, &mine, NULL);
    if (gEditing)
        tcsetattr(STDIN_FILENO, TCSANOW, &gEditModes);
    gRedraw = 1;
    errno = e;
}

static void WriteOut(const std::string &text)
{
    fflush(stdout);
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= (size_t)w;
    }
}

/* Start of the character before byte offset at */
static size_t CharBefore(const std::string &text, size_t at)
{
    if (at == 0)
        return 0;
    size_t k = at - 1;
    while (k > 0 && ((unsigned char)text[k] & 0xC0) == 0x80 && at - k < 4)
        k--;
    /* a broken sequence counts byte by byte */
    if (ShowChar(text, k).bytes != at - k)
        return at - 1;
    return k;
}

/* The columns of a text as the terminal draws it (wrapping at cols): the
   place after it, from column start of row 0 */
static void Place(const std::string &text, size_t upto, int start, int cols, int &row, int &col)
{
    row = 0;
    col = start;
    for (size_t i = 0; i < upto;) {
        ShownChar s = ShowChar(text, i);
        if (col + s.width > cols && col > 0) {
            row++;
            col = 0;
        }
        col += s.width;
        if (col >= cols) {
            row += col / cols;
            col %= cols;
        }
        i += s.bytes;
    }
}

/* The text as it is drawn */
static std::string EchoOf(const std::string &text, int start = 0, int cols = 0)
{
    std::string out;
    int col = start;
    for (size_t i = 0; i < text.size();) {
        ShownChar s = ShowChar(text, i);
        if (cols > 0 && col + s.width > cols && col > 0) {
            /* a wide character that does not fit waits for the next row */
            out += std::string((size_t)(cols - col), ' ');
            col = 0;
        }
        out += s.shown;
        col += s.width;
        if (cols > 0 && col >= cols)
            col %= cols;
        i += s.bytes;
    }
    return out;
}

/* The key sequences the editor knows */
enum EditKey {
    KEY_NONE, KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN, KEY_HOME, KEY_END, KEY_DELETE
};

static EditKey KeyOf(const std::string &seq)
{
    static const struct {
        const char *cap;
        EditKey key;
    } caps[] = {{"kcub1", KEY_LEFT}, {"kcuf1", KEY_RIGHT}, {"kcuu1", KEY_UP}, {"kcud1", KEY_DOWN},
                {"khome", KEY_HOME}, {"kend", KEY_END},    {"kdch1", KEY_DELETE}};
    for (const auto &c : caps) {
        const char *s = TermKeySequence(c.cap);
        if (s != NULL && *s != '\0' && seq == s)
            return c.key;
    }
    static const struct {
        const char *seq;
        EditKey key;
    } ansi[] = {{"\033[D", KEY_LEFT},  {"\033OD", KEY_LEFT},  {"\033[C", KEY_RIGHT}, {"\033OC", KEY_RIGHT},
                {"\033[A", KEY_UP},    {"\033OA", KEY_UP},    {"\033[B", KEY_DOWN},  {"\033OB", KEY_DOWN},
                {"\033[H", KEY_HOME},  {"\033OH", KEY_HOME},  {"\033[1~", KEY_HOME}, {"\033[7~", KEY_HOME},
                {"\033[F", KEY_END},   {"\033OF", KEY_END},   {"\033[4~", KEY_END},  {"\033[8~", KEY_END},
                {"\033[3~", KEY_DELETE}};
    for (const auto &a : ansi)
        if (seq == a.seq)
            return a.key;
    return KEY_NONE;
}

/* Bytes typed while the editor waited for the terminal's answer, read
   before anything else */
static std::string gTypedAhead;

/* 1 when a byte can be read within ms milliseconds */
static bool ReadableWithin(int ms)
{
    if (!gTypedAhead.empty())
        return true;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(STDIN_FILENO + 1, &set, NULL, NULL, &tv) > 0;
}

/* One byte of input: typed ahead, else from the terminal */
static ssize_t ReadByte(unsigned char *pC)
{
    if (!gTypedAhead.empty()) {
        *pC = (unsigned char)gTypedAhead[0];
        gTypedAhead.erase(0, 1);
        return 1;
    }
    return read(STDIN_FILENO, pC, 1);
}

/* The column of the terminal's cursor, asked of the terminal (a cursor
   position report); -1 when it does not answer in time.  What is typed
   meanwhile is kept for the editor. */
static int AskCursorColumn(void)
{
    WriteOut("\033[6n");
    std::string got;
    fd_set set;
    for (;;) {
        FD_ZERO(&set);
        FD_SET(STDIN_FILENO, &set);
        struct timeval tv = {0, 300000};
        if (select(STDIN_FILENO + 1, &set, NULL, NULL, &tv) <= 0)
            break;
        unsigned char c;
        if (read(STDIN_FILENO, &c, 1) != 1)
            break;
        got += (char)c;
        size_t esc = got.rfind("\033[");
        if (c == 'R' && esc != std::string::npos) {
            int row = 0, col = 0;
            if (sscanf(got.c_str() + esc, "\033[%d;%dR", &row, &col) == 2 && col >= 1) {
                gTypedAhead += got.substr(0, esc);
                return col - 1;
            }
        }
        if (got.size() > 64)
            break;
    }
    gTypedAhead += got;
    return -1;
}

/* The rest of an escape sequence after ESC (read without waiting long: a
   lone ESC is a key of its own) */
static std::string ReadEscape(void)
{
    std::string seq = "\033";
    if (!ReadableWithin(60))
        return seq;
    unsigned char c;
    if (ReadByte(&c) != 1)
        return seq;
    seq += (char)c;
    if (c == 'O') {
        if (ReadableWithin(60) && ReadByte(&c) == 1)
            seq += (char)c;
        return seq;
    }
    if (c != '[')
        return seq;
    for (int k = 0; k < 16 && ReadableWithin(60) && ReadByte(&c) == 1; k++) {
        seq += (char)c;
        if (c >= 0x40 && c <= 0x7E)
            break;
    }
    return seq;
}

/* The line being edited and its place on the screen */
struct Editor {
    std::string text;
    size_t cursor = 0;   /* byte offset, at a character's start */
    int start = 0;       /* the column of row 0 where the text begins */
    int cols = 80;
    int row = 0;         /* where the terminal's cursor is, from row 0 */
    bool fancy = true;   /* the cursor can be moved on this terminal */
};

static int TermColumns(void)
{
    int cols = SCREEN_COLS, rows = 0;
    if (!GetTermSize(&cols, &rows) || cols <= 0)
        cols = SCREEN_COLS;
    return cols;
}

/* The column where input begins after a prompt text */
static int ColumnAfter(const std::string &shown, int cols)
{
    size_t nl = shown.rfind('\n');
    std::string last = nl == std::string::npos ? shown : shown.substr(nl + 1);
    int row, col;
    Place(last, last.size(), 0, cols, row, col);
    return col;
}

/* The whole text drawn again from its start, the cursor put in its place */
static void Render(Editor &e)
{
    std::string out;
    if (e.row > 0) {
        char up[32];
        snprintf(up, sizeof(up), "\033[%dA", e.row);
        out += up;
    }
    out += "\r";
    if (e.start > 0) {
        char right[32];
        snprintf(right, sizeof(right), "\033[%dC", e.start);
        out += right;
    }
    out += EchoOf(e.text, e.start, e.cols);
    int endRow, endCol;
    Place(e.text, e.text.size(), e.start, e.cols, endRow, endCol);
    if (endCol == 0 && endRow > 0)
        out += "\r\n";   /* out of the pending wrap at the last column */
    out += "\033[J";
    int curRow, curCol;
    Place(e.text, e.cursor, e.start, e.cols, curRow, curCol);
    if (endRow > curRow) {
        char up[32];
        snprintf(up, sizeof(up), "\033[%dA", endRow - curRow);
        out += up;
    }
    out += "\r";
    if (curCol > 0) {
        char right[32];
        snprintf(right, sizeof(right), "\033[%dC", curCol);
        out += right;
    }
    e.row = curRow;
    WriteOut(out);
}

/* Without cursor movement (a dumb terminal): the last character erased */
static void EraseLastPlain(Editor &e)
{
    if (e.text.empty())
        return;
    size_t from = CharBefore(e.text, e.text.size());
    ShownChar s = ShowChar(e.text, from);
    e.text.erase(from);
    e.cursor = e.text.size();
    std::string out;
    for (int k = 0; k < s.width; k++)
        out += "\b \b";
    WriteOut(out);
}

/* The text changed: shown again */
static void Changed(Editor &e, const std::string &before)
{
    if (e.fancy) {
        Render(e);
        return;
    }
    /* the plain way: take back what differs at the end, write the rest */
    size_t same = 0;
    while (same < before.size() && same < e.text.size() && before[same] == e.text[same])
        same++;
    while (same > 0 && same < before.size() && ((unsigned char)before[same] & 0xC0) == 0x80)
        same--;
    std::string now = e.text;
    e.text = before;
    while (e.text.size() > same)
        EraseLastPlain(e);
    e.text = now;
    e.cursor = e.text.size();
    WriteOut(EchoOf(e.text.substr(same)));
}

static const int ModesSignals[] = {SIGTSTP, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#define MODES_SIGNALS ((int)(sizeof(ModesSignals) / sizeof(ModesSignals[0])))

/* The result of EditLine for an end-of-file key on an empty line */
#define EDIT_EOF_KEY 100

static int EditLine(char *pBuffer, int Size, int Redraw)
{
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0)
        return -1;
    gSavedModes = modes;
    gEditModes = modes;
    gEditModes.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL);
    gEditModes.c_cc[VMIN] = 1;
    gEditModes.c_cc[VTIME] = 0;

    struct sigaction act, oldWinch, oldCont, oldModes[MODES_SIGNALS];
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  /* no restart: the wait ends */
    act.sa_handler = RedrawHandler;
    gRedraw = 0;
    sigaction(SIGWINCH, &act, &oldWinch);
    sigaction(SIGCONT, &act, &oldCont);
    act.sa_handler = ModesHandler;
    for (int k = 0; k < MODES_SIGNALS; k++) {
        sigaction(ModesSignals[k], NULL, &oldModes[k]);
        /* a signal the program ignores or handles itself is left to it */
        if (oldModes[k].sa_handler == SIG_DFL)
            sigaction(ModesSignals[k], &act, NULL);
    }
    gEditing = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &gEditModes);

    const char *pTerm = getenv("TERM");
    Editor e;
    e.fancy = !(pTerm != NULL && strcmp(pTerm, "dumb") == 0);
    e.cols = TermColumns();
    if (gInputColumn >= 0)
        e.start = gInputColumn % e.cols;
    else if (!gPromptShown.empty() || !e.fancy)
        e.start = ColumnAfter(gPromptShown, e.cols);
    else {
        /* a prompt drawn by other means: the terminal tells where it ends */
        int col = AskCursorColumn();
        e.start = col >= 0 ? col % e.cols : 0;
    }
    if (Redraw && !gPending.empty()) {
        e.text.swap(gPending);
        e.cursor = gPendingCursor <= e.text.size() ? gPendingCursor : e.text.size();
    } else {
        e.text = gPrefill;
        e.cursor = e.text.size();
    }
    gPending.clear();
    gPendingCursor = std::string::npos;
    if (!e.fancy)
        e.cursor = e.text.size();
    if (!e.text.empty()) {
        if (e.fancy)
            Render(e);
        else
            WriteOut(EchoOf(e.text));
    }
    size_t historyAt = gHistory.size();
    std::string editing;   /* the line being typed while Up/Down show others */

    const cc_t cErase = modes.c_cc[VERASE], cKill = modes.c_cc[VKILL];
    const cc_t cWerase = modes.c_cc[VWERASE], cEof = modes.c_cc[VEOF];
    auto is = [](unsigned char c, cc_t cc) { return cc != _POSIX_VDISABLE && c == cc; };
    int result = MENU_LINE_OK;
    for (;;) {
        if (gRedraw) {
            gRedraw = 0;
            if (Redraw) {
                gPending = e.text;
                gPendingCursor = e.cursor;
                result = MENU_LINE_REDRAW;
                break;
            }
            e.cols = TermColumns();
            WriteOut("\n" + gPromptShown);
            e.start = ColumnAfter(gPromptShown, e.cols);
            e.row = 0;
            if (e.fancy)
                Render(e);
            else
                WriteOut(EchoOf(e.text));
        }
        unsigned char c;
        ssize_t r = ReadByte(&c);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            /* a hang-up or a failing terminal ends the input */
            result = e.text.empty() ? MENU_LINE_EOF : MENU_LINE_OK;
            if (!e.text.empty())
                WriteOut("\n");
            break;
        }
        const std::string before = e.text;
        EditKey key = KEY_NONE;
        if (c == 0x1B) {
            key = KeyOf(ReadEscape());
            if (key == KEY_NONE)
                continue;   /* a sequence without a meaning here */
        }
        if (c == '\n' || c == '\r') {
            if (e.fancy) {
                e.cursor = e.text.size();
                Render(e);
            }
            WriteOut("\n");
            break;
        }
        if (is(c, cEof) && e.text.empty()) {
            result = EDIT_EOF_KEY;
            break;
        }
        if (is(c, cEof) || key == KEY_DELETE) {
            if (e.fancy && e.cursor < e.text.size()) {
                e.text.erase(e.cursor, ShowChar(e.text, e.cursor).bytes);
                Changed(e, before);
            }
            continue;
        }
        if (is(c, cErase) || c == 0x7F || c == '\b') {
            if (e.cursor > 0) {
                size_t from = CharBefore(e.text, e.cursor);
                e.text.erase(from, e.cursor - from);
                e.cursor = from;
                Changed(e, before);
            }
            continue;
        }
        if (is(c, cKill) || c == 0x15) {
            e.text.erase(0, e.cursor);
            e.cursor = 0;
            Changed(e, before);
            continue;
        }
        if (c == 0x0B) {   /* Ctrl-K */
            if (e.fancy) {
                e.text.erase(e.cursor);
                Changed(e, before);
            }
            continue;
        }
        if (is(c, cWerase) || c == 0x17) {
            size_t from = e.cursor;
            while (from > 0 && e.text[from - 1] == ' ')
                from--;
            while (from > 0 && e.text[from - 1] != ' ')
                from = CharBefore(e.text, from);
            e.text.erase(from, e.cursor - from);
            e.cursor = from;
            Changed(e, before);
            continue;
        }
        if (c == 0x01 || c == 0x05 || c == 0x02 || c == 0x06) {
            key = c == 0x01 ? KEY_HOME : c == 0x05 ? KEY_END : c == 0x02 ? KEY_LEFT : KEY_RIGHT;
        }
        if (key != KEY_NONE) {
            if (!e.fancy && key != KEY_UP && key != KEY_DOWN)
                continue;
            switch (key) {
            case KEY_LEFT:
                e.cursor = CharBefore(e.text, e.cursor);
                break;
            case KEY_RIGHT:
                if (e.cursor < e.text.size())
                    e.cursor += ShowChar(e.text, e.cursor).bytes;
                break;
            case KEY_HOME:
                e.cursor = 0;
                break;
            case KEY_END:
                e.cursor = e.text.size();
                break;
            case KEY_UP:
                if (historyAt == 0)
                    continue;
                if (historyAt == gHistory.size())
                    editing = e.text;
                e.text = gHistory[--historyAt];
                e.cursor = e.text.size();
                break;
            case KEY_DOWN:
                if (historyAt >= gHistory.size())
                    continue;
                historyAt++;
                e.text = historyAt == gHistory.size() ? editing : gHistory[historyAt];
                e.cursor = e.text.size();
                break;
            default:
                break;
            }
            Changed(e, before);
            continue;
        }
        /* anything else is text (a control character is refused where the
           line is used, with its name) */
        e.text.insert(e.cursor, 1, (char)c);
        e.cursor++;
        /* a UTF-8 character is drawn when it is whole */
        if (c >= 0x80) {
            size_t lead = e.cursor - 1;
            while (lead > 0 && e.cursor - lead < 4 && ((unsigned char)e.text[lead] & 0xC0) == 0x80)
                lead--;
            unsigned char l = (unsigned char)e.text[lead];
            size_t want = (l & 0xE0) == 0xC0 ? 2 : (l & 0xF0) == 0xE0 ? 3 : (l & 0xF8) == 0xF0 ? 4 : 1;
            if (e.cursor - lead < want && ReadableWithin(200))
                continue;
        }
        Changed(e, before);
    }

    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedModes);
    gEditing = 0;
    sigaction(SIGWINCH, &oldWinch, NULL);
    sigaction(SIGCONT, &oldCont, NULL);
    for (int k = 0; k < MODES_SIGNALS; k++)
        sigaction(ModesSignals[k], &oldModes[k], NULL);
    gRedraw = 0;

    if (result != MENU_LINE_OK)
        return result;
    if (!e.text.empty() && (gHistory.empty() || gHistory.back() != e.text))
        gHistory.push_back(e.text);
    gLastLine = e.text;
    gLastEdited = true;
    if (e.text.size() > (size_t)Size - 1)
        return MENU_LINE_TOOLONG;
    memcpy(pBuffer, e.text.data(), e.text.size());
    pBuffer[e.text.size()] = '\0';
    return MENU_LINE_OK;
}

/* Whether values were changed since they were last applied or stored */
static bool Unkept(void)
{
    return MenuChangeCount != gKeptCount;
}

static int LeaveUnsaved(void);

int ReadMenuLine(char *pBuffer, int Size, int Redraw)
{
    if (pBuffer == NULL || Size <= 0)
        return MENU_LINE_EOF;
    pBuffer[0] = '\0';
    gLastLine.clear();
    gLastEdited = false;

    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        for (;;) {
            fflush(stdout);
            const std::string prompt = gPromptShown;
            const int column = gInputColumn;
            int got = EditLine(pBuffer, Size, Redraw);
            if (got != EDIT_EOF_KEY) {
                gPrefill.clear();
                gInputColumn = -1;
                if (got >= 0)
                    return got;
                break;
            }
            /* Ctrl-D on an empty line: with changes that would be lost, the
               question of a quit item first */
            if (!Unkept() || gAskingToLeave) {
                gPrefill.clear();
                gInputColumn = -1;
                return MENU_LINE_EOF;
            }
            gAskingToLeave = true;
            const std::string prefill = gPrefill;
            gPrefill.clear();
            int leave = LeaveUnsaved();
            gAskingToLeave = false;
            if (leave)
                MenuEndOfInput();
            if (Redraw) {
                gInputColumn = -1;
                return MENU_LINE_REDRAW;
            }
            /* the same prompt again */
            gPromptShown = prompt;
            gInputColumn = column;
            gPrefill = prefill;
            WriteOut("\n" + prompt);
        }
    }
    gPrefill.clear();
    gInputColumn = -1;

    /* not a terminal: a line as it comes; the end of the input, a read
       error and a closed descriptor all end it */
    int n = 0;
    bool tooLong = false;
    int result = MENU_LINE_OK;
    for (;;) {
        errno = 0;
        int c = getchar();
        if (c == EOF) {
            if (ferror(stdin) && errno == EINTR) {
                clearerr(stdin);
                continue;
            }
            result = (n > 0 || tooLong) ? MENU_LINE_OK : MENU_LINE_EOF;
            break;
        }
        if (c == '\n')
            break;
        if (gLastLine.size() < (size_t)Size)
            gLastLine += (char)c;
        if (n < Size - 1)
            pBuffer[n++] = (char)c;
        else
            tooLong = true;
    }
    pBuffer[n] = '\0';
    if (tooLong && result == MENU_LINE_OK) {
        pBuffer[0] = '\0';
        gLastLine.clear();
        return MENU_LINE_TOOLONG;
    }
    return result;
}

int ReadPromptEdit(const char *pShown, const char *pInitial, char *pBuffer, int Size)
{
    /* on a terminal the prompt is wrapped at words, not where the
       terminal's width cuts it */
    std::string wrapped;
    if (pShown != NULL && isatty(STDOUT_FILENO)) {
        wrapped = WrapWords(pShown, TermColumns());
        pShown = wrapped.c_str();
    }
    gPromptShown = pShown ? pShown : "";
    /* only what the prompt's last lines need */
    if (gPromptShown.size() > 2048)
        gPromptShown.erase(0, gPromptShown.size() - 2048);
    while (!gPromptShown.empty() && gPromptShown[0] == '\n')
        gPromptShown.erase(0, 1);
    fputs(pShown ? pShown : "", stdout);
    fflush(stdout);
    gPrefill = pInitial ? pInitial : "";
    int got = ReadMenuLine(pBuffer, Size, 0);
    gPromptShown.clear();
    return got;
}

int ReadPromptLine(const char *pShown, char *pBuffer, int Size)
{
    return ReadPromptEdit(pShown, NULL, pBuffer, Size);
}

static void LineTooLong(int Size)
{
    MenuNotice("The line was longer than %d characters; it was not used.", Size - 1);
}

/* A yes/no question whose text is a format (the arguments follow) */
static int AskYN(const char *pQuestion, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, pQuestion);
    vsnprintf(text, sizeof(text), pQuestion, ap);
    va_end(ap);
    return PromptYN("%s", text);
}

/* A catalog text of set 25 as a new pool string (its id when missing) */
static char *Fetch25(int number)
{
    return NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, number);
}

/* Give back a fetched text (the shared "Error" text of a missing catalog
   belongs to the catalog) */
static void ReleaseText(char *p)
{
    if (p != NULL && p != pErrBuf)
        PutMem(p);
}

/* The n-th choice (1-based) of a pick item, or NULL */
static char *ChoiceOf(TextMenuItem *pItem, long n)
{
    if (pItem->pChoices == NULL || n < 1 || n > pItem->ChoiceCnt)
        return NULL;
    return GetTokenN(pItem->pChoices, ",", (int)n);
}

static const char *ChoiceText(const char *pChoice)
{
    if (pChoice[0] == CHOICE_SHOWN || pChoice[0] == CHOICE_HIDDEN)
        return pChoice + 1;
    return pChoice;
}

/* The label of a "~x label" item from its fourth character */
static const char *LetterLabel(const char *pText)
{
    size_t len = strlen(pText);
    return len >= 3 ? pText + 3 : "";
}

/* ---- drawing ------------------------------------------------------------ */

static TextMenuItem *RenderBar(std::string &out, TextMenuItem *pHead, int Kind, int *pIndex,
                               int *pNumber)
{
    int columns = pHead->Value.n > 0 ? (int)pHead->Value.n : 3;
    int width = SCREEN_COLS / columns;
    int position = 0;
    TextMenuItem *pLast = pHead;

    for (TextMenuItem *pItem = pHead + 1;
         pItem->pText != NULL && (Kind == ITEM_COLUMNBAR || pItem->Type == ITEM_TEXT);
         pItem++) {
        (*pIndex)++;
        pLast = pItem;

        int isRow = Kind == ITEM_COLUMNBAR ? pItem->Type == ITEM_COLUMNBAR
                                           : pItem->Type == ITEM_TEXT;
        if (isRow) {
            out += "\n";
            columns = pItem->Value.n > 0 ? (int)pItem->Value.n : 3;
            width = SCREEN_COLS / columns;
            position = 0;
            continue;
        }

        int length = (int)strlen(pItem->pText);
        if (position + length > SCREEN_COLS || (position != 0 && length > width - 5)) {
            out += "\n";
            position = 0;
        }
        int pad = width - (length + 5);
        if (pItem->State == STATE_HIDDEN)
            continue;

        char cell[CELL_BUF_SIZE];
        if (pItem->State == STATE_INACTIVE) {
            snprintf(cell, sizeof(cell), "    %s%*s", pItem->pText, pad > 0 ? pad : 0, " ");
        } else if (pItem->pText[0] == '~') {
            snprintf(cell, sizeof(cell), " %c) %s%*s ", pItem->pText[1],
                     LetterLabel(pItem->pText), pad + 2 > 0 ? pad + 2 : 0, " ");
        } else {
            int number = pItem->HotKey;
            if (number > 0)
                *pNumber = number;
            else
                number = *pNumber;
            snprintf(cell, sizeof(cell), "%2i) %s%*s", number, pItem->pText,
                     pad > 0 ? pad : 0, " ");
        }
        /* a cell holds width - 1 characters, the last one a blank */
        if (width >= 2 && (int)strlen(cell) > width - 1) {
            cell[width - 1] = '\0';
            cell[width - 2] = ' ';
        }
        out += cell;

        if (length > width - columns) {
            out += "\n";
            position = 0;
        } else {
            position += width;
        }
    }
    return pLast;
}

TextMenuItem *PrintMenuBarItem(TextMenuItem *pHead, int Kind, int *pIndex, int *pNumber)
{
    std::string out;
    TextMenuItem *pLast = RenderBar(out, pHead, Kind, pIndex, pNumber);
    fputs(out.c_str(), stdout);
    return pLast;
}

/* The value of an item with dot leaders; types 9 to 14 */
static void RenderValue(std::string &out, TextMenuItem *pItem, int Longest)
{
    for (int pos = pItem->TextLen; pos < Longest; pos++)
        out += '.';

    switch (pItem->Type) {
    case ITEM_NAME:
    case ITEM_STRING:
        /* a value may have been typed or loaded with anything in it */
        Add(out, " [%s]", ShowText(pItem->Value.psz ? pItem->Value.psz : ""));
        break;
    case ITEM_INT:
        Add(out, " [%i]", (int)pItem->Value.n);
        break;
    case ITEM_FLOAT:
        Add(out, " [%.3f]", (double)pItem->Value.f);
        break;
    case ITEM_PICKONE: {
        pItem->pCurChoice = ChoiceOf(pItem, pItem->Value.n + 1);
        if (pItem->pCurChoice == NULL || pItem->pCurChoice[0] == CHOICE_HIDDEN)
            out += " [ ]";
        else
            Add(out, " [%i. %s]", (int)pItem->Value.n + 1, ChoiceText(pItem->pCurChoice));
        break;
    }
    case ITEM_PICKMANY: {
        Nlssprintf(NlsBuf, pDrvCoreDB, 25, 270);
        out += NlsBuf;
        /* the chosen choices by their names (their numbers where a choice
           has no text), cut to a readable length */
        uint32_t mask = (uint32_t)pItem->Value.n;
        std::string names;
        for (int bit = 0; bit < 32 && mask > 0; bit++, mask >>= 1) {
            if (!(mask & 1))
                continue;
            if (!names.empty())
                names += ", ";
            char *pChoice = ChoiceOf(pItem, bit + 1);
            std::string name = pChoice ? ChoiceText(pChoice) : "";
            if (name.empty())
                name = std::to_string(bit + 1);
            names += name;
        }
        if (names.size() > 60)
            names = names.substr(0, Utf8Fit(names.c_str(), 57)) + "...";
        out += names;
        out += "]";
        break;
    }
    default:
        break;
    }
}

/* One printed item (or bar) of a menu: its text and whether a line end
   follows it */
struct MenuLine {
    std::string text;
    bool ends;
};

/* A text of set 25 with its English text when the catalog lacks it */
static std::string Text25(int number, const char *pEnglish)
{
    char *p = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 25, number);
    char id[32];
    snprintf(id, sizeof(id), "25_%d", number);
    std::string text = (p == NULL || p == pErrBuf || strcmp(p, id) == 0) ? pEnglish : p;
    ReleaseText(p);
    return text;
}

/* Formats a catalog text that must take exactly the given conversions ("s",
   "ss", "d"...); any other text falls back on the English one */
static bool SameConversions(const std::string &a, const char *want)
{
    std::string letters;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] != '%')
            continue;
        i++;
        if (i < a.size() && a[i] == '%')
            continue;
        while (i < a.size() && strchr("-+ #0123456789.", a[i]) != NULL)
            i++;
        if (i < a.size())
            letters += a[i];
    }
    return letters == want;
}

/* A text of set 25 that must take exactly the given conversions; the
   English text when the catalog lacks it or its text takes others */
static std::string Text25As(int number, const char *pEnglish, const char *want)
{
    std::string text = Text25(number, pEnglish);
    return SameConversions(text, want) ? text : pEnglish;
}

/* PrintMenu in its steps: the title, the items, the prompt, and on a
   terminal the layout that fits (everything, without blank lines, or a
   page at a time). */

/* The title as it stands under the cleared screen (the plain layout puts
   "\f\n" before it); empty without one */
static std::string MenuTitle(const TextMenu *pMenu, int TitleLen, int Width)
{
    const char *title = pMenu->pTitle ? pMenu->pTitle : "";
    std::string heading;
    switch (pMenu->TitleAlign) {
    case 0:
        Add(heading, "%s:\n\n", title);
        break;
    case 1:   /* centred: in 80 columns, on a terminal in its width */
        Add(heading, "%*s%s\n\n", TitleLen > Width ? 0 : (Width - TitleLen) / 2, "", title);
        break;
    case 2:
        Add(heading, "%*s%s\n\n", TitleLen >= Width ? 0 : Width - TitleLen, "", title);
        break;
    default:
        break;
    }
    return heading;
}

/* One printed line of each shown item (a bar is one line); *pCount gets
   the number of items walked */
static std::vector<MenuLine> MenuItems(TextMenu *pMenu, int Longest, int *pCount)
{
    TextMenuItem *pItems = pMenu->pItems;
    int lastNumber = 0;
    int i = 0;
    std::vector<MenuLine> lines;

    for (i = 0; pItems != NULL && pItems[i].pText != NULL; i++) {
        TextMenuItem *pItem = &pItems[i];
        MenuLine line{std::string(), false};

        switch (pItem->Type) {
        case ITEM_SUBMENU: {
            TextMenu *pSub = ValidateMenu(pMenu, i);
            if (pSub != NULL) {
                const char *subTitle = pSub->pTitle ? pSub->pTitle : "";
                if (pItem->pText[0] == '~')
                    Add(line.text, " %c) %s ", pItem->pText[1], subTitle);
                else {
                    Add(line.text, "%2i) %s ", pItem->HotKey, subTitle);
                    lastNumber = pItem->HotKey;
                }
                line.ends = true;
            }
            break;
        }
        case ITEM_COLUMNBAR:
        case ITEM_BREAKBAR: {
            TextMenuItem *pLast = RenderBar(line.text, pItem, pItem->Type, &i, &lastNumber);
            line.ends = pLast != pItem && pLast->State != STATE_HIDDEN;
            break;
        }
        case ITEM_TEXT:
            if (pItem->State != STATE_HIDDEN) {
                Add(line.text, "%s ", pItem->pText);
                line.ends = true;
            }
            break;
        default:
            if (pItem->State == STATE_HIDDEN)
                break;
            if (pItem->State == STATE_INACTIVE) {
                Add(line.text, "%*s  %s ", 2, " ", pItem->pText);
            } else if (pItem->pText[0] == '~') {
                Add(line.text, " %c) %s ", pItem->pText[1], LetterLabel(pItem->pText));
            } else {
                int number = pItem->HotKey;
                if (number > 0)
                    lastNumber = number;
                else
                    number = lastNumber;
                Add(line.text, "%2i) %s ", number, pItem->pText);
            }
            if (pItem->Type >= ITEM_PICKONE && pItem->Type <= ITEM_FLOAT)
                RenderValue(line.text, pItem, Longest);
            line.ends = true;
            break;
        }
        if (line.ends || !line.text.empty())
            lines.push_back(line);
    }
    *pCount = i;
    return lines;
}

/* The prompt (25_510) with the hints the menu's flags give */
struct MenuPrompt {
    std::string format = "%s%s%s";
    std::string store, help, exit;

    /* the prompt with more hints before the store hint (the page keys) */
    std::string Text(const std::string &Before) const
    {
        std::string t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Add(t, format.c_str(), (Before + store).c_str(), help.c_str(), exit.c_str());
#pragma GCC diagnostic pop
        return t;
    }
};

static MenuPrompt MenuPromptOf(const TextMenu *pMenu)
{
    MenuPrompt p;
    char *pPrompt = Fetch25(510);
    char *pStore = Fetch25(230);
    char *pHelp = Fetch25(231);
    char *pExit = Fetch25(232);
    if ((pMenu->Flags & (MENU_STOREASK | MENU_STOREEXIT)) && pStore)
        p.store = pStore;
    if ((pMenu->Flags & MENU_HELP) && pHelp)
        p.help = pHelp;
    if (!(pMenu->Flags & MENU_NORETURNEXIT) && pExit)
        p.exit = pExit;
    /* a catalog text is a format only with the three conversions it must
       have; one without any (a missing text shows its id) is printed as it
       stands */
    if (pPrompt != NULL && SameConversions(pPrompt, "sss")) {
        p.format = pPrompt;
    } else if (pPrompt != NULL && SameConversions(pPrompt, "")) {
        p.format.clear();
        for (const char *q = pPrompt; *q; q++) {
            p.format += *q;
            if (*q == '%' && q[1] == '%')
                p.format += *++q;
            else if (*q == '%')
                p.format += '%';
        }
    }
    ReleaseText(pPrompt);
    ReleaseText(pStore);
    ReleaseText(pHelp);
    ReleaseText(pExit);
    return p;
}

/* The items one after another, each followed by its line end (and by the
   blank line of a spaced menu) */
static std::string ItemText(const std::vector<MenuLine> &Lines, size_t From, size_t To, const char *pGap)
{
    std::string out;
    for (size_t k = From; k < To; k++) {
        out += Lines[k].text;
        if (Lines[k].ends)
            out += std::string("\n") + pGap;
    }
    return out;
}

/* What a terminal of cols x rows shows: the title and the prompt always;
   the items with their blank lines, without them, or a page at a time
   (gPage, gPages); a refusal that leaves no room for an item alone with
   the prompt; a terminal too small for one item says so */
static std::string MenuScreen(const std::string &Heading, const std::vector<MenuLine> &Lines, const char *pGap,
                              const std::string &Notice, const MenuPrompt &Prompt, int cols, int rows)
{
    const bool hasTitle = !Heading.empty();
    auto linesOf = [&](const MenuLine &l) { return DisplayLines(l.text, cols); };
    const std::string wrappedNotice = Notice.empty() ? "" : WrapWords(Notice, cols);
    const int noticeLines = Notice.empty() ? 0 : DisplayLines(wrappedNotice, cols) - 1;
    const int titleLines = hasTitle ? DisplayLines(Heading, cols) - 2 : 0;  /* without the blank */
    std::string prompt = WrapWords(Prompt.Text(""), cols);
    int promptLines = DisplayLines(prompt, cols);
    gPages = 1;

    /* the layout of the plain output (the screen is cleared instead of the
       form feed and line feed before the title): the title, a blank line,
       the items with blank lines between them unless single-spaced */
    int spaced = hasTitle ? titleLines + 1 : 0;
    for (const MenuLine &l : Lines)
        spaced += linesOf(l) + (l.ends && *pGap ? 1 : 0);
    spaced += noticeLines + promptLines;
    if (spaced <= rows) {
        gPage = 0;
        return Heading + ItemText(Lines, 0, Lines.size(), pGap) + wrappedNotice + prompt;
    }

    /* without the blank lines */
    int single = hasTitle ? titleLines + 1 : 0;
    for (const MenuLine &l : Lines)
        single += linesOf(l);
    const int withGap = single + 1 + noticeLines + promptLines;
    if (withGap <= rows || single + noticeLines + promptLines <= rows) {
        gPage = 0;
        return Heading + ItemText(Lines, 0, Lines.size(), "") + (withGap <= rows ? "\n" : "") + wrappedNotice
               + prompt;
    }

    /* a page at a time */
    const std::string pageKeys = Text25As(240, " or > and < for the next and previous page", "");
    const std::string pageLine = Text25As(241, "Page %d of %d", "dd");
    prompt = WrapWords(Prompt.Text(pageKeys), cols);
    promptLines = DisplayLines(prompt, cols);
    int room = rows - (hasTitle ? titleLines + 1 : 0) - noticeLines - promptLines - 1;
    const std::string titleOnly = hasTitle ? Heading.substr(0, Heading.size() - 1) : "";
    std::string head = Heading;
    if (room < 1 && hasTitle) {
        /* no blank line under the title on a very small screen */
        head = titleOnly;
        room++;
    }
    if (room < 1 && noticeLines > 0 && noticeLines + promptLines <= rows) {
        /* a refusal that leaves no room for an item is shown alone with
           the prompt this time: the items come back with the next drawing */
        bool title = hasTitle && noticeLines + promptLines + titleLines <= rows;
        return (title ? titleOnly : "") + wrappedNotice + prompt;
    }
    bool dropNotice = false;
    if (room < 1 && room + noticeLines >= 1) {
        /* the notice gives way to one item */
        room += noticeLines;
        dropNotice = true;
    }
    if (room < 1) {
        /* not even one item fits with the title and the prompt */
        std::string small = Text25As(206, "\nThe terminal is too small for this screen.\n", "");
        std::string size = Text25As(207, "The terminal has %d columns and %d lines.\n", "dd");
        std::string text;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Add(text, "%s", small.c_str());
        Add(text, size.c_str(), cols, rows);
#pragma GCC diagnostic pop
        size_t first = text.find_first_not_of('\n');
        text = first == std::string::npos ? "" : text.substr(first);
        gPage = 0;
        return WrapWords(text, cols) + ": ";
    }
    /* pages of whole items */
    std::vector<size_t> starts{0};
    int used = 0;
    for (size_t k = 0; k < Lines.size(); k++) {
        int n = linesOf(Lines[k]);
        if (used > 0 && used + n > room) {
            starts.push_back(k);
            used = 0;
        }
        used += n;
    }
    gPages = (int)starts.size();
    if (gPage >= gPages)
        gPage = gPages - 1;
    if (gPage < 0)
        gPage = 0;
    size_t from = starts[(size_t)gPage];
    size_t to = gPage + 1 < gPages ? starts[(size_t)gPage + 1] : Lines.size();
    int pageLines = 0;
    for (size_t k = from; k < to; k++)
        pageLines += linesOf(Lines[k]);
    /* an item longer than the room: the blank under the title goes */
    if (pageLines > room && hasTitle)
        head = titleOnly;
    char page[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(page, sizeof(page), pageLine.c_str(), gPage + 1, gPages);
#pragma GCC diagnostic pop
    return head + ItemText(Lines, from, to, "") + page + "\n" + (dropNotice ? "" : wrappedNotice) + prompt;
}

int PrintMenu(TextMenu *pMenu, int Longest, int TitleLen)
{
    int cols = SCREEN_COLS, rows = 0;
    const bool tty = GetTermSize(&cols, &rows) != 0;
    if (tty)
        fputs(TermClearString(), stdout);

    const std::string heading = MenuTitle(pMenu, TitleLen, tty ? cols : SCREEN_COLS);
    int count = 0;
    const std::vector<MenuLine> lines = MenuItems(pMenu, Longest, &count);
    const MenuPrompt prompt = MenuPromptOf(pMenu);
    const char *gap = (pMenu->Flags & MENU_SINGLESPACE) ? "" : "\n";
    std::string notice;
    notice.swap(gNotice);
    if (!notice.empty())
        notice += "\n";

    std::string out;
    if (!tty) {
        /* the plain layout of 80 columns */
        out = (heading.empty() ? "" : "\f\n" + heading) + ItemText(lines, 0, lines.size(), gap) + notice
              + prompt.Text("");
        gPages = 1;
    } else {
        out = MenuScreen(heading, lines, gap, notice, prompt, cols, rows);
        SetMenuInputColumn(ColumnAfter(out, cols));
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return count;
}

/* ---- selections --------------------------------------------------------- */

int StoreMenuFile(TextMenu *pMenu, const char *pPath)
{
    struct stat st;
    if (RefusedFileKind(pPath) != NULL)
        return stat(pPath, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    struct SafeReplace r;
    int rc = SafeReplaceBegin(&r, pPath, SAFE_MODE_KEEP, 0666);
    if (rc != 0)
        return rc;
    FILE *pStream = SafeReplaceStream(&r);
    if (pStream == NULL) {
        rc = errno != 0 ? errno : EIO;
        SafeReplaceAbort(&r);
        return rc;
    }
    FILE *pSaved = pOut;
    pOut = pStream;
    StoreMenu(pMenu);
    pOut = pSaved;
    return SafeReplaceCommit(&r);
}

/* Store the settings of a menu; the outcome is the notice of the next
   drawing.  1 when stored. */
static int StoreSettings(TextMenu *pMenu, const char *pPath)
{
    int rc = StoreMenuFile(pMenu, pPath);
    if (rc != 0) {
        MenuNotice("ERROR: can't write the settings file %s: %s", pPath, strerror(rc));
        return 0;
    }
    MenuNotice("Settings stored in %s", pPath);
    return 1;
}

/* The name typed at the store prompt as a path: relative names are taken
   from the working directory.  Empty with a notice when it is refused. */
static std::string SettingsPath(const char *pName)
{
    size_t len = strlen(pName);
    if (len == 0) {
        MenuNotice("No file name was given; nothing was stored.");
        return "";
    }
    if (len > 255) {
        MenuNotice("The file name has %zu characters; at most 255 are allowed. Nothing was stored.", len);
        return "";
    }
    if (!IsUtf8Text(pName)) {
        MenuNotice("The file name \"%s\" is not valid text; nothing was stored.", pName);
        return "";
    }
    for (const char *p = pName; *p; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7F) {
            MenuNotice("The file name \"%s\" holds a control character; nothing was stored.", pName);
            return "";
        }
    }
    if (pName[len - 1] == '/') {
        MenuNotice("\"%s\" names a directory, not a file; nothing was stored.", pName);
        return "";
    }
    if (pName[0] == '/')
        return pName;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == NULL) {
        MenuNotice("ERROR: can't find the working directory for %s: %s", pName, strerror(errno));
        return "";
    }
    std::string path = cwd;
    if (path.empty() || path.back() != '/')
        path += "/";
    path += pName;
    return path;
}

/* The settings file name asked for and checked; empty when refused */
static std::string AskSettingsPath(void)
{
    int got = ReadPromptLine(szSettingsPrompt, LineBuf, LINEBUF_SIZE);
    if (got == MENU_LINE_EOF)
        return "";
    if (got == MENU_LINE_TOOLONG) {
        LineTooLong(LINEBUF_SIZE);
        return "";
    }
    std::string name(LineBuf);
    return SettingsPath(name.c_str());
}

/* The help could not be shown: the viewer's message stays until Return (on
   a terminal), and the reason is the notice of the next drawing */
static void HelpFailed(void)
{
    const char *name = pTtyHtmlName ? pTtyHtmlName : "";
    if (pTtyHtmlData == NULL && pTtyHtmlName != NULL) {
        int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            MenuNotice("Help: can't open %s: %s", name, strerror(errno));
        else {
            close(fd);
            MenuNotice("Help: %s could not be read as a help page.", name);
        }
    } else {
        MenuNotice("Help: there is no help page to show.");
    }
    if (isatty(STDIN_FILENO)) {
        Nlssprintf(NlsBuf, pDrvCoreDB, 25, 1001);
        std::string shown = NlsBuf;
        ReadPromptLine(shown.c_str(), LineBuf, LINEBUF_SIZE);
    }
}

static std::string CutValue(const std::string &text);

static const char *KindOf(mode_t Mode)
{
    if (S_ISDIR(Mode))
        return "a directory";
    if (S_ISCHR(Mode))
        return "a character device";
    if (S_ISBLK(Mode))
        return "a block device";
    if (S_ISFIFO(Mode))
        return "a FIFO";
    if (S_ISSOCK(Mode))
        return "a socket";
    if (S_ISREG(Mode))
        return "a regular file";
    return "not a regular file";
}

const char *RefusedFileKind(const char *pPath)
{
    static std::string kind;
    struct stat st;
    if (pPath == NULL || lstat(pPath, &st) != 0)
        return NULL;                      /* a new name */
    if (S_ISREG(st.st_mode))
        return NULL;
    if (S_ISLNK(st.st_mode)) {
        struct stat to;
        if (stat(pPath, &to) != 0 || S_ISREG(to.st_mode))
            return NULL;                  /* replaced by a file of its own */
        kind = std::string("a symbolic link to ") + KindOf(to.st_mode);
        return kind.c_str();
    }
    kind = KindOf(st.st_mode);
    return kind.c_str();
}

/* A file that exists is replaced only when the user says so, and only when
   it is a regular file: a device, a FIFO, a socket or a directory (or a
   link to one) is never written over */
static bool MayReplace(const char *pPath)
{
    std::string shown = ShowText(pPath);
    if (const char *kind = RefusedFileKind(pPath)) {
        MenuNotice("%s is %s, not a regular file; nothing was stored.", shown.c_str(), kind);
        return false;
    }
    struct stat st;
    if (lstat(pPath, &st) != 0)
        return true;
    if (AskYN("\n%s already exists. Replace it", shown.c_str()))
        return true;
    MenuNotice("%s was kept; nothing was stored.", shown.c_str());
    return false;
}

/* Whether the last store wrote its file */
static int gStored = 0;

int FindSelection(TextMenu *pMenu, int Count)
{
    char *line = LineBuf;

    /* pOption: the rest of the line after its first word */
    char *p = line;
    while (*p && isspace((unsigned char)*p))
        p++;
    while (*p && !isspace((unsigned char)*p))
        p++;
    while (*p && isspace((unsigned char)*p))
        p++;
    pOption = p;

    TextMenuItem *pItems = pMenu->pItems;
    /* the key typed, as the notice of a key that does nothing names it */
    std::string key(line, strcspn(line, " \t"));
    if (key.empty())
        key = line;
    key = CutValue(key);
    if (isdigit((unsigned char)line[0])) {
        long number = strtol(line, NULL, 10);
        for (int i = 0; i < Count && pItems[i].pText != NULL; i++) {
            if (pItems[i].pText[0] == '~' || pItems[i].Type <= ITEM_COLUMNBAR || pItems[i].HotKey != number)
                continue;
            if (pItems[i].State == STATE_ACTIVE)
                return i + 1;
            if (pItems[i].State == STATE_HIDDEN)
                MenuNotice("%ld is not shown now.", number);
            else
                MenuNotice("%ld cannot be chosen now.", number);
            return 0;
        }
        MenuNotice("%s is not a choice.", key.c_str());
        return 0;
    }

    int c = tolower((unsigned char)line[0]);
    if (c == 'h' && (pMenu->Flags & MENU_HELP)) {
        /* the help page is read only when it is a regular file (opened
           without waiting: a FIFO or a device is refused at once) */
        if (pTtyHtmlData == NULL && pTtyHtmlName != NULL) {
            int fd = open(pTtyHtmlName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
                close(fd);
                MenuNotice("Help: %s is %s, not a help page.", pTtyHtmlName, KindOf(st.st_mode));
                return 0;
            }
            if (fd >= 0)
                close(fd);
        }
        fflush(stdout);
        /* what the viewer's own screens leave behind (their notices, keys
           typed ahead) stays there: the menu answers only its own keys */
        std::string notice;
        notice.swap(gNotice);
        TtyHtmlHelp(pTtyHtmlName, pTtyHtmlData, pTtyHtmlTitle);
        gNotice.swap(notice);
        gPending.clear();
        gPendingCursor = std::string::npos;
        if (isatty(STDIN_FILENO))
            tcflush(STDIN_FILENO, TCIFLUSH);
        if (!flHelpShown)
            HelpFailed();
        return 0;
    }
    if (c == 's' && (pMenu->Flags & MENU_STOREASK)) {
        std::string path = AskSettingsPath();
        if (!path.empty() && MayReplace(path.c_str()))
            gStored = StoreSettings(pMenu, path.c_str());
        return 0;
    }
    if (c == 's' && (pMenu->Flags & MENU_STOREEXIT)) {
        if (MayReplace(szDefaultSettings) && StoreSettings(pMenu, szDefaultSettings)) {
            printf("%s\n", gNotice.c_str());
            gNotice.clear();
            fflush(stdout);
            exit(0);
        }
        return 0;
    }
    if (c == 0)
        return 0;
    for (int i = 0; i < Count && pItems[i].pText != NULL; i++) {
        if (pItems[i].pText[0] != '~' || tolower(pItems[i].HotKey) != c)
            continue;
        if (pItems[i].State == STATE_ACTIVE)
            return i + 1;
        MenuNotice(pItems[i].State == STATE_HIDDEN ? "%s is not shown now." : "%s cannot be chosen now.",
                   key.c_str());
        return 0;
    }
    MenuNotice("%s is not a choice.", key.c_str());
    return 0;
}

/* The label of an item as a person reads it */
static const char *ItemName(const TextMenuItem *pItem)
{
    if (pItem->pText == NULL)
        return "";
    return pItem->pText[0] == '~' ? LetterLabel(pItem->pText) : pItem->pText;
}

/* A typed value as a notice names it: on one line, its first characters
   and then how long it was */
static std::string CutValue(const std::string &text)
{
    const size_t most = 40;
    size_t chars = 0, cut = std::string::npos;
    for (size_t i = 0; i < text.size(); i++) {
        if (((unsigned char)text[i] & 0xC0) == 0x80)
            continue;
        if (cut == std::string::npos && (chars == most || text[i] == '\n' || text[i] == '\r'))
            cut = i;
        chars++;
    }
    if (cut == std::string::npos)
        return text;
    char more[64];
    snprintf(more, sizeof(more), "... (%zu characters)", chars);
    return text.substr(0, cut) + more;
}

/* A reason as a notice shows it: every line cut to a readable length */
static std::string CutLines(const std::string &text)
{
    const size_t most = 160;
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (line.size() > most)
            line = line.substr(0, Utf8Fit(line.c_str(), most)) + "...";
        out += line;
        if (nl == std::string::npos)
            break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

/* The line last read from the place of p in LineBuf on, with every byte
   typed (a NUL byte ends the text in LineBuf, not here) */
static std::string RawLineFrom(const char *p)
{
    if (p >= LineBuf && p < LineBuf + LINEBUF_SIZE) {
        size_t at = (size_t)(p - LineBuf);
        if (gLastLine.size() >= at && gLastLine.compare(0, at, LineBuf, at) == 0)
            return gLastLine.substr(at);
    }
    return p;
}

/* The first control character of a text (C0, DEL or C1) as it is named,
   or NULL */
static const char *ControlIn(const std::string &text)
{
    static char name[16];
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7F) {
            snprintf(name, sizeof(name), "\\x%02X", c);
            return name;
        }
        if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80
            && (unsigned char)text[i + 1] <= 0x9F) {
            snprintf(name, sizeof(name), "\\u%04X", (unsigned char)text[i + 1]);
            return name;
        }
    }
    return NULL;
}

/* A text with its NUL bytes (and other control bytes) written out */
static std::string Escaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        ShownChar s = ShowChar(text, i);
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += s.shown;
        }
        i += s.bytes;
    }
    return out;
}

/* The value of an entry item as its prompt starts */
static std::string ValueText(const TextMenuItem *pItem)
{
    char text[64];
    switch (pItem->Type) {
    case ITEM_NAME:
    case ITEM_STRING:
        return pItem->Value.psz ? pItem->Value.psz : "";
    case ITEM_INT:
        snprintf(text, sizeof(text), "%d", (int)pItem->Value.n);
        return text;
    case ITEM_FLOAT:
        snprintf(text, sizeof(text), "%.3f", (double)pItem->Value.f);
        return text;
    default:
        return "";
    }
}

/* The refusal of an entry: the item, the value, and the rule */
static void EntryRefused(const TextMenuItem *pItem, const std::string &text, const char *pWhy)
{
    std::string why = pWhy ? pWhy : "";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    size_t first = why.find_first_not_of("\n ");
    why = first == std::string::npos ? "" : CutLines(why.substr(first));
    const std::string shown = CutValue(text);
    if (why.empty())
        MenuNotice("%s: \"%s\" was not accepted.", ItemName(pItem), shown.c_str());
    else
        MenuNotice("%s: \"%s\" was not accepted: %s", ItemName(pItem), shown.c_str(), why.c_str());
}

int ProcessSelection(TextMenu *pMenu, int Index, char *pArgument)
{
    TextMenuItem *pItem = &pMenu->pItems[Index];
    int ok = 0;

    switch (pItem->Type) {
    case ITEM_APPLY:
        if (!TestNames(pMenu))
            return 0;
        /* fall through */
    case ITEM_QUIT:
    case ITEM_EXIT:
    case ITEM_ACTION:
        if (pItem->pfnAction == NULL)
            return 1;
        return pItem->pfnAction(pMenu, pItem) == 0;

    case ITEM_SUBMENU: {
        TextMenu *pSub = ValidateMenu(pMenu, Index);
        if (pSub != NULL) {
            RunMenu(pSub, NULL, 1);
            if (pMenu->pfnRefresh != NULL)
                pMenu->pfnRefresh(pMenu);
        }
        return 0;
    }

    case ITEM_PICKONE: {
        int cnt = pItem->ChoiceCnt;
        if (cnt <= 0)
            return 0;
        long cand;
        char *pChoice = NULL;
        int found = 0;
        if (pArgument != NULL && pArgument[0] != '\0') {
            /* a choice named by its number: that one or none */
            std::string arg(pArgument);
            while (!arg.empty() && isspace((unsigned char)arg.back()))
                arg.pop_back();
            char *end = NULL;
            errno = 0;
            long n = strtol(arg.c_str(), &end, 10);
            if (end == arg.c_str() || *end != '\0' || errno != 0) {
                MenuNotice("%s: \"%s\" is not a choice number; the choices are 1 to %d.",
                           ItemName(pItem), arg.c_str(), cnt);
                return 0;
            }
            if (n < 1 || n > cnt) {
                MenuNotice("%s: there is no choice %s; the choices are 1 to %d.", ItemName(pItem),
                           arg.c_str(), cnt);
                return 0;
            }
            pChoice = ChoiceOf(pItem, n);
            if (pChoice == NULL || pChoice[0] == CHOICE_HIDDEN) {
                MenuNotice("%s: choice %ld cannot be chosen now.", ItemName(pItem), n);
                return 0;
            }
            cand = n - 1;
            found = 1;
        } else {
            cand = ((pItem->Value.n % cnt) + cnt) % cnt;
            for (int tries = 0; !found && tries < cnt; tries++) {
                cand = (cand + 1) % cnt;
                pChoice = ChoiceOf(pItem, cand + 1);
                found = pChoice != NULL && pChoice[0] != CHOICE_HIDDEN;
            }
        }
        if (!found)
            return 0;
        pItem->PrevValue = (int)pItem->Value.n;
        pItem->Value.n = cand;
        pItem->pCurChoice = pChoice;
        ProcessStateFormat(pMenu, Index);
        ok = 1;
        break;
    }

    case ITEM_PICKMANY:
        return 0;

    case ITEM_NAME:
    case ITEM_STRING:
    case ITEM_INT:
    case ITEM_FLOAT: {
        std::string text;
        if (pArgument != NULL && pArgument[0] != '\0') {
            text = RawLineFrom(pArgument);
        } else {
            std::string shown = std::string(pItem->pPrompt ? pItem->pPrompt : pItem->pText) + ": ";
            /* on a terminal the answer starts as the current value */
            const std::string current = ValueText(pItem);
            int got = ReadPromptEdit(shown.c_str(), current.c_str(), LineBuf, LINEBUF_SIZE);
            if (got == MENU_LINE_TOOLONG) {
                LineTooLong(LINEBUF_SIZE);
                return 0;
            }
            if (got == MENU_LINE_EOF)
                return 0;
            text = gLastLine;
            /* Return on the value as it stands keeps it; an empty line
               through a pipe changes nothing */
            if (gLastEdited ? text == current : text.empty())
                return 0;
        }
        if (const char *control = ControlIn(text)) {
            char why[96];
            snprintf(why, sizeof(why), "it holds the control character %s; control characters are not allowed.",
                     control);
            EntryRefused(pItem, Escaped(text), why);
            return 0;
        }
        if (!IsUtf8Text(text.c_str())) {
            EntryRefused(pItem, text, "the text is not valid UTF-8.");
            return 0;
        }
        if (ValidateEntry(text.c_str(), pItem->pFormat) != 0) {
            EntryRefused(pItem, text, EntryRefusal);
            return 0;
        }
        if (pItem->Type == ITEM_NAME || pItem->Type == ITEM_STRING) {
            if (pItem->Value.psz == NULL)
                return 0;
            if (text.size() > MENU_TEXTBUF_SIZE - 1) {
                char why[96];
                snprintf(why, sizeof(why), "it has %zu bytes; at most %d fit.", text.size(),
                         MENU_TEXTBUF_SIZE - 1);
                EntryRefused(pItem, text, why);
                return 0;
            }
            memcpy(pItem->Value.psz, text.data(), text.size());
            pItem->Value.psz[text.size()] = '\0';
        } else if (pItem->Type == ITEM_INT) {
            pItem->Value.n = (int)strtol(text.c_str(), NULL, 10);
        } else {
            pItem->Value.f = strtof(text.c_str(), NULL);
        }
        ok = 1;
        break;
    }

    default:
        return 0;
    }

    /* the change notification of pick-one and entry items */
    if (ok && pItem->pfnAction != NULL)
        pItem->pfnAction(pMenu, pItem);
    if (ok)
        MenuChangeCount++;
    return ok;
}

/* The end of standard input (or a closed or failing one) while a menu or
   a question waits: the process ends with status 1 */
void MenuEndOfInput(void)
{
    fflush(stdout);
    fprintf(stderr, "\n%s: end of input\n", my_name ? ShowText(my_name) : "menu");
    exit(1);
}

/* The question before leaving through a quit or exit item when values were
   changed (here or in a submenu) and neither applied nor stored since */
static int LeaveUnsaved(void)
{
    std::string q = Text25(242, "\nThe changes have not been applied or stored. Leave anyway");
    return AskYN("%s", q.c_str());
}

int RunMenu(TextMenu *pMenu, const char *pPath, int Interactive)
{
    if (pMenu == NULL)
        return 0;
    if (pMenu->pfnRefresh != NULL)
        pMenu->pfnRefresh(pMenu);
    if (flExitTextMenu)
        return 0;

    int longest = InitMenu(pMenu);

    if (pPath != NULL) {
        if (LoadMenuChecked(pMenu, pPath) != 0) {
            /* nothing is applied; the quit item decides what follows, and
               the run never ends as a success */
            TextMenuItem *pQuit = FindTextMenuItem(pMenu, ITEM_QUIT);
            int rc = 0;
            if (pQuit != NULL && pQuit->pfnAction != NULL)
                rc = pQuit->pfnAction(pMenu, pQuit);
            return rc != 0 ? rc : 1;
        }
    }

    if (!Interactive)
        return pMenu->pfnApply ? pMenu->pfnApply(pMenu) : 0;

    const char *title = pMenu->pTitle ? pMenu->pTitle : "";
    int titleLen = (int)strcspn(title, "\n\r");
    if (pMenu->pParent == NULL)
        gKeptCount = MenuChangeCount;
    int changed = 0;
    int page = 0;
    unsigned long seen = MenuChangeCount;

    for (;;) {
        gPage = page;
        int count = PrintMenu(pMenu, longest, titleLen);
        page = gPage;
        const int pages = gPages;

        int got = ReadMenuLine(LineBuf, LINEBUF_SIZE, 1);
        if (got == MENU_LINE_EOF)
            MenuEndOfInput();
        if (got == MENU_LINE_REDRAW)
            continue;
        if (got == MENU_LINE_TOOLONG) {
            LineTooLong(LINEBUF_SIZE);
            continue;
        }
        if (pages > 1 && (strcmp(LineBuf, ">") == 0 || strcmp(LineBuf, "<") == 0)) {
            page = LineBuf[0] == '>' ? (page + 1) % pages : (page + pages - 1) % pages;
            continue;
        }

        if (LineBuf[0] != '\0' || (pMenu->Flags & MENU_NORETURNEXIT)) {
            gStored = 0;
            int n = FindSelection(pMenu, count);
            if (gStored) {
                /* the values are kept in a file: nothing is lost by leaving */
                changed = 0;
                seen = MenuChangeCount;
                gKeptCount = MenuChangeCount;
            }
            if (n == 0) {
                if (flExitTextMenu)
                    return 0;
                continue;
            }
            int type = pMenu->pItems[n - 1].Type;
            if ((type == ITEM_QUIT || type == ITEM_EXIT) && !flExitTextMenu
                && MenuChangeCount != seen && !LeaveUnsaved())
                continue;
            int ok = ProcessSelection(pMenu, n - 1, pOption);
            if (type == ITEM_PICKMANY)
                MenuNotice("%d is a heading: %s is changed through another item.", pMenu->pItems[n - 1].HotKey,
                           ItemName(&pMenu->pItems[n - 1]));
            if (!(pMenu->Flags & MENU_TYPEBEFORE))
                type = pMenu->pItems[n - 1].Type;

            if (flExitTextMenu
                || (ok && (type == ITEM_APPLY || type == ITEM_QUIT || type == ITEM_EXIT))) {
                if (!(pMenu->Flags & MENU_KEEPITEMS))
                    FreeMenu(pMenu);
                return 0;
            }
            if (ok && type == ITEM_ACTION && (pMenu->Flags & MENU_REINIT)) {
                /* back to the defaults: nothing is left to lose */
                longest = InitMenu(pMenu);
                changed = 0;
                seen = MenuChangeCount;
                continue;
            }
            if (!changed)
                changed = ok;
            /* changes made in a submenu count for this menu too */
            if (MenuChangeCount != seen)
                changed = 1;
            continue;
        }

        /* an empty line: the leave dialogue */
        if (MenuChangeCount != seen)
            changed = 1;
        if (pMenu->pApplyQuestion != NULL) {
            if (changed && AskYN(pMenu->pApplyQuestion)) {
                if (!TestNames(pMenu))
                    continue;
                /* an apply that fails keeps the menu and its values; the
                   apply action has said why */
                if (pMenu->pfnApply != NULL && pMenu->pfnApply(pMenu) != 0)
                    continue;
                FreeMenu(pMenu);
                return 0;
            }
        } else if (pMenu->pfnApply != NULL) {
            if (pMenu->pfnApply(pMenu) != 0)
                continue;
            changed = 0;
            seen = MenuChangeCount;
            if (pMenu->pParent == NULL)
                gKeptCount = MenuChangeCount;
        }

        if (pMenu->pParent != NULL) {
            char *q = Fetch25(1017);
            int yes = AskYN(q, pMenu->pParent->pTitle ? pMenu->pParent->pTitle : "");
            ReleaseText(q);
            if (yes) {
                FreeMenu(pMenu);
                return 0;
            }
        } else {
            char *q = Fetch25(1018);
            int yes = AskYN(q, my_name ? my_name : "");
            ReleaseText(q);
            if (yes) {
                FreeMenu(pMenu);
                printf("\n");
                fflush(stdout);
                return 0;
            }
        }
        if (pMenu->pfnRefresh != NULL)
            pMenu->pfnRefresh(pMenu);
    }
}
