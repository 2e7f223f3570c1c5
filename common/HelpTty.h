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
 * help_pager_quit, help_pager_position, help_pager_nomatch, help_pager_key_next,
 * help_pager_key_prev, help_pager_key_ends, help_pager_key_search,
 * help_pager_key_match, help_pager_wrapped_top, help_pager_wrapped_end,
 * help_pager_badpattern, help_pager_more, help_pager_notshown,
 * help_pager_nochoice, help_pager_nokey. */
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
   top), the choices of the links on the screen listed compactly below the
   text (several to a row; choices of the same label with their targets;
   on 24 rows at least 16 show text), a status line with the position
   ("lines 25-48 of 310, 15%") or a message (a link that led nowhere, a
   search that wrapped; until the next key), the fixed choices, and a
   prompt naming the keys.
   On a terminal (standard input and output, TERM known and not dumb) it
   answers single keys at once: space, f, PgDn a screen forward; p, w,
   PgUp a screen back; Return, j, the down arrow a line forward; k, y, the
   up arrow a line back; d and u half a screen; g, t, <, Home the start;
   G, >, End the end; / and ? a search forward and backward for a POSIX
   extended regular expression ignoring case (at the prompt's row, ended
   by Return; an empty one repeats the last), wrapping at the ends with a
   message; n and N the next match in the same and the other direction;
   q the way out; digits start a choice's number, ended by Return; the
   letters of the fixed choices keep their meaning before all of these.
   Keys are read by the viewer itself, and what was typed ahead is thrown
   away when it is left.  Through a pipe or with TERM=dumb it reads lines:
   <Return> the next screen, p the previous one, t or g the top, G the
   end, /text and ?text a search, n and N the next match, q the way out,
   a number or a letter a choice.  A new terminal size and the return
   from a stop draw the screen anew.  A page laid out at another width
   than the terminal's (it changed, or the page was laid out before it
   did) is laid out again for it when it is shown, from the text that was
   at the top; its links, anchors and the places the history returns to
   on it move with it.  Runs until the exit choice is taken or the input
   ends. */
void  TtyHelpPager(void);
/* Columns and rows of the terminal on standard output (COLUMNS and LINES,
   then 80 x 24, when it has none). */
void  TtyHelpScreenSize(int *cols, int *rows);
/* The pager's hints, the three texts of the prompt (message 25_510): of
   the line commands, and (key_) of the keys on a terminal. */
extern char *help_pager_next;
extern char *help_pager_prev;
extern char *help_pager_top;
extern char *help_pager_search;     /* the search key */
extern char *help_pager_match;      /* n, while there is a search */
extern char *help_pager_quit;
extern char *help_pager_key_next;
extern char *help_pager_key_prev;
extern char *help_pager_key_ends;
extern char *help_pager_key_search;
extern char *help_pager_key_match;
/* The status line: first and last line shown, the lines, the percentage. */
extern char *help_pager_position;
extern char *help_pager_nomatch;    /* a search that finds nothing (%s: the text) */
extern char *help_pager_wrapped_top;   /* a search forward went on from the top */
extern char *help_pager_wrapped_end;   /* a search backward went on from the end */
extern char *help_pager_badpattern; /* %s the pattern, %s why it is none */
extern char *help_pager_more;       /* the last cell of a cut list: %d-%d */
extern char *help_pager_notshown;   /* %d: a number of a choice not on the screen */
extern char *help_pager_nochoice;   /* %s: a number that is no choice */
extern char *help_pager_nokey;      /* %s: a key without a meaning */
/* The terminal's sequence that starts (on) or ends (0) standout mode, in
   which the pager shows the matches of a search, and underline mode, in
   which it shows the links of preformatted text (which have no brackets);
   "" when standard output is not a terminal or its entry has none
   (HelpTty_term.cpp). */
const char *HelpStandoutSequence(int on);
const char *HelpUnderlineSequence(int on);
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
