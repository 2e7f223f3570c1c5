/*
 * TextMenu.h - the text menu engine of the Kavel common library.
 *
 * A menu is a static table of items (text lines, actions, submenus, pick
 * lists and entry fields) that the engine prints as a numbered list, reads
 * a selection for and edits in place.  This header covers the whole engine:
 * the menu and item model with states and conditions, entry validation,
 * the screen layer and pick screens, the menu loop, settings files and the
 * small prompts including pass-phrase entry.
 *
 * Ownership: menus, items, labels, choice lists and formats belong to the
 * application; the engine owns only the text buffers it gives ITEM_NAME and
 * ITEM_STRING items (pool memory, released by FreeMenu).
 *
 * Terminal: when standard output is a terminal, a menu is fitted to its
 * size (blank lines dropped, then pages with the keys ">" and "<"), cleared
 * with the terminal's own sequence, and drawn again after SIGWINCH and
 * SIGCONT while it waits for a line; the two handlers are installed only
 * for that wait.  Output that is not a terminal gets the plain 80-column
 * layout.  Refusals are explained on the screen: a message waits for Return
 * or is kept as the notice line above the prompt of the next drawing.
 *
 * Input: on a terminal, lines are edited by the engine itself (echo and
 * line mode off while a line is read, the terminal's modes put back after
 * it and before a stop or an ending signal), so that every prompt is drawn
 * again with what was typed after SIGWINCH and SIGCONT.  The editor moves
 * the cursor (Left/Right, Home/End, Ctrl-A/E/B/F), deletes (Delete,
 * Backspace, Ctrl-U before the cursor, Ctrl-K after it, Ctrl-W the word
 * before it), brings back the lines of this run (Up/Down) and follows the
 * characters' widths (wcwidth); the key sequences come from the terminal
 * database, with the ANSI ones beside them.  An entry's prompt starts with
 * its value.  Ctrl-D on an empty line, with values neither applied nor
 * stored, asks the question of a quit item first.  Input that is not a
 * terminal is read a line at a time; a control character (NUL too) typed
 * into a value is refused by name.
 *
 * Files: settings and the help page are read only when they are regular
 * files, opened without waiting (a FIFO or a device is refused at once);
 * "s" writes only a regular file or a new name (RefusedFileKind).
 *
 * Failures: nothing here ends the process except the end of standard input
 * (also a closed or failing one) while a menu or a question waits
 * ("<program>: end of input" on standard error, status 1) and
 * MENU_STOREEXIT after a stored ".settings" (status 0).  Settings files are replaced
 * through SafeReplace (utils.h); a file that cannot be written is reported
 * with its name and the system's reason and the menu goes on.  An apply
 * callback that fails (not 0) keeps the menu and its values: the callback
 * says why (MenuNotice).
 */
/* Globals declared here (a calling program reads or sets them):
 * BlankTaskItem, flExitTextMenu, pErrIntRange, pErrFloatRange, pErrLongRange,
 * EntryRefusal, CurLineBuf, pCurLine, pCurImage, CurScreenCol,
 * CurrentSelection, TVATTYMENU_SAVE, TVATTYMENU_CANCEL, TVATTYMENU_CURSEL,
 * TVATTYMENU_CURSELTRUNC, TVATTYMENU_OPTION, pOption, pTtyHtmlName,
 * pTtyHtmlData, pTtyHtmlTitle, MenuChangeCount, flLoadedSettings. */
#ifndef KAVEL_TEXTMENU_H
#define KAVEL_TEXTMENU_H

#include <stdint.h>
#include <stdio.h>
#include "kavel_api_begin.h"

typedef struct TextMenu TextMenu;
typedef struct TextMenuItem TextMenuItem;

/*
 * The "word" fields Default and Value of an item: an integer (choice index,
 * bit mask, column count, entry number), a single-precision real, a text
 * buffer, a submenu or an array of submenus, depending on the item type.
 * The constructors let item tables be written as plain static data:
 *     { "Copies", ITEM_INT, STATE_ACTIVE, "Copies", NULL, NULL, 1, 0, ... }
 */
typedef union TextMenuWord TextMenuWord;
union TextMenuWord {
    intptr_t n;          /* integers, choice index, pick-many mask */
    float f;             /* ITEM_FLOAT */
    char *psz;           /* ITEM_NAME / ITEM_STRING buffer or default text */
    TextMenu *pMenu;     /* ITEM_SUBMENU: one submenu or an array of them */
    void *p;

#ifdef __cplusplus
    constexpr TextMenuWord() : n(0) {}
    constexpr TextMenuWord(int v) : n(v) {}
    constexpr TextMenuWord(long v) : n((intptr_t)v) {}
    constexpr TextMenuWord(long long v) : n((intptr_t)v) {}
    constexpr TextMenuWord(unsigned int v) : n((intptr_t)v) {}
    constexpr TextMenuWord(unsigned long v) : n((intptr_t)v) {}
    constexpr TextMenuWord(float v) : f(v) {}
    constexpr TextMenuWord(double v) : f((float)v) {}
    constexpr TextMenuWord(const char *s) : psz(const_cast<char *>(s)) {}
    constexpr TextMenuWord(char *s) : psz(s) {}
    constexpr TextMenuWord(TextMenu *m) : pMenu(m) {}
    constexpr TextMenuWord(decltype(nullptr)) : p(nullptr) {}
#endif
};

typedef int (*TextMenuFn)(TextMenu *pMenu);
typedef int (*TextMenuItemFn)(TextMenu *pMenu, TextMenuItem *pItem);

/* Item types */
enum {
    ITEM_TEXT = 0,
    ITEM_BREAKBAR = 1,
    ITEM_BLANK = 2,
    ITEM_COLUMNBAR = 3,
    ITEM_APPLY = 4,
    ITEM_QUIT = 5,
    ITEM_EXIT = 6,
    ITEM_ACTION = 7,
    ITEM_SUBMENU = 8,
    ITEM_PICKONE = 9,
    ITEM_PICKMANY = 10,
    ITEM_NAME = 11,
    ITEM_STRING = 12,
    ITEM_INT = 13,
    ITEM_FLOAT = 14
};

/* Item states */
enum {
    STATE_ACTIVE = 0,
    STATE_INACTIVE = 1,
    STATE_HIDDEN = 2
};

/* Menu flags */
enum {
    MENU_NORETURNEXIT = 0x1,
    MENU_HELP = 0x2,
    MENU_KEEPITEMS = 0x4,
    MENU_STOREASK = 0x8,
    MENU_STOREEXIT = 0x10,
    MENU_REINIT = 0x40,
    MENU_TYPEBEFORE = 0x80,
    MENU_SINGLESPACE = 0x100
};

/* Choice-list markers: the first character of each choice */
#define CHOICE_HIDDEN ' '
#define CHOICE_SHOWN '_'

/* Size of the text buffer of ITEM_NAME / ITEM_STRING items */
#define MENU_TEXTBUF_SIZE 256

struct TextMenuItem {
    const char *pText;       /* label; "~x label" gives the letter key x */
    int Type;                /* ITEM_... */
    int State;               /* STATE_... */
    const char *pPrompt;     /* prompt of entry items */
    char *pChoices;          /* writable choice list "_A4,_Letter, Legal" */
    char *pCurChoice;        /* current choice (points into the token buffer) */
    TextMenuWord Default;    /* initial value */
    TextMenuWord Value;      /* current value */
    int PrevValue;           /* pick value before its last change */
    TextMenuItemFn pfnAction;/* action or change notification */
    int TextLen;             /* length of pText, set by InitMenu */
    const char *pFormat;     /* validation pattern / state format / conditions */
    int SavedValue;          /* value saved by an S rule, -1 = none */
    int ChoiceCnt;           /* number of choices, set by InitMenu */
    void *pUserData;         /* kept for the application */
    int HotKey;              /* number or letter selecting the item */
};

struct TextMenu {
    const char *pTitle;         /* title, only its first line counts for centring */
    int TitleAlign;             /* 0 left with ":", 1 centred, 2 right, else none */
    const char *pApplyQuestion; /* yes/no question (printf format), or NULL */
    TextMenuFn pfnApply;        /* applies the menu's values */
    TextMenu *pParent;          /* the menu that opens this one */
    TextMenuFn pfnRefresh;      /* called on entry, after submenus, after "no" */
    TextMenuItem *pItems;       /* items, ended by an item whose pText is NULL */
    unsigned short Flags;       /* MENU_... */
};

/* ---- library data ---------------------------------------------------- */

/* A ready ITEM_BLANK item (empty label, Default 3) to copy into tables */
extern TextMenuItem BlankTaskItem;

#ifdef __cplusplus
inline constexpr const char MENUVAL_SAVE[] = "s";
inline constexpr const char MENUVAL_CANCEL[] = "c";
inline constexpr const char MENUVAL_DEFAULT[] = "d";
#else
#define MENUVAL_SAVE "s"
#define MENUVAL_CANCEL "c"
#define MENUVAL_DEFAULT "d"
#endif

/* Once set, every running menu loop ends after its current selection */
extern unsigned char flExitTextMenu;

/* ---- menu and item model, states and conditions ---------------------- */

int InitMenu(TextMenu *pMenu);
void FreeMenu(TextMenu *pMenu);
TextMenuItem *FindTextMenuItem(TextMenu *pMenu, int Type);
void UpdateStateSelection(TextMenuItem *pItem);
void HideStateSelection(TextMenuItem *pItem, int n);
void ShowStateSelection(TextMenuItem *pItem, int n);
int TestNames(TextMenu *pMenu);
int TestState(TextMenu *pMenu, const char *pTest, int Current);
int TestStateCondition(TextMenu *pMenu, const char *pCondition, int Current);
TextMenu *ValidateMenu(TextMenu *pMenu, int Index);
int TestFormatState(const char *pList, int Value);
void ProcessStateFormat(TextMenu *pMenu, int Index);
/* number of items in the table (up to the one without text) */
int CountMenuItems(const TextMenu *pMenu);

/* ---- entry validation ------------------------------------------------ */

extern char *pErrIntRange;   /* 25_1003 */
extern char *pErrFloatRange; /* 25_1004 (the hexadecimal range message) */
extern char *pErrLongRange;  /* 25_1024 */

int ValidateEntry(const char *pEntry, const char *pPattern);
int ValidateEntryTty(const char *pEntry, const char *pRange);
char *ValidateEntryLen(const char *pEntry, const char *pRange);
int ValidateEntryDigit(const char *pEntry);
int getMinMax(const char *pText, int *pMin);
/* ValidateEntry without any dialogue: the reason of a refusal is kept in
   EntryRefusal instead of being shown */
int ValidateEntryQuiet(const char *pEntry, const char *pPattern);
/* The message of the last refusal of ValidateEntry or ValidateEntryQuiet
   ("" when it gave none), valid until the next check */
extern char EntryRefusal[1024];

/* ---- screen layer ---------------------------------------------------- */

typedef struct ScreenImage ScreenImage;
struct ScreenImage {
    int Cols;          /* width of the terminal */
    int Rows;          /* height of the terminal */
    int TermFd;        /* terminal part: descriptor the size was learned from */
    int TermFlags;     /* terminal part: private to the terminal operations */
    int CurX;          /* write column, 0-based */
    int CurY;          /* write line, 1-based */
    int OvlX;          /* message box: top-left column */
    int OvlY;          /* message box: top-left line */
    int OvlW;          /* message box: text width */
    int OvlH;          /* message box: text height */
    char *pCells;      /* Cols x Rows cells, row after row */
};

extern char CurLineBuf[4096];
extern char *pCurLine;

ScreenImage *GetTermInfo(ScreenImage *pImage);
void ClearScreen(ScreenImage *pImage);
/* 1 with the size of the terminal on standard output, 0 when standard
   output is not a terminal (or its size is unknown) */
int GetTermSize(int *pCols, int *pRows);
/* What clears the terminal on standard output: the terminal database's
   clear for TERM, the ANSI sequence for a type it does not know; "" when
   standard output is not a terminal or TERM is dumb */
const char *TermClearString(void);
/* The terminal database's sequences for TERM (read once per TERM): clear,
   and the move to column x of line y (both 0-based).  A type without an
   entry gets the ANSI sequences, "dumb" none (""); the move's result is a
   static text, valid until the next call. */
const char *TermClearSequence(void);
const char *TermMoveSequence(int x, int y);
/* The sequence a key sends by the terminal database ("kcub1", "khome"...),
   "" when the terminal type has none.  Static result. */
const char *TermKeySequence(const char *pCapability);
/* 1 with the size the database gives the terminal type, 0 without one */
int TermDatabaseSize(int *pCols, int *pRows);
void MoveCursor(ScreenImage *pImage, int x, int y);
void SetPosition(ScreenImage *pImage, int x, int y);
ScreenImage *SetOvlInfo(ScreenImage *pImage, int x, int y, int w, int h);
void WriteString(ScreenImage *pImage, const char *pFormat, ...)
    __attribute__((format(printf, 2, 3)));
void FillArea(ScreenImage *pImage, int x, int y, int w, int h, int c);
int Refresh(ScreenImage *pImage);
ScreenImage *Overlay(ScreenImage *pImage, const char *pText, int Wait);
void NumberScreen(ScreenImage *pImage);

/* ---- pick-one and pick-many screens ---------------------------------- */

extern ScreenImage *pCurImage;
extern int CurScreenCol;
extern char CurrentSelection[64];
extern char *TVATTYMENU_SAVE;        /* 25_201 */
extern char *TVATTYMENU_CANCEL;      /* 25_202 */
extern char *TVATTYMENU_CURSEL;      /* 25_203 */
extern char *TVATTYMENU_CURSELTRUNC; /* 25_204 */
extern char *TVATTYMENU_OPTION;      /* 25_205 */

void ProcessStateValue(TextMenu *pMenu, int Index, const char *pInput);
int PrintPickOneManyScreen(TextMenuItem *pItem, unsigned int *pHidden, int Start);
int GetColumnWidths(ScreenImage *pImage, TextMenuItem *pItem, int *pWidths);
void WriteScreenFrame(ScreenImage *pImage, TextMenuItem *pItem, const char *pSelection);

/* ---- menu display and selection loop --------------------------------- */

extern char *pOption;          /* rest of the selection line after its first word */
extern const char *pTtyHtmlName;  /* help file opened by "h" */
extern const char *pTtyHtmlData;  /* its text, or NULL to read the file */
extern const char *pTtyHtmlTitle; /* help title, initially "Help" */

int RunMenu(TextMenu *pMenu, const char *pPath, int Interactive);
int PrintMenu(TextMenu *pMenu, int Longest, int TitleLen);
TextMenuItem *PrintMenuBarItem(TextMenuItem *pHead, int Kind, int *pIndex, int *pNumber);
int FindSelection(TextMenu *pMenu, int Count);
int ProcessSelection(TextMenu *pMenu, int Index, char *pArgument);

/* Results of ReadMenuLine */
enum {
    MENU_LINE_EOF = 0,      /* end of input, nothing read */
    MENU_LINE_OK = 1,       /* a whole line, without its line end */
    MENU_LINE_TOOLONG = 2,  /* longer than the buffer: read to its end, refused
                               whole (the buffer is emptied) */
    MENU_LINE_REDRAW = 3    /* (Redraw set) the terminal was resized or the
                               process continued before anything was typed */
};
/* Reads one line of standard input into buffer (size bytes).  A line that
   does not fit is never split: it is consumed and refused.  On a terminal
   (standard input and output), SIGWINCH and SIGCONT interrupt the wait:
   with Redraw set the result is MENU_LINE_REDRAW and what was typed is
   kept for the next call, which shows it again after the caller's prompt;
   without it the last prompt of ReadPromptLine is drawn again. */
int ReadMenuLine(char *pBuffer, int Size, int Redraw);
/* Prints a prompt and reads its answer with ReadMenuLine (no redraw
   result): on a terminal, a resize or a stop and continue draws the prompt
   again with what was typed so far. */
int ReadPromptLine(const char *pShown, char *pBuffer, int Size);
/* ReadPromptLine whose answer starts with a text (on a terminal the text
   is shown and edited; Return takes it as it stands).  Input that is not a
   terminal is read a line at a time as ever, the text unused. */
int ReadPromptEdit(const char *pShown, const char *pInitial, char *pBuffer, int Size);
/* The column where the text of the next line read on a terminal begins
   (after a prompt that was drawn by other means than ReadPromptLine) */
void SetMenuInputColumn(int Col);
/* Ends the process with "<program>: end of input" on standard error and
   status 1: the end of standard input while a menu or a question waits */
void MenuEndOfInput(void) __attribute__((noreturn));
/* Keeps a message for the notice line above the prompt of the next menu
   drawn (several calls add lines); the text is shown once. */
void MenuNotice(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
/* Counts every change of a value made through a selection or a pick screen;
   a menu compares it to tell whether its submenus changed something. */
extern unsigned long MenuChangeCount;
/* The text with every byte that is not part of a whole UTF-8 character, and
   every control character, shown as \xNN: safe to print in a message. */
const char *ShowText(const char *pText);
/* A message that names a character of source with "%c" (one byte) as
   text: that byte becomes the whole UTF-8 character of source, any other
   byte that is no whole character \xNN.  Static result, valid until the
   next call. */
const char *WholeCharacters(const char *pText, const char *pSource);
/* The columns a text takes on a terminal (wide characters two, control
   characters as the line editor shows them) */
int MenuTextColumns(const char *pText);
/* 1 when the text is valid UTF-8 */
int IsUtf8Text(const char *pText);
/* The number of bytes of text that fit in Max bytes without cutting a
   UTF-8 character */
size_t Utf8Fit(const char *pText, size_t Max);

/* ---- settings files -------------------------------------------------- */

extern unsigned char flLoadedSettings; /* set by every LoadMenu */

void StoreMenu(TextMenu *pMenu);
/* The lenient loader: lines it cannot use are skipped, and so are lines
   whose type is not the item's; states follow from the values */
void LoadMenu(TextMenu *pMenu);
/* What a file that may not be written over is ("a FIFO", "a character
   device", "a symbolic link to a directory"...), or NULL when the path is
   a regular file, a link to one or a new name.  Static result. */
const char *RefusedFileKind(const char *pPath);
/* Writes the settings of the menu tree to path (SafeReplace): 0 or errno */
int StoreMenuFile(TextMenu *pMenu, const char *pPath);
/* Loads a settings file and checks it before anything is applied: the file
   must be a readable regular file holding settings; every line must parse,
   name an item of its menu, give the item's own type (or none) and a state
   the menu's rules can give the item, and hold a value that passes the
   item's checks (range, pattern, hidden choices, a pick-many set its change
   notification keeps); a block must be the submenu the menu's values open;
   every loaded menu must pass the name check.  Values only are taken: types
   stay the program's and states follow from the values by the menu's N and
   H rules.  Each fault is reported on standard error with the file, line,
   item and value (control characters escaped).  On success the apply
   actions of the loaded submenus run (in file order) and the result is 0;
   otherwise every value, type and state of the tree is put back as it was
   and the result is the number of faults. */
int LoadMenuChecked(TextMenu *pMenu, const char *pPath);

/* ---- prompts and pass-phrase entry ----------------------------------- */

int PromptYN(const char *pQuestion, ...) __attribute__((format(printf, 1, 2)));
char *PostMsg(const char *pMessage, ...) __attribute__((format(printf, 1, 2)));
char *PromptUser(const char *pPrompt, char *pBuffer);
int TestName(const char *pText);
char *GetPassPhrase(const char *pPrompt);

#include "kavel_api_end.h"
#endif /* KAVEL_TEXTMENU_H */
