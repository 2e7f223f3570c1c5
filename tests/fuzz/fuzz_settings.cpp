// Fuzz target: settings files loaded into a fixed menu tree (LoadMenu, then
// StoreMenu to a scratch file; common/TextMenu.h).
//
// The tree: a main menu with entries of every stored type, a pick-many item,
// a submenu and a submenu chosen by conditions (two driver menus), and an
// apply item; the network submenu leads on to an advanced menu whose own
// submenu item leads back to the main menu (a cycle, which loading and
// storing must survive).  Only the main menu has been started (InitMenu):
// the submenus get their text buffers from the loader.
//
// Every input loads into a fresh copy of the tree and is stored; the stored
// file is then loaded into the same tree again and stored once more, which
// must give the same file (storing what was loaded is stable).
#include "fuzz_support.h"

#include <stdio.h>

#include "TextMenu.h"
#include "state_internal.h"

namespace {

int g_applied;

int Apply(TextMenu*, TextMenuItem*)
{
    g_applied++;
    return 1;
}

#define ITEM(text, type, choices, def, format, action) \
    { text, type, STATE_ACTIVE, "Value", choices, NULL, def, 0, 0, action, 0, format, -1, 0, NULL, 0 }
#define END_ITEM { NULL, 0, 0, NULL, NULL, NULL, 0, 0, 0, NULL, 0, NULL, -1, 0, NULL, 0 }

// Working tree (reset from the templates before every input).
TextMenu g_main, g_net, g_adv, g_drivers[2];
TextMenuItem g_mainItems[12], g_netItems[5], g_advItems[4], g_psItems[4], g_pclItems[3];
char g_paper[64], g_options[64], g_resolution[64];

void Reset()
{
    strcpy(g_paper, "_A4,_Letter, Legal");
    strcpy(g_options, "_Duplex,_Staple,_Punch");
    strcpy(g_resolution, "_300,_600,_1200");

    const TextMenuItem mainItems[] = {
        ITEM("Printer settings", ITEM_TEXT, NULL, 0, NULL, NULL),
        ITEM("Paper", ITEM_PICKONE, g_paper, 1, NULL, NULL),
        ITEM("Queue name", ITEM_NAME, NULL, "lp0", NULL, NULL),
        ITEM("Description", ITEM_STRING, NULL, (const char*)NULL, NULL, NULL),
        ITEM("Copies", ITEM_INT, NULL, 1, "d(1,99)", NULL),
        ITEM("Margin", ITEM_FLOAT, NULL, 0.5f, NULL, NULL),
        ITEM("Options", ITEM_PICKMANY, g_options, 1, NULL, NULL),
        ITEM("Network", ITEM_SUBMENU, NULL, &g_net, NULL, NULL),
        ITEM("Driver", ITEM_SUBMENU, NULL, &g_drivers[0], "1.0 1.1", NULL),
        ITEM("~a Apply", ITEM_APPLY, NULL, 0, NULL, Apply),
        ITEM("~e Exit", ITEM_EXIT, NULL, 0, NULL, NULL),
        END_ITEM,
    };
    const TextMenuItem netItems[] = {
        ITEM("Host", ITEM_STRING, NULL, "printhost", NULL, NULL),
        ITEM("Port", ITEM_INT, NULL, 631, NULL, NULL),
        ITEM("Advanced", ITEM_SUBMENU, NULL, &g_adv, NULL, NULL),
        ITEM("Apply", ITEM_APPLY, NULL, 0, NULL, Apply),
        END_ITEM,
    };
    const TextMenuItem advItems[] = {
        ITEM("Time-out", ITEM_INT, NULL, 30, NULL, NULL),
        ITEM("Main menu", ITEM_SUBMENU, NULL, &g_main, NULL, NULL),
        ITEM("Apply", ITEM_APPLY, NULL, 0, NULL, Apply),
        END_ITEM,
    };
    const TextMenuItem psItems[] = {
        ITEM("Resolution", ITEM_PICKONE, g_resolution, 0, NULL, NULL),
        ITEM("Gamma", ITEM_FLOAT, NULL, 1.8f, NULL, NULL),
        ITEM("Apply", ITEM_APPLY, NULL, 0, NULL, Apply),
        END_ITEM,
    };
    const TextMenuItem pclItems[] = {
        ITEM("Model", ITEM_NAME, NULL, "laser", NULL, NULL),
        ITEM("Memory", ITEM_INT, NULL, 16, NULL, NULL),
        END_ITEM,
    };
    memcpy(g_mainItems, mainItems, sizeof mainItems);
    memcpy(g_netItems, netItems, sizeof netItems);
    memcpy(g_advItems, advItems, sizeof advItems);
    memcpy(g_psItems, psItems, sizeof psItems);
    memcpy(g_pclItems, pclItems, sizeof pclItems);
    g_main = TextMenu{"Printer", 1, NULL, NULL, NULL, NULL, g_mainItems, 0};
    g_net = TextMenu{"Network", 1, NULL, NULL, &g_main, NULL, g_netItems, 0};
    g_adv = TextMenu{"Advanced", 1, NULL, NULL, &g_net, NULL, g_advItems, 0};
    g_drivers[0] = TextMenu{"PostScript", 1, NULL, NULL, &g_main, NULL, g_psItems, 0};
    g_drivers[1] = TextMenu{"PCL", 1, NULL, NULL, &g_main, NULL, g_pclItems, 0};
}

void FreeTree()
{
    FreeMenu(&g_main);
    FreeMenu(&g_net);
    FreeMenu(&g_adv);
    FreeMenu(&g_drivers[0]);
    FreeMenu(&g_drivers[1]);
}

void Load(const char* path)
{
    FUZZ_CHECK(OpenInputFile(path, 0));
    LoadMenu(&g_main);
    CloseInputFile();
}

std::string Store(const char* path)
{
    pOut = fopen(path, "w");
    FUZZ_CHECK(pOut != NULL);
    StoreMenu(&g_main);
    fclose(pOut);
    pOut = NULL;
    FILE* f = fopen(path, "r");
    FUZZ_CHECK(f != NULL);
    std::string s;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        s.append(chunk, n);
    fclose(f);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reset();
    InitMenu(&g_main);
    static const std::string in = fuzz::Path("in.settings");
    static const std::string out = fuzz::Path("out.settings");
    static const std::string again = fuzz::Path("again.settings");
    fuzz::WriteFile(in, data, size);

    Load(in.c_str());
    FUZZ_CHECK(flLoadedSettings == 1);
    std::string first = Store(out.c_str());

    Load(out.c_str());
    std::string second = Store(again.c_str());
    FUZZ_CHECK(first == second);

    FreeTree();
    return 0;
}
