// Fuzz target: HTML help files, parsed and laid out (common/html.h).
//
// The input is parsed twice: from a buffer of the caller (ParseHtmlFile with
// a text; the parser cuts it up in place) and from a file of the scratch
// directory, named as a "file://" link with a "#target".  Every page is laid
// out on loading; the target then prints each page text to /dev/null and
// lays every page out once more from its items (the tables are measured by
// then: the layout takes the other road through them).
//
// Loaded files stay loaded for the life of the process and the table has
// 100 slots: after every input the target releases every loaded file (its
// pages, tables, texts and the parser's records) and empties the table and the history,
// so that inputs neither fill the table nor the pool.
#include "fuzz_support.h"

#include <string.h>
#include <strings.h>

#include "List.h"
#include "MemMgr.h"
#include "html.h"

namespace {

FILE* g_devnull;

void ReleaseItems(List* list)
{
    for (ListNode* n = list->pHead; n != NULL; n = n->pNext) {
        HtmlItem* item = static_cast<HtmlItem*>(n->pItem);
        if (item == NULL || item->tag == NULL || item->data == NULL)
            continue;
        if (HtmlIsMeasuredTable(item)) {
            // A measured table (a "fitab" written in the file, also in a
            // text the loader converted, is a tag like any other).
            HtmlTable* t = static_cast<HtmlTable*>(item->data);
            PutMem(t->rowHeights);
            PutMem(t->colWidths);
            PutMem(t);
        }
    }
    // the items, their links and nodes are records of the parser: given
    // back all at once by HtmlReleaseRecords
    memset(list, 0, sizeof *list);
}

void ReleaseFile(HtmlFile* file)
{
    if (file == NULL)
        return;
    for (ListNode* n = file->pages.pHead; n != NULL; n = n->pNext) {
        HtmlPage* page = static_cast<HtmlPage*>(n->pItem);
        if (page == NULL)
            continue;
        PutMem(page->image);
        ReleaseItems(&page->head);
        ReleaseItems(&page->body);
        memset(&page->links, 0, sizeof page->links);
    }
    ListDelAllItems(&file->pages);
    PutMem(file->name);
    PutMem(file->text);  // a file's own text; the caller's buffer is not pool memory
    PutMem(file);
}

void ReleaseAll()
{
    for (int i = 0; i < HTML_MAX_FILES; i++) {
        ReleaseFile(aFile[i]);
        aFile[i] = NULL;
    }
    HtmlReleaseRecords();
    FileIndex = 0;
    CurrentFile = 0;
    pCurrentPage = NULL;
    HistoryI = 0;
    TargetPos = 0;
    flBuildingFile = 0;
}

// Prints every page and lays it out again from its items.
void CheckPages(HtmlFile* file)
{
    if (file == NULL)
        return;
    FUZZ_CHECK(file->pages.ItemCount > 0);
    for (ListNode* n = file->pages.pHead; n != NULL; n = n->pNext) {
        HtmlPage* page = static_cast<HtmlPage*>(n->pItem);
        FUZZ_CHECK(page != NULL && page->image != NULL && page->lineCount >= 0);
        fputs(page->image, g_devnull);

        PutMem(page->image);
        page->image = NULL;
        page->lineCount = 0;
        memset(&page->links, 0, sizeof page->links);
        pCurrentPage = page;
        PrintTextImage(file);
        FUZZ_CHECK(page->image != NULL);
        fputs(page->image, g_devnull);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("html");
    g_devnull = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = fuzz::Text(data, size);

    fuzz::Buf buf(text);
    HtmlFile* file = ParseHtmlFile("help.html", buf.get());
    CheckPages(file);
    if (file != NULL)
        FUZZ_CHECK(FindHtmlFile("help.html") == file);
    ReleaseAll();

    static const std::string disk = fuzz::Path("disk.html");
    static const std::string link = "file://" + disk + "#top";
    fuzz::WriteFile(disk, data, size);
    file = ParseHtmlFile(link.c_str(), NULL);
    CheckPages(file);
    ReleaseAll();
    return 0;
}
