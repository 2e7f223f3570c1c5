/*
 * HelpTty_term.cpp - the terminal's standout mode for the help pager's
 * search matches, from the terminal database (terminfo, through libtinfo,
 * whose entry the menu engine reads: TextMenu_term.cpp).  term.h defines
 * many macros with short names, so it is included in this file only.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <term.h>

#include "HelpTty.h"

const char *HelpStandoutSequence(int on)
{
    /* only on a terminal whose entry is known and not dumb: reading the
       clear sequence reads the entry of TERM */
    if (!isatty(STDOUT_FILENO) || !*TermClearString())
        return "";
    const char *pTerm = getenv("TERM");
    if (pTerm == NULL || strcmp(pTerm, "dumb") == 0)
        return "";
    char *p = tigetstr(on ? "smso" : "rmso");
    return (p == NULL || p == (char *)-1) ? "" : p;
}
