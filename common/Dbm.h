/*
 * Dbm.h - the keyed record store of the Kavel common library.
 *
 * Records are a key (a text) with an opaque block of data bytes, kept in
 * ".qdb" files under <pToolPath>/db.  Every record body is stored with the
 * chained XOR byte transform.  Two families of operations:
 *
 *   Dbm...   file based: each call opens the file, streams it record by
 *            record and closes it again (plain layout, no header).
 *   DbmT...  tagged databases (DbT...): a handle holds the whole file as one
 *            image in pool memory; the image is reloaded when the file
 *            changed and written back whole.  Preferred layout: the headed
 *            one ("TQDBAA" header, big-endian lengths, key and data as two
 *            XOR runs); plain files stay plain.
 *
 * Writing.  A change replaces the file through SafeReplace (utils.h): a new
 * file of a unique name beside it ("<file>.kvtmp~XXXXXX~"), created exclusively,
 * its mode set through the descriptor (the old file's mode and owner; a new
 * file gets 0666 less the umask, as fopen would give), written whole,
 * fsync'd, renamed over the file, the directory fsync'd.  A writer that
 * holds the lock first removes the temporaries of that pattern that a
 * writer killed during a rewrite left beside the file.  Names are paths,
 * never shell text.  Every failure gives the operation's failure result (0
 * or NULL), says "ERROR: Can't write to <name>: <reason>" on standard error
 * (or through DbmReport), leaves the file as it was and removes the new
 * file; nothing here ends the process.  A change that fails leaves the
 * handle's image as it was before the call (a handle that writes every
 * change back), so that no later write carries it to the file; a deferred
 * handle's failed write-back keeps its changes.  When only the sync of the
 * directory after the rename fails, the new file is in place: the change
 * succeeds, DBM_MSG_SYNC tells what happened, and the handle takes the new
 * file as the one it loaded.  A file that was loaded and has been removed
 * since is not made again from an image: the write fails ("<file> was
 * removed since it was loaded"), as for a replaced file; a handle opened
 * on a missing file creates it, and DbTClear replaces whatever is there.
 * A file that was not read whole is
 * never written back: one that could not be read (no permission, not a
 * plain file, a symbolic link at the name for writers, larger than the
 * image can hold), one whose records stop at damage, one whose header's
 * count disagrees with its records, or a headed file met by the file-based
 * store.  DbTRepair accepts such damage explicitly.
 *
 * Cost of a change: the file is rewritten whole, so a put or delete costs a
 * write and an fsync of the whole file: it grows linearly with the file
 * (about the time of copying the file once, plus two fsyncs).  A
 * DBT_DEFER_WRITE handle pays that once for all its changes.
 *
 * Reading.  A file is opened once, examined through that descriptor and
 * read to its end, so a reader sees the old file or the new one whole.
 * Before an operation (unless DBT_NO_REFRESH) a handle makes one stat of
 * the path and compares the file there with the one it loaded: device and
 * inode (any rename over the name, a rebuild after "mv", a file removed and
 * made again), size, and modification and change times to the nanosecond
 * (a rewrite in place by any program, also one that sets the old
 * modification time back: the change time cannot be set).  The link count
 * is not looked at; making or removing a hard link changes the change time,
 * so a handle reloads then (the same records) and a deferred handle with
 * unwritten changes reports the file as changed rather than guess.
 *
 * Writers of one database serialize on an advisory flock of the file (of
 * its directory while the file does not exist): a handle that writes every
 * change back holds it from its reload to its rename, so concurrent writers
 * never lose each other's changes; a file-based change holds it for its
 * whole rewrite.  Under the lock the writer compares the locked file with
 * the one its image came from and never writes an image that was not
 * loaded from the file now at the path.  The lock is waited for at most
 * DbmLockTimeout seconds (anyone who can open the file can hold it): after
 * a second the wait is told ("WARNING: <file>: waiting for the writers'
 * lock (held by process N)"), and when the time is up the change fails
 * with that cause.  Readers take no lock.  This holds on local file
 * systems; programs that write the files without the lock are not held
 * back.
 *
 * Deferred changes.  A DBT_DEFER_WRITE handle keeps its changes in memory
 * and takes the lock in DbmTArchiveDb.  While it holds changes not yet
 * written it is never reloaded: its lookups answer from its own image, and
 * when the file changed meanwhile (another writer, a rebuild) its
 * write-back fails with a message naming the file that changed, writes
 * nothing and keeps the changes, so the caller decides (DbTClose drops
 * them; DbTClear and a put of everything replace the file whole).  The
 * write-back of a DBT_NO_REFRESH handle behaves the same way.

 * Ownership.  All memory handed out comes from the pool (MemMgr.h) and
 * belongs to the caller.  A handle owns its image, its key index and one
 * open descriptor (the loaded file), all released by DbTClose.
 * Single-threaded.
 */
/* Globals declared here (a calling program reads or sets them):
 * pToolPath, DbmLockTimeout, DbmReport, Ent2Get. */
#ifndef KAVEL_DBM_H
#define KAVEL_DBM_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include "kavel_api_begin.h"

/* The tool directory: holds db/ and trans.conf.  Set by the program. */
extern char *pToolPath;

/* ------------------------------------------------------------------------
 * Record files (plain layout)
 * ------------------------------------------------------------------------ */

/* Largest body (key-length field, key with NUL, data) of one record. */
#define DBM_MAX_BODY 65527

/* Node of the record lists of DbmGetDbLinkList and DbmTGetDbLinkList. */
typedef struct DbmDbLink DbmDbLink;
struct DbmDbLink {
    DbmDbLink *next;   /* following node, or NULL */
    char *record;      /* pool block of T bytes: key with its NUL, then the data */
    char *data;        /* record + K: the data behind the key's NUL */
    int32_t dataLen;   /* T - K - 2 */
};

/* Longest wait, in seconds, for the writers' lock of a file (default 10;
   0: fail at once when another process holds it). */
extern double DbmLockTimeout;

/* Messages of the store.  By default they go to standard error as
   "ERROR: Can't write to <name>: <reason>" (DBM_MSG_WRITE), "ERROR:
   couldn't open <file>: <reason>" (DBM_MSG_READ), "WARNING: <file>:
   <reason>" (DBM_MSG_WAIT, the lock wait) and "WARNING: <file>: replaced,
   but the directory could not be synced: <reason>" (DBM_MSG_SYNC: the new
   file is in place and the change counts as made, but a crash may still
   bring the old file back).  A program that reports them in its own words
   sets DbmReport: it gets the kind, the database name as given to the
   store, the file or directory concerned and the reason (the system's
   text), and the store prints nothing. */
enum { DBM_MSG_WRITE = 1, DBM_MSG_READ = 2, DBM_MSG_WAIT = 3, DBM_MSG_SYNC = 4 };
extern void (*DbmReport)(int kind, const char *name, const char *object, const char *reason);

/* Record counter of DbmGetNextRecord, shared by all databases. */
extern int32_t Ent2Get;

/* The keyless chained XOR, in place. */
void DbmXorEncode(unsigned char *bytes, int n);
void DbmXorDecode(unsigned char *bytes, int n);

int   DbmPutRecord(const char *name, const char *key, const void *data, int len);
int   DbmDeleteRecord(const char *name, const char *key);
int   DbmDeleteRecords(const char *name, const char *prefix);
int   DbmGetRecord(const char *name, const char *key, void *dest);
int   DbmGetNextRecord(const char *name, void *dest);
int   DbmGetRecordSize(const char *name, const char *key);
char *DbmGetRecordList(const char *name, const char *separator, const char *tail);
char *DbmGetDbList(int flag);
int   DbmCopyRecord(const char *name, const char *fromKey, const char *toKey);
DbmDbLink *DbmGetDbLinkList(const char *name, const char *pattern);
void  DbmFreeDbLinkList(DbmDbLink *first);
void  DumpDbm(const char *stem);
void  DbmCreate(void);
void  DbmDelete(void);

/* Dump of a plain-layout stream in the form of DumpDbm ("%i %i ==>{...}"). */
void  DumpDbmStream(FILE *in, FILE *out);

/* Opens "<tool>/db/<name>.<ext>" for reading through one descriptor (the
   mode is "rb" whatever is given); NULL when missing, not a plain file or
   unreadable, which a non-zero report says on standard error. */
FILE *OpenDataBase(const char *name, const char *ext, const char *mode, int report);

/* ------------------------------------------------------------------------
 * Tagged record databases
 * ------------------------------------------------------------------------ */

/* Handle flags */
#define DBT_NO_REFRESH  2u   /* never reload the image from the file */
#define DBT_DEFER_WRITE 4u   /* changes stay in memory until DbmTArchiveDb */

/* Layout types */
enum {
    DBT_TYPE_NEW = 0,     /* missing or empty file: the image is a fresh header */
    DBT_TYPE_PLAIN = 1,   /* file without header */
    DBT_TYPE_HEADED = 2   /* "TQDBAA" header */
};

#define DBT_HEADER_SIZE 16
#define DBT_MAX_KEY     4096   /* key with its NUL, headed layout */

/* Key index of a handle (Dbm_tagged.cpp): where each key first occurs in
   the image.  Built on the first lookup after the image changed. */
typedef struct DbTKeyIndex DbTKeyIndex;
/* The loaded file and the writer's state of a handle (Dbm_tagged.cpp). */
typedef struct DbTState DbTState;

typedef struct DbTHandle DbTHandle;
struct DbTHandle {
    char *name;                  /* pool copy of the name given to DbTOpen */
    unsigned char swapLengths;   /* 16-bit lengths are byte-reversed */
    uint32_t flags;              /* DBT_NO_REFRESH, DBT_DEFER_WRITE */
    char *image;                 /* the file's bytes (pool), or NULL */
    int32_t imageLen;            /* valid bytes in image */
    time_t fileTime;             /* modification time of the loaded file */
    int32_t cursor;              /* where the next encoded run is read/written */
    int32_t walkPos;             /* offset of the next record of a walk */
    int32_t recordCount;         /* record count of the headed layout */
    unsigned char changed;       /* 1 after a load of a non-empty file / a change */
    int dbType;                  /* DBT_TYPE_... */
    DbTKeyIndex *keyIndex;       /* lookup index (pool), NULL until the first lookup */
    DbTState *state;             /* loaded file, lock, pending removals */
};
/* On a DBT_DEFER_WRITE handle, removals are moved out of image and imageLen
   by the next walk, lookup or write-back (so that n removals cost one pass
   over the image); read those fields after one of them. */

/* One record as seen by a walk. */
typedef struct DbTRecordView DbTRecordView;
struct DbTRecordView {
    int totalLen;   /* T */
    int keyLen;     /* K, with the key's NUL */
    char *key;      /* plain layout: the decoded key (in the shared scratch block) */
};

DbTHandle *DbTOpen(const char *name, uint32_t flags);
void  DbTClose(DbTHandle *handle);
void  DbTUpDate(DbTHandle *handle);
void  DbTSetDbType(DbTHandle *handle, int type);
int   DbmTPutRecord(DbTHandle *handle, const char *key, const void *data, int len);
int   DbmTDeleteRecord(DbTHandle *handle, const char *key);
int   DbmTDeleteRecords(DbTHandle *handle, const char *prefix);
int   DbmTGetRecord(DbTHandle *handle, const char *key, void *dest);
int   DbmTGetRecordV(DbTHandle *handle, const char *key, void **pBuffer, int size);
int   DbmTGetRecordSize(DbTHandle *handle, const char *key);
char *DbmTGetRecordList(DbTHandle *handle, const char *separator, const char *tail);
char *DbmTGetRecordListS(DbTHandle *handle, const char *prefixes,
                         const char *separator, const char *tail);
int   DbmTCopyRecord(DbTHandle *handle, const char *fromKey, const char *toKey);
DbmDbLink *DbmTGetDbLinkList(DbTHandle *handle, const char *pattern);
int   DbmTArchiveDb(DbTHandle *handle);

/* Accepts the readable part of a damaged image (records up to the first
   that runs past the end; the header's count recomputed), so that the
   handle may be written back again.  1 when something was dropped or
   corrected, 0 when the image was sound. */
int   DbTRepair(DbTHandle *handle);
/* Empties the image (no records, the given layout: DBT_TYPE_HEADED or
   DBT_TYPE_PLAIN) for a write-back that replaces the file whole, whatever
   it held or whether it could be read. */
void  DbTClear(DbTHandle *handle, int type);
/* What keeps the image from being written back: 0 nothing, or */
#define DBT_FAULT_UNREADABLE 1   /* the file could not be read; *detail: the errno */
#define DBT_FAULT_DAMAGED    2   /* a record runs past the end; *detail: its offset */
#define DBT_FAULT_COUNT      3   /* the header's count is not the number of records;
                                    *detail: the number of records */
int   DbTFault(DbTHandle *handle, long *detail);

/* Appends a record without removing an earlier one of the same key, for a
   caller that knows the key is new (a build from a source it checked):
   otherwise as DbmTPutRecord.  Readers answer the first record of a key. */
int   DbmTAppendRecord(DbTHandle *handle, const char *key, const void *data, int len);

/* Calls fn for every record of the image in file order (a key stored
   twice, twice), with the key as a text, the data and its length, decoded
   into a buffer of the store's that is valid during the call only; nothing
   is copied or indexed beside the image.  Stops at the first non-zero
   result of fn and returns it; 0 after the last record. */
typedef int (*DbmTRecordFn)(void *ctx, const char *key, const char *data, int dataLen);
int   DbmTForEachRecord(DbTHandle *handle, DbmTRecordFn fn, void *ctx);

/* Bounded read: copies at most size bytes of the data into dest and returns
   the record's whole data length (0 when not found). */
int   DbmTGetRecordN(DbTHandle *handle, const char *key, void *dest, int size);

/* The file a handle reads (the three name forms of DbTOpen), as a pool string. */
char *DbTFilePath(const char *name);

/* Walk of the image: index 0 restarts; NULL at the end.  A length running
   past the image cuts the image at that record. */
DbTRecordView *WalkDbTRecords(DbTHandle *handle, DbTRecordView *view, int index);
/* True when the key begins with one of the comma-separated prefixes. */
int   TestKeyName(const char *key, const char *prefixes);
/* The plain layout's scratch block (one decoded record, shared by all
   handles), NULL before the first plain walk.  For inspection. */
unsigned char *DbTScratchBlock(void);
/* Dump of every record of the image in the form of DumpDbm. */
void  DbmTDump(DbTHandle *handle, FILE *out);

#include "kavel_api_end.h"
#endif /* KAVEL_DBM_H */
