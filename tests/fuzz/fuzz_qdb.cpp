// Fuzz target: any bytes as a record file (.qdb), in both layouts
// (common/Dbm.h).
//
// The input becomes <scratch>/db/fz.qdb (pToolPath is the scratch directory)
// and <scratch>/fz.db (the file DumpDbm reads).  Then every read: a tagged
// handle opened by path (the key list, every key read whole, bounded and
// into a too small buffer, prefix lists, pattern lists, walks and a dump),
// the file-based reads (by key, in sequence, key and pattern lists, the dump
// to standard output, which is /dev/null), and a write-back: a handle opened
// by plain name gets a record put and one deleted, deferred, and is archived
// (through the new file and a rename, under the scratch directory); the
// written file must then read back with the put record in it; then a
// record is put and deleted through the file-based rewrite.  The
// write-back runs for one input in four (it starts commands).
#include "fuzz_support.h"

#include <sys/stat.h>

#include <functional>

#include "Dbm.h"
#include "SysCmd.h"

namespace {

std::string g_path;       // <scratch>/db/fz.qdb
const char kName[] = "fz";

std::vector<std::string> Keys(DbTHandle* h)
{
    std::vector<std::string> keys;
    char* list = DbmTGetRecordList(h, "\n", "");
    if (list != NULL) {
        std::string s(list);
        PutMem(list);
        size_t pos = 1;
        while (pos <= s.size() && keys.size() < 16) {
            size_t nl = s.find('\n', pos);
            keys.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
    }
    keys.push_back("k");
    keys.push_back("25_1000");
    return keys;
}

void CheckLinks(DbmDbLink* first)
{
    int n = 0;
    for (DbmDbLink* l = first; l != NULL && n < 100000; l = l->next, n++) {
        FUZZ_CHECK(l->record != NULL && l->dataLen >= 0);
        // The key is a text ended inside its field (a key of the file may
        // hold a NUL of its own before the field's end), the data follows.
        FUZZ_CHECK(l->data > l->record);
        FUZZ_CHECK(memchr(l->record, 0, (size_t)(l->data - l->record)) != NULL);
        // The data lies inside the record block.
        std::vector<char> copy(l->data, l->data + l->dataLen);
        (void)copy;
    }
    DbmFreeDbLinkList(first);
}

void TaggedReads(DbTHandle* h, FILE* devnull)
{
    std::vector<std::string> keys = Keys(h);
    for (const std::string& key : keys) {
        int size = DbmTGetRecordSize(h, key.c_str());
        FUZZ_CHECK(size >= 0 && size <= 65535);
        std::vector<char> dest((size_t)size + 1);
        int got = DbmTGetRecord(h, key.c_str(), dest.data());
        FUZZ_CHECK(got == size);
        char small[4];
        void* buf = small;
        int v = DbmTGetRecordV(h, key.c_str(), &buf, (int)sizeof small);
        FUZZ_CHECK(v == size);
        if (buf != small)
            PutMem(buf);
        char part[8];
        FUZZ_CHECK(DbmTGetRecordN(h, key.c_str(), part, (int)sizeof part) == size);
    }
    char* list = DbmTGetRecordListS(h, ",a,2,\\,x,", ",", ",");
    PutMem(list);
    CheckLinks(DbmTGetDbLinkList(h, ""));
    CheckLinks(DbmTGetDbLinkList(h, "_"));
    DbTRecordView view;
    int n = 0;
    for (DbTRecordView* r = WalkDbTRecords(h, &view, 0); r != NULL && n < 100000;
         r = WalkDbTRecords(h, &view, 1), n++)
        FUZZ_CHECK(r->totalLen >= 0 && r->keyLen >= 0);
    DbmTDump(h, devnull);
}

void PlainReads()
{
    char* list = DbmGetRecordList(kName, ",", ",");
    std::vector<std::string> keys;
    if (list != NULL) {
        std::string s(list);
        PutMem(list);
        size_t pos = 1;
        while (pos < s.size() && keys.size() < 16) {
            size_t c = s.find(',', pos);
            if (c == std::string::npos)
                break;
            keys.push_back(s.substr(pos, c - pos));
            pos = c + 1;
        }
    }
    keys.push_back("k");
    for (const std::string& key : keys) {
        int size = DbmGetRecordSize(kName, key.c_str());
        FUZZ_CHECK(size >= 0 && size <= DBM_MAX_BODY);
        std::vector<char> dest((size_t)size + 1);
        FUZZ_CHECK(DbmGetRecord(kName, key.c_str(), dest.data()) == size);
    }
    static std::vector<char> next(65536);
    Ent2Get = 0;
    for (int k = 0; k < 32 && DbmGetNextRecord(kName, next.data()) > 0; k++) {
    }
    Ent2Get = 0;
    CheckLinks(DbmGetDbLinkList(kName, ""));
    CheckLinks(DbmGetDbLinkList(kName, "k"));
    static const std::string stem = fuzz::Path(kName);
    DumpDbm(stem.c_str());
    fflush(stdout);
}

std::string FileText(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void WriteBack()
{
    // The write-back looks for db/ in the working directory.
    fuzz::InWorkDir here;
    DbTHandle* h = DbTOpen(kName, DBT_DEFER_WRITE);
    FUZZ_CHECK(h != NULL);
    // An image that was not read whole is never written back.
    int fault = DbTFault(h, NULL);
    std::string before = FileText(g_path);
    std::vector<std::string> keys = Keys(h);
    int put = DbmTPutRecord(h, "fuzz_key", "value", 6);
    if (!keys.empty() && keys[0] != "fuzz_key") {
        DbmTCopyRecord(h, keys[0].c_str(), "fuzz_copy");
        DbmTDeleteRecord(h, keys[0].c_str());
    }
    DbmTDeleteRecords(h, "2");
    int archived = DbmTArchiveDb(h);
    DbTClose(h);
    if (fault) {
        FUZZ_CHECK(!put && !archived);
        FUZZ_CHECK(FileText(g_path) == before);
    }

    if (put && archived) {
        DbTHandle* r = DbTOpen(g_path.c_str(), 0);
        FUZZ_CHECK(r != NULL);
        char data[16] = {0};
        FUZZ_CHECK(DbmTGetRecord(r, "fuzz_key", data) == 6);
        FUZZ_CHECK(memcmp(data, "value", 6) == 0);
        DbTClose(r);
    }

    // The file-based rewrite, on what is there now: done, or refused with
    // the file as it was.
    before = FileText(g_path);
    if (!DbmPutRecord(kName, "fuzz_plain", "x", 1)) {
        FUZZ_CHECK(FileText(g_path) == before);
    } else {
        char one[2] = {0};
        FUZZ_CHECK(DbmGetRecord(kName, "fuzz_plain", one) == 1 && one[0] == 'x');
        FUZZ_CHECK(DbmDeleteRecord(kName, "fuzz_plain") == 1);
        FUZZ_CHECK(DbmGetRecordSize(kName, "fuzz_plain") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::Setup("qdb");
    pToolPath = SaveStr_(fuzz::WorkDir().c_str());
    mkdir((fuzz::WorkDir() + "/db").c_str(), 0777);
    g_path = fuzz::WorkDir() + "/db/" + kName + ".qdb";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* devnull = fopen("/dev/null", "w");
    fuzz::WriteFile(g_path, data, size);
    fuzz::WriteFile(fuzz::Path(std::string(kName) + ".db"), data, size);

    DbTHandle* h = DbTOpen(g_path.c_str(), 0);
    FUZZ_CHECK(h != NULL);
    TaggedReads(h, devnull);
    DbTClose(h);

    h = DbTOpen(g_path.c_str(), DBT_NO_REFRESH);
    TaggedReads(h, devnull);
    DbTClose(h);

    PlainReads();
    WriteBack();
    return 0;
}
