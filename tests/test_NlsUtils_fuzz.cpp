// Language tables that the fuzzing of trans.conf found faults with
// (tests/fuzz/fuzz_transconf.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MemMgr.h"
#include "NlsUtils.h"
#include "utils.h"

namespace {

class TransFuzz : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/t_nls_fuzz_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        pToolPath = SaveStr_(dir.c_str());
    }
    void TearDown() override
    {
        PutMem(pToolPath);
        pToolPath = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string Normalised(const std::string& conf)
    {
        std::ofstream(dir + "/trans.conf", std::ios::binary) << conf;
        char* t = ParseTransFile("trans.conf");
        std::string s = t ? t : "(none)";
        PutMem(t);
        return s;
    }
};

// Vertical tabs and form feeds end words like the other white space and
// are dropped between words; they used to start empty words without end,
// filling the table with blanks and losing everything behind them.
TEST_F(TransFuzz, VerticalTabAndFormFeedSeparateWords)
{
    struct Case {
        const char* conf;
        const char* table;
    } cases[] = {
        {"fr_FR = fr_FR\v fr\fDefault en_US\n", "fr_FR = fr_FR fr Default en_US \n"},
        {"\f\ven_US = en_US\n", "en_US = en_US \n"},
        {"de_DE =\vde\f\fdeu\nDefault de_DE\n", "de_DE = de deu \nDefault de_DE \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.table, Normalised(c.conf)) << c.conf;
}

}  // namespace
