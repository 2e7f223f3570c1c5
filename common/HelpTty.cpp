/*
 * HelpTty.cpp - the terminal help menu: the current help page shown as a
 * menu of the text menu engine.  Item 0 is the page text, the numbered
 * items are the page's hyperlinks, and behind them come a bar with the
 * exit, contents and back choices, whose labels come from the catalog.
 */
#include "HelpTty.h"

#include <stdio.h>
#include <string.h>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "utils.h"

TextMenu HelpMenu = {
    NULL,                   /* pTitle: set at run time */
    1,                      /* TitleAlign: centred */
    NULL, NULL, NULL, NULL,
    NULL,                   /* pItems: HelpMenuItems, once built */
    HELP_MENU_FLAGS
};

TextMenuItem *HelpMenuItems = NULL;
int           HelpMenuItemCnt = 0;

TextMenuItem HelpCommonItems[HELP_COMMON_ITEMS] = {
    { "", ITEM_COLUMNBAR, STATE_ACTIVE, NULL, NULL, NULL, 0, 1, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
    { "", ITEM_COLUMNBAR, STATE_ACTIVE, NULL, NULL, NULL, 0, 3, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
    { "~e Exit Help", ITEM_EXIT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, 0, 0,
      NULL, 'e' },
    { "~c Contents", ITEM_ACTION, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, TtyHelpContents, 0,
      NULL, 0, 0, NULL, 'c' },
    { "~b Back", ITEM_ACTION, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, TtyHelpBack, 0, NULL, 0,
      0, NULL, 'b' },
    { NULL, ITEM_TEXT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, 0, 0, NULL, 0 },
};

char          HelpDataBuf[HELP_DATA_SIZE];
char         *pHelpDataBuf = NULL;
static char   szNoTitle[1] = "";
char         *pHelpTitle = szNoTitle;
unsigned char flGeneratedHelp = 0;

/* Catalog labels of the exit, contents and back rows that this module
   fetched (and gives back when it fetches them anew). */
static char *s_labels[3];
static char  s_titleBuf[NLS_BUF_SIZE + 1];

/* The label of a link: its text in the page without its first and last
   character (the angle brackets), at most HELP_LABEL_MAX characters, with
   line breaks and tabs shown as blanks. */
static char *LinkLabel(const char *text, int64_t textLen, const HtmlLink *link)
{
    int64_t s = link->start, e = link->end;
    if (s < 0)
        s = 0;
    if (e > textLen)
        e = textLen;
    int64_t len = e - s - 2;
    if (len < 0)
        len = 0;
    if (len > HELP_LABEL_MAX)
        len = HELP_LABEL_MAX;
    char label[HELP_LABEL_MAX + 1];
    for (int64_t i = 0; i < len; i++) {
        char c = text[s + 1 + i];
        label[i] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    label[len] = '\0';
    return SaveStr_(label);
}

char *TtyHelpBuildMenuItems(void)
{
    HtmlPage *page = pCurrentPage;
    const int links = page ? page->links.ItemCount : 0;
    const int need = links + 7;

    if (HelpMenuItemCnt < need) {
        TextMenuItem *grown = (TextMenuItem *)AdjustMem(HelpMenuItems,
                                                        need * (int)sizeof(TextMenuItem));
        if (grown) {
            HelpMenuItems = grown;
            HelpMenuItemCnt = need;
        }
    }
    HelpMenu.pItems = HelpMenuItems;

    if (HelpMenuItems && HelpMenuItemCnt >= 7) {
        /* the link labels of the previous page */
        for (int i = 1; i < HelpMenuItemCnt && HelpMenuItems[i].pText &&
                        HelpMenuItems[i].pfnAction == TtyHelpGotoLink; i++) {
            PutMem(HelpMenuItems[i].pText);
            HelpMenuItems[i].pText = NULL;
        }

        /* 2. item 0 shows the page */
        const char *text = (page && page->image) ? page->image : "";
        const int64_t textLen = (int64_t)strlen(text);
        HelpMenuItems[0] = TextMenuItem{};
        HelpMenuItems[0].pText = text;
        HelpMenuItems[0].Type = ITEM_TEXT;

        /* 3. a page without name is the contents */
        if (page && !page->name)
            page->name = SaveStr_("contents");

        /* 4. the hyperlinks */
        int n = 1;
        const int room = HelpMenuItemCnt - 7;
        for (ListNode *ln = page ? page->links.pHead : NULL; ln && n - 1 < room;
             ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (!link || !link->target || link->length == 0)
                continue;
            /* named anchors are places to jump to, not choices */
            if (link->kind != LINK_HREF)
                continue;
            TextMenuItem *item = &HelpMenuItems[n];
            *item = TextMenuItem{};
            item->pText = LinkLabel(text, textLen, link);
            item->Type = ITEM_ACTION;
            item->State = STATE_ACTIVE;
            item->HotKey = n;
            item->pfnAction = TtyHelpGotoLink;
            item->pUserData = link;
            n++;
        }

        /* 5. the labels of the fixed rows */
        for (int i = 0; i < 3; i++) {
            char *label = NlsFetchString(pDrvCoreDB, NULL, NLS_FETCH_ID, 20, 150 + i);
            if (!label)
                continue;
            if (s_labels[i])
                PutMem(s_labels[i]);
            s_labels[i] = label != pErrBuf ? label : NULL;
            HelpCommonItems[2 + i].pText = label;
            HelpCommonItems[2 + i].HotKey = (label[0] && label[1]) ? (unsigned char)label[1] : 0;
        }

        /* 6. the fixed rows behind the links */
        for (int i = 0; i < HELP_COMMON_ITEMS; i++)
            HelpMenuItems[n + i] = HelpCommonItems[i];
    }

    /* 7. the title */
    s_titleBuf[0] = '\0';
    Nlssprintf(s_titleBuf, pDrvCoreDB, 30, 22, "Kavel");
    s_titleBuf[HELP_LABEL_MAX] = '\0';
    char *title = SaveStr_(s_titleBuf);
    PutMem(HelpMenu.pTitle);
    HelpMenu.pTitle = title;
    return title;
}

int TtyHelpGotoLink(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    if (item)
        ProcessLink((HtmlLink *)item->pUserData);
    TtyHelpBuildMenuItems();
    return 1;
}

int TtyHelpContents(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    (void)item;
    if (!HtmlSetHistory(0))
        return 0;
    TtyHelpBuildMenuItems();
    return 1;
}

int TtyHelpBack(TextMenu *menu, TextMenuItem *item)
{
    (void)menu;
    (void)item;
    if (!HtmlSetHistory(-1))
        return 0;
    TtyHelpBuildMenuItems();
    return 1;
}

void TtyHtmlHelp(const char *name, const char *text, const char *title)
{
    if (!name || !title)
        return;
    if (!HtmlHelp(name, text))
        return;
    PutMem(HelpMenu.pTitle);
    HelpMenu.pTitle = SaveStr_(title);
    TtyHelpBuildMenuItems();
    RunMenu(&HelpMenu, NULL, 1);
}
