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

int GetColumnWidths(ScreenImage *pImage, TextMenuItem *pItem, int *pWidths)
{
    if (pImage == NULL || pItem == NULL || pWidths == NULL || pItem->pChoices == NULL)
        return 0;
    SetTokenBuf(pItem->pChoices);
    int per = pItem->ChoiceCnt;
    if (per > pImage->Rows - 6)
        per = pImage->Rows - 6;
    if (per < 1)
        per = 1; /* the caller finds such a screen too small */
    int widest = 0;
    bool ended = false;
    for (int k = 0; !ended && k < MaxColumns && k * per < pItem->ChoiceCnt; k++) {
        for (int i = 0; i < per; i++) {
            char *pChoice = GetToken(NULL, ",");
            if (pChoice == NULL) {
                ended = true;
                break;
            }
            int len = (int)strlen(pChoice);
            if (len > pWidths[k])
                pWidths[k] = len;
        }
        if (pWidths[k] > widest)
            widest = pWidths[k];
    }
    return widest;
}

void WriteScreenFrame(ScreenImage *pImage, TextMenuItem *pItem, const char *pSelection)
{
    if (pImage == NULL || pItem == NULL)
        return;
    if (pSelection == NULL)
        pSelection = "";
    FetchScreenTexts();

    SetPosition(pImage, (pImage->Cols - pItem->TextLen) / 2, 1);
    WriteString(pImage, "%s", Text(pItem->pText));

    SetPosition(pImage, 0, pImage->Rows - 2);
    WritePlainText(pImage, TVATTYMENU_SAVE);
    SetPosition(pImage, pImage->Cols / 2, pImage->Rows - 2);
    WritePlainText(pImage, TVATTYMENU_CANCEL);

    SetPosition(pImage, 0, pImage->Rows - 1);
    int limit = pImage->Cols - (int)strlen(Text(TVATTYMENU_CURSEL)) + 2;
    if ((int)strlen(pSelection) > limit) {
        int keep = limit - 3 > 0 ? limit - 3 : 0;
        std::string cut(pSelection, (size_t)keep);
        WriteSelectionText(pImage, Text(TVATTYMENU_CURSELTRUNC), cut.c_str());
    } else {
        WriteSelectionText(pImage, Text(TVATTYMENU_CURSEL), pSelection);
    }

    SetPosition(pImage, 0, pImage->Rows);
    WritePlainText(pImage, TVATTYMENU_OPTION);
}

/* Append to CurrentSelection, cut at its 63 characters. */
static void AddToSelection(const char *pText)
{
    size_t used = strlen(CurrentSelection);
    size_t room = sizeof(CurrentSelection) - 1 - used;
    size_t len = strlen(pText);
    if (len > room)
        len = room;
    memcpy(CurrentSelection + used, pText, len);
    CurrentSelection[used + len] = '\0';
}

static bool BitSet(unsigned int mask, int n)
{
    return n >= 0 && n < 32 && (mask & (1u << n)) != 0;
}

int PrintPickOneManyScreen(TextMenuItem *pItem, unsigned int *pHidden, int Start)
{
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
    int rows = pImage->Rows - 6;
    int needed = widest / 2 + 20;
    int minimum = (int)(strlen(Text(TVATTYMENU_SAVE)) + strlen(Text(TVATTYMENU_CANCEL)));
    if (rows < 1 || minimum > pImage->Cols || needed > pImage->Cols) {
        Nlsfprintf(stdout, pDrvCoreDB, 25, MSG_TOOSMALL);
        Nlsfprintf(stdout, pDrvCoreDB, 25, MSG_TERMSIZE, pImage->Cols, pImage->Rows);
        Nlsfprintf(stdout, pDrvCoreDB, 25, MSG_NEEDSIZE, needed > minimum ? needed : minimum, 7);
        fflush(stdout);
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
    SetTokenBuf(pFirst);

    ClearScreen(pImage);
    SetPosition(pImage, 0, 0);
    CurScreenCol = Start / rows;

    /* the columns that fit */
    int x = 0, count = 0;
    for (int c = CurScreenCol; x < pImage->Cols && c < MaxColumns && widths[c] != 0; c++) {
        int w = widths[c];
        if (x + w + 7 > pImage->Cols) {
            if (count == 0 && x + w / 2 + 7 <= pImage->Cols) {
                x = pImage->Cols;
                count = 1;
            }
            break;
        }
        count++;
        x += w + 7;
    }

    int n = pItem->ChoiceCnt > rows * count ? rows * count : pItem->ChoiceCnt - Start;
    if (n < 0)
        n = 0; /* more commas than choices (empty ones) put the start past the end */
    CurrentSelection[0] = '\0';

    int line = 3, offset = 0, c = CurScreenCol;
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
            line = 3;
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
        if (!many) {
            if (value == index) {
                CurrentSelection[0] = '\0';
                AddToSelection(pChoice);
                SetPosition(pImage, col, line);
                WriteString(pImage, " ->");
            }
        } else if (BitSet((unsigned int)value, index)) {
            AddToSelection(pChoice);
            AddToSelection(" ");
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
        if (i < rows && (int)strlen(pChoice) > room) {
            int keep = room - 3 > 0 ? room - 3 : 0;
            WriteString(pImage, "%.*s...", keep, pChoice);
        } else {
            WriteString(pImage, "%s", pChoice);
        }
        line++;
    }

    WriteScreenFrame(pImage, pItem, CurrentSelection);
    /* the whole list on this page: the prompt offers no more pages */
    const char *pOption = Text(TVATTYMENU_OPTION);
    if (Start == 0 && n == pItem->ChoiceCnt) {
        pOption = ShortOption();
        FillArea(pImage, 0, pImage->Rows - 1, pImage->Cols, 1, ' ');
        SetPosition(pImage, 0, pImage->Rows);
        WritePlainText(pImage, pOption);
    }
    if (!gPickNotice.empty() && pImage->Rows >= 7) {
        SetPosition(pImage, 0, pImage->Rows - 3);
        WriteString(pImage, "%.*s", pImage->Cols > 1 ? pImage->Cols - 1 : 1, gPickNotice.c_str());
        gPickNotice.clear();
    }
    Refresh(pImage);
    MoveCursor(pImage, (int)strlen(pOption), pImage->Rows - 1);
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

        int shown = PrintPickOneManyScreen(pItem, &hidden, pageStart);
        prevStart = pageStart;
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
