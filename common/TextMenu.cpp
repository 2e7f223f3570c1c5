/*
 * TextMenu.cpp - menu and item model: initialisation, lookup, pick-list
 * states, item tests and conditions, and the state-format rules that make
 * a menu react to its own values.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "utils.h"

unsigned char flExitTextMenu = 0;

TextMenuItem BlankTaskItem = {
    "", ITEM_BLANK, STATE_ACTIVE, NULL, NULL, NULL,
    3, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0
};

/* Nesting limit of P rules (a rule may apply another item's format) */
#define STATE_FORMAT_DEPTH 32

// The row with a NULL pText ends the table and is not counted. A missing menu counts 0, so callers
// that compare an index with this count reject it too.
int CountMenuItems(const TextMenu *pMenu)
{
    int n = 0;
    if (pMenu == NULL || pMenu->pItems == NULL)
        return 0;
    while (pMenu->pItems[n].pText != NULL)
        n++;
    return n;
}

/* The n-th choice (1-based) of a pick list, from the tokenizer, or NULL */
static char *GetChoice(const TextMenuItem *pItem, int n)
{
    // n counts from 1 while a pick list's Value counts from 0, so callers pass Value + 1.
    // ChoiceCnt must have been set, which InitMenu does.
    if (pItem->pChoices == NULL || n < 1 || n > pItem->ChoiceCnt)
        return NULL;
    return GetTokenN(pItem->pChoices, ",", n);
}

// Sets up every item and returns the length of the longest text, the "~" of a hot key included.
int InitMenu(TextMenu *pMenu)
{
    int longest = 0;
    int number = 0;

    if (pMenu == NULL || pMenu->pItems == NULL)
        return 0;

    for (int i = 0; pMenu->pItems[i].pText != NULL; i++) {
        TextMenuItem *pItem = &pMenu->pItems[i];

        pItem->TextLen = (int)strlen(pItem->pText);
        if (pItem->TextLen > longest)
            longest = pItem->TextLen;

        switch (pItem->Type) {
        case ITEM_PICKONE:
        case ITEM_PICKMANY:
            // Counted before UpdateStateSelection below, which relies on ChoiceCnt.
            pItem->ChoiceCnt = pItem->pChoices ? GetTokenCount(pItem->pChoices, ",") : 0;
            if (pItem->Type == ITEM_PICKONE) {
                // A PICKMANY item keeps a nonzero Value it already has; only 0 is replaced, by 1.
                pItem->Value = pItem->Default;
            } else if (pItem->Value.n == 0) {
                pItem->Default.n = 1;
                pItem->Value.n = 1;
            }
            pItem->PrevValue = (int)pItem->Default.n;
            // This may move the value off a hidden choice, so it runs before the format rules,
            // which then react to the final value.
            UpdateStateSelection(pItem);
            ProcessStateFormat(pMenu, i);
            break;
        case ITEM_NAME:
        case ITEM_STRING:
            // A buffer that is already there is used again, so a second InitMenu allocates nothing
            // new. One supplied by the caller must hold MENU_TEXTBUF_SIZE bytes and come from the
            // pool, as FreeMenu hands it to PutMem.
            if (pItem->Value.psz == NULL)
                pItem->Value.psz = (char *)GetMem(MENU_TEXTBUF_SIZE);
            if (pItem->Value.psz != NULL) {
                const char *def = pItem->Default.psz;
                if (def != NULL) {
                    strncpy(pItem->Value.psz, def, MENU_TEXTBUF_SIZE - 1);
                    // strncpy writes no end mark when the default fills the buffer.
                    pItem->Value.psz[MENU_TEXTBUF_SIZE - 1] = '\0';
                } else {
                    pItem->Value.psz[0] = '\0';
                }
            }
            break;
        case ITEM_INT:
        case ITEM_FLOAT:
            pItem->Value = pItem->Default;
            break;
        default:
            break;
        }

        // Depends on the order of the item types: those up to ITEM_COLUMNBAR get no key. The
        // others take the character after "~" or the next number, and "~" items use up no number.
        // A bar, "~Quit", "Open" and "Save" get 0, 'Q', 1 and 2.
        if (pItem->Type <= ITEM_COLUMNBAR)
            pItem->HotKey = 0;
        else if (pItem->pText[0] == '~' && pItem->pText[1] != '\0')
            pItem->HotKey = (unsigned char)pItem->pText[1];
        else
            pItem->HotKey = ++number;
    }
    return longest;
}

void FreeMenu(TextMenu *pMenu)
{
    if (pMenu == NULL || pMenu->pItems == NULL)
        return;
    for (TextMenuItem *pItem = pMenu->pItems; pItem->pText != NULL; pItem++) {
        if (pItem->Type == ITEM_NAME || pItem->Type == ITEM_STRING) {
            PutMem(pItem->Value.psz);
            // Cleared so that a later InitMenu allocates a new buffer.
            pItem->Value.psz = NULL;
        }
    }
}

TextMenuItem *FindTextMenuItem(TextMenu *pMenu, int Type)
{
    if (pMenu == NULL || pMenu->pItems == NULL)
        return NULL;
    for (TextMenuItem *pItem = pMenu->pItems; pItem->pText != NULL; pItem++)
        if (pItem->Type == Type)
            return pItem;
    return NULL;
}

// Moves a PICKONE value forward past hidden choices, wrapping at the end: with 3 choices and
// choice 2 hidden, (2 + 1) % 3 goes on to 0.
void UpdateStateSelection(TextMenuItem *pItem)
{
    if (pItem == NULL || pItem->Type != ITEM_PICKONE)
        return;
    pItem->pCurChoice = GetChoice(pItem, (int)pItem->Value.n + 1);
    // The count of tries ends the search when all choices are hidden.
    for (int tries = 0; tries < pItem->ChoiceCnt && pItem->pCurChoice != NULL
                        && pItem->pCurChoice[0] == CHOICE_HIDDEN; tries++) {
        // After several steps this holds the last hidden choice passed over, not the one the
        // search began with.
        pItem->PrevValue = (int)pItem->Value.n;
        pItem->Value.n = (pItem->Value.n + 1) % pItem->ChoiceCnt;
        pItem->pCurChoice = GetChoice(pItem, (int)pItem->Value.n + 1);
    }
}

/* Start of choice n (0-based) inside the writable choice list, or NULL */
static char *FindChoiceStart(TextMenuItem *pItem, int n)
{
    char *p = pItem->pChoices;
    if (p == NULL || n < 0)
        return NULL;
    if (n > 0) {
        // After n tokens szTokenIn stands behind choice n - 1, which is where choice n begins.
        // This moves the shared tokenizer, so a caller in the middle of its own scan loses its
        // place.
        for (int k = 0; k < n; k++)
            if (GetToken(k == 0 ? p : NULL, ",") == NULL)
                return NULL;
        p = szTokenIn;
        if (p == NULL)
            return NULL;
    }
    while (*p == ',')
        p++;
    return *p ? p : NULL;
}

// Overwrites the first character of the choice in place, so the list must be writable and each
// choice must begin with a marker character. The update afterwards moves the selection if it stood
// on the choice just hidden.
void HideStateSelection(TextMenuItem *pItem, int n)
{
    if (pItem == NULL || n < 0)
        return;
    char *p = FindChoiceStart(pItem, n);
    if (p != NULL)
        *p = CHOICE_HIDDEN;
    UpdateStateSelection(pItem);
}

// Only the marker changes. A selection that moved on when the choice was hidden stays where it is.
void ShowStateSelection(TextMenuItem *pItem, int n)
{
    if (pItem == NULL || n < 0)
        return;
    char *p = FindChoiceStart(pItem, n);
    if (p != NULL)
        *p = CHOICE_SHOWN;
}

int TestNames(TextMenu *pMenu)
{
    if (pMenu == NULL || pMenu->pItems == NULL)
        return 1;
    for (TextMenuItem *pItem = pMenu->pItems;
         pItem->pText != NULL && pItem->State != STATE_HIDDEN; pItem++) {
        if (pItem->Type == ITEM_NAME
            && (pItem->Value.psz == NULL || pItem->Value.psz[0] == '\0')) {
            // The first empty name is reported and ends the test, so the user sees one message per
            // call. What is typed at the prompt is not looked at.
            Nlssprintf(NlsBuf, pDrvCoreDB, 25, 1011);
            ReadPromptLine(NlsBuf, LineBuf, LINEBUF_SIZE);
            return 0;
        }
    }
    return 1;
}

/* Parse an item test N.V, +N.V or -N.V; 1 with the target index and value */
static int ParseItemTest(const char *pTest, int Current, int *pIndex, long *pValue)
{
    // An unsigned N is an absolute index, a signed one counts from Current. With Current 5, "+2.1"
    // gives index 7 and value 1, while "3.-1" gives index 3 and value -1.
    const char *p = pTest;
    int sign = 0;
    char *end;

    if (p == NULL)
        return 0;
    if (*p == '+')
        sign = 1, p++;
    else if (*p == '-')
        sign = -1, p++;
    // Checked by hand because strtol would also take blanks or a second sign, as in "+-3".
    if (!isdigit((unsigned char)*p))
        return 0;
    long n = strtol(p, &end, 10);
    if (*end != '.' || n > 0x7fffffffL)   /* no item lies that far */
        return 0;
    p = end + 1;
    if (!isdigit((unsigned char)*p) && !((*p == '-' || *p == '+') && isdigit((unsigned char)p[1])))
        return 0;
    long v = strtol(p, &end, 10);

    long index = sign == 0 ? n : Current + sign * n;
    if (index < 0 || index > 0x7fffffffL)
        return 0;
    *pIndex = (int)index;
    *pValue = v;
    return 1;
}

// Returns 0 for no match, 1 for a match on an active item and 2 for a match on an item in another
// state. EvalOperand needs the difference for its "A" suffix.
int TestState(TextMenu *pMenu, const char *pTest, int Current)
{
    int index;
    long value;

    if (!ParseItemTest(pTest, Current, &index, &value))
        return 0;
    if (index >= CountMenuItems(pMenu))
        return 0;
    const TextMenuItem *pItem = &pMenu->pItems[index];
    if ((int)pItem->Value.n != value)
        return 0;
    return pItem->State == STATE_ACTIVE ? 1 : 2;
}

/* ---- item conditions -------------------------------------------------- */

/* The one scan position of the condition evaluation */
static const char *pCondCursor = NULL;

// Declared ahead because the two functions call each other: an operand may be a condition in
// parentheses.
static int EvalCondition(TextMenu *pMenu, int Current, int Eval);

// Reads one operand at pCondCursor and leaves the cursor behind it. With Eval 0 the text is only
// skipped; the value returned then means nothing, and EvalCondition masks it.
static int EvalOperand(TextMenu *pMenu, int Current, int Eval)
{
    const char *p = pCondCursor;

    if (*p == '!') {
        pCondCursor = p + 1;
        // "!" binds to the next operand alone: "!1.2&3.0" negates just the first test.
        return !EvalOperand(pMenu, Current, Eval);
    }
    if (*p == '(') {
        pCondCursor = p + 1;
        int r = EvalCondition(pMenu, Current, Eval);
        if (*pCondCursor == ')')
            pCondCursor++;
        return r;
    }

    /* an item test: everything up to the next operator */
    char test[128];
    size_t len = 0;
    while (*p && *p != '&' && *p != '|' && *p != ')') {
        if (len < sizeof(test) - 1)
            test[len++] = *p;
        p++;
    }
    test[len] = '\0';
    pCondCursor = p;
    // An empty operand is false, so "1.2&" gives 0.
    if (!Eval || len == 0)
        return 0;

    int needInactive = 0;
    // "3.1A" holds only when item 3 has the value 1 and is not active; without the "A" its state
    // does not matter. The suffix is cut off before the test is parsed.
    if (test[len - 1] == 'A') {
        needInactive = 1;
        test[len - 1] = '\0';
    }
    int r = TestState(pMenu, test, Current);
    return needInactive ? r == 2 : r != 0;
}

// "&" and "|" have equal rank and work from left to right: "1.0|2.0&3.0" means (1.0|2.0)&3.0.
static int EvalCondition(TextMenu *pMenu, int Current, int Eval)
{
    if (*pCondCursor == '\0' || *pCondCursor == ')')
        return 0;
    int result = EvalOperand(pMenu, Current, Eval);
    while (*pCondCursor == '&' || *pCondCursor == '|') {
        char op = *pCondCursor++;
        if (op == '&') {
            // Once the result is settled the operand is still scanned, with Eval 0, so that the
            // cursor reaches the next operator.
            int r = EvalOperand(pMenu, Current, Eval && result);
            result = result && r;
        } else {
            int r = EvalOperand(pMenu, Current, Eval && !result);
            result = result || r;
        }
    }
    return result;
}

int TestStateCondition(TextMenu *pMenu, const char *pCondition, int Current)
{
    if (pMenu == NULL || pCondition == NULL)
        return 0;
    // The cursor is shared by the whole evaluation, so one condition must be finished before
    // another is started.
    pCondCursor = pCondition;
    int r = EvalCondition(pMenu, Current, 1);
    /* a stray ")" at the top level ends the evaluation */
    return r;
}

TextMenu *ValidateMenu(TextMenu *pMenu, int Index)
{
    if (Index < 0 || Index >= CountMenuItems(pMenu))
        return NULL;
    TextMenuItem *pItem = &pMenu->pItems[Index];
    if (pItem->Type != ITEM_SUBMENU || pItem->State != STATE_ACTIVE)
        return NULL;
    // Without conditions the item has a single submenu.
    if (pItem->pFormat == NULL)
        return pItem->Value.pMenu;
    if (pItem->Value.pMenu == NULL)
        return NULL;

    /* one submenu per condition; the conditions are separated by blanks */
    char *savedIn = szTokenIn;
    // The tokenizer has one position for the whole program; it is saved here and put back below
    // for a caller that is in the middle of a scan.
    char savedDel = chTokenDel;
    TextMenu *pResult = NULL;
    int k = 0;
    // Condition k belongs to element k of the submenu array, so both must stay in the same order.
    // The first true one wins: with item 0 at value 2, "0.1 0.2" picks element 1.
    for (char *tok = GetToken(pItem->pFormat, " "); tok != NULL; tok = GetToken(NULL, " "), k++) {
        char cond[TOKEN_BUF_SIZE];
        strcpy(cond, tok);
        if (TestStateCondition(pMenu, cond, Index)) {
            pResult = &pItem->Value.pMenu[k];
            break;
        }
    }
    if (savedIn != NULL)
        SetTokenBuf(savedIn);
    chTokenDel = savedDel;
    return pResult;
}

// Any other character separates the numbers, and "*" matches every value. A "-" before a digit is
// a sign, not a range: "1-3" lists 1 and -3. An empty list matches nothing.
int TestFormatState(const char *pList, int Value)
{
    const char *p = pList;
    if (p == NULL)
        return 0;
    while (*p) {
        if (*p == '*')
            return 1;
        int sign = (*p == '-' || *p == '+') && isdigit((unsigned char)p[1]);
        if (isdigit((unsigned char)*p) || sign) {
            char *end;
            long v = strtol(p, &end, 10);
            if (v == Value)
                return 1;
            p = end;
        }
        /* on to the start of the next number or "*" */
        while (*p && *p != '*' && !isdigit((unsigned char)*p)
               && !((*p == '-' || *p == '+') && isdigit((unsigned char)p[1])))
            p++;
    }
    return 0;
}

static void ApplyStateFormat(TextMenu *pMenu, int Index, int Depth);

/* Read a decimal item index from a token; -1 when it is none */
static int TargetIndex(const char *tok, int Count)
{
    // The whole token must be a number below Count. For -1 the caller reads past the target
    // without acting on it.
    char *end;
    if (tok == NULL || !isdigit((unsigned char)tok[0]))
        return -1;
    long t = strtol(tok, &end, 10);
    if (*end != '\0' || t < 0 || t >= Count)
        return -1;
    return (int)t;
}

// A rule is an action letter with its values, then the targets. "{N0,3,4}" makes items 3 and 4
// inactive while this item has the value 0 and active otherwise. A head can hold several values
// only with separators outside delims, as in "N0/2".
static void ApplyStateFormat(TextMenu *pMenu, int Index, int Depth)
{
    static const char delims[] = "{,.} ";
    int count = CountMenuItems(pMenu);

    if (Index < 0 || Index >= count || Depth > STATE_FORMAT_DEPTH)
        return;
    TextMenuItem *pItems = pMenu->pItems;
    TextMenuItem *pItem = &pItems[Index];
    if (pItem->pFormat == NULL || pItem->State != STATE_ACTIVE)
        return;
    /* A P rule that leads back to an item whose format is being applied
       (a cycle of P rules) is not followed again: the depth limit alone
       would let a few such rules branch into billions of applications. */
    static TextMenuItem *s_applying[STATE_FORMAT_DEPTH + 1];
    for (int k = 0; k < Depth; k++)
        if (s_applying[k] == pItem)
            return;
    // No entry needs clearing on return, since the check above looks only at levels below its own.
    s_applying[Depth] = pItem;
    // Read once, so every rule is matched against the same value even if one of them changes this
    // item.
    int value = (int)pItem->Value.n;

    char *tok = GetToken(pItem->pFormat, delims);
    while (tok != NULL) {
        char action = tok[0];
        char list[80];
        strncpy(list, tok + 1, sizeof(list) - 1);
        list[sizeof(list) - 1] = '\0';
        int match = TestFormatState(list, value);

        /* a head that ends its rule by itself has no targets */
        int complete = (chTokenDel == '}' || chTokenDel == ' ' || chTokenDel == '\0');
        while (!complete) {
            tok = GetToken(NULL, delims);
            if (tok == NULL)
                return;
            int t = TargetIndex(tok, count);
            // Kept in a local because a P rule's nested work moves the tokenizer; it is written
            // back before the next token is read.
            char del = chTokenDel;

            if (action == 'S') {
                /* t.v: the value follows after the "." */
                if (del == '.') {
                    // In "{S1,4.7}" the target is item 4 and the value 7. While this item is 1,
                    // item 4 gets 7, with its former value kept in SavedValue.
                    tok = GetToken(NULL, delims);
                    if (tok == NULL)
                        return;
                    del = chTokenDel;
                    /* Only a number can be set: the value of a text entry
                       is its buffer, that of a submenu item its menu. */
                    int numeric = t >= 0 && pItems[t].Type != ITEM_SUBMENU
                                  && pItems[t].Type != ITEM_NAME && pItems[t].Type != ITEM_STRING;
                    if (numeric) {
                        long v = strtol(tok, NULL, 10);
                        TextMenuItem *pT = &pItems[t];
                        if (match) {
                            pT->SavedValue = (int)pT->Value.n;
                            pT->Value.n = v;
                        } else if (pT->SavedValue >= 0) {
                            pT->Value.n = pT->SavedValue;
                            // -1 marks that nothing is saved, so further runs without a match
                            // leave the value the target has by then.
                            pT->SavedValue = -1;
                        }
                    }
                }
            } else if (t >= 0) {
                switch (action) {
                case 'N':
                    // Both outcomes write the state, here and for H, so the last rule that names a
                    // target decides.
                    pItems[t].State = match ? STATE_INACTIVE : STATE_ACTIVE;
                    break;
                case 'H':
                    pItems[t].State = match ? STATE_HIDDEN : STATE_ACTIVE;
                    break;
                case 'P':
                    if (match) {
                        // The nested rules and the action may use the tokenizer themselves, so its
                        // position and its current token are saved around them.
                        char *savedIn = szTokenIn;
                        char savedTok[TOKEN_BUF_SIZE];
                        memcpy(savedTok, GetTokenBuf, sizeof(savedTok));
                        // The target's rules run before its action, which therefore sees their
                        // effect.
                        ApplyStateFormat(pMenu, t, Depth + 1);
                        if (pItems[t].pfnAction != NULL)
                            pItems[t].pfnAction(pMenu, &pItems[t]);
                        if (savedIn != NULL)
                            SetTokenBuf(savedIn);
                        memcpy(GetTokenBuf, savedTok, sizeof(savedTok));
                    }
                    break;
                default:
                    break;
                }
            }
            chTokenDel = del;
            complete = (del == '}' || del == ' ' || del == '\0');
        }
        tok = GetToken(NULL, delims);
    }
}

// Runs the rules of one item, to be called after its value has changed. An S rule does not run the
// rules of the item it sets; only P does that. The tokenizer position is not kept for the caller.
void ProcessStateFormat(TextMenu *pMenu, int Index)
{
    ApplyStateFormat(pMenu, Index, 0);
}
