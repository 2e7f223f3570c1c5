/*
 * TextMenu_term.cpp - the terminal's own control sequences, from the
 * terminal database (terminfo, through libtinfo).
 *
 * The entry of the terminal type in TERM is read once (and again when TERM
 * changes).  A terminal type without an entry gets the ANSI (VT100)
 * sequences; the type "dumb" gets none.  Nothing here writes to the
 * terminal: the callers print the sequences.  term.h defines many macros
 * with short names, so it is included in this file only.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <term.h>

#include "TextMenu.h"

namespace {

struct TermEntry {
    bool read = false;       /* the entry of `name` was looked for */
    bool found = false;      /* the database has it */
    std::string name;
    std::string clear;       /* clear, with its padding done */
    std::string cup;         /* cursor_address, unexpanded */
    int nCols = 0, nLines = 0;
};

TermEntry gEntry;
std::string *gTputsOut = NULL;

int AppendChar(int c)
{
    if (gTputsOut != NULL)
        *gTputsOut += (char)c;
    return c;
}

/* A capability with its padding done, "" when the entry lacks it */
std::string Expanded(const char *pSeq)
{
    std::string out;
    if (pSeq == NULL || pSeq == (char *)-1)
        return out;
    gTputsOut = &out;
    tputs(pSeq, 1, AppendChar);
    gTputsOut = NULL;
    return out;
}

std::string Capability(const char *pName)
{
    char *p = tigetstr(pName);
    if (p == NULL || p == (char *)-1)
        return "";
    return p;
}

const TermEntry &Entry(void)
{
    const char *pTerm = getenv("TERM");
    std::string name = pTerm != NULL ? pTerm : "";
    if (gEntry.read && gEntry.name == name)
        return gEntry;
    gEntry = TermEntry();
    gEntry.read = true;
    gEntry.name = name;
    if (name.empty())
        return gEntry;
    /* the previous entry, if any, is given back before another is read */
    TERMINAL *pOld = cur_term;
    int err = 0;
    if (setupterm(name.c_str(), STDOUT_FILENO, &err) != 0) {
        if (pOld != NULL && cur_term == NULL)
            set_curterm(pOld);
        return gEntry;
    }
    if (pOld != NULL && pOld != cur_term)
        del_curterm(pOld);
    gEntry.found = true;
    gEntry.clear = Expanded(tigetstr("clear"));
    gEntry.cup = Capability("cup");
    int c = tigetnum("cols"), l = tigetnum("lines");
    gEntry.nCols = c > 0 ? c : 0;
    gEntry.nLines = l > 0 ? l : 0;
    return gEntry;
}

bool Dumb(void)
{
    const char *pTerm = getenv("TERM");
    return pTerm != NULL && strcmp(pTerm, "dumb") == 0;
}

}  // namespace

const char *TermClearSequence(void)
{
    static const char ansi[] = "\033[H\033[2J";
    if (Dumb())
        return "";
    const TermEntry &e = Entry();
    if (!e.found)
        return ansi;
    return e.clear.c_str();
}

const char *TermMoveSequence(int x, int y)
{
    static std::string seq;
    seq.clear();
    if (Dumb())
        return "";
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 0;
    const TermEntry &e = Entry();
    if (!e.found) {
        seq = "\033[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
        return seq.c_str();
    }
    if (e.cup.empty())
        return "";
    seq = Expanded(tiparm(e.cup.c_str(), y, x));
    return seq.c_str();
}

int TermDatabaseSize(int *pCols, int *pRows)
{
    if (Dumb())
        return 0;
    const TermEntry &e = Entry();
    if (!e.found || e.nCols <= 0 || e.nLines <= 0)
        return 0;
    *pCols = e.nCols;
    *pRows = e.nLines;
    return 1;
}

const char *TermKeySequence(const char *pCapability)
{
    static std::string seq;
    seq.clear();
    if (pCapability == NULL || Dumb() || !Entry().found)
        return "";
    seq = Capability(pCapability);
    return seq.c_str();
}
