// Tests of the memory pool: node accounting, first fit, block life cycle,
// resizing in place / sliding down / moving, foreign pointers and the report.
#include "scratch.h"
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "MemMgr.h"

namespace {

int NodeOf(const void *p)
{
    MemBlock *b = FindBlock(p);
    return b ? (int)(((const char *)p - b->pData) / MEM_NODE_SIZE) : -1;
}

int CountOf(const void *p)
{
    MemBlock *b = FindBlock(p);
    return b ? b->Nodes[NodeOf(p)].Count : -1;
}

int BlockCount()
{
    int n = 0;
    for (MemBlock *b = pMemB; b; b = b->pNext)
        n++;
    return n;
}

bool AllZero(const void *p, size_t n)
{
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (c[i])
            return false;
    return true;
}

// Runs fn with standard output captured into a string.
template <class F> std::string CaptureStdout(F fn)
{
    fflush(stdout);
    std::string path_s = ScratchTemplate("t_memmgr_outXXXXXX"); char* path = &path_s[0];
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return out;
}

// Every test starts and ends with an empty pool.
class MemMgrTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pMemB, nullptr); }
    void TearDown() override { EXPECT_EQ(pMemB, nullptr) << "allocations left behind"; }
};

TEST_F(MemMgrTest, RequestSizesRoundToNodes)
{
    struct { int n; int nodes; } cases[] = {{1, 1}, {31, 1}, {32, 2}, {63, 2}, {64, 3}, {1000, 32}};
    for (auto &c : cases) {
        void *p = GetMem(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(CountOf(p), c.nodes) << "n=" << c.n;
        EXPECT_TRUE(AllZero(p, (size_t)c.nodes * MEM_NODE_SIZE));
        MemBlock *b = FindBlock(p);
        EXPECT_EQ(b->FreeNodeCount, MEM_NODE_COUNT - c.nodes);
        EXPECT_EQ(b->MAT[NodeOf(p) + c.nodes], ' ');
        EXPECT_TRUE(TestMAT(b->MAT + NodeOf(p), 'U', c.nodes));
        PutMem(p);
    }
}

TEST_F(MemMgrTest, ZeroRequestMakesNoBlock)
{
    EXPECT_EQ(GetMem(0), nullptr);
    EXPECT_EQ(GetMem(-5), nullptr);
    EXPECT_EQ(pMemB, nullptr);
}

TEST_F(MemMgrTest, LargestSharedAndDedicatedRequests)
{
    char *small = (char *)GetMem(10);
    char *whole = (char *)GetMem(65535);      // needs all 2048 nodes: a new block
    ASSERT_NE(whole, nullptr);
    MemBlock *wb = FindBlock(whole);
    EXPECT_NE(wb, FindBlock(small));
    EXPECT_EQ(wb->Size, 65536);
    EXPECT_EQ(wb->Nodes[0].Count, 2048);
    EXPECT_EQ(wb->FreeNodeCount, 0);
    EXPECT_EQ(wb->pPrev, FindBlock(small));   // appended at the tail

    char *ded = (char *)GetMem(65536);
    MemBlock *db = FindBlock(ded);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->Size, 2 * 65536);
    EXPECT_EQ(db->UsedSize, 65536 + 32);
    EXPECT_EQ(db->FreeNodeCount, 0);
    EXPECT_EQ(ded, db->pData);
    EXPECT_TRUE(TestMAT(db->MAT, 'U', MEM_NODE_COUNT));
    EXPECT_TRUE(AllZero(ded, 65536));
    EXPECT_EQ(BlockCount(), 3);

    // Any pointer into a dedicated block gives the whole block back.
    PutMem(ded + 1000);
    EXPECT_EQ(BlockCount(), 2);
    PutMem(whole);
    PutMem(small);
}

TEST_F(MemMgrTest, FirstFitReusesTheFreedNode)
{
    char *a = (char *)GetMem(5), *b = (char *)GetMem(5), *c = (char *)GetMem(5);
    EXPECT_EQ(b, a + 32);
    EXPECT_EQ(c, a + 64);
    strcpy(b, "dirty");
    PutMem(b);
    char *d = (char *)GetMem(1);
    EXPECT_EQ(d, b);                      // the hole is reused
    EXPECT_TRUE(AllZero(d, 32));          // and handed out zeroed
    PutMem(d);
    char *e = (char *)GetMem(40);         // two nodes do not fit the hole
    EXPECT_EQ(e, c + 32);
    for (char *p : {a, c, e})
        PutMem(p);
}

// Holes around the 64-node word edges of the summary: each request of m
// nodes lands where a search of the MAT text for m spaces puts it.
TEST_F(MemMgrTest, FirstFitAcrossWordEdgesIsTheTextSearch)
{
    struct Case {
        std::vector<std::pair<int, int>> holes;   // (first node, nodes) given back
        std::vector<int> asks;                    // nodes asked for, in order
    };
    const std::vector<Case> cases = {
        {{{60, 8}, {200, 64}}, {8, 5, 64, 1}},               // tail+head, a whole word
        {{{63, 2}, {127, 66}, {500, 3}}, {2, 66, 3}},         // runs over one and two edges
        {{{10, 20}, {100, 100}, {1000, 300}}, {65, 64, 100, 200, 21}},
        {{{0, 64}, {64, 64}, {1984, 64}}, {128, 64, 1}},      // two words joined, the last word
        {{{1, 1}, {3, 1}, {1900, 148}}, {2, 148, 1, 1}},      // a run up to the block end
        {{{0, 2047}}, {2047, 1}},                             // all but the last node
    };
    for (size_t ci = 0; ci < cases.size(); ci++) {
        SCOPED_TRACE("case " + std::to_string(ci));
        std::vector<char *> node(MEM_NODE_COUNT, nullptr);
        for (int k = 0; k < MEM_NODE_COUNT; k++)
            node[k] = (char *)GetMem(MEM_NODE_SIZE - 1);
        ASSERT_EQ(BlockCount(), 1);
        MemBlock *b = pMemB;
        for (auto [from, count] : cases[ci].holes)
            for (int k = from; k < from + count; k++) {
                PutMem(node[k]);
                node[k] = nullptr;
            }
        std::vector<void *> got;
        for (int m : cases[ci].asks) {
            const char *at = strstr(b->MAT, std::string((size_t)m, MEM_FREE_CHAR).c_str());
            void *p = GetMem(m * MEM_NODE_SIZE - 1);
            ASSERT_NE(p, nullptr);
            if (at)
                EXPECT_EQ(NodeOf(p), (int)(at - b->MAT)) << m << " nodes";
            else
                EXPECT_NE(FindBlock(p), b) << m << " nodes";
            got.push_back(p);
        }
        for (void *p : got)
            PutMem(p);
        for (char *p : node)
            PutMem(p);
        EXPECT_EQ(pMemB, nullptr);
    }
}

TEST_F(MemMgrTest, BlockGoesAwayWithItsLastAllocation)
{
    std::vector<void *> v;
    for (int i = 0; i < 3; i++)
        v.push_back(GetMem(100));
    EXPECT_EQ(BlockCount(), 1);
    for (void *p : v)
        PutMem(p);
    EXPECT_EQ(pMemB, nullptr);
    void *again = GetMem(1);
    EXPECT_EQ(BlockCount(), 1);
    PutMem(again);
}

// An emptied block may be kept for the next new one: it leaves the chain
// all the same, a stale pointer into it is foreign, and what it hands out
// again is zero although its nodes held other bytes.
TEST_F(MemMgrTest, EmptiedBlockComesBackClean)
{
    for (int size : {MEM_NODE_SIZE - 1, 200, MEM_BLOCK_SIZE - 1}) {
        SCOPED_TRACE(size);
        std::vector<char *> v;
        for (int k = 0; k < MEM_NODE_COUNT && (v.empty() || BlockCount() == 1); k++) {
            char *p = (char *)GetMem(size);
            ASSERT_NE(p, nullptr);
            memset(p, 0xAB, (size_t)size + 1);
            v.push_back(p);
        }
        if (BlockCount() == 2) {            // the last one opened a second block
            PutMem(v.back());
            v.pop_back();
        }
        ASSERT_EQ(BlockCount(), 1);
        for (char *p : v)
            PutMem(p);
        EXPECT_EQ(pMemB, nullptr);
        EXPECT_EQ(FindBlock(v[0]), nullptr);
        PutMem(v[0]);                       // ignored
        std::vector<char *> w;
        for (size_t k = 0; k < v.size(); k++) {
            char *p = (char *)GetMem(size);
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(AllZero(p, (size_t)(size + 1 + MEM_NODE_SIZE - 1) / MEM_NODE_SIZE * MEM_NODE_SIZE));
            w.push_back(p);
        }
        MemBlock *b = pMemB;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->FreeNodeCount + (int)w.size() * ((size + MEM_NODE_SIZE) / MEM_NODE_SIZE), MEM_NODE_COUNT);
        for (char *p : w)
            PutMem(p);
    }
}

TEST_F(MemMgrTest, ForeignAndInnerPointersAreIgnored)
{
    char *p = (char *)GetMem(40);         // two nodes
    char stack[16];
    PutMem("a string literal");
    PutMem(stack);
    PutMem(nullptr);
    PutMem(p + 32);                       // second node of the allocation
    PutMem(p + 5);                        // inside the first node
    EXPECT_EQ(CountOf(p), 2);
    EXPECT_EQ(FindBlock(p)->FreeNodeCount, MEM_NODE_COUNT - 2);
    EXPECT_EQ(FindBlock(stack), nullptr);
    PutMem(p);
}

TEST_F(MemMgrTest, AdjustNullAndZero)
{
    char *p = (char *)AdjustMem(nullptr, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CountOf(p), 1);
    EXPECT_TRUE(AllZero(p, 32));
    EXPECT_EQ(AdjustMem(p, 0), nullptr);
    EXPECT_EQ(pMemB, nullptr);

    // A pointer the pool does not own: like GetMem, the buffer is untouched.
    char stack[8] = "keep";
    char *q = (char *)AdjustMem(stack, 10);
    EXPECT_NE(q, stack);
    EXPECT_NE(FindBlock(q), nullptr);
    EXPECT_STREQ(stack, "keep");
    PutMem(q);
}

TEST_F(MemMgrTest, AdjustGrowsInPlaceWithZeroedAddition)
{
    char *a = (char *)GetMem(10);
    char *junk = (char *)GetMem(60);      // nodes 1-2, made dirty, then freed
    char *guard = (char *)GetMem(100);    // nodes 3-6
    memset(junk, 0x5a, 64);
    PutMem(junk);
    strcpy(a, "contents");
    char *g = (char *)AdjustMem(a, 90);   // 3 nodes: grows over 1-2
    EXPECT_EQ(g, a);
    EXPECT_EQ(CountOf(a), 3);
    EXPECT_STREQ(a, "contents");
    EXPECT_TRUE(AllZero(a + 32, 64));
    EXPECT_EQ(CountOf(guard), 4);
    PutMem(a);
    PutMem(guard);
}

TEST_F(MemMgrTest, AdjustSlidesDownWhenOnlyTheFrontIsFree)
{
    char *a = (char *)GetMem(31);
    char *b = (char *)GetMem(31);
    char *c = (char *)GetMem(31);
    memset(a, 0x77, 32);
    PutMem(a);                            // node 0 free and dirty
    memset(b, 'b', 31);
    char *moved = (char *)AdjustMem(b, 63);   // 2 nodes: node 2 is used, node 0 free
    EXPECT_EQ(moved, b - 32);
    EXPECT_EQ(CountOf(moved), 2);
    EXPECT_EQ(memcmp(moved, std::string(31, 'b').data(), 31), 0);
    EXPECT_TRUE(AllZero(moved + 32, 32));     // added node cleared
    MemBlock *blk = FindBlock(moved);
    EXPECT_EQ(blk->Nodes[1].Count, 0);        // old entry cleared
    EXPECT_EQ(blk->Nodes[1].pAddr, nullptr);
    EXPECT_EQ(CountOf(c), 1);                 // the neighbour keeps its entry
    EXPECT_EQ(blk->FreeNodeCount, MEM_NODE_COUNT - 3);
    PutMem(moved);
    PutMem(c);
}

TEST_F(MemMgrTest, AdjustMovesWhenBothSidesAreUsed)
{
    char *a = (char *)GetMem(31);
    char *b = (char *)GetMem(31);
    char *c = (char *)GetMem(31);
    strcpy(b, "payload");
    char *moved = (char *)AdjustMem(b, 100);
    EXPECT_EQ(moved, c + 32);
    EXPECT_STREQ(moved, "payload");
    EXPECT_TRUE(AllZero(moved + 8, 128 - 8));
    EXPECT_EQ(FindBlock(a)->Nodes[1].Count, 0);   // old place given back
    EXPECT_EQ(CountOf(a), 1);
    EXPECT_EQ(CountOf(c), 1);
    for (char *p : {a, c, moved})
        PutMem(p);
}

TEST_F(MemMgrTest, AdjustShrinksAndClearsTheTail)
{
    char *a = (char *)GetMem(127);        // 4 nodes
    memset(a, 0x33, 128);
    MemBlock *b = FindBlock(a);
    EXPECT_EQ(AdjustMem(a, 20), a);
    EXPECT_EQ(CountOf(a), 1);
    EXPECT_EQ(b->FreeNodeCount, MEM_NODE_COUNT - 1);
    EXPECT_TRUE(TestMAT(b->MAT + 1, ' ', 3));
    EXPECT_TRUE(AllZero(a + 20, 108));    // the rest of its last node too
    EXPECT_EQ((unsigned char)a[19], 0x33);
    EXPECT_EQ(AdjustMem(a, 31), a);       // same node count: unchanged
    PutMem(a);
}

// Shrinking and growing again: every byte past the smaller size is zero,
// also those that were in the last node the shrink kept (shared and
// dedicated blocks, growing in place and by moving).
TEST_F(MemMgrTest, AdjustShrinkThenGrowGivesZeroedBytes)
{
    const struct { int size, shrink, grow; bool block; } cases[] = {
        {100, 60, 200, false},        // 4 nodes to 2, grows in place
        {100, 60, 100, false},        // back to the old size
        {100, 99, 100, false},        // same node count both times
        {70000, 60, 200, true},       // a dedicated block shrunk, grown in it
        {70000, 65600, 70000, true},  // stays dedicated
        {70000, 100, 300000, true},   // grows past the block: moves
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " -> " + std::to_string(c.shrink) + " -> " +
                     std::to_string(c.grow));
        char *blocker = c.block ? nullptr : (char *)GetMem(10);   // keeps the block alive
        char *p = (char *)GetMem(c.size);
        ASSERT_NE(p, nullptr);
        memset(p, 0x5a, (size_t)c.size);
        p = (char *)AdjustMem(p, c.shrink);
        ASSERT_NE(p, nullptr);
        p = (char *)AdjustMem(p, c.grow);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::count(p, p + c.shrink, (char)0x5a), c.shrink);
        EXPECT_TRUE(AllZero(p + c.shrink, (size_t)(c.grow - c.shrink)));
        PutMem(p);
        PutMem(blocker);
    }
}

TEST_F(MemMgrTest, AdjustDedicatedBlocks)
{
    char *p = (char *)GetMem(70000);
    MemBlock *b = FindBlock(p);
    memset(p, 0x11, 70000);
    EXPECT_EQ(AdjustMem(p, 100), p);      // stays in its block
    EXPECT_EQ(b->UsedSize, 128);
    EXPECT_TRUE(AllZero(p + 100, 70000 - 100));
    EXPECT_EQ((unsigned char)p[99], 0x11);

    char *q = (char *)AdjustMem(p, 200000);   // larger than the block: moves
    ASSERT_NE(q, nullptr);
    MemBlock *qb = FindBlock(q);
    EXPECT_EQ(qb->Size, 4 * 65536);
    EXPECT_EQ((unsigned char)q[99], 0x11);
    EXPECT_TRUE(AllZero(q + 100, 200000 - 100));
    EXPECT_EQ(BlockCount(), 1);               // the old block went back

    // A shared allocation growing past 64 KiB moves to a dedicated block.
    char *s = (char *)GetMem(10);
    strcpy(s, "small");
    char *big = (char *)AdjustMem(s, 100000);
    EXPECT_STREQ(big, "small");
    EXPECT_GT(FindBlock(big)->Size, 65536);
    PutMem(big);
    PutMem(q);
}

TEST_F(MemMgrTest, TestMATStopsAtTheEnd)
{
    const char *mat = "  U ";
    EXPECT_EQ(TestMAT(mat, ' ', 0), 1);
    EXPECT_EQ(TestMAT(mat, ' ', 2), 1);
    EXPECT_EQ(TestMAT(mat, ' ', 3), 0);
    EXPECT_EQ(TestMAT(mat + 3, ' ', 2), 0);   // the NUL ends the test
}

TEST_F(MemMgrTest, DumpOfAnEmptyPoolIsEmpty)
{
    EXPECT_EQ(CaptureStdout([] { DumpMem(); }), "");
}

TEST_F(MemMgrTest, DumpFormat)
{
    char *a = (char *)GetMem(40);
    strcpy(a, "hello");
    char *d = (char *)GetMem(70000);
    MemBlock *sb = FindBlock(a), *db = FindBlock(d);
    std::string out = CaptureStdout([] { DumpMem(); });

    char head[512];
    snprintf(head, sizeof head,
             "\n============ Block(%li) size(%li) Free(%i) Used(%i) FreeNodeCount(%i) SizeCnt(%i)"
             " <==(%li) (%li)==>\n\tBlock MAT:",
             (long)(intptr_t)sb, 65536L, 2046, 2, 2046, 2046, 0L, (long)(intptr_t)db);
    std::string expect = head;
    expect += "\n\tUU" + std::string(62, '_');
    for (int i = 1; i < 32; i++)
        expect += "\n\t" + std::string(64, '_');
    expect += "\n\n\tAllocated Nodes:\n";
    char line[256];
    snprintf(line, sizeof line,
             "\tMAT index(%6i) Memory Addr(%6li) nodes(%5i) size(%5i) Memory(%s)\n", 0,
             (long)(intptr_t)a, 2, 64, "hello");
    expect += line;
    expect += "\n";
    snprintf(head, sizeof head,
             "\n============ Dedicated Block(%li) size(%li) FreeNodeCount(%i) <==(%li) (%li)==>",
             (long)(intptr_t)db->pData, 131072L, 0, (long)(intptr_t)sb, 0L);
    expect += head;
    EXPECT_EQ(out, expect);
    PutMem(d);
    PutMem(a);
}

TEST_F(MemMgrTest, DumpNeverReadsPastAnAllocation)
{
    char *a = (char *)GetMem(31);
    memset(a, 'x', 32);                   // no NUL inside the allocation
    char *b = (char *)GetMem(31);
    memset(b, 'y', 32);
    std::string out = CaptureStdout([] { DumpMem(); });
    EXPECT_NE(out.find("Memory(" + std::string(32, 'x') + ")"), std::string::npos);
    PutMem(a);
    PutMem(b);
}

TEST_F(MemMgrTest, ManyBlocksInCreationOrder)
{
    std::vector<void *> v;
    for (int i = 0; i < 5; i++)
        v.push_back(GetMem(40000));      // 1251 nodes: one per block
    EXPECT_EQ(BlockCount(), 5);
    MemBlock *b = pMemB;
    for (int i = 0; i < 5; i++, b = b->pNext)
        EXPECT_EQ(FindBlock(v[i]), b);
    PutMem(v[2]);                         // from the middle of the chain
    EXPECT_EQ(BlockCount(), 4);
    PutMem(v[0]);                         // the head
    EXPECT_EQ(pMemB, FindBlock(v[1]));
    EXPECT_EQ(pMemB->pPrev, nullptr);
    PutMem(v[4]);                         // the tail
    EXPECT_EQ(FindBlock(v[3])->pNext, nullptr);
    PutMem(v[1]);
    PutMem(v[3]);
}


// An independent model of where the pool places things: shared blocks in
// chain order, each 2048 nodes of 32 bytes, used or free; a request of n
// bytes takes the smallest number of nodes holding n + 1 bytes, at the lowest
// free run of the first block that has one, else at the start of a new block
// at the tail; a block leaves the chain when its last allocation goes.
// AdjustMem keeps the place when it shrinks or the nodes behind are free,
// slides down when the nodes before are, and otherwise takes a new place
// (for the rounded size as its request) before giving the old one back.
struct PoolModel {
    struct Block {
        const char *base;
        std::vector<bool> used;
    };
    std::vector<Block> blocks;
    std::map<const char *, int> nodes;   // live allocation -> its node count

    static int Nodes(long n) { return (int)((n + 1 + 31) / 32); }
    Block *Of(const char *p, int *node)
    {
        *node = 0;
        for (Block &b : blocks)
            if (p >= b.base && p < b.base + 2048 * 32) {
                *node = (int)((p - b.base) / 32);
                return &b;
            }
        return nullptr;
    }
    static bool Free(const Block &b, int from, int count)
    {
        if (from < 0 || from + count > 2048)
            return false;
        for (int k = from; k < from + count; k++)
            if (b.used[k])
                return false;
        return true;
    }
    // The first fit of m nodes, or nullptr when only a new block holds it.
    const char *Fit(int m) const
    {
        for (const Block &b : blocks)
            for (int i = 0; i + m <= 2048; i++)
                if (Free(b, i, m))
                    return b.base + i * 32;
        return nullptr;
    }
    void Mark(const char *p, int m, bool used)
    {
        int i;
        Block *b = Of(p, &i);
        if (!b) {   // the first allocation of a new block lies at its start
            blocks.push_back({p, std::vector<bool>(2048, false)});
            b = &blocks.back();
            i = 0;
        }
        for (int k = i; k < i + m; k++)
            b->used[k] = used;
    }
    void Put(const char *p)
    {
        Mark(p, nodes[p], false);
        nodes.erase(p);
        for (size_t k = 0; k < blocks.size(); k++)
            if (std::find(blocks[k].used.begin(), blocks[k].used.end(), true) == blocks[k].used.end())
                blocks.erase(blocks.begin() + (long)k--);
    }
    void Take(const char *p, int m)
    {
        Mark(p, m, true);
        nodes[p] = m;
    }
    // Where AdjustMem(p, n) must put the allocation (nullptr: a new block).
    const char *Adjusted(const char *p, long n)
    {
        int i = 0, c = nodes[p], m = Nodes(n);
        Block *b = Of(p, &i);
        if (m <= c || Free(*b, i + c, m - c))
            return p;
        if (Free(*b, i - (m - c), m - c))
            return p - (m - c) * 32;
        return Fit(Nodes(m * 32L));
    }
};

void ExpectPlaced(const void *got, const char *want, int step)
{
    if (want)
        ASSERT_EQ(got, want) << "step " << step;
    else {   // a new block at the tail, the allocation at its start
        ASSERT_NE(FindBlock(got), nullptr) << "step " << step;
        ASSERT_EQ(FindBlock(got)->pData, got) << "step " << step;
        ASSERT_EQ(FindBlock(got)->pNext, nullptr) << "step " << step;
    }
}

// On a long random trace of allocations, resizes and releases, every
// allocation lands where the model puts it.
TEST_F(MemMgrTest, PlacementIsTheFirstFitOfTheTables)
{
    unsigned seed = 7;
    auto rnd = [&seed]() { seed = seed * 1103515245u + 12345u; return (seed >> 8) & 0xffffff; };
    std::vector<void *> live(600, nullptr);
    PoolModel model;
    int moved = 0, slid = 0, newBlocks = 0;
    for (int step = 0; step < 60000; step++) {
        int slot = (int)(rnd() % live.size());
        const char *old = (const char *)live[slot];
        if (live[slot] && rnd() % 4 == 0) {
            int n = 1 + (int)(rnd() % 900);
            const char *want = model.Adjusted(old, n);
            int m = PoolModel::Nodes(n), c = model.nodes[old];
            live[slot] = AdjustMem(live[slot], n);
            ASSERT_NE(live[slot], nullptr);
            ExpectPlaced(live[slot], want, step);
            const char *now = (const char *)live[slot];
            if (now == old) {
                model.Mark(old, c, false);
                model.Take(old, m);
            } else if (now == old - (m - c) * 32) {
                slid++;
                model.Mark(old, c, false);
                model.nodes.erase(old);
                model.Take(now, m);
            } else {
                moved++;
                newBlocks += want == nullptr;
                model.Take(now, PoolModel::Nodes(m * 32L));
                model.Put(old);
            }
        } else if (live[slot]) {
            PutMem(live[slot]);
            model.Put(old);
            live[slot] = nullptr;
        } else {
            int n = 1 + (int)(rnd() % (rnd() % 16 == 0 ? 9000 : 600));
            const char *want = model.Fit(PoolModel::Nodes(n));
            live[slot] = GetMem(n);
            ASSERT_NE(live[slot], nullptr);
            ExpectPlaced(live[slot], want, step);
            newBlocks += want == nullptr;
            model.Take((const char *)live[slot], PoolModel::Nodes(n));
        }
    }
    // the trace took every road
    EXPECT_GT(moved, 0);
    EXPECT_GT(slid, 0);
    EXPECT_GT(newBlocks, 1);
    for (void *p : live)
        PutMem(p);
}

// The same model made fast enough for large pools: each block's tables as a
// text of ' ' and 'U' searched as a substring, blocks found by address.
struct BigPoolModel {
    struct Block {
        std::string mat = std::string(2048, ' ');
        int free = 2048;
    };
    std::vector<const char *> order;        // block bases in chain order
    std::map<const char *, Block> blocks;   // by base
    std::map<const char *, int> nodes;      // live allocation -> node count

    Block *Of(const char *p, const char **base)
    {
        auto it = blocks.upper_bound(p);
        if (it == blocks.begin())
            return nullptr;
        --it;
        if (p >= it->first + 2048 * 32)
            return nullptr;
        *base = it->first;
        return &it->second;
    }
    const char *Fit(int m)
    {
        std::string want(m, ' ');
        for (const char *base : order) {
            Block &b = blocks[base];
            if (b.free < m)
                continue;
            size_t at = b.mat.find(want);
            if (at != std::string::npos)
                return base + at * 32;
        }
        return nullptr;
    }
    void Take(const char *p, int m)
    {
        const char *base = nullptr;
        Block *b = Of(p, &base);
        if (!b) {
            base = p;
            order.push_back(p);
            b = &blocks[p];
        }
        int i = (int)((p - base) / 32);
        for (int k = i; k < i + m; k++)
            b->mat[k] = 'U';
        b->free -= m;
        nodes[p] = m;
    }
    void Put(const char *p)
    {
        const char *base = nullptr;
        Block *b = Of(p, &base);
        int i = (int)((p - base) / 32), m = nodes[p];
        for (int k = i; k < i + m; k++)
            b->mat[k] = ' ';
        b->free += m;
        nodes.erase(p);
        if (b->free == 2048) {
            blocks.erase(base);
            order.erase(std::find(order.begin(), order.end(), base));
        }
    }
};

// With a hundred thousand allocations live at once (hundreds of blocks),
// every allocation still lands at the first fit in chain order.
TEST_F(MemMgrTest, PlacementWithAHundredThousandLiveAllocations)
{
    unsigned seed = 11;
    auto rnd = [&seed]() { seed = seed * 1103515245u + 12345u; return (seed >> 8) & 0xffffff; };
    std::vector<void *> live(100000, nullptr);
    BigPoolModel model;
    size_t most = 0, mostBlocks = 0;
    for (int step = 0; step < 400000; step++) {
        /* First fill every slot, then give back and take at random. */
        int slot = step < 100000 ? step : (int)(rnd() % live.size());
        if (!live[slot]) {
            int n = 1 + (int)(rnd() % (rnd() % 64 == 0 ? 6000 : 160));
            const char *want = model.Fit(PoolModel::Nodes(n));
            live[slot] = GetMem(n);
            ASSERT_NE(live[slot], nullptr);
            ExpectPlaced(live[slot], want, step);
            model.Take((const char *)live[slot], PoolModel::Nodes(n));
        } else if (live[slot]) {
            PutMem(live[slot]);
            model.Put((const char *)live[slot]);
            live[slot] = nullptr;
        }
        most = std::max(most, model.nodes.size());
        mostBlocks = std::max(mostBlocks, model.order.size());
    }
    EXPECT_EQ(100000u, most);
    EXPECT_GT(mostBlocks, 150u);
    size_t onChain = 0;
    for (MemBlock *b = pMemB; b; b = b->pNext)
        onChain++;
    EXPECT_EQ(model.order.size(), onChain);
    for (void *p : live)
        PutMem(p);
}

// The chain grows past the number of blocks from which the pool keeps its
// tree, shrinks below it and grows again: every allocation lands at the
// first fit in chain order throughout, with the tree and without it.
TEST_F(MemMgrTest, PlacementAcrossTheTreesOnAndOff)
{
    unsigned seed = 5;
    auto rnd = [&seed]() { seed = seed * 1103515245u + 12345u; return (seed >> 8) & 0xffffff; };
    std::vector<void *> live(30000, nullptr);
    BigPoolModel model;
    std::vector<size_t> blocks;
    int step = 0;
    auto take = [&](int slot) {
        int n = 1 + (int)(rnd() % 250);
        const char *at = model.Fit(PoolModel::Nodes(n));
        live[slot] = GetMem(n);
        ASSERT_NE(live[slot], nullptr);
        ExpectPlaced(live[slot], at, step++);
        model.Take((const char *)live[slot], PoolModel::Nodes(n));
    };
    auto give = [&](int slot) {
        PutMem(live[slot]);
        model.Put((const char *)live[slot]);
        live[slot] = nullptr;
        step++;
    };
    const int n = (int)live.size();
    for (int phase = 0; phase < 3; phase++) {
        if (phase == 1) {
            /* drain from the last slot down to a tenth, taking now and then
               in the first tenth */
            for (int slot = n - 1; slot >= n / 10; slot--) {
                if (live[slot])
                    give(slot);
                int low = (int)(rnd() % (n / 10));
                if (rnd() % 8 == 0 && !live[low])
                    take(low);
                else if (rnd() % 8 == 0 && live[low])
                    give(low);
            }
        } else {
            /* fill every slot, giving back one now and then */
            for (int slot = 0; slot < n; slot++) {
                if (!live[slot])
                    take(slot);
                int any = (int)(rnd() % n);
                if (rnd() % 16 == 0 && live[any])
                    give(any);
            }
        }
        blocks.push_back(model.order.size());
    }
    EXPECT_GT(blocks[0], 40u);
    EXPECT_LT(blocks[1], 16u);
    EXPECT_GT(blocks[2], 40u);
    for (void *p : live)
        PutMem(p);
}

}  // namespace
