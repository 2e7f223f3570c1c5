/*
 * TextMenu_settings.cpp - settings files: the values of a menu tree written
 * as lines, with one nested block per submenu, and read back.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "MemMgr.h"
#include "TextMenu.h"
#include "utils.h"

FILE *pOut = NULL;
unsigned char flLoadedSettings = 0;

/* Menu trees nest by recursion; a tree whose submenus lead back to one of
   their parents must not recurse without end. */
#define SETTINGS_DEPTH 64

static void StoreLevel(TextMenu *pMenu, int Depth)
{
    if (pOut == NULL || pMenu == NULL || pMenu->pItems == NULL || Depth > SETTINGS_DEPTH)
        return;
    TextMenuItem *pItems = pMenu->pItems;

    for (int i = 0; pItems[i].pText != NULL; i++) {
        TextMenuItem *pItem = &pItems[i];
        switch (pItem->Type) {
        case ITEM_PICKONE:
        case ITEM_INT:
            fprintf(pOut, "%i[%i] %i %i\n", i, (int)pItem->Value.n, pItem->Type, pItem->State);
            break;
        case ITEM_NAME:
        case ITEM_STRING:
            fprintf(pOut, "%i[%s] %i %i\n", i, pItem->Value.psz ? pItem->Value.psz : "",
                    pItem->Type, pItem->State);
            break;
        case ITEM_FLOAT:
            fprintf(pOut, "%i[%.3f] %i %i\n", i, (double)pItem->Value.f, pItem->Type, pItem->State);
            break;
        default:
            break;
        }
    }
    for (int i = 0; pItems[i].pText != NULL; i++) {
        if (pItems[i].Type != ITEM_SUBMENU)
            continue;
        TextMenu *pSub = ValidateMenu(pMenu, i);
        if (pSub == NULL)
            continue;
        fprintf(pOut, "%i{\n", i);
        StoreLevel(pSub, Depth + 1);
        fprintf(pOut, "}\n");
    }
}

void StoreMenu(TextMenu *pMenu)
{
    StoreLevel(pMenu, 0);
}

/* Which value representation a type has: a type read from a file may
   replace an item's type only within the same representation. */
static int ValueKind(int Type)
{
    switch (Type) {
    case ITEM_PICKONE:
    case ITEM_INT:
        return 1;
    case ITEM_NAME:
    case ITEM_STRING:
        return 2;
    case ITEM_FLOAT:
        return 3;
    default:
        return 0;
    }
}

static void LoadLevel(TextMenu *pMenu, int Depth)
{
    flLoadedSettings = 1;
    int count = CountMenuItems(pMenu);

    while (GetFileLine()) {
        const char *line = LineBuf;

        if (line[0] == '}') {
            TextMenuItem *pApply = FindTextMenuItem(pMenu, ITEM_APPLY);
            if (pApply != NULL && pApply->pfnAction != NULL)
                pApply->pfnAction(pMenu, pApply);
            return;
        }

        if (!isdigit((unsigned char)line[0]))
            continue;
        char *end;
        long index = strtol(line, &end, 10);
        if (*end == '{') {
            TextMenu *pSub = (index < count && Depth < SETTINGS_DEPTH)
                             ? ValidateMenu(pMenu, (int)index) : NULL;
            if (pSub != NULL)
                LoadLevel(pSub, Depth + 1);
            continue;
        }

        const char *open = strchr(end, '[');
        if (open == NULL)
            continue;
        const char *close = strchr(open + 1, ']');
        if (close == NULL)
            continue;
        const char *rest = close + 1;
        if (*rest == '\0' || *rest == '\n' || *rest == '\r')
            continue;
        if (index < 0 || index >= count)
            continue;

        std::string value(open + 1, (size_t)(close - open - 1));
        const char *p = rest;
        char *e;
        long storedType = strtol(p, &e, 0);
        if (e == p)
            storedType = 0;
        p = e;
        long state = strtol(p, &e, 0);
        int haveState = e != p;

        TextMenuItem *pItem = &pMenu->pItems[index];
        if (haveState)
            pItem->State = (int)state;

        switch (pItem->Type) {
        case ITEM_PICKONE:
        case ITEM_INT:
            pItem->Value.n = (int)strtol(value.c_str(), NULL, 10);
            break;
        case ITEM_NAME:
        case ITEM_STRING:
            /* a submenu that never ran has no buffers yet */
            if (pItem->Value.psz == NULL)
                pItem->Value.psz = (char *)GetMem(MENU_TEXTBUF_SIZE);
            if (pItem->Value.psz != NULL) {
                size_t n = value.size() < MENU_TEXTBUF_SIZE - 1 ? value.size() : MENU_TEXTBUF_SIZE - 1;
                memcpy(pItem->Value.psz, value.data(), n);
                pItem->Value.psz[n] = '\0';
            }
            break;
        case ITEM_FLOAT:
            pItem->Value.f = strtof(value.c_str(), NULL);
            break;
        default:
            continue;
        }
        if (storedType != 0 && ValueKind((int)storedType) == ValueKind(pItem->Type)
            && (storedType != ITEM_PICKONE || pItem->pChoices != NULL))
            pItem->Type = (int)storedType;
    }
}

void LoadMenu(TextMenu *pMenu)
{
    if (pMenu == NULL)
        return;
    LoadLevel(pMenu, 0);
}
