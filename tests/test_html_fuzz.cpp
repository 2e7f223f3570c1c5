// Help files that the fuzzing of the help viewer found faults with
// (tests/fuzz/fuzz_html.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "MemMgr.h"
#include "html.h"
#include "utils.h"

namespace {

class HtmlFuzz : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        for (auto& f : aFile)
            f = nullptr;
        FileIndex = 0;
        CurrentFile = 0;
        pCurrentPage = nullptr;
        HistoryI = 0;
        TargetPos = 0;
    }
};

// "fitab" names a table the layout has measured.  The same name written in
// a file is an unknown tag: its attributes used to be taken as a table
// record, so that the layout wrote the table's place into the file's text
// and read sizes and pointers out of it.
TEST_F(HtmlFuzz, FitabWrittenInAFileIsAnUnknownTag)
{
    char* text = SaveStr_(
        "<html><body><p>before<fitab border=1 cellpadding=70 width=\"50%\">after</p>"
        "<table border><tr><td>cell</td></tr></table><p>end</p></body></html>");
    HtmlFile* f = ParseHtmlFile("fitab-in-text.html", text);
    ASSERT_NE(nullptr, f);
    HtmlPage* page = (HtmlPage*)f->pages.pHead->pItem;

    HtmlItem* literal = nullptr;
    int measured = 0;
    for (ListNode* n = page->body.pHead; n; n = n->pNext) {
        HtmlItem* it = (HtmlItem*)n->pItem;
        if (it->tag && strcmp(it->tag, "fitab") == 0) {
            if (it->dataLen == (int32_t)strlen("border=1 cellpadding=70 width=\"50%\""))
                literal = it;
            else
                measured++;
        }
    }
    ASSERT_NE(nullptr, literal);
    EXPECT_STREQ("border=1 cellpadding=70 width=\"50%\"", (const char*)literal->data);
    EXPECT_EQ(1, measured);  // the real table, measured and renamed

    std::string out = page->image;
    EXPECT_NE(std::string::npos, out.find("beforeafter")) << out;
    EXPECT_NE(std::string::npos, out.find("|cell|")) << out;
    EXPECT_NE(std::string::npos, out.find("end")) << out;
}

}  // namespace
