/*
 * HelpTty.cpp - the terminal help menu: the current help page shown as a
 * menu of the text menu engine.  Item 0 is the page text, the numbered
 * items are the page's hyperlinks, and behind them come a bar with the
 * exit, contents and back choices, whose labels come from the catalog.
 * The pager that shows it is in HelpTty_pager.cpp.
 */
#include "HelpTty.h"

#include <string.h>

#include <algorithm>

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

/* The labels of the link items: one pool block for all of them (a page of
   many links costs one allocation), given back when the menu is built
   anew. */
static char *s_labelBlock = NULL;

/* The label of a link, written at out: its text in the page without its
   first and last character (the angle brackets; a link of preformatted
   text has none), at most HELP_LABEL_MAX
   characters, with line breaks and tabs shown as blanks.  Returns the
   bytes used, its NUL included. */
static size_t LinkLabel(const char *text, int64_t textLen, const HtmlLink *link, char *out)
{
    int64_t s = link->start, e = link->end;
    if (s < 0)
        s = 0;
    if (e > textLen)
        e = textLen;
    /* a link of preformatted text is shown without brackets */
    const int64_t marks = link->plain ? 0 : 1;
    int64_t len = e - s - 2 * marks;
    if (len < 0)
        len = 0;
    if (len > HELP_LABEL_MAX)
        len = HELP_LABEL_MAX;
    for (int64_t i = 0; i < len; i++) {
        char c = text[s + marks + i];
        out[i] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    out[len] = '\0';
    return (size_t)len + 1;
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
                        HelpMenuItems[i].pfnAction == TtyHelpGotoLink; i++)
            HelpMenuItems[i].pText = NULL;
        PutMem(s_labelBlock);
        s_labelBlock = NULL;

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
        size_t bytes = 0;
        for (ListNode *ln = page ? page->links.pHead : NULL; ln; ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (link && link->target && link->length != 0 && link->kind == LINK_HREF)
                bytes += (size_t)std::min<int64_t>(std::max<int64_t>(link->length, 0),
                                                   HELP_LABEL_MAX) + 1;
        }
        s_labelBlock = bytes > 0 && bytes < 0x7fff0000UL ? (char *)GetMem((int)bytes) : NULL;
        char *label = s_labelBlock;
        for (ListNode *ln = page && label ? page->links.pHead : NULL; ln && n - 1 < room;
             ln = ln->pNext) {
            HtmlLink *link = *(HtmlLink **)ln->pItem;
            if (!link || !link->target || link->length == 0)
                continue;
            /* named anchors are places to jump to, not choices */
            if (link->kind != LINK_HREF)
                continue;
            TextMenuItem *item = &HelpMenuItems[n];
            *item = TextMenuItem{};
            item->pText = label;
            label += LinkLabel(text, textLen, link, label);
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
