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
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    return fwrite(rec, 1, t + 2, f) == t + 2 ? 1 : 0;
}

/* Reads one record into the buffer (DBM_RECBUF_SIZE bytes) and decodes its
   body.  0 at the end of the file and at a record that cannot be right. */
static int GetData(FILE *f, unsigned char *rec)
{
    if (fread(rec, 1, 2, f) != 2)
        return 0;
    unsigned t = GetLen16(rec);
    if (t > DBM_MAX_BODY || t < 3)
        return 0;
    if (fread(rec + 2, 1, t, f) != t)
        return 0;
    DbmXorDecode(rec + 2, (int)t);
    unsigned k = GetLen16(rec + 2);
    if (k < 1 || k + 2 > t)
        return 0;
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

/* The files of a database can be looked up only when their paths fit the
   file queries; a rewrite is refused otherwise, so that a file that cannot
   be seen is never taken for a missing one and replaced. */
static int DbPathsUsable(const char *name)
{
    char *path = DbFilePath(name, "qdb_new");
    int ok = strlen(path) <= FIND_FILE_PATH_MAX;
    PutMem(path);
    return ok;
}

FILE *OpenDataBase(const char *name, const char *ext, const char *mode, int report)
{
    char *path = DbFilePath(name, ext);
    FILE *f = NULL;
    if (FindFile(NULL, path)) {
        for (int i = 0; i < 10; i++) {
            f = OpenFile(NULL, path, mode, report);
            if (f)
                break;
            sleep(1);
        }
    }
    PutMem(path);
    return f;
}

/* Directory and file name of "<tool>/db/<name>.<ext>"; a name may reach a
   subdirectory of db (en_US/CoreString). */
static void SplitDbPath(const char *name, const char *ext, std::string &dir, std::string &file)
{
    char *path = DbFilePath(name, ext);
    std::string p(path);
    PutMem(path);
    size_t slash = p.rfind('/');
    dir = p.substr(0, slash);
    file = p.substr(slash + 1);
}

FILE *OpenNewDataBase(const char *name)
{
    std::string dir, file;
    SplitDbPath(name, "qdb_new", dir, file);
    CreateFile(dir.c_str(), file.c_str(), "666", NULL, NULL);
    return OpenDataBase(name, "qdb_new", "wb", 1);
}

/* Renames "<name>.<from>" to "<name>.<to>"; 1 when the source is gone. */
int RenameDataBase(const char *name, const char *fromExt, const char *toExt)
{
    std::string dir, from, to;
    SplitDbPath(name, fromExt, dir, from);
    SplitDbPath(name, toExt, dir, to);
    RenameFile(dir.c_str(), from.c_str(), to.c_str());
    return FindFile(dir.c_str(), from.c_str()) ? 0 : 1;
}

static void CantWrite(const char *name)
{
    fprintf(stderr, "ERROR: Can't write to %s", name);
}

/* Copies the input to the output record by record, dropping the records
   that match; 1 at the input's end, 0 after a failed write. */
static int PurgeRecord(const char *name, FILE *in, FILE *out, const char *key, size_t prefixLen)
{
    std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
    while (GetData(in, rec.data())) {
        if (KeyMatches(rec.data(), key, prefixLen))
            continue;
        if (!PutData(out, rec.data())) {
            CantWrite(name);
            return 0;
        }
    }
    return 1;
}

/* Closes the new file; a failure to flush it counts as a failed write. */
static int CloseNew(const char *name, FILE *out, int ok)
{
    if (fclose(out) != 0 && ok) {
        CantWrite(name);
        ok = 0;
    }
    return ok;
}

static int Rewrite(const char *name, const char *key, size_t prefixLen,
                   const void *data, int len, int isPut)
{
    if (!DbPathsUsable(name))
        return 0;
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in && !isPut)
        return 0;
    FILE *out = OpenNewDataBase(name);
    if (!out) {
        if (in)
            fclose(in);
        return 0;
    }
    int ok = in ? PurgeRecord(name, in, out, key, prefixLen) : 1;
    if (ok && isPut) {
        std::vector<unsigned char> rec(DBM_RECBUF_SIZE);
        unsigned k = (unsigned)strlen(key) + 1;
        unsigned t = k + (unsigned)len + 2;
        SetLen16(rec.data(), t);
        SetLen16(rec.data() + 2, k);
        memcpy(rec.data() + 4, key, k);
        memcpy(rec.data() + 4 + k, data, (size_t)len);
        if (!PutData(out, rec.data())) {
            CantWrite(name);
            ok = 0;
        }
    }
    if (in)
        fclose(in);
    ok = CloseNew(name, out, ok);
    if (ok && !RenameDataBase(name, "qdb_new", "qdb"))
        ok = 0;
    return ok;
}

int DbmPutRecord(const char *name, const char *key, const void *data, int len)
{
    if (!name || !*name || !key || !data || len <= 0)
        return 0;
    if (strlen(key) + 1 + (size_t)len + 2 > DBM_MAX_BODY)
        return 0;
    if (!DbPathsUsable(name))
        return 0;
    if (!FindFile(".", "db"))
        CreateFile("./db", NULL, "777", NULL, NULL);
    return Rewrite(name, key, 0, data, len, 1);
}

int DbmDeleteRecord(const char *name, const char *key)
{
    if (!name || !*name || !key)
        return 0;
    return Rewrite(name, key, 0, NULL, 0, 0);
}

int DbmDeleteRecords(const char *name, const char *prefix)
{
    if (!name || !*name || !prefix || !*prefix || !DbPathsUsable(name))
        return 0;
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return 0;
    FILE *out = OpenNewDataBase(name);
    if (!out) {
        fclose(in);
        return 0;
    }
    int ok = PurgeRecord(name, in, out, prefix, strlen(prefix));
    fclose(in);
    ok = CloseNew(name, out, ok);
    if (ok)
        RenameDataBase(name, "qdb_new", "qdb");
    return 1;
}

/* Finds the first record with the key; the record stays in the buffer. */
static int FindRecord(const char *name, const char *key, unsigned char *rec)
{
    FILE *in = OpenDataBase(name, "qdb", "rb", 0);
    if (!in)
        return 0;
    int found = 0;
    while (GetData(in, rec)) {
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
    while (GetData(in, rec.data())) {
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
    while (GetData(in, rec.data())) {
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
    while (GetData(in, rec.data())) {
        key.assign(RecKey(rec.data()), RecKeyTextLen(rec.data()));
        if (!StrStr(key.c_str(), pattern))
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
    while (GetData(in, rec.data())) {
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
