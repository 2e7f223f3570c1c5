/*
 * HelpTty_term.cpp - the terminal's standout and underline modes for the
 * help pager (the matches of a search, the links of preformatted text),
 * from the terminal database (terminfo, through libtinfo, whose entry the
 * menu engine reads: TextMenu_term.cpp).  term.h defines many macros with
 * short names, so it is included in this file only.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <term.h>

#include "HelpTty.h"

static const char *Sequence(const char *capability)
{
    /* only on a terminal whose entry is known and not dumb: reading the
       clear sequence reads the entry of TERM */
    if (!isatty(STDOUT_FILENO) || !*TermClearString())
        return "";
    const char *pTerm = getenv("TERM");
    if (pTerm == NULL || strcmp(pTerm, "dumb") == 0)
        return "";
    char *p = tigetstr(capability);
    return (p == NULL || p == (char *)-1) ? "" : p;
}

const char *HelpStandoutSequence(int on)
{
    return Sequence(on ? "smso" : "rmso");
}

const char *HelpUnderlineSequence(int on)
{
    return Sequence(on ? "smul" : "rmul");
}
