/*
 * NlsUtils.h - the message catalog of the Kavel common library.
 *
 * One language per process, chosen from LANG and the language table
 * trans.conf (in the tool directory); catalogs are tagged record databases
 * at <pToolPath>/db/<language>/<catalog>.qdb whose keys are message ids
 * ("%d_%d" of a set and a number) or other key texts and whose data are the
 * texts with their NUL.  A missing message shows as its id or as "Error".
 *
 * Single-threaded: the chosen language, the fetch buffers and the redirect
 * key are process-wide.
 */
/* Globals declared here (a calling program reads or sets them):
 * pToolPath, pDrvCoreDB, pPrtHelpDB, pNLSLang, pTransBuf, pErrBuf, TmpKey,
 * NlsBuf, StrVal, NlsEnglishTexts. */
#ifndef KAVEL_NLSUTILS_H
#define KAVEL_NLSUTILS_H

#include <stdint.h>
#include <stdio.h>

#include "Dbm.h"
#include "kavel_api_begin.h"

typedef struct TextMenuItem TextMenuItem;

/* ---- process-wide state ---------------------------------------------- */

#define NLS_STRBUF_SIZE   2048    /* StrBuf: last text fetched (modes 0 to 2) */
#define NLS_TRANS_MAX     8192    /* normalised language table */
#define NLS_TMPKEY_SIZE   64      /* TmpKey: redirect keys of up to 63 characters */
#define NLS_BUF_SIZE      65535   /* NlsBuf */
#define NLS_MENU_TEXT_MAX 127     /* texts of the menu conversions */
#define NLS_GUI_TEXT_MAX  1023    /* texts filled in by NlsGuiStrCvt */

extern char *pToolPath;          /* tool directory (db/ and trans.conf), set by the program */
extern DbTHandle *pDrvCoreDB;    /* core string catalog of the menu engine and help viewer */
extern DbTHandle *pPrtHelpDB;    /* printer help catalog of the redirects */
extern char *pNLSLang;           /* the chosen language, NULL until first asked for */
extern char *pTransBuf;          /* the language table, NULL until loaded */
extern char *pErrBuf;            /* the shared "Error" text */
extern char TmpKey[NLS_TMPKEY_SIZE];
extern char NlsBuf[NLS_BUF_SIZE];  /* destination of Nlssprintf for callers */
extern char StrVal[32];            /* last result of NlsCalcStrVal */

/* ---- language selection and string lookup ---------------------------- */

char *ParseTransFile(const char *fileName);   /* normalised table (pool) or NULL */
char *GetDesiredNLSLang(void);                /* owned by the library */
DbTHandle *NlsOpenDB(const char *catalog, uint32_t flags);

/* Fetch modes */
enum {
    NLS_FETCH_ID = 0,     /* set, number */
    NLS_FETCH_KEY = 1,    /* key text */
    NLS_FETCH_KEY2 = 2,   /* key text, as mode 1 */
    NLS_FETCH_NEW = 3     /* set, number; always a new pool string */
};
char *NlsFetchString(DbTHandle *handle, char *dest, int mode, ...);

/* Redirect markers "$$key.redirect" (CheckForRedirect: HelpTty.h) */
char *FindRedirect(char *text);

/* ---- message conversion and formatted output ------------------------- */

/* The message's text is the printf format of the remaining arguments. */
/* Nlsfprintf and Nlssprintf use a catalog text as a printf format only when
   it holds no %n and its conversions (length modifier, conversion letter,
   "*" widths) are those of the English entry, in the same order; otherwise
   they print the English text with the arguments, or, for a message that
   has no English entry, the catalog text as it stands (no conversions),
   and say so once per message on standard error. */
void  Nlsfprintf(FILE *stream, DbTHandle *handle, int set, int number, ...);
void  Nlssprintf(char *dest, DbTHandle *handle, int set, int number, ...);

void  NlsTtyMenuCvt(const char **pText, int number);
void  NlsTtyMenuItemCvt(TextMenuItem *items, int first, int count);
void  NlsTtyMenuItemStateCvt(TextMenuItem *items, int first, int count);
void  NlsTtyMenuItemPromptCvt(TextMenuItem *items, int first, int count);
char *NlsGuiStrCvt(const char *templ, int set, char *out, int size);
char *NlsCalcStrVal(const char *text);

/* ---- the English texts, compiled in from catalog/core ---------------- */

typedef struct NlsEnglishText NlsEnglishText;
struct NlsEnglishText {
    const char *key;    /* message id, NULL at the end of the table */
    const char *text;
};
extern const NlsEnglishText NlsEnglishTexts[];

/* Registers the English texts of a program's own message ids, a table
   like NlsEnglishTexts ended by an entry with a NULL key, so that the
   catalog texts of those ids are checked against them as the core's are
   (Nlsfprintf, Nlssprintf, NlsSafeFormat): a translation is a format only
   when it asks for the English text's arguments in the same order.  The
   table is used where it stands, so it must live as long as the process
   (static data).  Returns the number of ids taken; an id that the core
   table or an earlier registration already has keeps that text (the
   library passes the core's arguments).  Call it before the first message
   is printed.  Example (examples/printer-setup):

       static const NlsEnglishText MyTexts[] = {
           {"9_5", "  copies       %d\n"},
           {"9_15", "Configuration written to %s\n"},
           {NULL, NULL}};
       NlsRegisterEnglishTexts(MyTexts);
       ...
       Nlsfprintf(stdout, pMyDB, 9, 15, path);   // the catalog's "%s" text, or the English one
*/
int   NlsRegisterEnglishTexts(const NlsEnglishText *table);
/* The English text of a message id (the core's or a registered one), NULL
   when there is none. */
const char *NlsEnglishFor(const char *id);
/* The conversions of a printf format as a text (one "<*...><length><letter>"
   word per conversion that takes arguments); 0 when the format holds %n, a
   positional conversion or one that printf does not know. */
int   NlsFormatSignature(const char *format, char *sig, size_t size);
/* The format to print message id with when its catalog text is text: text
   itself, the English text, or NULL for "print text as it stands". */
const char *NlsSafeFormat(const char *id, const char *text);

#include "kavel_api_end.h"
#endif /* KAVEL_NLSUTILS_H */
