/*
 * MemMgr.h - the process-wide memory pool.
 *
 * All dynamic memory of the system comes from here.  Memory is handed out
 * zero-filled in units of 32 bytes (nodes) carved from shared blocks of
 * 65536 bytes mapped from /dev/zero; a request too large for a shared block
 * gets a dedicated block of its own (one of 2 MB or more with the hint to
 * back it with large pages, where the system has them).  Each shared block keeps an allocation
 * table (MAT) with one character per node, searched first-fit as a text.
 * Giving back a pointer the pool does not own is harmless.  A block whose
 * last allocation goes leaves the chain at once; a dedicated one is returned
 * to the system, a shared one is kept (up to 256 of them) for the next new
 * block, its pages given back lazily (the system takes them when it needs
 * them), so that a program that frees and rebuilds many blocks does not map
 * and unmap them each time.  What a kept block hands out is zero-filled, as
 * everything the pool hands out.
 *
 * Cost: GetMem, PutMem and AdjustMem take time independent of the number
 * of blocks on the chain (from 32 shared blocks on, a tree over the blocks'
 * longest free runs finds the first fit in chain order in O(log blocks);
 * below that a walk of the few blocks with their bounds is cheaper; a table
 * by address finds a pointer's block in constant time), besides clearing
 * the bytes handed out.  Placement is exactly the first fit in chain order
 * described above.  A shared block's data area starts at a multiple of
 * 65536.  Memory: a new dedicated block is not written (its pages are zero
 * from /dev/zero and become resident only when used), a dedicated block
 * that grows is remapped rather than copied (it then moves to the tail of
 * the chain, as a new block holding the moved allocation would), and a
 * shrink clears every byte from the new size on, so that bytes a later
 * growth adds are zero.
 *
 * Single-threaded: the block chain has no locks.
 */
/* Globals declared here (a calling program reads or sets them):
 * pMemB, MemId, OutOfMem. */
#ifndef KAVEL_MEMMGR_H
#define KAVEL_MEMMGR_H

#include <stdint.h>
#include "kavel_api_begin.h"

#define MEM_NODE_SIZE   32                       /* bytes per node */
#define MEM_NODE_COUNT  2048                     /* nodes per shared block */
#define MEM_BLOCK_SIZE  (MEM_NODE_SIZE * MEM_NODE_COUNT) /* 65536 */
#define MEM_FREE_CHAR   ' '                      /* MAT: free node */
#define MEM_USED_CHAR   'U'                      /* MAT: used node */

/* One entry of a block's node table. */
typedef struct MemNode MemNode;
struct MemNode {
    uint16_t Count;     /* nodes of the allocation starting here; 0 = none */
    void    *pAddr;     /* pData + 32 * node number; NULL when Count is 0 */
};

/* Free-run summary of a shared block's MAT, kept in step with it: the free
   nodes as 32 words of 64 bits (bit i of word w is node 64 w + i), per word
   its longest free run (Best), and per word the longest free run that starts
   in it, capped at 64 (Reach: its own Best, or its free tail together with
   the free head of the next word).  A first fit of up to 64 nodes is the
   first word whose Reach is large enough; a larger one is a scan of the
   words.  The MAT stays the authoritative text. */
#define MEM_RUN_WORDS (MEM_NODE_COUNT / 64)
typedef struct MemRunTree MemRunTree;
struct MemRunTree {
    uint64_t Free[MEM_RUN_WORDS];
    uint8_t  Best[MEM_RUN_WORDS];
    uint8_t  Reach[MEM_RUN_WORDS];
};

/* The record of one block (kept in a mapping of its own). */
typedef struct MemBlock MemBlock;
struct MemBlock {
    MemBlock *pNext;            /* next block in the chain, NULL at the tail */
    MemBlock *pPrev;            /* previous block, NULL at the head */
    int32_t   Size;             /* bytes in the data area; > 65536: dedicated */
    int32_t   UsedSize;         /* dedicated: rounded size handed out; else 0 */
    int32_t   FreeNodeCount;    /* free nodes (2048 fresh, 0 dedicated) */
    char     *pData;            /* start of the data area */
    MemNode   Nodes[MEM_NODE_COUNT];   /* node table */
    char      MAT[MEM_NODE_COUNT + 1]; /* ' ' / 'U' per node, NUL-terminated */
    char      flHeap;           /* areas taken from the heap (no /dev/zero): 1 record, 2 data */
    MemRunTree Runs;            /* free runs of the MAT (shared blocks) */
    int32_t   Slot;             /* place in the pool's index of shared blocks, < 0 none */
    int32_t   LongFree;         /* longest run of free nodes (shared blocks) */
};

extern MemBlock *pMemB;     /* head of the block chain, NULL when empty */
extern int       MemId;     /* descriptor of /dev/zero, -1 until opened */
extern char     *OutOfMem;  /* "Unable to allocate memory" */

/* Public interface */
void *GetMem(int n);                 /* n zero-filled bytes, NULL for 0 / no memory */
void  PutMem(const void *p);         /* give back; foreign pointers are ignored */
void *AdjustMem(void *p, int n);     /* resize; NULL p or foreign p: GetMem(n).
                                        When a needed new allocation cannot be
                                        obtained, NULL is returned and p stays valid. */
void  DumpMem(void);                 /* report of all blocks on standard output */

/* Internals (exposed for the report and for tests) */
void     *MapBlock(int bytes);
MemBlock *GetNewBlock(int bytes);
void      PushBlock(MemBlock *block);
void      PopBlock(MemBlock *block);
MemBlock *FindBlock(const void *p);
void      FreeBlock(MemBlock *block);
int       TestMAT(const char *from, char c, int count);

#include "kavel_api_end.h"
#endif /* KAVEL_MEMMGR_H */
