/*
 * MemMgr.cpp - the process-wide memory pool.
 *
 * Shared blocks hold 2048 nodes of 32 bytes; the MAT of a block is a text of
 * one character per node (' ' free, 'U' used) and allocation is a first-fit
 * substring search of it.  Requests whose rounded size exceeds 65536 bytes
 * get a dedicated block.  No bookkeeping lives inside the data areas.
 *
 * Two indexes keep the cost of an operation independent of the length of
 * the chain, both in anonymous mappings of their own:
 *   - the shared blocks have slots in chain order (a new block takes the
 *     next slot; slots are renumbered in chain order when they run out),
 *     and a max tree over the slots holds each block's longest free run:
 *     the first block of the chain that can take m nodes is found from the
 *     root in O(log blocks), which is exactly where the walk of the chain
 *     would stop;
 *   - an address table with one entry per 64 KiB of address space that a
 *     data area touches (at most two areas share one) finds the block of a
 *     pointer in constant time.
 */
#include "MemMgr.h"
#include "utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* With KAVEL_POOL_POISON (the fuzzing build) AddressSanitizer is told which
   bytes of the pool are handed out: free nodes, given-back allocations and
   the rounding slack behind the n + 1 bytes of a request are poisoned, so
   that a read or write past an allocation is reported as it is for malloc. */
#if defined(KAVEL_POOL_POISON)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (size_t)(n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (size_t)(n))
#else
#define POOL_POISON(p, n)   ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

MemBlock *pMemB = NULL;
int MemId = -1;
static char szOutOfMem[] = "Unable to allocate memory";
char *OutOfMem = szOutOfMem;

static void RunInitFree(MemRunTree *t);
static void IndexAdd(MemBlock *b);
static void IndexRemove(MemBlock *b);
static void IndexUpdate(MemBlock *b);
static int  IndexFirstFit(int m);
static MemBlock *IndexSlotBlock(int slot);
static void AddrAdd(MemBlock *b);
static void AddrRemove(MemBlock *b);
static MemBlock *AddrFind(const char *c, int *known);

/* Tail of the chain, so that appending does not walk it. */
static MemBlock *pMemTail = NULL;

/* Set by MapBlock: 1 when the last area came from the heap. */
static int flLastMapHeap = 0;

/* Rounded size of a request: smallest multiple of 32 at least n + 1. */
static long long RoundSize(long long n)
{
    return ((n + 1 + MEM_NODE_SIZE - 1) / MEM_NODE_SIZE) * MEM_NODE_SIZE;
}

/* Length actually mapped for an area of `bytes`. */
static size_t MapLength(int bytes)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    return (size_t)(bytes / page + 1) * (size_t)page;
}

void *MapBlock(int bytes)
{
    if (bytes < 0)
        return NULL;
    size_t len = MapLength(bytes);

    flLastMapHeap = 0;
    if (MemId == -1) {
        MemId = open("/dev/zero", O_RDWR);
        if (MemId == -1) {
            /* No /dev/zero: take the area from the heap, zero-filled. */
            flLastMapHeap = 1;
            return calloc(1, len);
        }
    }
    void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, MemId, 0);
    if (p == MAP_FAILED)
        return NULL;
#ifdef MADV_HUGEPAGE
    /* A dedicated area of 2 MB or more (a loaded database image, its key
       table) is read at random: large pages save most of its TLB misses.
       Such an area is zero-filled whole when handed out, so they cost no
       memory.  Only a hint: where the system has none, nothing changes. */
    if (len >= ((size_t)2 << 20))
        (void)madvise(p, len, MADV_HUGEPAGE);
#endif
    return p;
}

/* Returns an area obtained with MapBlock the way it was obtained. */
static void UnmapArea(void *p, int bytes, int heap)
{
    if (!p)
        return;
    POOL_UNPOISON(p, MapLength(bytes));
    if (heap)
        free(p);
    else
        munmap(p, MapLength(bytes));
}

void PushBlock(MemBlock *block)
{
    if (!block)
        return;
    block->pNext = NULL;
    if (!pMemB) {
        block->pPrev = NULL;
        pMemB = pMemTail = block;
        return;
    }
    MemBlock *tail = pMemTail && !pMemTail->pNext ? pMemTail : pMemB;
    while (tail->pNext)
        tail = tail->pNext;
    tail->pNext = block;
    block->pPrev = tail;
    pMemTail = block;
}

void PopBlock(MemBlock *block)
{
    if (!block)
        return;
    if (block == pMemTail)
        pMemTail = block->pPrev;
    if (block == pMemB) {
        pMemB = block->pNext;
        if (pMemB)
            pMemB->pPrev = NULL;
    } else {
        if (block->pPrev)
            block->pPrev->pNext = block->pNext;
        if (block->pNext)
            block->pNext->pPrev = block->pPrev;
    }
    block->pNext = block->pPrev = NULL;
}

/* Makes the pages of a small area present in one call rather than one
   trap per page at first use (a shared block is made because its nodes
   are wanted).  Only a hint: where the system cannot, the pages come
   when they are used. */
static void Prefault(void *p, size_t len)
{
#ifdef MADV_POPULATE_WRITE
    (void)madvise(p, len, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)len;
#endif
}

/* The data area of a block: MapBlock's area, for a shared block placed at
   a multiple of 65536 (the spare part of a larger mapping given back), so
   that a pointer's node follows from its low bits while its block record
   is still being read. */
static void *MapData(int bytes)
{
    if (bytes != MEM_BLOCK_SIZE)
        return MapBlock(bytes);
    char *p = (char *)MapBlock(bytes + MEM_BLOCK_SIZE);
    if (!p || flLastMapHeap)
        return p;
    size_t total = MapLength(bytes + MEM_BLOCK_SIZE), len = MapLength(bytes);
    char *aligned = (char *)(((uintptr_t)p + MEM_BLOCK_SIZE - 1) & ~(uintptr_t)(MEM_BLOCK_SIZE - 1));
    size_t head = (size_t)(aligned - p);
    if (head)
        munmap(p, head);
    if (total - head > len)
        munmap(aligned + len, total - head - len);
    Prefault(aligned, len);
    return aligned;
}

/* Emptied shared blocks kept for the next new block, linked by pNext, off
   the chain and out of both indexes.  Their memory is given back to the
   system lazily (MADV_FREE: the system takes the pages when it needs them,
   they read as zero then); what stays is the record's first and last pages
   and the mapping.  A kept block is in the state of a fresh one: every node
   entry zero, the MAT all spaces; its data area holds old bytes, which is
   harmless because every byte the pool hands out is cleared at that moment. */
#define SPARE_MAX 256
static MemBlock *pSpare = NULL;
static int SpareCount = 0;

/* Gives the pages of [p, p + len) that lie whole inside it back lazily. */
static void LazyFree(void *p, size_t len)
{
#ifdef MADV_FREE
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    uintptr_t from = ((uintptr_t)p + (uintptr_t)page - 1) & ~(uintptr_t)(page - 1);
    uintptr_t to = ((uintptr_t)p + len) & ~(uintptr_t)(page - 1);
    if (to > from)
        (void)madvise((void *)from, to - from, MADV_FREE);
#else
    (void)p;
    (void)len;
#endif
}

/* Keeps an emptied shared block for reuse; 0 when it is not kept (the
   caller gives it back to the system). */
static int KeepSpare(MemBlock *b)
{
    if (SpareCount >= SPARE_MAX || b->flHeap || b->Size != MEM_BLOCK_SIZE ||
        b->FreeNodeCount != MEM_NODE_COUNT)
        return 0;
    IndexRemove(b);
    AddrRemove(b);
    PopBlock(b);
    LazyFree(b->pData, MEM_BLOCK_SIZE);
    LazyFree(b->Nodes, sizeof b->Nodes);
    b->pNext = pSpare;
    pSpare = b;
    SpareCount++;
    return 1;
}

/* A kept block made new again, at the tail of the chain; NULL when none. */
static MemBlock *TakeSpare(void)
{
    MemBlock *b = pSpare;
    if (!b)
        return NULL;
    pSpare = b->pNext;
    SpareCount--;
    b->pNext = NULL;
    RunInitFree(&b->Runs);
    b->Size = MEM_BLOCK_SIZE;
    b->UsedSize = 0;
    b->FreeNodeCount = MEM_NODE_COUNT;
    b->Slot = -1;
    b->LongFree = MEM_NODE_COUNT;
    PushBlock(b);
    POOL_POISON(b->pData, MEM_BLOCK_SIZE);
    AddrAdd(b);
    IndexAdd(b);
    return b;
}

MemBlock *GetNewBlock(int bytes)
{
    if (bytes < MEM_BLOCK_SIZE)
        bytes = MEM_BLOCK_SIZE;
    if (bytes == MEM_BLOCK_SIZE && pSpare)
        return TakeSpare();

    MemBlock *block = (MemBlock *)MapBlock((int)sizeof(MemBlock));
    int blockHeap = flLastMapHeap;
    if (block && !blockHeap && bytes == MEM_BLOCK_SIZE)
        Prefault(block, sizeof(MemBlock));
    char *data = block ? (char *)MapData(bytes) : NULL;
    int dataHeap = flLastMapHeap;

    if (!block || !data) {
        /* Give back whatever was obtained; the chain stays unchanged. */
        if (block)
            UnmapArea(block, (int)sizeof(MemBlock), blockHeap);
        if (data)
            UnmapArea(data, bytes, dataHeap);
        fprintf(stderr, "ERROR: %s\n", OutOfMem);
        return NULL;
    }

    /* The record's area is zero already (/dev/zero or calloc). */
    memset(block->MAT, MEM_FREE_CHAR, MEM_NODE_COUNT);
    block->MAT[MEM_NODE_COUNT] = '\0';
    RunInitFree(&block->Runs);
    block->flHeap = (char)((blockHeap ? 1 : 0) | (dataHeap ? 2 : 0));
    PushBlock(block);
    block->Size = bytes;
    block->pData = data;
    block->FreeNodeCount = MEM_NODE_COUNT;
    block->Slot = -1;
    block->LongFree = MEM_NODE_COUNT;
    POOL_POISON(data, bytes);
    AddrAdd(block);
    if (bytes == MEM_BLOCK_SIZE)
        IndexAdd(block);
    return block;
}

MemBlock *FindBlock(const void *p)
{
    if (!p)
        return NULL;
    const char *c = (const char *)p;
    int known;
    MemBlock *found = AddrFind(c, &known);
    if (known)
        return found;
    for (MemBlock *b = pMemB; b; b = b->pNext) {
        if (c >= b->pData && c < b->pData + b->Size)
            return b;
    }
    return NULL;
}

void FreeBlock(MemBlock *block)
{
    if (!block)
        return;
    IndexRemove(block);
    AddrRemove(block);
    PopBlock(block);
    int heap = block->flHeap;
    UnmapArea(block->pData, block->Size, heap & 2);
    UnmapArea(block, (int)sizeof(MemBlock), heap & 1);
}

int TestMAT(const char *from, char c, int count)
{
    for (int i = 0; i < count; i++) {
        if (from[i] != c)
            return 0;    /* the terminating NUL also ends the test */
    }
    return 1;
}

/* ---- free-run tree ---------------------------------------------------- */

/* Longest run of set bits in w, in a fixed number of steps and without
   branches on the bits: p[k] marks the starts of runs of at least 2^k set
   bits (the levels are nested, so k, the highest level not empty, is their
   count less one); from 2^k the length is completed bit by bit downwards.
   A step above k finds nothing: p[k] & (p[k] >> 2^k) is p[k + 1], empty. */
static inline int LongestRun(uint64_t w)
{
    if (w == ~0ULL)
        return 64;
    uint64_t p[6];
    p[0] = w;
    p[1] = p[0] & (p[0] >> 1);
    p[2] = p[1] & (p[1] >> 2);
    p[3] = p[2] & (p[2] >> 4);
    p[4] = p[3] & (p[3] >> 8);
    p[5] = p[4] & (p[4] >> 16);
    if (!w)
        return 0;
    int k = (p[1] != 0) + (p[2] != 0) + (p[3] != 0) + (p[4] != 0) + (p[5] != 0);
    int len = 1 << k;
    uint64_t cur = p[k];
    for (int j = 4; j >= 0; j--) {
        uint64_t t = cur & (p[j] >> len);
        int ok = t != 0;
        cur = ok ? t : cur;
        len += ok << j;
    }
    return len;
}

static inline int FreeHead(uint64_t w) { return w == ~0ULL ? 64 : __builtin_ctzll(~w); }
static inline int FreeTail(uint64_t w) { return w == ~0ULL ? 64 : __builtin_clzll(~w); }

/* Length of the run of set bits of w through bits from..to (counted as
   set).  The bits above `to` are shifted down to bit 0 and those below
   `from` up to bit 63, each with a stop bit standing for the word's edge. */
static inline int RunAround(uint64_t w, int from, int to)
{
    uint64_t above = (~w >> to >> 1) | (1ULL << (63 - to));
    uint64_t below = (~w << (63 - from) << 1) | (1ULL << (63 - from));
    return __builtin_clzll(below) + (to - from + 1) + __builtin_ctzll(above);
}

/* Bits lo..hi of a word (0 <= lo <= hi <= 63). */
static inline uint64_t BitSpan(int lo, int hi)
{
    return (~0ULL >> (63 - hi)) & (~0ULL << lo);
}

/* Recomputes Reach of word j from the words as they are. */
static inline void RunReach(MemRunTree *t, int j)
{
    int reach = t->Best[j];
    if (j + 1 < MEM_RUN_WORDS) {
        int tail = FreeTail(t->Free[j]);
        if (tail > 0) {
            int cross = tail + FreeHead(t->Free[j + 1]);
            if (cross > reach)
                reach = cross;
        }
    }
    t->Reach[j] = (uint8_t)(reach > 64 ? 64 : reach);
}

/* A summary of 2048 free nodes. */
static void RunInitFree(MemRunTree *t)
{
    for (int j = 0; j < MEM_RUN_WORDS; j++) {
        t->Free[j] = ~0ULL;
        t->Best[j] = 64;
        t->Reach[j] = 64;
    }
}

static int LongestFree(const MemRunTree *t);

/* Length of the run of free nodes that holds nodes i to end (all free). */
static int RunThrough(const MemRunTree *t, int i, int end)
{
    int left = 0, right = 0;
    int j = i / 64, bit = i % 64;
    uint64_t usedBelow = bit ? ~t->Free[j] & ((1ULL << bit) - 1) : 0;
    if (usedBelow) {
        left = bit - 1 - (63 - __builtin_clzll(usedBelow));
    } else {
        left = bit;
        while (j-- > 0) {
            if (t->Free[j] != ~0ULL) {
                left += FreeTail(t->Free[j]);
                break;
            }
            left += 64;
        }
    }
    j = end / 64;
    bit = end % 64;
    uint64_t usedAbove = bit < 63 ? ~t->Free[j] & ~((2ULL << bit) - 1) : 0;
    if (usedAbove) {
        right = __builtin_ctzll(usedAbove) - bit - 1;
    } else {
        right = 63 - bit;
        while (++j < MEM_RUN_WORDS) {
            if (t->Free[j] != ~0ULL) {
                right += FreeHead(t->Free[j]);
                break;
            }
            right += 64;
        }
    }
    return left + (end - i + 1) + right;
}

/* Sets MAT characters i to i + count - 1 to c, and the summary with them. */
static void MarkNodes(MemBlock *b, int i, int count, char c)
{
    if (count <= 0)
        return;
    memset(b->MAT + i, c, (size_t)count);
    MemRunTree *t = &b->Runs;
    int end = i + count - 1;
    int first = i / 64, last = end / 64;
    if (c == MEM_FREE_CHAR) {
        /* Freed nodes may make a new longest run. */
        for (int j = first; j <= last; j++) {
            int from = j == first ? i % 64 : 0, to = j == last ? end % 64 : 63;
            uint64_t after = t->Free[j] | BitSpan(from, to);
            t->Free[j] = after;
            int len = RunAround(after, from, to);
            if (len > t->Best[j])
                t->Best[j] = (uint8_t)len;
        }
    } else {
        /* Taken nodes matter only when their run was the longest. */
        for (int j = first; j <= last; j++) {
            int from = j == first ? i % 64 : 0, to = j == last ? end % 64 : 63;
            uint64_t before = t->Free[j];
            uint64_t after = before & ~BitSpan(from, to);
            t->Free[j] = after;
            if (RunAround(before, from, to) >= t->Best[j])
                t->Best[j] = (uint8_t)LongestRun(after);
        }
    }
    /* Reach of a word depends on the head of the next one too. */
    int oldMax = 0, newMax = 0;
    for (int j = first > 0 ? first - 1 : 0; j <= last; j++) {
        oldMax = t->Reach[j] > oldMax ? t->Reach[j] : oldMax;
        RunReach(t, j);
        newMax = t->Reach[j] > newMax ? t->Reach[j] : newMax;
    }
    /* LongFree is the block's longest free run: exact while it is below
       64 (the largest Reach then is that run), else a bound from above that
       freed nodes raise to the run they join and taken ones leave as it is;
       a search that trusts it in vain counts it again (GetMem).  The words
       not touched keep their Reach, so the largest Reach is looked for
       over all words only when taken nodes may have lowered it. */
    if (b->LongFree < 64) {
        int reach = b->LongFree;
        if (c == MEM_FREE_CHAR) {
            reach = newMax > reach ? newMax : reach;
        } else if (oldMax >= reach) {
            uint8_t most = 0;
            for (int j = 0; j < MEM_RUN_WORDS; j++)
                most = t->Reach[j] > most ? t->Reach[j] : most;   /* bytes: one vector max */
            reach = most;
        }
        b->LongFree = reach < 64 ? reach : RunThrough(t, i, end);
    } else if (c == MEM_FREE_CHAR && newMax >= 64) {
        int run = RunThrough(t, i, end);
        if (run > b->LongFree)
            b->LongFree = run;
    }
    IndexUpdate(b);
}

/* Longest run of free nodes of a block, across its words. */
static int LongestFree(const MemRunTree *t)
{
    int best = 0, run = 0;
    for (int j = 0; j < MEM_RUN_WORDS; j++) {
        uint64_t w = t->Free[j];
        if (w == ~0ULL) {
            run += 64;
            continue;
        }
        int head = run + FreeHead(w);
        if (head > best)
            best = head;
        if (t->Best[j] > best)
            best = t->Best[j];
        run = FreeTail(w);
    }
    return run > best ? run : best;
}

/* ---- the indexes over the chain --------------------------------------- */

/* An anonymous mapping of n zero bytes, NULL when none can be had. */
static void *MapZero(size_t n)
{
    void *p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

/* Slots of the shared blocks, in chain order, and the max tree of their
   bounds of the longest free run (LongFree): Tree[1] is the root,
   Tree[SlotCap + s] slot s. */
static MemBlock **SlotBlock = NULL;
static uint16_t *Tree = NULL;
static int SlotCap = 0;      /* a power of two, 0 before the first block */
static int SlotUsed = 0;     /* slots handed out (some may be empty again) */
static int SlotLive = 0;     /* shared blocks on the chain */
static int IndexBroken = 0;  /* no memory for the index: walk the chain */
/* The tree pays only over many blocks: below INDEX_FROM shared blocks
   GetMem walks the chain (with the blocks' bounds) and nothing keeps the
   tree; from INDEX_FROM on it is built and kept, and given up again below
   half of that. */
#define INDEX_FROM 32
static int IndexOn = 0;

static void TreeSet(int slot, int value)
{
    int k = SlotCap + slot;
    if (Tree[k] == value)
        return;
    Tree[k] = (uint16_t)value;
    for (k >>= 1; k >= 1; k >>= 1) {
        uint16_t v = Tree[2 * k] > Tree[2 * k + 1] ? Tree[2 * k] : Tree[2 * k + 1];
        if (Tree[k] == v)
            break;
        Tree[k] = v;
    }
}

/* Gives the shared blocks of the chain fresh slots 0, 1, ... in chain
   order, in tables of cap slots; 0 when memory is short. */
static int Renumber(int cap)
{
    MemBlock **slots = (MemBlock **)MapZero((size_t)cap * sizeof(MemBlock *));
    uint16_t *tree = (uint16_t *)MapZero((size_t)cap * 2 * sizeof(uint16_t));
    if (!slots || !tree) {
        if (slots)
            munmap(slots, (size_t)cap * sizeof(MemBlock *));
        if (tree)
            munmap(tree, (size_t)cap * 2 * sizeof(uint16_t));
        return 0;
    }
    if (SlotBlock)
        munmap(SlotBlock, (size_t)SlotCap * sizeof(MemBlock *));
    if (Tree)
        munmap(Tree, (size_t)SlotCap * 2 * sizeof(uint16_t));
    SlotBlock = slots;
    Tree = tree;
    SlotCap = cap;
    SlotUsed = 0;
    for (MemBlock *b = pMemB; b; b = b->pNext) {
        if (b->Size != MEM_BLOCK_SIZE || b->Slot == -2)
            continue;
        b->Slot = SlotUsed;
        SlotBlock[SlotUsed] = b;
        Tree[SlotCap + SlotUsed] = (uint16_t)b->LongFree;
        SlotUsed++;
    }
    for (int k = SlotCap - 1; k >= 1; k--)
        Tree[k] = Tree[2 * k] > Tree[2 * k + 1] ? Tree[2 * k] : Tree[2 * k + 1];
    return 1;
}

/* A new shared block, already at the tail of the chain: the next slot. */
static void IndexAdd(MemBlock *b)
{
    SlotLive++;
    if (IndexBroken)
        return;
    if (!IndexOn) {
        if (SlotLive < INDEX_FROM)
            return;
        int cap = 64;
        while (cap < 2 * SlotLive)
            cap *= 2;
        if (!Renumber(cap))
            IndexBroken = 1;
        IndexOn = 1;
        return;
    }
    if (SlotUsed == SlotCap) {
        /* Full: renumber in place when half the slots are empty, else
           double (the new block is on the chain and gets its slot). */
        int cap = SlotCap == 0 ? 64 : SlotLive <= SlotCap / 2 ? SlotCap : SlotCap * 2;
        if (!Renumber(cap))
            IndexBroken = 1;
        return;
    }
    b->Slot = SlotUsed;
    SlotBlock[SlotUsed] = b;
    TreeSet(SlotUsed, b->LongFree);
    SlotUsed++;
}

static void IndexRemove(MemBlock *b)
{
    if (b->Size != MEM_BLOCK_SIZE)
        return;
    SlotLive--;
    if (IndexOn && b->Slot >= 0 && !IndexBroken) {
        SlotBlock[b->Slot] = NULL;
        TreeSet(b->Slot, 0);
    }
    b->Slot = -2;
    if (IndexOn && SlotLive < INDEX_FROM / 2)
        IndexOn = 0;   /* the slots go stale; a new start renumbers */
}

static inline void IndexUpdate(MemBlock *b)
{
    if (IndexOn && b->Slot >= 0 && !IndexBroken)
        TreeSet(b->Slot, b->LongFree);
}

/* First slot (in chain order) whose block has a free run of m nodes, or
   -1; -2 when the index cannot tell (the caller walks the chain). */
static int IndexFirstFit(int m)
{
    if (IndexBroken || !IndexOn)
        return -2;
    if (SlotCap == 0 || Tree[1] < m)
        return -1;
    int k = 1;
    while (k < SlotCap)
        k = Tree[2 * k] >= m ? 2 * k : 2 * k + 1;
    return k - SlotCap;
}

static MemBlock *IndexSlotBlock(int slot) { return SlotBlock[slot]; }

/* Address table: for each 64 KiB of address space (bits 16 to 46 of an
   address; a first level of 2^15 pointers to second levels of 2^16
   entries) the at most two data areas that touch it. */
#define ADDR_TOP_BITS 15
#define ADDR_LOW_BITS 16
struct AddrEntry {
    MemBlock *b[2];
};
static AddrEntry *AddrTop[1u << ADDR_TOP_BITS];
static int AddrBroken = 0;   /* an area could not be entered: FindBlock walks */

static AddrEntry *AddrSlot(uintptr_t chunk, int make)
{
    uintptr_t top = chunk >> ADDR_LOW_BITS;
    if (top >= (1u << ADDR_TOP_BITS))
        return NULL;
    if (!AddrTop[top]) {
        if (!make)
            return NULL;
        AddrTop[top] = (AddrEntry *)MapZero(sizeof(AddrEntry) << ADDR_LOW_BITS);
        if (!AddrTop[top])
            return NULL;
    }
    return &AddrTop[top][chunk & ((1u << ADDR_LOW_BITS) - 1)];
}

static void AddrAdd(MemBlock *b)
{
    uintptr_t first = (uintptr_t)b->pData >> 16, last = ((uintptr_t)b->pData + (uintptr_t)b->Size - 1) >> 16;
    for (uintptr_t c = first; c <= last; c++) {
        AddrEntry *e = AddrSlot(c, 1);
        if (!e || (e->b[0] && e->b[1])) {
            AddrBroken = 1;
            return;
        }
        e->b[e->b[0] ? 1 : 0] = b;
    }
}

static void AddrRemove(MemBlock *b)
{
    uintptr_t first = (uintptr_t)b->pData >> 16, last = ((uintptr_t)b->pData + (uintptr_t)b->Size - 1) >> 16;
    for (uintptr_t c = first; c <= last; c++) {
        AddrEntry *e = AddrSlot(c, 0);
        if (!e)
            continue;
        if (e->b[0] == b) {
            e->b[0] = e->b[1];
            e->b[1] = NULL;
        } else if (e->b[1] == b) {
            e->b[1] = NULL;
        }
    }
}

/* The block whose data area holds c; *known 0 when the table cannot tell. */
static MemBlock *AddrFind(const char *c, int *known)
{
    *known = !AddrBroken;
    if (AddrBroken)
        return NULL;
    AddrEntry *e = AddrSlot((uintptr_t)c >> 16, 0);
    if (!e) {
        *known = (uintptr_t)c >> 16 >> ADDR_LOW_BITS < (1u << ADDR_TOP_BITS);
        return NULL;
    }
    for (int k = 0; k < 2; k++) {
        MemBlock *b = e->b[k];
        if (b && c >= b->pData && c < b->pData + b->Size)
            return b;
    }
    return NULL;
}

/* First word whose Reach is at least m (1 <= m <= 64), or -1. */
static inline int FirstReach(const MemRunTree *t, int m)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* Eight bytes at a time: a byte r (at most 64) gives (r | 0x80) - m
       with its top bit set exactly when r >= m, and never borrows. */
    const uint64_t high = 0x8080808080808080ULL;
    const uint64_t sub = 0x0101010101010101ULL * (uint64_t)m;
    for (int q = 0; q < MEM_RUN_WORDS; q += 8) {
        uint64_t v;
        memcpy(&v, t->Reach + q, 8);
        uint64_t hit = ((v | high) - sub) & high;
        if (hit)
            return q + __builtin_ctzll(hit) / 8;
    }
    return -1;
#else
    for (int j = 0; j < MEM_RUN_WORDS; j++)
        if (t->Reach[j] >= m)
            return j;
    return -1;
#endif
}

/* First node of the first run of m free nodes (what a substring search of
   the MAT for m spaces finds), or -1. */
static int FindFreeRun(const MemRunTree *t, int m)
{
    if (m <= 0 || m > MEM_NODE_COUNT)
        return -1;
    if (m > 64) {
        /* Runs in order of their start; each is judged where it ends. */
        int run = 0, start = 0;
        for (int j = 0; j < MEM_RUN_WORDS; j++) {
            uint64_t w = t->Free[j];
            if (w == ~0ULL) {
                if (!run)
                    start = 64 * j;
                run += 64;
                if (run >= m)
                    return start;
                continue;
            }
            if (run + FreeHead(w) >= m)
                return start;
            run = FreeTail(w);
            start = 64 * j + 64 - run;
        }
        return -1;
    }
    int j = FirstReach(t, m);
    if (j < 0)
        return -1;
    /* The first start in word j: inside the word, or its free tail running
       on into the next word. */
    int best = 64;
    uint64_t w = t->Free[j];
    if (t->Best[j] >= m) {
        /* Bit p of r is set when bits p to p + m - 1 of the word are free. */
        uint64_t r = w;
        for (int have = 1; have < m;) {
            int sh = have < m - have ? have : m - have;
            r &= r >> sh;
            have += sh;
        }
        best = __builtin_ctzll(r);
    }
    int tail = FreeTail(w);
    if (tail > 0 && j + 1 < MEM_RUN_WORDS && tail + FreeHead(t->Free[j + 1]) >= m &&
        64 - tail < best)
        best = 64 - tail;
    return 64 * j + best;
}

/* Hands out the free run of m nodes at node i of b (r bytes, the rounding
   of a request of n): marked used, zeroed, its tail past n + 1 poisoned. */
static void *TakeRun(MemBlock *b, int i, int m, long long r, int n)
{
    MarkNodes(b, i, m, MEM_USED_CHAR);
    b->Nodes[i].Count = (uint16_t)m;
    b->Nodes[i].pAddr = b->pData + (size_t)i * MEM_NODE_SIZE;
    POOL_UNPOISON(b->Nodes[i].pAddr, r);
    memset(b->Nodes[i].pAddr, 0, (size_t)r);
    POOL_POISON((char *)b->Nodes[i].pAddr + n + 1, r - n - 1);
    b->FreeNodeCount -= m;
    return b->Nodes[i].pAddr;
}

void *GetMem(int n)
{

    if (n <= 0)
        return NULL;
    long long r = RoundSize(n);

    if (r > MEM_BLOCK_SIZE) {
        /* Dedicated block: the rounded request rounded up to 64 KiB. */
        long long size = ((r + MEM_BLOCK_SIZE - 1) / MEM_BLOCK_SIZE) * MEM_BLOCK_SIZE;
        if (size > 0x7fff0000LL) {
            fprintf(stderr, "ERROR: %s\n", OutOfMem);
            return NULL;
        }
        MemBlock *b = GetNewBlock((int)size);
        if (!b)
            return NULL;
        /* A new block's area is fresh from /dev/zero (or calloc): already
           zero.  Not writing it keeps the pages nobody touches out of
           resident memory. */
        POOL_UNPOISON(b->pData, r);
        POOL_POISON(b->pData + n + 1, r - n - 1);
        memset(b->MAT, MEM_USED_CHAR, MEM_NODE_COUNT);
        memset(&b->Runs, 0, sizeof b->Runs);
        b->LongFree = 0;
        b->FreeNodeCount = 0;
        b->UsedSize = (int32_t)r;
        return b->pData;
    }

    if (!pMemB && !GetNewBlock((int)r))
        return NULL;

    int m = (int)(r / MEM_NODE_SIZE);

    for (int slot; (slot = IndexFirstFit(m)) != -2;) {
        MemBlock *b = slot >= 0 ? IndexSlotBlock(slot) : GetNewBlock((int)r);
        if (!b)
            return NULL;
        int i = FindFreeRun(&b->Runs, m);
        if (i < 0) {
            /* Its bound was too high: the block's longest run is counted
               (now below m) and the search goes on from the root. */
            if (slot < 0)
                break;
            b->LongFree = LongestFree(&b->Runs);
            IndexUpdate(b);
            continue;
        }
        return TakeRun(b, i, m, r, n);
    }

    for (MemBlock *b = pMemB; b; b = b->pNext) {
        if (b->FreeNodeCount >= m && b->LongFree >= m) {
            int i = FindFreeRun(&b->Runs, m);
            if (i >= 0)
                return TakeRun(b, i, m, r, n);
            b->LongFree = LongestFree(&b->Runs);   /* its bound was too high */
        }
        if (!b->pNext) {
            /* Past the tail: a new shared block, appended, and on we go. */
            if (!GetNewBlock((int)r))
                return NULL;
        }
    }
    return NULL;
}

void PutMem(const void *p)
{
    MemBlock *b = FindBlock(p);
    if (!b)
        return;
    if (b->Size > MEM_BLOCK_SIZE) {
        FreeBlock(b);
        return;
    }
    /* The node from the pointer's low bits (a shared block's area starts
       at a multiple of 65536), checked against the area's start. */
    int i = (int)(((uintptr_t)p & (MEM_BLOCK_SIZE - 1)) / MEM_NODE_SIZE);
    if (((uintptr_t)b->pData & (MEM_BLOCK_SIZE - 1)) != 0)
        i = (int)(((const char *)p - b->pData) / MEM_NODE_SIZE);
    MemNode *node = &b->Nodes[i];
    /* Only the start of an allocation gives it back. */
    if (node->Count == 0 || node->pAddr == NULL || node->pAddr != p)
        return;
    b->FreeNodeCount += node->Count;
    POOL_POISON(node->pAddr, (size_t)node->Count * MEM_NODE_SIZE);
    MarkNodes(b, i, node->Count, MEM_FREE_CHAR);
    node->Count = 0;
    node->pAddr = NULL;
    /* No "U" left in the MAT: the free count says so without a scan. */
    if (b->FreeNodeCount == MEM_NODE_COUNT && !KeepSpare(b))
        FreeBlock(b);
}

/* Moves an allocation to a new place of `r` bytes; NULL (and p untouched)
   when the new allocation cannot be obtained. */
static void *MoveAlloc(void *p, long long r, size_t copy)
{
    void *q = GetMem((int)r);
    if (!q)
        return NULL;
    if (copy > (size_t)r)
        copy = (size_t)r;
    memcpy(q, p, copy);
    PutMem(p);
    return q;
}

static void *AdjustMemRaw(void *p, int n);

/* Clears bytes from to end of a dedicated block's area: whole pages of a
   mapped area are given back to the system (they read as zero again and
   stop being resident), the rest is written. */
static void ClearArea(MemBlock *b, long long from, long long end)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    long long first = (from + page - 1) / page * page, last = end / page * page;
    if ((b->flHeap & 2) || last - first < 16 * (long long)page ||
        madvise(b->pData + first, (size_t)(last - first), MADV_DONTNEED) != 0) {
        memset(b->pData + from, 0, (size_t)(end - from));
        return;
    }
    memset(b->pData + from, 0, (size_t)(first - from));
    memset(b->pData + last, 0, (size_t)(end - last));
}

/* Grows a dedicated block to hold r bytes by remapping its area (the
   system moves the pages, nothing is copied) and moves it to the tail of
   the chain, where a new block holding the moved allocation would stand.
   NULL when the area cannot be remapped (the caller copies). */
static void *RemapDedicated(MemBlock *b, long long r)
{
    long long size = ((r + MEM_BLOCK_SIZE - 1) / MEM_BLOCK_SIZE) * MEM_BLOCK_SIZE;
    if ((b->flHeap & 2) || size > 0x7fff0000LL)
        return NULL;
    AddrRemove(b);
    void *q = mremap(b->pData, MapLength(b->Size), MapLength((int)size), MREMAP_MAYMOVE);
    if (q == MAP_FAILED) {
        AddrAdd(b);
        return NULL;
    }
#ifdef MADV_HUGEPAGE
    if (MapLength((int)size) >= ((size_t)2 << 20))
        (void)madvise(q, MapLength((int)size), MADV_HUGEPAGE);
#endif
    b->pData = (char *)q;
    b->Size = (int32_t)size;
    b->UsedSize = (int32_t)r;
    AddrAdd(b);
    PopBlock(b);
    PushBlock(b);
    POOL_UNPOISON(b->pData, r);
    return q;
}

#if defined(KAVEL_POOL_POISON)
/* Whole extent of the allocation that starts at p (0 when there is none). */
static size_t AllocExtent(const void *p)
{
    MemBlock *b = FindBlock(p);
    if (!b)
        return 0;
    if (b->Size > MEM_BLOCK_SIZE)
        return (const char *)p == b->pData ? (size_t)b->Size : 0;
    int i = (int)(((const char *)p - b->pData) / MEM_NODE_SIZE);
    if (b->Nodes[i].Count == 0 || b->Nodes[i].pAddr != p)
        return 0;
    return (size_t)b->Nodes[i].Count * MEM_NODE_SIZE;
}
#endif

void *AdjustMem(void *p, int n)
{
#if defined(KAVEL_POOL_POISON)
    /* The moves below copy whole allocations: open the old one first, and
       close the slack of the result afterwards. */
    size_t extent = AllocExtent(p);
    if (extent)
        POOL_UNPOISON(p, extent);
    void *q = AdjustMemRaw(p, n);
    if (q && n > 0) {
        extent = AllocExtent(q);
        if (extent > (size_t)n + 1)
            POOL_POISON((char *)q + n + 1, extent - (size_t)n - 1);
    }
    return q;
#else
    return AdjustMemRaw(p, n);
#endif
}

static void *AdjustMemRaw(void *p, int n)
{
    if (n <= 0) {
        if (p)
            PutMem(p);
        return NULL;
    }
    MemBlock *b = FindBlock(p);
    if (!b)
        return GetMem(n);

    long long r = RoundSize(n);
    int dedicated = b->Size > MEM_BLOCK_SIZE;

    if (dedicated) {
        /* Only the start of the data area is the allocation. */
        if ((char *)p != b->pData)
            return GetMem(n);
    } else {
        int i = (int)(((char *)p - b->pData) / MEM_NODE_SIZE);
        if (b->Nodes[i].Count == 0 || b->Nodes[i].pAddr != p)
            return GetMem(n);
    }

    if (r > MEM_BLOCK_SIZE || dedicated) {
        if (b->Size < r) {
            if (dedicated) {
                void *q = RemapDedicated(b, r);
                if (q)
                    return q;
            }
            size_t copy;
            if (dedicated) {
                copy = (size_t)(r < b->Size ? r : b->Size);
            } else {
                int i = (int)(((char *)p - b->pData) / MEM_NODE_SIZE);
                copy = (size_t)b->Nodes[i].Count * MEM_NODE_SIZE;
            }
            return MoveAlloc(p, r, copy);
        }
        /* Kept in place: every byte from n to the end of the block's
           used part is cleared, so that bytes added later are zero. */
        long long used = b->UsedSize > r ? b->UsedSize : r;
        ClearArea(b, n, used);
        b->UsedSize = (int32_t)r;
        return p;
    }

    /* Shared block, r <= 65536. */
    int i = (int)(((char *)p - b->pData) / MEM_NODE_SIZE);
    int c = b->Nodes[i].Count;
    int m = (int)(r / MEM_NODE_SIZE);

    /* The bytes behind the new size in its last node: whatever a larger
       size left there is cleared, so that bytes added later are zero. */
    if (m <= c)
        memset(b->pData + (size_t)i * MEM_NODE_SIZE + n, 0, (size_t)(r - n));
    if (m == c)
        return p;

    if (m < c) {
        MarkNodes(b, i + m, c - m, MEM_FREE_CHAR);
        memset(b->pData + (size_t)(i + m) * MEM_NODE_SIZE, 0,
               (size_t)(c - m) * MEM_NODE_SIZE);
        POOL_POISON(b->pData + (size_t)(i + m) * MEM_NODE_SIZE, (size_t)(c - m) * MEM_NODE_SIZE);
        b->Nodes[i].Count = (uint16_t)m;
        b->FreeNodeCount += c - m;
        return p;
    }

    int d = m - c;
    if (TestMAT(b->MAT + i + c, MEM_FREE_CHAR, d)) {
        /* Grow in place. */
        MarkNodes(b, i, m, MEM_USED_CHAR);
        POOL_UNPOISON(b->pData + (size_t)(i + c) * MEM_NODE_SIZE, (size_t)d * MEM_NODE_SIZE);
        memset(b->pData + (size_t)(i + c) * MEM_NODE_SIZE, 0, (size_t)d * MEM_NODE_SIZE);
        b->Nodes[i].Count = (uint16_t)m;
        b->FreeNodeCount -= d;
        return p;
    }

    if (i - d >= 0 && TestMAT(b->MAT + i - d, MEM_FREE_CHAR, d)) {
        /* Slide down by d nodes. */
        int j = i - d;
        char *dst = b->pData + (size_t)j * MEM_NODE_SIZE;
        MarkNodes(b, j, m, MEM_USED_CHAR);
        POOL_UNPOISON(dst, (size_t)m * MEM_NODE_SIZE);
        memmove(dst, p, (size_t)c * MEM_NODE_SIZE);
        memset(dst + (size_t)c * MEM_NODE_SIZE, 0, (size_t)d * MEM_NODE_SIZE);
        b->Nodes[j].Count = (uint16_t)m;
        b->Nodes[j].pAddr = dst;
        b->Nodes[i].Count = 0;
        b->Nodes[i].pAddr = NULL;
        b->FreeNodeCount -= d;
        return dst;
    }

    return MoveAlloc(p, r, (size_t)c * MEM_NODE_SIZE);
}

void DumpMem(void)
{
    for (MemBlock *b = pMemB; b; b = b->pNext) {
        if (b->Size > MEM_BLOCK_SIZE) {
            printf("\n============ Dedicated Block(%li) size(%li) FreeNodeCount(%i) "
                   "<==(%li) (%li)==>",
                   (long)(intptr_t)b->pData, (long)b->Size, (int)b->FreeNodeCount,
                   (long)(intptr_t)b->pPrev, (long)(intptr_t)b->pNext);
            continue;
        }
        int spaces = 0, counts = 0;
        for (int k = 0; k < MEM_NODE_COUNT; k++) {
            if (b->MAT[k] == MEM_FREE_CHAR)
                spaces++;
            counts += b->Nodes[k].Count;
        }
        printf("\n============ Block(%li) size(%li) Free(%i) Used(%i) FreeNodeCount(%i) "
               "SizeCnt(%i) <==(%li) (%li)==>\n\tBlock MAT:",
               (long)(intptr_t)b, (long)b->Size, spaces, MEM_NODE_COUNT - spaces,
               (int)b->FreeNodeCount, MEM_NODE_COUNT - counts,
               (long)(intptr_t)b->pPrev, (long)(intptr_t)b->pNext);
        for (int row = 0; row < 32; row++) {
            char text[65];
            for (int k = 0; k < 64; k++)
                text[k] = b->MAT[row * 64 + k] == MEM_FREE_CHAR ? '_' : 'U';
            text[64] = '\0';
            printf("\n\t%s", text);
        }
        printf("\n\n\tAllocated Nodes:\n");
        for (int k = 0; k < MEM_NODE_COUNT; k++) {
            const MemNode *node = &b->Nodes[k];
            if (node->Count == 0 || node->pAddr == NULL)
                continue;
            /* The contents are shown as a string, never past the allocation. */
            int size = node->Count * MEM_NODE_SIZE;
            printf("\tMAT index(%6i) Memory Addr(%6li) nodes(%5i) size(%5i) Memory(%.*s)\n",
                   k, (long)(intptr_t)node->pAddr, (int)node->Count, size, size,
                   (const char *)node->pAddr);
        }
        printf("\n");
    }
}
