// Tests of the text menu engine: item model, states and conditions, entry
// validation, the menu loop driven through standard input, settings files,
// prompts and pass-phrase entry on a pseudo-terminal.
#include "scratch.h"
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MemMgr.h"
#include "state_internal.h"  // the modules' own state, for the tests
#include "NlsUtils.h"
#include "SysCmd.h"
#include "TextMenu.h"
#include "utils.h"

namespace {

// ---- scratch space, catalog and child processes -----------------------

std::string ReadFile(const std::string &path)
{
    // A path that cannot be opened gives an empty string, just like an empty file. RunChild relies
    // on this: a body that makes no report leaves no report file, and its report field is then
    // simply "".
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    // The file is truncated first, and the stream's destructor flushes and closes it, so the whole
    // text is on disk when the function returns. Binary mode and the length kept by std::string
    // let control bytes and NULs through unchanged.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Owns one fresh directory for the lifetime of the object. The children started by the tests end
// with _exit or by a signal, so they do not run this destructor, and the directory stays until the
// parent has read the results out of it.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer; tmpl points into
        // tmpl_s, which must outlive the call. When mkdtemp fails, dir_ stays empty, and the empty
        // value keeps the destructor from running rm.
        std::string tmpl_s = ScratchTemplate("t_textmenu_XXXXXX"); char* tmpl = &tmpl_s[0];
        char *d = mkdtemp(tmpl);
        if (d != nullptr)
            dir_ = d;
    }
    ~Scratch()
    {
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
};

void UseCatalog()
{
    // The guard makes this a one-time setup per process. Children made by fork inherit the open
    // catalog and my_name, so they need no setup of their own. The name "t_menu" appears in the
    // expected texts, such as "Do you want to exit t_menu?" and "t_menu: end of input".
    static bool done = false;
    if (done)
        return;
    done = true;
    setenv("LANG", "C", 1);
    pToolPath = (char *)KAVEL_BINARY_DIR;
    pDrvCoreDB = NlsOpenDB("CoreString", 0);
    my_name = SaveStr_("t_menu");
}

// The outcome of one forked run. The report field carries what the body wrote through Report,
// which keeps checks on internal values apart from the program's own output in out and err.
struct ChildResult {
    int status = -1;         // exit status, or 128 + signal
    std::string out, err, report;
};

// Where the body of a child writes what the parent should check.
std::string gReportPath;

void Report(const std::string &text)
{
    // Opening in append mode lets several calls in one body add up to one text, for example
    // "0,1,2,". The stream is closed on return, so the text is in the file before the child leaves
    // through _exit.
    std::ofstream out(gReportPath, std::ios::app);
    out << text;
}

// Run body in a child process with standard input read from `input` and
// standard output and error captured.
ChildResult RunChild(const std::string &input, const std::function<int()> &body)
{
    // The body runs in a copy of this process, so whatever it changes in menus, globals or the
    // environment is gone afterwards. A test can therefore run the same menu several times and
    // begin each time from the parent's state; values the parent must see go through Report or the
    // exit status.
    Scratch s;
    ChildResult r;
    WriteFile(s.Path("in"), input);
    // Set before the fork so that the child inherits the path, and set anew in each call because
    // the directory is a new one.
    gReportPath = s.Path("report");
    // Text still waiting in the stdio buffers would be copied by fork and written by both
    // processes, so the buffers are emptied first.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard input comes from a file, so after the last line the body meets the end of input
        // instead of waiting. The status 99 marks a failed redirection and cannot be mistaken for
        // one of the results the tests expect.
        if (!freopen(s.Path("in").c_str(), "r", stdin) || !freopen(s.Path("out").c_str(), "w", stdout)
            || !freopen(s.Path("err").c_str(), "w", stderr))
            _exit(99);
        // The result travels as an exit status, which holds 8 bits, so bodies return values from 0
        // to 255. _exit skips exit handlers and does not flush stdio, hence the two explicit
        // flushes before it.
        int rc = body();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal end gives the body's result; death by a signal gives 128 plus its number, as a
    // shell reports it, so a crash does not look like a small return value.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(s.Path("out"));
    r.err = ReadFile(s.Path("err"));
    r.report = ReadFile(s.Path("report"));
    return r;
}

// ---- building menus ----------------------------------------------------

TextMenuItem MI(const char *text, int type, TextMenuWord def = 0, char *choices = nullptr,
                const char *format = nullptr, TextMenuItemFn fn = nullptr, const char *prompt = nullptr)
{
    // The item starts zeroed, so fields that are not parameters, Value among them, are 0 until
    // InitMenu copies the default. A SavedValue of -1 means that no S rule has put a value aside;
    // 0 could not say this, as it is a possible value.
    TextMenuItem it{};
    it.pText = text;
    it.Type = type;
    it.State = STATE_ACTIVE;
    it.pPrompt = prompt;
    it.pChoices = choices;
    it.Default = def;
    it.pFormat = format;
    it.pfnAction = fn;
    it.SavedValue = -1;
    return it;
}

TextMenuItem End()
{
    // The item that closes a table: its text is null. An empty string does not end a table, which
    // is why column bars and blank items can be written with "" in front of other items.
    TextMenuItem it{};
    it.SavedValue = -1;
    return it;
}

TextMenu MakeMenu(const char *title, TextMenuItem *items, unsigned short flags = 0, int align = 0)
{
    // The menu refers to the caller's item table and does not copy it: tests read results such as
    // HotKey and Value straight from their own array after InitMenu. The table must therefore live
    // as long as the menu is used.
    TextMenu m{};
    m.pTitle = title;
    m.TitleAlign = align;
    m.pItems = items;
    m.Flags = flags;
    return m;
}

// The pause behind entry messages and PostMsg ends with a blank. The pause of the name checks has
// none, so those tests spell their text out instead of using this constant.
const std::string kPressReturn = "\nPress <Return> to continue ";

std::string Prompt(bool store, bool help, bool exitHint)
{
    // Builds the expected prompt with its hints in fixed order: store, help, exit. For example
    // Prompt(false, true, true) is "Enter a number or letter or h for help or <Return> to exit: ".
    return std::string("Enter a number or letter") + (store ? " or s for store settings in a file" : "")
           + (help ? " or h for help" : "") + (exitHint ? " or <Return> to exit" : "") + ": ";
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search goes on one character behind the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa". The questions and titles counted in these tests cannot overlap
    // themselves.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

class TextMenuTest : public ::testing::Test {
protected:
    // The catalog is opened here, in the parent and before the test body, so that direct calls and
    // forked children alike find the message texts.
    void SetUp() override { UseCatalog(); }
};

// ---- item model --------------------------------------------------------

TEST_F(TextMenuTest, InitMenuGivesLetterKeysAndNumbers)
{
    // "~e " gives the item the letter e as its key. Text items get key 0 and use up no number, so
    // Alpha is 1 although it stands at index 2.
    TextMenuItem items[] = {MI("~e Exit", ITEM_EXIT), MI("Some text", ITEM_TEXT), MI("Alpha", ITEM_ACTION),
                            MI("Beta", ITEM_ACTION), End()};
    TextMenu m = MakeMenu("Keys", items);
    // InitMenu returns the length of the longest label, here the 9 characters of "Some text".
    // PrintMenu takes this number as its width argument.
    EXPECT_EQ(InitMenu(&m), 9);
    EXPECT_EQ(items[0].HotKey, 'e');
    EXPECT_EQ(items[1].HotKey, 0);
    EXPECT_EQ(items[2].HotKey, 1);
    EXPECT_EQ(items[3].HotKey, 2);
    EXPECT_EQ(items[1].TextLen, 9);
    EXPECT_EQ(CountMenuItems(&m), 4);
}

TEST_F(TextMenuTest, InitMenuPreparesValues)
{
    // A choice list is a comma-separated string in which the first character of each choice tells
    // its state: "_" for shown and a blank for hidden. In " A4,_Letter,_Legal" choice 0 is hidden,
    // so the default 0 moves on to 1.
    char hiddenFirst[] = " A4,_Letter,_Legal";
    char many[] = "_x,_y,_z";
    TextMenuItem items[] = {MI("Paper", ITEM_PICKONE, 0, hiddenFirst), MI("Opts", ITEM_PICKMANY, 0, many),
                            MI("Name", ITEM_NAME, "lp0"), MI("Note", ITEM_STRING), MI("Count", ITEM_INT, 9),
                            MI("Ratio", ITEM_FLOAT, 1.5), End()};
    TextMenu m = MakeMenu("Init", items);
    InitMenu(&m);
    EXPECT_EQ(items[0].ChoiceCnt, 3);
    EXPECT_EQ(items[0].Value.n, 1);     // the hidden first choice is passed over
    EXPECT_EQ(items[0].PrevValue, 0);
    EXPECT_STREQ(items[0].pCurChoice, "_Letter");
    // A pick-many value is a bit set. A default of 0 becomes 1, the set that holds just the first
    // choice, and the Default field is changed along with it.
    EXPECT_EQ(items[1].Value.n, 1);
    EXPECT_EQ(items[1].Default.n, 1);
    ASSERT_NE(items[2].Value.psz, nullptr);
    EXPECT_STREQ(items[2].Value.psz, "lp0");
    // A string item without a default still gets a buffer holding an empty text, so later code can
    // write into Value.psz. FreeMenu sets these pointers to null further down, while numbers stay.
    ASSERT_NE(items[3].Value.psz, nullptr);
    EXPECT_STREQ(items[3].Value.psz, "");
    EXPECT_EQ(items[4].Value.n, 9);
    EXPECT_FLOAT_EQ(items[5].Value.f, 1.5f);

    // a pick-many value already set stays; FreeMenu drops only text buffers
    items[1].Value.n = 6;
    InitMenu(&m);
    EXPECT_EQ(items[1].Value.n, 6);
    FreeMenu(&m);
    EXPECT_EQ(items[2].Value.psz, nullptr);
    EXPECT_EQ(items[3].Value.psz, nullptr);
    EXPECT_EQ(items[4].Value.n, 9);
    EXPECT_FLOAT_EQ(items[5].Value.f, 1.5f);
    EXPECT_EQ(FindTextMenuItem(&m, ITEM_INT), &items[4]);
    EXPECT_EQ(FindTextMenuItem(&m, ITEM_APPLY), nullptr);
}

TEST_F(TextMenuTest, HideAndShowChoices)
{
    // Hiding and showing rewrite the marker character inside the caller's string, so the list must
    // be a writable array and not a literal.
    char choices[] = "_A4,_Letter";
    TextMenuItem items[] = {MI("Paper", ITEM_PICKONE, 1, choices), End()};
    TextMenu m = MakeMenu("Hide", items);
    InitMenu(&m);
    EXPECT_EQ(items[0].Value.n, 1);
    // Choice 1 is the current one. Hiding it turns its "_" into a blank and moves the value to the
    // shown choice 0. Showing it again restores the marker but leaves the value at 0.
    HideStateSelection(&items[0], 1);
    EXPECT_STREQ(choices, "_A4, Letter");
    EXPECT_EQ(items[0].Value.n, 0);
    ShowStateSelection(&items[0], 1);
    EXPECT_STREQ(choices, "_A4,_Letter");
    EXPECT_EQ(items[0].Value.n, 0);
    HideStateSelection(&items[0], -1);
    HideStateSelection(&items[0], 5);   // beyond the list: nothing
    EXPECT_STREQ(choices, "_A4,_Letter");
    // The current choice is 0 this time; the value goes to 1, the choice that is still shown.
    HideStateSelection(&items[0], 0);
    EXPECT_STREQ(choices, " A4,_Letter");
    EXPECT_EQ(items[0].Value.n, 1);
}

TEST_F(TextMenuTest, TestFormatStateLists)
{
    // A list holds whole numbers separated by ";" or "|", and "*" matches any value, negative ones
    // too. Numbers are compared as a whole, so "12" does not match 1, and an empty list matches
    // nothing, not even 0.
    struct { const char *list; int value; int expected; } cases[] = {
        {"1;3", 3, 1}, {"1;3", 2, 0}, {"*", 17, 1}, {"*", -4, 1}, {"12", 1, 0}, {"12", 12, 1},
        {"-1", -1, 1}, {"4|5|6", 6, 1}, {"", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TestFormatState(c.list, c.value), c.expected) << c.list << " " << c.value;
}

// A menu whose item 0 carries the format under test and whose items 1 to 6 serve as its targets;
// the numbers inside the braces of a format are these table indexes. The item and the menu hold
// pointers into the object itself, so it must not be copied or moved.
struct StateMenu {
    char choices[32] = "_zero,_one,_two";
    TextMenuItem items[8];
    TextMenu menu;
    StateMenu(const char *format)
    {
        items[0] = MI("Mode", ITEM_PICKONE, 0, choices, format);
        items[1] = MI("One", ITEM_ACTION);
        items[2] = MI("Two", ITEM_ACTION);
        items[3] = MI("Three", ITEM_ACTION);
        items[4] = MI("Four", ITEM_ACTION);
        items[5] = MI("Five", ITEM_ACTION);
        items[6] = MI("Six", ITEM_INT, 7);
        items[7] = End();
        menu = MakeMenu("States", items);
    }
    void Set(int v)
    {
        // Writes the value directly and applies item 0's rules at once, without input or drawing.
        // The tests thus see the effect of the rules alone.
        items[0].Value.n = v;
        ProcessStateFormat(&menu, 0);
    }
};

TEST_F(TextMenuTest, StateFormatExample)
{
    // A rule is a letter, the values of the own item it applies to, and its targets in braces. H
    // hides, N makes inactive, S sets a value. Here value 1 hides items 3 and 4, value 2 makes
    // item 5 inactive, and value 0 sets item 6 to 2.
    StateMenu s("H1{3,4} N2{5} S0{6.2}");
    InitMenu(&s.menu);
    EXPECT_EQ(s.items[6].Value.n, 7);   // item 6 starts after item 0's rules ran
    // value 0: item 6 set to 2, its value saved
    s.Set(0);
    EXPECT_EQ(s.items[6].Value.n, 2);
    EXPECT_EQ(s.items[6].SavedValue, 7);
    EXPECT_EQ(s.items[3].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[5].State, STATE_ACTIVE);

    // With value 1 the H rule matches. The N and S rules do not match, and that has an effect as
    // well: a target of N is made active, and a target of S gets its saved 7 back, after which
    // SavedValue is -1 again.
    s.Set(1);
    EXPECT_EQ(s.items[3].State, STATE_HIDDEN);
    EXPECT_EQ(s.items[4].State, STATE_HIDDEN);
    EXPECT_EQ(s.items[5].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[6].Value.n, 7);   // the previous value comes back
    EXPECT_EQ(s.items[6].SavedValue, -1);

    s.Set(2);
    EXPECT_EQ(s.items[3].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[4].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[5].State, STATE_INACTIVE);
    EXPECT_EQ(s.items[6].Value.n, 7);   // S rule without a saved value: nothing

    // an inactive item applies no format
    s.items[0].State = STATE_INACTIVE;
    // The value 1 would hide item 3 if the rules ran; the item stays active because item 0 itself
    // is inactive.
    s.items[0].Value.n = 1;
    ProcessStateFormat(&s.menu, 0);
    EXPECT_EQ(s.items[3].State, STATE_ACTIVE);
}

// Counts in this process and not in a child, and InitMenu may already run actions while it applies
// formats, so the tests set it to 0 after InitMenu and before the step they measure.
int gPCalls = 0;
int CountCall(TextMenu *, TextMenuItem *)
{
    gPCalls++;
    return 0;
}

TEST_F(TextMenuTest, StateFormatPropagatesAndIgnoresUnknown)
{
    char inner[] = "_a,_b";
    // P runs the target's action and then applies the target's own format. X is no known rule
    // letter, 99 lies behind the table and -4 before it; these must be skipped without losing the
    // valid targets and rules that follow them.
    StateMenu s("P1{6} X1{2} H1{99,3} N1{-4}");
    // item 6 becomes a pick item with its own format hiding item 1
    s.items[6] = MI("Inner", ITEM_PICKONE, 1, inner, "H1{1}", CountCall);
    InitMenu(&s.menu);
    gPCalls = 0;
    s.items[1].State = STATE_ACTIVE;
    // Trace for value 1: P1 calls item 6's action once, then item 6's format with its value 1
    // hides item 1. X1 leaves item 2 alone. H1 skips 99 and hides item 3.
    s.Set(1);
    EXPECT_EQ(gPCalls, 1);
    EXPECT_EQ(s.items[1].State, STATE_HIDDEN);   // through item 6's format
    EXPECT_EQ(s.items[2].State, STATE_ACTIVE);   // X: targets read, nothing done
    EXPECT_EQ(s.items[3].State, STATE_HIDDEN);   // 99 lies outside the table
    // the rest of the outer format went on after the P rule
    s.Set(0);
    EXPECT_EQ(gPCalls, 1);
    EXPECT_EQ(s.items[3].State, STATE_ACTIVE);
}

TEST_F(TextMenuTest, StateFormatSelfPropagationEnds)
{
    // A P rule naming its own item is not followed again: the item's action
    // runs once per application, and the rules after the P rule still apply.
    StateMenu s("P*{0} H1{1} N2{2}");
    s.items[0].pfnAction = CountCall;
    InitMenu(&s.menu);
    // Cleared after InitMenu because "*" matches the starting value too, so the action may have
    // run already during the initialisation.
    gPCalls = 0;
    s.Set(1);
    EXPECT_EQ(gPCalls, 1);
    EXPECT_EQ(s.items[0].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[1].State, STATE_HIDDEN);
    EXPECT_EQ(s.items[2].State, STATE_ACTIVE);
    s.Set(2);
    EXPECT_EQ(gPCalls, 2);
    EXPECT_EQ(s.items[1].State, STATE_ACTIVE);
    EXPECT_EQ(s.items[2].State, STATE_INACTIVE);
}

TEST_F(TextMenuTest, ItemTestsAndConditions)
{
    // No format here: item values are set by hand and stay as they are, so each test string is
    // judged against known numbers.
    StateMenu s(nullptr);
    InitMenu(&s.menu);
    // item 2 and 3 are actions; give them values to test
    s.items[2].Value.n = 1;
    s.items[3].Value.n = 0;
    // A test is "index.value". A plain index is absolute; a sign makes it relative to the third
    // argument, so "+1.0" from item 2 asks whether item 3 is 0, and "-1.1" from item 3 asks
    // whether item 2 is 1. A missing value or an index outside the table gives 0.
    EXPECT_EQ(TestState(&s.menu, "2.1", 0), 1);
    EXPECT_EQ(TestState(&s.menu, "2.0", 0), 0);
    EXPECT_EQ(TestState(&s.menu, "+1.0", 2), 1);
    EXPECT_EQ(TestState(&s.menu, "-1.1", 3), 1);
    EXPECT_EQ(TestState(&s.menu, "40.0", 0), 0);   // outside the table
    EXPECT_EQ(TestState(&s.menu, "-5.0", 1), 0);
    EXPECT_EQ(TestState(&s.menu, "2.", 0), 0);

    // "&", "|", "!" and parentheses combine item tests. The suffix A demands in addition that the
    // item is not active: "2.1A" holds for an inactive or hidden item 2 with value 1 and fails for
    // an active one. An empty condition is false, and a test outside the table counts as false
    // without spoiling the rest, as "77.0|2.1" shows.
    struct { const char *cond; int v2, v3, state2; bool expected; } cases[] = {
        {"2.1&3.0", 1, 0, STATE_ACTIVE, true},  {"2.1&3.0", 1, 1, STATE_ACTIVE, false},
        {"2.1|3.0", 0, 0, STATE_ACTIVE, true},  {"2.1|3.0", 0, 1, STATE_ACTIVE, false},
        {"!2.1", 0, 0, STATE_ACTIVE, true},     {"!2.1", 1, 0, STATE_ACTIVE, false},
        {"2.1A", 1, 0, STATE_ACTIVE, false},    {"2.1A", 1, 0, STATE_INACTIVE, true},
        {"2.1A", 1, 0, STATE_HIDDEN, true},     {"2.1", 1, 0, STATE_HIDDEN, true},
        {"(2.1|2.2)&3.0", 2, 0, STATE_ACTIVE, true}, {"(2.1|2.2)&3.0", 2, 1, STATE_ACTIVE, false},
        {"(2.1|2.2)&3.0", 0, 0, STATE_ACTIVE, false}, {"3.0&(2.1|2.2)", 1, 0, STATE_ACTIVE, true},
        {"", 1, 0, STATE_ACTIVE, false},        {"77.0|2.1", 1, 0, STATE_ACTIVE, true},
    };
    for (const auto &c : cases) {
        s.items[2].Value.n = c.v2;
        s.items[3].Value.n = c.v3;
        s.items[2].State = c.state2;
        // The result is compared as a truth value, as the table lays down only whether a condition
        // holds.
        EXPECT_EQ(TestStateCondition(&s.menu, c.cond, 0) != 0, c.expected) << c.cond << " " << c.v2 << c.v3;
    }
    s.items[2].State = STATE_ACTIVE;
    s.items[2].Value.n = 0;
    s.items[3].Value.n = 0;
    EXPECT_TRUE(TestStateCondition(&s.menu, "+1.0", 2));   // the item after the current one
}

TEST_F(TextMenuTest, ValidateMenuWithTwoConditions)
{
    char choices[] = "_a,_b,_c";
    // Two one-item menus placed side by side. A submenu item points at the first of them, and the
    // conditions in its format, separated by a blank, select one by position: "1.0 1.1" gives
    // subs[0] when item 1 is 0 and subs[1] when it is 1.
    TextMenuItem subItems[2][2] = {{MI("x", ITEM_ACTION), End()}, {MI("y", ITEM_ACTION), End()}};
    TextMenu subs[2] = {MakeMenu("First", subItems[0]), MakeMenu("Second", subItems[1])};
    TextMenu single = MakeMenu("Single", subItems[0]);
    TextMenuItem items[] = {MI("Text", ITEM_TEXT), MI("Kind", ITEM_PICKONE, 0, choices),
                            MI("Sub", ITEM_SUBMENU, 0, nullptr, "1.0 1.1"), MI("One", ITEM_SUBMENU),
                            MI("Act", ITEM_ACTION), End()};
    items[2].Value.pMenu = subs;
    items[3].Value.pMenu = &single;
    TextMenu m = MakeMenu("Main", items);
    InitMenu(&m);
    items[2].Default.pMenu = subs;

    items[1].Value.n = 0;
    EXPECT_EQ(ValidateMenu(&m, 2), &subs[0]);
    items[1].Value.n = 1;
    EXPECT_EQ(ValidateMenu(&m, 2), &subs[1]);
    // Value 2 satisfies neither condition, so no menu opens. The item without a format gives its
    // single menu whatever item 1 holds, but only as long as the item itself is active.
    items[1].Value.n = 2;
    EXPECT_EQ(ValidateMenu(&m, 2), nullptr);
    EXPECT_EQ(ValidateMenu(&m, 3), &single);
    items[3].State = STATE_INACTIVE;
    EXPECT_EQ(ValidateMenu(&m, 3), nullptr);
    EXPECT_EQ(ValidateMenu(&m, 4), nullptr);    // not a submenu item
    EXPECT_EQ(ValidateMenu(&m, 12), nullptr);   // outside the table
}

TEST_F(TextMenuTest, TestNamesStopsAtHiddenItem)
{
    // "Host" has no default and is therefore an unset name. The gap in front of it decides the
    // outcome: while it is active the walk reaches Host and fails, and once it is hidden the walk
    // ends there.
    TextMenuItem items[] = {MI("Queue", ITEM_NAME, "lp0"), MI("Gap", ITEM_ACTION), MI("Host", ITEM_NAME),
                            End()};
    TextMenu m = MakeMenu("Names", items);
    // The first call finds Host empty, prints the message, reads the one input line and returns 0.
    // The second call stops at the hidden item, prints nothing and returns 1; together they report
    // "01".
    ChildResult r = RunChild("\n", [&] {
        InitMenu(&m);
        int a = TestNames(&m);
        items[1].State = STATE_HIDDEN;
        int b = TestNames(&m);
        Report(std::to_string(a) + std::to_string(b));
        return 0;
    });
    EXPECT_EQ(r.report, "01");
    EXPECT_EQ(r.out, "\nAll names must be set before applying setup.\nPress <Return> to continue");
}

// ---- entry validation --------------------------------------------------

TEST_F(TextMenuTest, ValidateEntryPatterns)
{
    // The slash and 255 letters make 256 characters, one more than the pattern allows, so the row
    // that uses it is refused for its length.
    const std::string longPath = "/" + std::string(255, 'a');
    // Codes: 0 accepted, 1 number out of range, 2 wrong length, 3 wrong character, 4 forbidden
    // value. "+" adds a character to a class and "-" behind d() takes a digit away. Bounds are
    // written in decimal even for hexadecimal entries: with x(0,255) the entry "100" means 256 and
    // is refused, and the message shows the upper bound as ff.
    struct { const char *pattern; std::string entry; int code; std::string message; } cases[] = {
        {"/A(1,255)+-+_+/", "/tmp/my_settings-1", 0, ""},
        {"/A(1,255)+-+_+/", "tmp/x", 3, ""},
        {"/A(1,255)+-+_+/", "/tmp/a b", 3, "Invalid character ' '\nThis text may contain \"abc..zABC..Z012..9-_/\""},
        {"/A(1,255)+-+_+/", longPath, 2, "This text length must be from 1 to 255 characters long."},
        {"d(1,10)", "7", 0, ""},
        {"d(1,10)", "12", 1, "This number must be between 1 to 10."},
        {"d(1,10)", "1a", 3, "Invalid digit:  a\n"},
        {"d(1,10)", "-5", 3, "Invalid digit:  -\n"},
        {"d(0,0)-0", "105", 3, "Invalid digit:  0\n"},
        {"d(0,0)-0", "15", 0, ""},
        {"x(0,255)", "ff", 0, ""},
        {"x(0,255)", "100", 1, "This number must be between 0 to ff."},
        {"f(0.5,2.5)", "1.5", 0, ""},
        {"f(0.5,2.5)", "3", 1, "This number must be between 0.500000 to 2.500000."},
        {"f(0.5,2.5)", "1.2.3", 1, "Only one '.' may be entered."},
        {"f(0.5,2.5)", "1,5", 3, "Invalid character ','\nThis text may contain \"0123456789.\""},
        {"!(root)", "root", 4, "Invalid entry \"root\""},
        {"!(root)", "roots", 0, ""},
        {"A(1,8)|d(1,99)", "abc", 0, ""},
        {"A(1,8)|d(1,99)", "12-3", 3, "Invalid digit:  -\n"},
        {"A(1,8)&!(admin)", "admin", 4, "Invalid entry \"admin\""},
        {"A(1,8)&!(admin)", "adm1", 0, ""},
        {"L(4,4)", "abc", 2, "This text must be exactly 4 characters long."},
        {"L(4,4)", "abcd", 0, ""},
        // literals, the other classes and the other number items
        {"#-", "#x", 3, "Invalid character x\n- was expected after \"#\""},
        {"#-|#x", "#x", 0, ""},
        {"a(1,3)", "ab1", 3, "Invalid character '1'\nThis text may contain \"abc..zABC..Z\""},
        {"a(1,3)|d(1,9)", "5", 0, ""},
        {"p(1,4)", "a b!", 0, ""},
        // control characters are shown escaped; the hint of printable text
        // names what it accepts
        {"p(1,4)", "a\tb", 3, "Invalid character '\\x09'\nThis text may contain letters, digits, blanks and punctuation"},
        {"p(1,4)", "a\x1b[", 3, "Invalid character '\\x1B'\nThis text may contain letters, digits, blanks and punctuation"},
        {"A(1,9)", "a\x1b", 3, "Invalid character '\\x1B'\nThis text may contain \"abc..zABC..Z012..9\""},
        {"t(2,3)", "abcd", 2, "This text length must be from 2 to 3 characters long."},
        {"t!root)", "root", 4, "Invalid entry \"root\""},
        {"D(1,100)", "55", 0, ""},
        {"D(1,100)", "500", 1, "This number must be between 1 to 100."},
        {"D(1,100)", "5x", 3, "Invalid character 'x'\nThis text may contain \"0123456789.\""},
        {"A(1,8) | d(1,99)", "77", 0, ""},
        {"!()", "", 0, ""},
        {"", "anything", 0, ""},
        {"p(0,0)", std::string(4000, 'q'), 0, ""},
        {"d(0,0)|A(1,3)", "ab", 3, "Invalid digit:  a\n"},
        // an extra character "|" is no alternative; the second one decides
        {"a(1,3)+||d(1,9)", "55", 1, "This number must be between 1 to 9."},
        {"a(1,3)+||d(1,9)", "a|b", 0, ""},
        // a literal expected where the entry ended
        {"/#", "/", 3, "Invalid character \n# was expected after \"/\""},
    };
    for (const auto &c : cases) {
        // A refusal prints its message and waits for Return, so one empty line is supplied; an
        // accepted entry leaves it unread. The code comes back as the exit status.
        ChildResult r = RunChild("\n", [&] { return ValidateEntry(c.entry.c_str(), c.pattern); });
        EXPECT_EQ(r.status, c.code) << c.pattern << " " << c.entry;
        // An empty message in the table stands for no output at all, not even the pause. That
        // holds for accepted entries and also for "tmp/x", which fails at the literal "/" with
        // code 3 and no text.
        std::string expected = c.message.empty() ? "" : c.message + kPressReturn;
        EXPECT_EQ(r.out, expected) << c.pattern << " " << c.entry;
    }
}

TEST_F(TextMenuTest, LettersOfAnyLanguageInAUtf8Locale)
{
    // pattern, entry, code under LANG=C.UTF-8, code under LANG=C
    struct { const char *pattern; const char *entry; int utf8; int plain; } cases[] = {
        {"p(0,60)", "Caf\xc3\xa9, 2nd floor", 0, 3},
        {"a(1,9)", "\xc3\x9cml\xc3\xa4ut", 0, 3},
        {"A(1,4)", "Caf\xc3\xa9", 0, 3},          // four characters, five bytes
        {"A(1,3)", "Caf\xc3\xa9", 2, 3},
        {"a(1,9)", "\xe2\x82\xac", 3, 3},         // a currency sign is no letter
        {"p(1,9)", "a\xc2\x9b", 3, 3},             // nor is a control character
    };
    for (const auto &c : cases) {
        for (int utf8 = 0; utf8 < 2; utf8++) {
            ChildResult r = RunChild("\n", [&] {
                // LC_ALL and LC_CTYPE take precedence over LANG, so they must go before LANG can
                // decide. The changes are made in the child and leave the environment of the other
                // tests alone.
                unsetenv("LC_ALL");
                unsetenv("LC_CTYPE");
                setenv("LANG", utf8 ? "C.UTF-8" : "C", 1);
                return ValidateEntry(c.entry, c.pattern);
            });
            EXPECT_EQ(r.status, utf8 ? c.utf8 : c.plain) << c.pattern << " " << c.entry << " utf8=" << utf8;
            // The extra hint is expected where a letter class refuses a character under UTF-8, as
            // with the currency sign. The printable class "p" words its hint differently and is
            // left out.
            if (utf8 && r.status == 3 && c.pattern[0] != 'p') {
                EXPECT_NE(r.out.find("Letters of any language"), std::string::npos) << r.out;
            }
        }
    }
}

TEST_F(TextMenuTest, ValidateEntryTtyFamily)
{
    // getMinMax returns the upper bound and stores the lower one; the parentheses may be missing,
    // as in "4,4". ValidateEntryDigit gives the first character that is no digit, or 0 when there
    // is none.
    int min = -1;
    EXPECT_EQ(getMinMax("(3,12)", &min), 12);
    EXPECT_EQ(min, 3);
    EXPECT_EQ(getMinMax("4,4", &min), 4);
    EXPECT_EQ(min, 4);
    EXPECT_EQ(ValidateEntryDigit("12a4"), 'a');
    EXPECT_EQ(ValidateEntryDigit("1234"), 0);
    // ValidateEntryLen returns null for a fitting length and otherwise the message. Without a
    // range the length must be exactly 4, and a null entry counts as one of the wrong length.
    EXPECT_EQ(ValidateEntryLen("1234", nullptr), nullptr);
    EXPECT_STREQ(ValidateEntryLen(nullptr, "(1,3)"), "This text length must be from 1 to 3 characters long.");
    EXPECT_STREQ(ValidateEntryLen("12345", nullptr), "This text must be exactly 4 characters long.");

    struct { const char *entry; const char *range; int code; std::string message; } cases[] = {
        {"1234", nullptr, 0, ""},
        {"12a4", nullptr, 3, "Invalid digit:  a\n"},
        {"12", "(2,6)", 0, ""},
        {"123", nullptr, 2, "This text must be exactly 4 characters long."},
    };
    for (const auto &c : cases) {
        ChildResult r = RunChild("\n", [&] { return ValidateEntryTty(c.entry, c.range); });
        EXPECT_EQ(r.status, c.code) << c.entry;
        EXPECT_EQ(r.out, c.message.empty() ? "" : c.message + kPressReturn) << c.entry;
    }
}

// ---- prompts -----------------------------------------------------------

TEST_F(TextMenuTest, PromptYNAnswers)
{
    // PromptYN appends "? [y/n] " to the text it is given. Only lower-case answers count: in the
    // last case "Y", the empty line and "N" are each asked again and "n" ends the dialogue, which
    // makes four questions.
    const std::string q = "Apply changes? [y/n] ";
    struct { const char *input; int result; int asked; } cases[] = {
        {"yes\n", 1, 1}, {"y\n", 1, 1}, {"no\n", 0, 1}, {"Y\n\nN\nn\n", 0, 4},
    };
    for (const auto &c : cases) {
        ChildResult r = RunChild(c.input, [] { return PromptYN("Apply changes"); });
        EXPECT_EQ(r.status, c.result) << c.input;
        EXPECT_EQ(Count(r.out, q), (size_t)c.asked) << c.input;
        // an answer that is neither says so before the question is asked again
        EXPECT_EQ(Count(r.out, "answer y or n: " + q), (size_t)c.asked - 1) << c.input;
        // The total length proves that nothing else was printed. For four questions it is four
        // times the question plus three times "answer y or n: ".
        EXPECT_EQ(r.out.size(), q.size() * c.asked + strlen("answer y or n: ") * (c.asked - 1));
    }
    // The arguments behind the text fill its %d. The added 10 would show up in the status if
    // PromptYN returned at the end of the input; the status 1 shows that the process ended inside
    // the call.
    ChildResult r = RunChild("", [] { return PromptYN("Copy %d files", 3) + 10; });
    EXPECT_EQ(r.out, "Copy 3 files? [y/n] ");
    EXPECT_EQ(r.status, 1);   // end of input ends the process
    EXPECT_EQ(r.err, "\nt_menu: end of input\n");
}

TEST_F(TextMenuTest, PostMsgPromptUserTestName)
{
    // PostMsg hands back the line typed at its pause, here "ok". At the end of input it returns
    // null, as the next run checks, and unlike PromptYN it does not end the process.
    ChildResult r = RunChild("ok\n", [] {
        char *line = PostMsg("Copied %d files", 5);
        Report(line ? line : "(none)");
        return 0;
    });
    EXPECT_EQ(r.out, "Copied 5 files" + kPressReturn);
    EXPECT_EQ(r.report, "ok");

    r = RunChild("", [] { return PostMsg("x") == nullptr ? 0 : 1; });
    EXPECT_EQ(r.status, 0);

    // Without a buffer PromptUser returns memory that the caller releases with PutMem; with a
    // buffer it returns that same buffer, which the pointer comparison checks.
    r = RunChild("abc\nsecond line\n", [] {
        char *p = PromptUser("Name: ", nullptr);
        char line[4096];
        char *q = PromptUser("Again: ", line);
        Report(std::string(p) + "|" + q + "|" + (q == line ? "buffer" : "other"));
        PutMem(p);
        return 0;
    });
    EXPECT_EQ(r.out, "Name: Again: ");
    EXPECT_EQ(r.report, "abc|second line|buffer");

    // Three results packed into one status: 10 for "lp_0-a", 100 for the empty name and 1 for "lp
    // 0". The sum 110 says that the first two are valid and that the blank is refused. Only the
    // refused one prints and reads the empty line.
    r = RunChild("\n", [] { return TestName("lp_0-a") * 10 + TestName("") * 100 + TestName("lp 0"); });
    EXPECT_EQ(r.status, 110);
    EXPECT_EQ(r.out, "\n' ' is not a valid name character. \nOnly alphanumeric character, '-', and '_' "
                     "are valid: \nPress <Return> to continue");
}

// ---- the menu loop -----------------------------------------------------

struct ExampleMenu {
    // The menu most of the loop tests run. Items 0 to 3 answer to the keys 1 to 4 and Quit to q.
    // The choice string is a writable member, and the item and menu structures point into the
    // object, so it has to stay where it was built.
    char paper[32] = "_A4,_Letter,_Legal";
    TextMenuItem items[6];
    TextMenu menu;
    explicit ExampleMenu(unsigned short flags = MENU_HELP)
    {
        items[0] = MI("Queue name", ITEM_NAME, "lp0", nullptr, nullptr, nullptr, "Queue name");
        items[1] = MI("Paper size", ITEM_PICKONE, 0, paper);
        // The first "~" text comes later, so the label width is set by "Queue name" and "Paper
        // size", both 10 characters long; the values in brackets line up behind them.
        items[2] = MI("Copies", ITEM_INT, 1, nullptr, "d(1,99)", nullptr, "Number of copies");
        items[3] = MI("Apply", ITEM_APPLY);
        items[4] = MI("~q Quit", ITEM_QUIT);
        items[5] = End();
        menu = MakeMenu("Printer setup", items, flags);
    }
};

// Values start two columns behind the longest label. "Queue name" has 10 characters and is
// followed by two blanks; "Copies" has 6 and is filled with a blank, four dots and a blank, which
// also makes 12.
const std::string kExampleItems =
    " 1) Queue name  [lp0]\n\n"
    " 2) Paper size  [1. A4]\n\n"
    " 3) Copies .... [1]\n\n"
    " 4) Apply \n\n"
    " q) Quit \n\n";

TEST_F(TextMenuTest, PrintsTheExampleMenu)
{
    ExampleMenu ex;
    // The third argument 1 asks for an interactive run. Output goes to a file and not to a
    // terminal, so a form feed stands where a terminal would be cleared, and the text can be
    // compared exactly.
    ChildResult r = RunChild("q\n", [&] { return RunMenu(&ex.menu, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\f\nPrinter setup:\n\n" + kExampleItems + Prompt(false, true, true));
    EXPECT_EQ(ex.items[0].Value.psz, nullptr);   // left through quit: FreeMenu ran
}

TEST_F(TextMenuTest, PromptHints)
{
    struct { unsigned short flags; std::string prompt; } cases[] = {
        {0, Prompt(false, false, true)},
        {MENU_HELP | MENU_STOREASK, Prompt(true, true, true)},
        {MENU_STOREEXIT, Prompt(true, false, true)},
        {MENU_NORETURNEXIT | MENU_HELP, Prompt(false, true, false)},
    };
    for (const auto &c : cases) {
        ExampleMenu ex(c.flags);
        // PrintMenu is called directly to look at a single drawing, with the width that InitMenu
        // returned. It reads no input, and its result 5 equals the number of items in the table.
        ChildResult r = RunChild("", [&] {
            int longest = InitMenu(&ex.menu);
            return PrintMenu(&ex.menu, longest, 13);
        });
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, "\f\nPrinter setup:\n\n" + kExampleItems + c.prompt);
    }
}

TEST_F(TextMenuTest, TitleAlignment)
{
    // The layout is 80 columns wide. A centred title of 20 gets (80 - 20) / 2 = 30 blanks and a
    // right-aligned one 80 - 20 = 60; titles of 80 or more get none. Only the first line of a
    // two-line title is moved: "Line one" gets (80 - 8) / 2 = 36. The unknown alignment 5 prints
    // no title.
    const std::string t20 = "abcdefghijklmnopqrst";
    const std::string t81(81, 'T');
    struct { std::string title; int align; std::string head; } cases[] = {
        {t20, 1, "\f\n" + std::string(30, ' ') + t20 + "\n\n"},
        {t81, 1, "\f\n" + t81 + "\n\n"},
        {t20, 2, "\f\n" + std::string(60, ' ') + t20 + "\n\n"},
        {std::string(80, 'R'), 2, "\f\n" + std::string(80, 'R') + "\n\n"},
        {"Line one\nsecond", 1, "\f\n" + std::string(36, ' ') + "Line one\nsecond\n\n"},
        {t20, 5, ""},
    };
    for (const auto &c : cases) {
        TextMenuItem items[] = {MI("~q Quit", ITEM_QUIT), End()};
        TextMenu m = MakeMenu(c.title.c_str(), items, 0, c.align);
        ChildResult r = RunChild("q\n", [&] { return RunMenu(&m, nullptr, 1); });
        EXPECT_EQ(r.out, c.head + " q) Quit \n\n" + Prompt(false, false, true)) << c.title;
    }
}

TEST_F(TextMenuTest, ColumnBarsAndLineSpacing)
{
    TextMenuItem items[] = {MI("", ITEM_COLUMNBAR, 0), MI("", ITEM_COLUMNBAR, 3),
                            MI("~e Exit Help", ITEM_EXIT), MI("~c Contents", ITEM_ACTION),
                            MI("~b Back", ITEM_ACTION), End()};
    // The bar's Value is the number of columns for the items behind it. The second bar takes its 3
    // from the default, so the entries stand side by side.
    items[0].Value.n = 1;
    items[0].Default.n = 1;
    TextMenu m = MakeMenu("Help", items);
    ChildResult r = RunChild("e\n", [&] { return RunMenu(&m, nullptr, 1); });
    // With three columns a cell is 25 characters wide: " e) Exit Help" has 13 and gets 12 blanks,
    // " c) Contents" has 12 and gets 13, and " b) Back" has 8 and gets 17.
    const std::string cells = " e) Exit Help" + std::string(12, ' ') + " c) Contents" + std::string(13, ' ')
                              + " b) Back" + std::string(17, ' ');
    EXPECT_EQ(r.out, "\f\nHelp:\n\n\n" + cells + "\n\n" + Prompt(false, false, true));

    // a label too long for its cell starts a new line and is cut to the cell
    TextMenuItem wide[] = {MI("", ITEM_COLUMNBAR, 0), MI("One", ITEM_ACTION),
                           MI("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", ITEM_ACTION), MI("Three", ITEM_ACTION),
                           MI("~x Exit", ITEM_EXIT), End()};
    // The label of item 2 has 30 characters, too many for a cell of 25. It moves to a new line and
    // is cut to 20 letters, which with the 4 characters of " 2) " and one blank fill the cell
    // exactly.
    wide[0].Value.n = 3;
    TextMenu w = MakeMenu("Wide", wide);
    r = RunChild("x\n", [&] { return RunMenu(&w, nullptr, 1); });
    EXPECT_EQ(r.out, "\f\nWide:\n\n 1) One" + std::string(18, ' ') + "\n 2) ABCDEFGHIJKLMNOPQRST \n 3) Three"
                         + std::string(16, ' ') + " x) Exit" + std::string(17, ' ') + "\n\n" + Prompt(false, false, true));

    // a break bar: each text line behind it is a line break
    TextMenuItem breaks[] = {MI("", ITEM_BREAKBAR), MI("a", ITEM_TEXT), MI("b", ITEM_TEXT), MI("~x Exit", ITEM_EXIT),
                             End()};
    TextMenu b = MakeMenu("Breaks", breaks);
    r = RunChild("x\n", [&] { return RunMenu(&b, nullptr, 1); });
    EXPECT_EQ(r.out, "\f\nBreaks:\n\n\n\n\n\n x) Exit \n\n" + Prompt(false, false, true));

    // single spacing, inactive and hidden items, text lines and blank items
    TextMenuItem plain[] = {MI("Heading", ITEM_TEXT), MI("First", ITEM_ACTION), BlankTaskItem,
                            MI("Off", ITEM_ACTION), MI("Gone", ITEM_ACTION), MI("~x Exit", ITEM_EXIT), End()};
    // An inactive item keeps its row, with four blanks where its key would stand, so it can be
    // seen but not chosen. A hidden item has no row at all. With MENU_SINGLESPACE one line feed
    // ends each row instead of two.
    plain[3].State = STATE_INACTIVE;
    plain[4].State = STATE_HIDDEN;
    TextMenu p = MakeMenu("Plain", plain, MENU_SINGLESPACE);
    r = RunChild("x\n", [&] { return RunMenu(&p, nullptr, 1); });
    EXPECT_EQ(r.out, "\f\nPlain:\n\nHeading \n 1) First \n 1)  \n    Off \n x) Exit \n" + Prompt(false, false, true));
}

TEST_F(TextMenuTest, EntryWithArgumentIsStoredWithoutPrompt)
{
    TextMenuItem items[] = {MI("Queue", ITEM_NAME, "lp0", nullptr, nullptr, nullptr, "Queue name"),
                            MI("Description", ITEM_STRING, 0, nullptr, nullptr, nullptr, "Description"),
                            MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Entry", items);
    // What follows the key and a blank is taken as the answer to the item's prompt. The text
    // "Description: " must therefore not appear, while the redrawn menu already shows the new
    // value.
    ChildResult r = RunChild("2 hello\nq\n", [&] { return RunMenu(&m, nullptr, 1); });
    const std::string second = " 1) Queue ...... [lp0]\n\n 2) Description  [hello]\n\n q) Quit \n\n";
    EXPECT_NE(r.out.find("\f\nEntry:\n\n" + second), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Description: "), std::string::npos);
}

TEST_F(TextMenuTest, EntryPromptsValidatesAndStores)
{
    ExampleMenu ex;
    // Trace: "3" asks for the copies, 250 is refused and the empty line ends the pause; "3" and 12
    // are accepted; "1" and an empty answer keep the name. The change to 12 makes "q" ask before
    // leaving, and "y" answers that.
    ChildResult r = RunChild("3\n250\n\n3\n12\n1\n\nq\ny\n", [&] {
        int rc = RunMenu(&ex.menu, nullptr, 1);
        return rc;
    });
    // the prompt, the refusal, then the stored value
    EXPECT_NE(r.out.find("Number of copies: This number must be between 1 to 99." + kPressReturn), std::string::npos);
    // the refusal is still on the redrawn menu, above the prompt
    EXPECT_NE(r.out.find("Copies: \"250\" was not accepted: This number must be between 1 to 99.\n" + Prompt(false, true, true)),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 3) Copies .... [12]"), std::string::npos);
    // an empty answer to the prompt leaves the value
    EXPECT_EQ(Count(r.out, "Queue name: "), 1u);
    EXPECT_EQ(r.status, 0);
}

int gPickReport(TextMenu *, TextMenuItem *item)
{
    // Records the value at the moment the action runs, so the report shows the order of the steps
    // and also that a refused choice runs no action.
    Report(std::to_string(item->Value.n) + ",");
    return 0;
}

TEST_F(TextMenuTest, PickOneSteppingAndNumbering)
{
    char choices[] = "_red,_green,_blue";
    TextMenuItem items[] = {MI("One", ITEM_ACTION), MI("Two", ITEM_ACTION),
                            MI("Colour", ITEM_PICKONE, 2, choices, nullptr, gPickReport), MI("~q Quit", ITEM_QUIT),
                            End()};
    TextMenu m = MakeMenu("Pick", items);
    // Trace from the start value 2: "3" steps on and wraps round to 0, "3 2" names the second
    // choice, which is index 1, and "3" steps to 2. That gives "0,1,2,". Typed choice numbers
    // count from 1 and stored values from 0.
    ChildResult r = RunChild("3\n3 2\n3\n3 9\nq\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    // "3 9" names no choice: refused with a message, the value stays
    EXPECT_EQ(r.report, "0,1,2,");
    EXPECT_NE(r.out.find("Colour: there is no choice 9; the choices are 1 to 3.\n"), std::string::npos) << r.out;
    // "~q Quit" enters the width with all its 7 characters, the "~q " included. The value column
    // is therefore 9 behind the start of the label, and "Colour" is filled with a blank, one dot
    // and a blank.
    EXPECT_NE(r.out.find(" 3) Colour . [3. blue]"), std::string::npos);
    EXPECT_NE(r.out.find(" 3) Colour . [1. red]"), std::string::npos);
    EXPECT_NE(r.out.find(" 3) Colour . [2. green]"), std::string::npos);

    // hidden choices are passed over and a missing choice shows as [ ]
    char hidden[] = "_red, green,_blue";
    TextMenuItem items2[] = {MI("Colour", ITEM_PICKONE, 0, hidden, nullptr, gPickReport),
                             MI("Broken", ITEM_PICKONE, 0, nullptr), MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m2 = MakeMenu("Pick", items2);
    // Trace: "1" steps from red over the hidden green to blue, value 2. "1 2" names the hidden
    // choice and is refused, so no second value is reported. "2" selects the item without a choice
    // list, which changes nothing.
    r = RunChild("1\n1 2\n2\nq\ny\n", [&] { return RunMenu(&m2, nullptr, 1); });
    EXPECT_EQ(r.report, "2,");   // choice 2 is hidden: stepping passes over it, naming it is refused
    EXPECT_NE(r.out.find("Colour: choice 2 cannot be chosen now.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 2) Broken . [ ]"), std::string::npos);
}

TEST_F(TextMenuTest, PickManyShowsChosenNames)
{
    char opts[] = "_none,_duplex,_staple,_punch";
    TextMenuItem items[] = {MI("Options", ITEM_PICKMANY, 0, opts), MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Many", items);
    ChildResult r = RunChild("1\nq\n", [&] {
        InitMenu(&m);
        int a = PrintMenu(&m, 7, 4);
        // 0xA has bits 1 and 3 set, so the second and fourth choices are named: duplex and punch.
        // The empty set 0 is shown as an empty pair of brackets, not as the first choice.
        items[0].Value.n = 0xA;
        PrintMenu(&m, 7, 4);
        items[0].Value.n = 0;
        PrintMenu(&m, 7, 4);
        return a;
    });
    EXPECT_NE(r.out.find(" 1) Options  [none]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 1) Options  [duplex, punch]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 1) Options  []\n"), std::string::npos) << r.out;
}

TEST_F(TextMenuTest, LeaveDialogueOfTopMenu)
{
    TextMenuItem items[] = {MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Top", items);
    // The complete output is compared: an empty line asks the question, "n" draws the menu again,
    // and "y" ends the run with one line feed. An extra drawing or question would break the
    // comparison.
    const std::string print = "\f\nTop:\n\n q) Quit \n\n" + Prompt(false, false, true);
    const std::string ask = "\nDo you want to exit t_menu? [y/n] ";
    ChildResult r = RunChild("\nn\n\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, print + ask + print + ask + "\n");
}

int gApplyReport(TextMenu *menu)
{
    // Reports the text of the first item, so the test sees the value that was in force when the
    // changes were applied.
    Report(std::string("apply:") + (menu->pItems[0].Value.psz ? menu->pItems[0].Value.psz : "(none)") + ";");
    return 0;
}

TEST_F(TextMenuTest, ApplyQuestionAndNameCheck)
{
    TextMenuItem items[] = {MI("Queue", ITEM_NAME), MI("Note", ITEM_STRING), MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Main", items);
    m.pApplyQuestion = "Apply changes";
    m.pfnApply = gApplyReport;
    // Trace: "2 x" makes a change, the empty line and "y" ask for applying, but Queue is still
    // unset, so the name message appears and Return goes back to the menu. "1 lp0" sets it, and
    // the second empty line and "y" apply and leave.
    ChildResult r = RunChild("2 x\n\ny\n\n1 lp0\n\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "apply:lp0;");
    EXPECT_EQ(Count(r.out, "Apply changes? [y/n] "), 2u);
    EXPECT_EQ(Count(r.out, "All names must be set before applying setup."), 1u);
    EXPECT_EQ(Count(r.out, "Do you want"), 0u);

    // without a change the apply question is not asked
    r = RunChild("\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(Count(r.out, "Apply changes"), 0u);
    EXPECT_EQ(Count(r.out, "\nDo you want to exit t_menu? [y/n] "), 1u);
    EXPECT_EQ(r.report, "");
}

TEST_F(TextMenuTest, SubmenuChangesCountForParent)
{
    TextMenuItem subItems[] = {MI("Text", ITEM_STRING), End()};
    TextMenu sub = MakeMenu("Details", subItems);
    TextMenuItem items[] = {MI("Sub", ITEM_SUBMENU, &sub), MI("~q Quit", ITEM_QUIT), End()};
    // The submenu is reached through Value.pMenu. Its own title "Details" is printed as the label,
    // not the item's text "Sub", and pParent supplies the name in "return to Main menu".
    items[0].Value.pMenu = &sub;
    TextMenu m = MakeMenu("Main", items);
    m.pApplyQuestion = "Apply changes";
    m.pfnApply = gApplyReport;
    sub.pParent = &m;
    // Trace: "1" opens the submenu, "1 abc" changes its text, the empty line and "y" return to
    // Main. The next empty line there asks the apply question because the change inside the
    // submenu counts for the parent.
    ChildResult r = RunChild("1\n1 abc\n\ny\n\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" 1) Details \n\n"), std::string::npos);   // the submenu's title
    EXPECT_NE(r.out.find(" 1) Text  [abc]"), std::string::npos);
    EXPECT_EQ(Count(r.out, "\nDo you want to return to Main menu? [y/n] "), 1u);
    // the change made in the submenu is not lost without a question
    EXPECT_EQ(Count(r.out, "Apply changes? [y/n] "), 1u);
    EXPECT_EQ(Count(r.out, "\nDo you want to exit t_menu? [y/n] "), 0u);

    // "q" after a change asks first; "n" stays in the menu
    r = RunChild("1\n1 abc\n\ny\nq\nn\nq\ny\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count(r.out, "The changes have not been applied or stored. Leave anyway? [y/n] "), 2u) << r.out;
    EXPECT_EQ(Count(r.out, "\f\nMain:\n"), 3u);
}

TEST_F(TextMenuTest, NoReturnExitLeavesOnlyThroughItems)
{
    TextMenuItem items[] = {MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Fixed", items, MENU_NORETURNEXIT);
    const std::string print = "\f\nFixed:\n\n q) Quit \n\n" + Prompt(false, false, false);
    // Two empty lines redraw the menu without any question. The capital Q matches the key q, so
    // letters are compared without regard to case.
    ChildResult r = RunChild("\n\nQ\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, print + print + print);
}

TEST_F(TextMenuTest, SelectionsThatMatchNothing)
{
    TextMenuItem items[] = {MI("One", ITEM_ACTION), MI("~h Hello", ITEM_EXIT), End()};
    TextMenu m = MakeMenu("Keys", items);
    // " 1" selects nothing, 7 and z match no item; "h" without MENU_HELP is the letter h
    ChildResult r = RunChild(" 1\n7\nz\nH\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count(r.out, "\f\nKeys:"), 4u);
}

TEST_F(TextMenuTest, HelpKeyOpensTheHelpViewer)
{
    Scratch s;
    // A minimal page: the tests look for its body text and for the viewer's own exit entry to tell
    // that the viewer really ran.
    WriteFile(s.Path("help.html"), "<html><head><title>Queue help</title></head>"
                                   "<body><p>Every queue needs a name.</p></body></html>");
    ExampleMenu ex;
    const std::string file = s.Path("help.html");
    for (const char *key : {"h", "H"}) {
        // Trace: the key opens the viewer, "e" closes it and "q" leaves the menu. The page name is
        // set inside the child, so other tests keep theirs; the string behind the pointer lives in
        // this test.
        ChildResult r = RunChild(std::string(key) + "\ne\nq\n", [&] {
            pTtyHtmlName = file.c_str();
            return RunMenu(&ex.menu, nullptr, 1);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Every queue needs a name."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" e) Exit Help"), std::string::npos);
        EXPECT_EQ(Count(r.out, "\f\nPrinter setup:"), 2u);   // back in the menu after help
    }
}

TEST_F(TextMenuTest, EndOfInputEndsTheProcess)
{
    ExampleMenu ex;
    // "2" steps the paper size, then the input ends at the prompt. If RunMenu returned, the status
    // would be at least 50; the status 1 shows that the process was ended there with the message
    // on standard error.
    ChildResult r = RunChild("2\n", [&] { return RunMenu(&ex.menu, nullptr, 1) + 50; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nt_menu: end of input\n");   // never the system's "Success"
}

int gQuitValue(TextMenu *, TextMenuItem *)
{
    // The value 7 is chosen to differ from the apply function's 5, so the exit status tells which
    // of the two supplied the result of RunMenu.
    return 7;
}
int gApplyValue(TextMenu *menu)
{
    Report(std::string("applied:") + menu->pItems[0].Value.psz);
    return 5;
}

TEST_F(TextMenuTest, NonInteractiveRunWithSettings)
{
    Scratch s;
    // A settings line is "index[value] type state". "0[lp9] 11 0" gives item 0 the text lp9, with
    // type 11 for a name and state 0 for active; type 13 is an integer.
    WriteFile(s.Path("good"), "0[lp9] 11 0\n2[3] 13 0\n");
    ExampleMenu ex;
    ex.menu.pfnApply = gApplyValue;
    ex.items[4].pfnAction = gQuitValue;
    // With 0 as the last argument nothing is drawn and no input is read: the file is loaded, the
    // apply function runs and its 5 becomes the result. If the file cannot be opened, a warning is
    // printed and the quit action's 7 is returned instead.
    ChildResult r = RunChild("", [&] { return RunMenu(&ex.menu, s.Path("good").c_str(), 0); });
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.report, "applied:lp9");
    EXPECT_EQ(r.out, "");
    r = RunChild("", [&] { return RunMenu(&ex.menu, s.Path("missing").c_str(), 0); });
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find("WARNING: can't open file, " + s.Path("missing")), std::string::npos);
    // interactive start from a settings file
    r = RunChild("q\n", [&] { return RunMenu(&ex.menu, s.Path("good").c_str(), 1); });
    EXPECT_NE(r.out.find(" 1) Queue name  [lp9]"), std::string::npos);
    EXPECT_NE(r.out.find(" 3) Copies .... [3]"), std::string::npos);
}

TEST_F(TextMenuTest, StoreKeyInBothForms)
{
    Scratch s;
    ExampleMenu ask(MENU_STOREASK);
    const std::string file = s.Path("my_settings-1");
    // "3 4" changes the copies, "s" asks for a file name and stores. The final "q" is not followed
    // by an answer: after a store the change no longer counts as open, and a question would have
    // met the end of input and given status 1.
    ChildResult r = RunChild("3 4\ns\n" + file + "\nq\n", [&] { return RunMenu(&ask.menu, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Enter the settings file name: "), std::string::npos);
    EXPECT_EQ(ReadFile(file), "0[lp0] 11 0\n1[0] 9 0\n2[4] 13 0\n");

    // a successful store names the file it wrote
    EXPECT_NE(r.out.find("Settings stored in " + file + "\n" + Prompt(true, false, true)), std::string::npos) << r.out;

    // names people use: dots and relative paths (from the working
    // directory), blanks; refusals say why and write nothing
    ASSERT_EQ(mkdir(s.Path("sub").c_str(), 0755), 0);
    // Each "s" is followed by one file name: two that work, an empty one, one ending in a slash,
    // one in a directory that does not exist, and one with a control character. Relative names
    // count from the working directory, so the child changes to the scratch directory; 98 would
    // report that this failed.
    r = RunChild("s\nprinter.settings\ns\nsub/a b.txt\ns\n\ns\nsub/\ns\nnodir/x\ns\nbad\x01name\nq\n", [&] {
        if (chdir(s.Dir().c_str()) != 0)
            return 98;
        return RunMenu(&ask.menu, nullptr, 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(s.Path("printer.settings")), "0[lp0] 11 0\n1[0] 9 0\n2[1] 13 0\n");
    EXPECT_EQ(ReadFile(s.Path("sub/a b.txt")), "0[lp0] 11 0\n1[0] 9 0\n2[1] 13 0\n");
    EXPECT_NE(r.out.find("Settings stored in " + s.Path("printer.settings") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No file name was given; nothing was stored.\n"), std::string::npos);
    EXPECT_NE(r.out.find("\"sub/\" names a directory, not a file; nothing was stored.\n"), std::string::npos);
    EXPECT_NE(r.out.find("ERROR: can't write the settings file " + s.Path("nodir/x") + ": No such file or directory\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The file name \"bad\\x01name\" holds a control character; nothing was stored.\n"),
              std::string::npos) << r.out;
    // A failed store must not create the missing directory on the way.
    EXPECT_FALSE(access(s.Path("nodir").c_str(), F_OK) == 0);

    ExampleMenu store(MENU_STOREEXIT);
    // With MENU_STOREEXIT "s" asks for no name: it writes .settings in the working directory and
    // ends the process with status 0. The 97 behind RunMenu would appear if the call returned.
    r = RunChild("2\ns\n", [&] {
        if (chdir(s.Dir().c_str()) != 0)
            return 98;
        RunMenu(&store.menu, nullptr, 1);
        return 97;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(s.Path(".settings")), "0[lp0] 11 0\n1[1] 9 0\n2[1] 13 0\n");

    // an existing file is replaced only when the user says so
    r = RunChild("3 7\ns\nprinter.settings\nn\ns\nprinter.settings\ny\nq\ny\n", [&] {
        if (chdir(s.Dir().c_str()) != 0)
            return 98;
        return RunMenu(&ask.menu, nullptr, 1);
    });
    EXPECT_EQ(r.status, 0);
    const std::string question = "\n" + s.Path("printer.settings") + " already exists. Replace it? [y/n] ";
    EXPECT_EQ(Count(r.out, question), 2u) << r.out;
    EXPECT_NE(r.out.find(s.Path("printer.settings") + " was kept; nothing was stored.\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(s.Path("printer.settings")), "0[lp0] 11 0\n1[0] 9 0\n2[7] 13 0\n");
    // .settings exists since the run before the last one, so the store has to ask before replacing
    // it. The input is used up, the process ends with status 1, and the file keeps its old
    // contents.
    r = RunChild("s\n", [&] {
        if (chdir(s.Dir().c_str()) != 0)
            return 98;
        RunMenu(&store.menu, nullptr, 1);
        return 97;
    });
    EXPECT_EQ(r.status, 1);   // the question met the end of the input
    EXPECT_EQ(ReadFile(s.Path(".settings")), "0[lp0] 11 0\n1[1] 9 0\n2[1] 13 0\n");
}

TEST_F(TextMenuTest, KeysThatDoNothingSayWhy)
{
    char paper[] = "_A4,_Letter";
    char opts[] = "_none,_duplex";
    TextMenuItem items[] = {MI("Heading", ITEM_TEXT), MI("Paper", ITEM_PICKONE, 0, paper),
                            MI("Hidden", ITEM_INT, 1), MI("Dim", ITEM_INT, 1), MI("Options", ITEM_PICKMANY, 1, opts),
                            MI("~x Off", ITEM_ACTION), MI("~q Quit", ITEM_QUIT), End()};
    // Hidden and inactive items keep their numbers: the heading has none, Paper is 1, Hidden 2,
    // Dim 3 and Options 4. That is why key 2 can be answered with "not shown now" instead of "not
    // a choice".
    items[2].State = STATE_HIDDEN;
    items[3].State = STATE_INACTIVE;
    items[5].State = STATE_INACTIVE;
    TextMenu m = MakeMenu("Keys", items);
    // One row for each reason a key may do nothing. The last two are an escape sequence, which the
    // notice must show in readable form, and a number far too large for an integer, which must not
    // wrap round to a valid key.
    struct { const char *key; const char *notice; } cases[] = {
        {"33", "33 is not a choice."},
        {"2", "2 is not shown now."},
        {"3", "3 cannot be chosen now."},
        {"4", "4 is a heading: Options is changed through another item."},
        {"x", "x cannot be chosen now."},
        {"z", "z is not a choice."},
        {" 1", " 1 is not a choice."},
        {"\x1b[2J", "\\x1B[2J is not a choice."},
        {"99999999999999999999999999999999999999999999999", "is not a choice."},
    };
    for (const auto &c : cases) {
        ChildResult r = RunChild(std::string(c.key) + "\nq\n", [&] { return RunMenu(&m, nullptr, 1); });
        EXPECT_EQ(r.status, 0) << c.key;
        EXPECT_NE(r.out.find(std::string(c.notice) + "\n"), std::string::npos) << c.key << "\n" << r.out;
        // The typed escape byte must not reach the output raw, or a terminal would obey it.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.key;
    }
}

int gReinitAction(TextMenu *, TextMenuItem *)
{
    // The action itself does nothing. With MENU_REINIT the menu is initialised again after an
    // action, and that is what brings the default back.
    return 0;
}

TEST_F(TextMenuTest, ReinitAndKeepItems)
{
    TextMenuItem items[] = {MI("Note", ITEM_STRING, "orig"), MI("Reset", ITEM_ACTION, 0, nullptr, nullptr, gReinitAction),
                            MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Re", items, MENU_REINIT | MENU_KEEPITEMS);
    // Trace: "1 changed" stores a text, "2" runs the action and the new initialisation restores
    // "orig", "q" leaves. MENU_KEEPITEMS keeps the text buffer, so it can still be read after
    // RunMenu has returned.
    ChildResult r = RunChild("1 changed\n2\nq\n", [&] {
        RunMenu(&m, nullptr, 1);
        Report(items[0].Value.psz ? items[0].Value.psz : "(freed)");
        return 0;
    });
    EXPECT_NE(r.out.find("[changed]"), std::string::npos);
    EXPECT_EQ(r.report, "orig");   // reinitialised, and kept after quit
}

int gBecomeExit(TextMenu *, TextMenuItem *item)
{
    item->Type = ITEM_EXIT;   // the callback rebuilds its item
    Report("act;");
    return 0;
}

TEST_F(TextMenuTest, TypeBeforeDecidesByTheTypeReadBeforeTheCallback)
{
    // The casts give both values the same type, without which the list in braces could not be
    // deduced. Both runs use the same input; without the flag its "q" is not needed.
    for (unsigned short flags : {(unsigned short)0, (unsigned short)MENU_TYPEBEFORE}) {
        TextMenuItem items[] = {MI("Rebuild", ITEM_ACTION, 0, nullptr, nullptr, gBecomeExit), MI("~q Quit", ITEM_QUIT),
                                End()};
        TextMenu m = MakeMenu("Types", items, flags);
        ChildResult r = RunChild("1\nq\n", [&] { return RunMenu(&m, nullptr, 1); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.report, "act;");
        // the type after the callback is an exit: the menu is left at once;
        // the type before it was an action: the menu stays until "q"
        EXPECT_EQ(Count(r.out, "\f\nTypes:"), flags == 0 ? 1u : 2u) << flags;
    }
}

int gSetExit(TextMenu *, TextMenuItem *)
{
    // The flag is global and is not cleared here. The action runs in a child, so the flag set
    // there cannot end the menus of later tests.
    flExitTextMenu = 1;
    Report("exit;");
    return 1;   // even a failing action: the flag ends every loop
}

int gRefreshReport(TextMenu *menu)
{
    // Marks each call of the refresh callback with the menu's title, which makes the order of
    // refreshes and actions visible in one string.
    Report(std::string("refresh:") + menu->pTitle + ";");
    return 0;
}

TEST_F(TextMenuTest, ExitFlagEndsEveryRunningLoop)
{
    TextMenuItem subItems[] = {MI("Note", ITEM_STRING, "kept"), MI("Stop", ITEM_ACTION, 0, nullptr, nullptr, gSetExit),
                               End()};
    TextMenu sub = MakeMenu("Inner", subItems);
    TextMenuItem items[] = {MI("Sub", ITEM_SUBMENU, &sub), MI("~q Quit", ITEM_QUIT), End()};
    items[0].Value.pMenu = &sub;
    TextMenu m = MakeMenu("Outer", items);
    m.pfnRefresh = gRefreshReport;
    sub.pParent = &m;
    // Trace: Outer is refreshed, "1" opens Inner, and "2" sets the flag, which ends Inner. Outer
    // is refreshed once more and ends too, and its submenu's text is freed. The second RunMenu
    // refreshes Outer and returns without drawing.
    ChildResult r = RunChild("1\n2\n", [&] {
        int rc = RunMenu(&m, nullptr, 1);
        Report(subItems[0].Value.psz == nullptr ? "freed;" : "kept;");
        // once set, a menu returns at once after its refresh callback
        rc += RunMenu(&m, nullptr, 1);
        return rc;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "refresh:Outer;exit;refresh:Outer;freed;refresh:Outer;");
    EXPECT_EQ(Count(r.out, "\f\nOuter:"), 1u);
    EXPECT_EQ(Count(r.out, "\f\nInner:"), 1u);
    EXPECT_EQ(Count(r.out, "Do you want"), 0u);
}

TEST_F(TextMenuTest, MissingCatalogShowsErrorTexts)
{
    ExampleMenu ex;
    ChildResult r = RunChild("2\n3 500\n\nq\n", [&] {
        pDrvCoreDB = nullptr;   // no catalog: texts show as their ids or "Error"
        int rc = RunMenu(&ex.menu, nullptr, 1);
        rc += RunMenu(&ex.menu, nullptr, 1);
        return rc;
    });
    EXPECT_EQ(r.status, 1);   // the second run meets the end of input
    EXPECT_NE(r.out.find(" q) Quit \n\n25_510\f"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ErrorError"), std::string::npos);   // range message and "Press <Return>"
    EXPECT_NE(r.err.find("t_menu: end of input"), std::string::npos) << r.err;
}

// ---- settings files ----------------------------------------------------

struct SettingsTree {
    // The items cover the kinds that write a settings line and those that do not. Paper and Opts
    // share one choice string. The submenu stands at index 7, before Opts, so the stored order can
    // be told apart from the table order. The object points into itself and must stay in place.
    char choices[16] = "_a,_b,_c";
    TextMenuItem subItems[3];
    TextMenu sub;
    TextMenuItem items[10];
    TextMenu menu;
    SettingsTree()
    {
        subItems[0] = MI("Mode", ITEM_TEXT);
        subItems[1] = MI("Colour", ITEM_STRING, "mono");
        subItems[2] = End();
        sub = MakeMenu("Sub", subItems);
        items[0] = MI("Title", ITEM_TEXT);
        items[1] = MI("", ITEM_BLANK);
        items[2] = MI("Paper", ITEM_PICKONE, 1, choices);
        items[3] = MI("Queue", ITEM_NAME, "lp0");
        items[4] = MI("Ratio", ITEM_FLOAT, 2.5);
        items[5] = MI("Speed", ITEM_INT, 9600);
        items[6] = MI("Go", ITEM_ACTION);
        items[7] = MI("More", ITEM_SUBMENU);
        items[7].Value.pMenu = &sub;
        items[8] = MI("Opts", ITEM_PICKMANY, 0, choices);
        items[9] = End();
        menu = MakeMenu("Main", items);
    }
};

std::string Store(TextMenu *menu, const std::string &path)
{
    // StoreMenu writes to the global stream pOut, so it is opened before and closed after the
    // call. The file is read only after fclose, when the buffered text has been written.
    pOut = fopen(path.c_str(), "w");
    StoreMenu(menu);
    fclose(pOut);
    pOut = nullptr;
    return ReadFile(path);
}

void Load(TextMenu *menu, const std::string &path)
{
    // LoadMenu reads from the file opened here and leaves it open. The function returns void
    // because ASSERT_EQ needs that; a failure ends this helper but not the test that called it.
    ASSERT_EQ(OpenInputFile(path.c_str(), 1), 1);
    LoadMenu(menu);
    CloseInputFile();
}

TEST_F(TextMenuTest, SettingsExampleWrittenAndLoadedBack)
{
    Scratch s;
    SettingsTree t;
    // Both menus are initialised by hand, since RunMenu does not run here and the text items need
    // their buffers before strcpy writes into them.
    InitMenu(&t.menu);
    InitMenu(&t.sub);
    t.items[8].Value.n = 5;
    // Items without a value (heading, blank and action) write no line, so 0, 1 and 6 are missing.
    // The submenu's block follows behind the items of its parent, although it stands at index 7.
    // Reals are written with three decimals.
    EXPECT_EQ(Store(&t.menu, s.Path("set")),
              "2[1] 9 0\n3[lp0] 11 0\n4[2.500] 14 0\n5[9600] 13 0\n8[5] 10 0\n7{\n1[mono] 12 0\n}\n");

    // new values, then the file brings the stored ones back
    t.items[2].Value.n = 0;
    strcpy(t.items[3].Value.psz, "other");
    t.items[4].Value.f = 9;
    t.items[5].Value.n = 1;
    strcpy(t.subItems[1].Value.psz, "colour");
    t.items[8].Value.n = 3;
    // Cleared first, so that the 1 found afterwards can only come from this load.
    flLoadedSettings = 0;
    Load(&t.menu, s.Path("set"));
    EXPECT_EQ(flLoadedSettings, 1);
    EXPECT_EQ(t.items[2].Value.n, 1);
    EXPECT_STREQ(t.items[3].Value.psz, "lp0");
    EXPECT_FLOAT_EQ(t.items[4].Value.f, 2.5f);
    EXPECT_EQ(t.items[5].Value.n, 9600);
    EXPECT_STREQ(t.subItems[1].Value.psz, "mono");
    EXPECT_EQ(t.items[8].Value.n, 5);   // pick-many values are stored too
}

TEST_F(TextMenuTest, SettingsLineFormats)
{
    Scratch s;
    char choices[] = "_a,_b,_c";
    // The value 1.23456 is written as 1.235, so the file is less exact than the item: after
    // loading, the value is 1.235 and not the original.
    TextMenuItem items[] = {MI("Paper", ITEM_PICKONE, 2, choices), MI("Ratio", ITEM_FLOAT, 1.23456),
                            MI("Gap", ITEM_ACTION), MI("Note", ITEM_STRING, "hello world"), End()};
    TextMenu m = MakeMenu("Lines", items);
    InitMenu(&m);
    EXPECT_EQ(Store(&m, s.Path("a")), "0[2] 9 0\n1[1.235] 14 0\n3[hello world] 12 0\n");
    items[1].Value.f = 0;
    strcpy(items[3].Value.psz, "x");
    Load(&m, s.Path("a"));
    EXPECT_FLOAT_EQ(items[1].Value.f, 1.235f);
    EXPECT_STREQ(items[3].Value.psz, "hello world");

    // An empty text is written as "[]" and must come back as an empty text, not be passed over as
    // a line without a value.
    items[3].Value.psz[0] = '\0';
    EXPECT_EQ(Store(&m, s.Path("b")), "0[2] 9 0\n1[1.235] 14 0\n3[] 12 0\n");
    strcpy(items[3].Value.psz, "x");
    Load(&m, s.Path("b"));
    EXPECT_STREQ(items[3].Value.psz, "");
}

int gApplyCalls = 0;
std::string gApplySeen;
int gSubApply(TextMenu *menu, TextMenuItem *)
{
    // Notes that an apply action ran and what item 1 of its menu held at that time. In the submenu
    // item 1 is the text, so the test can see that the lines inside the braces had been loaded
    // before the action.
    gApplyCalls++;
    gApplySeen = menu->pItems[1].Value.psz ? menu->pItems[1].Value.psz : "(none)";
    return 0;
}

TEST_F(TextMenuTest, SettingsLoadEdgeCases)
{
    Scratch s;
    char choices[] = "_a,_b,_c";
    TextMenuItem subItems[] = {MI("Apply", ITEM_APPLY, 0, nullptr, nullptr, gSubApply), MI("Colour", ITEM_STRING),
                               End()};
    TextMenu sub = MakeMenu("Sub", subItems);
    TextMenuItem items[] = {MI("Paper", ITEM_PICKONE, 0, choices), MI("Apply", ITEM_APPLY, 0, nullptr, nullptr, gSubApply),
                            MI("More", ITEM_SUBMENU), MI("Note", ITEM_STRING), MI("Count", ITEM_INT),
                            MI("Opts", ITEM_PICKMANY, 0, choices), End()};
    items[2].Value.pMenu = &sub;
    TextMenu m = MakeMenu("Main", items);
    InitMenu(&m);   // the submenu never ran: its string has no buffer

    // The cases run in order on the same menu, so a value stays until a later case changes it. The
    // 5 set by the case with the open block is still expected two cases later, which shows that
    // those files changed nothing in item 4.
    struct { std::string file; std::function<void()> check; } cases[] = {
        {"4[7] 13 0\n", [&] { EXPECT_EQ(items[4].Value.n, 7); EXPECT_EQ(items[4].State, STATE_ACTIVE); }},
        {"4[8] 0 2\n", [&] {
             // the value only: the type and the state stay the program's
             EXPECT_EQ(items[4].Value.n, 8);
             EXPECT_EQ(items[4].Type, ITEM_INT);
             EXPECT_EQ(items[4].State, STATE_ACTIVE);
         }},
        {"4[0x10] 0x0d 00\n", [&] { EXPECT_EQ(items[4].Value.n, 0); EXPECT_EQ(items[4].Type, ITEM_INT); }},
        {"2{\n1[mono] 12 0\n}\n4[3] 13 0\n", [&] {
             EXPECT_EQ(gApplyCalls, 1);   // the submenu's apply action, after its lines
             EXPECT_EQ(gApplySeen, "mono");
             EXPECT_EQ(items[4].Value.n, 3);
         }},
        {"4[5] 13 0\n2{\n1[late] 12 0\n", [&] {
             EXPECT_EQ(gApplyCalls, 0);   // no closing brace: no apply action
             EXPECT_STREQ(subItems[1].Value.psz, "late");
         }},
        {"}\n4[6] 13 0\n", [&] { EXPECT_EQ(gApplyCalls, 1); EXPECT_EQ(items[4].Value.n, 5); }},
        {"99[5] 13 0\n-1[5] 13 0\n4[9]\n4[9\n4{\n3[a] 12 0\n}\n0[2] 9 0\n", [&] {
             EXPECT_EQ(items[4].Value.n, 5);   // nothing of the first four lines
             EXPECT_STREQ(items[3].Value.psz, "a");
             EXPECT_EQ(gApplyCalls, 1);   // "4{" opens no submenu: its "}" ended the top menu
             EXPECT_EQ(items[0].Value.n, 0);
         }},
        {"3[" + std::string(300, 'w') + "] 12 0\n", [&] { EXPECT_EQ(std::string(items[3].Value.psz), std::string(255, 'w')); }},
        {"3[abc] 11 0\n4[1] 12 0\n", [&] {
             // a line of another type is not taken, and changes no type
             EXPECT_EQ(items[3].Type, ITEM_STRING);
             EXPECT_STRNE(items[3].Value.psz, "abc");
             EXPECT_EQ(items[4].Type, ITEM_INT);
             EXPECT_NE(items[4].Value.n, 1);
         }},
        {"5[3] 10 0\n", [&] { EXPECT_EQ(items[5].Value.n, 3); }},   // a pick-many set
    };
    int k = 0;
    for (auto &c : cases) {
        // The count is cleared for each file, while the item values deliberately go on from case
        // to case.
        gApplyCalls = 0;
        std::string path = s.Path("case" + std::to_string(k++));
        WriteFile(path, c.file);
        Load(&m, path);
        c.check();
    }
}

// ---- the example program -------------------------------------------------

ChildResult RunPrinterSetup(const std::vector<std::string> &args, const std::string &input)
{
    // Runs the real example program with the child's redirected streams. The argv entries point
    // into strings that live until execv; the list must end with a null pointer. execv returns
    // only on failure, and 127 is then reported, as a shell does for a missing program.
    return RunChild(input, [&] {
        std::string prog = std::string(KAVEL_BINARY_DIR) + "/examples/printer-setup";
        std::vector<char *> argv;
        argv.push_back((char *)prog.c_str());
        for (const auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        // exec discards what is still in the stdio buffers, so they are emptied first.
        fflush(stdout);
        execv(prog.c_str(), argv.data());
        return 127;
    });
}

const std::string kOfficeConfig =
    "\nPrinter configuration\n"
    "  queue        office\n"
    "  description  Accounts department, 2nd floor\n"
    "  paper        Letter\n"
    "  copies       2\n"
    "  connection   ipp://prn-office-2:631/printers/office\n"
    "  banner       ACCOUNTS\n"
    "  finishing    None\n";

TEST_F(TextMenuTest, ExampleAppliesSettingsWithoutDialogue)
{
    // -s names the settings file and -n leaves the dialogue out, so the configuration is the only
    // output. A file that cannot be read gives status 2 and no configuration at all, not one made
    // of defaults.
    ChildResult r = RunPrinterSetup({"-n", "-s", std::string(KAVEL_SOURCE_DIR) + "/examples/printer-setup/office.settings"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOfficeConfig);

    r = RunPrinterSetup({"-n", "-s", ScratchTemplate("no-such-dir/settings")}, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot be read; nothing was configured"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(TextMenuTest, ExampleSessionStoresSettingsThatLoadBack)
{
    Scratch s;
    const std::string settings = s.Path("serial_settings");
    // queue name refused twice (pattern, forbidden value), then set; serial
    // connection edited in its own menu; banner shown and filled; stored
    const std::string input = "1 lp 1\n\n1 root\n\n1 sales\n5\n6\n1 /dev/ttyUSB0\n2 100\n\n2 19200\n"
                              "4 0.25\n\ny\n7\n8 SALES\ns\n" + settings + "\nq\n";
    ChildResult r = RunPrinterSetup({}, input);
    EXPECT_EQ(r.status, 3) << r.err;  // left without applying
    EXPECT_NE(r.out.find("Invalid character ' '"), std::string::npos);
    EXPECT_NE(r.out.find("Invalid entry \"root\""), std::string::npos);
    EXPECT_NE(r.out.find("This number must be between 300 to 115200."), std::string::npos);
    EXPECT_NE(r.out.find(" 6) Serial port printer \n"), std::string::npos);
    EXPECT_NE(r.out.find(" 8) Banner text ........ [SALES]"), std::string::npos);
    // The keys typed above are one higher than these indexes, as all items before them are
    // numbered. The block "5{" comes last, behind item 8, and holds the values entered in the
    // serial menu.
    EXPECT_EQ(ReadFile(settings),
              "0[sales] 11 0\n1[Office printer] 12 0\n2[0] 9 0\n3[1] 13 0\n4[1] 9 0\n6[1] 9 0\n7[SALES] 12 0\n8[1] 10 0\n"
              "5{\n0[/dev/ttyUSB0] 11 0\n1[19200] 13 0\n2[0] 9 0\n3[0.250] 14 0\n}\n");

    const std::string out = s.Path("config");
    // The stored file is given to a second run without a dialogue, which proves that it holds
    // everything needed to build the same configuration.
    r = RunPrinterSetup({"-n", "-s", settings, "-o", out}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Configuration written to " + out + "\n");
    EXPECT_EQ(ReadFile(out), "\nPrinter configuration\n  queue        sales\n  description  Office printer\n"
                             "  paper        A4\n  copies       1\n"
                             "  connection   serial:/dev/ttyUSB0?baud=19200&parity=None&delay=0.250\n"
                             "  banner       SALES\n  finishing    None\n");
}

TEST_F(TextMenuTest, ExampleRefusesControlCharactersThroughAPipe)
{
    // a NUL no longer cuts the value ("ab" stored): it is refused by name,
    // like any other control character
    const std::string input = std::string("2 ab") + '\0' + "cd\n2 a\tb\n2\nx\x1b[2J\n11\n";
    ChildResult r = RunPrinterSetup({}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Description: \"ab\\x00cd\" was not accepted: it holds the control character \\x00;"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it holds the control character \\x09;"), std::string::npos);
    EXPECT_NE(r.out.find("it holds the control character \\x1B;"), std::string::npos);
    EXPECT_NE(r.out.find("  description  Office printer\n"), std::string::npos) << r.out;
}

TEST_F(TextMenuTest, ExampleNetworkProtocolSetsPort)
{
    // raw socket sets the port to 9100; back to LPD brings 515 back
    ChildResult r = RunPrinterSetup({}, "6\n3\n3\n3\n\ny\nq\ny\n");
    EXPECT_EQ(r.status, 3) << r.err;  // left without applying
    size_t raw = r.out.find(" 2) Port ..... [9100]\n\n 3) Protocol . [3. Raw socket]");
    ASSERT_NE(raw, std::string::npos) << r.out;
    // The search starts at the place where 9100 was found, so the 515 shown before the change
    // cannot satisfy it.
    EXPECT_NE(r.out.find(" 2) Port ..... [515]\n\n 3) Protocol . [1. LPD]", raw), std::string::npos);
}

TEST_F(TextMenuTest, ExampleEditsFinishingOnThePickScreen)
{
    // 2,3 chosen and saved; then 4 chosen and cancelled; then applied
    ChildResult r = RunPrinterSetup({}, "10\n2,3\ns\n10\n4\nc\n11\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Current selection: Duplex Staple"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 9) Finishing .......... [Duplex, Staple]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[Duplex, Staple, Hole punch]"), std::string::npos);
    EXPECT_NE(r.out.find("  finishing    Duplex, Staple\n"), std::string::npos) << r.out;
}

TEST_F(TextMenuTest, ExampleHelpKeyOpensItsHelpPages)
{
    ChildResult r = RunPrinterSetup({}, "h\ne\nq\n");
    EXPECT_EQ(r.status, 3) << r.err;  // left without applying
    EXPECT_NE(r.out.find(" e) Exit Help"), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "\f\nPrinter setup:\n"), 2u);
}

// ---- pass-phrase entry ---------------------------------------------------

// Read from fd until `what` appeared in the collected text or time is up.
bool ReadUntil(int fd, std::string &seen, const std::string &what, int ms = 20000)
{
    // The monotonic clock does not jump when the system time is set. The text collects in seen
    // over several calls, and a text found there from before ends the call at once; a caller that
    // waits for a second occurrence must pass a fresh string.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (seen.find(what) == std::string::npos) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent > ms)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the total time even when nothing
        // arrives. A read error other than EINTR or EAGAIN counts as the end, since a master side
        // reports an error once the slave side is closed.
        if (poll(&p, 1, 50) > 0) {
            char b[512];
            ssize_t n = read(fd, b, sizeof(b));
            if (n > 0)
                seen.append(b, (size_t)n);
            else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return seen.find(what) != std::string::npos;
        }
    }
    return true;
}

bool EchoOn(int fd)
{
    struct termios t;
    // The settings belong to the terminal and not to a process, so the parent can read through its
    // own slave descriptor what the child has set. A failed query counts as echo off.
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool WaitEcho(int fd, bool on, int ms = 20000)
{
    // The prompt and the switching of the echo are two separate steps of the child. Text typed in
    // between would be echoed, so the tests wait here before typing.
    for (int i = 0; i < ms / 10; i++) {
        if (EchoOn(fd) == on)
            return true;
        usleep(10000);
    }
    return false;
}

void WriteAll(int fd, const std::string &s)
{
    // write may take only a part of the text, so the rest is offered again. An error ends the loop
    // silently, and the test notices it by the missing effect.
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
}

// A process on its own pseudo-terminal (its controlling terminal) that reads
// a pass phrase and sends it back through a pipe.
struct PtyChild {
    // The parent keeps the slave side open too, so it can still query the terminal's echo after
    // the child has ended. The destructor closes the descriptors but does not wait for the child;
    // a test does that through Wait.
    int master = -1, slave = -1, result[2] = {-1, -1};
    pid_t pid = -1;
    std::string screen;

    void Start()
    {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(pipe(result), 0);
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(master);
            close(result[0]);
            // A new session has no controlling terminal, and TIOCSCTTY then makes this one it.
            // Without that, Control-C typed at the master would not reach the child as SIGINT.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            char *p = GetPassPhrase("Pass phrase: ");
            WriteAll(result[1], p);
            _exit(0);
        }
        // The parent must give up its copy of the write end, or Result would wait for ever for the
        // end of the pipe.
        close(result[1]);
    }
    std::string Result()
    {
        // Reads until the child has closed its end, which happens at its exit. The call therefore
        // also waits for the pass phrase to be completed.
        std::string r;
        char b[512];
        ssize_t n;
        while ((n = read(result[0], b, sizeof(b))) > 0)
            r.append(b, (size_t)n);
        return r;
    }
    int Wait()
    {
        // Returns the raw wait status, because one test needs to know whether a signal ended the
        // child and which.
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    ~PtyChild()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        if (result[0] >= 0)
            close(result[0]);
    }
};

TEST_F(TextMenuTest, PassPhraseOnTerminalWithoutEcho)
{
    PtyChild c;
    c.Start();
    ASSERT_TRUE(ReadUntil(c.master, c.screen, "Pass phrase: "));
    ASSERT_TRUE(WaitEcho(c.slave, false));   // echo is off while typing
    WriteAll(c.master, "top secret\n");
    EXPECT_EQ(c.Result(), "top secret");
    EXPECT_EQ(c.Wait(), 0);
    // Collects what the terminal still has to deliver, for half a second at most, so that the
    // check for the secret looks at the complete screen output.
    ReadUntil(c.master, c.screen, "\n", 500);
    EXPECT_EQ(c.screen.find("secret"), std::string::npos) << c.screen;
    EXPECT_TRUE(EchoOn(c.slave));            // and back afterwards
}

TEST_F(TextMenuTest, PassPhraseLimitedTo256Characters)
{
    PtyChild c;
    c.Start();
    ASSERT_TRUE(ReadUntil(c.master, c.screen, "Pass phrase: "));
    ASSERT_TRUE(WaitEcho(c.slave, false));
    // 300 characters are typed and the first 256 come back. The rest of the line is dropped
    // without an error.
    WriteAll(c.master, std::string(300, 'k') + "\n");
    EXPECT_EQ(c.Result(), std::string(256, 'k'));
    c.Wait();
    EXPECT_TRUE(EchoOn(c.slave));
}

TEST_F(TextMenuTest, PassPhraseInterruptRestoresTerminal)
{
    PtyChild c;
    c.Start();
    ASSERT_TRUE(ReadUntil(c.master, c.screen, "Pass phrase: "));
    ASSERT_TRUE(WaitEcho(c.slave, false));
    // The terminal turns the byte 3 into SIGINT for the foreground process. The child must put the
    // echo back and then still die of the signal, so that its parent sees an interruption and not
    // a normal end.
    WriteAll(c.master, "abc\x03");   // Control-C
    int status = c.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(EchoOn(c.slave));
}

TEST_F(TextMenuTest, PassPhraseRestartsAfterStop)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Three pipes: result carries the pass phrase, stopped tells the test that the reader has
    // stopped, and go tells the small shell to continue it. This way the terminal is examined
    // while the reader is surely stopped.
    int result[2], stopped[2], go[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(stopped), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(stdout);
    pid_t shell = fork();
    if (shell == 0) {
        // a small job-control shell: the reader runs in a foreground group
        // of its own, so that Control-Z really stops it
        close(master);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        // Once the reader's group is in the foreground, the shell is a background process, and its
        // later tcsetpgrp would stop it with SIGTTOU. The reader inherits the ignored signal and
        // sets it back to the default.
        signal(SIGTTOU, SIG_IGN);
        pid_t reader = fork();
        if (reader == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_DFL);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            char *p = GetPassPhrase("Pass phrase: ");
            WriteAll(result[1], p);
            _exit(0);
        }
        // The group is set here and in the reader as well, because either process may run first.
        // Whichever comes first, the group exists before tcsetpgrp names it.
        setpgid(reader, reader);
        tcsetpgrp(slave, reader);
        int status = 0;
        for (;;) {
            // WUNTRACED makes waitpid return for a stopped child too, not just for one that has
            // ended; the loop goes on after each stop.
            if (waitpid(reader, &status, WUNTRACED) < 0)
                _exit(90);
            if (WIFSTOPPED(status)) {
                WriteAll(stopped[1], "S");
                char ch;
                if (read(go[0], &ch, 1) != 1)
                    _exit(91);
                // The reader's group is put back into the foreground before SIGCONT; a reader
                // continued in the background could not read from the terminal.
                tcsetpgrp(slave, reader);
                kill(reader, SIGCONT);
                continue;
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
        }
    }
    // The test closes the ends it does not use. For result this matters: the final read loop ends
    // when the last write end is closed, and the two children hold the others until they exit.
    close(result[1]);
    close(stopped[1]);
    close(go[0]);

    std::string screen;
    ASSERT_TRUE(ReadUntil(master, screen, "Pass phrase: "));
    ASSERT_TRUE(WaitEcho(slave, false));
    WriteAll(master, "wrong");
    usleep(100000);
    WriteAll(master, "\x1a");   // Control-Z in the middle
    char ch = 0;
    struct pollfd p = {stopped[0], POLLIN, 0};
    // Waits up to 20 seconds for the stop to be reported, so the echo is not examined while the
    // reader is still restoring the terminal.
    ASSERT_GT(poll(&p, 1, 20000), 0);
    ASSERT_EQ(read(stopped[0], &ch, 1), 1);
    EXPECT_TRUE(EchoOn(slave));   // the terminal has its echo back while stopped
    // while stopped: still the one prompt, and nothing typed was shown
    ReadUntil(master, screen, std::string(1, '\0'), 300);
    EXPECT_EQ(screen.find("Pass phrase: ", screen.find("Pass phrase: ") + 1), std::string::npos) << screen;
    EXPECT_EQ(screen.find("wrong"), std::string::npos) << screen;
    WriteAll(go[1], "C");
    // the prompt comes again and the entry begins anew
    std::string rest;
    // A fresh string is needed here: screen already holds the first prompt and would satisfy the
    // wait at once.
    ASSERT_TRUE(ReadUntil(master, rest, "Pass phrase: "));
    ASSERT_TRUE(WaitEcho(slave, false));
    WriteAll(master, "right\n");
    std::string r;
    char b[256];
    ssize_t n;
    while ((n = read(result[0], b, sizeof(b))) > 0)
        r.append(b, (size_t)n);
    // "wrong", typed before the stop, is gone. The result holds only what was typed after the
    // second prompt.
    EXPECT_EQ(r, "right");
    int status = 0;
    waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(EchoOn(slave));
    close(master);
    close(slave);
    close(result[0]);
    close(stopped[0]);
    close(go[1]);
}

// A handler without effect. The test uses its address to recognise whether this handler was put
// back.
void CountSignal(int)
{
}

TEST_F(TextMenuTest, PassPhraseFromStandardInputWithoutTerminal)
{
    ChildResult r = RunChild("line one\nline two\n", [] {
        // The new session has no controlling terminal, so the pass phrase is read from standard
        // input, and the prompt goes to standard error, where it does not mix with the output.
        setsid();   // no controlling terminal any more
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, CountSignal);
        char *p = GetPassPhrase("Pass phrase: ");
        Report(p);
        // the signal actions are the previous ones again
        struct sigaction term, hup, intr;
        sigaction(SIGTERM, nullptr, &term);
        sigaction(SIGHUP, nullptr, &hup);
        sigaction(SIGINT, nullptr, &intr);
        // One bit for each signal: 1 for the ignored SIGTERM, 2 for the own SIGHUP handler and 4
        // for the default SIGINT. The sum 7 means that all three are as they were before the call.
        return (term.sa_handler == SIG_IGN ? 1 : 0) + (hup.sa_handler == CountSignal ? 2 : 0)
               + (intr.sa_handler == SIG_DFL ? 4 : 0);
    });
    EXPECT_EQ(r.report, "line one");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "Pass phrase: \n");
    EXPECT_EQ(r.out, "");
}

}  // namespace

// ===========================================================================
// Tests of the screen layer (screen image, refresh, message box, terminal
// operations) and of the pick-one and pick-many screens of the text menu
// engine.  Screens are checked as a person would see them: the output is
// played on a small VT100 screen model, and one dialogue runs in a real
// pseudo-terminal.
#include <gtest/gtest.h>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "TextMenu.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace screen_test {

// ---- helpers ---------------------------------------------------------------

std::string ReadAll(const std::string &path)
{
    // As with ReadFile above, a file that is missing reads as an empty text. The tmux test uses
    // this to wait until the child has written its result.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteAll(const std::string &path, const std::string &text)
{
    // Inside this namespace the name stands for writing a whole file by its path; it hides the
    // function of the same name above that writes to a descriptor.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A scratch directory of its own, removed at the end.
struct Scratch {
    std::string dir;
    // Separate from the class of the same name above: the path is a public member and the removal
    // goes through std::filesystem. The error code keeps a failed removal from throwing in the
    // destructor.
    Scratch()
    {
        std::string tmpl_s = ScratchTemplate("t_textmenu_screen_XXXXXX"); char* tmpl = &tmpl_s[0];
        if (mkdtemp(tmpl) != NULL)
            dir = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const std::string &name) const { return dir + "/" + name; }
};

// What a VT100-like terminal shows after the output: the control sequences
// the screen layer uses (cursor position, erase), carriage return, line feed
// and the deferred automatic margin of xterm-like terminals.
class ScreenModel {
public:
    // The screen starts blank with the cursor at the top left. x_ and y_ stay inside the grid;
    // pending_ remembers that the last column was just written and the move to the next row is
    // still due.
    ScreenModel(int cols, int rows) : cols_(cols), rows_(rows), grid_(rows, std::string(cols, ' ')) {}

    void Feed(const std::string &out)
    {
        for (size_t i = 0; i < out.size(); i++) {
            char ch = out[i];
            // Collects the digits and semicolons of a control sequence up to its final letter. The
            // sequence must be complete within one call, as an unfinished one at the end is
            // dropped; callers that read in pieces therefore feed the whole output again each
            // time.
            if (ch == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
                size_t j = i + 2;
                std::string params;
                while (j < out.size() && (isdigit((unsigned char)out[j]) || out[j] == ';'))
                    params += out[j++];
                if (j < out.size())
                    Control(out[j], params);
                // Leaves i on the final letter, so that the loop's own step goes on behind the
                // sequence.
                i = j;
                continue;
            }
            if (ch == '\r') {
                x_ = 0;
                pending_ = false;
            } else if (ch == '\n') {
                LineFeed();
            } else if (ch == '\b') {
                if (x_ > 0)
                    x_--;
                pending_ = false;
            } else if ((unsigned char)ch >= ' ') {
                // The wrap takes place when the next character arrives, not when the last column
                // is filled. A row of exactly 80 characters followed by a cursor move thus does
                // not scroll or skip a row. Control characters not handled here are ignored.
                if (pending_) {
                    x_ = 0;
                    LineFeed();
                }
                grid_[y_][x_] = ch;
                if (x_ == cols_ - 1)
                    pending_ = true;
                else
                    x_++;
            }
        }
    }

    // Line n, 0-based, without its trailing blanks.
    std::string Line(int n) const
    {
        std::string s = grid_[n];
        // For a row of blanks find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
        // erased and the result is empty.
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    std::string Text() const
    {
        std::string all;
        for (int r = 0; r < rows_; r++)
            all += Line(r) + "\n";
        return all;
    }
    int CursorX() const { return x_; }
    int CursorY() const { return y_; }

private:
    void LineFeed()
    {
        // The column stays the same, as output is raw and a carriage return has to be sent
        // separately. On the last row the top row is dropped and a blank one is added below.
        pending_ = false;
        if (y_ < rows_ - 1) {
            y_++;
            return;
        }
        grid_.erase(grid_.begin());
        grid_.push_back(std::string(cols_, ' '));
    }
    void Control(char final, const std::string &params)
    {
        std::vector<int> n;
        std::stringstream ss(params);
        std::string part;
        // An empty parameter counts as 0, as in "[;5H". Sequences with other final letters only
        // clear the pending wrap.
        while (std::getline(ss, part, ';'))
            n.push_back(part.empty() ? 0 : atoi(part.c_str()));
        pending_ = false;
        if (final == 'H' || final == 'f') {
            // Rows and columns in the sequence count from 1, and a missing or zero value means 1.
            // Positions behind the edge are pulled back to the last row or column, so grid_ is not
            // indexed outside.
            int row = n.size() > 0 && n[0] > 0 ? n[0] : 1;
            int col = n.size() > 1 && n[1] > 0 ? n[1] : 1;
            y_ = std::min(row, rows_) - 1;
            x_ = std::min(col, cols_) - 1;
        } else if (final == 'J') {
            int mode = n.empty() ? 0 : n[0];
            for (int r = 0; r < rows_; r++) {
                for (int c = 0; c < cols_; c++) {
                    // The cell under the cursor belongs to the part behind it. Mode 0 clears from
                    // there to the end, and mode 2 clears the whole screen without moving the
                    // cursor.
                    bool after = r > y_ || (r == y_ && c >= x_);
                    if (mode == 2 || (mode == 0 && after) || (mode == 1 && !after))
                        grid_[r][c] = ' ';
                }
            }
        } else if (final == 'K') {
            for (int c = x_; c < cols_; c++)
                grid_[y_][c] = ' ';
        }
    }

    int cols_, rows_;
    std::vector<std::string> grid_;
    int x_ = 0, y_ = 0;
    bool pending_ = false;
};

// The screens of an output, one per clearing of the terminal.
std::vector<std::string> SplitScreens(const std::string &out)
{
    static const std::string clear = "\033[H\033[2J";
    std::vector<std::string> parts;
    // Each piece starts with its own clearing sequence and runs up to the next one. Text in front
    // of the first clearing is dropped, and output without any gives an empty list.
    size_t at = out.find(clear);
    while (at != std::string::npos) {
        size_t next = out.find(clear, at + clear.size());
        parts.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return parts;
}

// A pseudo-terminal in raw mode (no translation of line ends): the master
// side, with the slave side in *pSlave
int OpenRawPty(int *pSlave)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, NULL, NULL, NULL) != 0)
        return -1;
    // Raw mode keeps the terminal from turning a line feed into carriage return and line feed, so
    // the bytes read at the master are exactly those the program wrote.
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    *pSlave = slave;
    return master;
}

// Everything written to the slave side until its last descriptor closes
std::string DrainPty(int master)
{
    std::string out;
    char chunk[4096];
    for (;;) {
        // Reading ends when the last slave descriptor is closed, which shows as 0 or as an error.
        // Each copy of the slave must therefore be closed in this process and in the child, or the
        // loop does not end. The master is closed here.
        ssize_t n = read(master, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(chunk, (size_t)n);
    }
    close(master);
    return out;
}

std::vector<std::string> Render(int cols, int rows, const std::string &out)
{
    std::vector<std::string> screens;
    for (const std::string &part : SplitScreens(out)) {
        // A new model for each piece keeps one screen from showing what an earlier one left
        // behind.
        ScreenModel m(cols, rows);
        m.Feed(part);
        screens.push_back(m.Text());
    }
    return screens;
}

std::string LineOf(const std::string &screen, int n)
{
    std::stringstream ss(screen);
    std::string line;
    for (int i = 0; i <= n && std::getline(ss, line); i++) {
    }
    return line;
}

// Runs fn in a child process with standard input from the text, standard
// output into a file and the terminal size given through COLUMNS and LINES
// (cols 0: neither is set).  The child's result text comes back with what
// it printed.
struct ChildResult {
    std::string out;     // standard output
    std::string result;  // what fn returned
    std::string rest;    // standard input left unread
    int status = -1;
};

ChildResult RunChild(int cols, int rows, const std::string &input, const std::function<std::string()> &fn)
{
    Scratch s;
    WriteAll(s.Path("in"), input);
    ChildResult r;
    int slave = -1;
    // The pseudo-terminal is opened without a size, so the size the child finds comes from COLUMNS
    // and LINES, or from the defaults when both are removed.
    int master = OpenRawPty(&slave);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (cols > 0) {
            setenv("COLUMNS", std::to_string(cols).c_str(), 1);
            setenv("LINES", std::to_string(rows).c_str(), 1);
        } else {
            unsetenv("COLUMNS");
            unsetenv("LINES");
        }
        if (freopen(s.Path("in").c_str(), "r", stdin) == NULL)
            _exit(3);
        // standard output is a terminal (a raw pseudo-terminal): screens
        // are drawn as on a terminal of an ANSI type
        setenv("TERM", "xterm", 1);
        close(master);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        std::string res = fn();
        fflush(stdout);
        std::string rest;
        int ch;
        // Reads what fn left of the input, through the same stdio buffer that fn used. The tests
        // can then check how many characters a dialogue has consumed.
        while ((ch = getchar()) != EOF)
            rest += (char)ch;
        // The results go to files, since standard output belongs to the screens under test.
        WriteAll(s.Path("result"), res);
        WriteAll(s.Path("rest"), rest);
        _exit(0);
    }
    close(slave);
    // The output is read while the child runs; waiting for the child first could block both,
    // because a terminal takes only a limited amount of unread output. The parent's slave is
    // closed just before, so the reading ends with the child.
    r.out = DrainPty(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // The raw wait status, in contrast to RunChild above; 0 still means a normal end with exit
    // code 0.
    r.status = status;
    r.result = ReadAll(s.Path("result"));
    r.rest = ReadAll(s.Path("rest"));
    return r;
}

// Output of fn in this process, written to a terminal (a raw
// pseudo-terminal, so that nothing is translated) of an ANSI type.
std::string CaptureStdout(const std::function<void()> &fn)
{
    int slave = -1;
    int master = OpenRawPty(&slave);
    std::string out;
    // The writer is this same process, so a second thread has to empty the terminal while fn
    // prints. Otherwise fn could block on a full buffer.
    std::thread reader([&] { out = DrainPty(master); });
    const char *term = getenv("TERM");
    // Copied because setenv may replace the storage that getenv points to. Later term serves only
    // as the sign that TERM was set at all.
    std::string savedTerm = term ? term : "";
    setenv("TERM", "xterm", 1);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    close(slave);
    fn();
    fflush(stdout);
    // Putting the saved descriptor back closes the last copy of the slave, which lets the reader
    // thread finish. The flush must come before it, and join before out is returned.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    reader.join();
    if (term)
        setenv("TERM", savedTerm.c_str(), 1);
    else
        unsetenv("TERM");
    return out;
}

// The same output written to a plain file
std::string CaptureStdoutToFile(const std::function<void()> &fn)
{
    Scratch s;
    // What was printed before the call is written to the old output first. The flush behind fn
    // brings its text into the file before the descriptor is switched back.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(s.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ReadAll(s.Path("out"));
}

// An image of a fixed size with guard bytes behind its cells.
struct Image {
    // The image starts zeroed apart from what the constructor sets: the column counts from 0 but
    // the line from 1, hence CurY is 1.
    ScreenImage img{};
    std::vector<char> cells;
    static const int Guard = 64;
    Image(int cols, int rows) : cells((size_t)cols * rows + Guard, '#')
    {
        img.Cols = cols;
        img.Rows = rows;
        img.CurY = 1;
        img.pCells = cells.data();
        std::fill(cells.begin(), cells.begin() + (long)cols * rows, ' ');
    }
    std::string Cells() const { return std::string(cells.data(), (size_t)img.Cols * img.Rows); }
    std::string Row(int r) const { return std::string(cells.data() + (size_t)r * img.Cols, img.Cols); }
    bool GuardIntact() const
    {
        for (int i = 0; i < Guard; i++) {
            if (cells[(size_t)img.Cols * img.Rows + i] != '#')
                return false;
        }
        return true;
    }
};

// ---- screen layer: writing into the image --------------------------------

TEST(ScreenLayer, WriteStringCorrectsThePosition)
{
    struct Case {
        int x, y;            // position set
        int cell;            // first cell written
        int storedX, storedY;
    };
    const Case cases[] = {
        {3, 0, 3, 3, 1},      // line 0: line 1
        {81, 2, 80, 0, 2},    // column Cols + 1: column 0
        {-2, 2, 80, 0, 2},
        {5, 25, 5, 5, 1},     // below the last line: line 1
        {80, 1, 80, 80, 1},   // column Cols stays: the next row's first cell
        {79, 24, 1919, 79, 24},
    };
    for (const Case &c : cases) {
        Image im(80, 24);
        SetPosition(&im.img, c.x, c.y);
        WriteString(&im.img, "%s", "X");
        EXPECT_EQ(im.Cells().find('X'), (size_t)c.cell) << c.x << "," << c.y;
        EXPECT_EQ(im.img.CurX, c.storedX);
        EXPECT_EQ(im.img.CurY, c.storedY);
        EXPECT_TRUE(im.GuardIntact());
    }
}

TEST(ScreenLayer, WriteStringWrapsIntoTheNextRowWithoutMoving)
{
    Image im(80, 24);
    SetPosition(&im.img, 0, 1);
    // 85 characters fill row 0 and go on with 5 in row 1. The stored position does not move, so a
    // second write would begin at the same place.
    std::string text(85, 'w');
    WriteString(&im.img, "%s", text.c_str());
    EXPECT_EQ(im.Row(0), std::string(80, 'w'));
    EXPECT_EQ(im.Row(1), std::string(5, 'w') + std::string(75, ' '));
    EXPECT_EQ(im.img.CurX, 0);
    EXPECT_EQ(im.img.CurY, 1);
}

TEST(ScreenLayer, WriteStringFormatsAtMost511Characters)
{
    Image im(80, 24);
    SetPosition(&im.img, 0, 1);
    std::string text(700, 'z');
    // The text is cut at 511 characters after formatting, so the 5 behind the 700 letters is lost.
    // The first cell that holds no z is number 511.
    WriteString(&im.img, "%s%d", text.c_str(), 5);
    std::string cells = im.Cells();
    EXPECT_EQ(cells.find_first_not_of('z'), 511u);
}

TEST(ScreenLayer, WritesAreCutAtTheLastCell)
{
    Image im(20, 4);
    SetPosition(&im.img, 15, 4);
    WriteString(&im.img, "%s", "0123456789");
    EXPECT_EQ(im.Row(3), std::string(15, ' ') + "01234");
    EXPECT_TRUE(im.GuardIntact());

    // Row 2, column 18 is cell 58, so ten cells reach to 67, which are the last two of row 2 and
    // the first eight of row 3. The next row of the area starts at cell 78 and is cut after two.
    FillArea(&im.img, 18, 2, 10, 5, '+');
    EXPECT_EQ(im.Row(2).substr(18), "++");
    EXPECT_EQ(im.Row(3), "++++++++       012++");  // rows run on like cell numbers
    EXPECT_TRUE(im.GuardIntact());

    // The upper row of the area lies wholly before the image. The lower one runs from cell -5 to
    // 2, so three dashes remain.
    FillArea(&im.img, -5, -1, 8, 2, '-');        // cells before the first are skipped
    EXPECT_EQ(im.Row(0).substr(0, 3), "---");
    EXPECT_TRUE(im.GuardIntact());
}

TEST(ScreenLayer, FillAreaSetsItsCells)
{
    Image im(10, 4);
    // FillArea counts rows from 0, unlike the lines of SetPosition: y 0 and height 2 are the rows
    // 0 and 1.
    FillArea(&im.img, 2, 0, 3, 2, 'c');
    EXPECT_EQ(im.Row(0), "  ccc     ");
    EXPECT_EQ(im.Row(1), "  ccc     ");
    EXPECT_EQ(im.Row(2), std::string(10, ' '));
    FillArea(&im.img, 0, 3, 2, 1, 0);  // a NUL fill leaves blanks, never NUL
    EXPECT_EQ(im.Row(3), std::string(10, ' '));
}

TEST(ScreenLayer, NumberScreenIsBoundedByTheImage)
{
    Image full(80, 24);
    NumberScreen(&full.img);
    std::string cells = full.Cells();
    // Each cell holds the last digit of its own number, so a shifted or missing cell shows up at
    // once.
    for (size_t k = 0; k < cells.size(); k++)
        ASSERT_EQ(cells[k], (char)('0' + k % 10)) << k;

    Image small(30, 5);
    NumberScreen(&small.img);
    EXPECT_EQ(small.Row(4), "012345678901234567890123456789");
    EXPECT_TRUE(small.GuardIntact());

    // A larger image is numbered only in its first 80 * 24 = 1920 cells; the other 480 stay blank.
    Image wide(100, 24);
    NumberScreen(&wide.img);
    std::string w = wide.Cells();
    EXPECT_EQ(w[1919], '9');
    EXPECT_EQ(w.substr(1920), std::string(w.size() - 1920, ' '));
}

// ---- screen layer: refresh --------------------------------------------------

TEST(ScreenLayer, RefreshPrintsEveryCellButTheLast)
{
    Image im(80, 24);
    NumberScreen(&im.img);
    int rc = -1;
    // 80 * 24 cells give 1919 characters. The last cell is left out, as writing it could make a
    // terminal scroll the whole picture up.
    std::string out = CaptureStdout([&] { rc = Refresh(&im.img); });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(out.size(), 1919u);
    EXPECT_EQ(out, im.Cells().substr(0, 1919));
}

TEST(ScreenLayer, LineFeedInACellEndsTheRowAndShiftsTheRest)
{
    Image im(10, 3);
    // Neighbouring cells get different letters, so a shift by one cell changes the output.
    for (int k = 0; k < 30; k++)
        im.cells[k] = (char)('a' + k % 26);
    im.cells[3] = '\n';
    std::string cells = im.Cells();
    std::string out = CaptureStdout([&] { Refresh(&im.img); });
    // row 0: cells 0-2; row 1: cells 4-13; row 2: cells 14-23
    EXPECT_EQ(out, cells.substr(0, 3) + cells.substr(4, 20));
}

TEST(ScreenLayer, RefreshOfAFullScreenShowsTheImage)
{
    Image im(40, 6);
    std::string out = CaptureStdout([&] {
        ClearScreen(&im.img);
        SetPosition(&im.img, 2, 1);
        WriteString(&im.img, "%s", "top line");
        // Column 31 and the 9 letters of "last line" reach cell 40, the end of the last row. Its
        // final "e" falls on the one cell that is not printed, which leaves "last lin".
        SetPosition(&im.img, 31, 6);
        WriteString(&im.img, "%s", "last line");  // its last character is never printed
        Refresh(&im.img);
    });
    ScreenModel m(40, 6);
    m.Feed(out);
    EXPECT_EQ(m.Line(0), "  top line");
    EXPECT_EQ(m.Line(5), std::string(31, ' ') + "last lin");
    EXPECT_EQ(m.Line(2), "");
}

// ---- screen layer: terminal operations -----------------------------------

TEST(ScreenLayer, ClearScreenBlanksTheCellsAndTheTerminal)
{
    Image im(10, 2);
    NumberScreen(&im.img);
    std::string out = CaptureStdout([&] { ClearScreen(&im.img); });
    EXPECT_EQ(im.Cells(), std::string(20, ' '));
    EXPECT_EQ(out, "\033[H\033[2J");
}

TEST(ScreenLayer, MoveCursorCountsFromZero)
{
    Image im(80, 24);
    // Column and row are passed in this order and counted from 0, while the sequence has the row
    // first and counts from 1: 7 and 23 become "24;8".
    std::string out = CaptureStdout([&] { MoveCursor(&im.img, 0, 0); MoveCursor(&im.img, 7, 23); });
    EXPECT_EQ(out, "\033[1;1H\033[24;8H");
}

TEST(ScreenLayer, GetTermInfoTakesTheSizeFromTheEnvironmentOrDefaults)
{
    struct Case {
        int cols, rows;
        const char *expected;
    };
    // The second case removes both variables, and the terminal has no size of its own, so the
    // default of 80 by 24 remains.
    for (const Case &c : {Case{100, 30, "100x30 blank"}, Case{0, 0, "80x24 blank"}}) {
        ChildResult r = RunChild(c.cols, c.rows, "", [] {
            ScreenImage *p = GetTermInfo(NULL);
            if (p == NULL)
                return std::string("none");
            std::string cells(p->pCells, (size_t)p->Cols * p->Rows);
            bool blank = cells.find_first_not_of(' ') == std::string::npos;
            return std::to_string(p->Cols) + "x" + std::to_string(p->Rows) + (blank ? " blank" : " dirty");
        });
        EXPECT_EQ(r.result, c.expected);
    }
}

TEST(ScreenLayer, GetTermInfoRenewsAnImage)
{
    ChildResult r = RunChild(40, 10, "", [] {
        ScreenImage *p = GetTermInfo(NULL);
        NumberScreen(p);
        setenv("COLUMNS", "50", 1);
        setenv("LINES", "12", 1);
        // The old image is handed in and the returned pointer is the one to use afterwards. The
        // digits from NumberScreen must be gone, so the cells are checked as well as the new size.
        ScreenImage *q = GetTermInfo(p);
        std::string cells(q->pCells, (size_t)q->Cols * q->Rows);
        bool blank = cells.find_first_not_of(' ') == std::string::npos;
        return std::to_string(q->Cols) + "x" + std::to_string(q->Rows) + (blank ? " blank" : " dirty");
    });
    EXPECT_EQ(r.result, "50x12 blank");
}

TEST(ScreenLayer, GetTermInfoAsksTheTerminal)
{
    Scratch s;
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    int master = -1;
    // forkpty gives this terminal a real size, unlike the helper above. The child sets different
    // numbers in the environment to show which of the two counts.
    pid_t pid = forkpty(&master, NULL, NULL, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("COLUMNS", "10", 1);  // the terminal's own size wins
        setenv("LINES", "5", 1);
        ScreenImage *p = GetTermInfo(NULL);
        WriteAll(s.Path("size"), std::to_string(p->Cols) + "x" + std::to_string(p->Rows));
        _exit(0);
    }
    char buf[256];
    // Emptying the terminal lets the child finish even if it prints; the loop ends when the
    // child's side is closed.
    while (read(master, buf, sizeof(buf)) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(ReadAll(s.Path("size")), "120x40");
}

// ---- screen layer: the message box -------------------------------------------

std::vector<std::string> BoxLines(const std::string &out, int x, int y, int w, int count)
{
    ScreenModel m(80, 24);
    m.Feed(out);
    std::vector<std::string> lines;
    // Cuts the columns of the box out of the replayed screen. Lines come without trailing blanks,
    // and one that ends before column x gives an empty text.
    for (int i = 0; i < count; i++)
        lines.push_back(m.Line(y + i).size() > (size_t)x ? m.Line(y + i).substr(x, w) : "");
    return lines;
}

TEST(ScreenLayer, OverlayBoxWithPressEnter)
{
    ChildResult r = RunChild(80, 24, "\nrest", [] {
        static Image im(80, 24);
        // The numbers are column, row, text width and text height. The frame adds "* " and " *",
        // so a width of 20 makes a box of 24 columns, and two text rows with both borders take
        // rows 3 to 6.
        SetOvlInfo(&im.img, 5, 3, 20, 2);
        SetPosition(&im.img, 7, 9);
        ScreenImage *p = Overlay(&im.img, "0123456789", 1);
        // The function is expected to hand back the image it was given. The input "\nrest" shows
        // that the wait takes one character and leaves the rest.
        return std::string(p == &im.img ? "same" : "other");
    });
    EXPECT_EQ(r.result, "same");
    EXPECT_EQ(r.rest, "rest");  // one character read
    std::vector<std::string> box = BoxLines(r.out, 5, 3, 30, 5);
    EXPECT_EQ(box[0], std::string(24, '*'));
    EXPECT_EQ(box[1], "* 0123456789           *");
    EXPECT_EQ(box[2], "* Press enter          *");
    EXPECT_EQ(box[3], std::string(24, '*'));
    EXPECT_EQ(box[4], "");
    // the cursor is back at the write position
    EXPECT_NE(r.out.rfind("\033[10;8H"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - strlen("\033[10;8H")), "\033[10;8H");
}

TEST(ScreenLayer, OverlayBoxWithoutWaitAndWithLineFeeds)
{
    ChildResult r = RunChild(80, 24, "x", [] {
        static Image im(80, 24);
        // A width of 8 breaks "two lines" after "two line", so the "s" needs a third row. The line
        // feed in the text starts a new row without being drawn.
        SetOvlInfo(&im.img, 0, 0, 8, 3);
        Overlay(&im.img, "one\ntwo lines", 0);
        return std::string();
    });
    EXPECT_EQ(r.rest, "x");  // nothing read
    std::vector<std::string> box = BoxLines(r.out, 0, 0, 20, 6);
    EXPECT_EQ(box[0], "************");
    EXPECT_EQ(box[1], "* one      *");
    EXPECT_EQ(box[2], "* two line *");
    EXPECT_EQ(box[3], "* s        *");
    EXPECT_EQ(box[4], "************");
    EXPECT_EQ(box[5], "");
}

TEST(ScreenLayer, OverlayCutsATextThatDoesNotFit)
{
    ChildResult r = RunChild(80, 24, "", [] {
        static Image im(80, 24);
        // Four letters fit a row, and four rows are drawn, "abcd" to "mnop"; the other ten letters
        // and the lower border are left out.
        SetOvlInfo(&im.img, 0, 0, 4, 1);
        Overlay(&im.img, "abcdefghijklmnopqrstuvwxyz", 0);
        return std::string();
    });
    std::vector<std::string> box = BoxLines(r.out, 0, 0, 20, 6);
    EXPECT_EQ(box[0], "********");
    EXPECT_EQ(box[1], "* abcd *");
    EXPECT_EQ(box[4], "* mnop *");
    EXPECT_EQ(box[5], "");  // no bottom border
}

// ---- pick screens -----------------------------------------------------------

// The core catalog of the build tree.
bool OpenCatalog()
{
    // Opens the catalog once per process and in the language en_US, and sets the global
    // pDrvCoreDB, which the menu code uses too. Children call it themselves; in the parent it runs
    // through Message and some tests, and the setting then stays.
    static bool opened = false;
    if (!opened) {
        setenv("LANG", "en_US", 1);
        pToolPath = SaveStr_(KAVEL_BINARY_DIR);
        pDrvCoreDB = NlsOpenDB("CoreString", 0);
        opened = true;
    }
    return pDrvCoreDB != NULL;
}

std::string Message(int number)
{
    OpenCatalog();
    // Fetches a text of set 25 by number. Expected screens are built from the catalog this way, so
    // a changed wording does not break them.
    char *p = NlsFetchString(pDrvCoreDB, NULL, 0, 25, number);
    return p != NULL ? p : "";
}

// A menu with one pick item, as an application declares it.
struct PickMenu {
    // The choice list is kept as a character vector because choices may be hidden by writing into
    // it. The two counters are static so that the plain function Notify can reach them; each
    // constructor clears them, so one object at a time is meant to be used.
    std::vector<char> choices;
    TextMenuItem items[2];
    TextMenu menu;
    static int calls;
    static std::string values;  // Value seen by each notification

    static int Notify(TextMenu *, TextMenuItem *item)
    {
        calls++;
        // Appends the value at the time of the call, which shows the sequence of changes and not
        // just the last one.
        values += std::to_string((long)item->Value.n) + " ";
        return 1;
    }

    PickMenu(int type, const std::string &list, long value, const char *label = "Paper size")
        : choices(list.begin(), list.end())
    {
        choices.push_back('\0');
        items[0] = TextMenuItem{};
        items[1] = TextMenuItem{};
        items[0].pText = label;
        items[0].Type = type;
        items[0].State = STATE_ACTIVE;
        items[0].pChoices = choices.data();
        items[0].Default = TextMenuWord(value);
        items[0].Value = TextMenuWord(value);
        items[0].pfnAction = Notify;
        items[0].SavedValue = -1;
        menu = TextMenu{};
        menu.pTitle = "Printer";
        menu.pItems = items;
        // InitMenu runs before the counters are cleared, so calls made during the initialisation
        // do not appear in State.
        InitMenu(&menu);
        calls = 0;
        values.clear();
    }
    TextMenuItem &Item() { return items[0]; }
    std::string State()
    {
        // Puts the value, the previous value and the calls into one string, which can come back
        // from a child as text and be compared in one step.
        return "value=" + std::to_string((long)Item().Value.n) + " prev=" + std::to_string(Item().PrevValue) +
               " calls=" + std::to_string(calls) + " seen=" + values;
    }
};
int PickMenu::calls = 0;
std::string PickMenu::values;

std::string Choices(int count, const std::string &prefix, int width = 0)
{
    std::string list;
    // Each choice is written as "_text," and padded with dots up to the width: Choices(2, "c", 3)
    // gives "_c1.,_c2.,". The comma behind the last one adds no further choice.
    for (int i = 1; i <= count; i++) {
        std::string c = prefix + std::to_string(i);
        if ((int)c.size() < width)
            c += std::string(width - c.size(), '.');
        list += "_" + c + ",";
    }
    return list;
}

class PickScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string qdb = std::string(KAVEL_BINARY_DIR) + "/db/en_US/CoreString.qdb";
        struct stat st;
        // Without the catalog file the message texts would be missing and each screen test would
        // fail in an unclear way. A failed ASSERT here skips the test body.
        ASSERT_EQ(stat(qdb.c_str(), &st), 0) << "core catalog missing: " << qdb;
    }
};

TEST_F(PickScreen, TenChoicesInOneColumn)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(10, "choice "), 0);
        unsigned int hidden = 0;
        // The last argument is the index of the first choice to show. The result 10 says that the
        // whole list is on this screen.
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "10");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    const std::string &s = screens[0];
    // The title is centred: (80 - 10) / 2 = 35 blanks. Choices begin on row 2, and the last three
    // rows hold save and cancel, the current selection and the prompt. Cancel starts in the
    // middle, at column 40.
    EXPECT_EQ(LineOf(s, 0), std::string(35, ' ') + "Paper size");
    EXPECT_EQ(LineOf(s, 1), "");
    EXPECT_EQ(LineOf(s, 2), " ->  1) choice 1");
    for (int i = 2; i <= 10; i++)
        EXPECT_EQ(LineOf(s, i + 1), "    " + std::string(i < 10 ? " " : "") + std::to_string(i) + ") choice " + std::to_string(i));
    EXPECT_EQ(LineOf(s, 13), "");
    std::string save = Message(201), cancel = Message(202);
    EXPECT_EQ(LineOf(s, 21), save + std::string(40 - save.size(), ' ') + cancel);
    std::string cursel = Message(203);
    EXPECT_EQ(LineOf(s, 22), cursel.substr(0, cursel.find("%s")) + "choice 1");
    std::string option = "Enter choice numbers: ";   // the whole list fits: no "for more"
    EXPECT_EQ(LineOf(s, 23), option.substr(0, option.find_last_not_of(' ') + 1));
    // the cursor waits behind the prompt on the last line
    std::string park = "\033[24;" + std::to_string(option.size() + 1) + "H";
    ASSERT_GE(r.out.size(), park.size());
    EXPECT_EQ(r.out.substr(r.out.size() - park.size()), park);
}

TEST_F(PickScreen, FortyShortChoicesInThreeColumns)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, Choices(40, "c", 3), 1);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "40");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    const std::string &s = screens[0];
    // widths 4 (marker included): columns at 0, 11 and 22, the spare width
    // (80 - 33) / 3 = 15 shifting the second and third column right
    EXPECT_EQ(LineOf(s, 2), " ->  1) c1." + std::string(19, ' ') + "19) c19" + std::string(4, ' ') + "37) c37");
    EXPECT_EQ(LineOf(s, 19), "    18) c18" + std::string(19, ' ') + "36) c36");
    EXPECT_EQ(LineOf(s, 5), "     4) c4." + std::string(19, ' ') + "22) c22" + std::string(4, ' ') + "40) c40");
}

TEST_F(PickScreen, PagingReturnValues)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        // 100 choices 30 wide: two columns of 18 per page
        PickMenu m(ITEM_PICKONE, Choices(100, "choice ", 29), 0);
        unsigned int hidden = 0;
        std::string res;
        // 36 choices fit a page. The starts 0 and 36 are followed by more and give 36; 72 shows
        // the last page and gives 0, and so does 100, just behind the end. A start far behind
        // gives -1.
        for (int start : {0, 36, 72, 100, 200})
            res += std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, start)) + " ";
        return res;
    });
    EXPECT_EQ(r.result, "36 36 0 0 -1 ");

    // empty choices: the commas put a start beyond the last choice
    r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_a,,,,,_b", 0);
        unsigned int hidden = 0;
        std::string res = std::to_string(m.Item().ChoiceCnt) + ":";
        // Only a and b count as choices, yet the start 4 is still accepted because the empty
        // places between the commas are counted there; 6 is beyond them.
        for (int start : {0, 4, 6})
            res += " " + std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, start));
        return res;
    });
    EXPECT_EQ(r.result, "2: 2 0 -1");
}

TEST_F(PickScreen, EmptyLinesPageThroughTheList)
{
    // Each empty line turns one page. Three pages hold 100 choices, so the third empty line leads
    // back to the first page and the fourth to the second, before "s" ends the dialogue without a
    // change.
    ChildResult r = RunChild(80, 24, "\n\n\n\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(100, "choice ", 29), 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return m.State();
    });
    EXPECT_EQ(r.result, "value=0 prev=0 calls=0 seen=");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 5u);
    const char *first[] = {" 1)", "37)", "73)", " 1)", "37)"};
    for (size_t i = 0; i < screens.size(); i++)
        EXPECT_EQ(LineOf(screens[i], 2).substr(4, 3), first[i]) << "page " << i;
    // the last page ends before it is full
    // the second column shifted right by the spare width (80 - 74) / 2
    EXPECT_EQ(LineOf(screens[2], 2).find("91)"), 44u);
    EXPECT_EQ(LineOf(screens[2], 10).find("99)"), 44u);
    EXPECT_EQ(LineOf(screens[2], 12).find(")"), 4 + 2u);  // choice 83 stands alone
    // a list of several pages offers the next one on every page
    const std::string option = Message(205);
    for (size_t i = 0; i < screens.size(); i++)
        EXPECT_EQ(LineOf(screens[i], 23), option.substr(0, option.find_last_not_of(' ') + 1)) << "page " << i;
}

TEST_F(PickScreen, PlainLinesForAPipeAndADumbTerminal)
{
    // not a terminal, and a terminal of type dumb: the same screen as plain
    // lines, without control sequences, padding or runs of empty lines
    for (int dumb = 0; dumb < 2; dumb++) {
        std::string out;
        auto draw = [&] {
            // CaptureStdout sets TERM to xterm before it calls the function, so the dumb type has
            // to be set inside it. The old value is put back afterwards by CaptureStdout.
            if (dumb)
                setenv("TERM", "dumb", 1);
            OpenCatalog();
            // The value 6 has bits 1 and 2 set, which marks Duplex and Staple. The limit of 400
            // bytes below rules out a full screen padded to 80 by 24.
            PickMenu m(ITEM_PICKMANY, "_None,_Duplex,_Staple", 6, "Finishing");
            unsigned int hidden = 0;
            PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        };
        out = dumb ? CaptureStdout(draw) : CaptureStdoutToFile(draw);
        EXPECT_EQ(out.find('\033'), std::string::npos) << out;
        EXPECT_EQ(out.find(" \n"), std::string::npos) << "rows padded: " << out;
        EXPECT_EQ(out.find("\n\n\n"), std::string::npos) << out;
        EXPECT_LT(out.size(), 400u) << out;
        EXPECT_NE(out.find("Finishing\n\n     1) None\n ->  2) Duplex\n ->  3) Staple\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Current selection: Duplex Staple\nEnter choice numbers: "), std::string::npos) << out;
    }
}

TEST_F(PickScreen, TenChoicesEmptyLineShowsTheSamePage)
{
    ChildResult r = RunChild(80, 24, "\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(10, "choice "), 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return m.State();
    });
    std::vector<std::string> screens = Render(80, 24, r.out);
    // The list has a single page, so the empty line leads from that page to itself and the two
    // drawings are equal.
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], screens[1]);
}

// One dialogue: the item's kind, list and start value, the lines typed, an optional first input
// handed to ProcessStateValue directly, and the state expected afterwards.
struct DialogueCase {
    const char *name;
    int type;
    std::string list;
    long value;
    const char *input;
    const char *initial;
    std::string expected;  // PickMenu::State() afterwards
};

// GoogleTest finds this function by its name and parameter type and prints the case's name on
// failure instead of its bytes.
void PrintTo(const DialogueCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the catalog check of PickScreen with the parameter, so it also runs before each table
// case.
class PickDialogue : public PickScreen, public ::testing::WithParamInterface<DialogueCase> {};

TEST_P(PickDialogue, Result)
{
    const DialogueCase &c = GetParam();
    ChildResult r = RunChild(80, 24, c.input, [&c] {
        OpenCatalog();
        PickMenu m(c.type, c.list, c.value);
        ProcessStateValue(&m.menu, 0, c.initial);
        return m.State();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.result, c.expected);
}

// Pick-many numbers toggle bits. From value 1, "1,3" removes bit 0 and adds bit 2, which is 4. "2
// 2" cancels itself out, yet the action runs once. From 1, "2", "5" and the ignored 9 and 0 give 1
// + 2 + 16 = 19. "c" restores the start value and calls the action once more, so 3 goes to 7, 6
// and back to 3.
INSTANTIATE_TEST_SUITE_P(
    Pick, PickDialogue,
    ::testing::Values(
        DialogueCase{"ManyOneAndThree", ITEM_PICKMANY, Choices(5, "opt "), 1, "1,3\ns\n", NULL,
                     "value=4 prev=1 calls=1 seen=4 "},
        DialogueCase{"ManyTwoTwice", ITEM_PICKMANY, Choices(5, "opt "), 1, "2 2\ns\n", NULL,
                     "value=1 prev=1 calls=1 seen=1 "},
        DialogueCase{"ManyTabsAndWords", ITEM_PICKMANY, Choices(5, "opt "), 1, "2\tx,9,0,5\ns\n", NULL,
                     "value=19 prev=1 calls=1 seen=19 "},
        DialogueCase{"OneLastNumberWins", ITEM_PICKONE, Choices(5, "opt "), 0, "4 2\ns\n", NULL,
                     "value=1 prev=0 calls=1 seen=1 "},
        DialogueCase{"OneHiddenChoice", ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0, "5\ns\n", NULL,
                     "value=0 prev=0 calls=0 seen="},
        DialogueCase{"OneShownAfterHidden", ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0, "5 6\ns\n", NULL,
                     "value=5 prev=0 calls=1 seen=5 "},
        DialogueCase{"CancelRestores", ITEM_PICKONE, Choices(5, "opt "), 0, "2\n3\nc\n", NULL,
                     "value=0 prev=2 calls=3 seen=1 2 0 "},
        DialogueCase{"CancelRestoresMany", ITEM_PICKMANY, Choices(5, "opt "), 3, "3\n1\nc\n", NULL,
                     "value=3 prev=6 calls=3 seen=7 6 3 "},
        DialogueCase{"IgnoredLines", ITEM_PICKONE, Choices(5, "opt "), 0, "-3\n 2\nx\ns\n", NULL,
                     "value=0 prev=0 calls=0 seen="},
        DialogueCase{"InitialInputUsedOnce", ITEM_PICKONE, Choices(5, "opt "), 0, "s\n", "3",
                     "value=2 prev=0 calls=1 seen=2 "},
        DialogueCase{"EndOfInputKeepsChanges", ITEM_PICKONE, Choices(5, "opt "), 0, "4\n", NULL,
                     "value=3 prev=0 calls=1 seen=3 "}),
    [](const ::testing::TestParamInfo<DialogueCase> &info) { return std::string(info.param.name); });

TEST_F(PickScreen, HiddenChoicesShowNoNumber)
{
    ChildResult r = RunChild(80, 24, "s\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_a,_b,_c,_d, e,_f", 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return std::string();
    });
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(LineOf(screens[0], 5), "     4) d");
    // The hidden choice keeps its row and its number, so f is still 6. Only the number is left
    // blank, which shows that it cannot be chosen.
    EXPECT_EQ(LineOf(screens[0], 6), "        e");
    EXPECT_EQ(LineOf(screens[0], 7), "     6) f");
}

TEST_F(PickScreen, CurrentChoiceOfThree)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_A4,_Letter,_Legal", 1);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        // Drawing the screen fills the global CurrentSelection, which is read here in the child
        // where the drawing took place.
        return std::string(CurrentSelection);
    });
    EXPECT_EQ(r.result, "Letter");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(LineOf(screens[0], 2), "     1) A4");
    EXPECT_EQ(LineOf(screens[0], 3), " ->  2) Letter");
    EXPECT_EQ(LineOf(screens[0], 4), "     3) Legal");
    std::string cursel = Message(203);
    EXPECT_EQ(LineOf(screens[0], 22), cursel.substr(0, cursel.find("%s")) + "Letter");
}

TEST_F(PickScreen, PickManySelectionIsBoundedAndCut)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, Choices(8, "a rather long choice ", 0), 0xFF);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        return std::string(CurrentSelection);
    });
    // The collected names stop at 63 characters: twice 23 for the first two with their blanks, and
    // 17 of the third. The line on the screen is cut further, to 58 and three dots.
    EXPECT_EQ(r.result, "a rather long choice 1 a rather long choice 2 a rather long cho");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    for (int line = 2; line < 10; line++)
        EXPECT_EQ(LineOf(screens[0], line).substr(0, 3), " ->");
    // longer than the selection line allows (80 - 21 + 2 = 61 characters):
    // cut to 58, in the second format
    EXPECT_EQ(LineOf(screens[0], 22),
              "Current selection: a rather long choice 1 a rather long choice 2 a rather lon...");
}

TEST_F(PickScreen, SelectionTooLongForTheLineIsCutWithTheSecondFormat)
{
    ChildResult r = RunChild(50, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_" + std::string(45, 'L') + ",_short", 0);
        unsigned int hidden = 0;
        PrintPickOneManyScreen(&m.Item(), &hidden, 0);
        return std::string(CurrentSelection);
    });
    std::vector<std::string> screens = Render(50, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    // 45 characters, the line allows 50 - 21 + 2 = 31: cut to 28
    EXPECT_EQ(LineOf(screens[0], 22), "Current selection: " + std::string(28, 'L') + "...");
}

TEST_F(PickScreen, LongChoiceIsCutInsideItsRow)
{
    ChildResult r = RunChild(80, 24, "", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_" + std::string(100, 'x') + ",_y", 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "2");
    std::vector<std::string> screens = Render(80, 24, r.out);
    ASSERT_EQ(screens.size(), 1u);
    std::string line = LineOf(screens[0], 2);
    EXPECT_EQ(line.size(), 80u);
    // " ->  1) " takes 8 columns and the dots 3, so 80 - 11 = 69 letters remain and the row is
    // filled to its last column.
    EXPECT_EQ(line, " ->  1) " + std::string(69, 'x') + "...");
    EXPECT_EQ(LineOf(screens[0], 3), "     2) y");  // nothing spilt into the next row
}

TEST_F(PickScreen, TerminalOfSixLinesIsTooSmall)
{
    ChildResult r = RunChild(80, 6, "xy\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, Choices(5, "opt "), 1);
        ProcessStateValue(&m.menu, 0, "2");
        return m.State();
    });
    EXPECT_EQ(r.result, "value=1 prev=1 calls=0 seen=");
    // the dialogue waits for a line (Return ends it without a change; a
    // larger terminal brings the screen back)
    EXPECT_EQ(r.rest, "");
    char expected[512];
    std::string m207 = Message(207), m208 = Message(208);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The expected text is put together from three catalog texts, the first without its leading
    // character. The numbers are the present size, 80 by 6, and the size needed, 40 by 7. The
    // formats come from the catalog, which is why the warning about them is switched off here.
    int n = snprintf(expected, sizeof(expected), "%s", Message(206).c_str() + 1);
    n += snprintf(expected + n, sizeof(expected) - n, m207.c_str(), 80, 6);
    n += snprintf(expected + n, sizeof(expected) - n, m208.c_str(), 40, 7);
#pragma GCC diagnostic pop
    expected[n - 1] = ' ';   // the answer follows the last line
    EXPECT_EQ(r.out, std::string("\x1b[H\x1b[2J") + expected);
    EXPECT_NE(r.out.find("80 columns and 6 lines"), std::string::npos) << r.out;
}

TEST_F(PickScreen, NarrowTerminalIsTooSmall)
{
    std::string save = Message(201), cancel = Message(202);
    int minimum = (int)(save.size() + cancel.size());
    // One column less than the two texts need. The width is computed from the catalog, so the test
    // stays at the exact limit when a translation changes.
    ChildResult r = RunChild(minimum - 1, 24, "\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, Choices(3, "o"), 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "-1");
    // the texts need the save and cancel texts side by side in width; the
    // message is wrapped at words in the terminal's width
    std::string out = r.out.substr(r.out.find("The terminal"));
    // The message is wrapped at a width that depends on the texts, so its line feeds are turned
    // into blanks before the sentence is searched. The unchanged copy below then serves to check
    // the length of the lines.
    for (char &c : out)
        if (c == '\n')
            c = ' ';
    EXPECT_NE(out.find("At least " + std::to_string(minimum) + " columns and 9 lines are needed."), std::string::npos)
        << r.out;
    const std::string text = r.out.substr(r.out.find("The terminal"));
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
        EXPECT_LT(nl - start, (size_t)minimum - 1) << r.out;
}

TEST_F(PickScreen, WideChoicesNeedHalfTheirWidthPlusTwenty)
{
    ChildResult r = RunChild(80, 24, "\n", [] {
        OpenCatalog();
        // The longest choice has 130 characters, so the columns needed are 130 / 2 + 20 = 85, more
        // than the 80 there are.
        PickMenu m(ITEM_PICKONE, "_" + std::string(130, 'w') + ",_b", 0);
        unsigned int hidden = 0;
        return std::to_string(PrintPickOneManyScreen(&m.Item(), &hidden, 0));
    });
    EXPECT_EQ(r.result, "-1");
    EXPECT_NE(r.out.find("85 columns and 7 lines"), std::string::npos) << r.out;
}

TEST(PickLayout, ColumnWidths)
{
    // Six of the ten rows are used by the title and the lower lines, which leaves four choices per
    // column. The columns hold a to d, eeeeee to h, and ii; each width is the longest choice plus
    // one, so 4, 7 and 3. The function returns the largest, and null arguments give 0.
    Image im(80, 10);  // four choices per column
    char list[] = "_a,_bbb,_cc,_d,_eeeeee,_f,_g,_h,_ii";
    TextMenuItem item{};
    item.pChoices = list;
    item.ChoiceCnt = 9;
    int widths[512] = {0};
    EXPECT_EQ(GetColumnWidths(&im.img, &item, widths), 7);
    EXPECT_EQ(widths[0], 4);
    EXPECT_EQ(widths[1], 7);
    EXPECT_EQ(widths[2], 3);
    EXPECT_EQ(widths[3], 0);
    EXPECT_EQ(GetColumnWidths(NULL, &item, widths), 0);
    EXPECT_EQ(GetColumnWidths(&im.img, NULL, widths), 0);
}

// ---- one dialogue in a real terminal ------------------------------------------

// Reads the terminal until the screen shows the text or the time is up.
bool ReadUntil(int master, std::string &out, const std::function<bool(const std::string &)> &done, int ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The condition is checked before the time, so output that is already complete succeeds at
    // once. With a condition that is always false the function just collects output for the given
    // time, which several tests use to keep a child from blocking.
    for (;;) {
        if (done(out))
            return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms)
            return false;
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, (int)(ms - spent)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            return done(out);
        out.append(buf, (size_t)n);
    }
}

TEST_F(PickScreen, DialogueInARealTerminal)
{
    Scratch s;
    // The catalog is opened before the fork, so the child inherits it. The ASSERT must stand here,
    // as a failure inside the child would not be reported to the test run.
    ASSERT_TRUE(OpenCatalog());
    std::string option = "Enter choice numbers: ";   // the whole list fits: no "for more"
    std::string prompt = option.substr(0, option.find_last_not_of(' ') + 1);

    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int master = -1;
    fflush(stdout);
    pid_t pid = forkpty(&master, NULL, NULL, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("COLUMNS");
        unsetenv("LINES");
        PickMenu m(ITEM_PICKMANY, "_Tray 1,_Tray 2,_Manual feed,_Envelope feeder", 1, "Paper sources");
        ProcessStateValue(&m.menu, 0, NULL);
        WriteAll(s.Path("result"), m.State());
        _exit(0);
    }

    std::string out;
    // Replays all output from the start on a new model, because a control sequence may be split
    // between two reads.
    auto screen = [](const std::string &o) {
        ScreenModel m(80, 24);
        m.Feed(o);
        return m;
    };
    auto shows = [&](int line, const std::string &text) {
        return [&, line, text](const std::string &o) { return screen(o).Line(line) == text; };
    };
    // Waits for both the prompt text and the cursor behind it. The cursor move is the last output
    // of a drawing, so the screen is complete then and input can be typed.
    auto parked = [&](const std::string &o) {
        ScreenModel m = screen(o);
        return m.Line(23) == prompt && m.CursorY() == 23 && m.CursorX() == (int)option.size();
    };
    ASSERT_TRUE(ReadUntil(master, out, parked, 10000)) << screen(out).Text();
    ScreenModel first = screen(out);
    EXPECT_EQ(first.Line(0), std::string(33, ' ') + "Paper sources");
    EXPECT_EQ(first.Line(2), " ->  1) Tray 1");
    EXPECT_EQ(first.Line(3), "     2) Tray 2");
    EXPECT_EQ(first.Line(4), "     3) Manual feed");
    EXPECT_EQ(first.Line(5), "     4) Envelope feeder");
    std::string cursel = Message(203);
    std::string label = cursel.substr(0, cursel.find("%s"));
    EXPECT_EQ(first.Line(22), label + "Tray 1");
    EXPECT_EQ(first.CursorY(), 23);
    EXPECT_EQ(first.CursorX(), (int)option.size());

    // the user picks 3 and 4: the screen is drawn again with both marked
    ASSERT_EQ(write(master, "3,4\r", 4), 4);
    ASSERT_TRUE(ReadUntil(master, out, shows(22, label + "Tray 1 Manual feed Envelope feeder"), 10000))
        << screen(out).Text();
    ScreenModel second = screen(out);
    EXPECT_EQ(second.Line(4), " ->  3) Manual feed");
    EXPECT_EQ(second.Line(5), " ->  4) Envelope feeder");

    ASSERT_EQ(write(master, "s\r", 2), 2);
    int status = 0;
    // Waits up to about ten seconds and empties the terminal meanwhile, so the child can finish
    // its output. Once the child has been collected, the next waitpid returns an error and not 0,
    // so no signal goes to a process that is gone.
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
        ReadUntil(master, out, [](const std::string &) { return false; }, 100);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    // Tray 1 is bit 0, and choices 3 and 4 are bits 2 and 3: 1 + 4 + 8 = 13. Both came in one
    // line, so the action ran once.
    EXPECT_EQ(ReadAll(s.Path("result")), "value=13 prev=1 calls=1 seen=13 ");
}

// Lines read at a terminal: the terminal's editing characters, and the
// prompt drawn again with what was typed when the terminal is resized; the
// terminal's modes are the same before and after.
TEST(LineInput, EditingAndRedrawAtATerminal)
{
    // The strings are split where a letter would otherwise be read as part of the hexadecimal
    // escape, as in "ab\x7f" "c". In the cursor case, two steps left and Delete turn abc into ac,
    // X makes aXc, Control-A and Y make YaXc, and Control-E and Z append the Z.
    struct Case {
        const char *name;
        std::vector<std::string> typed;   // written one after another
        bool resize;                      // SIGWINCH after the first part
        std::string result;
    } cases[] = {
        {"erase", {"ab\x7f" "c\r"}, false, "1 ac"},
        {"kill", {"xyz\x15q\r"}, false, "1 q"},
        {"word erase", {"one two\x17three\r"}, false, "1 one three"},
        {"end of input", {"\x04"}, false, "0 "},
        {"end of input only on an empty line", {"ab\x04\r"}, false, "1 ab"},
        {"a control character is kept", {"a\x14" "b\r"}, false, "1 a\x14" "b"},
        {"an escape sequence is a key, not text", {"a\x1b[Zb\r"}, false, "1 ab"},
        {"cursor keys and Delete", {"abc\x1b[D\x1b[D\x1b[3~X\x01Y\x05Z\r"}, false, "1 YaXcZ"},
        {"resized while typing", {"ab", "c\r"}, true, "1 abc"},
    };
    for (const Case &c : cases) {
        Scratch s;
        struct winsize ws {};
        ws.ws_col = 80;
        ws.ws_row = 24;
        int master = -1;
        fflush(stdout);
        pid_t pid = forkpty(&master, NULL, NULL, &ws);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct termios before, after;
            tcgetattr(STDIN_FILENO, &before);
            char line[256];
            int got = ReadPromptLine("Name: ", line, sizeof(line));
            tcgetattr(STDIN_FILENO, &after);
            // Compares the local modes and the control characters, the settings that line editing
            // has to change and put back.
            bool same = before.c_lflag == after.c_lflag && memcmp(before.c_cc, after.c_cc, sizeof(before.c_cc)) == 0;
            WriteAll(s.Path("result"), std::to_string(got) + " " + (got == MENU_LINE_OK ? line : "")
                                           + (same ? "" : " (modes changed)"));
            _exit(0);
        }
        std::string out;
        auto has = [](const std::string &text) {
            return [text](const std::string &o) { return o.find(text) != std::string::npos; };
        };
        ASSERT_TRUE(ReadUntil(master, out, has("Name: "), 10000)) << c.name;
        usleep(100000);   // the line is being read: typed from now on
        for (size_t k = 0; k < c.typed.size(); k++) {
            ASSERT_EQ(write(master, c.typed[k].data(), c.typed[k].size()), (ssize_t)c.typed[k].size());
            if (k == 0 && c.resize) {
                // The resize must come while text is being typed, so the test first waits until
                // the first part has been echoed. Changing the size at the master makes the kernel
                // signal the child's foreground group.
                ASSERT_TRUE(ReadUntil(master, out, has(c.typed[0]), 10000)) << c.name;
                ws.ws_col = 60;
                ioctl(master, TIOCSWINSZ, &ws);   // the kernel sends SIGWINCH
                // the prompt on a line of its own, the typed text behind it
                auto again = [&](const std::string &o) {
                    // The last occurrence is taken and the typed text must follow it, so the first
                    // prompt with its echo cannot satisfy the condition.
                    size_t at = o.rfind("\r\nName: ");
                    return at != std::string::npos && o.find(c.typed[0], at) != std::string::npos;
                };
                ASSERT_TRUE(ReadUntil(master, out, again, 10000))
                    << c.name << ": the prompt and the typed text again\n" << out;
            }
        }
        int status = 0;
        // Up to 100 rounds of 50 ms, with the output being read so that the child is not held up.
        // A child still running after that is killed, so the test cannot hang.
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
            ReadUntil(master, out, [](const std::string &) { return false; }, 50);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // What the child wrote just before it ended is still in the
        // terminal: read it to the end.
        ReadUntil(master, out, [](const std::string &) { return false; }, 300);
        close(master);
        EXPECT_EQ(ReadAll(s.Path("result")), c.result) << c.name;
        // The byte 0x14 is kept in the line but shown as ^T, since a raw control character could
        // upset the terminal.
        if (std::string(c.name) == "a control character is kept") {
            EXPECT_EQ(out.find("\x14"), std::string::npos) << "echoed raw";
            EXPECT_NE(out.find("a^Tb"), std::string::npos) << out;
        }
    }
}

// The same dialogue shown by a real terminal emulator: a tmux pane of 80 x 24
// whose terminal the dialogue uses as its standard input and output.
std::string RunCommand(const std::string &command)
{
    // Returns the standard output of a shell command; a command that cannot be started gives an
    // empty text, which the waiting callers treat as not ready yet.
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == NULL)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool WaitFor(const std::function<bool()> &done, int ms)
{
    // The limit counts the pauses only, not the time the condition itself takes. The last check
    // behind the loop catches a condition that became true during the final pause.
    for (int spent = 0; spent < ms; spent += 50) {
        if (done())
            return true;
        usleep(50 * 1000);
    }
    return done();
}

TEST_F(PickScreen, DialogueInATmuxPane)
{
    if (system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    Scratch s;
    ASSERT_TRUE(OpenCatalog());
    // A socket in the scratch directory and an empty configuration keep this server apart from one
    // the user may be running and from the user's settings.
    const std::string tmux = "tmux -f /dev/null -S " + s.Path("sock");
    // The pane writes the name of its terminal to a file and then sleeps, which keeps the pane
    // open while the dialogue borrows its terminal.
    ASSERT_EQ(system((tmux + " new-session -d -x 80 -y 24 'tty > " + s.Path("tty") + "; exec sleep 120'").c_str()), 0);
    // Stops the server when the test is left, also by a failed ASSERT, which returns from the
    // function at once.
    struct Server {
        std::string kill;
        ~Server() { (void)system(kill.c_str()); }
    } server{tmux + " kill-server >/dev/null 2>&1"};
    ASSERT_TRUE(WaitFor([&] { return ReadAll(s.Path("tty")).find("/dev/") == 0; }, 10000));
    std::string tty = ReadAll(s.Path("tty"));
    // tty ends its output with a line feed, which is not part of the device name.
    tty.erase(tty.find_last_not_of("\n") + 1);

    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // O_NOCTTY keeps the pane's terminal from becoming the controlling terminal of this child.
        // It is opened for reading and writing, as the one descriptor serves as both input and
        // output.
        int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(3);
        unsetenv("COLUMNS");
        unsetenv("LINES");
        PickMenu m(ITEM_PICKONE, "_A4,_Letter,_Legal, Tabloid,_Executive", 0, "Paper size");
        ProcessStateValue(&m.menu, 0, NULL);
        WriteAll(s.Path("result"), m.State());
        _exit(0);
    }
    // Declared behind the server, so it is destroyed first: the dialogue is ended before its
    // terminal disappears. If the child has already been waited for, waitpid gives no 0 and
    // nothing is killed.
    struct Child {
        pid_t pid;
        ~Child()
        {
            int status;
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    } child{pid};

    std::string option = "Enter choice numbers: ";   // the whole list fits: no "for more"
    std::string prompt = option.substr(0, option.find_last_not_of(' ') + 1);
    std::string cursel = Message(203);
    std::string label = cursel.substr(0, cursel.find("%s"));
    // Each call takes a new picture of the pane, so checks that must belong together use one saved
    // copy, as first does.
    auto pane = [&] { return RunCommand(tmux + " capture-pane -p"); };
    auto line = [&](int n) { return LineOf(pane(), n); };

    ASSERT_TRUE(WaitFor([&] { return line(23) == prompt; }, 10000)) << pane();
    std::string first = pane();
    EXPECT_EQ(LineOf(first, 0), std::string(35, ' ') + "Paper size");
    EXPECT_EQ(LineOf(first, 2), " ->  1) A4");
    EXPECT_EQ(LineOf(first, 3), "     2) Letter");
    EXPECT_EQ(LineOf(first, 5), "        Tabloid");
    EXPECT_EQ(LineOf(first, 6), "     5) Executive");
    EXPECT_EQ(LineOf(first, 22), label + "A4");
    std::string save = Message(201), cancel = Message(202);
    EXPECT_EQ(LineOf(first, 21), save + std::string(40 - save.size(), ' ') + cancel);
    // the cursor waits right behind the prompt
    EXPECT_EQ(RunCommand(tmux + " display-message -p '#{cursor_x},#{cursor_y}'"),
              std::to_string(option.size()) + ",23\n");

    // the hidden choice 4 is not taken, 5 is
    ASSERT_EQ(system((tmux + " send-keys '4 5' Enter").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return line(22) == label + "Executive"; }, 10000)) << pane();
    EXPECT_EQ(line(6), " ->  5) Executive");
    EXPECT_EQ(line(2), "     1) A4");

    ASSERT_EQ(system((tmux + " send-keys s Enter").c_str()), 0);
    // The child writes its state after the dialogue has ended, so a result that is no longer empty
    // also means the end of the dialogue. The value 4 is the fifth choice.
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(s.Path("result")).empty(); }, 10000));
    EXPECT_EQ(ReadAll(s.Path("result")), "value=4 prev=0 calls=1 seen=4 ");
}

}  // namespace screen_test

// ===========================================================================
// Inputs that fuzzing found faults with.
// State formats that the fuzzing of the menu engine found faults with
// (tests/fuzz/fuzz_state.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include "MemMgr.h"
#include "TextMenu.h"
#include "utils.h"

namespace textmenu_fuzz_test {

// Counts calls of the action in this process; the test that uses it sets it to 0 right before the
// call it measures.
int g_actions;

int CountAction(TextMenu*, TextMenuItem*)
{
    g_actions++;
    return 1;
}

// Written field by field, without MI, which leaves the -1 for SavedValue as the thirteenth entry.
// The second row with a null text closes the table.
TextMenuItem g_subItems[] = {
    {"Resolution", ITEM_INT, STATE_ACTIVE, "Resolution", NULL, NULL, 300, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
};
TextMenu g_sub = {"Driver", 1, NULL, NULL, NULL, NULL, g_subItems, 0};

// An S rule sets numbers.  Aimed at a text entry or a submenu item, it used
// to overwrite the entry's buffer or the item's menu with the number, and
// the next use of the item (the copy of its default by InitMenu, the opening
// of the submenu) went to that address.  Such targets are left alone.
TEST(TextMenuFuzz, SetRuleLeavesTextEntriesAndSubmenusAlone)
{
    char choices[] = "_a,_b";
    // The S rule matches the start value 0 and names three targets: 5 for the text entry, 7 for
    // the submenu item and 9 for the number. Only the last may take its number, since the other
    // two hold pointers in the same place.
    TextMenuItem items[] = {
        {"Paper", ITEM_PICKONE, STATE_ACTIVE, NULL, choices, NULL, 0, 0, 0, NULL, 0,
         "S0{1.5,2.7,3.9}", -1, 0, NULL, 0},
        {"Queue", ITEM_NAME, STATE_ACTIVE, "Queue", NULL, NULL, "lp0", 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
        {"Driver", ITEM_SUBMENU, STATE_ACTIVE, NULL, NULL, NULL, 0, &g_sub, 0, NULL, 0, NULL, -1, 0, NULL, 0},
        {"Copies", ITEM_INT, STATE_ACTIVE, "Copies", NULL, NULL, 1, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
        {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    };
    TextMenu menu = {"Printer", 1, NULL, NULL, NULL, NULL, items, 0};

    InitMenu(&menu);  // applies item 0's format before item 1 gets its text
    ASSERT_NE(nullptr, items[1].Value.psz);
    EXPECT_STREQ("lp0", items[1].Value.psz);
    EXPECT_EQ(&g_sub, ValidateMenu(&menu, 2));
    EXPECT_EQ(-1, items[1].SavedValue);
    EXPECT_EQ(-1, items[2].SavedValue);
    // The number entry is set as before; InitMenu later gives it its
    // default again, so apply the format once more.
    ProcessStateFormat(&menu, 0);
    // The rule is applied with item 0 still at 0: Copies goes from its default 1 to 9, and the 1
    // is kept in SavedValue.
    EXPECT_EQ(9, (int)items[3].Value.n);
    EXPECT_EQ(1, items[3].SavedValue);
    FreeMenu(&menu);
}

// P rules that lead from one item to another and back: each application
// used to apply the other item's format again, branching eightfold at each
// of 32 levels (it never ended).  A format that is being applied is not
// applied again further down; the actions of the targets still run.
TEST(TextMenuFuzz, CycleOfPRulesEnds)
{
    char c0[] = "_a,_b", c1[] = "_x,_y";
    TextMenuItem items[] = {
        {"One", ITEM_PICKONE, STATE_ACTIVE, NULL, c0, NULL, 0, 0, 0, CountAction, 0,
         "P*{1,1,1,1,1,1,1,1}", -1, 0, NULL, 0},
        {"Two", ITEM_PICKONE, STATE_ACTIVE, NULL, c1, NULL, 0, 0, 0, CountAction, 0,
         "P*{0,0,0,0,0,0,0,0}", -1, 0, NULL, 0},
        {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    };
    TextMenu menu = {"Cycle", 1, NULL, NULL, NULL, NULL, items, 0};

    g_actions = 0;
    // Item 0's format names item 1 eight times. Each time item 1's format runs and names item 0
    // eight times; item 0's format is already being applied, so just its action runs there.
    ProcessStateFormat(&menu, 0);
    // Eight times: item 1's format (eight actions of item 0), then item 1's
    // action.
    EXPECT_EQ(8 * 8 + 8, g_actions);
}

}  // namespace textmenu_fuzz_test

// An item test whose relative index lies past every int: 0 (no such item),
// where the sum with the current index used to overflow.
TEST(TextMenuFuzz, ItemTestFarOutsideTheTable)
{
    // The table has one item, and InitMenu is not called, so its value is 0. An index that wrapped
    // round to 0, as 4294967296 would in 32 bits, would find this item and wrongly give 1.
    TextMenuItem items[] = {
        {"Copies", ITEM_INT, STATE_ACTIVE, "Copies", NULL, NULL, 1, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
        {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    };
    TextMenu menu = {"Far", 1, NULL, NULL, NULL, NULL, items, 0};
    const char* tests[] = {"+9223372036854775807.0", "-9223372036854775807.0",
                           "+99999999999999999999999.0", "4294967296.0"};
    for (const char* t : tests) {
        EXPECT_EQ(0, TestState(&menu, t, 4)) << t;
        EXPECT_FALSE(TestStateCondition(&menu, t, 4)) << t;
    }
    // The counterpart: from the index 4, which itself lies behind the table, "-4" leads to item 0,
    // and its value 0 matches.
    EXPECT_EQ(1, TestState(&menu, "-4.0", 4));
}

// ---- settings files: every kind of value, escapes, checked loading --------

namespace textmenu_settings_test {

int gSubApplied = 0;
int SubApply(TextMenu *, TextMenuItem *)
{
    // Tells whether a load has applied anything: the checked loader may run this action only after
    // the whole file was found good.
    gSubApplied++;
    return 0;
}

// A tree with an item of every kind that has a value, and a submenu.
struct KindsTree {
    // Each item that takes a value also carries the entry check its kind allows, so the loader can
    // be tested against names, texts, choices, sets, integers and reals. The structures point into
    // the object, so it must stay in place.
    char paper[32] = "_A4,_Letter,_Legal";
    char opts[64] = "_None,_Duplex,_Staple,_Punch,_Fold";
    char parity[32] = "_None,_Even,_Odd";
    TextMenuItem subItems[4];
    TextMenu sub;
    TextMenuItem items[11];
    TextMenu menu;
    KindsTree()
    {
        subItems[0] = MI("Device", ITEM_NAME, "/dev/ttyS0", nullptr, "/A(1,60)+/");
        subItems[1] = MI("Parity", ITEM_PICKONE, 0, parity);
        subItems[2] = MI("~d Done", ITEM_APPLY, 0, nullptr, nullptr, SubApply);
        subItems[3] = End();
        sub = MakeMenu("Serial", subItems);
        items[0] = MI("Header", ITEM_TEXT);
        items[1] = MI("Queue", ITEM_NAME, "lp0", nullptr, "A(1,14)+-+_&!(root)");
        items[2] = MI("Description", ITEM_STRING, "", nullptr, "p(0,200)");
        items[3] = MI("Note", ITEM_STRING);
        items[4] = MI("Paper", ITEM_PICKONE, 0, paper);
        items[4].pFormat = "N1;2{3}";   // the note is inactive for Letter and Legal
        items[5] = MI("Finishing", ITEM_PICKMANY, 1, opts);
        items[6] = MI("Copies", ITEM_INT, 1, nullptr, "d(1,99)");
        items[7] = MI("Delay", ITEM_FLOAT, 0.5, nullptr, "f(0,5)");
        items[8] = MI("Line", ITEM_SUBMENU);
        items[8].Value.pMenu = &sub;
        items[9] = MI("Apply", ITEM_APPLY);
        items[10] = End();
        menu = MakeMenu("Printer", items);
        // The submenu is initialised as well, although no menu runs, because the tests write into
        // its text buffer and read it.
        InitMenu(&menu);
        InitMenu(&sub);
    }
};

std::string StoreFile(TextMenu *menu, const std::string &path)
{
    // EXPECT may be used here although the function returns a value; a failed store is reported
    // and the file is read anyway.
    EXPECT_EQ(StoreMenuFile(menu, path.c_str()), 0);
    return ReadFile(path);
}

// What may be written over: a regular file, a link to one, a new name;
// nothing else, each named by what it is
TEST_F(TextMenuTest, StoreWritesOnlyRegularFilesOrNewNames)
{
    Scratch s;
    SettingsTree t;
    // One entry for each kind of target: a FIFO, a directory, a link to each of them, a regular
    // file with a link, and a link whose target does not exist. The last three may be written,
    // like a new name.
    mkfifo(s.Path("fifo").c_str(), 0600);
    mkdir(s.Path("dir").c_str(), 0700);
    symlink(s.Path("fifo").c_str(), s.Path("to-fifo").c_str());
    symlink(s.Path("dir").c_str(), s.Path("to-dir").c_str());
    WriteFile(s.Path("file"), "old\n");
    symlink(s.Path("file").c_str(), s.Path("to-file").c_str());
    symlink(s.Path("missing").c_str(), s.Path("dangling").c_str());
    const struct {
        const char *name;
        const char *kind;   // nullptr: may be written
    } cases[] = {{"fifo", "a FIFO"},
                 {"dir", "a directory"},
                 {"to-fifo", "a symbolic link to a FIFO"},
                 {"to-dir", "a symbolic link to a directory"},
                 {"file", nullptr},
                 {"to-file", nullptr},
                 {"dangling", nullptr},
                 {"new", nullptr}};
    for (const auto &c : cases) {
        const std::string path = s.Path(c.name);
        // The kind is asked for separately and then compared with the result of the store, so the
        // wording and the decision to refuse cannot drift apart.
        const char *kind = RefusedFileKind(path.c_str());
        EXPECT_STREQ(kind, c.kind) << c.name;
        int rc = StoreMenuFile(&t.menu, path.c_str());
        EXPECT_EQ(rc == 0, c.kind == nullptr) << c.name << ": " << rc;
    }
    struct stat st;
    // lstat looks at the name itself and does not follow links. The FIFO must still be one after
    // the refused store.
    ASSERT_EQ(lstat(s.Path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));   // never replaced
    EXPECT_EQ(ReadFile(s.Path("file")).find("old"), std::string::npos);
    // an existing file keeps its mode
    chmod(s.Path("file").c_str(), 0640);
    EXPECT_EQ(StoreMenuFile(&t.menu, s.Path("file").c_str()), 0);
    ASSERT_EQ(stat(s.Path("file").c_str(), &st), 0);
    // The mask keeps the permission bits and leaves out the file type. The mode 0640 is unlikely
    // as a default, so finding it again shows that it was taken over from the old file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The loader holds every value to its item's entry check, the program's
// defaults and the empty text too
TEST_F(TextMenuTest, LoaderChecksDefaultsAndEmptyTexts)
{
    Scratch s;
    TextMenuItem items[4];
    items[0] = MI("Banner", ITEM_STRING, "", nullptr, "p(1,40)");
    items[1] = MI("Copies", ITEM_INT, 0, nullptr, "d(1,99)");
    items[2] = MI("Note", ITEM_STRING, "", nullptr, "p(0,40)");
    items[3] = End();
    TextMenu menu = MakeMenu("Defaults", items);
    InitMenu(&menu);
    // The same number or text can be right for one item and wrong for another: the empty text
    // fails p(1,40) and passes p(0,40). The number 0 is this program's own default for Copies and
    // is refused all the same, because the check demands 1 to 99.
    const struct {
        const char *file;
        int faults;
    } cases[] = {{"0[] 12 0\n", 1}, {"1[0] 13 0\n", 1}, {"2[] 12 0\n", 0}, {"0[x] 12 0\n1[5] 13 0\n", 0}};
    for (const auto &c : cases) {
        WriteFile(s.Path("f"), c.file);
        testing::internal::CaptureStderr();
        int faults = LoadMenuChecked(&menu, s.Path("f").c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(faults, c.faults) << c.file << err;
    }
    FreeMenu(&menu);
}

TEST_F(TextMenuTest, SettingsRoundTripOfEveryKind)
{
    Scratch s;
    // Each text holds something that could be confused with the syntax of a settings line: the
    // closing bracket, line ends, backslashes or bytes above 127. The empty text belongs to them
    // too.
    const std::string notes[] = {
        "a]b",                   // the "]" that used to cut the text
        "two\nlines\r\nend",     // line ends
        "back\\slash ] \\] end\\",  // backslashes, also before "]" and at the end
        "]]]",
        "plain [brackets] are",  // "[" alone needs no escape... but "]" does
        "caf\xc3\xa9 \xe2\x82\xac",  // UTF-8
        "",
    };
    for (const std::string &note : notes) {
        // Three trees are used for each text: t is filled and stored, u is loaded by the checked
        // loader and v by the lenient one. u and v start from the defaults, so matching values can
        // only come from the file.
        KindsTree t;
        strcpy(t.items[1].Value.psz, "sales-2");
        strcpy(t.items[2].Value.psz, "Room [3] east");
        snprintf(t.items[3].Value.psz, MENU_TEXTBUF_SIZE, "%s", note.c_str());
        t.items[4].Value.n = 2;
        t.items[5].Value.n = 0x16;   // Duplex, Staple, Fold
        t.items[6].Value.n = 42;
        t.items[7].Value.f = 1.25f;
        // Paper is set to 2, for which its format makes the note inactive. The state is set to
        // match here, because the checked loader refuses a state that the menu would not give.
        t.items[3].State = STATE_INACTIVE;
        strcpy(t.subItems[0].Value.psz, "/dev/ttyUSB1");
        t.subItems[1].Value.n = 2;
        const std::string path = s.Path("kinds");
        const std::string file = StoreFile(&t.menu, path);
        EXPECT_NE(file.find("5[22] 10 0\n"), std::string::npos) << file;
        EXPECT_NE(file.find("1[sales-2] 11 0\n"), std::string::npos) << file;   // the old form where it suffices
        EXPECT_EQ(file.find("\n\n"), std::string::npos) << "a line end inside a value: " << file;

        KindsTree u;
        gSubApplied = 0;
        flLoadedSettings = 0;
        ASSERT_EQ(LoadMenuChecked(&u.menu, path.c_str()), 0) << file;
        EXPECT_EQ(flLoadedSettings, 1);
        EXPECT_STREQ(u.items[1].Value.psz, "sales-2");
        EXPECT_STREQ(u.items[2].Value.psz, "Room [3] east");
        EXPECT_EQ(std::string(u.items[3].Value.psz), note) << file;
        EXPECT_EQ(u.items[3].State, STATE_INACTIVE);
        EXPECT_EQ(u.items[4].Value.n, 2);
        EXPECT_EQ(u.items[5].Value.n, 0x16);
        EXPECT_EQ(u.items[6].Value.n, 42);
        EXPECT_FLOAT_EQ(u.items[7].Value.f, 1.25f);
        EXPECT_STREQ(u.subItems[0].Value.psz, "/dev/ttyUSB1");
        EXPECT_EQ(u.subItems[1].Value.n, 2);
        EXPECT_EQ(gSubApplied, 1);   // the submenu's apply action, once, after the check

        // the lenient loader reads the same file to the same values
        KindsTree v;
        ASSERT_EQ(OpenInputFile(path.c_str(), 1), 1);
        LoadMenu(&v.menu);
        CloseInputFile();
        EXPECT_EQ(std::string(v.items[3].Value.psz), note);
        EXPECT_EQ(v.items[5].Value.n, 0x16);
        // and storing again writes the same file
        EXPECT_EQ(StoreFile(&u.menu, s.Path("again")), file);
    }
}

TEST_F(TextMenuTest, SettingsTextsWithEscapesUseTheMarkedForm)
{
    Scratch s;
    KindsTree t;
    strcpy(t.items[3].Value.psz, "a]b\\c\nd");
    const std::string file = StoreFile(&t.menu, s.Path("f"));
    // The backslash between the index and the bracket marks a text with escapes. In it "]" is
    // written as "\]", a backslash is doubled and a line feed becomes "\n". Without this mark
    // backslashes are plain characters, as the second store shows.
    EXPECT_NE(file.find("3\\[a\\]b\\\\c\\nd] 12 0\n"), std::string::npos) << file;
    // texts without "]" or a line end keep the old form, backslashes and all
    strcpy(t.items[3].Value.psz, "C:\\temp\\");
    EXPECT_NE(StoreFile(&t.menu, s.Path("g")).find("3[C:\\temp\\] 12 0\n"), std::string::npos);
}

TEST_F(TextMenuTest, OldSettingsFilesLoadAsBefore)
{
    // lines as earlier versions wrote them: backslashes in texts are plain
    // characters, no pick-many lines, "%i" numbers in type and state
    Scratch s;
    // The state 1 of item 3 fits the value 1 of Paper in the next line, for which the format makes
    // the note inactive. Item 5 has no line at all and keeps its start value.
    const std::string old = "1[office] 11 0\n2[C:\\temp\\] 12 0\n3[a\\nb\\] 12 1\n4[1] 9 0\n6[7] 13 0\n"
                            "7[2.500] 14 0\n8{\n0[/dev/ttyS1] 11 0\n1[1] 9 0\n}\n";
    WriteFile(s.Path("old"), old);
    // The first round uses the lenient loader and the second the checked one; both must read such
    // a file to the same values.
    for (int checked = 0; checked < 2; checked++) {
        KindsTree t;
        if (checked) {
            ASSERT_EQ(LoadMenuChecked(&t.menu, s.Path("old").c_str()), 0);
        } else {
            ASSERT_EQ(OpenInputFile(s.Path("old").c_str(), 1), 1);
            LoadMenu(&t.menu);
            CloseInputFile();
        }
        EXPECT_STREQ(t.items[1].Value.psz, "office");
        EXPECT_STREQ(t.items[2].Value.psz, "C:\\temp\\");
        EXPECT_STREQ(t.items[3].Value.psz, "a\\nb\\");
        EXPECT_EQ(t.items[3].State, STATE_INACTIVE);
        EXPECT_EQ(t.items[4].Value.n, 1);
        EXPECT_EQ(t.items[5].Value.n, 1);   // no pick-many line: its start value
        EXPECT_EQ(t.items[6].Value.n, 7);
        EXPECT_FLOAT_EQ(t.items[7].Value.f, 2.5f);
        EXPECT_STREQ(t.subItems[0].Value.psz, "/dev/ttyS1");
        EXPECT_EQ(t.subItems[1].Value.n, 1);
    }
}

TEST_F(TextMenuTest, CheckedLoadRefusesAndAppliesNothing)
{
    Scratch s;
    // Each case is a file with one fault and a piece of the message it must cause. The messages
    // name the item by index and label, the value and the reason, so a user can find the line.
    struct Case {
        const char *name;
        std::string file;
        const char *needle;
    } cases[] = {
        {"forbidden name", "1[root] 11 0\n", "item 1 (Queue): the value \"root\" is refused: Invalid entry \"root\""},
        {"number out of range", "6[5000] 13 0\n", "item 6 (Copies): the value \"5000\" is refused: This number must be between 1 to 99."},
        {"choice past the list", "4[3] 9 0\n", "item 4 (Paper): the value \"3\" is refused: there is no choice 3"},
        {"set past the list", "5[32] 10 0\n", "item 5 (Finishing): the value \"32\" is refused"},
        {"real out of range", "7[9.000] 14 0\n", "item 7 (Delay): the value \"9.000\" is refused"},
        {"not a number", "6[12x] 13 0\n", "not a whole number"},
        {"empty name", "1[] 11 0\n", "item 1 (Queue): the value \"\" is refused: the item is a name and must be set"},
        {"bad state", "6[2] 13 3\n", "the state 3 is none of 0, 1 and 2"},
        {"text for a number", "6[x] 11 0\n", "the line gives type 11 (name), but the item is of type 13 (integer)"},
        {"no such item", "11[1] 13 0\n", "there is no item 11"},
        {"value on a text line", "0[1] 0 0\n", "item 0 (Header): the value \"1\" is refused: the item holds no value"},
        {"submenu value refused", "8{\n0[ttyS0] 11 0\n}\n", "item 0 (Device): the value \"ttyS0\" is refused"},
        {"block without end", "8{\n1[1] 9 0\n", "does not end"},
        {"block of no submenu", "6{\n}\n", "item 6 (Copies) opens no settings menu here"},
        {"text too long", "2[" + std::string(300, 'w') + "] 12 0\n", "the text has 300 bytes; at most 255 fit"},
        {"not valid UTF-8", "2[caf\xe9] 12 0\n", "the value \"caf\\xE9\" is refused: the text is not valid UTF-8"},
        {"junk", "PK\x03\x04\n", "not a settings line"},
        {"missing state", "6[2] 13\n", "the type or state is missing"},
        {"text behind the state", "6[2] 13 0 x\n", "text after the type and state"},
        {"empty", "", "it holds no settings"},
        {"blank lines only", "\n\n", "it holds no settings"},
        {"a state no rule gives", "6[2] 13 2\n", "item 6 (Copies): the state 2 (hidden) is not one the menu gives this item"},
        {"a state its rule does not give", "3[x] 12 2\n", "item 3 (Note): the state 2 (hidden)"},
        {"a string given as a name", "2[x] 11 0\n", "the line gives type 11 (name), but the item is of type 12 (string)"},
        {"a number given as a choice", "6[1] 9 0\n", "the line gives type 9 (pick-one)"},
        {"an emptied submenu name", "8{\n0[] 11 0\n}\n", "item 0 (Device): the value \"\" is refused: the item is a name"},
        {"a hidden choice", "4[1] 9 0\n", "item 4 (Paper): the value \"1\" is refused: choice 1 cannot be chosen now"},
        {"a control character", "1[a\x1b[2Jb] 11 0\n", "the value \"a\\x1B[2Jb\" is refused"},
        {"a long value", "2[" + std::string(1500, 'v') + "] 12 0\n", "... (1500 characters)\" is refused"},
    };
    int k = 0;
    for (const Case &c : cases) {
        std::string path = s.Path("case" + std::to_string(k++));
        WriteFile(path, c.file);
        ChildResult r = RunChild("", [&] {
            KindsTree t;
            ShowStateSelection(&t.items[4], 1);
            // The choice is hidden in one case only, so the same line would be accepted in the
            // others. Hiding is done after the tree is built and before the load, as a program
            // would do it.
            if (std::string(c.name) == "a hidden choice")
                HideStateSelection(&t.items[4], 1);
            gSubApplied = 0;
            flLoadedSettings = 0;
            int faults = LoadMenuChecked(&t.menu, path.c_str());
            // Three numbers in one report: the faults found, the apply actions run and whether
            // settings count as loaded. The first must not be 0, the other two must be.
            Report(std::to_string(faults) + " " + std::to_string(gSubApplied) + " " + std::to_string(flLoadedSettings));
            return 0;
        });
        EXPECT_NE(r.report.substr(0, 2), "0 ") << c.name;
        EXPECT_EQ(r.report.substr(r.report.size() - 4), " 0 0") << c.name << ": nothing applied, not loaded";
        EXPECT_NE(r.err.find("ERROR: settings file " + path), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("nothing was applied"), std::string::npos) << c.name;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name << ": a raw escape";
        // Walks through the messages line by line. Even the value of 1500 characters must be
        // shortened so far that each line stays below 400.
        for (size_t nl = 0, from = 0; (nl = r.err.find('\n', from)) != std::string::npos; from = nl + 1)
            EXPECT_LT(nl - from, 400u) << c.name << ": one short line per fault";
    }

    // a good value next to a bad one: nothing applied, the bad one named
    WriteFile(s.Path("mixed"), "6[5] 13 0\n8{\n1[2] 9 0\n}\n4[9] 9 0\n");
    ChildResult r = RunChild("", [&] {
        KindsTree t;
        gSubApplied = 0;
        int faults = LoadMenuChecked(&t.menu, s.Path("mixed").c_str());
        // the values read before the fault are put back
        Report(std::to_string(faults) + " " + std::to_string(gSubApplied) + " " + std::to_string(t.items[6].Value.n)
               + " " + std::to_string(t.subItems[1].Value.n));
        return 0;
    });
    EXPECT_EQ(r.report, "1 0 1 0");
    EXPECT_NE(r.err.find("line 5: item 4 (Paper)"), std::string::npos) << r.err;

    // a directory and a missing file
    for (const std::string &path : {s.Dir(), s.Path("missing")}) {
        r = RunChild("", [&] {
            KindsTree t;
            // Turns the number of faults into a plain yes or no, since any number above 0 is right
            // here.
            return LoadMenuChecked(&t.menu, path.c_str()) > 0 ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_NE(r.err.find("ERROR: settings file " + path + ": "), std::string::npos) << r.err;
    }
}

int gQuitResult(TextMenu *, TextMenuItem *)
{
    // Returns 0 on purpose: the run must be reported as failed although the quit action itself
    // says success.
    Report("quit;");
    return 0;
}
int gApplied(TextMenu *)
{
    Report("applied;");
    return 0;
}

TEST_F(TextMenuTest, RunMenuWithABadFileNeverSucceeds)
{
    Scratch s;
    WriteFile(s.Path("bad"), "6[500] 13 0\n");
    WriteFile(s.Path("good"), "6[5] 13 0\n");
    // In both modes the bad file ends the run before anything is drawn: the output is empty even
    // when a menu was asked for, and the "q" in the input is not needed. The quit action runs, the
    // apply function does not.
    for (int interactive = 0; interactive < 2; interactive++) {
        ChildResult r = RunChild("q\n", [&] {
            KindsTree t;
            t.menu.pfnApply = gApplied;
            // Replaces the apply item after the tree was initialised, so that the menu has a quit
            // action to call.
            t.items[9] = MI("~q Quit", ITEM_QUIT, 0, nullptr, nullptr, gQuitResult);
            return RunMenu(&t.menu, s.Path("bad").c_str(), interactive);
        });
        // the quit action says 0, the run is still no success
        EXPECT_EQ(r.status, 1) << interactive;
        EXPECT_EQ(r.report, "quit;") << interactive;
        EXPECT_EQ(r.out, "") << interactive;
    }
    ChildResult r = RunChild("", [&] {
        KindsTree t;
        t.menu.pfnApply = gApplied;
        return RunMenu(&t.menu, s.Path("good").c_str(), 0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "applied;");
    EXPECT_EQ(r.err, "");
}

}  // namespace textmenu_settings_test

// ---- input lines, notices, text ----------------------------------------

namespace textmenu_input_test {

int gOne(TextMenu *, TextMenuItem *)
{
    // Reports when item 1 is selected. The test expects no report, so a trace of it would mean
    // that part of a long line was taken for a selection.
    Report("one;");
    return 0;
}

TEST_F(TextMenuTest, LongLineIsRefusedWholeNeverSplit)
{
    TextMenuItem items[] = {MI("One", ITEM_ACTION, 0, nullptr, nullptr, gOne), MI("Note", ITEM_STRING),
                            MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Long", items);
    // 4095 characters fit; behind them a "1" that used to run as a second
    // selection
    const std::string line = "7" + std::string(4094, ' ') + "1\n";
    ChildResult r = RunChild(line + "2\n" + std::string(5000, 'x') + "\n2 short\nq\ny\n", [&] {
        return RunMenu(&m, nullptr, 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "");   // the tail never selected item 1
    EXPECT_EQ(Count(r.out, "The line was longer than 4095 characters; it was not used.\n"), 2u) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find(" 2) Note ... [short]"), std::string::npos) << r.out.substr(r.out.size() - 300);

    // a line of exactly 4095 characters is a line
    char buffer[16];
    r = RunChild("123456789012345\n1234567890123456\nabc\n", [&] {
        // The buffer of 16 holds 15 characters and the closing NUL. Results: 1 for a line, 2 for
        // one that was too long, 0 for the end of input. After a 2 the buffer is empty and the
        // rest of the line is gone, so "abc" is read next as a line of its own.
        int a = ReadMenuLine(buffer, sizeof(buffer), 0);
        Report(std::to_string(a) + ":" + buffer + ";");
        int b = ReadMenuLine(buffer, sizeof(buffer), 0);
        Report(std::to_string(b) + ":" + buffer + ";");
        int c = ReadMenuLine(buffer, sizeof(buffer), 0);
        Report(std::to_string(c) + ":" + buffer + ";");
        int d = ReadMenuLine(buffer, sizeof(buffer), 0);
        Report(std::to_string(d) + ";");
        return 0;
    });
    EXPECT_EQ(r.report, "1:123456789012345;2:;1:abc;0;");
}

TEST_F(TextMenuTest, PlainOutputHasNoClearingAndNoPages)
{
    // standard output is a file: the 80-column layout, no control
    // sequences and no process started to clear the screen
    ExampleMenu ex;
    ChildResult r = RunChild("\ny\n", [&] {
        // With output to a file there is no sequence for clearing the screen, and the menu starts
        // with a form feed instead.
        Report(TermClearString());
        return RunMenu(&ex.menu, nullptr, 1);
    });
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_EQ(r.out.find("Page "), std::string::npos);
    EXPECT_EQ(r.out.substr(0, 17), "\f\nPrinter setup:\n");
}

TEST_F(TextMenuTest, EntryRefusalsNameTheItemTheValueAndTheRule)
{
    char paper[] = "_A4,_Letter";
    TextMenuItem items[] = {MI("Path", ITEM_STRING, "", nullptr, "/A(1,20)"), MI("Name", ITEM_STRING, "", nullptr, "A(1,8)"),
                            MI("Paper", ITEM_PICKONE, 0, paper), MI("~q Quit", ITEM_QUIT), End()};
    TextMenu m = MakeMenu("Why", items);
    // a literal refused at the first character (no message of its own),
    // a whole UTF-8 character, a broken byte, pick-one words
    ChildResult r = RunChild("1 relative\n2 caf\xc3\xa9\n\n2 ab\xff\n3 x\n3 0\nq\n", [&] { return RunMenu(&m, nullptr, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Path: \"relative\" was not accepted: \"/\" was expected first.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid character '\xc3\xa9'\nThis text may contain"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name: \"caf\xc3\xa9\" was not accepted: Invalid character '\xc3\xa9'"), std::string::npos);
    EXPECT_NE(r.out.find("Name: \"ab\\xFF\" was not accepted: the text is not valid UTF-8.\n"), std::string::npos) << r.out;
    // The broken byte must be shown as \xFF, or the output itself would no longer be valid UTF-8.
    EXPECT_EQ(r.out.find("\xff"), std::string::npos);   // never a broken byte
    EXPECT_NE(r.out.find("Paper: \"x\" is not a choice number; the choices are 1 to 2.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Paper: there is no choice 0; the choices are 1 to 2.\n"), std::string::npos);
}

TEST(TextMenuText, Utf8HelpersKeepWholeCharacters)
{
    EXPECT_TRUE(IsUtf8Text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"));
    // In order: a byte that does not occur in UTF-8, a character cut after one byte, an overlong
    // form, a surrogate, a character cut after two bytes and a code point above the Unicode range.
    for (const char *bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf5\x80\x80\x80"})
        EXPECT_FALSE(IsUtf8Text(bad)) << bad;
    EXPECT_STREQ(ShowText("a\xff" "b\tc\xc3\xa9"), "a\\xFFb\\x09c\xc3\xa9");
    // C1 controls (a CSI of some terminals) are escaped; the letters after
    // them are not
    EXPECT_STREQ(ShowText("a\xc2\x9b" "2J\xc2\x80\xc2\xa0"), "a\\u009B2J\\u0080\xc2\xa0");
    // the columns a text takes: wide characters two, combining ones none
    EXPECT_EQ(MenuTextColumns("B\xc3\xbcro \xe6\x9d\xb1"), 7);
    EXPECT_EQ(MenuTextColumns("e\xcc\x81"), 1);
    EXPECT_EQ(MenuTextColumns(""), 0);
    const char *euro = "ab\xe2\x82\xac";   // 5 bytes
    // Returns how many bytes of the text fit the limit without splitting a character. The currency
    // sign takes bytes 3 to 5, so with 3 or 4 allowed only the two letters remain.
    EXPECT_EQ(Utf8Fit(euro, 5), 5u);
    EXPECT_EQ(Utf8Fit(euro, 4), 2u);
    EXPECT_EQ(Utf8Fit(euro, 3), 2u);
    EXPECT_EQ(Utf8Fit(euro, 2), 2u);
}

}  // namespace textmenu_input_test

// ---- pick screens: their own failure rules ---------------------------------

namespace textmenu_pick_rules_test {

using screen_test::OpenCatalog;
using screen_test::PickMenu;

TEST(PickRules, LinesThatChangeNothingKeepTheScreenOpen)
{
    // 9 and 0 name no choice, "x" is no number, "2 2" changes nothing in
    // the end: the screen stays until "s", and the last number counts
    screen_test::ChildResult r = screen_test::RunChild(80, 24, "9\n0\nx\n-\n3\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKONE, "_a,_b,_c,_d,_e", 0);
        ProcessStateValue(&m.menu, 0, NULL);
        return std::to_string((long)m.Item().Value.n);
    });
    EXPECT_EQ(r.result, "2");
    EXPECT_EQ(r.rest, "");
    EXPECT_NE(r.out.find("There is no choice 9; the choices are 1 to 5."), std::string::npos);
    EXPECT_NE(r.out.find("There is no choice 0; the choices are 1 to 5."), std::string::npos);
    EXPECT_NE(r.out.find("\"x\" is not a choice number."), std::string::npos);
}

int gNoneExcludes(TextMenu *, TextMenuItem *item)
{
    // When choice 1 and others are set together, the previous value tells which came last: if
    // "None" was already set, it is dropped, otherwise it alone remains. From 1, pressing 2 gives
    // 3 and then 2; pressing 1 gives 3 again and then 1.
    uint32_t mask = (uint32_t)item->Value.n;
    if ((mask & 1) && (mask & ~1u))
        mask = (item->PrevValue & 1) ? (mask & ~1u) : 1;
    item->Value.n = mask;
    return 0;
}

TEST(PickRules, OnePressSelectsAChoiceAfterTheItemAdjustedItsValue)
{
    // the item's action lets "None" (choice 1) and the others exclude each
    // other; the dialogue goes on from the adjusted value
    screen_test::ChildResult r = screen_test::RunChild(80, 24, "2\n1\ns\n", [] {
        OpenCatalog();
        PickMenu m(ITEM_PICKMANY, "_None,_Duplex,_Staple", 1);
        // Takes the place of the counting action after the menu was built. The dialogue must go on
        // from the value this action writes back; with its own copy, the second press would switch
        // "None" the wrong way.
        m.Item().pfnAction = gNoneExcludes;
        ProcessStateValue(&m.menu, 0, NULL);
        return std::to_string((long)m.Item().Value.n);
    });
    EXPECT_EQ(r.result, "1");   // one press of 1 chose None again
}

}  // namespace textmenu_pick_rules_test

TEST_F(TextMenuTest, ExampleFinishingNoneTakesOnePress)
{
    // Trace: "10" opens the pick screen, "2" chooses Duplex and removes None, "1" chooses None
    // again, "s" saves and "11" applies.
    ChildResult r = RunPrinterSetup({}, "10\n2\n1\ns\n11\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  finishing    None\n"), std::string::npos) << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);
}

TEST_F(TextMenuTest, ExampleNamesAMissingCatalog)
{
    Scratch s;
    ChildResult r = RunChild("", [&] {
        // The variable leads the program to an empty directory, so the catalog cannot be found and
        // the message must give the full path it tried. It is set in the child, just before the
        // program replaces it.
        setenv("PRINTER_SETUP_TOOL_PATH", s.Dir().c_str(), 1);
        std::string prog = std::string(KAVEL_BINARY_DIR) + "/examples/printer-setup";
        // The terminating null is cast to a pointer because execl takes a variable number of
        // arguments, where a bare NULL might be passed as an integer.
        execl(prog.c_str(), prog.c_str(), (char *)NULL);
        return 127;
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can't open the message catalog " + s.Dir() + "/db/en_US/CoreString.qdb: No such file or directory"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(TextMenuTest, HelpThatCannotBeShownIsExplained)
{
    Scratch s;
    ExampleMenu ex;
    const std::string missing = s.Path("no-help.html");
    // The viewer reports the missing page, and the menu is drawn again, which could push that
    // report off the screen. The reason is therefore expected a second time, right above the
    // prompt.
    ChildResult r = RunChild("h\nq\n", [&] {
        pTtyHtmlName = missing.c_str();
        return RunMenu(&ex.menu, nullptr, 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Error in reading HTML file " + missing), std::string::npos);
    // the menu drawn next still says why
    EXPECT_NE(r.out.find("Help: can't open " + missing + ": No such file or directory\n" + Prompt(false, true, true)),
              std::string::npos) << r.out;
}

// What clears the screen, asked with standard output on a terminal: what
// the terminal database gives the type (as the platform's clear prints it),
// the ANSI sequence for a type it does not know, nothing for a dumb one;
// and the cursor moves of the type.
TEST_F(TextMenuTest, ClearingFollowsTheTerminalType)
{
    if (system("command -v clear >/dev/null 2>&1") != 0 || system("command -v tput >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "clear or tput is not installed";
    // The first three rows are filled below with what the platform's own tools print for the type.
    // The last two are fixed: an unknown type gets the ANSI sequences, a dumb one nothing.
    struct Case {
        const char *term;
        std::string want;
        std::string move;   // to column 4 of line 2
    } cases[] = {
        {"xterm-256color", "", ""}, {"screen", "", ""}, {"vt52", "", ""},
        {"no-such-terminal-type", "\033[H\033[2J", "\033[3;5H"},
        {"dumb", "", ""},
    };
    auto platform = [](const std::string &command) {
        FILE *p = popen(command.c_str(), "r");
        std::string out;
        char b[64];
        size_t n;
        while (p != nullptr && (n = fread(b, 1, sizeof(b), p)) > 0)
            out.append(b, n);
        if (p != nullptr)
            pclose(p);
        return out;
    };
    for (int k = 0; k < 3; k++) {
        // clear -x leaves the scroll-back alone; where clear does not know the option, the plain
        // call is used. tput counts from 0 and takes the row first, so "cup 2 4" is row 3, column
        // 5 in the sequence.
        cases[k].want = platform(std::string("TERM=") + cases[k].term + " clear -x 2>/dev/null || TERM=" + cases[k].term
                                 + " clear 2>/dev/null");
        cases[k].move = platform(std::string("tput -T ") + cases[k].term + " cup 2 4 2>/dev/null");
        ASSERT_FALSE(cases[k].want.empty()) << cases[k].term;
        ASSERT_FALSE(cases[k].move.empty()) << cases[k].term;
    }
    // The three types must differ from one another, or the test could not tell a looked-up
    // sequence from a fixed one.
    ASSERT_EQ(cases[1].want, "\033[H\033[J");                    // not xterm's
    ASSERT_EQ(cases[2].want.find("\033["), std::string::npos);   // not the ANSI sequence
    for (const Case &c : cases) {
        int master = -1, slave = -1, pipefd[2];
        // Standard output of the child is a terminal here, which is a condition for getting a
        // clearing sequence at all. The answers come back through a pipe, apart from that
        // terminal.
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(master);
            close(pipefd[0]);
            dup2(slave, STDOUT_FILENO);
            setenv("TERM", c.term, 1);
            InitSysCmdList();
            const char *s = TermClearString();
            // asked twice: learned once, the same text
            std::string both = std::string(s) + "|" + TermClearString() + "|" + TermMoveSequence(4, 2);
            WriteAll(pipefd[1], both);
            _exit(0);
        }
        close(slave);
        close(pipefd[1]);
        std::string got;
        char buf[256];
        ssize_t k;
        // The parent has closed its own write end, so reading stops when the child exits.
        while ((k = read(pipefd[0], buf, sizeof(buf))) > 0)
            got.append(buf, (size_t)k);
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        EXPECT_EQ(got, c.want + "|" + c.want + "|" + c.move) << c.term;
    }
}

TEST_F(TextMenuTest, NameAndDigitMessagesShowWholeCharacters)
{
    // Both checks fail and pause, hence the two empty lines. "03" is the 0 of the refused name
    // followed by code 3 for the wrong character; both messages must show the whole character and
    // not its first byte.
    ChildResult r = RunChild("\n\n", [] {
        Report(std::to_string(TestName("lp\xc3\xa9")) + std::to_string(ValidateEntryTty("12\xe2\x82\xac", "(2,8)")));
        return 0;
    });
    EXPECT_EQ(r.report, "03");
    EXPECT_NE(r.out.find("\n'\xc3\xa9' is not a valid name character."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid digit:  \xe2\x82\xac\n"), std::string::npos) << r.out;
    EXPECT_TRUE(IsUtf8Text(r.out.c_str())) << r.out;
}

// ===========================================================================
// Exact bounds of the entry rules: each bound itself, one inside, one
// outside (number ranges of every number class, length ranges, the ranges
// of the terminal family).
// ===========================================================================

TEST_F(TextMenuTest, EveryRuleBoundItselfOneInsideOneOutside)
{
    // Bounds belong to the accepted range. For x(16,32) the entries are hexadecimal: 10 is 16 and
    // 20 is 32, both accepted, while f is 15 and 21 is 33, one step outside on either side.
    struct { const char *pattern; const char *entry; int code; } cases[] = {
        {"d(1,10)", "10", 0}, {"d(1,10)", "9", 0}, {"d(1,10)", "11", 1},
        {"d(1,10)", "1", 0}, {"d(1,10)", "2", 0}, {"d(1,10)", "0", 1},
        {"D(1,100)", "100", 0}, {"D(1,100)", "99", 0}, {"D(1,100)", "101", 1},
        {"D(1,100)", "1", 0}, {"D(1,100)", "0", 1},
        {"x(0,255)", "ff", 0}, {"x(0,255)", "fe", 0}, {"x(0,255)", "100", 1}, {"x(0,255)", "0", 0},
        {"x(16,32)", "10", 0}, {"x(16,32)", "f", 1}, {"x(16,32)", "20", 0}, {"x(16,32)", "21", 1},
        {"f(0.5,2.5)", "2.5", 0}, {"f(0.5,2.5)", "2.4", 0}, {"f(0.5,2.5)", "2.6", 1},
        {"f(0.5,2.5)", "0.5", 0}, {"f(0.5,2.5)", "0.6", 0}, {"f(0.5,2.5)", "0.4", 1},
        {"A(1,8)", "abcdefgh", 0}, {"A(1,8)", "abcdefg", 0}, {"A(1,8)", "abcdefghi", 2},
        {"A(1,8)", "a", 0}, {"A(2,8)", "a", 2},
        {"L(4,4)", "abcd", 0}, {"L(4,4)", "abc", 2}, {"L(4,4)", "abcde", 2},
        {"t(2,3)", "abc", 0}, {"t(2,3)", "ab", 0}, {"t(2,3)", "abcd", 2}, {"t(2,3)", "a", 2},
        {"a(1,3)", "abc", 0}, {"a(1,3)", "abcd", 2},
        {"p(1,4)", "a b!", 0}, {"p(1,4)", "a b!c", 2},
    };
    // The quiet check returns the same codes without printing or waiting for Return, so it can be
    // called here without a child.
    for (const auto &c : cases)
        EXPECT_EQ(ValidateEntryQuiet(c.entry, c.pattern), c.code) << c.pattern << " " << c.entry;

    // the terminal family's length ranges and getMinMax
    int min = -1;
    EXPECT_EQ(getMinMax("(1,255)", &min), 255);
    EXPECT_EQ(min, 1);
    // An empty text has length 0 and fails a range that starts at 1. With equal bounds one length
    // alone passes.
    struct { const char *entry; const char *range; bool ok; } lens[] = {
        {"abc", "(1,3)", true}, {"ab", "(1,3)", true}, {"abcd", "(1,3)", false},
        {"a", "(1,3)", true}, {"", "(1,3)", false},
        {"abcd", "(4,4)", true}, {"abc", "(4,4)", false}, {"abcde", "(4,4)", false},
    };
    for (const auto &l : lens)
        EXPECT_EQ(ValidateEntryLen(l.entry, l.range) == nullptr, l.ok) << l.entry << " " << l.range;
}

// ===========================================================================
// The settings store under the fault-injection library (tests/fault,
// tests/README): durable, and a failing step keeps the old file.
// ===========================================================================

#include "../tests/fault/FaultRun.h"

TEST(FaultChild, Entry)
{
    // Runs only as the child of a test below (KAVEL_FAULT_CASE names the case).
    const char *name = getenv("KAVEL_FAULT_CASE");
    // In an ordinary run the variable is not set and the test passes without doing anything.
    if (name == nullptr)
        return;
    // This test does not use the fixture, so it has to open the catalog itself before it builds a
    // menu.
    UseCatalog();
    textmenu_settings_test::KindsTree t;
    strcpy(t.items[1].Value.psz, "stored");
    int rc = StoreMenuFile(&t.menu, (std::string(getenv("T_DIR")) + "/settings").c_str());
    fflush(nullptr);
    // The process ends here and not through the test framework. 3 stands for a refused store, a
    // value the parent can tell from a failing test.
    _exit(rc == 0 ? 0 : 3);
}

TEST_F(TextMenuTest, SettingsStoreIsDurableAndAFailingStepKeepsTheOldFile)
{
    Scratch s;
    const std::string dir = s.Dir(), file = s.Path("settings");
    // The first row is the run without a fault. The write and fsync faults are aimed at names that
    // start with "settings." and the rename fault at the name "settings" itself, so each step of a
    // store is made to fail once.
    const struct { const char *var; const char *value; } faults[] = {
        {nullptr, nullptr},
        {"KAVEL_FAULT_WRITE", "1:ENOSPC:*/settings.*"},
        {"KAVEL_FAULT_WRITE", "1:EIO:*/settings.*"},
        {"KAVEL_FAULT_FSYNC", "1:EIO:*/settings.*"},
        {"KAVEL_FAULT_RENAME", "1:EIO:*/settings"},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.var ? f.value : "no fault");
        // Each round starts with the same old file and without a call log, so neither can stem
        // from the round before.
        WriteFile(file, "old settings\n");
        unlink((dir + "/calls").c_str());
        fault::Env env = {{"T_DIR", dir}, {"KAVEL_FAULT_PATHS", dir + ":" + dir + "/*"},
                          {"KAVEL_FAULT_LOG", dir + "/calls"}};
        if (f.var)
            env.push_back({f.var, f.value});
        int rc = fault::RunChild("store", env);
        if (!f.var) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(ReadFile(file).find("stored"), std::string::npos);
            // A good result alone does not show that the data would survive a power loss; the log
            // of calls is used to check the order of the steps that make it durable.
            EXPECT_TRUE(fault::Durable(fault::ReadLog(dir + "/calls"), file));
            continue;
        }
        EXPECT_EQ(rc, 3);
        EXPECT_EQ(ReadFile(file), "old settings\n");
        // After a failure the directory may hold the old file and the log and nothing else, so a
        // partly written file has to be removed by the store itself.
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename();
            EXPECT_TRUE(n == "settings" || n == "calls") << "left behind: " << n;
        }
    }
}
