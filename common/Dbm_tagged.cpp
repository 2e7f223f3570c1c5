/*
 * Dbm_tagged.cpp - tagged record databases: a whole record file held as one
 * image in pool memory.
 *
 * Headed layout (file and image byte-identical):
 *     "TQDBAA" count-in-decimal NUL random-filler   (16 bytes)
 *     records: T (16 bits big-endian)  K (16 bits big-endian)
 *              key + NUL (XOR run)  data (second XOR run)
 * Plain layout: the records of Dbm.cpp, host-order lengths, no header.
 *
 * The image is reloaded when the file at the path is not the one loaded
 * (device, inode, size, nanosecond modification time; unless DBT_NO_REFRESH
 * or a deferred handle holds unwritten changes), and written back whole
 * after every change (unless DBT_DEFER_WRITE).  Walks check every length against
 * the image: a record running past it cuts the image there.
 *
 * Lookups go through a key index kept per handle (see "Key index" below):
 * it leads straight to the first record with the key and leaves the handle,
 * the view and the scratch block exactly as the walk from the first record
 * would.  Every change of the image drops the index (DropIndex); the next
 * lookup builds it again.
 */
#include "Dbm.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Dbm_internal.h"
#include "MemMgr.h"
#include "utils.h"

/* Bytes 1, 2, 3, 4: read as a 32-bit number 0x01020304 only on a big-endian host. */
static const unsigned char TLBuf[4] = {1, 2, 3, 4};
/* Scratch block of the plain layout: one decoded record. */
#define DBT_SCRATCH_SIZE 65535
static unsigned char *pMem = NULL;

static const char *ToolDir(void) { return pToolPath ? pToolPath : "."; }

static int HostIsBigEndian(void)
{
    uint32_t v;
    memcpy(&v, TLBuf, 4);
    return v == 0x01020304u;
}

/* Handles opened by a path ("/..." or "./...") rather than a plain name. */
static int IsPathName(const char *name) { return name[0] == '/' || name[0] == '.'; }

char *DbTFilePath(const char *name)
{
    if (!name)
        return NULL;
    if (name[0] == '/')
        return strchr(name, '.') ? SaveStr_(name) : SaveStr("%s.qdb", name);
    if (name[0] == '.')
        return SaveStr_(name);
    return SaveStr("%s/db/%s.%s", ToolDir(), name, "qdb");
}

/* The 16-bit lengths of the image, byte-reversed when swapLengths is set
   (what SetVarContent does with its swap flag, without its copy). */
static inline unsigned GetLen(const DbTHandle *h, int32_t off)
{
    uint16_t v;
    memcpy(&v, h->image + off, 2);
    if (h->swapLengths)
        v = (uint16_t)((v >> 8) | (v << 8));
    return v;
}

static inline void PutLen(DbTHandle *h, int32_t off, unsigned len)
{
    uint16_t v = (uint16_t)len;
    if (h->swapLengths)
        v = (uint16_t)((v >> 8) | (v << 8));
    memcpy(h->image + off, &v, 2);
}

/* ------------------------------------------------------------------------
 * Key index
 *
 * One entry per record of the image, in image order, up to the first record
 * a walk would find damaged (the index never cuts the image itself), and an
 * open-addressing hash table of the keys that a lookup can match, each
 * leading to the FIRST record with that key.  A lookup key always ends with
 * its NUL and holds no other, so records whose decoded key is not such a
 * string are listed but never entered in the table.
 *
 * Keys are hashed and compared in their encoded form: in both layouts the
 * key bytes start 4 bytes into the record, and their first K-1 encoded bytes
 * are key[i] ^ key[i+1], which (with the final NUL) determine the key.
 *
 * A walk to record r of the plain layout leaves in the scratch block the
 * decoded record r, then, behind it, the tail of the last earlier record
 * that was longer, and so on (each record's "longer" link below).  Replaying
 * that chain reproduces the block without walking the records before r.
 * ------------------------------------------------------------------------ */

struct DbTIndexRec {
    int32_t pos;          /* offset of the record's T field */
    int32_t longer;       /* last earlier record with a larger T, or -1 */
    uint32_t hash;        /* hash of the encoded key bytes */
    uint16_t totalLen;    /* T */
    uint16_t keyLen;      /* K */
    uint8_t matchable;    /* the decoded key is a C string of K-1 characters */
};

/* A slot holds what a probe needs, so that it reads the table and the
   image only: the upper half of the key's hash (the lower bits choose the
   slot), K, and the record's offset + 1 (0 = empty slot). */
struct DbTIndexSlot {
    uint16_t tag;
    uint16_t keyLen;
    uint32_t pos1;
};

static inline uint16_t HashTag(uint32_t hash) { return (uint16_t)(hash >> 16); }

struct DbTKeyIndex {
    int valid;            /* built for the image as it is now */
    int complete;         /* every record indexed: no damage in the image */
    int dups;             /* some key occurs in more than one record */
    uint32_t used;        /* slots taken, removed ones included */
    int32_t count;        /* entries of recs in use */
    int32_t recCap;       /* entries recs has room for */
    uint32_t slotMask;    /* slot count - 1 (a power of two), 0 = no table */
    DbTIndexRec *recs;    /* pool */
    DbTIndexSlot *slots;  /* pool */
};

/* The loaded file and the writer's state of a handle. */
struct DbTState {
    char *path = nullptr;     /* the file (DbTFilePath of the name at the open), pool */
    int pooled = 0;           /* this record lies in the pool (else from new) */
    int fd = -1;              /* the loaded file, -1 when none was loaded */
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};  /* also set by every write and time change */
    int loadErr = 0;          /* errno of the last load that failed, 0 */
    int32_t damageAt = -1;    /* offset of the first record a walk cuts, -1 */
    int countBad = 0;         /* the header's count disagrees with the records */
    int replaceWhole = 0;     /* DbTClear: the file's old content does not matter */
    int lockFd = -1;          /* the writers' lock while a change is open */
    int pending = 0;          /* changes not written back */
    int removed = 0;          /* the loaded file was removed since */
    int purges = 0;           /* removals by key made without an index */
    /* The handle as it was before the change now open (a handle that
       writes every change back), to be put back when the change fails.
       While it is open, removals stay holes (the records are moved out
       when the change is written) so that undoing them moves nothing. */
    struct {
        int open = 0;
        int32_t imageLen = 0, recordCount = 0;
        int dbType = DBT_TYPE_NEW;
        unsigned char changed = 0;
        int hadImage = 0;
        int pending = 0;
        char header[DBT_HEADER_SIZE] = {0};
    } undo;
    const char *capImage = nullptr;   /* the image block cap belongs to */
    int32_t cap = 0;          /* bytes of that block */
    /* Records removed from a deferred handle's image but not yet moved out
       of it (offset, size), applied by Compact. */
    std::vector<std::pair<int32_t, int32_t>> holes;
};

static void Compact(DbTHandle *h);

static inline void DropIndex(DbTHandle *h)
{
    if (h && h->keyIndex)
        h->keyIndex->valid = 0;
}

static void FreeIndex(DbTHandle *h)
{
    DbTKeyIndex *x = h->keyIndex;
    if (!x)
        return;
    PutMem(x->recs);
    PutMem(x->slots);
    PutMem(x);
    h->keyIndex = NULL;
}

/* Eight bytes at p as one word (the hash and the comparisons below only
   need the same order on both sides, not a particular one). */
static inline uint64_t Word8(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* The c bytes at p (1 <= c <= 8) as one word, byte i at bits 8i, the rest
   zero: two four-byte loads that may overlap, or up to three bytes. */
static inline uint64_t LoadShort(const unsigned char *p, size_t c)
{
    if (c >= 4) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + c - 4, 4);
        return lo | ((uint64_t)hi << (8 * (c - 4)));
    }
    uint64_t w = p[0] | ((uint64_t)p[c - 1] << (8 * (c - 1)));
    if (c == 3)
        w |= (uint64_t)p[1] << 8;
    return w;
}

/* Up to seven bytes at p as one word, zero-filled. */
static inline uint64_t TailWord(const unsigned char *p, size_t n) { return LoadShort(p, n); }

/* The same for the n encoded bytes of a key, k[i] ^ k[i + 1]: the n key
   bytes XORed with themselves one byte on (the byte behind them is the
   key's NUL, as the zero above them is). */
static inline uint64_t TailKeyWord(const unsigned char *k, size_t n)
{
    uint64_t w = LoadShort(k, n);
    return w ^ (w >> 8);
}
#else
static inline uint64_t TailWord(const unsigned char *p, size_t n)
{
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= (uint64_t)p[i] << (8 * i);
    return w;
}

static inline uint64_t TailKeyWord(const unsigned char *k, size_t n)
{
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= (uint64_t)(unsigned char)(k[i] ^ k[i + 1]) << (8 * i);
    return w;
}
#endif

static inline uint64_t HashMix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

static inline uint32_t HashEnd(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return (uint32_t)h;
}

/* Hash of n encoded key bytes as they stand in the image, a word at a
   time. */
static uint32_t HashEncoded(const unsigned char *e, size_t n)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        h = HashMix(h, Word8(e + i));
    if (i < n)
        h = HashMix(h, TailWord(e + i, n - i));
    return HashEnd(h);
}

/* The same hash of a lookup key (n = its length with the NUL): its encoded
   bytes key[i] ^ key[i+1] for i < n-1.  A whole word of them needs the nine
   key bytes i to i+8, all inside the key while i + 8 < n. */
static uint32_t HashKey(const char *key, size_t n)
{
    const unsigned char *k = (const unsigned char *)key;
    size_t len = n - 1;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
        h = HashMix(h, Word8(k + i) ^ Word8(k + i + 1));
    if (i < len)
        h = HashMix(h, TailKeyWord(k + i, len - i));
    return HashEnd(h);
}

/* Whether the n-1 encoded key bytes at e are those of key (n with its
   NUL). */
static int EncodedEqualsKey(const unsigned char *e, const char *key, size_t n)
{
    const unsigned char *k = (const unsigned char *)key;
    size_t len = n - 1, i = 0;
    for (; i + 8 <= len; i += 8)
        if (Word8(e + i) != (Word8(k + i) ^ Word8(k + i + 1)))
            return 0;
    return i == len || TailWord(e + i, len - i) == TailKeyWord(k + i, len - i);
}

/* Whether the decoded run ending at e[n-1], whose byte behind the end
   decodes to next, is a C string of n-1 characters: the last byte NUL, no
   other.  Decoding runs backwards: b[i] = e[i] ^ b[i+1]. */
static int IsCString(const unsigned char *e, size_t n, unsigned char next)
{
    unsigned char b = next;
    for (size_t i = n; i-- > 0;) {
        b = (unsigned char)(b ^ e[i]);
        if ((b == 0) != (i == n - 1))
            return 0;
    }
    return 1;
}

/* Appends one entry; 0 when memory is short. */
static int AddIndexRec(DbTKeyIndex *x, const DbTIndexRec &r)
{
    if (x->count == x->recCap) {
        int32_t cap = x->recCap ? x->recCap * 2 : 256;
        if ((int64_t)cap * (int64_t)sizeof(DbTIndexRec) > INT32_MAX)
            return 0;
        DbTIndexRec *grown = (DbTIndexRec *)AdjustMem(x->recs, cap * (int)sizeof(DbTIndexRec));
        if (!grown)
            return 0;
        x->recs = grown;
        x->recCap = cap;
    }
    x->recs[x->count++] = r;
    return 1;
}

/* The key length K of a plain-layout body of t bytes at e: the first two
   decoded bytes, b[i] being the XOR of e[i..t-1] (t >= 2). */
static unsigned PlainKeyLen(const unsigned char *e, unsigned t)
{
    unsigned char b1 = 0;
    for (unsigned i = t; i-- > 1;)
        b1 = (unsigned char)(b1 ^ e[i]);
    unsigned char kb[2] = {(unsigned char)(e[0] ^ b1), b1};
    uint16_t kv;
    memcpy(&kv, kb, 2);
    return kv;
}

/* Lists the records of the image with the checks of WalkDbTRecords, without
   touching the handle, and stops where a walk would cut. */
static int ListRecords(DbTHandle *h, DbTKeyIndex *x)
{
    int plain = h->dbType == DBT_TYPE_PLAIN;
    const unsigned char *img = (const unsigned char *)h->image;
    int32_t pos = plain ? 0 : DBT_HEADER_SIZE;
    x->count = 0;
    x->complete = 0;
    for (;;) {
        if (pos < 0 || pos >= h->imageLen) {
            x->complete = 1;
            return 1;
        }
        if (pos + 2 > h->imageLen)
            return 1;
        unsigned t = GetLen(h, pos);
        if ((int64_t)pos + 2 + t > h->imageLen)
            return 1;
        const unsigned char *e = img + pos + 2;   /* start of the body / K field */
        unsigned k;
        int matchable;
        if (plain) {
            if (!pMem || t < 3)
                return 1;
            k = PlainKeyLen(e, t);
            if (k < 1 || k + 2 > t)
                return 1;
            unsigned char next = 0;   /* b[2+k]: the first data byte, decoded */
            for (unsigned i = t; i-- > 2 + k;)
                next = (unsigned char)(next ^ e[i]);
            matchable = k >= 2 && IsCString(e + 2, k, next);
        } else {
            if (t < 3)
                return 1;
            k = GetLen(h, pos + 2);
            if (k < 1 || k + 2 > t || k > DBT_MAX_KEY)
                return 1;
            matchable = k >= 2 && IsCString(e + 2, k, 0);
        }
        DbTIndexRec r;
        r.pos = pos;
        r.totalLen = (uint16_t)t;
        r.keyLen = (uint16_t)k;
        r.matchable = (uint8_t)matchable;
        r.hash = matchable ? HashEncoded(e + 2, k - 1) : 0;
        r.longer = -1;
        if (plain) {
            int32_t p = x->count - 1;
            while (p >= 0 && x->recs[p].totalLen <= t)
                p = x->recs[p].longer;
            r.longer = p;
        }
        if (!AddIndexRec(x, r))
            return 0;
        pos += 2 + (int32_t)t;
    }
}

/* Builds the index for the image as it is now, with at least minSlots
   slots; 0 when memory is short. */
static int BuildIndex(DbTHandle *h, DbTKeyIndex *x, uint32_t minSlots = 16)
{
    if (!ListRecords(h, x))
        return 0;
    uint32_t size = 16;
    while ((size < 2u * (uint32_t)x->count || size < minSlots) && size < 0x40000000u)
        size *= 2;
    if (size - 1 > x->slotMask || !x->slots) {
        if ((int64_t)size * (int64_t)sizeof(DbTIndexSlot) > INT32_MAX)
            return 0;
        DbTIndexSlot *slots = (DbTIndexSlot *)GetMem((int)(size * sizeof(DbTIndexSlot)));
        if (!slots)
            return 0;
        PutMem(x->slots);
        x->slots = slots;
        x->slotMask = size - 1;
    } else {
        memset(x->slots, 0, (x->slotMask + 1) * sizeof(DbTIndexSlot));
    }
    const unsigned char *img = (const unsigned char *)h->image;
    x->dups = 0;
    x->used = 0;
    for (int32_t r = 0; r < x->count; r++) {
        const DbTIndexRec &rec = x->recs[r];
        if (!rec.matchable)
            continue;
        for (uint32_t i = rec.hash & x->slotMask;; i = (i + 1) & x->slotMask) {
            DbTIndexSlot &s = x->slots[i];
            if (!s.pos1) {
                s.tag = HashTag(rec.hash);
                s.keyLen = rec.keyLen;
                s.pos1 = (uint32_t)rec.pos + 1;
                x->used++;
                break;
            }
            if (s.tag == HashTag(rec.hash) && s.keyLen == rec.keyLen &&
                memcmp(img + s.pos1 + 3, img + rec.pos + 4, (size_t)rec.keyLen - 1) == 0) {
                x->dups = 1;
                break;   /* a later record with the same key: the first one wins */
            }
        }
    }
    x->valid = 1;
    return 1;
}

/* The index of the handle, built when it is not valid; NULL when memory is
   short (the lookup then walks). */
static DbTKeyIndex *UseIndex(DbTHandle *h)
{
    DbTKeyIndex *x = h->keyIndex;
    if (!x) {
        x = (DbTKeyIndex *)GetMem((int)sizeof(DbTKeyIndex));
        if (!x)
            return NULL;
        h->keyIndex = x;
    }
    if (x->valid)
        return x;
    Compact(h);   /* an index lists the records as they will stand */
    return BuildIndex(h, x) ? x : NULL;
}

/* The slot of the first record with the key, or NULL. */
static const DbTIndexSlot *ProbeIndex(const DbTHandle *h, const DbTKeyIndex *x, const char *key, size_t n)
{
    uint32_t hv = HashKey(key, n);
    uint16_t tag = HashTag(hv);
    const unsigned char *img = (const unsigned char *)h->image;
    for (uint32_t i = hv & x->slotMask;; i = (i + 1) & x->slotMask) {
        const DbTIndexSlot &s = x->slots[i];
        if (!s.pos1)
            return NULL;
        if (s.tag != tag || s.keyLen != n)
            continue;
        if (EncodedEqualsKey(img + s.pos1 + 3, key, n))
            return &s;
    }
}

void DbTSetDbType(DbTHandle *h, int type)
{
    if (!h)
        return;
    DropIndex(h);
    h->dbType = type;
    h->swapLengths = (unsigned char)(type != DBT_TYPE_PLAIN && !HostIsBigEndian());
}

/* Writes "TQDBAA", the record count and a NUL, then random filler up to 16. */
static void UpdateHeader(DbTHandle *h)
{
    char count[32];
    snprintf(count, sizeof count, "%li", (long)h->recordCount);
    count[9] = 0;
    size_t n = strlen(count);
    memcpy(h->image, "TQDBAA", 6);
    memcpy(h->image + 6, count, n + 1);
    for (size_t i = 6 + n + 1; i < DBT_HEADER_SIZE; i++)
        h->image[i] = (char)(rand() & 0xff);
}

/* Encodes n bytes into the image at the cursor. */
static void DbmTPutData(DbTHandle *h, const void *bytes, int n)
{
    if (n <= 0)
        return;
    unsigned char *dst = (unsigned char *)h->image + h->cursor;
    memmove(dst, bytes, (size_t)n);
    DbmXorEncode(dst, n);
    h->cursor += n;
}

/* The decoding of DbmXorDecode from e into b (n bytes; b may be e): each
   decoded byte is the XOR of its encoded byte and all behind it, so eight
   bytes at a time are one suffix XOR inside a word plus the decoded byte
   that follows them. */
static void DecodeRun(unsigned char *b, const unsigned char *e, size_t n)
{
    unsigned char next = 0;
    size_t i = n;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i % 8; i--)
        b[i - 1] = next = (unsigned char)(e[i - 1] ^ next);
    while (i) {
        i -= 8;
        uint64_t w;
        memcpy(&w, e + i, 8);
        w ^= w >> 8;
        w ^= w >> 16;
        w ^= w >> 32;
        w ^= (uint64_t)next * 0x0101010101010101ull;
        memcpy(b + i, &w, 8);
        next = (unsigned char)w;
    }
#else
    for (; i; i--)
        b[i - 1] = next = (unsigned char)(e[i - 1] ^ next);
#endif
}

/* Decodes n bytes of the image at the cursor into dest. */
static void DbmTGetData(DbTHandle *h, void *dest, int n)
{
    if (n <= 0)
        return;
    DecodeRun((unsigned char *)dest, (const unsigned char *)h->image + h->cursor, (size_t)n);
    h->cursor += n;
}

/* Bounded record count of a header (the digits at offset 6). */
static int32_t HeaderCount(const char *image, int32_t len)
{
    char digits[DBT_HEADER_SIZE];
    int32_t n = 0;
    for (int32_t i = 6; i < len && i < DBT_HEADER_SIZE && image[i]; i++)
        digits[n++] = image[i];
    digits[n] = 0;
    long v = strtol(digits, NULL, 10);   /* atoi, without its overflow */
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return (int32_t)v;
}

/* Largest file a handle loads: the image's length is a signed 32-bit
   count, and puts need room behind it. */
#define DBT_MAX_FILE (INT32_MAX - 2 * 65536)

/* The record lives in the pool like the handle (new only when the pool
   has no memory), so that it goes with the handle's other memory. */
static DbTState *State(DbTHandle *h)
{
    if (!h->state) {
        void *mem = GetMem((int)sizeof(DbTState));
        h->state = mem ? new (mem) DbTState : new DbTState;
        h->state->pooled = mem != nullptr;
    }
    return h->state;
}

static void CloseFile(DbTState *st)
{
    if (st->fd >= 0)
        close(st->fd);
    st->fd = -1;
}

static int SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Takes the identity of the open file fd as the loaded one. */
static void KeepFile(DbTState *st, int fd, const struct stat &sb)
{
    if (st->fd != fd)
        CloseFile(st);
    st->fd = fd;
    st->dev = sb.st_dev;
    st->ino = sb.st_ino;
    st->size = sb.st_size;
    st->mtime = sb.st_mtim;
    st->ctime = sb.st_ctim;
}

/* Whether sb is the identity KeepFile took (a file was loaded). */
static int IsLoadedFile(const DbTState *st, const struct stat &sb)
{
    return st->fd >= 0 && sb.st_dev == st->dev && sb.st_ino == st->ino && sb.st_size == st->size &&
           SameTime(sb.st_mtim, st->mtime) && SameTime(sb.st_ctim, st->ctime);
}

/* Whether the file at the handle's path is still the one the image came
   from: one stat of the path, the same device, inode, size, and
   modification and change times to the nanosecond (a rename over the
   file, a rebuild after a move, a rewrite in place, also one whose
   modification time was set back), or still missing.  A failed load
   always counts as changed. */
static int FileUnchanged(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->loadErr)
        return 0;
    struct stat sb;
    if (!st->path || stat(st->path, &sb) != 0)
        return errno == ENOENT && st->fd < 0;
    return IsLoadedFile(st, sb);
}

/* Whether the file the writers' lock is held on is the one the image came
   from (the lock on the directory: the file was missing at the load and
   still is). */
static int LockedIsLoaded(DbTHandle *h)
{
    DbTState *st = State(h);
    struct stat sb;
    if (st->lockFd < 0 || fstat(st->lockFd, &sb) != 0)
        return 0;
    if (S_ISDIR(sb.st_mode))
        return st->fd < 0 && !st->loadErr;
    return IsLoadedFile(st, sb);
}

/* Scans the image as a walk would, without touching the handle: where the
   first walk would cut it (-1 when nowhere) and how many records lie
   before that. */
static int32_t ScanImage(const DbTHandle *h, int32_t *count)
{
    int plain = h->dbType == DBT_TYPE_PLAIN;
    const unsigned char *img = (const unsigned char *)h->image;
    int32_t pos = plain ? 0 : DBT_HEADER_SIZE;
    *count = 0;
    std::vector<unsigned char> body;
    while (pos >= 0 && pos < h->imageLen) {
        if (pos + 2 > h->imageLen)
            return pos;
        unsigned t = GetLen(h, pos);
        if ((int64_t)pos + 2 + t > h->imageLen || t < 3)
            return pos;
        unsigned k;
        if (plain) {
            k = PlainKeyLen(img + pos + 2, t);
            if (k < 1 || k + 2 > t)
                return pos;
        } else {
            k = GetLen(h, pos + 2);
            if (k < 1 || k + 2 > t || k > DBT_MAX_KEY)
                return pos;
        }
        (*count)++;
        pos += 2 + (int32_t)t;
    }
    return -1;
}

/* Checks what was loaded: damage and the header's count. */
static void CheckImage(DbTHandle *h)
{
    DbTState *st = State(h);
    st->damageAt = -1;
    st->countBad = 0;
    if (!h->image || h->dbType == DBT_TYPE_NEW)
        return;
    int32_t count;
    st->damageAt = ScanImage(h, &count);
    if (h->dbType == DBT_TYPE_HEADED && count != h->recordCount)
        st->countBad = 1;
}

/* An image with no records standing for a file that is empty or could not
   be read. */
static void EmptyImage(DbTHandle *h)
{
    DbTState *st = State(h);
    DropIndex(h);
    st->holes.clear();
    PutMem(h->image);
    h->image = NULL;
    h->imageLen = 0;
    h->cursor = 0;
    h->walkPos = 0;
    h->recordCount = 0;
    h->changed = 0;
    h->image = (char *)GetMem(DBT_HEADER_SIZE);
    if (h->image) {
        UpdateHeader(h);
        h->imageLen = DBT_HEADER_SIZE;
    }
    st->capImage = h->image;
    st->cap = h->image ? DBT_HEADER_SIZE : 0;
    st->damageAt = -1;
    st->countBad = 0;
    DbTSetDbType(h, DBT_TYPE_NEW);
}

/* Loads the file into the handle: one descriptor, fstat of it, read to its
   end, so a file replaced meanwhile is read old or new but whole.  A
   missing file keeps the image as it is.  A file that cannot be read (not
   a plain file, no permission, too large for the image) leaves an image
   without records and a handle that refuses changes until a load
   succeeds; the failure is reported once. */
static void LoadImage(DbTHandle *h)
{
    DbTState *st = State(h);
    const std::string path(st->path ? st->path : "");
    int fd;
    struct stat sb;
    int err = DbmOpenForRead(path.c_str(), &fd, &sb);
    if (err == ENOENT) {
        if (st->fd >= 0)
            st->removed = 1;   /* kept until a file is loaded or written again */
        CloseFile(st);
        st->loadErr = 0;
        st->dev = 0;
        st->ino = 0;
        return;
    }
    char *content = NULL;
    if (!err && sb.st_size > DBT_MAX_FILE)
        err = EFBIG;
    /* Room for a record beside the file's bytes, so that a change does not
       move the image (pages not written are not resident). */
    int32_t room = 0;
    if (!err && sb.st_size > 0) {
        room = sb.st_size <= DBT_MAX_FILE - 2 * 65536 ? 65536 + 16 : 0;
        content = (char *)GetMem((int)sb.st_size + room);
        if (!content)
            err = ENOMEM;
        else if ((err = DbmReadAll(fd, content, (size_t)sb.st_size)) != 0)
            PutMem(content);
    }
    if (err) {
        if (fd >= 0)
            close(fd);
        CloseFile(st);
        if (err != st->loadErr)
            DbmSay(DBM_MSG_READ, h->name, path.c_str(), DbmReason(err));
        st->loadErr = err;
        EmptyImage(h);
        return;
    }
    st->loadErr = 0;
    st->replaceWhole = 0;
    st->pending = 0;
    st->removed = 0;
    KeepFile(st, fd, sb);
    if (sb.st_size == 0) {
        /* The time of the empty file: changes made in memory survive until
           the file itself changes. */
        EmptyImage(h);
        h->fileTime = sb.st_mtime;
        return;
    }
    DropIndex(h);
    st->holes.clear();
    PutMem(h->image);
    h->changed = 1;
    int32_t size = (int32_t)sb.st_size;
    h->image = content;
    h->imageLen = size;
    st->capImage = content;
    st->cap = size + room;
    h->fileTime = sb.st_mtime;
    h->cursor = 0;
    h->walkPos = 0;
    if (size >= 5 && memcmp(content, "TQDBA", 5) == 0) {
        h->recordCount = HeaderCount(content, size);
        DbTSetDbType(h, DBT_TYPE_HEADED);
        if (size < DBT_HEADER_SIZE) {
            /* A header cut short: keep at least the whole header. */
            char *grown = (char *)AdjustMem(h->image, DBT_HEADER_SIZE);
            if (grown) {
                h->image = grown;
                h->imageLen = DBT_HEADER_SIZE;
                st->capImage = grown;
                st->cap = DBT_HEADER_SIZE;
            } else {
                h->imageLen = 0;
            }
        }
    } else {
        h->recordCount = 0;
        DbTSetDbType(h, DBT_TYPE_PLAIN);
    }
    CheckImage(h);
}

void DbTUpDate(DbTHandle *h)
{
    if (!h || !h->name)
        return;
    /* Unwritten changes of a deferred handle are never dropped by a
       reload: its write-back tells when the file changed meanwhile. */
    if ((h->flags & DBT_DEFER_WRITE) && State(h)->pending)
        return;
    if (h->image && FileUnchanged(h))
        return;
    if (!h->image && !State(h)->loadErr && FileUnchanged(h))
        return;   /* still missing */
    LoadImage(h);
}

/* Reload before an operation, unless the handle never refreshes. */
static void Refresh(DbTHandle *h)
{
    if (!(h->flags & DBT_NO_REFRESH))
        DbTUpDate(h);
}

DbTHandle *DbTOpen(const char *name, uint32_t flags)
{
    if (!name)
        return NULL;
    DbTHandle *h = (DbTHandle *)GetMem(sizeof(DbTHandle));
    if (!h)
        return NULL;
    h->name = SaveStr_(name);
    h->flags = flags;
    State(h)->path = DbTFilePath(name);
    DbTSetDbType(h, DBT_TYPE_NEW);
    LoadImage(h);
    return h;
}

static void Unlock(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->lockFd >= 0)
        DbmUnlockFile(st->lockFd);
    st->lockFd = -1;
}

void DbTClose(DbTHandle *h)
{
    if (!h)
        return;
    if (h->state) {
        Unlock(h);
        CloseFile(h->state);
        PutMem(h->state->path);
        if (h->state->pooled) {
            h->state->~DbTState();
            PutMem(h->state);
        } else {
            delete h->state;
        }
        h->state = NULL;
    }
    FreeIndex(h);
    PutMem(h->image);
    PutMem(h->name);
    PutMem(h);
}

/* The damaged tail from offset on is dropped. */
static DbTRecordView *CutImage(DbTHandle *h, int32_t offset)
{
    DropIndex(h);
    h->imageLen = offset;
    if (State(h)->damageAt < 0)
        State(h)->damageAt = offset;
    return NULL;
}

/* Moves the records that removals left in a deferred handle's image out of
   it, in one pass over the image. */
static void Compact(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->holes.empty() || st->undo.open)
        return;
    std::sort(st->holes.begin(), st->holes.end());
    int32_t to = st->holes[0].first;
    for (size_t i = 0; i < st->holes.size(); i++) {
        int32_t from = st->holes[i].first + st->holes[i].second;
        int32_t end = i + 1 < st->holes.size() ? st->holes[i + 1].first : h->imageLen;
        memmove(h->image + to, h->image + from, (size_t)(end - from));
        to += end - from;
    }
    h->imageLen = to;
    st->holes.clear();
    DropIndex(h);
}

DbTRecordView *WalkDbTRecords(DbTHandle *h, DbTRecordView *view, int index)
{
    if (!h || !h->image || !view)
        return NULL;
    int plain = h->dbType == DBT_TYPE_PLAIN;
    if (index == 0) {
        Compact(h);
        h->walkPos = plain ? 0 : DBT_HEADER_SIZE;
        if (plain && !pMem)
            pMem = (unsigned char *)GetMem(DBT_SCRATCH_SIZE);
    }
    int32_t pos = h->walkPos;
    if (pos < 0 || pos >= h->imageLen)
        return NULL;
    if (pos + 2 > h->imageLen)
        return CutImage(h, pos);
    h->cursor = pos;
    unsigned t = GetLen(h, pos);
    if ((int64_t)pos + 2 + t > h->imageLen)
        return CutImage(h, pos);
    unsigned k;
    if (plain) {
        if (!pMem || t < 3)
            return CutImage(h, pos);
        DecodeRun(pMem, (const unsigned char *)h->image + pos + 2, t);
        uint16_t kv;
        memcpy(&kv, pMem, 2);
        k = kv;
        if (k < 1 || k + 2 > t)
            return CutImage(h, pos);
        view->key = (char *)pMem + 2;
        h->cursor = pos + 2;
    } else {
        if (t < 3)
            return CutImage(h, pos);
        k = GetLen(h, pos + 2);
        if (k < 1 || k + 2 > t || k > DBT_MAX_KEY)
            return CutImage(h, pos);
        view->key = NULL;
        h->cursor = pos + 4;
    }
    view->totalLen = (int)t;
    view->keyLen = (int)k;
    h->walkPos = pos + 2 + (int32_t)t;
    return view;
}

/* The decoded key of the record just walked (cursor then at the data for
   the headed layout).  buf holds DBT_MAX_KEY + 1 bytes. */
static const char *ViewKey(DbTHandle *h, DbTRecordView *v, char *buf)
{
    if (h->dbType == DBT_TYPE_PLAIN) {
        size_t n = strnlen(v->key, (size_t)v->keyLen);
        memcpy(buf, v->key, n);
        buf[n] = 0;
        return buf;
    }
    DbmTGetData(h, buf, v->keyLen);
    buf[v->keyLen] = 0;
    return buf;
}

/* Data of the record just walked and found: plain from the scratch block,
   headed from the image at the cursor. */
static const unsigned char *PlainData(DbTRecordView *v)
{
    return pMem + 2 + v->keyLen;
}

unsigned char *DbTScratchBlock(void) { return pMem; }

/* Whether the record just walked has the key (n bytes with its NUL); for
   the headed layout the key run is decoded, leaving the cursor at the data. */
static int WalkedKeyIs(DbTHandle *h, DbTRecordView *view, const char *key, size_t n)
{
    if ((size_t)view->keyLen != n)
        return 0;
    if (h->dbType == DBT_TYPE_PLAIN)
        return memcmp(view->key, key, n) == 0;
    char buf[DBT_MAX_KEY + 1];
    DbmTGetData(h, buf, view->keyLen);
    return memcmp(buf, key, n) == 0;
}

/* Whether the record a probe hit, just reached by the walk, has the key.
   The probe compared its encoded key bytes in the image, at the cursor the
   walk has left; for the headed layout what is left is K and the decoded
   final NUL, and the cursor is then put at the data, where decoding the key
   would leave it.  The plain layout's walk has decoded the key already. */
static int HitIsKey(DbTHandle *h, DbTRecordView *view, const char *key, size_t n)
{
    if (h->dbType == DBT_TYPE_PLAIN)
        return WalkedKeyIs(h, view, key, n);
    if ((size_t)view->keyLen != n || h->image[h->cursor + (int32_t)n - 1] != 0)
        return 0;
    h->cursor += (int32_t)n;
    return 1;
}

/* The lookup as a walk from the first record. */
static int WalkToKey(DbTHandle *h, const char *key, size_t n, DbTRecordView *view)
{
    for (int i = 0; WalkDbTRecords(h, view, i); i++)
        if (WalkedKeyIs(h, view, key, n))
            return 1;
    return 0;
}

/* The entry of the record at offset pos (entries are in image order), or
   -1 when no entry starts there. */
static int32_t IndexRecAt(const DbTKeyIndex *x, int32_t pos)
{
    int32_t lo = 0, hi = x->count - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (x->recs[mid].pos < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return x->count > 0 && x->recs[lo].pos == pos ? lo : -1;
}

/* Puts the handle and the scratch block where a walk from the first record
   leaves them at the indexed record at offset pos: for the plain layout the
   chain of longer earlier records is decoded into the block behind that
   record, then the record is reached by one walk step from its offset. */
static DbTRecordView *ReplayTo(DbTHandle *h, const DbTKeyIndex *x, int32_t pos, DbTRecordView *view)
{
    if (h->dbType == DBT_TYPE_PLAIN) {
        int32_t r = IndexRecAt(x, pos);
        if (r < 0)
            return NULL;
        const unsigned char *img = (const unsigned char *)h->image;
        unsigned from = x->recs[r].totalLen;
        for (int32_t p = x->recs[r].longer; p >= 0; p = x->recs[p].longer) {
            const DbTIndexRec &o = x->recs[p];
            const unsigned char *e = img + o.pos + 2;
            unsigned char b = 0;
            for (unsigned i = o.totalLen; i-- > from;) {
                b = (unsigned char)(b ^ e[i]);
                pMem[i] = b;
            }
            from = o.totalLen;
        }
    }
    h->walkPos = pos;
    return WalkDbTRecords(h, view, 1);
}

/* The first record with the key, as the walk from the first record finds
   it, with the handle, the view and the scratch block left as that walk
   leaves them (also when nothing is found).  The index leads straight to
   the record; a record is taken only after its key was decoded and compared
   as the walk does.  Where the index does not reach (a damaged image), a
   lookup that the index cannot answer walks, and the walk cuts the image. */
static int FindTRecord(DbTHandle *h, const char *key, DbTRecordView *view)
{
    if (!h || !h->image || !key || !*key)
        return 0;
    size_t n = strlen(key) + 1;
    int plain = h->dbType == DBT_TYPE_PLAIN;
    if (n > DBT_MAX_KEY && !plain)
        return 0;
    if (plain && !pMem)   /* what the walk's restart does */
        pMem = (unsigned char *)GetMem(DBT_SCRATCH_SIZE);
    /* Removals of a deferred handle are applied first, so that the handle
       is left exactly as the walk over its records leaves it. */
    Compact(h);
    DbTKeyIndex *x = plain && !pMem ? NULL : UseIndex(h);
    if (!x)
        return WalkToKey(h, key, n, view);
    const DbTIndexSlot *hit = x->slotMask ? ProbeIndex(h, x, key, n) : NULL;
    if (hit) {
        if (ReplayTo(h, x, (int32_t)hit->pos1 - 1, view) && HitIsKey(h, view, key, n))
            return 1;
        DropIndex(h);   /* out of step with the image: never kept so */
        return WalkToKey(h, key, n, view);
    }
    if (!x->complete)
        return WalkToKey(h, key, n, view);
    /* Not in a sound image: the walk would have gone through every record
       and ended behind the last. */
    if (x->count == 0) {
        h->walkPos = plain ? 0 : DBT_HEADER_SIZE;
        return 0;
    }
    if (!ReplayTo(h, x, x->recs[x->count - 1].pos, view)) {
        DropIndex(h);
        return WalkToKey(h, key, n, view);
    }
    if (WalkedKeyIs(h, view, key, n)) {   /* cannot be: the index missed it */
        DropIndex(h);
        return WalkToKey(h, key, n, view);
    }
    return 0;
}

/* Why the handle's image may not be written back, or NULL. */
static const char *Unwritable(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->replaceWhole)
        return NULL;
    if (st->loadErr)
        return "the file could not be read";
    if (st->damageAt >= 0)
        return "the file is damaged (a record runs past its end)";
    if (st->countBad)
        return "the file's header disagrees with its records";
    return NULL;
}

/* The text of a write-back refused because the loaded file is gone. */
static std::string RemovedText(DbTHandle *h)
{
    DbTState *st = State(h);
    std::string why = std::string(st->path ? st->path : h->name) + " was removed since it was loaded";
    if (st->pending && (h->flags & DBT_DEFER_WRITE))
        why += "; the changes are kept in memory";
    return why;
}

/* Whether the file the image came from was removed since (a file was
   loaded or written, and nothing stands at the path now). */
static int LoadedFileRemoved(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->removed)
        return 1;
    struct stat sb;
    return st->fd >= 0 && st->path && stat(st->path, &sb) != 0 && errno == ENOENT;
}

/* Notes the handle as it is before a change, to be put back by Undo. */
static void OpenUndo(DbTHandle *h)
{
    DbTState *st = State(h);
    Compact(h);
    st->undo.open = 1;
    st->undo.imageLen = h->imageLen;
    st->undo.recordCount = h->recordCount;
    st->undo.dbType = h->dbType;
    st->undo.changed = h->changed;
    st->undo.hadImage = h->image != NULL;
    st->undo.pending = st->pending;
    if (h->image && h->imageLen >= DBT_HEADER_SIZE)
        memcpy(st->undo.header, h->image, DBT_HEADER_SIZE);
}

/* The change succeeded: the removed records leave the image now. */
static void CloseUndo(DbTHandle *h)
{
    DbTState *st = State(h);
    if (!st->undo.open)
        return;
    st->undo.open = 0;
    Compact(h);
}

/* The change failed: the handle is put back as OpenUndo found it (the
   removed records back in place, the appended one gone). */
static void Undo(DbTHandle *h)
{
    DbTState *st = State(h);
    if (!st->undo.open)
        return;
    st->undo.open = 0;
    DropIndex(h);
    st->holes.clear();
    if (!st->undo.hadImage) {
        PutMem(h->image);
        h->image = NULL;
        st->capImage = NULL;
        st->cap = 0;
    }
    h->imageLen = h->image ? st->undo.imageLen : 0;
    if (h->image && h->imageLen >= DBT_HEADER_SIZE && st->undo.dbType != DBT_TYPE_PLAIN)
        memcpy(h->image, st->undo.header, DBT_HEADER_SIZE);
    h->recordCount = st->undo.recordCount;
    DbTSetDbType(h, st->undo.dbType);
    h->changed = st->undo.changed;
    h->cursor = 0;
    h->walkPos = 0;
    st->pending = st->undo.pending;
}

static void CantWriteT(DbTHandle *h, const char *why, const char *object = nullptr)
{
    DbmSay(DBM_MSG_WRITE, h->name, object ? object : State(h)->path ? State(h)->path : h->name, why);
}

/* Takes the writers' lock of the handle's file (creating the db directory
   of a handle opened by name); 0 after reporting a failure. */
static int Lock(DbTHandle *h)
{
    DbTState *st = State(h);
    if (st->lockFd >= 0)
        return 1;
    const std::string path(st->path ? st->path : "");
    std::string dir = path.substr(0, path.rfind('/'));
    int err = 0;
    if (!IsPathName(h->name) && (err = DbmMakeDirs(dir.c_str())) != 0) {
        CantWriteT(h, DbmReason(err), dir.c_str());
        return 0;
    }
    err = DbmLockFile(path.c_str(), &st->lockFd);
    if (err) {
        CantWriteT(h, DbmReason(err), err == EACCES || err == ENOTDIR ? dir.c_str() : path.c_str());
        return 0;
    }
    DbmRemoveStale(path.c_str());
    return 1;
}

/* Opens a change: a handle that writes every change back takes the
   writers' lock before its reload, so that nobody writes between the
   reload and its rename; a deferred handle takes it for its write-back.
   Then the image is reloaded (unless the handle never refreshes) and
   checked: one that was not read whole is never changed.  0 when the
   change is refused. */
static int BeginChange(DbTHandle *h)
{
    int defer = (h->flags & DBT_DEFER_WRITE) != 0;
    if (!defer && !Lock(h))
        return 0;
    Refresh(h);
    const char *why = Unwritable(h);
    if (why) {
        CantWriteT(h, why);
        Unlock(h);
        return 0;
    }
    if (!defer)
        OpenUndo(h);
    return 1;
}

/* Number of records of a sound image. */
static int32_t CountRecords(DbTHandle *h)
{
    int32_t count;
    ScanImage(h, &count);
    return count;
}

/* Writes size bytes to fd: 0 or errno. */
static int WriteAllFd(int fd, const char *p, size_t size)
{
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        p += w;
        size -= (size_t)w;
    }
    return 0;
}

/* Writes the image over the file (the lock held): a new file of a unique
   name beside it, its mode through the descriptor (the file's mode and
   owner, 666 for a new one), fsync, rename, fsync of the directory. */
static int WriteBack(DbTHandle *h)
{
    DbTState *st = State(h);
    Compact(h);   /* a change still open keeps its holes: they are skipped below */
    const char *why = Unwritable(h);
    if (why) {
        CantWriteT(h, why);
        return 0;
    }
    if (!st->replaceWhole && LoadedFileRemoved(h)) {
        CantWriteT(h, RemovedText(h).c_str());
        return 0;
    }
    if (!st->replaceWhole && (!FileUnchanged(h) || !LockedIsLoaded(h))) {
        std::string why = std::string(st->path ? st->path : h->name) +
                          " was changed by another program since it was loaded";
        if (st->pending && (h->flags & DBT_DEFER_WRITE))
            why += "; the changes are kept in memory";
        CantWriteT(h, why.c_str());
        return 0;
    }
    /* The count is exact: checked against the records at the load (or
       recounted by DbTRepair) and kept by every put and removal since. */
    if (h->dbType == DBT_TYPE_HEADED && h->image && h->imageLen >= DBT_HEADER_SIZE)
        UpdateHeader(h);
    const std::string path(st->path ? st->path : "");
    struct stat sb;
    int exists;
    int err = DbmCheckTarget(path.c_str(), &sb, &exists);
    SafeReplace r;
    if (!err && (err = SafeReplaceBegin(&r, path.c_str(), SAFE_MODE_KEEP, 0666)) != 0 &&
        (err == EACCES || err == EPERM || err == EROFS)) {
        std::string dir = path.substr(0, path.rfind('/'));
        CantWriteT(h, DbmReason(err), dir.empty() ? "/" : dir.c_str());
        return 0;
    }
    if (!err) {
        /* The image without the records an open change removed. */
        std::sort(st->holes.begin(), st->holes.end());
        int32_t from = 0;
        for (size_t i = 0; i <= st->holes.size() && !err && h->image; i++) {
            int32_t to = i < st->holes.size() ? st->holes[i].first : h->imageLen;
            err = WriteAllFd(r.Fd, h->image + from, (size_t)(to - from));
            if (i < st->holes.size())
                from = st->holes[i].first + st->holes[i].second;
        }
        if (err)
            SafeReplaceAbort(&r);
    }
    int fd = -1;
    if (!err && (err = SafeReplaceCommitFd(&r, &fd)) != 0 && SafeReplaceInPlace(&r)) {
        /* Only the directory's sync failed: the new file is the file now. */
        DbmSay(DBM_MSG_SYNC, h->name, path.c_str(), DbmReason(err));
        err = 0;
    }
    if (err) {
        CantWriteT(h, DbmReason(err));
        return 0;
    }
    if (fd >= 0 && fstat(fd, &sb) == 0) {
        KeepFile(st, fd, sb);
        h->fileTime = sb.st_mtime;
    } else {
        if (fd >= 0)
            close(fd);
        CloseFile(st);   /* the next operation reloads what was written */
        st->loadErr = 0;
    }
    st->replaceWhole = 0;
    st->pending = 0;
    st->removed = 0;
    return 1;
}

/* Closes a change: a handle that does not defer writes its image back
   and gives up the lock; a change that could not be written is undone. */
static int EndChange(DbTHandle *h, int changed)
{
    DbTState *st = State(h);
    if (changed)
        st->pending = 1;
    if (h->flags & DBT_DEFER_WRITE)
        return 1;
    int ok = changed ? WriteBack(h) : 1;
    if (ok)
        CloseUndo(h);
    else
        Undo(h);
    Unlock(h);
    return ok;
}

/* Gives a change up before anything was written: undone, unlocked. */
static void AbortChange(DbTHandle *h)
{
    Undo(h);
    if (!(h->flags & DBT_DEFER_WRITE))
        Unlock(h);
}

/* The write-back of a deferred handle takes the lock and writes only when
   the file is still the one its image came from: a writer that changed it
   meanwhile is never overwritten. */
int DbmTArchiveDb(DbTHandle *h)
{
    if (!h || !h->name)
        return 0;
    if (!Lock(h))
        return 0;
    int ok = WriteBack(h);
    Unlock(h);
    return ok;
}

/* Removes the record with the key through the key index:
   the record becomes a hole that Compact moves out later.  -1 when the
   index cannot answer (the caller walks), else whether one was removed. */
static int PurgeIndexed(DbTHandle *h, const char *key)
{
    size_t n = strlen(key) + 1;
    int plain = h->dbType == DBT_TYPE_PLAIN;
    if (n > DBT_MAX_KEY && !plain)
        return 0;
    if (plain && !pMem)
        pMem = (unsigned char *)GetMem(DBT_SCRATCH_SIZE);
    if (plain && !pMem)
        return -1;
    /* One removal is a walk: an index costs memory near the image's size,
       which pays only from the second change on. */
    if ((!h->keyIndex || !h->keyIndex->valid) && State(h)->purges++ == 0)
        return -1;
    DbTKeyIndex *x = UseIndex(h);
    if (!x || !x->complete || x->dups)
        return -1;
    if (!x->slotMask)
        return 0;
    DbTIndexSlot *hit = (DbTIndexSlot *)ProbeIndex(h, x, key, n);
    if (!hit)
        return 0;
    int32_t pos = (int32_t)hit->pos1 - 1;
    unsigned t = GetLen(h, pos);
    State(h)->holes.emplace_back(pos, (int32_t)t + 2);
    /* The slot stays taken (probes go past it) but matches nothing. */
    hit->tag = 0;
    hit->keyLen = 0;
    hit->pos1 = UINT32_MAX;
    int32_t r = IndexRecAt(x, pos);
    if (r >= 0)
        x->recs[r].matchable = 0;
    if (h->recordCount > 0)
        h->recordCount--;
    h->changed = 1;
    return 1;
}

static int PurgeTRecord(DbTHandle *h, const char *key, size_t prefixLen)
{
    if (!h || !key || !*key)
        return 0;
    if (!h->image)
        return 0;
    if (prefixLen == 0) {
        int r = PurgeIndexed(h, key);
        if (r >= 0)
            return r;
    }
    size_t n = strlen(key) + 1;
    std::vector<char> buf(DBT_MAX_KEY + 1);
    DbTRecordView v;
    int removed = 0;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        int32_t off = h->walkPos - 2 - v.totalLen;
        int match;
        if (h->dbType == DBT_TYPE_PLAIN) {
            if (prefixLen == 0)
                match = (size_t)v.keyLen == n && memcmp(v.key, key, n) == 0;
            else
                match = prefixLen <= (size_t)v.keyLen && memcmp(v.key, key, prefixLen) == 0;
        } else {
            DbmTGetData(h, buf.data(), v.keyLen);
            if (prefixLen == 0)
                match = (size_t)v.keyLen == n && memcmp(buf.data(), key, n) == 0;
            else
                match = prefixLen <= (size_t)v.keyLen && memcmp(buf.data(), key, prefixLen) == 0;
        }
        if (!match)
            continue;
        int32_t size = v.totalLen + 2;
        DropIndex(h);
        removed = 1;
        if (State(h)->undo.open) {
            /* A hole, moved out when the change is written. */
            State(h)->holes.emplace_back(off, size);
            if (h->recordCount > 0)
                h->recordCount--;
            continue;
        }
        memmove(h->image + off, h->image + off + size, (size_t)(h->imageLen - off - size));
        h->imageLen -= size;
        if (h->recordCount > 0)
            h->recordCount--;
        h->walkPos = off;
        removed = 1;
    }
    if (removed && !State(h)->undo.open) {
        /* Keep a block even for an empty plain image, so that the handle
           does not take itself for unloaded. */
        int32_t keep = h->imageLen > 0 ? h->imageLen : 1;
        char *shrunk = (char *)AdjustMem(h->image, keep);
        if (shrunk) {
            h->image = shrunk;
            State(h)->capImage = shrunk;
            State(h)->cap = keep;
        }
    }
    if (removed)
        h->changed = 1;
    return removed;
}

/* Adds the record just appended at pos to a complete index. */
static void IndexAppend(DbTHandle *h, int32_t pos, const char *key, unsigned t, unsigned k)
{
    DbTKeyIndex *x = h->keyIndex;
    if (!x || !x->valid)
        return;
    if (!x->complete || (x->used + 1) * 2 > x->slotMask + 1) {
        int complete = x->complete && !State(h)->undo.open;
        DropIndex(h);
        if (complete) {   /* larger, so that appends rebuild it O(log n) times */
            Compact(h);
            BuildIndex(h, x, 4u * ((uint32_t)x->count + 1));
        }
        return;
    }
    DbTIndexRec r;
    r.pos = pos;
    r.totalLen = (uint16_t)t;
    r.keyLen = (uint16_t)k;
    r.matchable = 1;
    r.hash = HashKey(key, k);
    r.longer = -1;
    if (h->dbType == DBT_TYPE_PLAIN) {
        int32_t p = x->count - 1;
        while (p >= 0 && x->recs[p].totalLen <= t)
            p = x->recs[p].longer;
        r.longer = p;
    }
    if (!AddIndexRec(x, r)) {
        DropIndex(h);
        return;
    }
    for (uint32_t i = r.hash & x->slotMask;; i = (i + 1) & x->slotMask) {
        DbTIndexSlot &s = x->slots[i];
        if (!s.pos1) {
            s.tag = HashTag(r.hash);
            s.keyLen = (uint16_t)k;
            s.pos1 = (uint32_t)pos + 1;
            x->used++;
            return;
        }
    }
}

/* Room for len bytes in the image, grown geometrically so that n appends
   copy the image O(log n) times. */
static char *ImageRoom(DbTHandle *h, int32_t len)
{
    DbTState *st = State(h);
    if (st->capImage == h->image && h->image && len <= st->cap)
        return h->image;
    int64_t want = len;
    if (st->capImage == h->image && h->image) {
        int64_t twice = (int64_t)st->cap * 2;
        if (twice > want)
            want = twice < INT32_MAX ? twice : INT32_MAX;
    }
    char *grown = (char *)AdjustMem(h->image, (int)want);
    if (!grown && want > len) {
        want = len;
        grown = (char *)AdjustMem(h->image, len);
    }
    if (!grown)
        return NULL;
    st->capImage = grown;
    st->cap = (int32_t)want;
    return grown;
}

static int PutRecord(DbTHandle *h, const char *key, const void *data, int n, int purge)
{
    if (!h || !key || !data || n <= 0)
        return 0;
    size_t k = strlen(key) + 1;
    size_t t = k + (size_t)n + 2;
    /* Lengths must fit their 16-bit fields; headed keys are decoded into
       buffers of DBT_MAX_KEY bytes, plain records must stay readable by the
       file-based readers. */
    if (t > 65535 || k > DBT_MAX_KEY)
        return 0;
    if (!BeginChange(h))
        return 0;
    if ((h->dbType == DBT_TYPE_PLAIN && t > DBM_MAX_BODY) ||
        (int64_t)h->imageLen + DBT_HEADER_SIZE + (int64_t)t + 2 > DBT_MAX_FILE) {
        AbortChange(h);
        return 0;
    }
    int removed = purge ? PurgeTRecord(h, key, 0) : 0;
    if (h->dbType == DBT_TYPE_NEW)
        DbTSetDbType(h, DBT_TYPE_HEADED);
    int plain = h->dbType == DBT_TYPE_PLAIN;
    int32_t len = h->imageLen;
    if (len < DBT_HEADER_SIZE && !plain)
        len = DBT_HEADER_SIZE;
    char *grown = ImageRoom(h, len + (int)t + 2);
    if (!grown) {
        /* A deferred handle keeps the removal of the old record. */
        if (h->flags & DBT_DEFER_WRITE)
            return EndChange(h, removed), 0;
        AbortChange(h);
        return 0;
    }
    if (h->imageLen < DBT_HEADER_SIZE && !plain) {
        DropIndex(h);
        memset(grown, 0, DBT_HEADER_SIZE);
        h->image = grown;
        UpdateHeader(h);
    }
    if (grown != h->image)
        h->image = grown;
    h->cursor = len;
    PutLen(h, h->cursor, (unsigned)t);
    h->cursor += 2;
    if (plain) {
        std::vector<unsigned char> body(t);
        uint16_t kv = (uint16_t)k;
        memcpy(body.data(), &kv, 2);
        memcpy(body.data() + 2, key, k);
        memcpy(body.data() + 2 + k, data, (size_t)n);
        DbmTPutData(h, body.data(), (int)t);
    } else {
        PutLen(h, h->cursor, (unsigned)k);
        h->cursor += 2;
        DbmTPutData(h, key, (int)k);
        DbmTPutData(h, data, n);
        if (h->recordCount < INT32_MAX)   /* a header may claim any count */
            h->recordCount++;
    }
    h->imageLen = len + (int32_t)t + 2;
    h->changed = 1;
    IndexAppend(h, len, key, (unsigned)t, (unsigned)k);
    return EndChange(h, 1);
}

int DbmTPutRecord(DbTHandle *h, const char *key, const void *data, int n)
{
    return PutRecord(h, key, data, n, 1);
}

int DbmTAppendRecord(DbTHandle *h, const char *key, const void *data, int n)
{
    return PutRecord(h, key, data, n, 0);
}

int DbmTDeleteRecord(DbTHandle *h, const char *key)
{
    if (!h || !key || !*key)
        return 0;
    if (!BeginChange(h))
        return 0;
    int removed = PurgeTRecord(h, key, 0);
    int ok = EndChange(h, removed);
    return removed && ok;
}

int DbmTDeleteRecords(DbTHandle *h, const char *prefix)
{
    if (!h || !prefix || !*prefix)
        return 0;
    if (!BeginChange(h))
        return 1;
    EndChange(h, PurgeTRecord(h, prefix, strlen(prefix)));
    return 1;
}

int DbTRepair(DbTHandle *h)
{
    if (!h)
        return 0;
    DbTState *st = State(h);
    Compact(h);
    int fixed = 0;
    if (st->damageAt >= 0 && h->image) {
        if (st->damageAt < h->imageLen)
            h->imageLen = st->damageAt;
        DropIndex(h);
        fixed = 1;
    }
    st->damageAt = -1;
    if (h->dbType == DBT_TYPE_HEADED && h->image) {
        int32_t count = CountRecords(h);
        fixed |= count != h->recordCount || st->countBad;
        h->recordCount = count;
    }
    st->countBad = 0;
    return fixed;
}

int DbTFault(DbTHandle *h, long *detail)
{
    long d = 0;
    int fault = 0;
    if (h) {
        DbTState *st = State(h);
        Compact(h);
        if (st->replaceWhole) {
        } else if (st->loadErr) {
            fault = DBT_FAULT_UNREADABLE;
            d = st->loadErr;
        } else if (st->damageAt >= 0) {
            fault = DBT_FAULT_DAMAGED;
            d = st->damageAt;
        } else if (st->countBad) {
            fault = DBT_FAULT_COUNT;
            d = CountRecords(h);
        }
    }
    if (detail)
        *detail = d;
    return fault;
}

void DbTClear(DbTHandle *h, int type)
{
    if (!h)
        return;
    DbTState *st = State(h);
    EmptyImage(h);
    st->loadErr = 0;
    st->replaceWhole = 1;
    if (type == DBT_TYPE_PLAIN) {
        h->imageLen = 0;
        DbTSetDbType(h, DBT_TYPE_PLAIN);
    } else if (type == DBT_TYPE_HEADED) {
        DbTSetDbType(h, DBT_TYPE_HEADED);
    }
}

/* Copies the found record's data (at most size bytes) into dest. */
static void CopyFoundData(DbTHandle *h, DbTRecordView *v, void *dest, int len, int size)
{
    int n = len < size ? len : size;
    if (n <= 0)
        return;
    if (h->dbType == DBT_TYPE_PLAIN) {
        memcpy(dest, PlainData(v), (size_t)n);
    } else if (n == len) {
        DbmTGetData(h, dest, len);
    } else {
        std::vector<unsigned char> all((size_t)len);
        DbmTGetData(h, all.data(), len);
        memcpy(dest, all.data(), (size_t)n);
    }
}

int DbmTGetRecord(DbTHandle *h, const char *key, void *dest)
{
    /* The destination takes the whole record. */
    return DbmTGetRecordN(h, key, dest, INT_MAX);
}

int DbmTGetRecordN(DbTHandle *h, const char *key, void *dest, int size)
{
    if (!h || !key || !dest)
        return 0;
    Refresh(h);
    DbTRecordView v;
    if (!FindTRecord(h, key, &v))
        return 0;
    int len = v.totalLen - v.keyLen - 2;
    CopyFoundData(h, &v, dest, len, size);
    return len;
}

int DbmTGetRecordV(DbTHandle *h, const char *key, void **pBuffer, int size)
{
    if (!h || !key || !pBuffer)
        return 0;
    Refresh(h);
    DbTRecordView v;
    if (!FindTRecord(h, key, &v))
        return 0;
    int len = v.totalLen - v.keyLen - 2;
    if (len <= 0)
        return 0;
    void *dest = *pBuffer;
    if (len > size || !dest) {
        dest = GetMem(len);
        if (!dest)
            return 0;
        *pBuffer = dest;
    }
    CopyFoundData(h, &v, dest, len, len);
    return len;
}

int DbmTGetRecordSize(DbTHandle *h, const char *key)
{
    if (!h || !key)
        return 0;
    Refresh(h);
    DbTRecordView v;
    if (!FindTRecord(h, key, &v))
        return 0;
    return v.totalLen - v.keyLen - 2;
}

/* Splits the list at unescaped commas (a backslash takes the next character
   literally; \n, \r and \t stand for line feed, carriage return and tab;
   empty items are skipped) and tests each item as a prefix of the key. */
int TestKeyName(const char *key, const char *prefixes)
{
    if (!key || !prefixes)
        return 0;
    std::string item;
    const char *p = prefixes;
    for (;;) {
        char c = *p;
        if (c == '\\' && p[1]) {
            char e = p[1];
            item += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            p += 2;
            continue;
        }
        if (c == '\\') {   /* a backslash at the very end ends the list */
            c = 0;
        }
        if (c == ',' || c == 0) {
            if (!item.empty() && strncmp(key, item.c_str(), item.size()) == 0)
                return 1;
            item.clear();
            if (c == 0)
                return 0;
            p++;
            continue;
        }
        item += c;
        p++;
    }
}

static char *KeyList(DbTHandle *h, const char *prefixes, const char *sep, const char *tail)
{
    Refresh(h);
    std::vector<char> buf(DBT_MAX_KEY + 1);
    std::string list;
    int count = 0;
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        const char *key = ViewKey(h, &v, buf.data());
        if (prefixes && !TestKeyName(key, prefixes))
            continue;
        list += sep;
        list += key;
        count++;
    }
    if (count == 0)
        return NULL;
    list += tail;
    return SaveStr_(list.c_str());
}

char *DbmTGetRecordList(DbTHandle *h, const char *sep, const char *tail)
{
    if (!h || !sep || !tail)
        return NULL;
    return KeyList(h, NULL, sep, tail);
}

char *DbmTGetRecordListS(DbTHandle *h, const char *prefixes, const char *sep, const char *tail)
{
    if (!h || !prefixes || !*prefixes || !sep || !tail)
        return NULL;
    return KeyList(h, prefixes, sep, tail);
}

int DbmTCopyRecord(DbTHandle *h, const char *fromKey, const char *toKey)
{
    if (!h || !fromKey || !toKey)
        return 0;
    std::vector<unsigned char> buf(65536);
    int n = DbmTGetRecordN(h, fromKey, buf.data(), (int)buf.size());
    if (n <= 0)
        return 0;
    return DbmTPutRecord(h, toKey, buf.data(), n);
}

DbmDbLink *DbmTGetDbLinkList(DbTHandle *h, const char *pattern)
{
    if (!h || !pattern)
        return NULL;
    Refresh(h);
    std::vector<char> buf(DBT_MAX_KEY + 1);
    DbmDbLink *first = NULL, *last = NULL;
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        const char *key = ViewKey(h, &v, buf.data());
        if (*pattern && !StrStr(key, pattern))
            continue;
        int len = v.totalLen - v.keyLen - 2;
        DbmDbLink *node = (DbmDbLink *)GetMem(sizeof(DbmDbLink));
        char *block = node ? (char *)GetMem(v.totalLen) : NULL;
        if (!block) {
            PutMem(node);
            continue;
        }
        if (h->dbType == DBT_TYPE_PLAIN) {
            memcpy(block, v.key, (size_t)v.keyLen);
            memcpy(block + v.keyLen, PlainData(&v), (size_t)len);
        } else {
            /* The key was decoded by ViewKey; the cursor stands at the data. */
            memcpy(block, buf.data(), (size_t)v.keyLen);
            DbmTGetData(h, block + v.keyLen, len);
        }
        /* The key is a text in its field even when the file's key lacks
           its NUL (readers take it up to the NUL). */
        block[v.keyLen - 1] = '\0';
        node->record = block;
        node->data = block + v.keyLen;
        node->dataLen = len;
        if (last)
            last->next = node;
        else
            first = node;
        last = node;
    }
    return first;
}

int DbmTForEachRecord(DbTHandle *h, DbmTRecordFn fn, void *ctx)
{
    if (!h || !fn)
        return 0;
    Refresh(h);
    std::vector<char> buf(65536);
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        int len = v.totalLen - v.keyLen - 2;
        if (h->dbType == DBT_TYPE_PLAIN) {
            memcpy(buf.data(), v.key, (size_t)v.keyLen + (size_t)len);
        } else {
            DbmTGetData(h, buf.data(), v.keyLen);
            DbmTGetData(h, buf.data() + v.keyLen, len);
        }
        buf[(size_t)v.keyLen - 1] = '\0';   /* the key is a text even when the file's lacks its NUL */
        int r = fn(ctx, buf.data(), buf.data() + v.keyLen, len);
        if (r)
            return r;
    }
    return 0;
}

void DbmTDump(DbTHandle *h, FILE *out)
{
    if (!h || !out)
        return;
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        int32_t off = h->walkPos - 2 - v.totalLen;
        std::vector<unsigned char> bytes((size_t)v.totalLen - 2);
        if (h->dbType == DBT_TYPE_PLAIN) {
            memcpy(bytes.data(), pMem + 2, bytes.size());
        } else {
            h->cursor = off + 4;
            DbmTGetData(h, bytes.data(), v.keyLen);
            DbmTGetData(h, bytes.data() + v.keyLen, v.totalLen - v.keyLen - 2);
        }
        fprintf(out, "%i %i ==>{", v.totalLen, v.keyLen);
        for (unsigned char c : bytes)
            fputc(isprint(c) ? c : '.', out);
        fputs("}\n", out);
    }
}
