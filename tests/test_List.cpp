// Tests of the linked lists: order of pushing, sizes and counts, removal,
// lookups by position and address, moving, copying, walking and the dump.
#include "scratch.h"
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "List.h"
#include "MemMgr.h"

namespace {

// Exercises the linked list through its public calls and checks contents, links, counts and byte
// totals after each change. The fixture creates a list before each test and deletes it afterwards,
// and the global pool head pMemB must be null at both ends, so a leaked item fails the test that
// leaked it. Tests fill lists with PushInts and read them back as vectors with the two walk
// helpers, which makes order easy to compare.
std::vector<int> Walk(List *l)
{
    std::vector<int> v;
    int n = 0;
    // n must start at 0, which restarts the walk, and go up by one per call; the null after the
    // last item ends the loop.
    for (int *p; (p = (int *)ListWalk(l, n)) != nullptr; n++)
        v.push_back(*p);
    return v;
}

std::vector<int> WalkBack(List *l)
{
    std::vector<int> v;
    int n = 0;
    for (int *p; (p = (int *)ListWalkBackward(l, n)) != nullptr; n++)
        v.push_back(*p);
    return v;
}

// Pushes the address of a loop variable that is gone after each pass, so it relies on ListPushItem
// copying the bytes.
void PushInts(List *l, std::initializer_list<int> values)
{
    for (int v : values)
        ListPushItem(l, &v, sizeof v);
}

// Each test gets a fresh list from ListCreate and must leave the pool empty.
class ListTest : public ::testing::Test {
protected:
    List *l = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(pMemB, nullptr);
        l = ListCreate();
        ASSERT_NE(l, nullptr);
    }
    void TearDown() override
    {
        // Also releases items still in the list, so a test only frees what it popped without
        // freeing or put in lists of its own.
        ListDel(l);
        EXPECT_EQ(pMemB, nullptr) << "pool memory left behind";
    }
};

TEST_F(ListTest, CreatedListIsAllZero)
{
    List zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(l, &zero, sizeof zero), 0);
    EXPECT_EQ(ListWalk(l, 0), nullptr);
    EXPECT_EQ(ListWalkBackward(l, 0), nullptr);
}

TEST_F(ListTest, PushOrderFollowsAddFirst)
{
    PushInts(l, {1, 2, 3});
    EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(WalkBack(l), (std::vector<int>{3, 2, 1}));

    List *f = ListCreate();
    f->flAddFirst = 1;
    PushInts(f, {1, 2, 3});
    EXPECT_EQ(Walk(f), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(f->pHead->pPrev, nullptr);
    EXPECT_EQ(f->pTail->pNext, nullptr);
    ListDel(f);
}

TEST_F(ListTest, PushItemCopiesOrZeroFills)
{
    int *z = (int *)ListPushItem(l, nullptr, 8);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[1], 0);
    int data = 42;
    // Size 0 and a null list are both refused; the count staying at 1 shows that the refused push
    // linked nothing.
    EXPECT_EQ(ListPushItem(l, &data, 0), nullptr);
    EXPECT_EQ(ListPushItem(nullptr, &data, 4), nullptr);
    EXPECT_EQ(l->ItemCount, 1);
    int *c = (int *)ListPushItem(l, &data, sizeof data);
    EXPECT_NE(c, &data);
    EXPECT_EQ(*c, 42);
}

TEST_F(ListTest, SizesAndCounts)
{
    char eight[8] = {0}, sixteen[16] = {0};
    ListPushItem(l, eight, 8);
    ListPushItem(l, sixteen, 16);
    EXPECT_EQ(l->ItemCount, 2);
    EXPECT_EQ(l->TotalSize, 24);
    // Drops the 8-byte item at the head, so the total goes from 24 to 16.
    ListPopFirstItem(l, 1);
    EXPECT_EQ(l->ItemCount, 1);
    EXPECT_EQ(l->TotalSize, 16);
}

TEST_F(ListTest, PopOnlyItemEmptiesTheList)
{
    int v = 7;
    int *item = (int *)ListPushItem(l, &v, sizeof v);
    int *got = (int *)ListPopItem(l, nullptr, 0);
    EXPECT_EQ(got, item);
    EXPECT_EQ(*got, 7);
    EXPECT_EQ(l->pHead, nullptr);
    EXPECT_EQ(l->pTail, nullptr);
    EXPECT_EQ(l->ItemCount, 0);
    PutMem(got);                        // the caller owns it now
}

TEST_F(ListTest, PopFromEveryPosition)
{
    PushInts(l, {1, 2, 3, 4, 5});
    void *third = ListFindItemN(l, 3);
    // A last argument of 1 frees the item and returns null; 0 only unlinks it and hands it to the
    // caller, who must call PutMem.
    EXPECT_EQ(ListPopItem(l, third, 1), nullptr);       // freed: NULL
    EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 4, 5}));
    int *first = (int *)ListPopFirstItem(l, 0);
    EXPECT_EQ(*first, 1);
    PutMem(first);
    int *last = (int *)ListPopLastItem(l, 0);
    EXPECT_EQ(*last, 5);
    PutMem(last);
    EXPECT_EQ(Walk(l), (std::vector<int>{2, 4}));
    EXPECT_EQ(WalkBack(l), (std::vector<int>{4, 2}));
    // Equal in value to an item still held, so a match by contents instead of address would show
    // up here.
    int foreign = 2;
    EXPECT_EQ(ListPopItem(l, &foreign, 0), nullptr);     // not held: nothing
    EXPECT_EQ(l->ItemCount, 2);
    List empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_EQ(ListPopItem(&empty, nullptr, 1), nullptr);
    EXPECT_EQ(ListPopFirstItem(&empty, 1), nullptr);
    EXPECT_EQ(ListPopLastItem(&empty, 1), nullptr);
}

TEST_F(ListTest, FindByPositionAndAddress)
{
    PushInts(l, {10, 20, 30});
    // Positions count from 1, so with three items both 0 and 4 are out of range.
    EXPECT_EQ(ListFindItemN(l, 0), nullptr);
    EXPECT_EQ(*(int *)ListFindItemN(l, 2), 20);
    EXPECT_EQ(ListFindItemN(l, 4), nullptr);
    EXPECT_EQ(ListGetItemPos(l, ListFindItemN(l, 3)), 3);
    int same = 20;                       // equal contents, other address
    EXPECT_EQ(ListGetItemPos(l, &same), 0);
}

TEST_F(ListTest, MoveKeepsTheItem)
{
    PushInts(l, {1, 2, 3});
    List *to = ListCreate();
    to->flAddFirst = 1;
    PushInts(to, {9});
    void *two = ListFindItemN(l, 2);
    // The target adds at the front, so 2 lands before 9.
    ListMoveItem(two, l, to);
    EXPECT_EQ(Walk(l), (std::vector<int>{1, 3}));
    EXPECT_EQ(Walk(to), (std::vector<int>{2, 9}));
    EXPECT_EQ(ListFindItemN(to, 1), two);          // moved, not copied
    EXPECT_EQ(to->TotalSize, 8);
    EXPECT_EQ(l->TotalSize, 8);
    ListMoveItem(two, l, to);                      // no longer in l: nothing
    EXPECT_EQ(to->ItemCount, 2);
    ListDel(to);
}

TEST_F(ListTest, CopyMakesNewItems)
{
    PushInts(l, {1, 2, 3});
    List target;
    memset(&target, 0, sizeof target);              // embedded list record
    ListCopy(l, &target);
    EXPECT_EQ(Walk(&target), (std::vector<int>{1, 2, 3}));
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(ListFindItemN(&target, i), ListFindItemN(l, i));
    // Frees the copied items only; the record itself is on the stack.
    ListDelAllItems(&target);
    EXPECT_EQ(target.ItemCount, 0);
    EXPECT_EQ(target.pHead, nullptr);

    ListCopy(l, l);                                 // onto itself: ends, doubles
    EXPECT_EQ(Walk(l), (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST_F(ListTest, WalkEndsUntilRestarted)
{
    PushInts(l, {1, 2});
    EXPECT_EQ(*(int *)ListWalk(l, 0), 1);
    EXPECT_EQ(*(int *)ListWalk(l, 1), 2);
    EXPECT_EQ(ListWalk(l, 2), nullptr);
    EXPECT_EQ(ListWalk(l, 3), nullptr);
    EXPECT_EQ(*(int *)ListWalk(l, 0), 1);
}

TEST_F(ListTest, NullListIsHarmless)
{
    ListPushLink(nullptr, nullptr);
    ListPopLink(nullptr, nullptr);
    EXPECT_EQ(ListPopItem(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(ListFindItemN(nullptr, 1), nullptr);
    EXPECT_EQ(ListGetItemPos(nullptr, nullptr), 0);
    EXPECT_EQ(ListWalk(nullptr, 0), nullptr);
    EXPECT_EQ(ListWalkBackward(nullptr, 0), nullptr);
    ListMoveItem(nullptr, nullptr, l);
    ListCopy(nullptr, l);
    ListDelAllItems(nullptr);
    ListDel(nullptr);
    ListDump(nullptr);
    // l was the target of the move and the copy above, so a zero count shows they added nothing.
    EXPECT_EQ(l->ItemCount, 0);
}

TEST_F(ListTest, DumpPrintsPositionAndFirstWord)
{
    PushInts(l, {5, -12, 1000});
    // Empties the buffer first, or earlier output would land in the file.
    fflush(stdout);
    std::string path_s = ScratchTemplate("t_list_dumpXXXXXX"); char* path = &path_s[0];
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    ListDump(l);
    // Must come before descriptor 1 is restored, or the buffered dump would miss the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char buf[256] = {0};
    // Reads from offset 0 whatever the shared file position, which the dump has advanced; the
    // spare byte keeps buf terminated.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    unlink(path);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "  1) 5\n  2) -12\n  3) 1000\n");
}

}  // namespace
