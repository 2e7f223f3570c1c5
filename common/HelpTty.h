/*
 * HelpTty.h - the terminal help menu of the Kavel common library
 * (HelpTty.cpp): the current help page shown as a menu of the text menu
 * engine, whose numbered choices are the page's hyperlinks and whose fixed
 * choices are exit, contents and back; and the redirect lookups of the
 * message catalog (HelpTty_redirect.cpp).
 *
 * The menu engine opens help with TtyHtmlHelp(pTtyHtmlName, pTtyHtmlData,
 * pTtyHtmlTitle) (declared in TextMenu.h) when "h" is typed in a menu with
 * MENU_HELP.  Parsing, layout and navigation are in html.h.
 */
/* Globals declared here (a calling program reads or sets them):
 * HelpMenu, HelpMenuItems, HelpMenuItemCnt, HelpCommonItems, HelpDataBuf,
 * pHelpDataBuf, pHelpTitle, flGeneratedHelp, flHelpShown, help_pager_next,
 * help_pager_prev, help_pager_top, help_pager_search, help_pager_match,
 * help_pager_quit, help_pager_position, help_pager_nomatch. */
#ifndef KAVEL_HELPTTY_H
#define KAVEL_HELPTTY_H

#include "TextMenu.h"
#include "html.h"
#include "kavel_api_begin.h"

/* ---- redirect lookups (HelpTty_redirect.cpp) ---------------------------- */

/* A text ending in "$$key.redirect": the text is replaced by the record
   "key" of pPrtHelpDB and TmpKey (holding key) is returned; else NULL. */
char *CheckForRedirect(char *text);

/* ---- the help menu ------------------------------------------------------- */

#define HELP_MENU_FLAGS   0x1C1     /* NORETURNEXIT | REINIT | TYPEBEFORE | SINGLESPACE */
#define HELP_COMMON_ITEMS 6         /* two bars, exit, contents, back, end */
#define HELP_LABEL_MAX    127       /* characters of a link label and of the title */
#define HELP_DATA_SIZE    65535

extern TextMenu      HelpMenu;
extern TextMenuItem *HelpMenuItems;     /* pool array, grown on demand */
extern int           HelpMenuItemCnt;   /* its capacity in items */
extern TextMenuItem  HelpCommonItems[HELP_COMMON_ITEMS];

/* Kept for programs that generate help texts; the viewer does not use them. */
extern char          HelpDataBuf[HELP_DATA_SIZE];
extern char         *pHelpDataBuf;
extern char         *pHelpTitle;        /* initially "" */
extern unsigned char flGeneratedHelp;   /* 0 */

/* Loads the help file (or the text, when given; it is copied) and runs the
   help menu until the user leaves it (or the input ends).  Nothing without
   a name or title.  Pages are laid out at the terminal's width. */
void  TtyHtmlHelp(const char *name, const char *text, const char *title);
/* 1 when the last TtyHtmlHelp showed a page, 0 when it had nothing to show
   (no name or title, or a file that could not be loaded): the caller says
   why. */
extern unsigned char flHelpShown;
/* The help menu as a pager: the current page a screenful at a time (from
   the line of TargetPos after every jump, the page's own title kept at the
   top), the choices of the links on the screen, a status line with the
   position ("lines 25-48 of 310, 15%") or the message of a link that led
   nowhere (until the next key), the fixed choices, and a prompt naming the
   keys: <Return> the next screen, p the previous one, t the top, /text a
   search forward, n the next match (else the next screen), q (like the
   exit choice) the way out.  Lines are read with the menu engine's
   ReadMenuLine: a new terminal size and the return from a stop draw the
   screen anew.  A page laid out at another width than the terminal's (it
   changed, or the page was laid out before it did) is laid out again for
   it when it is shown, from the text that was at the top; its links,
   anchors and the places the history returns to on it move with it.
   Runs until the exit choice is taken or the input ends. */
void  TtyHelpPager(void);
/* Columns and rows of the terminal on standard output (COLUMNS and LINES,
   then 80 x 24, when it has none). */
void  TtyHelpScreenSize(int *cols, int *rows);
/* The pager's hints, the three texts of the prompt (message 25_510). */
extern char *help_pager_next;
extern char *help_pager_prev;
extern char *help_pager_top;
extern char *help_pager_search;     /* the search key */
extern char *help_pager_match;      /* n, while there is a search */
extern char *help_pager_quit;
/* The status line: first and last line shown, the lines, the percentage. */
extern char *help_pager_position;
extern char *help_pager_nomatch;    /* a search that finds nothing (%s: the text) */
/* The terminal's sequence that starts (on) or ends (0) standout mode, in
   which the pager shows the matches of a search; "" when standard output
   is not a terminal or its entry has none (HelpTty_term.cpp). */
const char *HelpStandoutSequence(int on);
/* Rebuilds the items and the title of the menu for pCurrentPage; returns
   the new title (never NULL). */
char *TtyHelpBuildMenuItems(void);
/* pfnAction of link items: follows the item's link; non-zero. */
int   TtyHelpGotoLink(TextMenu *menu, TextMenuItem *item);
/* pfnAction of the contents and back items: non-zero when the page
   changed, 0 when there was nothing to go to.  Callable without arguments. */
int   TtyHelpContents(TextMenu *menu KAVEL_DEFAULT(nullptr), TextMenuItem *item KAVEL_DEFAULT(nullptr));
int   TtyHelpBack(TextMenu *menu KAVEL_DEFAULT(nullptr), TextMenuItem *item KAVEL_DEFAULT(nullptr));

#include "kavel_api_end.h"
#endif /* KAVEL_HELPTTY_H */
