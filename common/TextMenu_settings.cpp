/*
 * TextMenu_settings.cpp - settings files: the values of a menu tree written
 * as lines, with one nested block per submenu, and read back.
 *
 * Line forms (index = position of the item in its menu's table):
 *     N[value] type state     pick-one, pick-many, integer, real, text
 *     N\[value] type state    a text holding "]" or a line end, with the
 *                             escapes \\ \] \n \r (files of earlier
 *                             versions never hold this form, so they load
 *                             as they always did)
 *     N{  ...  }              the block of the submenu of item N
 * A file gives values only: an item's type, flags and visibility are the
 * program's.  The type and state written on a line are checked against the
 * item (the checked load refuses a line that differs), and the states of
 * the items follow from the loaded values through the menu's own N and H
 * rules.  LoadMenu reads leniently (lines it cannot use are skipped);
 * LoadMenuChecked checks a whole file before anything is applied and puts
 * the whole tree back when it refuses it.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "MemMgr.h"
#include "TextMenu.h"
#include "utils.h"
#include "state_internal.h"

FILE *kavel_detail::pOut = NULL;
unsigned char flLoadedSettings = 0;

/* Menu trees nest by recursion; a tree whose submenus lead back to one of
   their parents must not recurse without end. */
#define SETTINGS_DEPTH 64

/* ---- writing ------------------------------------------------------------ */

static void WriteText(int Index, const TextMenuItem *pItem)
{
    const char *text = pItem->Value.psz ? pItem->Value.psz : "";
    if (strpbrk(text, "]\n\r") == NULL) {
        fprintf(pOut, "%i[%s] %i %i\n", Index, text, pItem->Type, pItem->State);
        return;
    }
    std::string escaped;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '\\': escaped += "\\\\"; break;
        case ']': escaped += "\\]"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += *p; break;
        }
    }
    fprintf(pOut, "%i\\[%s] %i %i\n", Index, escaped.c_str(), pItem->Type, pItem->State);
}

static void StoreLevel(TextMenu *pMenu, int Depth)
{
    if (pOut == NULL || pMenu == NULL || pMenu->pItems == NULL || Depth > SETTINGS_DEPTH)
        return;
    TextMenuItem *pItems = pMenu->pItems;

    for (int i = 0; pItems[i].pText != NULL; i++) {
        TextMenuItem *pItem = &pItems[i];
        switch (pItem->Type) {
        case ITEM_PICKONE:
        case ITEM_INT:
            fprintf(pOut, "%i[%i] %i %i\n", i, (int)pItem->Value.n, pItem->Type, pItem->State);
            break;
        case ITEM_PICKMANY:
            fprintf(pOut, "%i[%u] %i %i\n", i, (unsigned int)(uint32_t)pItem->Value.n, pItem->Type,
                    pItem->State);
            break;
        case ITEM_NAME:
        case ITEM_STRING:
            WriteText(i, pItem);
            break;
        case ITEM_FLOAT:
            fprintf(pOut, "%i[%.3f] %i %i\n", i, (double)pItem->Value.f, pItem->Type, pItem->State);
            break;
        default:
            break;
        }
    }
    for (int i = 0; pItems[i].pText != NULL; i++) {
        if (pItems[i].Type != ITEM_SUBMENU)
            continue;
        TextMenu *pSub = ValidateMenu(pMenu, i);
        if (pSub == NULL)
            continue;
        fprintf(pOut, "%i{\n", i);
        StoreLevel(pSub, Depth + 1);
        fprintf(pOut, "}\n");
    }
}

void StoreMenu(TextMenu *pMenu)
{
    StoreLevel(pMenu, 0);
}

/* ---- reading ------------------------------------------------------------ */

/* One physical line of the input file, without its line end; false at the
   end of the file */
static bool ReadLine(FILE *pFile, std::string &line)
{
    line.clear();
    if (pFile == NULL)
        return false;
    int c;
    bool any = false;
    while ((c = getc(pFile)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line += (char)c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

namespace {

/* A settings line taken apart */
struct SettingsLine {
    enum Kind { BLANK, CLOSE, OPEN, VALUE, BAD } kind = BAD;
    long index = -1;
    std::string value;
    long type = 0;
    bool haveState = false;
    long state = 0;
    std::string why;   /* what is wrong with a BAD line */
};

}  // namespace

/* Reads a "%i"-style integer (0x and leading-zero forms); true when one
   was there */
static bool ReadInt(const char *&p, long &value)
{
    while (*p == ' ' || *p == '\t')
        p++;
    char *end = NULL;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (end == p)
        return false;
    p = end;
    value = v;
    return errno == 0;
}

/* A line taken apart.  Its kind is what the loader of earlier versions
   made of it; why tells what a strict reader finds wrong with it (a line
   of any kind with a why is not whole). */
static SettingsLine ParseLine(const std::string &text)
{
    SettingsLine l;
    const char *line = text.c_str();
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0') {
        l.kind = SettingsLine::BLANK;
        return l;
    }
    if (line[0] == '}') {
        l.kind = SettingsLine::CLOSE;
        if (line[1 + strspn(line + 1, " \t")] != '\0')
            l.why = "text after \"}\"";
        return l;
    }
    if (!isdigit((unsigned char)line[0])) {
        l.why = "not a settings line";
        return l;
    }
    char *end = NULL;
    errno = 0;
    l.index = strtol(line, &end, 10);
    if (errno != 0)
        l.index = -1;
    if (*end == '{') {
        l.kind = SettingsLine::OPEN;
        if (end[1 + strspn(end + 1, " \t")] != '\0')
            l.why = "text after \"{\"";
        return l;
    }
    const char *rest = NULL;
    if (end[0] == '\\' && end[1] == '[') {
        /* the escaped form */
        const char *q = end + 2;
        for (; *q && *q != ']'; q++) {
            if (*q != '\\') {
                l.value += *q;
                continue;
            }
            q++;
            switch (*q) {
            case '\\': l.value += '\\'; break;
            case ']': l.value += ']'; break;
            case 'n': l.value += '\n'; break;
            case 'r': l.value += '\r'; break;
            default:
                l.why = "an unknown escape in the value";
                return l;
            }
        }
        if (*q != ']') {
            l.why = "the value has no closing \"]\"";
            return l;
        }
        rest = q + 1;
    } else {
        const char *open = strchr(end, '[');
        if (open == NULL) {
            l.why = "no \"[\" after the item number";
            return l;
        }
        if (open != end)
            l.why = "text between the item number and \"[\"";
        const char *close = strchr(open + 1, ']');
        if (close == NULL) {
            l.why = "the value has no closing \"]\"";
            return l;
        }
        l.value.assign(open + 1, (size_t)(close - open - 1));
        rest = close + 1;
    }
    if (*rest == '\0') {
        l.why = "nothing after the value";
        return l;
    }
    const char *q = rest;
    if (!ReadInt(q, l.type))
        l.type = 0;
    l.haveState = ReadInt(q, l.state);
    l.kind = SettingsLine::VALUE;
    while (*q == ' ' || *q == '\t')
        q++;
    if (l.why.empty() && *q != '\0')
        l.why = "text after the type and state";
    if (l.why.empty() && (!l.haveState || q == rest))
        l.why = "the type or state is missing";
    return l;
}

/* The number of choices of a pick item, counted from its list (a submenu
   that never ran has no ChoiceCnt yet) */
static int ChoiceCount(const TextMenuItem *pItem)
{
    int n = 0;
    bool in = false;
    for (const char *p = pItem->pChoices ? pItem->pChoices : ""; *p; p++) {
        if (*p == ',') {
            in = false;
        } else if (!in) {
            in = true;
            n++;
        }
    }
    return n;
}

/* The marker of choice n (0-based) of a pick item, 0 when there is none */
static char ChoiceMarker(const TextMenuItem *pItem, long n)
{
    long k = 0;
    bool in = false;
    for (const char *p = pItem->pChoices ? pItem->pChoices : ""; *p; p++) {
        if (*p == ',') {
            in = false;
        } else if (!in) {
            in = true;
            if (k++ == n)
                return *p;
        }
    }
    return 0;
}

namespace {

/* An N or H rule of a pick item's state format: while the item's value is
   in the list, the targets are inactive (N) or hidden (H), else active */
struct StateRule {
    int item;
    char action;
    std::string list;
    std::vector<int> targets;
};

}  // namespace

/* The N and H rules of every pick item of a menu, read without the shared
   tokenizer (the same tokens and delimiters as the state format's own) */
static std::vector<StateRule> StateRules(const TextMenu *pMenu)
{
    std::vector<StateRule> rules;
    int count = CountMenuItems(pMenu);
    for (int i = 0; i < count; i++) {
        const TextMenuItem *pItem = &pMenu->pItems[i];
        if ((pItem->Type != ITEM_PICKONE && pItem->Type != ITEM_PICKMANY) || pItem->pFormat == NULL)
            continue;
        /* tokens and the delimiter that ended each */
        std::vector<std::pair<std::string, char>> toks;
        const char *p = pItem->pFormat;
        while (*p) {
            while (*p && strchr("{,.} ", *p) != NULL)
                p++;
            if (!*p)
                break;
            const char *start = p;
            while (*p && strchr("{,.} ", *p) == NULL)
                p++;
            toks.emplace_back(std::string(start, (size_t)(p - start)), *p);
            if (*p)
                p++;
        }
        for (size_t k = 0; k < toks.size();) {
            StateRule r;
            r.item = i;
            r.action = toks[k].first[0];
            r.list = toks[k].first.substr(1, 79);
            char del = toks[k].second;
            k++;
            bool complete = del == '}' || del == ' ' || del == '\0';
            while (!complete && k < toks.size()) {
                const std::string &t = toks[k].first;
                del = toks[k].second;
                k++;
                if (r.action == 'S' && del == '.' && k < toks.size()) {
                    del = toks[k].second;   /* the value of a t.v pair */
                    k++;
                } else if (!t.empty() && isdigit((unsigned char)t[0])) {
                    char *end = NULL;
                    long n = strtol(t.c_str(), &end, 10);
                    if (*end == '\0' && n >= 0 && n < count)
                        r.targets.push_back((int)n);
                }
                complete = del == '}' || del == ' ' || del == '\0';
            }
            if (r.action == 'N' || r.action == 'H')
                rules.push_back(r);
        }
    }
    return rules;
}

/* Whether the menu's own rules can give an item a state: the state it has,
   and those of the N and H rules that name it */
static bool StateGiven(const TextMenu *pMenu, const std::vector<StateRule> &rules, int Index, long State)
{
    if (State == pMenu->pItems[Index].State)
        return true;
    for (const StateRule &r : rules) {
        for (int t : r.targets) {
            if (t != Index)
                continue;
            if (State == STATE_ACTIVE || (r.action == 'N' && State == STATE_INACTIVE)
                || (r.action == 'H' && State == STATE_HIDDEN))
                return true;
        }
    }
    return false;
}

/* The states of a menu's items as its rules set them from the values, in
   table order, as the menu does when it starts */
static void ApplyStateRules(TextMenu *pMenu)
{
    for (const StateRule &r : StateRules(pMenu)) {
        TextMenuItem *pItem = &pMenu->pItems[r.item];
        if (pItem->State != STATE_ACTIVE)
            continue;
        bool match = TestFormatState(r.list.c_str(), (int)pItem->Value.n) != 0;
        for (int t : r.targets)
            pMenu->pItems[t].State = match ? (r.action == 'N' ? STATE_INACTIVE : STATE_HIDDEN) : STATE_ACTIVE;
    }
}

/* Puts a text value into an item (giving it a buffer when it has none) */
static void SetText(TextMenuItem *pItem, const std::string &value)
{
    if (pItem->Value.psz == NULL)
        pItem->Value.psz = (char *)GetMem(MENU_TEXTBUF_SIZE);
    if (pItem->Value.psz == NULL)
        return;
    size_t n = Utf8Fit(value.c_str(), MENU_TEXTBUF_SIZE - 1);
    memcpy(pItem->Value.psz, value.data(), n);
    pItem->Value.psz[n] = '\0';
}

/* Takes the value of a parsed line into its item: the value only, never
   the type or the state (those are the program's) */
static void TakeValue(TextMenu *pMenu, const SettingsLine &l)
{
    TextMenuItem *pItem = &pMenu->pItems[l.index];
    switch (pItem->Type) {
    case ITEM_PICKONE:
    case ITEM_INT:
        pItem->Value.n = (int)strtol(l.value.c_str(), NULL, 10);
        break;
    case ITEM_PICKMANY:
        pItem->Value.n = (intptr_t)(uint32_t)strtoul(l.value.c_str(), NULL, 10);
        break;
    case ITEM_NAME:
    case ITEM_STRING:
        SetText(pItem, l.value);
        break;
    case ITEM_FLOAT:
        pItem->Value.f = strtof(l.value.c_str(), NULL);
        break;
    default:
        return;
    }
}

static void LoadLevel(TextMenu *pMenu, int Depth)
{
    flLoadedSettings = 1;
    int count = CountMenuItems(pMenu);
    std::string text;

    while (ReadLine(pIn, text)) {
        snprintf(LineBuf, sizeof(LineBuf), "%s", text.c_str());
        SettingsLine l = ParseLine(text);

        if (l.kind == SettingsLine::CLOSE) {
            ApplyStateRules(pMenu);
            TextMenuItem *pApply = FindTextMenuItem(pMenu, ITEM_APPLY);
            if (pApply != NULL && pApply->pfnAction != NULL)
                pApply->pfnAction(pMenu, pApply);
            return;
        }
        if (l.kind == SettingsLine::OPEN) {
            TextMenu *pSub = (l.index >= 0 && l.index < count && Depth < SETTINGS_DEPTH)
                             ? ValidateMenu(pMenu, (int)l.index) : NULL;
            if (pSub != NULL)
                LoadLevel(pSub, Depth + 1);
            continue;
        }
        if (l.kind != SettingsLine::VALUE || l.index < 0 || l.index >= count)
            continue;
        if (l.type != 0 && l.type != pMenu->pItems[l.index].Type)
            continue;
        TakeValue(pMenu, l);
        ApplyStateRules(pMenu);
    }
}

void LoadMenu(TextMenu *pMenu)
{
    if (pMenu == NULL)
        return;
    LoadLevel(pMenu, 0);
}

/* ---- the checked load --------------------------------------------------- */

namespace {

struct CheckedLoad {
    const char *path;
    FILE *file;
    int line = 0;
    int faults = 0;
    int settings = 0;                  /* value and block lines read */
    std::vector<TextMenu *> blocks;    /* submenus whose block ended */
    std::vector<TextMenu *> loaded;    /* every menu that took lines */
};

}  // namespace

static void Fault(CheckedLoad &c, const char *pFormat, ...) __attribute__((format(printf, 2, 3)));
static void Fault(CheckedLoad &c, const char *pFormat, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, pFormat);
    vsnprintf(text, sizeof(text), pFormat, ap);
    va_end(ap);
    /* values, reasons and the path may hold anything: no control character
       reaches the terminal as it is */
    std::string shown = ShowText(text);
    std::string path = ShowText(c.path);
    if (c.line > 0)
        fprintf(stderr, "ERROR: settings file %s, line %d: %s\n", path.c_str(), c.line, shown.c_str());
    else
        fprintf(stderr, "ERROR: settings file %s: %s\n", path.c_str(), shown.c_str());
    c.faults++;
}

/* Reads past the block that the line just read opens, nested blocks and
   its closing "}" included. */
static void SkipBlock(CheckedLoad &c, std::string &text)
{
    int depth = 1;
    while (depth > 0 && ReadLine(c.file, text)) {
        c.line++;
        if (!text.empty() && text[0] == '}')
            depth--;
        else if (ParseLine(text).kind == SettingsLine::OPEN)
            depth++;
    }
}

static const char *Label(const TextMenuItem *pItem)
{
    const char *t = pItem->pText ? pItem->pText : "";
    if (t[0] == '~')
        return strlen(t) >= 3 ? t + 3 : "";
    return t;
}

/* A whole decimal integer (with an optional sign) */
static bool WholeNumber(const std::string &text, long long &value)
{
    const char *p = text.c_str();
    if (*p == '+' || *p == '-')
        p++;
    if (!isdigit((unsigned char)*p))
        return false;
    for (const char *q = p; *q; q++)
        if (!isdigit((unsigned char)*q))
            return false;
    errno = 0;
    value = strtoll(text.c_str(), NULL, 10);
    return errno == 0;
}

/* The reason why a value does not fit its item, "" when it does */
static std::string CheckValue(const TextMenuItem *pItem, int Type, const std::string &value)
{
    long long n = 0;
    char text[160];
    switch (Type) {
    case ITEM_PICKONE: {
        int cnt = ChoiceCount(pItem);
        if (!WholeNumber(value, n))
            return "not a choice number";
        if (n < 0 || n >= cnt) {
            snprintf(text, sizeof(text), "there is no choice %lld (the choices are 0 to %d)", n, cnt - 1);
            return text;
        }
        if (ChoiceMarker(pItem, (long)n) == CHOICE_HIDDEN) {
            snprintf(text, sizeof(text), "choice %lld cannot be chosen now", n);
            return text;
        }
        return "";
    }
    case ITEM_PICKMANY: {
        int cnt = ChoiceCount(pItem);
        if (cnt > 32)
            cnt = 32;
        if (!WholeNumber(value, n) || n < 0 || n > 0xFFFFFFFFLL)
            return "not a set of choices";
        if (cnt < 32 && (n >> cnt) != 0) {
            snprintf(text, sizeof(text), "the set names choices beyond the %d there are", cnt);
            return text;
        }
        for (int k = 0; k < cnt; k++) {
            if ((n >> k) & 1 && ChoiceMarker(pItem, k) == CHOICE_HIDDEN) {
                snprintf(text, sizeof(text), "choice %d cannot be chosen now", k + 1);
                return text;
            }
        }
        return "";
    }
    case ITEM_INT: {
        if (!WholeNumber(value, n) || n < INT32_MIN || n > INT32_MAX)
            return "not a whole number";
        break;
    }
    case ITEM_FLOAT: {
        char *end = NULL;
        float f = strtof(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !isfinite(f))
            return "not a number";
        break;
    }
    case ITEM_NAME:
    case ITEM_STRING:
        if (value.size() > MENU_TEXTBUF_SIZE - 1) {
            snprintf(text, sizeof(text), "the text has %zu bytes; at most %d fit", value.size(),
                     MENU_TEXTBUF_SIZE - 1);
            return text;
        }
        if (!IsUtf8Text(value.c_str()))
            return "the text is not valid UTF-8";
        /* every text, the item's default and the empty one too, must pass
           the item's entry check, as it would when typed */
        if (value.empty() && Type == ITEM_NAME)
            return "the item is a name and must be set";
        if (value.empty()) {
            if (pItem->pFormat == NULL || pItem->pFormat[0] == '\0'
                || ValidateEntryQuiet("", pItem->pFormat) == 0)
                return "";
            return "the text may not be empty";
        }
        break;
    default:
        return "the item holds no value";
    }
    if (ValidateEntryQuiet(value.c_str(), pItem->pFormat) != 0) {
        std::string why = EntryRefusal;
        for (char &ch : why)
            if (ch == '\n')
                ch = ' ';
        size_t first = why.find_first_not_of(' ');
        why = first == std::string::npos ? "" : why.substr(first);
        return why.empty() ? std::string("the value does not have the form the item asks for") : why;
    }
    return "";
}

static const char *TypeName(long Type)
{
    static const char *const names[] = {"text",   "break bar", "blank",   "column bar", "apply",
                                        "quit",   "exit",      "action",  "submenu",    "pick-one",
                                        "pick-many", "name",   "string",  "integer",    "real"};
    return Type >= 0 && Type <= ITEM_FLOAT ? names[Type] : "no item type";
}

static const char *StateName(long State)
{
    return State == STATE_ACTIVE ? "active" : State == STATE_INACTIVE ? "inactive" : "hidden";
}

/* A value as a fault names it: its first characters on one line */
static std::string CutValue(const std::string &value)
{
    size_t cut = strcspn(value.c_str(), "\n\r");
    if (cut > 60)
        cut = 60;
    if (cut >= value.size())
        return value;
    char more[64];
    snprintf(more, sizeof(more), "... (%zu characters)", value.size());
    return value.substr(0, Utf8Fit(value.c_str(), cut)) + more;
}

/* The end of a menu's lines: its states follow from its values, and each
   block read must still be the submenu that those values open */
static void EndLevel(CheckedLoad &c, TextMenu *pMenu, const std::vector<std::pair<int, TextMenu *>> &opened)
{
    ApplyStateRules(pMenu);
    for (const auto &b : opened) {
        if (ValidateMenu(pMenu, b.first) == b.second)
            continue;
        TextMenu *pNow = ValidateMenu(pMenu, b.first);
        Fault(c, "the block of item %d (%s) holds settings of the %s menu, which the values of this menu do not open%s%s",
              b.first, Label(&pMenu->pItems[b.first]), b.second->pTitle ? b.second->pTitle : "",
              pNow ? "; they open " : "", pNow && pNow->pTitle ? pNow->pTitle : "");
    }
}

/* 1 when the block of this menu was ended by "}" */
static int LoadCheckedLevel(CheckedLoad &c, TextMenu *pMenu, int Depth)
{
    int count = CountMenuItems(pMenu);
    c.loaded.push_back(pMenu);
    const std::vector<StateRule> rules = StateRules(pMenu);
    std::vector<std::pair<int, TextMenu *>> opened;   /* blocks read in this menu */
    std::string text;

    while (ReadLine(c.file, text)) {
        c.line++;
        SettingsLine l = ParseLine(text);
        if (l.kind == SettingsLine::BLANK)
            continue;
        if (l.kind == SettingsLine::BAD || !l.why.empty()) {
            Fault(c, "\"%s\": %s", ShowText(text.substr(0, 80).c_str()),
                  l.why.empty() ? "not a settings line" : l.why.c_str());
            continue;
        }
        if (l.kind == SettingsLine::CLOSE) {
            if (Depth == 0) {
                Fault(c, "\"}\" without an open block");
                continue;
            }
            EndLevel(c, pMenu, opened);
            c.blocks.push_back(pMenu);
            return 1;
        }
        c.settings++;
        if (l.index < 0 || l.index >= count) {
            Fault(c, "there is no item %ld in this menu (it has %d)", l.index, count);
            if (l.kind == SettingsLine::OPEN) {
                SkipBlock(c, text);   /* the block it opens */
            }
            continue;
        }
        TextMenuItem *pItem = &pMenu->pItems[l.index];

        if (l.kind == SettingsLine::OPEN) {
            TextMenu *pSub = Depth < SETTINGS_DEPTH ? ValidateMenu(pMenu, (int)l.index) : NULL;
            if (pSub == NULL) {
                Fault(c, "item %ld (%s) opens no settings menu here", l.index, Label(pItem));
                SkipBlock(c, text);
                continue;
            }
            int openLine = c.line;
            opened.emplace_back((int)l.index, pSub);
            if (!LoadCheckedLevel(c, pSub, Depth + 1)) {
                int at = c.line;
                c.line = openLine;
                Fault(c, "the block of item %ld (%s) does not end (no \"}\" up to line %d)", l.index,
                      Label(pItem), at);
                c.line = at;
                return 0;
            }
            continue;
        }

        /* a value line: the value is the file's, the type and the state
           the program's */
        int type = pItem->Type;
        if (l.type != 0 && l.type != type) {
            Fault(c, "item %ld (%s): the line gives type %ld (%s), but the item is of type %d (%s)",
                  l.index, Label(pItem), l.type, TypeName(l.type), type, TypeName(type));
            continue;
        }
        if (l.state < STATE_ACTIVE || l.state > STATE_HIDDEN) {
            Fault(c, "item %ld (%s): the state %ld is none of 0, 1 and 2", l.index, Label(pItem), l.state);
            continue;
        }
        if (!StateGiven(pMenu, rules, (int)l.index, l.state)) {
            Fault(c, "item %ld (%s): the state %ld (%s) is not one the menu gives this item", l.index,
                  Label(pItem), l.state, StateName(l.state));
            continue;
        }
        std::string why = CheckValue(pItem, type, l.value);
        if (!why.empty()) {
            Fault(c, "item %ld (%s): the value \"%s\" is refused: %s", l.index, Label(pItem),
                  CutValue(l.value).c_str(), why.c_str());
            continue;
        }
        TakeValue(pMenu, l);
        if (type == ITEM_PICKMANY && pItem->pfnAction != NULL) {
            /* the set must be one the menu's own pick screen keeps: its
               change notification may not have to mend it */
            intptr_t given = pItem->Value.n;
            pItem->PrevValue = (int)pItem->Default.n;
            pItem->pfnAction(pMenu, pItem);
            if (pItem->Value.n != given) {
                Fault(c, "item %ld (%s): the value \"%s\" is refused: the menu does not allow these choices together",
                      l.index, Label(pItem), CutValue(l.value).c_str());
                pItem->Value.n = given;
            }
        }
        ApplyStateRules(pMenu);
    }
    EndLevel(c, pMenu, opened);
    return 0;
}

namespace {

/* What a load may change in one item, kept to be put back */
struct ItemCopy {
    TextMenuItem *pItem;
    int Type, State, PrevValue, SavedValue;
    TextMenuWord Value;
    bool hadBuffer;
    std::string text;
};

}  // namespace

/* The submenus a submenu item can open: one, or one per condition */
static void CollectTree(TextMenu *pMenu, std::vector<TextMenu *> &menus, int Depth)
{
    if (pMenu == NULL || pMenu->pItems == NULL || Depth > SETTINGS_DEPTH)
        return;
    for (TextMenu *m : menus)
        if (m == pMenu)
            return;
    menus.push_back(pMenu);
    for (TextMenuItem *pItem = pMenu->pItems; pItem->pText != NULL; pItem++) {
        if (pItem->Type != ITEM_SUBMENU || pItem->Value.pMenu == NULL)
            continue;
        int n = 1;
        if (pItem->pFormat != NULL) {
            n = 0;
            bool in = false;
            for (const char *p = pItem->pFormat; *p; p++) {
                if (*p == ' ') {
                    in = false;
                } else if (!in) {
                    in = true;
                    n++;
                }
            }
        }
        for (int k = 0; k < n; k++)
            CollectTree(&pItem->Value.pMenu[k], menus, Depth + 1);
    }
}

static std::vector<ItemCopy> CopyTree(TextMenu *pMenu)
{
    std::vector<TextMenu *> menus;
    CollectTree(pMenu, menus, 0);
    std::vector<ItemCopy> copies;
    for (TextMenu *m : menus) {
        for (TextMenuItem *pItem = m->pItems; pItem->pText != NULL; pItem++) {
            ItemCopy k{pItem, pItem->Type, pItem->State, pItem->PrevValue, pItem->SavedValue,
                       pItem->Value, false, std::string()};
            if (pItem->Type == ITEM_NAME || pItem->Type == ITEM_STRING) {
                k.hadBuffer = pItem->Value.psz != NULL;
                if (k.hadBuffer)
                    k.text = pItem->Value.psz;
            }
            copies.push_back(k);
        }
    }
    return copies;
}

static void RestoreTree(const std::vector<ItemCopy> &copies)
{
    for (const ItemCopy &k : copies) {
        TextMenuItem *pItem = k.pItem;
        if (k.Type == ITEM_NAME || k.Type == ITEM_STRING) {
            if (!k.hadBuffer) {
                if (pItem->Value.psz != NULL && pItem->Value.psz != k.Value.psz)
                    PutMem(pItem->Value.psz);
                pItem->Value = k.Value;
            } else {
                pItem->Value = k.Value;
                memcpy(pItem->Value.psz, k.text.c_str(), k.text.size() + 1);
            }
        } else {
            pItem->Value = k.Value;
        }
        pItem->Type = k.Type;
        pItem->State = k.State;
        pItem->PrevValue = k.PrevValue;
        pItem->SavedValue = k.SavedValue;
    }
}

int LoadMenuChecked(TextMenu *pMenu, const char *pPath)
{
    CheckedLoad c;
    c.path = pPath;
    if (pMenu == NULL || pPath == NULL)
        return 1;
    /* the input file of the line reader (its warning names the file) */
    errno = 0;
    if (!OpenInputFile(pPath, 1)) {
        Fault(c, "can't open it: %s", strerror(errno ? errno : ENOENT));
        fprintf(stderr, "ERROR: settings file %s: nothing was applied\n", ShowText(pPath));
        return c.faults;
    }
    c.file = pIn;
    struct stat st;
    memset(&st, 0, sizeof(st));
    if (fstat(fileno(c.file), &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        if (st.st_mode == 0 && err != 0)
            Fault(c, "can't read it: %s", strerror(err));
        else
            Fault(c, "it is %s, not a settings file",
                  S_ISDIR(st.st_mode)    ? "a directory"
                  : S_ISFIFO(st.st_mode) ? "a FIFO"
                  : S_ISCHR(st.st_mode)  ? "a character device"
                  : S_ISBLK(st.st_mode)  ? "a block device"
                  : S_ISSOCK(st.st_mode) ? "a socket"
                                         : "not a regular file");
        CloseInputFile();
        fprintf(stderr, "ERROR: settings file %s: nothing was applied\n", ShowText(pPath));
        return c.faults;
    }

    unsigned char loadedBefore = flLoadedSettings;
    const std::vector<ItemCopy> before = CopyTree(pMenu);
    LoadCheckedLevel(c, pMenu, 0);
    if (ferror(c.file)) {
        c.line = 0;
        Fault(c, "can't read it: %s", strerror(errno ? errno : EIO));
    }
    CloseInputFile();
    c.file = NULL;
    c.line = 0;
    if (c.faults == 0 && c.settings == 0)
        Fault(c, "it holds no settings");

    /* every name of every loaded menu must be set */
    if (c.faults == 0) {
        for (TextMenu *pLoaded : c.loaded) {
            for (TextMenuItem *pItem = pLoaded->pItems; pItem->pText != NULL && pItem->State != STATE_HIDDEN;
                 pItem++) {
                if (pItem->Type == ITEM_NAME && (pItem->Value.psz == NULL || pItem->Value.psz[0] == '\0')) {
                    Fault(c, "item %d (%s) is a name and must be set", (int)(pItem - pLoaded->pItems),
                          Label(pItem));
                    break;
                }
            }
        }
    }

    if (c.faults != 0) {
        fprintf(stderr, "ERROR: settings file %s: nothing was applied\n", ShowText(pPath));
        RestoreTree(before);
        flLoadedSettings = loadedBefore;
        return c.faults;
    }
    flLoadedSettings = 1;
    for (TextMenu *pSub : c.blocks) {
        TextMenuItem *pApply = FindTextMenuItem(pSub, ITEM_APPLY);
        if (pApply != NULL && pApply->pfnAction != NULL)
            pApply->pfnAction(pSub, pApply);
    }
    return 0;
}
