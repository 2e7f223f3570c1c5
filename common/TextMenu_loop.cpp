/*
 * TextMenu_loop.cpp - menu display and the selection loop: printing a menu
 * with its values, reading a selection and carrying it out, submenus, the
 * leave dialogue, help and storing settings.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "HelpTty.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "SysCmd.h"
#include "TextMenu.h"
#include "utils.h"

char *pOption = NULL;
const char *pTtyHtmlName = NULL;
const char *pTtyHtmlData = NULL;
const char *pTtyHtmlTitle = "Help";

#define SCREEN_COLS 80
#define CELL_BUF_SIZE 256

/* Command table row of "clear" */
#define COMMAND_CLEAR 7

static const char szSettingsPattern[] = "/A(1,255)+-+_+/";
static const char szSettingsPrompt[] = "Enter the settings file name: ";
static const char szDefaultSettings[] = ".settings";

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

TextMenuItem *PrintMenuBarItem(TextMenuItem *pHead, int Kind, int *pIndex, int *pNumber)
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
            printf("\n");
            columns = pItem->Value.n > 0 ? (int)pItem->Value.n : 3;
            width = SCREEN_COLS / columns;
            position = 0;
            continue;
        }

        int length = (int)strlen(pItem->pText);
        if (position + length > SCREEN_COLS || (position != 0 && length > width - 5)) {
            printf("\n");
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
        printf("%s", cell);

        if (length > width - columns) {
            printf("\n");
            position = 0;
        } else {
            position += width;
        }
    }
    return pLast;
}

/* The value of an item with dot leaders; types 9 to 14 */
static void PrintValue(TextMenuItem *pItem, int Longest)
{
    for (int pos = pItem->TextLen; pos < Longest; pos++)
        putchar('.');

    switch (pItem->Type) {
    case ITEM_NAME:
    case ITEM_STRING:
        printf(" [%s]", pItem->Value.psz ? pItem->Value.psz : "");
        break;
    case ITEM_INT:
        printf(" [%i]", (int)pItem->Value.n);
        break;
    case ITEM_FLOAT:
        printf(" [%.3f]", (double)pItem->Value.f);
        break;
    case ITEM_PICKONE: {
        pItem->pCurChoice = ChoiceOf(pItem, pItem->Value.n + 1);
        if (pItem->pCurChoice == NULL || pItem->pCurChoice[0] == CHOICE_HIDDEN)
            printf(" [ ]");
        else
            printf(" [%i. %s]", (int)pItem->Value.n + 1, ChoiceText(pItem->pCurChoice));
        break;
    }
    case ITEM_PICKMANY: {
        Nlsfprintf(stdout, pDrvCoreDB, 25, 270);
        uint32_t mask = (uint32_t)pItem->Value.n;
        if (mask == 1) {
            Nlsfprintf(stdout, pDrvCoreDB, 25, 271);
        } else {
            const char *sep = "";
            for (int bit = 0; bit < 32 && mask > 0; bit++, mask >>= 1) {
                if (mask & 1) {
                    printf("%s%d", sep, bit + 1);
                    sep = ",";
                }
            }
        }
        printf("]");
        break;
    }
    default:
        break;
    }
}

int PrintMenu(TextMenu *pMenu, int Longest, int TitleLen)
{
    SysCmd(COMMAND_CLEAR, 0, " ");

    const char *title = pMenu->pTitle ? pMenu->pTitle : "";
    switch (pMenu->TitleAlign) {
    case 0:
        printf("\f\n%s:\n\n", title);
        break;
    case 1:
        printf("\f\n%*s%s\n\n", TitleLen > SCREEN_COLS ? 0 : (SCREEN_COLS - TitleLen) / 2, "", title);
        break;
    case 2:
        printf("\f\n%*s%s\n\n", TitleLen >= SCREEN_COLS ? 0 : SCREEN_COLS - TitleLen, "", title);
        break;
    default:
        break;
    }

    const char *lineEnd = (pMenu->Flags & MENU_SINGLESPACE) ? "" : "\n";
    TextMenuItem *pItems = pMenu->pItems;
    int lastNumber = 0;
    int i = 0;

    for (i = 0; pItems != NULL && pItems[i].pText != NULL; i++) {
        TextMenuItem *pItem = &pItems[i];
        int printed = 0;

        switch (pItem->Type) {
        case ITEM_SUBMENU: {
            TextMenu *pSub = ValidateMenu(pMenu, i);
            if (pSub != NULL) {
                const char *subTitle = pSub->pTitle ? pSub->pTitle : "";
                if (pItem->pText[0] == '~')
                    printf(" %c) %s ", pItem->pText[1], subTitle);
                else {
                    printf("%2i) %s ", pItem->HotKey, subTitle);
                    lastNumber = pItem->HotKey;
                }
                printed = 1;
            }
            break;
        }
        case ITEM_COLUMNBAR:
        case ITEM_BREAKBAR: {
            TextMenuItem *pLast = PrintMenuBarItem(pItem, pItem->Type, &i, &lastNumber);
            printed = pLast != pItem && pLast->State != STATE_HIDDEN;
            break;
        }
        case ITEM_TEXT:
            if (pItem->State != STATE_HIDDEN) {
                printf("%s ", pItem->pText);
                printed = 1;
            }
            break;
        default:
            if (pItem->State == STATE_HIDDEN)
                break;
            if (pItem->State == STATE_INACTIVE) {
                printf("%*s  %s ", 2, " ", pItem->pText);
            } else if (pItem->pText[0] == '~') {
                printf(" %c) %s ", pItem->pText[1], LetterLabel(pItem->pText));
            } else {
                int number = pItem->HotKey;
                if (number > 0)
                    lastNumber = number;
                else
                    number = lastNumber;
                printf("%2i) %s ", number, pItem->pText);
            }
            if (pItem->Type >= ITEM_PICKONE && pItem->Type <= ITEM_FLOAT)
                PrintValue(pItem, Longest);
            printed = 1;
            break;
        }
        if (printed)
            printf("\n%s", lineEnd);
    }

    char *pPrompt = Fetch25(510);
    char *pStore = Fetch25(230);
    char *pHelp = Fetch25(231);
    char *pExit = Fetch25(232);
    printf(pPrompt ? pPrompt : "%s%s%s",
           (pMenu->Flags & (MENU_STOREASK | MENU_STOREEXIT)) && pStore ? pStore : "",
           (pMenu->Flags & MENU_HELP) && pHelp ? pHelp : "",
           !(pMenu->Flags & MENU_NORETURNEXIT) && pExit ? pExit : "");
    fflush(stdout);
    ReleaseText(pPrompt);
    ReleaseText(pStore);
    ReleaseText(pHelp);
    ReleaseText(pExit);
    return i;
}

/* Store the settings of a menu in a file opened for writing */
static int StoreSettings(TextMenu *pMenu, const char *pPath)
{
    pOut = OpenFile(pOut, pPath, "wt", 1);
    if (pOut == NULL)
        return 0;
    StoreMenu(pMenu);
    fclose(pOut);
    pOut = NULL;
    return 1;
}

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
    if (isdigit((unsigned char)line[0])) {
        long number = strtol(line, NULL, 10);
        for (int i = 0; i < Count && pItems[i].pText != NULL; i++) {
            if (pItems[i].pText[0] != '~' && pItems[i].State == STATE_ACTIVE
                && pItems[i].Type > ITEM_COLUMNBAR && pItems[i].HotKey == number)
                return i + 1;
        }
        return 0;
    }

    int c = tolower((unsigned char)line[0]);
    if (c == 'h' && (pMenu->Flags & MENU_HELP)) {
        TtyHtmlHelp(pTtyHtmlName, pTtyHtmlData, pTtyHtmlTitle);
        return 0;
    }
    if (c == 's' && (pMenu->Flags & MENU_STOREASK)) {
        printf("%s", szSettingsPrompt);
        fflush(stdout);
        if (Gets(LineBuf, LINEBUF_SIZE) == NULL)
            return 0;
        std::string name(LineBuf);
        if (ValidateEntry(name.c_str(), szSettingsPattern) == 0)
            StoreSettings(pMenu, name.c_str());
        return 0;
    }
    if (c == 's' && (pMenu->Flags & MENU_STOREEXIT)) {
        if (StoreSettings(pMenu, szDefaultSettings)) {
            fflush(stdout);
            exit(0);
        }
        return 0;
    }
    if (c == 0)
        return 0;
    for (int i = 0; i < Count && pItems[i].pText != NULL; i++) {
        if (pItems[i].pText[0] == '~' && pItems[i].State == STATE_ACTIVE
            && tolower(pItems[i].HotKey) == c)
            return i + 1;
    }
    return 0;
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
        long n = pArgument ? strtol(pArgument, NULL, 10) : 0;
        long cand;
        char *pChoice = NULL;
        int found = 0;
        if (n >= 1 && n <= cnt) {
            cand = n - 1;
            pChoice = ChoiceOf(pItem, n);
            found = pChoice != NULL && pChoice[0] != CHOICE_HIDDEN;
        } else {
            cand = pItem->Value.n;
        }
        cand = ((cand % cnt) + cnt) % cnt;
        for (int tries = 0; !found && tries < cnt; tries++) {
            cand = (cand + 1) % cnt;
            pChoice = ChoiceOf(pItem, cand + 1);
            found = pChoice != NULL && pChoice[0] != CHOICE_HIDDEN;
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
            printf("%s: ", pItem->pPrompt ? pItem->pPrompt : pItem->pText);
            fflush(stdout);
            if (Gets(LineBuf, LINEBUF_SIZE) == NULL || LineBuf[0] == '\0')
                return 0;
            text = LineBuf;
        }
        if (ValidateEntry(text.c_str(), pItem->pFormat) != 0)
            return 0;
        if (pItem->Type == ITEM_NAME || pItem->Type == ITEM_STRING) {
            if (pItem->Value.psz == NULL)
                return 0;
            size_t n = text.size() < MENU_TEXTBUF_SIZE - 1 ? text.size() : MENU_TEXTBUF_SIZE - 1;
            memcpy(pItem->Value.psz, text.data(), n);
            pItem->Value.psz[n] = '\0';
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
    return ok;
}

/* The end of standard input while the menu waits for a selection */
static void EndOfMenuInput(void)
{
    char *text = Fetch25(1016);
    SysError("%s", text ? text : "reading from standard input");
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
        if (OpenInputFile(pPath, 1)) {
            LoadMenu(pMenu);
            if (pIn != NULL)
                CloseInputFile();
        } else {
            TextMenuItem *pQuit = FindTextMenuItem(pMenu, ITEM_QUIT);
            if (pQuit != NULL && pQuit->pfnAction != NULL)
                return pQuit->pfnAction(pMenu, pQuit);
            return 0;
        }
    }

    if (!Interactive)
        return pMenu->pfnApply ? pMenu->pfnApply(pMenu) : 0;

    const char *title = pMenu->pTitle ? pMenu->pTitle : "";
    int titleLen = (int)strcspn(title, "\n\r");
    int changed = 0;

    for (;;) {
        int count = PrintMenu(pMenu, longest, titleLen);

        if (Gets(LineBuf, LINEBUF_SIZE) == NULL)
            EndOfMenuInput();

        if (LineBuf[0] != '\0' || (pMenu->Flags & MENU_NORETURNEXIT)) {
            int n = FindSelection(pMenu, count);
            if (n == 0) {
                if (flExitTextMenu)
                    return 0;
                continue;
            }
            int type = pMenu->pItems[n - 1].Type;
            int ok = ProcessSelection(pMenu, n - 1, pOption);
            if (!(pMenu->Flags & MENU_TYPEBEFORE))
                type = pMenu->pItems[n - 1].Type;

            if (flExitTextMenu
                || (ok && (type == ITEM_APPLY || type == ITEM_QUIT || type == ITEM_EXIT))) {
                if (!(pMenu->Flags & MENU_KEEPITEMS))
                    FreeMenu(pMenu);
                return 0;
            }
            if (ok && type == ITEM_ACTION && (pMenu->Flags & MENU_REINIT))
                longest = InitMenu(pMenu);
            else if (!changed)
                changed = ok;
            continue;
        }

        /* an empty line: the leave dialogue */
        if (pMenu->pApplyQuestion != NULL) {
            if (changed && AskYN(pMenu->pApplyQuestion)) {
                if (!TestNames(pMenu))
                    continue;
                if (pMenu->pfnApply != NULL)
                    pMenu->pfnApply(pMenu);
                FreeMenu(pMenu);
                return 0;
            }
        } else if (pMenu->pfnApply != NULL) {
            pMenu->pfnApply(pMenu);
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
