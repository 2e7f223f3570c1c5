/*
 * html.h - the help viewer of the Kavel common library: HTML help files
 * parsed into pages (html.cpp), their characters and encodings
 * (html_text.cpp), laid out as terminal text with lists, preformatted
 * text, tables and link marks (html_layout.cpp), and navigated through
 * links and a history (html_nav.cpp).  The terminal help menu and its
 * pager are in HelpTty.h.
 *
 * Every record lives in the memory pool and is never released; items,
 * links and their list nodes are cut from large pool blocks (see
 * HtmlNewRecord), so they are never given back one by one.  Strings in
 * items point into the file's text, which the parser cuts up in place: the
 * text must stay allocated and unchanged as long as the file is loaded.
 * A file that is not UTF-8 is parsed from a UTF-8 pool copy, which the file
 * then owns.  Up to HTML_MAX_FILES files stay loaded; beyond them the one
 * made current longest ago is unloaded (its records, pages and text given
 * back) and read again when a link or "back" returns to it.
 *
 * Failures: a file that cannot be read or holds no page gives NULL (the
 * caller reports it); malformed HTML never stops the parser or the layout;
 * what does not fit the layout's limits (table nesting, columns, the size
 * of a page's image) is laid out plainly or left out, never written past.
 *
 * Everything is single-threaded process state.
 */
/* Globals declared here (a calling program reads or sets them):
 * aFile, FileIndex, CurrentFile, pCurrentPage, HTMLKeys, HTMLChars,
 * HTMLKeySizes, HtmlCharset, HtmlKeys, HtmlPageCols, HistoryI, TargetPos,
 * flBuildingFile, HtmlMessage, help_charset_unknown. */
#ifndef KAVEL_HTML_H
#define KAVEL_HTML_H

#include <stddef.h>
#include <stdint.h>

#include "List.h"
#include "kavel_api_begin.h"

/* ---- loaded files, pages, items and links ------------------------------ */

#define HTML_MAX_FILES   100        /* slots of aFile: files loaded at once; a
                                       further one takes the slot of the file
                                       made current longest ago, which is
                                       unloaded (and read again when it is
                                       returned to) */

#define LINK_NAME        1          /* <a name=...>: a named anchor */
#define LINK_HREF        2          /* <a href=...>: a hyperlink */

typedef struct HtmlFile HtmlFile;
struct HtmlFile {
    char *name;         /* pool copy of the file name ("file://" and "#..." removed) */
    char *text;         /* the whole text (or the caller's buffer), cut in place */
    char *cursor;       /* scan position in text */
    List  pages;        /* HtmlPage records, in file order */
};

typedef struct HtmlPage HtmlPage;
struct HtmlPage {
    char   *name;       /* page="..." of the page's html tag, or NULL */
    char   *image;      /* text image while laid out, then the finished page text */
    List    head;       /* HtmlItem of the head section */
    List    body;       /* HtmlItem of the body section */
    List    links;      /* HtmlLink * of the body, in layout order */
    int32_t lineCount;  /* lines of the finished text */
};

typedef struct HtmlItem HtmlItem;
struct HtmlItem {
    char   *tag;        /* tag name as written (end tags keep "/"), NULL for a text run */
    void   *data;       /* text run; tag attributes; HtmlLink * for "a"; HtmlTable * for "fitab" */
    int32_t dataLen;    /* string length of data when the item was made */
};

typedef struct HtmlLink HtmlLink;
struct HtmlLink {
    char   *target;     /* value of the last name or href attribute, or NULL */
    int32_t start;      /* layout: line of the link text; then offset of its first character */
    int32_t end;        /* layout: column of the link text; then offset behind its last one */
    int32_t length;     /* columns the link text took on its line */
    int32_t kind;       /* LINK_HREF when an href was given, else LINK_NAME for a
                           name, 0 when neither was given */
    int32_t plain;      /* layout: 1 when a hyperlink's text is shown without its
                           angle brackets (in preformatted text, whose lines keep
                           their columns; the pager sets such links apart), so
                           that start and end span the text alone */
};

/* A measured table: the data of its item, whose tag is then "fitab". */
#define HTML_TABLE_MAX      1000    /* columns of one table (rows: any number) */
#define HTML_PIXELS_PER_CHAR   7
#define HTML_WIDTH_TEXT_MAX   11    /* characters of a width value */

typedef struct HtmlTable HtmlTable;
struct HtmlTable {
    int32_t col;        /* column of the top-left corner (set at placement) */
    int32_t line;       /* line of the top-left corner (set at placement) */
    int32_t width;      /* total width in characters, frame included */
    int32_t height;     /* total lines, frame lines included */
    int32_t padding;    /* cellpadding / 7 */
    int32_t spacing;    /* cellspacing / 7 (kept, not used by the layout) */
    int32_t separator;  /* width of a column separator: 1 */
    unsigned char border; /* 1 when the table tag has a border attribute */
    int32_t *rowHeights;/* content lines of each row */
    int32_t *colWidths; /* content width of each column */
    int32_t rowCount;
    int32_t colCount;
};

/* ---- parser state ------------------------------------------------------- */

extern HtmlFile *aFile[HTML_MAX_FILES];  /* loaded files, slots 0 .. FileIndex-1 */
extern int       FileIndex;              /* slots in use */
extern int       CurrentFile;            /* index of the current file */
extern HtmlPage *pCurrentPage;           /* page being laid out or shown */

/* Character references: the 96 names (each with its ";") of the bytes
   160 .. 255; HTMLChars and HTMLKeySizes are indexed by the 1-based
   position of a name in HTMLKeys. */
#define HTML_KEY_COUNT 96
extern const char   *HTMLKeys;
extern unsigned char HTMLChars[HTML_KEY_COUNT + 1];
extern int           HTMLKeySizes[HTML_KEY_COUNT + 1];

/* ---- characters (html_text.cpp) ----------------------------------------- */

/* Runs of a parsed page are UTF-8: references are decoded to UTF-8, and a
   file in ISO 8859-1 / Windows-1252 (declared, or not valid UTF-8) is made
   UTF-8 before it is parsed.  The laid-out page text is in the charset of
   the terminal: HtmlCharset, decided from LC_ALL / LC_CTYPE / LANG at the
   first layout when it is -1 (UTF-8 for a UTF-8 locale, ASCII for C and
   POSIX, Latin-1 otherwise).  A character the charset cannot show becomes
   a visible stand-in ("?" when there is no better one). */
#define HTML_CHARSET_ASCII  0
#define HTML_CHARSET_LATIN1 1
#define HTML_CHARSET_UTF8   2
extern int HtmlCharset;

int         HtmlLocaleCharset(void);
int         HtmlOutputCharset(void);     /* HtmlCharset, decided when unset */
/* The code of a named reference (name without "&" and ";"), 0 if none. */
uint32_t    HtmlNamedRef(const char *name, size_t len);
/* The reference at amp ("&..."): its length and *code, or 0 when the
   ampersand starts none.  Numeric references of any code point; 0,
   surrogates and codes above U+10FFFF give U+FFFD. */
int         HtmlDecodeReference(const char *amp, uint32_t *code);
int         HtmlPutUtf8(char *out, uint32_t code);          /* 1 to 4 bytes */
/* One character at p (before end): its length, *code U+FFFD for a byte
   that starts no valid sequence (length 1). */
int         HtmlGetUtf8(const unsigned char *p, const unsigned char *end, uint32_t *code);
/* The text itself when it is UTF-8, or a new pool copy in UTF-8: of the
   charset the page declares (meta charset, a content type, an XML
   declaration; converted with iconv, so every charset the C library knows
   reads right), or, without a declaration (or with one iconv does not
   know), of ISO 8859-1 / Windows-1252 when it is not valid UTF-8.  A
   UTF-8 byte-order mark decides over a declaration. */
char       *HtmlTextToUtf8(char *text);
/* The pager's note of a page whose declared charset is not known (%s: the
   charset, the file), given once for each charset in a process through
   HtmlMessage. */
extern char *help_charset_unknown;
/* The text of size bytes as read from a file, ready for HtmlTextToUtf8:
   UTF-16 with a byte-order mark becomes a new UTF-8 pool copy (the caller
   gives back the old text), NUL bytes are left out in place. */
char       *HtmlTextFromBytes(char *text, size_t size);
bool        HtmlIsWide(uint32_t code);                       /* two columns */
/* An ASCII stand-in for a character the terminal cannot show (static text). */
const char *HtmlStandIn(uint32_t code);

/* ---- parser (html.cpp) -------------------------------------------------- */

/* Items, links and the list nodes of items and links are cut from large
   pool blocks (a page costs a few pool allocations however many items it
   has): such a record is never given back with PutMem by itself, which
   would give back the block it lies in.  HtmlReleaseRecords gives back
   every block at once, when no loaded file is used any more. */
void     *HtmlNewRecord(size_t size);                        /* zero-filled */
void     *HtmlPushRecord(List *list, const void *source, int size);
void      HtmlReleaseRecords(void);

/* The file, loaded, parsed and laid out on first use (then its first page
   is current), or NULL.  "http://" names are refused, "file://" removed,
   a "#target" is jumped to after a fresh load.  With a text, that buffer is
   parsed (and cut up) instead of the file. */
HtmlFile *ParseHtmlFile(const char *name, char *text);
/* The loaded file of exactly that name (it becomes CurrentFile), or NULL. */
HtmlFile *FindHtmlFile(const char *name);
/* Parses from the file's cursor up to the end tag of the section. */
void      ParseHtml(HtmlFile *file, List *list, const char *section);
/* The next tag's inner text (cut out of the text), or NULL. */
char     *GetKeyWord(HtmlFile *file);
/* Appends one item; an "a" tag gets its HtmlLink. */
void      AddAtribute(List *list, char *tag, char *data);

/* ---- text layout and tables (html_layout.cpp) --------------------------- */

#define HTML_IMAGE_COLS 132         /* bytes of one line of the text image */
#define HTML_SCREEN_COLS 80         /* the title is centred on this width */

extern const char *HtmlKeys;        /* the 35 tags of the simple help pages */
/* Width the text of a page is wrapped at (tables wider than it keep their
   columns at their narrowest).  79 by default, so that a line never
   reaches the last column of an 80-column terminal; the help menu sets it
   from the terminal (at most HTML_IMAGE_COLS) before it loads a file. */
extern int HtmlPageCols;

/* Lines of a laid-out page: those of its centred title with the empty
   line below it (0 without a title), and how many lines of running text
   passed the width (only preformatted text and tables whose cells cannot
   fit may; 0 when the layout kept its promise). */
int32_t    HtmlTitleLines(const HtmlPage *page);
int32_t    HtmlOverWideLines(const HtmlPage *page);
/* Whether an item is a table the layout has measured (its data then an
   HtmlTable); a "fitab" tag written in a file is not one. */
bool       HtmlIsMeasuredTable(const HtmlItem *item);
/* Lays pCurrentPage out when it has no image yet, then joins the lines
   into the page text and sets the links' offsets. */
void       PrintTextImage(HtmlFile *file);
/* The width (HtmlPageCols) a page was last laid out at; 0 when it has not
   been laid out. */
int        HtmlPageLayoutCols(const HtmlPage *page);
/* Lays a laid-out pCurrentPage out anew at HtmlPageCols (the terminal
   changed its width): the page text is replaced (the old one is given
   back) and its links and anchors are placed in the new text, the same
   records in the same order.  Offsets kept into the old text (TargetPos,
   the history) are the caller's to move. */
void       HtmlRelayoutPage(HtmlFile *file);
void       BuildTextImage(HtmlFile *file);
void       BuildTextBody(HtmlFile *file, HtmlTable *table, int line, int column);
HtmlTable *GetTextTable(HtmlFile *file, HtmlItem *item, int available);
int        GetColumnCnt(void);
void       DrawTableArea(HtmlFile *file, HtmlTable *table);
/* Writes one character (length 1), length copies of text[0] (fill) or the
   length bytes of text, then advances the layout position. */
void       PrintText(HtmlFile *file, int line, int column, const char *text,
                     int length, int fill);

/* ---- links and history (html_nav.cpp) ------------------------------------ */

#define HTML_HISTORY_MAX 100

typedef struct HtmlHistory HtmlHistory;
struct HtmlHistory {
    int       file;     /* index into aFile */
    HtmlPage *page;
    int32_t   pos;      /* TargetPos when it was pushed: where the page was shown */
};

extern int           HistoryI;          /* entries in use */
extern int32_t       TargetPos;         /* offset in the page text to bring into view */
extern unsigned char flBuildingFile;    /* set while a link is followed or a file loaded */

/* What went wrong when the last link was followed, for a viewer to show
   until the next key: a file that could not be read ("Error in reading
   file %s", also printed on standard output) or a target that is not in
   its file; empty when the link was followed. */
#define HTML_MESSAGE_SIZE 256
extern char HtmlMessage[HTML_MESSAGE_SIZE];

/* 1 when the file was loaded (the history is emptied first), else 0 after a
   message on standard output. */
int  HtmlHelp(const char *name, const char *text);
/* 0: contents (first page of the first file), -1: back (to the page and
   the position it was left at).  1 when the history was not empty, else 0
   and nothing changes.  Every jump is recorded: to a page, to an anchor and
   to another file. */
int  HtmlSetHistory(int mode);
/* Follows the hyperlink of the current page at a character offset. */
void HtmlProcessLink(int offset);
void ProcessLink(HtmlLink *link);
/* Jumps to a page or named anchor of the current file ("#" optional). */
void GoToTarget(const char *target);
/* Pushes the current file and page (ignored when the history is full). */
void SetHistory(void);

#include "kavel_api_end.h"
#endif /* KAVEL_HTML_H */
