/*
 * printer-setup - configures one print queue through the text menu engine.
 *
 *   printer-setup [-s settings-file] [-n] [-o output-file]
 *   printer-setup --help | --version
 *
 * The main menu holds the queue's name, description, paper size, copies,
 * banner page and finishing options, and a connection whose settings menu
 * depends on the kind of connection chosen (network, serial or parallel).
 * "s" stores the values in a settings file, "h" opens the help pages.  With
 * -s the menu starts from a settings file; with -n as well the file is
 * applied at once, without any dialogue.  The configuration is printed, or
 * written to the file named with -o.
 *
 * Exit statuses: 0 the configuration was applied; 1 the input ended; 2 a
 * settings file was refused, the command line is wrong or a catalog is
 * unusable; 3 the menu was left without applying; 4 the configuration
 * could not be written (-n; in the menu the reason is shown and the menu
 * stays with its values).
 *
 * The texts come from the catalog PrinterSetup (db/<language>/PrinterSetup.qdb
 * in the tool directory), the menu engine's own texts from CoreString.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Dbm.h"
#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "texts.h"
#include "utils.h"

#ifndef PRINTER_SETUP_TOOL_PATH
#define PRINTER_SETUP_TOOL_PATH "."
#endif
#ifndef PRINTER_SETUP_VERSION
#define PRINTER_SETUP_VERSION "unknown"
#endif
#ifndef PRINTER_SETUP_HELP
#define PRINTER_SETUP_HELP "help/index.html"
#endif

static DbTHandle *pPrinterDB = NULL;
static const char *pOutputPath = NULL;

/* Exit statuses */
enum {
    ST_APPLIED = 0,
    ST_END_OF_INPUT = 1,
    ST_REFUSED = 2,
    ST_NOT_APPLIED = 3,
    ST_NOT_WRITTEN = 4
};

/* The run is a dialogue (a failed apply is shown in the menu); the
   configuration was written */
static int gInteractive = 1;
static int gApplied = 0;

/* A text of the program's catalog (a new pool string; its id when missing) */
static char *Txt(int set, int number)
{
    return NlsFetchString(pPrinterDB, NULL, NLS_FETCH_ID, set, number);
}

/* A message of the program's catalog used as a printf format: only when
   it asks for the arguments of its English text (PrinterSetupTexts) */
static void Msg(FILE *out, int number, ...)
{
    char *text = Txt(9, number);
    char id[32];
    snprintf(id, sizeof id, "9_%d", number);
    const char *fmt = NlsSafeFormat(id, text);
    va_list ap;
    va_start(ap, number);
    if (fmt)
        vfprintf(out, fmt, ap);
    else
        fputs(text, out);
    va_end(ap);
    if (text != pErrBuf)
        PutMem(text);
}

/* A message of the program's catalog formatted into a text */
static std::string MsgText(int number, ...)
{
    char *msg = Txt(9, number);
    char id[32];
    snprintf(id, sizeof id, "9_%d", number);
    const char *fmt = NlsSafeFormat(id, msg);
    char text[4096];
    va_list ap;
    va_start(ap, number);
    if (fmt) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vsnprintf(text, sizeof(text), fmt, ap);
#pragma GCC diagnostic pop
    } else {
        snprintf(text, sizeof(text), "%s", msg);
    }
    va_end(ap);
    if (msg != pErrBuf)
        PutMem(msg);
    return text;
}

/* Why the configuration was not written: in the menu as the notice above
   its prompt, otherwise on standard error */
static void NotWritten(const std::string &why)
{
    if (gInteractive)
        MenuNotice("%s", why.c_str());
    else
        fputs(why.c_str(), stderr);
}

static int FinishingChanged(TextMenu *pMenu, TextMenuItem *pItem);
static int ChooseFinishing(TextMenu *pMenu, TextMenuItem *pItem);
static int ApplyConfig(TextMenu *pMenu);
static int ApplyItem(TextMenu *pMenu, TextMenuItem *pItem);
static int QuitItem(TextMenu *pMenu, TextMenuItem *pItem);
static int KeepValues(TextMenu *pMenu);
static int DoneItem(TextMenu *pMenu, TextMenuItem *pItem);
static int RefreshMain(TextMenu *pMenu);

/* ---- the menus ---------------------------------------------------------- */

/* Item indexes of the main menu */
enum {
    M_QUEUE, M_DESCRIPTION, M_PAPER, M_COPIES, M_CONNECTION, M_CONNSETTINGS,
    M_BANNER, M_BANNERTEXT, M_FINISHING, M_CHOOSE, M_APPLY, M_QUIT, M_COUNT
};

/* Network: choosing the raw socket protocol sets the port to 9100 and the
   port comes back when another protocol is chosen. */
static TextMenuItem NetworkItems[] = {
    {NULL, ITEM_STRING, STATE_ACTIVE, NULL, NULL, NULL, "printer1", 0, 0, NULL, 0, "A(1,63)+.+-", -1, 0, NULL, 0},
    {NULL, ITEM_INT, STATE_ACTIVE, NULL, NULL, NULL, 515, 0, 0, NULL, 0, "d(1,65535)", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, "S2{1.9100}", -1, 0, NULL, 0},
    {NULL, ITEM_APPLY, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, DoneItem, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0}
};

static TextMenuItem SerialItems[] = {
    {NULL, ITEM_NAME, STATE_ACTIVE, NULL, NULL, NULL, "/dev/ttyS0", 0, 0, NULL, 0, "/A(1,60)+/", -1, 0, NULL, 0},
    {NULL, ITEM_INT, STATE_ACTIVE, NULL, NULL, NULL, 9600, 0, 0, NULL, 0, "d(300,115200)", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_FLOAT, STATE_ACTIVE, NULL, NULL, NULL, 0.0, 0, 0, NULL, 0, "f(0,5)", -1, 0, NULL, 0},
    {NULL, ITEM_APPLY, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, DoneItem, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0}
};

static TextMenuItem ParallelItems[] = {
    {NULL, ITEM_NAME, STATE_ACTIVE, NULL, NULL, NULL, "/dev/lp0", 0, 0, NULL, 0, "/A(1,60)+/", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_APPLY, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, DoneItem, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0}
};

/* The main menu.  The connection's value chooses the settings menu (one
   condition per menu); "No" banner page hides the banner text. */
static TextMenuItem MainItems[] = {
    {NULL, ITEM_NAME, STATE_ACTIVE, NULL, NULL, NULL, "lp0", 0, 0, NULL, 0, "A(1,14)+-+_&!(root)&!(all)", -1, 0, NULL, 0},
    {NULL, ITEM_STRING, STATE_ACTIVE, NULL, NULL, NULL, "Office printer", 0, 0, NULL, 0, "p(0,60)", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_INT, STATE_ACTIVE, NULL, NULL, NULL, 1, 0, 0, NULL, 0, "d(1,99)", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_SUBMENU, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, "4.0 4.1 4.2", -1, 0, NULL, 0},
    {NULL, ITEM_PICKONE, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, NULL, 0, "H0{7}", -1, 0, NULL, 0},
    {NULL, ITEM_STRING, STATE_HIDDEN, NULL, NULL, NULL, "Kavel", 0, 0, NULL, 0, "p(1,40)", -1, 0, NULL, 0},
    {NULL, ITEM_PICKMANY, STATE_ACTIVE, NULL, NULL, NULL, 1, 1, 0, FinishingChanged, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_ACTION, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, ChooseFinishing, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_APPLY, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, ApplyItem, 0, NULL, -1, 0, NULL, 0},
    {NULL, ITEM_QUIT, STATE_ACTIVE, NULL, NULL, NULL, 0, 0, 0, QuitItem, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0}
};

static TextMenu MainMenu = {
    NULL, 0, NULL, ApplyConfig, NULL, RefreshMain, MainItems, MENU_HELP | MENU_STOREASK
};

/* One settings menu per connection kind, in the order of the conditions */
static TextMenu ConnectionMenus[3] = {
    {NULL, 0, NULL, KeepValues, &MainMenu, NULL, NetworkItems, 0},
    {NULL, 0, NULL, KeepValues, &MainMenu, NULL, SerialItems, 0},
    {NULL, 0, NULL, KeepValues, &MainMenu, NULL, ParallelItems, 0},
};

/* Fill labels, prompts and choice lists from the catalog.  Each entry names
   an item, the message of its label and, where the item has them, of its
   prompt and of its choices (0 = none). */
struct ItemTexts {
    TextMenuItem *pItem;
    int Set, Label, Prompt, Choices;
};

static void LoadTexts(void)
{
    const ItemTexts texts[] = {
        {&MainItems[M_QUEUE], 2, 1, 2, 0},        {&MainItems[M_DESCRIPTION], 2, 3, 4, 0},
        {&MainItems[M_PAPER], 2, 5, 0, 6},        {&MainItems[M_COPIES], 2, 7, 8, 0},
        {&MainItems[M_CONNECTION], 2, 9, 0, 10},  {&MainItems[M_CONNSETTINGS], 2, 11, 0, 0},
        {&MainItems[M_BANNER], 2, 12, 0, 13},     {&MainItems[M_BANNERTEXT], 2, 14, 15, 0},
        {&MainItems[M_FINISHING], 2, 16, 0, 17},  {&MainItems[M_CHOOSE], 2, 18, 0, 0},
        {&MainItems[M_APPLY], 2, 19, 0, 0},       {&MainItems[M_QUIT], 2, 20, 0, 0},
        {&NetworkItems[0], 3, 1, 2, 0},           {&NetworkItems[1], 3, 3, 4, 0},
        {&NetworkItems[2], 3, 5, 0, 6},           {&NetworkItems[3], 3, 7, 0, 0},
        {&SerialItems[0], 4, 1, 2, 0},            {&SerialItems[1], 4, 3, 4, 0},
        {&SerialItems[2], 4, 5, 0, 6},            {&SerialItems[3], 4, 7, 8, 0},
        {&SerialItems[4], 4, 9, 0, 0},            {&ParallelItems[0], 5, 1, 2, 0},
        {&ParallelItems[1], 5, 3, 0, 4},          {&ParallelItems[2], 5, 5, 0, 0},
    };
    for (const ItemTexts &t : texts) {
        t.pItem->pText = Txt(t.Set, t.Label);
        if (t.Prompt)
            t.pItem->pPrompt = Txt(t.Set, t.Prompt);
        if (t.Choices)
            t.pItem->pChoices = Txt(t.Set, t.Choices);   /* writable pool copy */
    }
    MainMenu.pTitle = Txt(1, 1);
    MainMenu.pApplyQuestion = Txt(1, 2);
    for (int i = 0; i < 3; i++)
        ConnectionMenus[i].pTitle = Txt(1, 3 + i);
    MainItems[M_CONNSETTINGS].Value.pMenu = ConnectionMenus;
    MainItems[M_CONNSETTINGS].Default.pMenu = ConnectionMenus;
}

/* ---- callbacks ---------------------------------------------------------- */

/* A menu starts from its defaults and gives its text buffers back when it is
   left, so the connection menus keep what the user chose as their new
   defaults: when the user leaves them, and when a settings file has filled
   them (the "Done" item's action runs at the end of their block). */
static int KeepValues(TextMenu *pMenu)
{
    for (TextMenuItem *pItem = pMenu->pItems; pItem->pText != NULL; pItem++) {
        switch (pItem->Type) {
        case ITEM_NAME:
        case ITEM_STRING:
            if (pItem->Value.psz == NULL)
                break;
            if (pItem->pUserData == NULL)
                pItem->pUserData = GetMem(MENU_TEXTBUF_SIZE);
            if (pItem->pUserData != NULL) {
                char *keep = (char *)pItem->pUserData;
                if (keep != pItem->Value.psz) {
                    strncpy(keep, pItem->Value.psz, MENU_TEXTBUF_SIZE - 1);
                    keep[MENU_TEXTBUF_SIZE - 1] = '\0';
                }
                pItem->Default.psz = keep;
            }
            break;
        case ITEM_PICKONE:
        case ITEM_INT:
        case ITEM_FLOAT:
            pItem->Default = pItem->Value;
            break;
        default:
            break;
        }
    }
    return 0;
}

static int DoneItem(TextMenu *pMenu, TextMenuItem *)
{
    return KeepValues(pMenu);
}

/* The main menu is entered or a connection menu returned: give the
   connection menus their values again, so that the configuration and the
   settings file see them. */
static int RefreshMain(TextMenu *)
{
    for (TextMenu &m : ConnectionMenus)
        InitMenu(&m);
    return 0;
}

/* "None" and the other finishing options exclude each other; an empty set
   means none. */
static int FinishingChanged(TextMenu *, TextMenuItem *pItem)
{
    uint32_t mask = (uint32_t)pItem->Value.n;
    uint32_t prev = (uint32_t)pItem->PrevValue;
    if (mask == 0)
        mask = 1;
    else if ((mask & 1) && (mask & ~1u)) {
        /* the one just chosen wins */
        mask = (prev & 1) ? (mask & ~1u) : 1;
    }
    pItem->Value.n = mask;
    return 0;
}

/* The finishing options are edited on the pick screen */
static int ChooseFinishing(TextMenu *pMenu, TextMenuItem *)
{
    uint32_t before = (uint32_t)MainItems[M_FINISHING].Value.n;
    ProcessStateValue(pMenu, M_FINISHING, NULL);
    /* 0: the selection changed something */
    return (uint32_t)MainItems[M_FINISHING].Value.n != before ? 0 : 1;
}

/* The n-th choice text (1-based) of a pick item, without its marker */
static std::string ChoiceName(const TextMenuItem *pItem, long n)
{
    std::string result;
    if (pItem->pChoices == NULL || n < 1)
        return result;
    char *saved = szTokenIn;
    char *c = GetTokenN(pItem->pChoices, ",", (int)n);
    if (c != NULL)
        result = (c[0] == '_' || c[0] == ' ') ? c + 1 : c;
    if (saved != NULL)
        SetTokenBuf(saved);
    return result;
}

static int WriteConfig(FILE *out)
{
    const TextMenuItem *m = MainItems;
    Msg(out, 1);
    Msg(out, 2, m[M_QUEUE].Value.psz ? m[M_QUEUE].Value.psz : "");
    Msg(out, 3, m[M_DESCRIPTION].Value.psz ? m[M_DESCRIPTION].Value.psz : "");
    Msg(out, 4, ChoiceName(&m[M_PAPER], m[M_PAPER].Value.n + 1).c_str());
    Msg(out, 5, (int)m[M_COPIES].Value.n);

    switch (m[M_CONNECTION].Value.n) {
    case 0: {
        const char *host = NetworkItems[0].Value.psz ? NetworkItems[0].Value.psz : "";
        int port = (int)NetworkItems[1].Value.n;
        const char *queue = m[M_QUEUE].Value.psz ? m[M_QUEUE].Value.psz : "";
        if (NetworkItems[2].Value.n == 0)
            Msg(out, 6, host, port, queue);
        else if (NetworkItems[2].Value.n == 1)
            Msg(out, 7, host, port, queue);
        else
            Msg(out, 8, host, port);
        break;
    }
    case 1:
        Msg(out, 9, SerialItems[0].Value.psz ? SerialItems[0].Value.psz : "",
            (int)SerialItems[1].Value.n, ChoiceName(&SerialItems[2], SerialItems[2].Value.n + 1).c_str(),
            (double)SerialItems[3].Value.f);
        break;
    default: {
        char *bidi = Txt(9, 14);
        Msg(out, 10, ParallelItems[0].Value.psz ? ParallelItems[0].Value.psz : "",
            ParallelItems[1].Value.n == 1 ? bidi : "");
        if (bidi != pErrBuf)
            PutMem(bidi);
        break;
    }
    }

    if (m[M_BANNER].Value.n == 1)
        Msg(out, 11, m[M_BANNERTEXT].Value.psz ? m[M_BANNERTEXT].Value.psz : "");
    else
        Msg(out, 12);

    std::string finishing;
    uint32_t mask = (uint32_t)m[M_FINISHING].Value.n;
    for (int bit = 0; bit < 32; bit++) {
        if (mask & (1u << bit)) {
            if (!finishing.empty())
                finishing += ", ";
            finishing += ChoiceName(&m[M_FINISHING], bit + 1);
        }
    }
    Msg(out, 13, finishing.c_str());
    return ferror(out) ? 1 : 0;
}

/* Apply: the configuration on standard output or in the -o file */
static int ApplyConfig(TextMenu *)
{
    if (pOutputPath == NULL) {
        int rc = WriteConfig(stdout);
        if (fflush(stdout) != 0)
            rc = 1;
        if (rc != 0) {
            NotWritten(MsgText(23, my_name, "standard output", strerror(errno ? errno : EIO)));
            return ST_NOT_WRITTEN;
        }
        gApplied = 1;
        return 0;
    }
    /* the output replaces a regular file (keeping its mode and owner) or
       makes a new one; a device, FIFO, socket or directory is refused */
    const std::string shown = ShowText(pOutputPath);
    if (const char *kind = RefusedFileKind(pOutputPath)) {
        NotWritten(MsgText(22, my_name, shown.c_str(), kind));
        return ST_NOT_WRITTEN;
    }
    struct SafeReplace r;
    int err = SafeReplaceBegin(&r, pOutputPath, SAFE_MODE_KEEP, 0666);
    FILE *out = err == 0 ? SafeReplaceStream(&r) : NULL;
    if (err == 0 && out == NULL) {
        err = errno != 0 ? errno : EIO;
        SafeReplaceAbort(&r);
    }
    if (err == 0) {
        if (WriteConfig(out) != 0) {
            err = errno != 0 ? errno : EIO;
            SafeReplaceAbort(&r);
        } else {
            err = SafeReplaceCommit(&r);
        }
    }
    if (err != 0) {
        NotWritten(MsgText(23, my_name, shown.c_str(), strerror(err)));
        return ST_NOT_WRITTEN;
    }
    Msg(stdout, 15, shown.c_str());
    gApplied = 1;
    return 0;
}

/* The apply item: apply, then leave (0) */
static int ApplyItem(TextMenu *pMenu, TextMenuItem *)
{
    return ApplyConfig(pMenu);
}

/* The quit item; also called when a settings file cannot be read or does
   not pass its checks (the engine has named each fault) */
static const char *pSettingsPath = NULL;

static int QuitItem(TextMenu *, TextMenuItem *)
{
    if (pSettingsPath != NULL && flLoadedSettings == 0) {
        if (FileStatus == 2)
            Msg(stderr, 19, my_name, ShowText(InputFileName));
        else
            Msg(stderr, 21, my_name, ShowText(pSettingsPath));
        return 2;
    }
    return 0;
}

/* A catalog the program cannot do without: its file must be readable and
   sound, and hold every text the program shows, or the menus would show
   message numbers instead of texts.  Missing, damaged and incomplete
   catalogs are all errors at start. */
struct TextRange {
    int Set, First, Last;
};

static std::string CatalogPath(const char *pCatalog)
{
    const char *lang = GetDesiredNLSLang();
    return std::string(pToolPath) + "/db/" + (lang ? lang : "en_US") + "/" + pCatalog + ".qdb";
}

static DbTHandle *OpenCatalog(const char *pCatalog, const TextRange *pTexts, size_t Count)
{
    const std::string path = CatalogPath(pCatalog);
    const std::string shown = ShowText(path.c_str());
    /* opened without waiting (a FIFO or a device is refused at once) */
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: can't open the message catalog %s: %s\n", my_name, shown.c_str(), strerror(errno));
        return NULL;
    }
    struct stat st;
    int statErr = fstat(fd, &st) != 0 ? errno : 0;
    close(fd);
    if (statErr != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: can't open the message catalog %s: %s\n", my_name, shown.c_str(),
                statErr != 0 ? strerror(statErr) : "not a regular file");
        return NULL;
    }
    DbTHandle *db = NlsOpenDB(pCatalog, 0);
    if (db == NULL) {
        fprintf(stderr, "%s: can't read the message catalog %s\n", my_name, shown.c_str());
        return NULL;
    }
    for (size_t k = 0; k < Count; k++) {
        for (int n = pTexts[k].First; n <= pTexts[k].Last; n++) {
            char key[32];
            snprintf(key, sizeof(key), "%d_%d", pTexts[k].Set, n);
            int size = DbmTGetRecordSize(db, key);
            long detail = 0;
            int fault = DbTFault(db, &detail);
            if (fault == DBT_FAULT_UNREADABLE) {
                fprintf(stderr, "%s: can't read the message catalog %s: %s\n", my_name, shown.c_str(),
                        strerror((int)detail));
                return NULL;
            }
            if (fault != 0) {
                fprintf(stderr, "%s: the message catalog %s is damaged (%s %ld); nothing was shown\n", my_name,
                        shown.c_str(),
                        fault == DBT_FAULT_DAMAGED ? "a record runs past the end of the file at byte"
                                                   : "its header does not count its records, which are",
                        detail);
                return NULL;
            }
            if (size <= 0) {
                fprintf(stderr, "%s: the message catalog %s lacks the text %s; nothing was shown\n", my_name,
                        shown.c_str(), key);
                return NULL;
            }
        }
    }
    return db;
}

/* ---- main --------------------------------------------------------------- */

static const char szHelp[] =
    "usage: printer-setup [-s settings-file] [-n] [-o output-file]\n"
    "       printer-setup -h | --help | -V | --version\n"
    "Configures one print queue through menus; the configuration is printed\n"
    "or written to the output file when it is applied.\n"
    "\n"
    "options:\n"
    "  -s FILE    start from the values of a settings file\n"
    "  -n         apply the settings file without dialogue (needs -s)\n"
    "  -o FILE    write the configuration to FILE instead of the screen\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "exit status:\n"
    "  0 applied: the configuration was written\n"
    "  1 end of input while a menu or a question waited\n"
    "  2 refused: a settings file, the command line or a catalog\n"
    "  3 left without applying (Quit, or leaving the menu)\n"
    "  4 not written: the configuration could not be written (-n)\n";

/* A wrong command line: one line, then where the help is */
static int UsageError(const char *pWhat, const char *pArg)
{
    fprintf(stderr, "%s: %s%s\nTry '%s --help' for more information.\n", my_name, pWhat,
            pArg ? ShowText(pArg) : "", my_name);
    return ST_REFUSED;
}

int main(int argc, char **argv)
{
    /* A closed standard descriptor is opened on /dev/null, so that no file
       the program opens takes its place: a closed standard input is then
       the end of the input. */
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    const char *slash = strrchr(argv[0], '/');
    my_name = SaveStr_(slash ? slash + 1 : argv[0]);

    const char *settings = NULL;
    int interactive = 1;
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'H'}, {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":s:no:hV", longOptions, NULL)) != -1) {
        switch (opt) {
        case 'H':
        case 'h':
            fputs(szHelp, stdout);
            return fflush(stdout) == 0 ? ST_APPLIED : ST_NOT_WRITTEN;
        case 'V':
            printf("printer-setup %s\n", PRINTER_SETUP_VERSION);
            return fflush(stdout) == 0 ? ST_APPLIED : ST_NOT_WRITTEN;
        case 's':
            settings = optarg;
            break;
        case 'n':
            interactive = 0;
            break;
        case 'o':
            pOutputPath = optarg;
            break;
        case ':': {
            char o[3] = {'-', (char)optopt, 0};
            return UsageError("the option needs a file name: ", o);
        }
        default: {
            if (optopt != 0) {
                char o[3] = {'-', (char)optopt, 0};
                return UsageError("unknown option ", o);
            }
            return UsageError("unknown option ", argv[optind - 1]);
        }
        }
    }
    if (optind < argc)
        return UsageError("unexpected argument ", argv[optind]);
    if (!interactive && settings == NULL)
        return UsageError("-n needs a settings file (-s)", NULL);

    const char *tool = getenv("PRINTER_SETUP_TOOL_PATH");
    pToolPath = SaveStr_(tool && *tool ? tool : PRINTER_SETUP_TOOL_PATH);
    NlsRegisterEnglishTexts(PrinterSetupTexts);
    /* the engine's texts and the program's own */
    static const TextRange coreTexts[] = {{25, 230, 232}, {25, 1000, 1004}, {25, 1006, 1011},
                                          {25, 1016, 1018}, {25, 510, 510}, {25, 201, 208}};
    static const TextRange programTexts[] = {{1, 1, 6}, {2, 1, 20}, {3, 1, 7}, {4, 1, 9}, {5, 1, 5}, {9, 1, 23}};
    pDrvCoreDB = OpenCatalog("CoreString", coreTexts, sizeof(coreTexts) / sizeof(coreTexts[0]));
    if (pDrvCoreDB == NULL)
        return ST_REFUSED;
    pPrinterDB = OpenCatalog("PrinterSetup", programTexts, sizeof(programTexts) / sizeof(programTexts[0]));
    if (pPrinterDB == NULL)
        return ST_REFUSED;

    const char *help = getenv("PRINTER_SETUP_HELP");
    pTtyHtmlName = SaveStr_(help && *help ? help : PRINTER_SETUP_HELP);
    pTtyHtmlTitle = Txt(1, 6);

    LoadTexts();
    pSettingsPath = settings;
    gInteractive = interactive;
    int rc = RunMenu(&MainMenu, settings, interactive);
    if (!interactive || rc != 0)
        return rc;
    return gApplied ? ST_APPLIED : ST_NOT_APPLIED;
}
