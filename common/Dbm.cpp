/*
 * Dbm.cpp - record files in the plain layout.
 *
 * A record file is a bare sequence of records:
 *     T (16 bits, host order)  body of T bytes, one chained-XOR run
 * and the decoded body is
 *     K (16 bits, host order, counts the key's NUL)  key + NUL  data
 * so T = K + data length + 2.  Every operation opens and closes its files;
 * changes go through "<name>.qdb_new", renamed over "<name>.qdb".
 *
 * A record whose lengths do not fit (T beyond the largest body, a body too
 * short for its key, a file that ends inside a record) ends the readable
 * part of the file: readers stop there and a rewrite keeps what came before.
 */
#include "Dbm.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Dbm_internal.h"
#include "MemMgr.h"
#include "SysCmd.h"
#include "utils.h"

int32_t Ent2Get = 0;

/* One maximal record: the length field and the largest body. */
#define DBM_RECBUF_SIZE 65536

static const char *ToolDir(void) { return pToolPath ? pToolPath : "."; }

void DbmXorEncode(unsigned char *b, int n)
{
    for (int i = 0; i + 1 < n; i++)
        b[i] = (unsigned char)(b[i] ^ b[i + 1]);
}

void DbmXorDecode(unsigned char *b, int n)
{
    for (int i = n - 2; i >= 0; i--)
        b[i] = (unsigned char)(b[i] ^ b[i + 1]);
}

static unsigned GetLen16(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

static void SetLen16(unsigned char *p, unsigned v)
{
    uint16_t w = (uint16_t)v;
    memcpy(p, &w, 2);
}

/* Encodes the body of the record buffer in place and writes it whole. */
static int PutData(FILE *f, unsigned char *rec)
{
    unsigned t = GetLen16(rec);
    DbmXorEncode(rec + 2, (int)t);
    errno = 0;
    return fwrite(rec, 1, t + 2, f) == t + 2 ? 1 : 0;
}

/* Reads one record into the buffer (DBM_RECBUF_SIZE bytes) and decodes its
   body: 1 for a record, 0 at the clean end of the file, -1 at a record that
   cannot be right (lengths that do not fit, a file ending inside a record),
   which ends the readable part of the file. */
static int GetData(FILE *f, unsigned char *rec)
{
    size_t got = fread(rec, 1, 2, f);
    if (got == 0 && !ferror(f))
        return 0;
    if (got != 2)
        return -1;
    unsigned t = GetLen16(rec);
    if (t > DBM_MAX_BODY || t < 3)
        return -1;
    if (fread(rec + 2, 1, t, f) != t)
        return -1;
    DbmXorDecode(rec + 2, (int)t);
    unsigned k = GetLen16(rec + 2);
    if (k < 1 || k + 2 > t)
        return -1;
    return 1;
}

/* Lengths of a record in the buffer (valid after GetData). */
static unsigned RecT(const unsigned char *rec) { return GetLen16(rec); }
static unsigned RecK(const unsigned char *rec) { return GetLen16(rec + 2); }
static const char *RecKey(const unsigned char *rec) { return (const char *)rec + 4; }
static const unsigned char *RecData(const unsigned char *rec) { return rec + 4 + RecK(rec); }
static int RecDataLen(const unsigned char *rec) { return (int)(RecT(rec) - RecK(rec) - 2); }

/* Exact key (prefixLen 0) or prefix match of the record in the buffer. */
static int KeyMatches(const unsigned char *rec, const char *key, size_t prefixLen)
{
    unsigned k = RecK(rec);
    if (prefixLen == 0) {
        size_t n = strlen(key) + 1;
        return n == k && memcmp(RecKey(rec), key, n) == 0;
    }
    return prefixLen <= k && memcmp(RecKey(rec), key, prefixLen) == 0;
}

/* Length of the key text of the record in the buffer (bounded by K). */
static size_t RecKeyTextLen(const unsigned char *rec)
{
    return strnlen(RecKey(rec), RecK(rec));
}

static char *DbFilePath(const char *name, const char *ext)
{
    return SaveStr("%s/db/%s.%s", ToolDir(), name, ext);
}

/* Opens an existing file for reading through one descriptor; NULL when it
   is missing, not a plain file or unreadable.  Nothing is retried: files
   are replaced by renaming, so a concurrent rewrite never hides one. */
FILE *OpenDataBase(const char *name, const char *ext, const char *mode, int report)
{
    (void)mode;
    char *path = DbFilePath(name, ext);
    int fd;
    struct stat st;
    int err = DbmOpenForRead(path, &fd, &st);
    FILE *f = err ? NULL : fdopen(fd, "rb");
    if (!err && !f) {
        err = errno;
        close(fd);
    }
    if (err && err != ENOENT && report)
        DbmSay(DBM_MSG_READ, name, path, DbmReason(err));
    PutMem(path);
    return f;
}

static void CantWrite(const char *name, int err, const char *object)
{
    DbmSay(DBM_MSG_WRITE, name, object, DbmReason(err));
}

/* Whether the stream starts with the headed layout's magic (the stream is
   left at its start). */
static int IsHeaded(FILE *f)
{
    char magic[5];
    size_t n = fread(magic, 1, sizeof magic, f);
    rewind(f);
    return n == sizeof magic && memcmp(magic, "TQDBA", 5) == 0;
}

/* Copies the input to the output record by record, dropping the records
   that match: 0 at the input's end, else the errno of the failure (EIO
   for a failed write, EBADMSG for a record that cannot be right: a file
   that cannot be read whole is never written back). */
static int PurgeRecord(FILE *in, FILE *out, const char *key, size_t prefixLen)
{
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    int r;
    while ((r = GetData(in, rec.data())) > 0) {
        if (KeyMatches(rec.data(), key, prefixLen))
            continue;
        if (!PutData(out, rec.data()))
            return errno ? errno : EIO;
    }
    return r < 0 ? EBADMSG : 0;
}

/* The rewrite of Dbm{Put,Delete}Record(s) under the writers' lock: the
   current file is streamed into a new file of a unique name beside it,
   which replaces it by renaming.  Result: 1 done, 0 refused or failed (the
   file unchanged, the new file gone); *opened tells whether the current
   file and the new file could both be opened. */
static int Rewrite(const char *name, const char *key, size_t prefixLen,
                   const void *data, int len, int isPut, int *opened)
{
    *opened = 0;
    char *pooled = DbFilePath(name, "qdb");
    std::string path(pooled);
    PutMem(pooled);
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    if (!isPut && lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return 0;
    int err = isPut ? DbmMakeDirs(dir.c_str()) : 0;
    if (err) {
        CantWrite(name, err, dir.c_str());
        return 0;
    }
    int lock = -1;
    err = DbmLockFile(path.c_str(), &lock);
    if (err) {
        if (isPut || err != ENOENT)
            CantWrite(name, err, err == EACCES || err == ENOTDIR ? dir.c_str() : path.c_str());
        return 0;
    }
    DbmRemoveStale(path.c_str());
    int exists;
    FILE *in = NULL;
    err = DbmCheckTarget(path.c_str(), &st, &exists);
    if (!err && exists) {
        int fd;
        err = DbmOpenForRead(path.c_str(), &fd, &st);
        if (!err && !(in = fdopen(fd, "rb"))) {
            err = errno;
            close(fd);
        }
        if (!err && IsHeaded(in))
            err = EPROTOTYPE;   /* a tagged database's headed layout */
    }
    if (!err && !exists && !isPut) {
        DbmUnlockFile(lock);
        return 0;
    }
    SafeReplace r;
    const char *object = path.c_str();
    if (!err && (err = SafeReplaceBegin(&r, path.c_str(), SAFE_MODE_KEEP, 0666)) != 0 &&
        (err == EACCES || err == EPERM || err == EROFS))
        object = dir.c_str();
    FILE *out = err ? NULL : SafeReplaceStream(&r);
    if (!err && !out) {
        err = errno ? errno : ENOMEM;
        SafeReplaceAbort(&r);
    }
    if (!err) {
        *opened = 1;
        if (in)
            err = PurgeRecord(in, out, key, prefixLen);
        if (!err && isPut) {
            std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
            unsigned k = (unsigned)strlen(key) + 1;
            unsigned t = k + (unsigned)len + 2;
            SetLen16(rec.data(), t);
            SetLen16(rec.data() + 2, k);
            memcpy(rec.data() + 4, key, k);
            memcpy(rec.data() + 4 + k, data, (size_t)len);
            if (!PutData(out, rec.data()))
                err = errno ? errno : EIO;
        }
        /* Flushed here, so that a full disk is told as such. */
        if (!err && fflush(out) != 0)
            err = errno ? errno : EIO;
        if (err)
            SafeReplaceAbort(&r);
        else if ((err = SafeReplaceCommit(&r)) != 0 && SafeReplaceInPlace(&r)) {
            /* The new file is in place: the change is made. */
            DbmSay(DBM_MSG_SYNC, name, path.c_str(), DbmReason(err));
            err = 0;
        }
    }
    if (in)
        fclose(in);
    DbmUnlockFile(lock);
    if (err) {
        if (err == EPROTOTYPE)
            DbmSay(DBM_MSG_WRITE, name, path.c_str(),
                   (path + " is a tagged database (headed layout)").c_str());
        else if (err == EBADMSG)
            DbmSay(DBM_MSG_WRITE, name, path.c_str(), (path + " is damaged; it is left as it is").c_str());
        else
            CantWrite(name, err, object);
        return 0;
    }
    return 1;
}

/* The working directory's "db", made beside the programs that use the
   store from their own directory (mode 777); a failure here does not
   concern the database itself. */
static void MakeWorkingDb(void)
{
    struct stat st;
    if (lstat("db", &st) == 0 || errno != ENOENT)
        return;
    if (mkdir("db", 0777) == 0)
        chmod("db", 0777);
}

int DbmPutRecord(const char *name, const char *key, const void *data, int len)
{
    if (!name || !*name || !key || !data || len <= 0)
        return 0;
    if (strlen(key) + 1 + (size_t)len + 2 > DBM_MAX_BODY)
        return 0;
    MakeWorkingDb();
    int opened;
    return Rewrite(name, key, 0, data, len, 1, &opened);
}

int DbmDeleteRecord(const char *name, const char *key)
{
    if (!name || !*name || !key)
        return 0;
    int opened;
    return Rewrite(name, key, 0, NULL, 0, 0, &opened);
}

int DbmDeleteRecords(const char *name, const char *prefix)
{
    if (!name || !*name || !prefix || !*prefix)
        return 0;
    int opened;
    Rewrite(name, prefix, strlen(prefix), NULL, 0, 0, &opened);
    return opened;
}

/* Finds the first record with the key; the record stays in the buffer. */
static int FindRecord(const char *name, const char *key, unsigned char *rec)
{
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return 0;
    int found = 0;
    while (GetData(in, rec) > 0) {
        if (KeyMatches(rec, key, 0)) {
            found = 1;
            break;
        }
    }
    fclose(in);
    return found;
}

int DbmGetRecord(const char *name, const char *key, void *dest)
{
    if (!name || !*name || !key || !dest)
        return 0;
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    if (!FindRecord(name, key, rec.data()))
        return 0;
    int n = RecDataLen(rec.data());
    if (n > 0)
        memcpy(dest, RecData(rec.data()), (size_t)n);
    return n;
}

int DbmGetRecordSize(const char *name, const char *key)
{
    if (!name || !*name || !key)
        return 0;
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    return FindRecord(name, key, rec.data()) ? RecDataLen(rec.data()) : 0;
}

int DbmGetNextRecord(const char *name, void *dest)
{
    if (!name || !*name || !dest)
        return 0;
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return 0;
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    int32_t i = 0;
    int n = -1;
    while (GetData(in, rec.data()) > 0) {
        if (i == Ent2Get) {
            n = RecDataLen(rec.data());
            break;
        }
        i++;
    }
    fclose(in);
    if (n < 0)
        return 0;
    if (n > 0)
        memcpy(dest, RecData(rec.data()), (size_t)n);
    Ent2Get++;
    return n;
}

char *DbmGetRecordList(const char *name, const char *separator, const char *tail)
{
    if (!name || !*name)
        return NULL;
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return NULL;
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    std::string list;
    int count = 0;
    while (GetData(in, rec.data()) > 0) {
        if (separator)
            list += separator;
        list.append(RecKey(rec.data()), RecKeyTextLen(rec.data()));
        count++;
    }
    fclose(in);
    if (count == 0)
        return NULL;
    if (tail)
        list += tail;
    return SaveStr_(list.c_str());
}

char *DbmGetDbList(int flag)
{
    char *list = GetDirFileList("db");
    if (!list)
        return NULL;
    std::string names;
    const char *p = list;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char *end = strchr(p, ' ');
        if (!end)
            end = p + strlen(p);
        std::string word(p, (size_t)(end - p));
        p = end;
        size_t dot = word.find('.');
        if (dot == std::string::npos || dot == 0 || word.compare(dot, std::string::npos, ".qdb") != 0)
            continue;
        if (flag)
            names += ' ';
        else if (!names.empty())
            names += ',';
        names.append(word, 0, dot);
    }
    if (flag && names.empty())
        names = " ";
    /* The names are never longer than the listing they come from. */
    memcpy(list, names.c_str(), names.size() + 1);
    return list;
}

int DbmCopyRecord(const char *name, const char *fromKey, const char *toKey)
{
    if (!name || !*name || !fromKey || !toKey)
        return 0;
    std::vector<unsigned char> buf(65536);
    int n = DbmGetRecord(name, fromKey, buf.data());
    if (n <= 0)
        return 0;
    return DbmPutRecord(name, toKey, buf.data(), n);
}

DbmDbLink *DbmGetDbLinkList(const char *name, const char *pattern)
{
    if (!name || !*name || !pattern)
        return NULL;
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return NULL;
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    std::string key;
    DbmDbLink *first = NULL, *last = NULL;
    while (GetData(in, rec.data()) > 0) {
        key.assign(RecKey(rec.data()), RecKeyTextLen(rec.data()));
        if (*pattern && !StrStr(key.c_str(), pattern))
            continue;
        unsigned t = RecT(rec.data());
        DbmDbLink *node = (DbmDbLink *)GetMem(sizeof(DbmDbLink));
        char *block = node ? (char *)GetMem((int)t) : NULL;
        if (!block) {
            PutMem(node);
            continue;
        }
        unsigned k = RecK(rec.data());
        memcpy(block, RecKey(rec.data()), t - 2);
        /* The key is a text in its field even when the file's key lacks
           its NUL (readers take it up to the NUL). */
        block[k - 1] = '\0';
        node->record = block;
        node->data = block + k;
        node->dataLen = (int32_t)(t - k - 2);
        if (last)
            last->next = node;
        else
            first = node;
        last = node;
    }
    fclose(in);
    return first;
}

void DbmFreeDbLinkList(DbmDbLink *first)
{
    while (first) {
        DbmDbLink *next = first->next;
        PutMem(first->record);
        PutMem(first);
        first = next;
    }
}

void DumpDbmStream(FILE *in, FILE *out)
{
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    while (GetData(in, rec.data()) > 0) {
        unsigned t = RecT(rec.data());
        fprintf(out, "%i %i ==>{", (int)t, (int)RecK(rec.data()));
        for (unsigned i = 0; i < t - 2; i++) {
            int c = rec[4 + i];
            fputc(isprint(c) ? c : '.', out);
        }
        fputs("}\n", out);
    }
}

void DumpDbm(const char *stem)
{
    if (!stem)
        return;
    char *path = SaveStr("%s.db", stem);
    FILE *in = OpenFile(NULL, path, "rb", 1);
    PutMem(path);
    if (!in)
        return;
    DumpDbmStream(in, stdout);
    fclose(in);
}

void DbmCreate(void) {}
void DbmDelete(void) {}
