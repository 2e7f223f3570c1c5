/*
 * HelpTty_redirect.cpp - texts that stand for a record of the printer help
 * catalog: a marker "$$key.redirect" is replaced by that record's text.
 */
#include "HelpTty.h"

#include <string.h>

#include "NlsUtils.h"

char *CheckForRedirect(char *text)
{
    char *key = FindRedirect(text);
    if (!key)
        return NULL;
    memset(TmpKey, 0, sizeof TmpKey);
    /* Keys are at most 63 characters; a longer one is cut. */
    strncpy(TmpKey, key, sizeof TmpKey - 1);
    /* The record's text (or, without such a record, the key alone) replaces
       the caller's text; without a help catalog the text stays cut. */
    NlsFetchString(pPrtHelpDB, text, NLS_FETCH_KEY, TmpKey);
    return TmpKey;
}
