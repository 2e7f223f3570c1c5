/*
 * TextMenu_loop.cpp - menu display and the selection loop: printing a menu
 * with its values, reading a selection and carrying it out, submenus, the
 * leave dialogue, help and storing settings.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

/* The number of characters (not bytes) of a UTF-8 text */
static int TextWidth(const char *p, size_t len)
{
    int w = 0;
    for (size_t i = 0; i < len; i++)
        if (((unsigned char)p[i] & 0xC0) != 0x80)
            w++;
    return w;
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
 * with the terminal's echo and line mode off, so that the prompt and what
 * was typed so far can be drawn again after a resize (SIGWINCH) or a stop
 * and continue (SIGTSTP, SIGCONT).  The terminal's erase, kill, word-erase
 * and end-of-file characters keep their meaning.  The terminal's modes are
 * put back before the process stops or is ended by a signal, and after
 * every line.  Other input is read as it comes, a line at a time.
 */

static volatile sig_atomic_t gRedraw = 0;
static volatile sig_atomic_t gEditing = 0;
static struct termios gSavedModes;
static struct termios gEditModes;

/* The text of the prompt being answered, drawn again with the typed text */
static std::string gPromptShown;
/* What was typed at a menu or pick prompt when a redraw interrupted it */
static std::string gPending;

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

/* How a typed text is echoed: control characters as ^X */
static std::string EchoOf(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        unsigned char c = (unsigned char)ch;
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += (char)(c ^ 0x40);
        } else {
            out += ch;
        }
    }
    return out;
}

/* Removes the last character of the text and from the screen */
static void EraseLast(std::string &text)
{
    if (text.empty())
        return;
    size_t start = text.size() - 1;
    while (start > 0 && ((unsigned char)text[start] & 0xC0) == 0x80)
        start--;
    unsigned char c = (unsigned char)text[start];
    int width = (c < 0x20 || c == 0x7F) ? 2 : 1;
    text.erase(start);
    std::string out;
    for (int k = 0; k < width; k++)
        out += "\b \b";
    WriteOut(out);
}

static const int ModesSignals[] = {SIGTSTP, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#define MODES_SIGNALS ((int)(sizeof(ModesSignals) / sizeof(ModesSignals[0])))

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

    std::string text;
    if (Redraw) {
        text.swap(gPending);
        if (!text.empty())
            WriteOut(EchoOf(text));
    }
    const cc_t cErase = modes.c_cc[VERASE], cKill = modes.c_cc[VKILL];
    const cc_t cWerase = modes.c_cc[VWERASE], cEof = modes.c_cc[VEOF];
    int result = MENU_LINE_OK;
    for (;;) {
        if (gRedraw) {
            gRedraw = 0;
            if (Redraw) {
                gPending = text;
                result = MENU_LINE_REDRAW;
                break;
            }
            WriteOut("\n" + gPromptShown + EchoOf(text));
        }
        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            /* a hang-up or a failing terminal ends the input */
            result = text.empty() ? MENU_LINE_EOF : MENU_LINE_OK;
            if (!text.empty())
                WriteOut("\n");
            break;
        }
        if (c == '\n' || c == '\r') {
            WriteOut("\n");
            break;
        }
        if (c == cEof && cEof != _POSIX_VDISABLE) {
            if (text.empty()) {
                result = MENU_LINE_EOF;
                break;
            }
            continue;
        }
        if ((c == cErase && cErase != _POSIX_VDISABLE) || c == 0x7F || c == '\b') {
            EraseLast(text);
            continue;
        }
        if (c == cKill && cKill != _POSIX_VDISABLE) {
            while (!text.empty())
                EraseLast(text);
            continue;
        }
        if (c == cWerase && cWerase != _POSIX_VDISABLE) {
            while (!text.empty() && text.back() == ' ')
                EraseLast(text);
            while (!text.empty() && text.back() != ' ')
                EraseLast(text);
            continue;
        }
        text += (char)c;
        WriteOut(EchoOf(std::string(1, (char)c)));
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
    if (text.size() > (size_t)Size - 1)
        return MENU_LINE_TOOLONG;
    memcpy(pBuffer, text.data(), text.size());
    pBuffer[text.size()] = '\0';
    return MENU_LINE_OK;
}

int ReadMenuLine(char *pBuffer, int Size, int Redraw)
{
    if (pBuffer == NULL || Size <= 0)
        return MENU_LINE_EOF;
    pBuffer[0] = '\0';

    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        fflush(stdout);
        int got = EditLine(pBuffer, Size, Redraw);
        if (got >= 0)
            return got;
    }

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
        if (n < Size - 1)
            pBuffer[n++] = (char)c;
        else
            tooLong = true;
    }
    pBuffer[n] = '\0';
    if (tooLong && result == MENU_LINE_OK) {
        pBuffer[0] = '\0';
        return MENU_LINE_TOOLONG;
    }
    return result;
}

int ReadPromptLine(const char *pShown, char *pBuffer, int Size)
{
    gPromptShown = pShown ? pShown : "";
    /* only what the prompt's last lines need */
    if (gPromptShown.size() > 2048)
        gPromptShown.erase(0, gPromptShown.size() - 2048);
    while (!gPromptShown.empty() && gPromptShown[0] == '\n')
        gPromptShown.erase(0, 1);
    fputs(pShown ? pShown : "", stdout);
    fflush(stdout);
    int got = ReadMenuLine(pBuffer, Size, 0);
    gPromptShown.clear();
    return got;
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

int PrintMenu(TextMenu *pMenu, int Longest, int TitleLen)
{
    int cols = SCREEN_COLS, rows = 0;
    const bool tty = GetTermSize(&cols, &rows) != 0;
    if (tty)
        fputs(TermClearString(), stdout);

    const char *title = pMenu->pTitle ? pMenu->pTitle : "";
    const int width = tty ? cols : SCREEN_COLS;
    std::string heading;   /* the title without the leading "\f\n" */
    bool hasTitle = true;
    switch (pMenu->TitleAlign) {
    case 0:
        Add(heading, "%s:\n\n", title);
        break;
    case 1:   /* centred: in 80 columns, on a terminal in its width */
        Add(heading, "%*s%s\n\n", TitleLen > width ? 0 : (width - TitleLen) / 2, "", title);
        break;
    case 2:
        Add(heading, "%*s%s\n\n", TitleLen >= width ? 0 : width - TitleLen, "", title);
        break;
    default:
        hasTitle = false;
        break;
    }

    const char *lineEnd = (pMenu->Flags & MENU_SINGLESPACE) ? "" : "\n";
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

    /* the prompt and its hints */
    char *pPrompt = Fetch25(510);
    char *pStore = Fetch25(230);
    char *pHelp = Fetch25(231);
    char *pExit = Fetch25(232);
    std::string storeHint = (pMenu->Flags & (MENU_STOREASK | MENU_STOREEXIT)) && pStore ? pStore : "";
    const char *helpHint = (pMenu->Flags & MENU_HELP) && pHelp ? pHelp : "";
    const char *exitHint = !(pMenu->Flags & MENU_NORETURNEXIT) && pExit ? pExit : "";
    /* a catalog text is a format only with the three conversions it must
       have; one without any (a missing text shows its id) is printed as it
       stands */
    const char *promptFormat = "%s%s%s";
    std::string plainPrompt;
    if (pPrompt != NULL && SameConversions(pPrompt, "sss"))
        promptFormat = pPrompt;
    else if (pPrompt != NULL && SameConversions(pPrompt, "")) {
        for (const char *q = pPrompt; *q; q++) {
            plainPrompt += *q;
            if (*q == '%' && q[1] == '%')
                plainPrompt += *++q;
            else if (*q == '%')
                plainPrompt += '%';
        }
        promptFormat = plainPrompt.c_str();
    }

    std::string notice;
    notice.swap(gNotice);
    if (!notice.empty())
        notice += "\n";

    if (!tty) {
        /* the plain layout of 80 columns */
        std::string out = hasTitle ? "\f\n" + heading : "";
        for (const MenuLine &l : lines) {
            out += l.text;
            if (l.ends)
                out += std::string("\n") + lineEnd;
        }
        out += notice;
        fputs(out.c_str(), stdout);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        printf(promptFormat, storeHint.c_str(), helpHint, exitHint);
#pragma GCC diagnostic pop
        fflush(stdout);
        gPages = 1;
        ReleaseText(pPrompt);
        ReleaseText(pStore);
        ReleaseText(pHelp);
        ReleaseText(pExit);
        return i;
    }

    /* a terminal: the title and the prompt always on the screen */
    auto promptText = [&](const std::string &pageHints) {
        std::string t;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Add(t, promptFormat, (pageHints + storeHint).c_str(), helpHint, exitHint);
#pragma GCC diagnostic pop
        return WrapWords(t, cols);
    };
    auto linesOf = [&](const MenuLine &l) { return DisplayLines(l.text, cols); };
    const std::string wrappedNotice = notice.empty() ? "" : WrapWords(notice, cols);
    const int noticeLines = notice.empty() ? 0 : DisplayLines(wrappedNotice, cols) - 1;
    bool dropNotice = false;
    const int titleLines = hasTitle ? DisplayLines(heading, cols) - 2 : 0;  /* without the blank */

    std::string prompt = promptText("");
    int promptLines = DisplayLines(prompt, cols);

    /* the layout of the plain output (the screen is cleared instead of the
       form feed and line feed before the title): the title, a blank line,
       the items with blank lines between them unless single-spaced */
    int spaced = hasTitle ? titleLines + 1 : 0;
    for (const MenuLine &l : lines)
        spaced += linesOf(l) + (l.ends && *lineEnd ? 1 : 0);
    spaced += noticeLines + promptLines;

    std::string out;
    if (spaced <= rows) {
        out = heading;
        for (const MenuLine &l : lines) {
            out += l.text;
            if (l.ends)
                out += std::string("\n") + lineEnd;
        }
        gPages = 1;
        gPage = 0;
    } else {
        /* without the blank lines */
        int single = hasTitle ? titleLines + 1 : 0;
        for (const MenuLine &l : lines)
            single += linesOf(l);
        int withGap = single + 1 + noticeLines + promptLines;
        if (withGap <= rows || single + noticeLines + promptLines <= rows) {
            out = heading;
            for (const MenuLine &l : lines) {
                out += l.text;
                if (l.ends)
                    out += "\n";
            }
            if (withGap <= rows)
                out += "\n";
            gPages = 1;
            gPage = 0;
        } else {
            /* a page at a time */
            std::string pageKeys = Text25As(240, " or > and < for the next and previous page", "");
            std::string pageLine = Text25As(241, "Page %d of %d", "dd");
            prompt = promptText(pageKeys);
            promptLines = DisplayLines(prompt, cols);
            int header = hasTitle ? titleLines + 1 : 0;
            int room = rows - header - noticeLines - promptLines - 1;
            std::string head = heading;
            if (room < 1 && hasTitle) {
                /* no blank line under the title on a very small screen */
                head = heading.substr(0, heading.size() - 1);
                room++;
            }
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
                fputs(WrapWords(text, cols).c_str(), stdout);
                fputs(": ", stdout);
                fflush(stdout);
                gPages = 1;
                gPage = 0;
                ReleaseText(pPrompt);
                ReleaseText(pStore);
                ReleaseText(pHelp);
                ReleaseText(pExit);
                return i;
            }
            /* pages of whole items */
            std::vector<size_t> starts{0};
            int used = 0;
            for (size_t k = 0; k < lines.size(); k++) {
                int n = linesOf(lines[k]);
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
            size_t to = gPage + 1 < gPages ? starts[(size_t)gPage + 1] : lines.size();
            out = head;
            for (size_t k = from; k < to; k++) {
                out += lines[k].text;
                if (lines[k].ends)
                    out += "\n";
            }
            char page[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(page, sizeof(page), pageLine.c_str(), gPage + 1, gPages);
#pragma GCC diagnostic pop
            out += page;
            out += "\n";
        }
    }
    if (!dropNotice)
        out += wrappedNotice;
    out += prompt;
    fputs(out.c_str(), stdout);
    fflush(stdout);
    ReleaseText(pPrompt);
    ReleaseText(pStore);
    ReleaseText(pHelp);
    ReleaseText(pExit);
    return i;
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
        FILE *f = fopen(name, "r");
        if (f == NULL)
            MenuNotice("Help: can't open %s: %s", name, strerror(errno));
        else {
            fclose(f);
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
        fflush(stdout);
        TtyHtmlHelp(pTtyHtmlName, pTtyHtmlData, pTtyHtmlTitle);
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
            text = pArgument;
        } else {
            std::string shown = std::string(pItem->pPrompt ? pItem->pPrompt : pItem->pText) + ": ";
            int got = ReadPromptLine(shown.c_str(), LineBuf, LINEBUF_SIZE);
            if (got == MENU_LINE_TOOLONG) {
                LineTooLong(LINEBUF_SIZE);
                return 0;
            }
            if (got == MENU_LINE_EOF || LineBuf[0] == '\0')
                return 0;
            text = LineBuf;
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
