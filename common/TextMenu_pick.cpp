/*
 * TextMenu_pick.cpp - pick-one and pick-many screens of the text menu engine.
 *
 * A pick item can be edited on a full screen that shows all its choices in
 * numbered columns, marks the current choice (or choices) with an arrow,
 * pages through long lists and takes the user's numbers until the user
 * saves or cancels.  ProcessStateValue runs that dialogue for one item;
 * PrintPickOneManyScreen draws one page on the screen image, with
 * GetColumnWidths for the column layout and WriteScreenFrame for the title
 * and the bottom lines.
 */
#include "TextMenu.h"
#include "NlsUtils.h"
#include "utils.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

ScreenImage *pCurImage = NULL;
int CurScreenCol = 0;
char CurrentSelection[64];

char *TVATTYMENU_SAVE = NULL;        /* 25_201 */
char *TVATTYMENU_CANCEL = NULL;      /* 25_202 */
char *TVATTYMENU_CURSEL = NULL;      /* 25_203 */
char *TVATTYMENU_CURSELTRUNC = NULL; /* 25_204 */
char *TVATTYMENU_OPTION = NULL;      /* 25_205 */

/* Why the last line of the dialogue was refused: shown on the next page
   drawn, in the free line above the save and cancel texts */
static std::string gPickNotice;

/* Number of column widths GetColumnWidths may fill */
static const int MaxColumns = 512;

/* Message numbers of set 25 used here */
enum {
    MSG_SAVE = 201,
    MSG_CANCEL = 202,
    MSG_CURSEL = 203,
    MSG_CURSELTRUNC = 204,
    MSG_OPTION = 205,
    MSG_TOOSMALL = 206,
    MSG_TERMSIZE = 207,
    MSG_NEEDSIZE = 208
};

/* ---- screen texts ------------------------------------------------------ */

static void FetchScreenTexts(void)
{
    static bool fetched = false;
    if (fetched)
        return;
    fetched = true;
    TVATTYMENU_SAVE = NlsFetchString(pDrvCoreDB, NULL, 0, 25, MSG_SAVE);
    TVATTYMENU_CANCEL = NlsFetchString(pDrvCoreDB, NULL, 0, 25, MSG_CANCEL);
    TVATTYMENU_CURSEL = NlsFetchString(pDrvCoreDB, NULL, 0, 25, MSG_CURSEL);
    TVATTYMENU_CURSELTRUNC = NlsFetchString(pDrvCoreDB, NULL, 0, 25, MSG_CURSELTRUNC);
    TVATTYMENU_OPTION = NlsFetchString(pDrvCoreDB, NULL, 0, 25, MSG_OPTION);
}

static const char *Text(const char *p)
{
    return p != NULL ? p : "";
}

static std::string Conversions(const char *pFormat);

/* "page %d of %d" (25_243, with its English text when the catalog lacks it
   or its text takes other conversions) */
static std::string Text25Page(void)
{
    char *p = NlsFetchString(pDrvCoreDB, NULL, 0, 25, 243);
    std::string text = "page %d of %d";
    if (p != NULL && p != pErrBuf && strcmp(p, "25_243") != 0 && Conversions(p) == "dd")
        text = p;
    if (p != NULL && p != pErrBuf)
        PutMem(p);
    return text;
}

/* The prompt of a list that fits on one page (25_209, with its English
   text when the catalog lacks it) */
static const char *ShortOption(void)
{
    static char *pShort = NULL;
    if (pShort == NULL) {
        char *p = NlsFetchString(pDrvCoreDB, NULL, 0, 25, 209);
        if (p == NULL || p == pErrBuf || strcmp(p, "25_209") == 0 || Conversions(p) != "") {
            if (p != pErrBuf)
                PutMem(p);
            p = SaveStr_("Enter choice numbers: ");
        }
        pShort = p;
    }
    return pShort;
}

/*
 * The printf conversions of a catalog text, in order, as their conversion
 * letters ("%%" does not count).  A translated text is used as a format
 * only when its conversions are the ones the program supplies arguments
 * for; anything else is shown as plain text.
 */
static std::string Conversions(const char *pFormat)
{
    std::string letters;
    for (const char *p = pFormat; p != NULL && *p != '\0'; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        while (*p != '\0' && strchr("-+ #0123456789.*'hlLqjzt", *p) != NULL)
            p++;
        if (*p == '\0') {
            letters += '?';
            break;
        }
        letters += *p;
    }
    return letters;
}

/* A catalog text that takes no arguments, written at the write position. */
static void WritePlainText(ScreenImage *pImage, const char *pText)
{
    if (Conversions(pText).empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        WriteString(pImage, Text(pText));
#pragma GCC diagnostic pop
    } else {
        WriteString(pImage, "%s", Text(pText));
    }
}

/* A catalog text with one "%s" for the selection. */
static void WriteSelectionText(ScreenImage *pImage, const char *pFormat, const char *pSelection)
{
    if (Conversions(pFormat) == "s") {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        WriteString(pImage, pFormat, pSelection);
#pragma GCC diagnostic pop
    } else {
        WriteString(pImage, "%s%s", Text(pFormat), pSelection);
    }
}

/* ---- layout ------------------------------------------------------------ */

/* The columns a text takes (UTF-8 characters; wide ones count two) */
static int Columns(const std::string &text)
{
    int w = 0;
    for (size_t i = 0; i < text.size();) {
        int n = Utf8CharLen(text.c_str() + i);
        if (n <= 0)
            n = 1;
        w += MenuTextColumns(text.substr(i, (size_t)n).c_str());
        i += (size_t)n;
    }
    return w;
}

/* A text cut to at most max columns, never inside a character */
static std::string CutToColumns(const std::string &text, int max)
{
    std::string out;
    int w = 0;
    for (size_t i = 0; i < text.size();) {
        int n = Utf8CharLen(text.c_str() + i);
        if (n <= 0)
            n = 1;
        std::string one = text.substr(i, (size_t)n);
        int cw = MenuTextColumns(one.c_str());
        if (w + cw > max)
            break;
        out += one;
        w += cw;
        i += (size_t)n;
    }
    return out;
}

/* A text wrapped at blanks into lines of at most cols columns (a word
   longer than a line is broken at the width) */
static std::vector<std::string> WrapLines(const std::string &text, int cols)
{
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    if (cols < 1)
        cols = 1;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        bool blank = end != std::string::npos;
        std::string piece = line.empty() ? word : line + " " + word;
        if (Columns(piece) <= cols) {
            line = piece;
        } else if (!line.empty() && Columns(word) <= cols) {
            lines.push_back(line);
            line = word;
        } else {
            /* a word wider than a line */
            std::string rest = piece;
            while (Columns(rest) > cols) {
                std::string head = CutToColumns(rest, cols);
                lines.push_back(head);
                rest = rest.substr(head.size());
            }
            line = rest;
        }
        if (!blank)
            break;
        i = end + 1;
        if (i == text.size())
            line += " ";   /* the blank the answer follows */
    }
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

/*
 * The lines of a pick screen on an image (1-based, as WriteString counts):
 * the label on line 1; the choices from line 3 (line 2 when the screen is
 * short); the notice line above the save and cancel texts, which share a
 * line when they fit side by side and take two otherwise; the current
 * selection; the prompt, wrapped at words, on the last lines.  On 80 x 24
 * that is the classic layout: choices on lines 3 to Rows - 4 (Rows - 6 of
 * them), the keys on Rows - 2, the selection on Rows - 1, the prompt on
 * the last line.
 */
struct PickLayout {
    int rows;            /* choice rows per column; below 1: too small */
    int firstLine;       /* line of the first choice row */
    int noticeLine;      /* 0 when there is none */
    int saveLine, cancelLine, cancelX;
    int selectionLine;
    int promptLine;      /* first line of the prompt */
    std::vector<std::string> prompt;
    int linesNeeded;     /* the fewest lines this width takes */
    int colsNeeded;      /* the fewest columns the texts take */
};

static PickLayout LayOut(const ScreenImage *pImage, const char *pOption)
{
    PickLayout l;
    const int cols = pImage->Cols, lines = pImage->Rows;
    const int saveW = Columns(Text(TVATTYMENU_SAVE)), cancelW = Columns(Text(TVATTYMENU_CANCEL));
    l.cancelX = cols / 2 > saveW + 2 ? cols / 2 : saveW + 2;
    const bool oneLine = l.cancelX + cancelW <= cols;
    if (!oneLine)
        l.cancelX = 0;
    /* the cursor stays inside the screen: the prompt's lines leave the
       last column free */
    l.prompt = WrapLines(Text(pOption), cols > 1 ? cols - 1 : 1);
    const int promptLines = (int)l.prompt.size();
    l.promptLine = lines - promptLines + 1;
    l.selectionLine = l.promptLine - 1;
    l.cancelLine = l.selectionLine - 1;
    l.saveLine = oneLine ? l.cancelLine : l.cancelLine - 1;
    const int room = l.saveLine - 2;   /* lines 2 to saveLine - 1 */
    const bool blank = room >= 3;
    l.noticeLine = room >= 2 ? l.saveLine - 1 : 0;
    l.firstLine = blank ? 3 : 2;
    l.rows = room - (blank ? 1 : 0) - (l.noticeLine ? 1 : 0);
    /* at least 7 lines, and the save and cancel texts side by side in
       width (on a narrow screen they take a line each) */
    if (lines < 7)
        l.rows = 0;
    l.linesNeeded = lines - l.rows + 1 > 7 ? lines - l.rows + 1 : 7;
    l.colsNeeded = saveW + cancelW;
    return l;
}

/* The rows per column of the pick screens on this image */
static int PickRows(const ScreenImage *pImage)
{
    return LayOut(pImage, TVATTYMENU_OPTION).rows;
}

int GetColumnWidths(ScreenImage *pImage, TextMenuItem *pItem, int *pWidths)
{
    if (pImage == NULL || pItem == NULL || pWidths == NULL || pItem->pChoices == NULL)
        return 0;
    FetchScreenTexts();
    int per = pItem->ChoiceCnt;
    int rows = PickRows(pImage);
    if (per > rows)
        per = rows;
    if (per < 1)
        per = 1; /* the caller finds such a screen too small */
    SetTokenBuf(pItem->pChoices);
    int widest = 0;
    bool ended = false;
    for (int k = 0; !ended && k < MaxColumns && k * per < pItem->ChoiceCnt; k++) {
        for (int i = 0; i < per; i++) {
            char *pChoice = GetToken(NULL, ",");
            if (pChoice == NULL) {
                ended = true;
                break;
            }
            int len = Columns(pChoice);
            if (len > pWidths[k])
                pWidths[k] = len;
        }
        if (pWidths[k] > widest)
            widest = pWidths[k];
    }
    return widest;
}

/* The prompt of the screen being drawn (the short one when the whole list
   is on one page) */
static const char *gScreenOption = NULL;
/* "page N of M" of the screen being drawn, "" for a list on one page */
static std::string gPageText;

void WriteScreenFrame(ScreenImage *pImage, TextMenuItem *pItem, const char *pSelection)
{
    if (pImage == NULL || pItem == NULL)
        return;
    if (pSelection == NULL)
        pSelection = "";
    FetchScreenTexts();
    const char *pOption = gScreenOption != NULL ? gScreenOption : TVATTYMENU_OPTION;
    const PickLayout l = LayOut(pImage, pOption);

    /* the label centred, the page at the end of its line when both fit */
    const std::string label = Text(pItem->pText);
    const int labelW = Columns(label);
    int x = (pImage->Cols - labelW) / 2;
    const int pageW = Columns(gPageText);
    const bool page = pageW > 0 && labelW + pageW + 2 <= pImage->Cols;
    if (page && x + labelW + 2 > pImage->Cols - pageW)
        x = pImage->Cols - pageW - 2 - labelW;
    SetPosition(pImage, x > 0 ? x : 0, 1);
    WriteString(pImage, "%s", label.c_str());
    if (page) {
        SetPosition(pImage, pImage->Cols - pageW, 1);
        WriteString(pImage, "%s", gPageText.c_str());
    }

    SetPosition(pImage, 0, l.saveLine);
    WritePlainText(pImage, TVATTYMENU_SAVE);
    SetPosition(pImage, l.cancelX, l.cancelLine);
    WritePlainText(pImage, TVATTYMENU_CANCEL);

    /* the selection, cut to the line with the cut form of the text */
    SetPosition(pImage, 0, l.selectionLine);
    const std::string format = Text(TVATTYMENU_CURSEL);
    const int frame = Columns(Conversions(format.c_str()) == "s" ? format.substr(0, format.find("%s"))
                                                                   + format.substr(format.find("%s") + 2)
                                                             : format);
    const int room = pImage->Cols - frame;   /* the line is full with the cut form */
    if (Columns(pSelection) > room) {
        std::string cut = CutToColumns(pSelection, room - 3 > 0 ? room - 3 : 0);
        WriteSelectionText(pImage, Text(TVATTYMENU_CURSELTRUNC), cut.c_str());
    } else {
        WriteSelectionText(pImage, format.c_str(), pSelection);
    }

    for (size_t k = 0; k < l.prompt.size(); k++) {
        SetPosition(pImage, 0, l.promptLine + (int)k);
        WriteString(pImage, "%s", l.prompt[k].c_str());
    }
}

/* Append to CurrentSelection, cut at its 63 characters (never inside a
   UTF-8 character). */
static void AddToSelection(const char *pText)
{
    size_t used = strlen(CurrentSelection);
    size_t room = sizeof(CurrentSelection) - 1 - used;
    size_t len = Utf8Fit(pText, room);
    memcpy(CurrentSelection + used, pText, len);
    CurrentSelection[used + len] = '\0';
}

static bool BitSet(unsigned int mask, int n)
{
    return n >= 0 && n < 32 && (mask & (1u << n)) != 0;
}

/* The choices of a list, markers included (empty ones skipped, as the
   tokenizer does) */
static std::vector<std::string> AllChoices(const TextMenuItem *pItem)
{
    std::vector<std::string> all;
    std::string list = pItem->pChoices != NULL ? pItem->pChoices : "";
    size_t i = 0;
    while (i <= list.size()) {
        size_t end = list.find(',', i);
        std::string one = list.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (!one.empty())
            all.push_back(one);
        if (end == std::string::npos)
            break;
        i = end + 1;
    }
    return all;
}

/* The current value as the selection line names it: the choice of a
   pick-one item, the chosen choices of a pick-many item, on every page */
static std::string SelectionOf(const TextMenuItem *pItem)
{
    const std::vector<std::string> all = AllChoices(pItem);
    const long value = (long)pItem->Value.n;
    std::string sel;
    for (size_t k = 0; k < all.size(); k++) {
        std::string text = all[k];
        if (!text.empty() && (text[0] == CHOICE_HIDDEN || text[0] == CHOICE_SHOWN))
            text.erase(0, 1);
        if (pItem->Type == ITEM_PICKMANY ? BitSet((unsigned int)value, (int)k) : value == (long)k) {
            if (pItem->Type != ITEM_PICKMANY)
                return text;
            sel += text + " ";
        }
    }
    return sel;
}

/* The columns of the page from choice Start that fit, and how many
   choices it shows; x is the width they take */
static int PageFit(const ScreenImage *pImage, const int *pWidths, int Rows, int Start, int Count, int &x,
                   int &columns)
{
    x = 0;
    columns = 0;
    for (int c = Start / Rows; x < pImage->Cols && c < MaxColumns && pWidths[c] != 0; c++) {
        int w = pWidths[c];
        if (x + w + 7 > pImage->Cols) {
            if (columns == 0 && x + w / 2 + 7 <= pImage->Cols) {
                x = pImage->Cols;
                columns = 1;
            }
            break;
        }
        columns++;
        x += w + 7;
    }
    int n = Count > Rows * columns ? Rows * columns : Count - Start;
    return n < 0 ? 0 : n;
}

/* The pick screen was too small: its message, wrapped at words */
static bool gTooSmall = false;
/* ProcessStateValue waits itself (for Return, or for the terminal to be
   made larger) */
static bool gDialogueWaits = false;

int PrintPickOneManyScreen(TextMenuItem *pItem, unsigned int *pHidden, int Start)
{
    gTooSmall = false;
    if (pItem == NULL || pItem->pChoices == NULL || Start < 0)
        return -1;
    unsigned int hiddenLocal = 0;
    if (pHidden == NULL)
        pHidden = &hiddenLocal;

    if (Start == 0 || pCurImage == NULL) {
        ScreenImage *pImage = GetTermInfo(pCurImage);
        if (pImage != NULL)
            pCurImage = pImage;
        *pHidden = 0;
    }
    FetchScreenTexts();
    if (pCurImage == NULL)
        return -1;
    ScreenImage *pImage = pCurImage;

    /* layout and the size check */
    int widths[MaxColumns];
    memset(widths, 0, sizeof(widths));
    int widest = GetColumnWidths(pImage, pItem, widths);
    PickLayout l = LayOut(pImage, TVATTYMENU_OPTION);
    int rows = l.rows;
    int needed = widest / 2 + 20;
    int minimum = l.colsNeeded;
    if (rows < 1 || minimum > pImage->Cols || needed > pImage->Cols) {
        gTooSmall = true;
        char text[1024];
        std::string message;
        Nlssprintf(text, pDrvCoreDB, 25, MSG_TOOSMALL);
        message += text;
        Nlssprintf(text, pDrvCoreDB, 25, MSG_TERMSIZE, pImage->Cols, pImage->Rows);
        message += text;
        Nlssprintf(text, pDrvCoreDB, 25, MSG_NEEDSIZE, needed > minimum ? needed : minimum, l.linesNeeded);
        message += text;
        /* wrapped at words in the terminal's width */
        std::string shown;
        size_t from = message.find_first_not_of('\n');
        message = from == std::string::npos ? "" : message.substr(from);
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        for (size_t i = 0; i <= message.size();) {
            size_t nl = message.find('\n', i);
            std::string para = message.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
            for (const std::string &line : WrapLines(para, pImage->Cols > 1 ? pImage->Cols - 1 : 1))
                shown += line + "\n";
            if (nl == std::string::npos)
                break;
            i = nl + 1;
        }
        if (!shown.empty())
            shown.pop_back();
        ClearScreen(pImage);
        fputs(shown.c_str(), stdout);
        fputs(" ", stdout);
        fflush(stdout);
        size_t lastNl = shown.rfind('\n');
        SetMenuInputColumn(MenuTextColumns(shown.substr(lastNl == std::string::npos ? 0 : lastNl + 1).c_str()) + 1);
        if (!gDialogueWaits)
            (void)getchar();
        return -1;
    }

    /* the Start-th choice */
    char *pFirst = pItem->pChoices;
    for (int k = 0; k < Start; k++) {
        pFirst = strchr(pFirst, ',');
        if (pFirst == NULL)
            return -1;
        pFirst++;
    }

    /* the pages: which one this is, of how many */
    int x = 0, count = 0;
    int pages = 0, page = 0;
    for (int at = 0; at < pItem->ChoiceCnt;) {
        int px, pc;
        int shown = PageFit(pImage, widths, rows, at, pItem->ChoiceCnt, px, pc);
        if (shown <= 0)
            break;
        pages++;
        if (at <= Start)
            page = pages;
        at += shown;
    }
    gPageText.clear();
    if (pages > 1) {
        std::string format = Text25Page();
        char text[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        snprintf(text, sizeof(text), format.c_str(), page, pages);
#pragma GCC diagnostic pop
        gPageText = text;
    }

    /* the selection of the whole list, whatever page shows it */
    const std::string selection = SelectionOf(pItem);
    CurrentSelection[0] = '\0';
    AddToSelection(selection.c_str());

    SetTokenBuf(pFirst);
    ClearScreen(pImage);
    SetPosition(pImage, 0, 0);
    CurScreenCol = Start / rows;

    /* the columns that fit */
    int n = PageFit(pImage, widths, rows, Start, pItem->ChoiceCnt, x, count);

    int line = l.firstLine, offset = 0, c = CurScreenCol;
    const bool many = pItem->Type == ITEM_PICKMANY;
    const long value = (long)pItem->Value.n;
    for (int i = 0; i < n; i++) {
        int pad = (count > 1 && i >= rows) ? (pImage->Cols - x) / count : 0;
        char *pChoice = GetToken(NULL, ",");
        if (pChoice == NULL) {
            n = 0;
            break;
        }
        if (i % rows == 0 && i != 0) {
            line = l.firstLine;
            if (c < MaxColumns)
                offset += widths[c] + 7;
            c++;
        }
        const int index = Start + i;
        bool hidden = false;
        if (*pChoice == CHOICE_HIDDEN) {
            hidden = true;
            if (index < 32)
                *pHidden |= 1u << index;
            pChoice++;
        } else if (*pChoice == CHOICE_SHOWN) {
            pChoice++;
        }

        const int col = offset + pad;
        if (many ? BitSet((unsigned int)value, index) : value == index) {
            SetPosition(pImage, col, line);
            WriteString(pImage, " ->");
        }
        if (!hidden) {
            SetPosition(pImage, col + 4, line);
            WriteString(pImage, "%2d) ", index + 1);
        }
        /* room for the text from col + 8 to the end of the row */
        SetPosition(pImage, col + 8, line);
        int room = pImage->Cols - 8 - col;
        if (i < rows && Columns(pChoice) > room) {
            std::string cut = CutToColumns(pChoice, room - 3 > 0 ? room - 3 : 0);
            WriteString(pImage, "%s...", cut.c_str());
        } else {
            WriteString(pImage, "%s", pChoice);
        }
        line++;
    }

    /* the whole list on this page: the prompt offers no more pages */
    const char *pOption = Text(TVATTYMENU_OPTION);
    if (Start == 0 && n == pItem->ChoiceCnt)
        pOption = ShortOption();
    gScreenOption = pOption;
    WriteScreenFrame(pImage, pItem, selection.c_str());
    gScreenOption = NULL;
    const PickLayout shown = LayOut(pImage, pOption);
    if (!gPickNotice.empty()) {
        /* the notice on its line, or (on a very short screen) over the
           selection, for this drawing; wrapped at words, a longer one
           takes the choice rows above it */
        int at = shown.noticeLine ? shown.noticeLine : shown.selectionLine;
        std::vector<std::string> lines = WrapLines(gPickNotice, pImage->Cols > 1 ? pImage->Cols - 1 : 1);
        int first = at - (int)lines.size() + 1;
        if (first < 2)
            first = 2;
        for (int k = 0; first + k <= at && k < (int)lines.size(); k++) {
            FillArea(pImage, 0, first + k - 1, pImage->Cols, 1, ' ');
            SetPosition(pImage, 0, first + k);
            WriteString(pImage, "%s", lines[(size_t)k].c_str());
        }
        gPickNotice.clear();
    }
    Refresh(pImage);
    const int lastLine = shown.promptLine + (int)shown.prompt.size() - 1;
    const int at = Columns(shown.prompt.back());
    MoveCursor(pImage, at, lastLine - 1);
    SetMenuInputColumn(at);
    return n;
}

/* ---- the dialogue ------------------------------------------------------ */

/* Apply a new value to the item: state format and change notification. */
static void ApplyValue(TextMenu *pMenu, int Index, TextMenuItem *pItem, long NewValue)
{
    pItem->PrevValue = (int)pItem->Value.n;
    pItem->Value.n = (intptr_t)NewValue;
    ProcessStateFormat(pMenu, Index);
    if (pItem->pfnAction != NULL)
        pItem->pfnAction(pMenu, pItem);
    MenuChangeCount++;
}

void ProcessStateValue(TextMenu *pMenu, int Index, const char *pInput)
{
    if (pMenu == NULL || pMenu->pItems == NULL || Index < 0)
        return;
    TextMenuItem *pItem = &pMenu->pItems[Index];
    if (pItem->Type != ITEM_PICKONE && pItem->Type != ITEM_PICKMANY)
        return;
    const bool many = pItem->Type == ITEM_PICKMANY;

    const long startValue = (long)pItem->Value.n;
    long working = startValue;
    int pageStart = 0, prevStart = 0;
    unsigned int hidden = 0;
    bool changed = false;
    std::string initial = pInput != NULL ? pInput : "";

    for (;;) {
        if (changed)
            pageStart = prevStart;
        changed = false;

        gDialogueWaits = true;
        int shown = PrintPickOneManyScreen(pItem, &hidden, pageStart);
        gDialogueWaits = false;
        prevStart = pageStart;
        if (shown == -1 && gTooSmall) {
            /* Return leaves the dialogue; a larger terminal brings the
               screen back */
            int got = ReadMenuLine(LineBuf, sizeof(LineBuf), 1);
            if (got == MENU_LINE_REDRAW) {
                pageStart = 0;
                continue;
            }
            return;
        }
        if (shown == -1)
            return;
        pageStart = shown == 0 ? 0 : pageStart + shown;

        const char *pLine;
        if (!initial.empty()) {
            snprintf(LineBuf, sizeof(LineBuf), "%s", initial.c_str());
            initial.clear();
            pLine = LineBuf;
        } else {
            int got = ReadMenuLine(LineBuf, sizeof(LineBuf), 1);
            if (got == MENU_LINE_EOF)
                return; /* end of input: the changes made so far stay */
            if (got == MENU_LINE_REDRAW) {
                /* resized or continued: the list again from its start, in
                   the terminal's size now */
                pageStart = 0;
                continue;
            }
            pLine = LineBuf;
            if (got == MENU_LINE_TOOLONG) {
                gPickNotice = "The line was too long and was not used.";
                pageStart = prevStart;
                continue;
            }
        }

        if (*pLine == '\0') {
            if (pageStart >= pItem->ChoiceCnt)
                pageStart = 0;
            continue;
        }
        /* any other line keeps this page on the screen */
        const int thisPage = prevStart;
        pageStart = thisPage;
        const char saveKey = *Text(TVATTYMENU_SAVE);
        const char cancelKey = *Text(TVATTYMENU_CANCEL);
        if (saveKey != '\0' && *pLine == saveKey)
            return;
        if (cancelKey != '\0' && *pLine == cancelKey) {
            ApplyValue(pMenu, Index, pItem, startValue);
            return;
        }
        if (!isalnum((unsigned char)*pLine)) {
            gPickNotice = std::string("\"") + ShowText(pLine) + "\" is not a choice number.";
            continue;
        }

        /* numbers that name no choice that may be chosen are skipped; the
           first of them is named on the next page */
        std::string refusal;
        std::vector<long> numbers;
        for (char *pToken = GetToken(LineBuf, ", \t"); pToken != NULL; pToken = GetToken(NULL, ", \t")) {
            if (!isalnum((unsigned char)*pToken))
                continue;
            char *end = NULL;
            long n = strtol(pToken, &end, 10);
            char text[160];
            text[0] = '\0';
            if (end == pToken || *end != '\0')
                snprintf(text, sizeof(text), "\"%.40s\" is not a choice number.", ShowText(pToken));
            else if (n < 1 || n > pItem->ChoiceCnt || (many && n > 32))
                snprintf(text, sizeof(text), "There is no choice %ld; the choices are 1 to %d.", n,
                         many && pItem->ChoiceCnt > 32 ? 32 : pItem->ChoiceCnt);
            else if (BitSet(hidden, (int)(n - 1)))
                snprintf(text, sizeof(text), "Choice %ld cannot be chosen now.", n);
            if (text[0] != '\0') {
                if (refusal.empty())
                    refusal = text;
                continue;
            }
            numbers.push_back(n);
        }
        gPickNotice = refusal;
        for (long n : numbers) {
            if (many)
                working = (long)((unsigned int)working ^ (1u << (n - 1)));
            else
                working = n - 1;
            changed = true;
        }
        if (changed) {
            ApplyValue(pMenu, Index, pItem, working);
            /* the item's action may have adjusted the value: go on from it */
            working = (long)pItem->Value.n;
        }
    }
}
