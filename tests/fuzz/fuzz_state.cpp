// Fuzz target: state formats and item conditions (ProcessStateFormat,
// TestState, TestStateCondition, TestFormatState, ValidateMenu;
// common/TextMenu.h) on a fixed menu whose texts come from the input.
//
// Input lines:
//   1  values: the defaults of items 0 to 3 and a current item index
//   2  state format of item 0     3  state format of item 1
//   4  choices of item 0          5  choices of item 1
//   6  conditions of the submenu item 5 (one submenu per condition)
//   7  an item test               8  a condition
//   9  a value list               10 the label of item 2
#include "fuzz_support.h"

#include "TextMenu.h"

namespace {

int g_actions;

int Action(TextMenu*, TextMenuItem*)
{
    g_actions++;
    return 1;
}

// The one item list that all submenus built here point to, the per-condition ones as well as
// Network. The entry with a NULL text ends it.
TextMenuItem g_subItems[] = {
    {"Resolution", ITEM_INT, STATE_ACTIVE, "Resolution", NULL, NULL, 300, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
    {NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0},
};

#define ITEM(text, type, choices, def, format, action) \
    { text, type, STATE_ACTIVE, "Value", choices, NULL, def, 0, 0, action, 0, format, -1, 0, NULL, 0 }
#define END_ITEM { NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0 }

// Reads the next decimal number and leaves p behind it. Where no digits stand, strtol converts
// nothing: the result is 0 and p stays at that spot, so a first line of "3 x" gives 3 and then
// four zeros.
long Number(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    char* end;
    long v = strtol(p, &end, 10);
    p = end;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("state");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::Text(data, size);
    std::vector<std::string> f = fuzz::Fields(text, 10);
    const char* v = f[0].c_str();
    long d0 = Number(v), d1 = Number(v), d2 = Number(v), d3 = Number(v), cur = Number(v);

    // The items below keep bare pointers into these buffers, so the buffers are declared before
    // the items and outlive FreeMenu at the end.
    fuzz::Buf format0(f[1]), format1(f[2]), choices0(f[3]), choices1(f[4]);
    fuzz::Buf conditions(f[5]), test(f[6]), condition(f[7]), list(f[8]), label(f[9]);
    fuzz::Buf options(std::string("_Duplex,_Staple, Punch"));
    fuzz::Buf modes(std::string("_Draft,_Normal,_Best"));

    // One submenu per condition of item 5.
    int nConditions = GetTokenCount(conditions.get(), " ");
    // At least one element even without conditions, so that subs.data() is a real menu for item 5
    // to point to.
    std::vector<TextMenu> subs((size_t)(nConditions > 0 ? nConditions : 1),
                               TextMenu{"Driver", 1, NULL, NULL, NULL, NULL, g_subItems, 0});
    TextMenu network{"Network", 1, NULL, NULL, NULL, NULL, g_subItems, 0};

    TextMenuItem items[] = {
        ITEM("Paper", ITEM_PICKONE, choices0.get(), (int)d0, format0.get(), Action),
        ITEM("Tray", ITEM_PICKONE, choices1.get(), (int)d1, format1.get(), Action),
        ITEM(label.get(), ITEM_INT, NULL, (int)d2, NULL, NULL),
        ITEM("Options", ITEM_PICKMANY, options.get(), (int)d3, NULL, NULL),
        ITEM("Quality", ITEM_PICKONE, modes.get(), 1, "H0{6} N1,2{7} P2{1} S*{2.5}", Action),
        ITEM("Driver", ITEM_SUBMENU, NULL, subs.data(), f[5].empty() ? NULL : conditions.get(), NULL),
        ITEM("Network", ITEM_SUBMENU, NULL, &network, NULL, NULL),
        ITEM("Queue", ITEM_NAME, NULL, "lp0", NULL, NULL),
        ITEM("Test page", ITEM_ACTION, NULL, 0, NULL, Action),
        END_ITEM,
    };
    TextMenu menu{"Printer", 1, NULL, NULL, NULL, NULL, items, 0};
    const int count = CountMenuItems(&menu);

    InitMenu(&menu);
    for (int i = 0; i < count; i++)
        ProcessStateFormat(&menu, i);

    for (int i = 0; i < count; i++) {
        TextMenu* sub = ValidateMenu(&menu, i);
        if (sub == NULL)
            continue;
        FUZZ_CHECK(items[i].Type == ITEM_SUBMENU && items[i].State == STATE_ACTIVE);
        // With conditions the answer may be any element of subs, so only its range is checked. The
        // comparison with subs.data() limits this to an item that still points at the array.
        if (i == 5 && items[5].Value.pMenu == subs.data() && items[5].pFormat != NULL)
            FUZZ_CHECK(sub >= subs.data() && sub < subs.data() + subs.size());
        if (i == 6 && items[6].Value.pMenu == &network)
            FUZZ_CHECK(sub == &network);
    }
    // The two indexes just outside the items, one below and one above, have to give no menu.
    FUZZ_CHECK(ValidateMenu(&menu, -1) == NULL && ValidateMenu(&menu, count) == NULL);

    // The first, a middle and the last item (the END entry at count is left out), then whatever
    // index the input names, which may lie far outside the menu.
    int currents[] = {0, 4, count - 1, (int)cur};
    for (int c : currents) {
        int r = TestState(&menu, test.get(), c);
        FUZZ_CHECK(r >= 0 && r <= 2);
        TestStateCondition(&menu, condition.get(), c);
        TestStateCondition(&menu, test.get(), c);
    }
    TestFormatState(list.get(), (int)d0);
    TestFormatState(list.get(), (int)cur);

    for (int k = 0; k < 2; k++) {
        // The remainder keeps the sign of cur, so choices from -3 to 3 are tried, negative ones
        // and ones past a short list included.
        HideStateSelection(&items[k], (int)(cur % 4));
        UpdateStateSelection(&items[k]);
        ShowStateSelection(&items[k], (int)(d1 % 4));
        if (items[k].pCurChoice != NULL)
            FUZZ_CHECK(strlen(items[k].pCurChoice) < TOKEN_BUF_SIZE);
    }

    FreeMenu(&menu);
    return 0;
}
