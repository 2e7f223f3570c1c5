// State formats that the fuzzing of the menu engine found faults with
// (tests/fuzz/fuzz_state.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include "MemMgr.h"
#include "TextMenu.h"
#include "utils.h"

namespace {

int g_actions;

int CountAction(TextMenu*, TextMenuItem*)
{
    g_actions++;
    return 1;
}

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
    ProcessStateFormat(&menu, 0);
    // Eight times: item 1's format (eight actions of item 0), then item 1's
    // action.
    EXPECT_EQ(8 * 8 + 8, g_actions);
}

}  // namespace

// An item test whose relative index lies past every int: 0 (no such item),
// where the sum with the current index used to overflow.
TEST(TextMenuFuzz, ItemTestFarOutsideTheTable)
{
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
    EXPECT_EQ(1, TestState(&menu, "-4.0", 4));
}
