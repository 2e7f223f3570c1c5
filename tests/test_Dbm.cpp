// Tests of the record store: record files in the plain layout, tagged
// databases (headed and plain), and the qdbtool command.
#include "scratch.h"
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"
#include "utils.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Reads the whole file as raw bytes, NULs included. A file that cannot be opened gives an empty
// vector, so a comparison with expected bytes fails plainly instead of stopping the test.
static Bytes ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites an existing file in place, so it keeps its inode, unlike a replacement by rename. The
// directory has to exist already, which is why tests that write a file before any put create db
// themselves.
static void WriteBytes(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

/* Moves the file's modification time by delta seconds. */
static void ShiftMTime(const std::string &path, int delta)
{
    // The access time is kept and the new modification time is a whole second, its fraction
    // dropped. A stamp set here can therefore be set again exactly from st_mtime alone, which the
    // test with two handles relies on.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    struct timeval tv[2];
    tv[0].tv_sec = st.st_atime;
    tv[0].tv_usec = 0;
    tv[1].tv_sec = st.st_mtime + delta;
    tv[1].tv_usec = 0;
    ASSERT_EQ(0, utimes(path.c_str(), tv));
}

// Turns a pool string into a std::string and gives the block back, so a list result can be
// compared in one expression. The caller must not use the pointer afterwards. A null result
// becomes the text "(null)", since a std::string cannot be built from a null pointer.
static std::string Str(const char *pool)
{
    std::string s = pool ? pool : "(null)";
    PutMem(pool);
    return s;
}

/* A scratch tool directory, also the working directory of the test. */
class DbmTest : public ::testing::Test {
protected:
    // Absolute path of the scratch directory. It serves as tool directory and working directory at
    // once, so db/ below it and relative file names given to qdbtool lead to the same place.
    std::string dir;
    std::string oldCwd;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_dbm_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        oldCwd = fs::current_path().string();
        fs::current_path(dir);
        pToolPath = SaveStr_(dir.c_str());
    }
    void TearDown() override
    {
        fs::current_path(oldCwd);
        fs::remove_all(dir);
        PutMem(pToolPath);
        pToolPath = nullptr;
    }
    std::string Db(const std::string &name, const std::string &ext = "qdb")
    {
        return dir + "/db/" + name + "." + ext;
    }
    std::string Get(const char *name, const char *key)
    {
        int n = DbmGetRecordSize(name, key);
        if (n <= 0)
            return "(none)";
        std::string buf((size_t)n, '\0');
        EXPECT_EQ(n, DbmGetRecord(name, key, &buf[0]));
        return buf;
    }
    std::string TGet(DbTHandle *h, const char *key)
    {
        int n = DbmTGetRecordSize(h, key);
        if (n <= 0)
            return "(none)";
        std::string buf((size_t)n, '\0');
        EXPECT_EQ(n, DbmTGetRecord(h, key, &buf[0]));
        return buf;
    }
};

// ---- chained XOR and the plain layout ------------------------------------

TEST(DbmXor, EncodesAgainstTheNextPlainByte)
{
    // Each byte is combined with the plain byte after it and the last one stays: 0x61^0x62 is
    // 0x03, 0x62^0x63 is 0x01, and 0x63 is kept. Decoding therefore has to begin at the end, where
    // the one plain byte stands. A single byte is its own encoding.
    unsigned char abc[] = {0x61, 0x62, 0x63};
    DbmXorEncode(abc, 3);
    EXPECT_EQ(Bytes({0x03, 0x01, 0x63}), Bytes(abc, abc + 3));
    DbmXorDecode(abc, 3);
    EXPECT_EQ(Bytes({0x61, 0x62, 0x63}), Bytes(abc, abc + 3));

    unsigned char one[] = {0x5a};
    DbmXorEncode(one, 1);
    EXPECT_EQ(0x5a, one[0]);
    DbmXorDecode(one, 0);   /* nothing to do, nothing touched */
    EXPECT_EQ(0x5a, one[0]);
}

TEST_F(DbmTest, PlainRecordLayoutAndDump)
{
    // The first two bytes are the body length, low byte first: 5 = 2 for the key length, 2 for "k"
    // with its NUL, 1 for "v". The body 02 00 6B 00 76 is encoded as one run, which gives 02 6B 6B
    // 76 76; the key length is thus hidden in the chain as well.
    ASSERT_EQ(1, DbmPutRecord("que", "k", "v", 1));
    EXPECT_EQ(Bytes({0x05, 0x00, 0x02, 0x6B, 0x6B, 0x76, 0x76}), ReadBytes(Db("que")));
    EXPECT_FALSE(fs::exists(Db("que", "qdb_new")));
    EXPECT_EQ("v", Get("que", "k"));

    fs::copy_file(Db("que"), dir + "/que.db");
    testing::internal::CaptureStdout();
    DumpDbm("que");
    // The dump shows the body length, the key length with the NUL counted, and then the record
    // with its NUL drawn as a dot.
    EXPECT_EQ("5 2 ==>{k.v}\n", testing::internal::GetCapturedStdout());
}

TEST_F(DbmTest, PutCreatesDbDirectoryInWorkingDirectory)
{
    // No db directory exists yet, so the first put has to make it. Tool directory and working
    // directory are the same here.
    ASSERT_EQ(1, DbmPutRecord("x", "key", "data", 4));
    EXPECT_TRUE(fs::is_directory(dir + "/db"));
}

TEST_F(DbmTest, ReplaceOnPutMovesRecordToTheEnd)
{
    ASSERT_EQ(1, DbmPutRecord("r", "a", "1", 1));
    ASSERT_EQ(1, DbmPutRecord("r", "b", "2", 1));
    ASSERT_EQ(1, DbmPutRecord("r", "a", "33", 2));
    // Replacing means taking the old record out and appending the new one, so "a" now stands
    // behind "b". The list is framed by the separator on both sides, which lets a caller search it
    // for ",a,".
    EXPECT_EQ(",b,a,", Str(DbmGetRecordList("r", ",", ",")));
    EXPECT_EQ("33", Get("r", "a"));
    EXPECT_EQ(2, DbmGetRecordSize("r", "a"));
}

// Exact lookups compare the whole key, so "ab" does not find "abc". DbmDeleteRecord is exact as
// well, while DbmDeleteRecords takes every key that begins with the text: here "ab" and "abc" go
// and "b" stays.
TEST_F(DbmTest, PrefixKeysDoNotMatchButDeleteRecordsTakesThem)
{
    ASSERT_EQ(1, DbmPutRecord("p", "abc", "long", 4));
    EXPECT_EQ("(none)", Get("p", "ab"));
    EXPECT_EQ(0, DbmGetRecordSize("p", "ab"));
    ASSERT_EQ(1, DbmPutRecord("p", "ab", "short", 5));
    ASSERT_EQ(1, DbmPutRecord("p", "b", "other", 5));
    EXPECT_EQ("short", Get("p", "ab"));
    EXPECT_EQ("long", Get("p", "abc"));

    ASSERT_EQ(1, DbmDeleteRecord("p", "ab"));
    EXPECT_EQ(",abc,b,", Str(DbmGetRecordList("p", ",", ",")));
    /* A delete of a key that is not there still rewrites: 1. */
    EXPECT_EQ(1, DbmDeleteRecord("p", "nothere"));

    ASSERT_EQ(1, DbmPutRecord("p", "ab", "short", 5));
    EXPECT_EQ(1, DbmDeleteRecords("p", "ab"));
    EXPECT_EQ(",b,", Str(DbmGetRecordList("p", ",", ",")));
    // An empty prefix would match every key; it is refused, so a forgotten argument cannot empty
    // the file. A missing file gives 0 for both kinds of delete.
    EXPECT_EQ(0, DbmDeleteRecords("p", ""));
    EXPECT_EQ(0, DbmDeleteRecords("missing", "a"));
    EXPECT_EQ(0, DbmDeleteRecord("missing", "a"));
}

TEST_F(DbmTest, UnusablePutsAreRefusedWithoutTouchingFiles)
{
    EXPECT_EQ(0, DbmPutRecord("z", "k", "v", 0));
    EXPECT_EQ(0, DbmPutRecord("z", "k", nullptr, 1));
    EXPECT_EQ(0, DbmPutRecord("z", nullptr, "v", 1));
    EXPECT_EQ(0, DbmPutRecord(nullptr, "k", "v", 1));
    /* A body above 65527 bytes: key "k" (2) + 2 + data. */
    std::string big(65524, 'x');
    EXPECT_EQ(0, DbmPutRecord("z", "k", big.data(), (int)big.size()));
    // The refusals came before any file work: not even the db directory was made. One byte less
    // makes a body of 2 + 2 + 65523 = 65527, the largest that is accepted.
    EXPECT_FALSE(fs::exists(dir + "/db"));
    big.pop_back();
    EXPECT_EQ(1, DbmPutRecord("z", "k", big.data(), (int)big.size()));
    EXPECT_EQ(big, Get("z", "k"));
}

// Files are reached by system calls on their paths, so a tool directory
// deeper than the file queries look is used as it stands.
TEST_F(DbmTest, LongToolPathsAreUsedAsTheyStand)
{
    // Each round adds a slash and 40 letters, so every single name stays far below the limit for
    // one component while the path grows: from 17 characters, seven rounds lead to 304.
    std::string deep = dir;
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    fs::create_directories(deep + "/db");
    PutMem(pToolPath);
    pToolPath = SaveStr_(deep.c_str());
    EXPECT_EQ(1, DbmPutRecord("x", "k", "v", 1));
    EXPECT_EQ("v", Get("x", "k"));
    // The handle is opened on the file the file-based put has just made. Reading the old key after
    // the tagged put shows that the write-back carried the existing record along.
    DbTHandle *h = DbTOpen("x", 0);
    EXPECT_EQ(1, DbmTPutRecord(h, "k2", "w", 1));
    EXPECT_EQ("v", TGet(h, "k"));
    DbTClose(h);
    EXPECT_EQ("w", Get("x", "k2"));
}

// A file of zero bytes and no file at all look alike to the file-based readers: a null list and a
// record length of 0, with nothing reported as an error.
TEST_F(DbmTest, EmptyAndMissingFilesGiveNothing)
{
    fs::create_directory(dir + "/db");
    WriteBytes(Db("empty"), {});
    EXPECT_EQ(nullptr, DbmGetRecordList("empty", ",", ","));
    EXPECT_EQ(nullptr, DbmGetRecordList("missing", ",", ","));
    char buf[8];
    EXPECT_EQ(0, DbmGetRecord("empty", "k", buf));
    EXPECT_EQ(0, DbmGetRecord("missing", "k", buf));
    EXPECT_EQ(nullptr, DbmGetDbLinkList("missing", "k"));
}

TEST_F(DbmTest, DbListKeepsOnlyExactQdbExtension)
{
    // Without a db directory the list is null. With an empty directory it is a text: a lone blank
    // in the blank-separated form and nothing in the comma form. Callers can tell the two cases
    // apart.
    EXPECT_EQ(nullptr, DbmGetDbList(0));
    fs::create_directory(dir + "/db");
    EXPECT_EQ(" ", Str(DbmGetDbList(1)));
    EXPECT_EQ("", Str(DbmGetDbList(0)));
    for (const char *f : {"x.qdb", "x.qdb_new", "x.y.qdb", "que.qdb", "notes.txt"})
        WriteBytes(dir + "/db/" + f, {});

    // The order of directory entries is not fixed, so the names are compared as a set. The length
    // check of 5 for "x,que" then catches what the set would hide, such as a doubled name or a
    // trailing comma.
    std::string commas = Str(DbmGetDbList(0));
    std::set<std::string> names;
    std::stringstream ss(commas);
    for (std::string n; std::getline(ss, n, ',');)
        names.insert(n);
    EXPECT_EQ(std::set<std::string>({"x", "que"}), names);
    EXPECT_EQ(std::string("x,que").size(), commas.size());

    std::string blanks = Str(DbmGetDbList(1));
    EXPECT_TRUE(blanks == " x que" || blanks == " que x") << blanks;
}

TEST_F(DbmTest, NextRecordCountsAcrossCalls)
{
    ASSERT_EQ(1, DbmPutRecord("n", "a", "11", 2));
    ASSERT_EQ(1, DbmPutRecord("n", "b", "222", 3));
    // The position of the walk is this global and not part of a handle, so it has to be set to 0
    // before a walk begins. It counts the records already given and stays at 2 when the call at
    // the end returns 0.
    Ent2Get = 0;
    char buf[16] = {};
    EXPECT_EQ(2, DbmGetNextRecord("n", buf));
    // Records come back without a NUL added, so the buffer is read by the returned length only.
    EXPECT_EQ(std::string("11"), std::string(buf, 2));
    EXPECT_EQ(3, DbmGetNextRecord("n", buf));
    EXPECT_EQ(std::string("222"), std::string(buf, 3));
    EXPECT_EQ(0, DbmGetNextRecord("n", buf));
    EXPECT_EQ(2, Ent2Get);
}

TEST_F(DbmTest, CopyAndPatternList)
{
    // The data has a NUL in the middle and is passed with its length of 3. A copy or a list that
    // treated it as a C string would lose the "B".
    ASSERT_EQ(1, DbmPutRecord("c", "alpha", "A\0B", 3));
    ASSERT_EQ(1, DbmPutRecord("c", "beta", "b", 1));
    EXPECT_EQ(1, DbmCopyRecord("c", "alpha", "zalph"));
    EXPECT_EQ(0, DbmCopyRecord("c", "gamma", "x"));
    EXPECT_EQ(std::string("A\0B", 3), Get("c", "zalph"));

    // The text matches anywhere in the key, so "alph" finds "zalph" as well as "alpha", in file
    // order.
    DbmDbLink *list = DbmGetDbLinkList("c", "alph");
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("alpha", list->record);
    // Key and data of a node lie in one block: "alpha" with its NUL takes 6 bytes and the data
    // begins right behind. dataLen is needed because the data may hold NULs.
    EXPECT_EQ(list->record + 6, list->data);
    EXPECT_EQ(3, list->dataLen);
    EXPECT_EQ(0, memcmp(list->data, "A\0B", 3));
    ASSERT_NE(nullptr, list->next);
    EXPECT_STREQ("zalph", list->next->record);
    EXPECT_EQ(nullptr, list->next->next);
    DbmFreeDbLinkList(list);
}

// The added bytes claim a body of 0x40 = 64 bytes where only two follow. Reading stops in front of
// them and still gives the sound record. Writing is refused, because a rewrite from what was read
// would drop the unread tail for good.
TEST_F(DbmTest, DamagedPlainFileIsReadUpToTheDamage)
{
    ASSERT_EQ(1, DbmPutRecord("d", "good", "1", 1));
    Bytes b = ReadBytes(Db("d"));
    /* A second record whose length runs past the end of the file. */
    b.insert(b.end(), {0x40, 0x00, 0x02, 0x6B});
    WriteBytes(Db("d"), b);
    EXPECT_EQ(",good,", Str(DbmGetRecordList("d", ",", ",")));
    /* A file that cannot be read whole is never written back. */
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DbmPutRecord("d", "new", "2", 1));
    EXPECT_EQ(0, DbmDeleteRecord("d", "good"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Can't write to d"));
    EXPECT_EQ(b, ReadBytes(Db("d")));
    // A refused change must not leave a temporary file behind either. The lock file is passed
    // over, as its presence says nothing about the data.
    EXPECT_EQ(std::vector<std::string>{"d.qdb"}, [&] {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(dir + "/db"))
            if (e.path().filename() != "d.qdb_lock")
                names.push_back(e.path().filename());
        return names;
    }());
}

// ---- tagged databases ----------------------------------------------------

TEST_F(DbmTest, HeadedLayoutOfANewOneRecordFile)
{
    // Opening a name without a file gives a handle of type NEW with no image. The first put
    // decides the layout, and it is the headed one.
    DbTHandle *h = DbTOpen("cat", 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(DBT_TYPE_NEW, h->dbType);
    EXPECT_EQ(nullptr, h->image);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    EXPECT_EQ(DBT_TYPE_HEADED, h->dbType);
    Bytes b = ReadBytes(Db("cat"));
    // The header takes 16 bytes and the record 2 + 5. Unlike the plain layout, both lengths stand
    // unencoded with the high byte first (00 05, 00 02), and key and data are encoded as two
    // separate runs: 6B 00 for the key, 76 for the data.
    ASSERT_EQ(16u + 2 + 5, b.size());
    EXPECT_EQ(0, memcmp(b.data(), "TQDBAA1", 8));   /* magic, count 1, NUL */
    EXPECT_EQ(Bytes({0x00, 0x05, 0x00, 0x02, 0x6B, 0x00, 0x76}), Bytes(b.begin() + 16, b.end()));
    EXPECT_EQ("v", TGet(h, "k"));

    testing::internal::CaptureStdout();
    DbmTDump(h, stdout);
    EXPECT_EQ("5 2 ==>{k.v}\n", testing::internal::GetCapturedStdout());

    ASSERT_EQ(1, DbmTDeleteRecord(h, "k"));
    b = ReadBytes(Db("cat"));
    // Deleting the only record leaves a file of just the header with the count 0, not an empty or
    // missing file. A further delete finds no records at all and gives 0.
    ASSERT_EQ(16u, b.size());
    EXPECT_EQ(0, memcmp(b.data(), "TQDBAA0", 8));
    EXPECT_EQ(0, DbmTDeleteRecord(h, "k"));
    DbTClose(h);
}

TEST_F(DbmTest, TaggedReplaceListsAndPrefixes)
{
    // Each key is stored with itself as data, NUL included. Putting "ab" again moves it to the end
    // and leaves the count at 4, since one record went and one came.
    DbTHandle *h = DbTOpen("t", 0);
    for (const char *k : {"ab", "abc", "cd1", "x"})
        ASSERT_EQ(1, DbmTPutRecord(h, k, k, (int)strlen(k) + 1));
    ASSERT_EQ(1, DbmTPutRecord(h, "ab", "new", 4));
    EXPECT_EQ(",abc,cd1,x,ab,", Str(DbmTGetRecordList(h, ",", ",")));
    EXPECT_EQ(std::string("new\0", 4), TGet(h, "ab"));
    EXPECT_EQ("(none)", TGet(h, "a"));
    EXPECT_EQ(4, h->recordCount);

    // The list names accepted prefixes between separators: "ab" takes "abc" and "ab", "cd" takes
    // "cd1", and "x" is left out. The result keeps the order of the image, not that of the
    // prefixes. With nothing accepted the result is null and not an empty text.
    EXPECT_EQ(",abc,cd1,ab,", Str(DbmTGetRecordListS(h, ",ab,cd,", ",", ",")));
    EXPECT_EQ(nullptr, DbmTGetRecordListS(h, ",zz,", ",", ","));
    EXPECT_EQ(nullptr, DbmTGetRecordListS(h, "", ",", ","));

    EXPECT_EQ(1, DbmTDeleteRecords(h, "ab"));
    EXPECT_EQ(",cd1,x,", Str(DbmTGetRecordList(h, ",", ",")));
    EXPECT_EQ(2, h->recordCount);
    // A prefix that matches nothing still counts as a successful delete, while an empty prefix is
    // refused with 0.
    EXPECT_EQ(1, DbmTDeleteRecords(h, "zz"));
    EXPECT_EQ(0, DbmTDeleteRecords(h, ""));

    EXPECT_EQ(0, DbmTPutRecord(h, "k", "v", 0));
    EXPECT_EQ(1, DbmTCopyRecord(h, "cd1", "copy"));
    EXPECT_EQ(0, DbmTCopyRecord(h, "none", "copy2"));
    EXPECT_EQ(std::string("cd1\0", 4), TGet(h, "copy"));
    DbTClose(h);

    /* What was written is what a fresh handle reads. */
    h = DbTOpen("t", 0);
    EXPECT_EQ(",cd1,x,copy,", Str(DbmTGetRecordList(h, ",", ",")));
    EXPECT_EQ(3, h->recordCount);
    DbTClose(h);
}

TEST(DbmTestKeyName, AcceptsListedPrefixesOnly)
{
    // An entry has to be the beginning of the key, so "a" is not accepted by "ab" and "xab" is not
    // either. Empty entries accept nothing. A backslash lets an entry contain the separator
    // itself, and a list without separators is one entry.
    struct { const char *key, *list; int want; } cases[] = {
        {"abx", ",ab,cd,", 1}, {"cd", ",ab,cd,", 1}, {"a", ",ab,cd,", 0},
        {"xab", ",ab,cd,", 0}, {"a,b", "a\\,b", 1}, {"zz", ",,", 0}, {"q", "q", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, TestKeyName(c.key, c.list)) << c.key << " in " << c.list;
}

// The caller passes its own buffer and gets the same pointer back if the record fits. If it does
// not fit, the pointer is changed to a pool block that the caller has to release with PutMem. So
// the pointer must be compared with the buffer before anything is freed. For an absent key it
// stays as it was.
TEST_F(DbmTest, GetRecordVGrowsOnlyWhenNeeded)
{
    DbTHandle *h = DbTOpen("v", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "123456", 7));
    char small[4], big[16];
    void *p = big;
    EXPECT_EQ(7, DbmTGetRecordV(h, "k", &p, sizeof big));
    EXPECT_EQ((void *)big, p);
    EXPECT_STREQ("123456", big);
    p = small;
    EXPECT_EQ(7, DbmTGetRecordV(h, "k", &p, sizeof small));
    ASSERT_NE((void *)small, p);
    EXPECT_STREQ("123456", (char *)p);
    PutMem(p);
    p = small;
    EXPECT_EQ(0, DbmTGetRecordV(h, "none", &p, sizeof small));
    EXPECT_EQ((void *)small, p);
    char part[3];
    // The return value is the full record length even though only three bytes are stored, so a
    // caller can see that its copy was cut.
    EXPECT_EQ(7, DbmTGetRecordN(h, "k", part, 3));
    EXPECT_EQ(0, memcmp(part, "123", 3));
    DbTClose(h);
}

TEST_F(DbmTest, PlainFileStaysPlainUnderTaggedChanges)
{
    ASSERT_EQ(1, DbmPutRecord("pl", "k", "v", 1));
    DbTHandle *h = DbTOpen("pl", 0);
    EXPECT_EQ(DBT_TYPE_PLAIN, h->dbType);
    EXPECT_EQ("v", TGet(h, "k"));
    ASSERT_EQ(1, DbmTPutRecord(h, "k2", "w", 1));
    // Second record: 6 = 2 + 3 + 1, and the body 03 00 6B 32 00 77 is encoded as one run, for
    // example 6B^32 = 59. The layout found on opening is kept, so the file-based readers can go on
    // using the file.
    Bytes want = {0x05, 0x00, 0x02, 0x6B, 0x6B, 0x76, 0x76,
                  0x06, 0x00, 0x03, 0x6B, 0x59, 0x32, 0x77, 0x77};
    EXPECT_EQ(want, ReadBytes(Db("pl")));
    EXPECT_EQ("w", Get("pl", "k2"));   /* still readable by the file-based readers */
    ASSERT_EQ(1, DbmTDeleteRecord(h, "k"));
    // The first record takes 7 bytes (2 for its length, 5 for its body). Deleting it leaves the
    // bytes of the second one unchanged.
    EXPECT_EQ(Bytes(want.begin() + 7, want.end()), ReadBytes(Db("pl")));

    DbmDbLink *l = DbmTGetDbLinkList(h, "k");
    ASSERT_NE(nullptr, l);
    EXPECT_STREQ("k2", l->record);
    EXPECT_EQ(1, l->dataLen);
    EXPECT_EQ('w', l->data[0]);
    DbmFreeDbLinkList(l);

    /* Deleting the last record under deferred writing keeps the change in
       memory rather than reloading the file. */
    h->flags |= DBT_DEFER_WRITE;
    ASSERT_EQ(1, DbmTDeleteRecord(h, "k2"));
    EXPECT_EQ("(none)", TGet(h, "k2"));
    DbTClose(h);
}

TEST_F(DbmTest, TwoHandlesSeeEachOtherAfterReloadByTime)
{
    DbTHandle *a = DbTOpen("shared", 0);
    ASSERT_EQ(1, DbmTPutRecord(a, "one", "1", 1));
    DbTHandle *b = DbTOpen("shared", 0);
    // DBT_NO_REFRESH keeps the image loaded at opening, so this handle goes on answering from the
    // old state while the others follow the file.
    DbTHandle *frozen = DbTOpen("shared", DBT_NO_REFRESH);
    EXPECT_EQ("1", TGet(b, "one"));

    ASSERT_EQ(1, DbmTPutRecord(a, "two", "2", 1));
    ShiftMTime(Db("shared"), 5);   /* the change lies in another second */
    EXPECT_EQ("2", TGet(b, "two"));
    EXPECT_EQ("(none)", TGet(frozen, "two"));
    EXPECT_EQ("1", TGet(frozen, "one"));

    /* The same second, even the same time stamp: the change shows (the
       file is another one, and its size differs). */
    struct stat st;
    ASSERT_EQ(0, stat(Db("shared").c_str(), &st));
    ASSERT_EQ(1, DbmTPutRecord(a, "three", "3", 1));
    // The time stamp had been set to a whole second before, so writing st_mtime back with a zero
    // fraction restores exactly the stamp that handle b loaded with. A check of the modification
    // time alone would now miss "three".
    struct timeval tv[2] = {{st.st_atime, 0}, {st.st_mtime, 0}};
    ASSERT_EQ(0, utimes(Db("shared").c_str(), tv));
    EXPECT_EQ("3", TGet(b, "three"));
    /* Two puts of one handle within a second, each seen by the other. */
    ASSERT_EQ(1, DbmTPutRecord(a, "four", "4", 1));
    EXPECT_EQ("4", TGet(b, "four"));
    // The roles change: b has to write on top of the latest state that a wrote, and a has to see
    // it in turn.
    ASSERT_EQ(1, DbmTPutRecord(b, "five", "5", 1));
    EXPECT_EQ("5", TGet(a, "five"));
    ASSERT_EQ(1, DbmTPutRecord(a, "four", "6", 1));
    EXPECT_EQ("6", TGet(b, "four"));
    DbTClose(a);
    DbTClose(b);
    DbTClose(frozen);
}

// Under DBT_DEFER_WRITE changes live in the handle's image only. No file appears before
// DbmTArchiveDb, other handles see nothing until then, and closing the handle throws away whatever
// was not archived.
TEST_F(DbmTest, DeferredWritesWaitForArchive)
{
    DbTHandle *h = DbTOpen("def", DBT_DEFER_WRITE);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    EXPECT_FALSE(fs::exists(Db("def")));
    ASSERT_EQ(1, DbmTPutRecord(h, "k2", "w", 1));
    EXPECT_EQ("v", TGet(h, "k"));
    ASSERT_EQ(1, DbmTArchiveDb(h));
    DbTHandle *r = DbTOpen("def", 0);
    EXPECT_EQ(",k,k2,", Str(DbmTGetRecordList(r, ",", ",")));
    ASSERT_EQ(1, DbmTDeleteRecord(h, "k"));
    EXPECT_EQ("v", TGet(r, "k"));   /* not written yet */
    DbTClose(h);                     /* and lost */
    EXPECT_EQ("v", TGet(r, "k"));
    DbTClose(r);
    EXPECT_EQ(0, DbmTArchiveDb(nullptr));
}

TEST_F(DbmTest, EmptyFileKeepsDeferredChanges)
{
    fs::create_directory(dir + "/db");
    WriteBytes(Db("e"), {});
    DbTHandle *h = DbTOpen("e", DBT_DEFER_WRITE);
    // A file of zero bytes also counts as NEW, but unlike a missing file it gets an image: a
    // header of 16 bytes without records, not marked as changed. Puts build on that image and must
    // not be lost to a reload from the empty file.
    EXPECT_EQ(DBT_TYPE_NEW, h->dbType);
    EXPECT_EQ(16, h->imageLen);
    EXPECT_EQ(0, h->changed);
    EXPECT_EQ(nullptr, DbmTGetRecordList(h, ",", ","));
    ASSERT_EQ(1, DbmTPutRecord(h, "a", "1", 1));
    ASSERT_EQ(1, DbmTPutRecord(h, "b", "2", 1));
    EXPECT_EQ(",a,b,", Str(DbmTGetRecordList(h, ",", ",")));
    ASSERT_EQ(1, DbmTArchiveDb(h));
    DbTClose(h);
    Bytes b = ReadBytes(Db("e"));
    EXPECT_EQ(0, memcmp(b.data(), "TQDBAA2", 8));
}

TEST_F(DbmTest, DamagedHeadedFileIsCutAndRestSurvivesWriteBack)
{
    DbTHandle *h = DbTOpen("dmg", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "a", "1", 1));
    ASSERT_EQ(1, DbmTPutRecord(h, "b", "2", 1));
    DbTClose(h);
    Bytes good = ReadBytes(Db("dmg"));
    // Header plus the first record, which is 2 + 5 = 7 bytes long. Record b begins at offset 23,
    // where the high byte of its length stands. Setting that to 0x7f turns 5 into 0x7f05 = 32517,
    // far past the end of the file.
    Bytes first(good.begin(), good.begin() + 16 + 7);
    /* Record b's length now claims far more than the file holds. */
    Bytes bad = good;
    bad[16 + 7] = 0x7f;
    WriteBytes(Db("dmg"), bad);

    h = DbTOpen("dmg", 0);
    EXPECT_EQ(",a,", Str(DbmTGetRecordList(h, ",", ",")));
    EXPECT_EQ(16 + 7, h->imageLen);
    EXPECT_EQ("(none)", TGet(h, "b"));
    /* Not read whole: no change is written back until the damage is
       accepted. */
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DbmTPutRecord(h, "c", "3", 1));
    EXPECT_EQ(0, DbmTDeleteRecord(h, "a"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("damaged"));
    EXPECT_EQ(bad, ReadBytes(Db("dmg")));
    // DbTRepair accepts the cut image as the new state. Record b is lost with the next write: the
    // file then holds the header, a and c, 16 + 7 + 7 bytes. Without this call the puts would go
    // on being refused.
    EXPECT_EQ(1, DbTRepair(h));
    ASSERT_EQ(1, DbmTPutRecord(h, "c", "3", 1));
    DbTClose(h);
    Bytes now = ReadBytes(Db("dmg"));
    ASSERT_EQ(16u + 7 + 7, now.size());
    // Only the bytes behind the header are compared, because the header carries random filler that
    // differs from write to write.
    EXPECT_EQ(Bytes(first.begin() + 16, first.end()), Bytes(now.begin() + 16, now.begin() + 23));
    h = DbTOpen("dmg", 0);
    EXPECT_EQ(",a,c,", Str(DbmTGetRecordList(h, ",", ",")));
    DbTClose(h);
}

TEST_F(DbmTest, WalksStayInsideArbitraryImages)
{
    fs::create_directory(dir + "/db");
    // A fixed seed, so a failing round can be repeated. Most bytes are below 12, which makes them
    // plausible small lengths that lead a walk deep into the image instead of failing at the first
    // record.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        size_t n = rng() % 64;
        Bytes b(n);
        for (auto &c : b)
            c = (unsigned char)(rng() % 8 == 0 ? rng() : rng() % 12);
        // Every third image that is long enough begins with the magic and is read as headed; the
        // rest take other ways through the loader.
        if (round % 3 == 0 && n >= 5)
            memcpy(b.data(), "TQDBA", 5);
        WriteBytes(Db("rnd"), b);
        DbTHandle *h = DbTOpen("rnd", DBT_DEFER_WRITE);
        ASSERT_NE(nullptr, h);
        PutMem(DbmTGetRecordList(h, ",", ","));
        PutMem(DbmTGetRecordListS(h, ",\x01,a,", ",", ","));
        DbmFreeDbLinkList(DbmTGetDbLinkList(h, "\x02"));
        // Lengths in the files have 16 bits, so a record never exceeds 65535 bytes and the buffer
        // holds whatever a damaged length could ask for.
        char buf[70000];
        DbmTGetRecord(h, "\x01", buf);
        DbmTPutRecord(h, "k", "v", 1);
        DbmTDeleteRecords(h, "\x03");
        // The one put adds at most 7 bytes (2 for the length, 2 for the key length, 2 for the key,
        // 1 for the data), on top of the file's own size or of a fresh header of 16.
        EXPECT_LE(h->imageLen, (int32_t)std::max<size_t>(n, 16) + 7);
        DbTClose(h);
        /* The file-based readers take the same bytes as a plain file. */
        PutMem(DbmGetRecordList("rnd", ",", ","));
        DbmGetRecord("rnd", "\x01", buf);
    }
}

TEST_F(DbmTest, NameFormsOfTaggedDatabases)
{
    // A relative name goes below db/ and gets the extension. An absolute path without a dot only
    // gets the extension. The paths with a dot in them, be it in a directory name or as "./" in
    // front, are used just as given.
    EXPECT_EQ(dir + "/db/a/b.qdb", Str(DbTFilePath("a/b")));
    EXPECT_EQ("/x/y.qdb", Str(DbTFilePath("/x/y")));
    EXPECT_EQ("/x.d/y", Str(DbTFilePath("/x.d/y")));
    EXPECT_EQ("./rel", Str(DbTFilePath("./rel")));
    EXPECT_EQ(nullptr, DbTOpen(nullptr, 0));

    /* A handle opened by path is written back in place. */
    std::string path = dir + "/own.qdb";
    DbTHandle *h = DbTOpen(path.c_str(), 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    DbTClose(h);
    // 23 bytes are the header of 16 and one record of 7. The file was written at the path given to
    // DbTOpen, and no db directory was made on the way.
    EXPECT_EQ(23u, ReadBytes(path).size());
    EXPECT_FALSE(fs::exists(dir + "/db"));
    h = DbTOpen(("./own.qdb"), 0);
    EXPECT_EQ("v", TGet(h, "k"));
    DbTClose(h);
}

// ---- qdbtool -------------------------------------------------------------

struct ToolRun {
    // Exit status of the tool, or -1 if it did not end normally, for instance through a signal.
    int status;
    std::string out, err;
};

static ToolRun Tool(const std::string &args, const std::string &input = "")
{
    std::string base = fs::current_path().string() + "/tool";
    std::string cmd = "'" + std::string(KAVEL_BINARY_DIR) + "/tools/qdbtool' " + args + " >'" + base +
                      ".out' 2>'" + base + ".err'";
    if (!input.empty())
        cmd += " <'" + input + "'";
    int rc = system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    Bytes o = ReadBytes(base + ".out"), e = ReadBytes(base + ".err");
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

TEST_F(DbmTest, QdbtoolRoundTripsOnBothLayouts)
{
    // The flag is given only with the put that creates the file. The later calls leave it out and
    // have to keep the layout they find, which the last check of the loop confirms.
    for (const char *flag : {"", "-p"}) {
        SCOPED_TRACE(flag);
        std::string f = std::string("file") + flag + ".qdb";
        EXPECT_EQ(0, Tool(std::string(flag) + " put " + f + " k v").status);
        Bytes b = ReadBytes(dir + "/" + f);
        if (*flag)
            EXPECT_EQ(Bytes({0x06, 0x00, 0x02, 0x6B, 0x6B, 0x76, 0x76, 0x00}), b);
        else
            EXPECT_EQ(0, memcmp(b.data(), "TQDBAA1", 8));

        Bytes bin = {0, 1, 2, 255, 0, 10};
        WriteBytes(dir + "/bin.dat", bin);
        // With -f the bytes of the file are stored as they are, without a NUL added, which the -r
        // read below gives back byte for byte.
        EXPECT_EQ(0, Tool("put " + f + " blob -f bin.dat").status);
        EXPECT_EQ(0, Tool("put " + f + " k again").status);
        EXPECT_EQ(0, Tool("put " + f + " pre.1 x").status);
        EXPECT_EQ(0, Tool("put " + f + " pre.2 y").status);
        EXPECT_EQ("blob\nk\npre.1\npre.2\n", Tool("list " + f).out);
        EXPECT_EQ("again\n", Tool("get " + f + " k").out);
        ToolRun raw = Tool("-r get " + f + " blob");
        EXPECT_EQ(0, raw.status);
        EXPECT_EQ(std::string(bin.begin(), bin.end()), raw.out);
        // 10 = 2 + 2 + 6: the key length field, "k" with its NUL, and "again" with its NUL.
        EXPECT_NE(std::string::npos, Tool("show " + f).out.find("\n10 2 ==>{k.again.}\n"));
        EXPECT_EQ(0, Tool("delete-prefix " + f + " pre.").status);
        EXPECT_EQ(0, Tool("delete " + f + " blob").status);
        EXPECT_EQ("k\n", Tool("list " + f).out);
        // Status 4 stands for a key that is not there, for delete as well as for get, so a script
        // can tell it from a damaged file (3) or a missing one (2).
        EXPECT_EQ(4, Tool("delete " + f + " blob").status);
        EXPECT_EQ(4, Tool("get " + f + " nothere").status);
        b = ReadBytes(dir + "/" + f);
        EXPECT_EQ(*flag ? 0 : 1, b.size() >= 5 && memcmp(b.data(), "TQDBA", 5) == 0);
    }
}

TEST_F(DbmTest, QdbtoolReportsMissingAndDamagedFiles)
{
    ToolRun r = Tool("list nothere.qdb");
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("nothere.qdb: no such file"));
    EXPECT_EQ(2, Tool("dump /").status);

    EXPECT_EQ(0, Tool("put d.qdb a 1").status);
    EXPECT_EQ(0, Tool("put d.qdb b 2").status);
    Bytes b = ReadBytes(dir + "/d.qdb");
    // Cutting one byte leaves the last record shorter than its length says. Listing still prints
    // "a" but ends with 3, so the loss is not silent. A put changes nothing until -F accepts the
    // loss of "b".
    b.resize(b.size() - 1);
    WriteBytes(dir + "/d.qdb", b);
    r = Tool("list d.qdb");
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("a\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("damaged"));
    EXPECT_EQ(3, Tool("put d.qdb c 3").status);
    EXPECT_EQ(b, ReadBytes(dir + "/d.qdb"));
    EXPECT_EQ(0, Tool("-F put d.qdb c 3").status);
    EXPECT_EQ("a\nc\n", Tool("list d.qdb").out);

    EXPECT_EQ(1, Tool("").status);
    EXPECT_EQ(1, Tool("frobnicate d.qdb").status);
    EXPECT_EQ(1, Tool("put d.qdb k").status);
    EXPECT_EQ(1, Tool("-n put d.qdb k ''").status);
    r = Tool("-h");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("usage: qdbtool"));
}

TEST_F(DbmTest, QdbtoolBuildsHeadedCatalog)
{
    std::ofstream(dir + "/a.txt") << "# comment\n\n1_1\tone\\ttab\\nline\n1_2\tback\\\\slash\r\n";
    std::ofstream(dir + "/b.txt") << "1_3\t\n1_1\tlater\n";
    ToolRun r = Tool("build out/cat.qdb a.txt b.txt");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("b.txt:2: key 1_1 given again; the first text is kept"));
    EXPECT_EQ("1_1\n1_2\n1_3\n", Tool("list out/cat.qdb").out);
    /* the first text, as readers of a file holding both records answer */
    EXPECT_EQ(std::string("one\ttab\nline\0", 13), Tool("-r get out/cat.qdb 1_1").out);
    EXPECT_EQ("back\\slash\n", Tool("get out/cat.qdb 1_2").out);
    EXPECT_EQ("\n", Tool("get out/cat.qdb 1_3").out);

    std::ofstream(dir + "/c.txt") << "2_1\tone\\ttab\\nline\n";
    EXPECT_EQ(0, Tool("build out/cat.qdb c.txt").status);
    EXPECT_EQ("2_1\n", Tool("list out/cat.qdb").out);
    EXPECT_EQ(std::string("one\ttab\nline\0", 13), Tool("-r get out/cat.qdb 2_1").out);

    std::ofstream(dir + "/bad.txt") << "ok\tfine\nno tab here\n";
    r = Tool("build out/cat.qdb bad.txt");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("bad.txt:2:"));
    EXPECT_EQ("2_1\n", Tool("list out/cat.qdb").out);   /* left as it was */
    EXPECT_EQ(0, Tool("build out/empty.qdb").status);
    EXPECT_EQ(16u, ReadBytes(dir + "/out/empty.qdb").size());
}

// ---- key index of the lookups ----------------------------------------------

/* Record files put together byte by byte, to hold what no put writes:
   repeated keys, keys that are no C string, records without data, and a
   damaged tail. */
struct RawRecord {
    Bytes key;    /* with its NUL, when it has one */
    Bytes data;
};

static Bytes Encoded(Bytes b)
{
    DbmXorEncode(b.data(), (int)b.size());
    return b;
}

// Builds a whole file without going through a put. The count in the header is the number of the
// given records; a damaged tail is not counted. The rest of the header is zero. The tail is
// appended as raw bytes and has to be encoded by the caller where that matters.
static Bytes RawImage(bool plain, const std::vector<RawRecord> &recs, const Bytes &tail = {})
{
    Bytes img;
    if (!plain) {
        std::string head = "TQDBAA" + std::to_string(recs.size());
        img.assign(head.begin(), head.end());
        img.resize(16, 0);
    }
    for (const RawRecord &r : recs) {
        // t counts its own record without the two bytes of t itself: for key "k" with NUL and data
        // "v", k is 2 and t is 2 + 1 + 2 = 5.
        unsigned k = (unsigned)r.key.size(), t = k + (unsigned)r.data.size() + 2;
        // In the plain layout the lengths have the low byte first, and key length, key and data
        // are encoded as one run. In the headed layout the high byte comes first, both lengths
        // stay readable, and key and data are encoded apart. Encoding the wrong span would change
        // the byte at every seam.
        if (plain) {
            Bytes body = {(unsigned char)(k & 0xff), (unsigned char)(k >> 8)};
            body.insert(body.end(), r.key.begin(), r.key.end());
            body.insert(body.end(), r.data.begin(), r.data.end());
            img.push_back((unsigned char)(t & 0xff));
            img.push_back((unsigned char)(t >> 8));
            Bytes e = Encoded(body);
            img.insert(img.end(), e.begin(), e.end());
        } else {
            for (unsigned v : {t, k}) {
                img.push_back((unsigned char)(v >> 8));
                img.push_back((unsigned char)(v & 0xff));
            }
            Bytes ek = Encoded(r.key), ed = Encoded(r.data);
            img.insert(img.end(), ek.begin(), ek.end());
            img.insert(img.end(), ed.begin(), ed.end());
        }
    }
    img.insert(img.end(), tail.begin(), tail.end());
    return img;
}

static Bytes KeyBytes(const std::string &key)
{
    Bytes b(key.begin(), key.end());
    b.push_back(0);
    return b;
}

/* The lookup as the plain walk: the first record in image order whose key
   equals the key, taken with WalkDbTRecords and decoded as DbmTGetRecord
   does (the key run, then the data run, for the headed layout).  copy says
   whether the data is copied out (not for DbmTGetRecordSize). */
static int WalkLookup(DbTHandle *h, const char *key, bool copy, Bytes &data)
{
    // This is the reference the index is measured against, so it has to move the handle's cursor
    // and walk position just as the real lookup does, not only find the same data.
    data.clear();
    if (!h->image || !*key)
        return 0;
    size_t n = strlen(key) + 1;
    bool plain = h->dbType == DBT_TYPE_PLAIN;
    // A headed file cannot hold a longer key, so the lookup ends before any walking and leaves the
    // positions alone. The plain layout has no such early end.
    if (n > DBT_MAX_KEY && !plain)
        return 0;
    DbTRecordView v;
    for (int i = 0; WalkDbTRecords(h, &v, i); i++) {
        // Lengths are compared before any key is decoded. A record of another length is passed
        // over without moving the cursor further.
        if ((size_t)v.keyLen != n)
            continue;
        int len = v.totalLen - v.keyLen - 2;
        // For the plain layout the view already points at decoded bytes, with the data right
        // behind the key, so nothing is decoded here and the cursor is left where the walk put it.
        if (plain) {
            if (memcmp(v.key, key, n) != 0)
                continue;
            if (copy)
                data.assign((unsigned char *)v.key + n, (unsigned char *)v.key + n + len);
            return len;
        }
        // For the headed layout the key is still encoded at the cursor. The cursor moves behind it
        // even when the key then proves to be another one, since its position is part of the state
        // compared afterwards.
        Bytes k(h->image + h->cursor, h->image + h->cursor + n);
        DbmXorDecode(k.data(), (int)n);
        h->cursor += (int32_t)n;
        if (memcmp(k.data(), key, n) != 0)
            continue;
        // When only the size is asked for, the data is not decoded and the cursor stays in front
        // of it.
        if (copy && len > 0) {
            data.assign(h->image + h->cursor, h->image + h->cursor + len);
            DbmXorDecode(data.data(), len);
            h->cursor += len;
        }
        return len;
    }
    return 0;
}

// The scratch block may not exist before its first use. It then counts as all zeros, so that
// states before and after can be compared in the same way.
static Bytes Scratch()
{
    const unsigned char *p = DbTScratchBlock();
    return p ? Bytes(p, p + 65535) : Bytes(65535, 0);
}

/* Everything of a handle that a lookup may touch (the header's filler is
   random and left out), and the same with the image's bytes as a checksum
   for the messages. */
static std::string HandleState(DbTHandle *h, bool bytes = true)
{
    std::ostringstream s;
    s << "type " << h->dbType << " len " << h->imageLen << " cursor " << h->cursor << " walk "
      << h->walkPos << " count " << h->recordCount << " image " << (h->image != nullptr);
    // Images other than plain begin with a header of 16 bytes that is skipped; the minimum keeps
    // the range valid for an image shorter than that.
    int32_t from = h->dbType == DBT_TYPE_PLAIN ? 0 : std::min<int32_t>(h->imageLen, 16);
    std::string image = h->image ? std::string(h->image + from, h->image + h->imageLen) : "";
    s << " sum " << std::hash<std::string>()(image);
    return bytes ? s.str() + "|" + image : s.str();
}

#define EXPECT_SAME_HANDLE(a, b, what)                                       \
    EXPECT_TRUE(HandleState(a) == HandleState(b))                            \
        << what << "\n  walked:  " << HandleState(a, false)                  \
        << "\n  indexed: " << HandleState(b, false)

// Two handles go through the same random changes. Lookups on s use the store's own functions,
// those on r the plain walk above. After each lookup the result, the scratch block and the handle
// states have to agree, so the index may save time but must not show in anything a caller could
// observe.
TEST_F(DbmTest, IndexedLookupsMatchThePlainWalk)
{
    std::mt19937 rng(2024);
    const std::vector<std::string> keys = {"a", "ab", "abc", "b", "k1", "k2", "k3", "k10",
                                           "key with blanks", "x_y", "25_7", "26_7", "zz",
                                           /* every length around the 8-byte words keys are
                                              hashed and compared in */
                                           "k1234", "abcdef", "25_1234", "25_12345", "nine_char",
                                           "a key of sixteen", "a key of 17 bytes", "a key of twenty-three b"};
    auto key = [&]() -> std::string {
        if (rng() % 9 == 0)
            return "absent_" + std::to_string(rng() % 5);
        return keys[rng() % keys.size()];
    };
    auto data = [&](bool allowEmpty) {
        size_t n = rng() % 5 == 0 ? 300 + rng() % 3000 : rng() % 40;
        if (n == 0 && !allowEmpty)
            n = 1;
        Bytes b(n);
        for (auto &c : b)
            c = (unsigned char)(rng() % 3 == 0 ? 0 : rng());
        return b;
    };
    /* A key as no put writes it: a NUL inside, or none at the end. */
    auto oddKey = [&]() {
        Bytes k = KeyBytes(keys[rng() % keys.size()]);
        if (rng() % 2)
            k.back() = 'q';
        else
            k[0] = 0;
        return k;
    };

    fs::create_directory(dir + "/db");
    const std::string file = Db("diff");
    // Stamps begin 100000 seconds in the past and grow by one with each write. Every rewrite thus
    // has a stamp of its own, even though many happen within one real second, and 3000 steps never
    // reach the present.
    time_t stamp = time(nullptr) - 100000;
    auto stampFile = [&]() {
        struct timeval tv[2] = {{stamp, 0}, {++stamp, 0}};
        ASSERT_EQ(0, utimes(file.c_str(), tv));
    };
    auto writeRaw = [&]() {
        bool plain = rng() % 2;
        std::vector<RawRecord> recs;
        size_t n = rng() % 25;
        for (size_t i = 0; i < n; i++) {
            RawRecord r;
            r.key = rng() % 8 == 0 ? oddKey() : KeyBytes(key());
            r.data = data(true);
            recs.push_back(r);
        }
        Bytes tail;
        switch (rng() % 4) {
        case 0:   /* a length running past the end */
            // One sound record of the layout in use, cut by one to three bytes so that its length
            // runs past the end. For the headed layout the header that RawImage adds is taken off
            // again.
            tail = RawImage(plain, {{KeyBytes("k1"), data(false)}});
            tail.resize(tail.size() - 1 - rng() % 3);
            if (!plain && tail.size() >= 16)
                tail.erase(tail.begin(), tail.begin() + 16);
            break;
        case 1:   /* a key length the record cannot hold, then a sound record */
            // Headed: the record length 5 leaves 3 bytes for key and data, but the key length says
            // 9.
            tail = plain ? Bytes{5, 0, 0x07, 0x07, 'k', 0, 0} : Bytes{0, 5, 0, 9, 'k', 0, 'v'};
            break;
        default:
            break;
        }
        // Sometimes a sound record follows the damage. Neither kind of lookup may find it, because
        // a walk ends at the damage.
        if (!plain && !tail.empty() && rng() % 2) {
            Bytes after = RawImage(false, {{KeyBytes("k2"), {'w'}}});
            tail.insert(tail.end(), after.begin() + 16, after.end());
        }
        WriteBytes(file, RawImage(plain, recs, tail));
        stampFile();
    };
    writeRaw();

    // Both handles defer their writes. Each keeps its changes to itself and neither disturbs the
    // file the other one reads.
    DbTHandle *s = DbTOpen("diff", DBT_DEFER_WRITE);   /* looks up through the index */
    DbTHandle *r = DbTOpen("diff", DBT_DEFER_WRITE);   /* looks up by walking */
    ASSERT_TRUE(s && r);
    std::vector<char> buf(70000);
    int hits = 0, misses = 0;
    for (int step = 0; step < 3000; step++) {
        EXPECT_SAME_HANDLE(r, s, "before step " << step);
        // Of twenty values one rewrites the file, one lets another handle write, three put, one
        // deletes a key, one deletes by prefix, and the remaining thirteen look up.
        unsigned op = rng() % 20;
        if (op == 0) {
            writeRaw();
        } else if (op == 1) {
            /* Another handle changes the file and writes it back. */
            DbTHandle *w = DbTOpen("diff", DBT_DEFER_WRITE);
            for (int i = rng() % 4; i >= 0; i--) {
                Bytes d = data(false);
                DbmTPutRecord(w, key().c_str(), d.data(), (int)d.size());
            }
            DbmTDeleteRecord(w, key().c_str());
            DbmTArchiveDb(w);
            DbTClose(w);
            if (fs::exists(file))
                stampFile();
        } else if (op <= 4) {
            std::string k = key();
            Bytes d = data(false);
            EXPECT_EQ(DbmTPutRecord(r, k.c_str(), d.data(), (int)d.size()),
                      DbmTPutRecord(s, k.c_str(), d.data(), (int)d.size()));
        } else if (op == 5) {
            std::string k = key();
            EXPECT_EQ(DbmTDeleteRecord(r, k.c_str()), DbmTDeleteRecord(s, k.c_str()));
        } else if (op == 6) {
            // A prefix of one or two characters takes several of the keys at once, for example "k"
            // or "ab".
            std::string k = key().substr(0, 1 + rng() % 2);
            EXPECT_EQ(DbmTDeleteRecords(r, k.c_str()), DbmTDeleteRecords(s, k.c_str()));
        } else {
            std::string k = key();
            unsigned how = rng() % 4;
            // The scratch block is shared by all handles. Its content is saved here and put back
            // before the walk, so that both lookups begin with the same bytes and their effects on
            // the block can be compared.
            Bytes before = Scratch();
            int got;
            Bytes gotData;
            if (how == 0) {
                got = DbmTGetRecord(s, k.c_str(), buf.data());
                gotData.assign(buf.begin(), buf.begin() + got);
            } else if (how == 1) {
                void *p = buf.data();
                got = DbmTGetRecordV(s, k.c_str(), &p, (int)buf.size());
                EXPECT_EQ((void *)buf.data(), p);
                gotData.assign(buf.begin(), buf.begin() + got);
            } else if (how == 2) {
                got = DbmTGetRecordN(s, k.c_str(), buf.data(), 3);
                gotData.assign(buf.begin(), buf.begin() + std::min(got, 3));
            } else {
                got = DbmTGetRecordSize(s, k.c_str());
            }
            Bytes after = Scratch();
            if (DbTScratchBlock())
                memcpy(DbTScratchBlock(), before.data(), before.size());
            // The lookup functions bring a handle up to date by themselves, the plain walk does
            // not. Without this call r would go on answering from an older file.
            DbTUpDate(r);
            Bytes want;
            int len = WalkLookup(r, k.c_str(), how != 3, want);
            // DbmTGetRecordN was asked for three bytes, so the reference is cut in the same way,
            // while the lengths compared are those of the full record.
            if (how == 2 && want.size() > 3)
                want.resize(3);
            EXPECT_EQ(len, got) << "step " << step << " key " << k;
            EXPECT_EQ(want, gotData) << "step " << step << " key " << k;
            EXPECT_TRUE(after == Scratch()) << "scratch block differs at step " << step;
            EXPECT_SAME_HANDLE(r, s, "after looking up " << k << " at step " << step);
            (len > 0 ? hits : misses)++;
        }
        // After the first difference the two handles may drift apart, and every later step would
        // only repeat the failure.
        if (testing::Test::HasFailure())
            break;
    }
    // Makes sure that the comparison meant something: an index was really built, and both found
    // and absent keys occurred.
    EXPECT_NE(nullptr, s->keyIndex);
    EXPECT_GT(hits, 0);
    EXPECT_GT(misses, 0);
    DbTClose(s);
    DbTClose(r);
}

// No put can write a key twice, but a file from elsewhere can hold it. The first record in the
// image has to win, as in a walk, and a delete has to remove all of them.
TEST_F(DbmTest, RepeatedKeysFindTheFirstRecordInImageOrder)
{
    fs::create_directory(dir + "/db");
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "headed");
        WriteBytes(Db("dup"), RawImage(plain, {{KeyBytes("x"), {'1'}},
                                               {KeyBytes("k"), {'f', 'i', 'r', 's', 't'}},
                                               {KeyBytes("x"), {'2'}},
                                               {KeyBytes("k"), {'s', 'e', 'c'}}}));
        ShiftMTime(Db("dup"), plain ? 20 : 10);
        DbTHandle *h = DbTOpen("dup", DBT_NO_REFRESH);
        char buf[16];
        EXPECT_EQ(5, DbmTGetRecord(h, "k", buf));
        EXPECT_EQ("first", std::string(buf, 5));
        /* The handle stands where the walk leaves it: behind record two. */
        int32_t second = (plain ? 0 : 16) + 7;
        // The first record takes 7 bytes; the second has a body of 2 + 2 + 5 = 9 behind its length
        // field. Headed, the walk ends at 23 + 11 = 34 with the cursor at the same place. Plain,
        // it ends at 18 while the cursor stays at 9, behind the length field.
        EXPECT_EQ(second + 2 + 9, h->walkPos);
        EXPECT_EQ(plain ? second + 2 : second + 2 + 9, h->cursor);
        EXPECT_EQ(1, DbmTGetRecord(h, "x", buf));
        EXPECT_EQ('1', buf[0]);
        /* Deleting removes every record of the key; the index follows. */
        ASSERT_EQ(1, DbmTDeleteRecord(h, "x"));
        EXPECT_EQ(0, DbmTGetRecord(h, "x", buf));
        EXPECT_EQ(",k,k,", Str(DbmTGetRecordList(h, ",", ",")));
        ASSERT_EQ(1, DbmTDeleteRecord(h, "k"));
        EXPECT_EQ(0, DbmTGetRecord(h, "k", buf));
        DbTClose(h);
    }
}

TEST_F(DbmTest, LookupsCutADamagedImageOnlyWhenTheWalkReachesTheDamage)
{
    fs::create_directory(dir + "/db");
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "headed");
        Bytes sound = RawImage(plain, {{KeyBytes("a"), {'1'}}, {KeyBytes("b"), {'2'}},
                                       {KeyBytes("c"), {'3'}}});
        /* Then a record whose length runs past the end, and one more. */
        Bytes bad = sound;
        // Offset of the first unreadable record: three records of 7 bytes give 21 for the plain
        // layout, and 37 with the header.
        int32_t damage = (int32_t)bad.size();
        if (plain)
            bad.insert(bad.end(), {0x40, 0x00, 0x02, 0x00, 'd', 0});
        else
            bad.insert(bad.end(), {0x00, 0x40, 0x00, 0x02, 'd', 0});
        WriteBytes(Db("cut"), bad);
        ShiftMTime(Db("cut"), plain ? 20 : 10);

        DbTHandle *h = DbTOpen("cut", 0);
        char buf[16];
        EXPECT_EQ(1, DbmTGetRecord(h, "c", buf));   /* found before the damage */
        EXPECT_EQ('3', buf[0]);
        // The image still has its full length, because a key found in front of the damage ends the
        // search there. An index that scanned the whole image and cut it at once would show here.
        EXPECT_EQ((int32_t)bad.size(), h->imageLen);
        EXPECT_EQ(1, DbmTGetRecord(h, "a", buf));
        EXPECT_EQ((int32_t)bad.size(), h->imageLen);

        // "d" stands only behind the bad length, so it is not found. The search had to reach the
        // damage, and from then on the image ends there; the records in front remain available.
        EXPECT_EQ(0, DbmTGetRecord(h, "d", buf));   /* the walk reaches the damage */
        EXPECT_EQ(damage, h->imageLen);
        EXPECT_EQ(damage, h->walkPos);
        EXPECT_EQ(1, DbmTGetRecord(h, "b", buf));
        EXPECT_EQ('2', buf[0]);
        EXPECT_EQ(0, DbmTGetRecord(h, "zz", buf));
        EXPECT_EQ(damage, h->imageLen);
        DbTClose(h);
    }
}

TEST_F(DbmTest, IndexFollowsTheImageThroughChangesAndReloads)
{
    // Both handles are opened before the file exists. One changes the file and the other only
    // reads it, so the index is followed through own changes as well as through reloads.
    DbTHandle *h = DbTOpen("live", 0);
    DbTHandle *other = DbTOpen("live", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "one", "1", 1));
    EXPECT_EQ("1", TGet(h, "one"));
    ASSERT_EQ(1, DbmTPutRecord(h, "one", "uno", 3));
    ASSERT_EQ(1, DbmTPutRecord(h, "two", "2", 1));
    EXPECT_EQ("uno", TGet(h, "one"));
    EXPECT_EQ("2", TGet(h, "two"));
    // The prefix "o" takes "one" only. The records behind it move forward in the image, so an
    // index with old offsets would no longer find "two".
    ASSERT_EQ(1, DbmTDeleteRecords(h, "o"));
    EXPECT_EQ("(none)", TGet(h, "one"));
    EXPECT_EQ("2", TGet(h, "two"));

    EXPECT_EQ("2", TGet(other, "two"));
    ASSERT_EQ(1, DbmTPutRecord(h, "three", "3", 1));
    ASSERT_EQ(1, DbmTDeleteRecord(h, "two"));
    ShiftMTime(Db("live"), 7);
    EXPECT_EQ("3", TGet(other, "three"));   /* reloaded, index rebuilt */
    EXPECT_EQ("(none)", TGet(other, "two"));

    /* A changed layout type reads the same bytes another way. */
    DbTSetDbType(other, DBT_TYPE_PLAIN);
    char buf[8];
    Bytes want;
    DbTHandle *ref = DbTOpen("live", DBT_NO_REFRESH);
    DbTSetDbType(ref, DBT_TYPE_PLAIN);
    EXPECT_EQ(WalkLookup(ref, "three", true, want), DbmTGetRecord(other, "three", buf));
    EXPECT_SAME_HANDLE(ref, other, "plain reading of a headed image");
    DbTClose(ref);
    DbTClose(h);
    DbTClose(other);
}

// ===========================================================================
// Inputs that fuzzing found faults with.
// Record files from outside that the fuzzing of the record store found
// faults with (tests/fuzz/fuzz_qdb.cpp): keys without their NUL and headers
// with counts at the limit.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"
#include "utils.h"

namespace dbm_fuzz_test {

using Bytes = std::vector<unsigned char>;

// The chained XOR of the record bodies.
Bytes Xor(Bytes b)
{
    // Works forward in place: when b[i] is changed, b[i + 1] still has its plain value. The
    // condition is written with i + 1 because size() - 1 would wrap around for an empty vector.
    for (size_t i = 0; i + 1 < b.size(); i++)
        b[i] ^= b[i + 1];
    return b;
}

// A headed file: header with the count text, then records given as raw key
// field (K bytes, a NUL of its own or not) and data.
Bytes Headed(const std::string& count, const std::vector<std::pair<std::string, std::string>>& recs)
{
    // The count is passed as text so that it can disagree with the records. Up to ten digits fit:
    // six bytes in front and ten digits fill the 16 bytes exactly, and shorter counts are followed
    // by zeros.
    Bytes out = {'T', 'Q', 'D', 'B', 'A', 'A'};
    for (char c : count)
        out.push_back((unsigned char)c);
    out.resize(16, 0);
    for (auto& r : recs) {
        unsigned k = (unsigned)r.first.size(), t = k + (unsigned)r.second.size() + 2;
        out.push_back((unsigned char)(t >> 8));
        out.push_back((unsigned char)t);
        out.push_back((unsigned char)(k >> 8));
        out.push_back((unsigned char)k);
        Bytes key = Xor(Bytes(r.first.begin(), r.first.end()));
        Bytes data = Xor(Bytes(r.second.begin(), r.second.end()));
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// A plain file of one record: T, then the encoded body of K, key field, data.
Bytes Plain(const std::string& keyField, const std::string& data)
{
    // No NUL is added to the key field, so a key without one can be built. For "ab" and "xyz" the
    // body is 2 + 2 + 3 = 7 bytes.
    unsigned k = (unsigned)keyField.size();
    Bytes body = {(unsigned char)k, (unsigned char)(k >> 8)};
    body.insert(body.end(), keyField.begin(), keyField.end());
    body.insert(body.end(), data.begin(), data.end());
    unsigned t = (unsigned)body.size();
    Bytes out = {(unsigned char)t, (unsigned char)(t >> 8)};
    Bytes enc = Xor(body);
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

class DbmFuzz : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_dbm_fuzz_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::filesystem::create_directory(dir + "/db");
        pToolPath = SaveStr_(dir.c_str());
    }
    void TearDown() override
    {
        PutMem(pToolPath);
        pToolPath = nullptr;
        std::filesystem::remove_all(dir);
    }
    std::string Write(const std::string& name, const Bytes& b)
    {
        std::string path = dir + "/db/" + name + ".qdb";
        std::ofstream(path, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
        return path;
    }
};

// A node's record block holds the key as a text: the reader of a key field
// without its NUL must not run on into the data (and past the block).
TEST_F(DbmFuzz, LinkListKeyWithoutNulIsEndedInItsField)
{
    std::string path = Write("headed", Headed("1", {{"ab", "xyz"}}));
    DbTHandle* h = DbTOpen(path.c_str(), 0);
    ASSERT_NE(nullptr, h);
    DbmDbLink* l = DbmTGetDbLinkList(h, "a");
    ASSERT_NE(nullptr, l);
    // The key field has two bytes and neither is a NUL in the file. The reader has to end the text
    // inside these two bytes, while the data keeps its place at offset 2 and its full length of 3.
    EXPECT_NE(nullptr, memchr(l->record, 0, 2));
    EXPECT_EQ(l->record + 2, l->data);
    ASSERT_EQ(3, l->dataLen);
    EXPECT_EQ(0, memcmp(l->data, "xyz", 3));
    EXPECT_EQ(nullptr, l->next);
    DbmFreeDbLinkList(l);
    DbTClose(h);

    Write("plain", Plain("ab", "xyz"));
    l = DbmGetDbLinkList("plain", "a");
    ASSERT_NE(nullptr, l);
    EXPECT_NE(nullptr, memchr(l->record, 0, 2));
    EXPECT_EQ(l->record + 2, l->data);
    ASSERT_EQ(3, l->dataLen);
    EXPECT_EQ(0, memcmp(l->data, "xyz", 3));
    DbmFreeDbLinkList(l);
}

// A key field with its NUL keeps its whole key.
TEST_F(DbmFuzz, LinkListKeepsProperKeys)
{
    // The length 3 takes the literal's own NUL into the key, which makes this the normal form that
    // a put would write.
    std::string path = Write("good", Headed("1", {{std::string("ab", 3), "v"}}));
    DbTHandle* h = DbTOpen(path.c_str(), 0);
    DbmDbLink* l = DbmTGetDbLinkList(h, "ab");
    ASSERT_NE(nullptr, l);
    EXPECT_STREQ("ab", l->record);
    EXPECT_EQ(1, l->dataLen);
    DbmFreeDbLinkList(l);
    DbTClose(h);
}

// The count of a header is read as a number of up to ten digits; a put on
// top of the largest one keeps it there instead of overflowing.
TEST_F(DbmFuzz, PutOnHeaderCountAtTheLimit)
{
    // Ten digits, the largest value of a signed 32-bit count, over a file with a single record.
    std::string path = Write("full", Headed("2147483647", {{std::string("k", 2), "v"}}));
    DbTHandle* h = DbTOpen(path.c_str(), DBT_DEFER_WRITE);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(DBT_TYPE_HEADED, h->dbType);
    EXPECT_EQ(INT32_MAX, h->recordCount);
    /* The count disagrees with the one record: refused until repaired. */
    testing::internal::CaptureStderr();
    // The handle defers its writes, yet the put is refused at once and not only at write-back.
    // DbTRepair counts the records anew, which gives 1, and the next put makes it 2.
    EXPECT_EQ(0, DbmTPutRecord(h, "new", "w", 1));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("header"));
    EXPECT_EQ(1, DbTRepair(h));
    EXPECT_EQ(1, h->recordCount);
    EXPECT_EQ(1, DbmTPutRecord(h, "new", "w", 1));
    EXPECT_EQ(2, h->recordCount);
    char out[4] = {0};
    EXPECT_EQ(1, DbmTGetRecord(h, "new", out));
    EXPECT_EQ('w', out[0]);
    DbTClose(h);
}

}  // namespace dbm_fuzz_test

// ---- file-system faults, concurrent writers, crashes, odd names -----------

namespace dbm_robust_test {

namespace fs = std::filesystem;

Bytes FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a failed change must leave as it was: the entries of the directory
// (names, kinds, modes, link targets, inodes) and the bytes of its files.
std::string Snapshot(const std::string &dir)
{
    // The inode is part of each line, so a file replaced by an equal copy also counts as a change.
    // Time stamps are left out. lstat describes a link itself and not its target, so a link that
    // was followed or replaced shows up.
    std::vector<std::string> lines;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        std::string p = e.path().string();
        if (lstat(p.c_str(), &st) != 0)
            continue;
        std::ostringstream s;
        s << p.substr(dir.size()) << " mode " << std::oct << st.st_mode << std::dec << " ino " << st.st_ino;
        if (S_ISLNK(st.st_mode))
            s << " -> " << fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
            // Contents are taken only below 1 MiB. For larger files, such as the sparse one of 3
            // GiB, the size has to do.
            Bytes b = FileBytes(p);
            s << " bytes " << std::string(b.begin(), b.end());
        } else if (S_ISREG(st.st_mode)) {
            s << " size " << st.st_size;
        }
        lines.push_back(s.str());
    }
    // The order of directory entries may differ between two calls, so the lines are sorted before
    // they are joined.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (auto &l : lines)
        all += l + "\n";
    return all;
}

// Runs fn in a child process (as the user nobody when asked) and gives its
// exit status; a child that died of a signal gives -1.
template <typename Fn>
int InChild(bool asNobody, Fn fn)
{
    // Output still buffered would otherwise be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to go first: once the user is given up, the process may no longer change
        // its group. Status 99 tells a failed change of user apart from a result of fn.
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        // _exit skips the exit handlers and the rest of the test run that the child inherited.
        // Only the low 8 bits of the result reach the parent.
        _exit(fn());
    }
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class DbmRobust : public ::testing::Test {
protected:
    std::string dir, outside;

    void SetUp() override
    {
        std::string tmpl_s = ScratchTemplate("t_dbm_robust_XXXXXX"); char* tmpl = &tmpl_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        chmod(dir.c_str(), 0777);
        fs::create_directory(dir + "/db");
        chmod((dir + "/db").c_str(), 0777);
        std::string tmpl2_s = ScratchTemplate("t_dbm_outside_XXXXXX"); char* tmpl2 = &tmpl2_s[0];
        ASSERT_NE(nullptr, mkdtemp(tmpl2));
        outside = tmpl2;
        pToolPath = SaveStr_(dir.c_str());
    }
    void TearDown() override
    {
        PutMem(pToolPath);
        pToolPath = nullptr;
        fs::permissions(dir + "/db", fs::perms::all, fs::perm_options::add);
        fs::remove_all(dir);
        fs::remove_all(outside);
    }
    std::string Db(const std::string &name) { return dir + "/db/" + name + ".qdb"; }
};

// The ways a put can meet a file it must not change.  Each case prepares
// the database "x", then a put through the file-based store and one through
// a tagged handle are refused: failure result, the db directory and the
// files outside exactly as they were, nothing followed, the caller alive.
TEST_F(DbmRobust, PutsRefusedByFileSystemFaultsChangeNothing)
{
    struct Case {
        const char *what;
        // Set for cases that rest on permission bits alone, because root passes over those. The
        // read-only file is tried with the test's own user: the store has to refuse it even where
        // the system would let the write through.
        bool asNobody;
        std::function<void()> prepare;
    };
    std::string file = Db("x");
    auto plainFile = [&]() {
        ASSERT_EQ(1, DbmPutRecord("x", "old", "1", 1));
        ASSERT_EQ(1, DbmPutRecord("x", "older", "2", 1));
    };
    auto headedFile = [&]() {
        DbTHandle *h = DbTOpen("x", 0);
        ASSERT_EQ(1, DbmTPutRecord(h, "old", "1", 1));
        ASSERT_EQ(1, DbmTPutRecord(h, "older", "2", 1));
        DbTClose(h);
    };
    std::vector<Case> cases = {
        {"a directory at the file's name", false, [&] { fs::create_directory(file); }},
        {"a link at the file's name to a file outside", false,
         [&] {
             WriteBytes(outside + "/target", {'s', 'e', 'c', 'r', 'e', 't'});
             chmod((outside + "/target").c_str(), 0600);
             fs::create_symlink(outside + "/target", file);
         }},
        {"a link at the file's name to a missing file outside", false,
         [&] { fs::create_symlink(outside + "/missing", file); }},
        {"a FIFO at the file's name", false, [&] { ASSERT_EQ(0, mkfifo(file.c_str(), 0666)); }},
        {"an unreadable file", true,
         [&] {
             plainFile();
             chmod(file.c_str(), 0200);
         }},
        {"a read-only file", false,
         [&] {
             plainFile();
             chmod(file.c_str(), 0444);
         }},
        {"a read-only directory", true,
         [&] {
             plainFile();
             chmod(file.c_str(), 0666);
             chmod((dir + "/db").c_str(), 0555);
         }},
        {"a file over 2 GiB (sparse)", false,
         [&] {
             plainFile();
             // 3 GiB without taking the space on disk. The cast comes before the shift because the
             // value does not fit an int.
             ASSERT_EQ(0, truncate(file.c_str(), (off_t)3 << 30));
         }},
        {"one damaged length byte", false,
         [&] {
             plainFile();
             Bytes b = FileBytes(file);
             // The body length of the first record was 7 and becomes 64, while the whole file has
             // only 20 bytes.
             b[0] = 0x40;   /* the first record now claims more than the file holds */
             WriteBytes(file, b);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have taken the write permission away, so it is given back before
        // the directory is removed and built again.
        fs::permissions(dir + "/db", fs::perms::all, fs::perm_options::add);
        fs::remove_all(dir + "/db");
        fs::create_directory(dir + "/db");
        chmod((dir + "/db").c_str(), 0777);
        fs::remove_all(outside);
        fs::create_directory(outside);
        c.prepare();
        // An ASSERT inside a lambda leaves only that lambda, so a preparation that failed has to
        // be noticed here.
        if (testing::Test::HasFatalFailure())
            return;
        std::string before = Snapshot(dir) + Snapshot(outside);
        testing::internal::CaptureStderr();
        // The child tries a put and a delete through the file-based store, the same through a
        // handle, and a deferred put with its write-back. Any that succeeds sets its own bit: 5,
        // for instance, would mean that both direct puts went through. The result of the deferred
        // put is not counted, since only its write-back could touch the file.
        int status = InChild(c.asNobody, [&] {
            int fileBased = DbmPutRecord("x", "new", "v", 1);
            int del = DbmDeleteRecord("x", "old");
            DbTHandle *h = DbTOpen("x", 0);
            int tagged = DbmTPutRecord(h, "new", "v", 1);
            int tdel = DbmTDeleteRecord(h, "old");
            DbTClose(h);
            DbTHandle *d = DbTOpen("x", DBT_DEFER_WRITE);
            DbmTPutRecord(d, "new", "v", 1);
            int archived = DbmTArchiveDb(d);
            DbTClose(d);
            return fileBased * 1 + del * 2 + tagged * 4 + tdel * 8 + archived * 16;
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, status) << "a change went through (bits: file put 1, delete 2, tagged put 4, "
                                "delete 8, deferred write-back 16)\n" << err;
        EXPECT_EQ(before, Snapshot(dir) + Snapshot(outside));
        EXPECT_NE(std::string::npos, err.find("Can't write to x")) << err;
    }
    /* The headed layout met by the file-based store: refused, tagged fine. */
    fs::remove_all(dir + "/db");
    fs::create_directory(dir + "/db");
    headedFile();
    std::string before = Snapshot(dir);
    testing::internal::CaptureStderr();
    // The file-based store cannot read the headed layout. Writing its own layout over it would
    // destroy the records, so it has to name the reason and leave the file alone.
    EXPECT_EQ(0, DbmPutRecord("x", "new", "v", 1));
    EXPECT_EQ(0, DbmDeleteRecord("x", "old"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("headed"));
    EXPECT_EQ(before, Snapshot(dir));
}

// A file a put creates gets mode 0666 less the umask, as fopen would give;
// a file that exists keeps its mode and owner.
TEST_F(DbmRobust, ModesOfNewAndReplacedFiles)
{
    struct stat st;
    for (mode_t mask : {022, 077, 002}) {
        // The umask belongs to the whole process, so it is put back as soon as the two files are
        // made.
        mode_t old = umask(mask);
        // to_string writes the mask in decimal: 022 becomes 18, 077 becomes 63 and 002 becomes 2.
        // The file names expected at the end follow from this.
        std::string p = "p" + std::to_string(mask), t = "t" + std::to_string(mask);
        EXPECT_EQ(1, DbmPutRecord(p.c_str(), "k", "v", 1));
        DbTHandle *n = DbTOpen(t.c_str(), 0);
        EXPECT_EQ(1, DbmTPutRecord(n, "k", "v", 1));
        DbTClose(n);
        umask(old);
        ASSERT_EQ(0, stat(Db(p).c_str(), &st));
        // For example 022 leads to 0644, 077 to 0600 and 002 to 0664.
        EXPECT_EQ(0666u & ~mask, st.st_mode & 07777) << "umask " << mask;
        ASSERT_EQ(0, stat(Db(t).c_str(), &st));
        EXPECT_EQ(0666u & ~mask, st.st_mode & 07777) << "umask " << mask;
    }
    DbTHandle *h = DbTOpen("t", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    chmod(Db("t").c_str(), 0640);
    // Giving a file away needs root. The next put replaces the file, and the new one has to take
    // over this owner and the mode 0640, not those of the writing process.
    ASSERT_EQ(0, chown(Db("t").c_str(), 65534, 65534));
    ASSERT_EQ(1, DbmTPutRecord(h, "k2", "w", 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DbmPutRecord("t", "k3", "x", 1));   /* headed: not for the file-based store */
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, stat(Db("t").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_uid);
    DbTClose(h);
    /* Nothing but the databases is left in the directory. */
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(dir + "/db"))
        names.insert(e.path().filename());
    EXPECT_EQ((std::set<std::string>{"p18.qdb", "p2.qdb", "p63.qdb", "t.qdb", "t18.qdb", "t2.qdb",
                                     "t63.qdb"}),
              names);
}

// Names that a shell would take apart are plain names here, in the tool
// directory and in the database name.
TEST_F(DbmRobust, NamesWithShellCharactersArePlainNames)
{
    // This directory does not exist yet. The put has to create it with its db below, under
    // precisely this name. Had a shell seen the text, a file named pwned would appear or part of
    // the name would be missing.
    std::string tool = dir + "/tool dir; $(touch pwned) 'q' \"d\" `id`";
    PutMem(pToolPath);
    pToolPath = SaveStr_(tool.c_str());
    const char *name = "a b;$(touch pwned2)'\"";
    ASSERT_EQ(1, DbmPutRecord(name, "k", "v", 1));
    EXPECT_EQ(1, DbmGetRecordSize(name, "k"));
    DbTHandle *h = DbTOpen(name, 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k2", "w", 1));   /* the file is plain and stays so */
    DbTClose(h);
    EXPECT_EQ(1, DbmGetRecordSize(name, "k2"));
    h = DbTOpen("cat & $(reboot)", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    DbTClose(h);
    EXPECT_TRUE(fs::exists(tool + "/db/" + name + ".qdb"));
    EXPECT_TRUE(fs::exists(tool + "/db/cat & $(reboot).qdb"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
    EXPECT_FALSE(fs::exists(dir + "/pwned"));
}

// Three writers put their own keys into one file at once (two through
// tagged handles, one through the file-based store) while a reader loads
// the file over and over: every acknowledged put is in the final file, the
// file is sound, every writer ends normally and the reader never sees a
// torn image.
TEST_F(DbmRobust, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles)
{
    // The first record is written under DBT_DEFER_WRITE so that the layout can be chosen before a
    // file exists. A direct put would have made a headed file, which the file-based writer
    // refuses.
    DbTHandle *init = DbTOpen("race", DBT_DEFER_WRITE);
    DbTSetDbType(init, DBT_TYPE_PLAIN);   /* plain: the file-based writer may join */
    ASSERT_EQ(1, DbmTPutRecord(init, "start", "0", 1));
    ASSERT_EQ(1, DbmTArchiveDb(init));
    DbTClose(init);
    const int seconds = 3;
    int pipes[3][2];
    std::vector<pid_t> writers;
    for (int w = 0; w < 3; w++) {
        ASSERT_EQ(0, pipe(pipes[w]));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipes[w][0]);
            time_t end = time(nullptr) + seconds;
            DbTHandle *h = w < 2 ? DbTOpen("race", 0) : nullptr;
            for (int i = 0; time(nullptr) < end; i++) {
                std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
                // Writers 0 and 1 each keep one handle open for the whole time, so it has to take
                // in what the others wrote before every put of its own. Writer 2 goes through the
                // file-based store.
                int ok = h ? DbmTPutRecord(h, key.c_str(), "v", 1) : DbmPutRecord("race", key.c_str(), "v", 1);
                if (!ok)
                    _exit(3);
                key += "\n";
                // A key goes into the pipe only after its put has reported success, so the parent
                // holds the store to promises it really made.
                if (write(pipes[w][1], key.data(), key.size()) != (ssize_t)key.size())
                    _exit(4);
            }
            _exit(0);
        }
        // The parent gives up its writing end before the next fork. If it or a later child still
        // held it, the read loop below would never see the end of the pipe.
        close(pipes[w][1]);
        writers.push_back(pid);
    }
    pid_t reader = fork();
    if (reader == 0) {
        time_t end = time(nullptr) + seconds;
        long loads = 0;
        while (time(nullptr) < end) {
            // A new handle in each round forces a full load. Status 5 means a faulty image or a
            // lost first record, status 6 that too few loads happened to prove anything.
            DbTHandle *h = DbTOpen("race", DBT_NO_REFRESH);
            long detail;
            if (DbTFault(h, &detail) || DbmTGetRecordSize(h, "start") != 1)
                _exit(5);
            DbTClose(h);
            loads++;
        }
        _exit(loads > 10 ? 0 : 6);
    }
    std::set<std::string> acked;
    for (int w = 0; w < 3; w++) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipes[w][0], buf, sizeof buf)) > 0)
            all.append(buf, (size_t)n);
        close(pipes[w][0]);
        std::istringstream lines(all);
        for (std::string l; std::getline(lines, l);)
            acked.insert(l);
    }
    for (pid_t p : writers) {
        int st;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
    }
    int st;
    waitpid(reader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "reader status " << st;
    DbTHandle *h = DbTOpen("race", 0);
    // 0 means that the file is sound as a whole. After that every acknowledged key has to be there
    // with its one byte of data.
    EXPECT_EQ(0, DbTFault(h, nullptr));
    size_t missing = 0;
    for (auto &k : acked)
        missing += DbmTGetRecordSize(h, k.c_str()) != 1;
    EXPECT_EQ(0u, missing) << "of " << acked.size() << " acknowledged puts";
    // Guards against a run in which the writers hardly did anything and the checks above would
    // hold without meaning.
    EXPECT_GT(acked.size(), 30u);
    DbTClose(h);
}

// A writer killed with SIGKILL at random moments never leaves a file that
// cannot be read whole, and what it acknowledged before stays.
TEST_F(DbmRobust, KilledWritersNeverLeaveAHalfWrittenFile)
{
    std::mt19937 rng(4711);
    std::set<std::string> acked;
    for (int round = 0; round < 20; round++) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            DbTHandle *h = DbTOpen("crash", 0);
            // Has no end of its own: only the signal stops it. The record size varies between 100
            // and 799 bytes, so that the kill hits writes of different length.
            for (int i = 0;; i++) {
                std::string key = "r" + std::to_string(round) + "_" + std::to_string(i);
                std::string data(100 + i % 700, 'd');
                if (!DbmTPutRecord(h, key.c_str(), data.data(), (int)data.size()))
                    _exit(3);
                key += "\n";
                if (write(fds[1], key.data(), key.size()) < 0)
                    _exit(4);
            }
        }
        close(fds[1]);
        // Between 2 and 32 milliseconds, so that the signal falls into different moments of
        // opening, writing and replacing.
        usleep(2000 + rng() % 30000);
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        // A normal exit would mean that a put or the report to the pipe failed, and the round
        // would have tested something else.
        EXPECT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << st;
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            all.append(buf, (size_t)n);
        close(fds[0]);
        std::istringstream lines(all);
        for (std::string l; std::getline(lines, l);)
            acked.insert(l);
        DbTHandle *h = DbTOpen("crash", DBT_NO_REFRESH);
        EXPECT_EQ(0, DbTFault(h, nullptr)) << "round " << round;
        // acked grows over all rounds, so keys from earlier rounds are checked again. A put that
        // finished just before its report may be in the file without being listed here, which is
        // allowed.
        for (auto &k : acked)
            EXPECT_GT(DbmTGetRecordSize(h, k.c_str()), 0) << k;
        DbTClose(h);
        if (testing::Test::HasFailure())
            break;
    }
    /* The next writer removes what the killed ones left beside the file. */
    DbTHandle *h = DbTOpen("crash", 0);
    EXPECT_EQ(1, DbmTPutRecord(h, "after", "1", 1));
    DbTClose(h);
    for (auto &e : fs::directory_iterator(dir + "/db"))
        EXPECT_EQ("crash.qdb", e.path().filename().string());
}

// Full disk and no free inodes, on a small tmpfs that the end-to-end script
// store_faults_test.sh mounts in a private mount namespace and names in
// KAVEL_SMALL_FS (skipped elsewhere).
TEST(DbmSmallFs, FullDiskAndNoInodesChangeNothing)
{
    const char *root = getenv("KAVEL_SMALL_FS");
    if (!root)
        GTEST_SKIP() << "needs KAVEL_SMALL_FS (tests/e2e/store_faults_test.sh)";
    std::string dir = root;
    // There is no fixture here, so the global may still hold a path from elsewhere, and it is
    // released before the new one is set.
    PutMem(pToolPath);
    pToolPath = SaveStr_(dir.c_str());
    DbTHandle *h = DbTOpen("full", 0);
    // Both stores first get a record of 20000 bytes while there is room. The file they leave is
    // what has to survive the failed puts below.
    std::string big(20000, 'b');
    ASSERT_EQ(1, DbmTPutRecord(h, "a", big.data(), (int)big.size()));
    ASSERT_EQ(1, DbmPutRecord("plain", "a", big.data(), (int)big.size()));
    std::string mode = getenv("KAVEL_SMALL_FS_MODE") ? getenv("KAVEL_SMALL_FS_MODE") : "";
    /* Fill what is left: blocks (one filler file) or inodes (empty files). */
    if (mode == "inodes") {
        // Creates empty files until no further one can be made, which uses up inodes and hardly
        // any blocks. The other branch writes one file until no block is left.
        for (int i = 0;; i++) {
            std::string f = dir + "/fill" + std::to_string(i);
            int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0)
                break;
            close(fd);
        }
    } else {
        int fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(4096, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    }
    std::string before = dbm_robust_test::Snapshot(dir + "/db");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DbmTPutRecord(h, "b", big.data(), (int)big.size()));
    EXPECT_EQ(0, DbmPutRecord("plain", "b", big.data(), (int)big.size()));
    DbTHandle *d = DbTOpen("full", DBT_DEFER_WRITE);
    // The deferred put needs only memory and succeeds on the full disk. The error comes with the
    // write-back.
    EXPECT_EQ(1, DbmTPutRecord(d, "c", big.data(), (int)big.size()));
    EXPECT_EQ(0, DbmTArchiveDb(d));
    std::string err = testing::internal::GetCapturedStderr();
    /* One line for each failure, each with the real cause (never an
       "Input/output error" for the file-based put). */
    EXPECT_EQ("ERROR: Can't write to full: No space left on device\n"
              "ERROR: Can't write to plain: No space left on device\n"
              "ERROR: Can't write to full: No space left on device\n",
              err);
    EXPECT_EQ(before, dbm_robust_test::Snapshot(dir + "/db"));
    // The handle whose put failed still answers from the old state.
    EXPECT_EQ((int)big.size(), DbmTGetRecordSize(h, "a"));
    DbTClose(d);
    DbTClose(h);
}

/* The keys of a handle's image, comma-framed ("(null)" for none). */
static std::string Keys(DbTHandle *h) { return Str(DbmTGetRecordList(h, ",", ",")); }

/* The keys of the file as it is now. */
static std::string FileKeys(const char *name)
{
    // A new handle, so the result shows what is on disk and not what some open handle remembers.
    DbTHandle *h = DbTOpen(name, DBT_NO_REFRESH);
    std::string k = Keys(h);
    DbTClose(h);
    return k;
}

// Writes from another process, so that the handles under test meet a replacement they did not
// make. The put's 1 is turned into exit status 0, and callers expect 0 for success. The tool path
// reaches the child through the fork.
static int ChildPut(const char *name, const char *key)
{
    return InChild(false, [&]() {
        DbTHandle *h = DbTOpen(name, 0);
        return DbmTPutRecord(h, key, "x", 1) ? 0 : 1;
    });
}

// A handle sees every replacement of its file by another program, whatever
// the link count does, and its next put keeps what the other wrote.
TEST_F(DbmRobust, HandlesSeeEveryReplacementOfTheirFile)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;   /* makes "b" appear */
        const char *seen;     /* keys the handle then sees */
        const char *after;    /* keys of the file after its put of "c" */
    };
    const Case cases[] = {
        {"moved away and rebuilt",
         [](const std::string &f) {
             ASSERT_EQ(0, system(("mv '" + f + "' '" + f + ".bak'").c_str()));
             ASSERT_EQ(0, ChildPut("t", "b"));
         },
         ",b,", ",b,c,"},
        {"moved away and rebuilt by qdbtool build",
         [](const std::string &f) {
             std::ofstream(f + ".txt") << "b\tnew text\n";
             std::string cmd = "mv '" + f + "' '" + f + ".bak' && '" + KAVEL_BINARY_DIR +
                               "/tools/qdbtool' build '" + f + "' < '" + f + ".txt'";
             ASSERT_EQ(0, system(cmd.c_str()));
         },
         ",b,", ",b,c,"},
        {"hard link made, then another writer",
         [](const std::string &f) {
             ASSERT_EQ(0, system(("ln '" + f + "' '" + f + ".link'").c_str()));
             ASSERT_EQ(0, ChildPut("t", "b"));
         },
         ",a,b,", ",a,b,c,"},
        {"another writer, then a hard link made and removed",
         [](const std::string &f) {
             ASSERT_EQ(0, ChildPut("t", "b"));
             ASSERT_EQ(0, system(("ln '" + f + "' '" + f + ".link' && rm '" + f + ".link'").c_str()));
         },
         ",a,b,", ",a,b,c,"},
        {"rewritten in place by cp, same size",
         [](const std::string &f) {
             DbTHandle *o = DbTOpen(("/" + f.substr(1) + ".src.qdb").c_str(), 0);
             ASSERT_EQ(1, DbmTPutRecord(o, "b", "1", 1));
             DbTClose(o);
             ASSERT_EQ(0, system(("cp '" + f + ".src.qdb' '" + f + "'").c_str()));
         },
         ",b,", ",b,c,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir + "/db");
        fs::create_directory(dir + "/db");
        DbTHandle *seed = DbTOpen("t", 0);
        ASSERT_EQ(1, DbmTPutRecord(seed, "a", "1", 1));
        DbTClose(seed);
        DbTHandle *h = DbTOpen("t", 0);
        ASSERT_EQ(",a,", Keys(h));
        c.change(Db("t"));
        EXPECT_EQ(c.seen, Keys(h));
        EXPECT_EQ(1, DbmTPutRecord(h, "c", "1", 1));
        EXPECT_EQ(c.after, FileKeys("t"));
        DbTClose(h);
    }
}

// A deferred handle never drops acknowledged changes: not reloaded while it
// holds them, its write-back refused (naming the file) when another writer
// changed the file, its changes kept for the caller.
TEST_F(DbmRobust, DeferredChangesSurviveAnotherWriter)
{
    DbTHandle *seed = DbTOpen("d", 0);
    ASSERT_EQ(1, DbmTPutRecord(seed, "base", "1", 1));
    DbTClose(seed);
    DbTHandle *h = DbTOpen("d", DBT_DEFER_WRITE);
    std::string mine = ",base,";
    for (int i = 0; i < 20; i++) {
        std::string k = "a" + std::to_string(i);
        ASSERT_EQ(1, DbmTPutRecord(h, k.c_str(), "1", 1));
        mine += k + ",";
        // The other writer comes in when the handle already holds five unwritten changes, and
        // fifteen more follow.
        if (i == 4) {
            ASSERT_EQ(0, ChildPut("d", "other"));
        }
    }
    EXPECT_EQ(mine, Keys(h));            /* lookups answer from its own image */
    // Even an explicit call to bring the handle up to date must not reload it now, since that
    // would discard the twenty unwritten keys.
    DbTUpDate(h);
    EXPECT_EQ(mine, Keys(h));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, DbmTArchiveDb(h));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(Db("d") + " was changed by another program")) << err;
    EXPECT_EQ(",base,other,", FileKeys("d"));
    EXPECT_EQ(mine, Keys(h));             /* kept: the caller decides */
    DbTClose(h);

    /* Without another writer the same handle writes all of them. */
    h = DbTOpen("d", DBT_DEFER_WRITE);
    ASSERT_EQ(1, DbmTPutRecord(h, "z", "1", 1));
    EXPECT_EQ(1, DbmTArchiveDb(h));
    EXPECT_EQ(",base,other,z,", FileKeys("d"));
    DbTClose(h);
}

// Temporaries that killed writers left beside the file are removed by the
// next writer; other names are left alone.
TEST_F(DbmRobust, StaleTemporariesAreRemovedByTheNextWriter)
{
    ASSERT_EQ(1, DbmPutRecord("p", "k", "v", 1));
    DbTHandle *h = DbTOpen("t", 0);
    ASSERT_EQ(1, DbmTPutRecord(h, "k", "v", 1));
    // The form is the database's file name, then .kvtmp~, six letters or digits, and a final
    // tilde.
    const char *stale[] = {"p.qdb.kvtmp~aB3xY9~", "t.qdb.kvtmp~Q0w9e8~", "t.qdb.kvtmp~zzzzzz~"};
    // A person's own names stay, also those of the old temporary form.
    const char *kept[] = {"t.qdb.keep~",         "t.qdb.kvtmp~abcdefg~", "u.qdb.kvtmp~aB3xY9~",
                          "t.qdb.kvtmp~ab-def~", "t.qdb.kvtmp~aB3xY9",   "t.qdb.aB3xY9~"};
    for (const char *n : stale)
        WriteBytes(dir + "/db/" + n, Bytes(1000, 7));
    for (const char *n : kept)
        WriteBytes(dir + "/db/" + n, Bytes(10, 7));
    // Of the right shape, but another user's: not this writer's to remove.
    const std::string foreign = dir + "/db/t.qdb.kvtmp~F0r31g~";
    WriteBytes(foreign, Bytes(10, 7));
    // Only root can give the file to another user. Otherwise it belongs to the test's own user and
    // its fate is not checked.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    }
    // Each writer clears up for its own database only, so one put for "t" through the handle and
    // one for "p" through the file-based store are needed.
    ASSERT_EQ(1, DbmTPutRecord(h, "k2", "v", 1));
    ASSERT_EQ(1, DbmPutRecord("p", "k2", "v", 1));
    DbTClose(h);
    for (const char *n : stale)
        EXPECT_FALSE(fs::exists(dir + "/db/" + n)) << n;
    for (const char *n : kept)
        EXPECT_TRUE(fs::exists(dir + "/db/" + n)) << n;
    if (root) {
        EXPECT_TRUE(fs::exists(foreign)) << "another user's file";
    }
}

// Another user's process that holds the writers' lock (any reader can take
// it) stalls a writer only for the bounded time, which is told.
TEST_F(DbmRobust, LockHeldByAnotherUserIsWaitedForBoundedAndTold)
{
    ASSERT_EQ(1, DbmPutRecord("l", "k", "v", 1));
    DbTHandle *h = DbTOpen("l", 0);
    // The other user must be able to open the file for reading, which is enough to take the lock
    // on it.
    ASSERT_EQ(0, chmod(Db("l").c_str(), 0644));
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        setpgid(0, 0);   /* flock and its sleep, ended together */
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        execl("/usr/bin/flock", "flock", "-x", Db("l").c_str(), "sleep", "1000", (char *)nullptr);
        _exit(98);
    }
    /* Until the lock is taken. */
    for (int i = 0; i < 500 && system(("flock -n -x '" + Db("l") + "' true").c_str()) == 0; i++)
        usleep(10000);
    // The wait is a setting of the whole process and is put back after the cases.
    double oldWait = DbmLockTimeout;
    struct Case {
        const char *what;
        std::function<int()> put;
    };
    const Case cases[] = {
        {"handle", [&]() { return DbmTPutRecord(h, "k2", "v", 1); }},
        {"file-based", [&]() { return DbmPutRecord("l", "k3", "v", 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbmLockTimeout = 1.5;
        testing::internal::CaptureStderr();
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(0, c.put());
        clock_gettime(CLOCK_MONOTONIC, &t1);
        std::string err = testing::internal::GetCapturedStderr();
        double took = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        // A little below the 1.5 s set above to allow for rounding of the clocks. The upper limit
        // shows that the wait is not repeated within one put.
        EXPECT_GE(took, 1.4);
        EXPECT_LT(took, 3.0);
        std::string by = "(held by process " + std::to_string(holder) + ")";
        EXPECT_NE(std::string::npos, err.find("WARNING: " + Db("l") + ": waiting for the writers' lock " + by))
            << err;
        EXPECT_NE(std::string::npos, err.find("the writers' lock " + by + " was not released within 1.5 s"))
            << err;
    }
    DbmLockTimeout = oldWait;
    // The negative number addresses the process group that the child made for itself. Killing
    // flock alone would leave its sleep behind, which still holds the lock.
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(",k,", FileKeys("l"));
    EXPECT_EQ(1, DbmTPutRecord(h, "k2", "v", 1));
    DbTClose(h);
}

}  // namespace dbm_robust_test

// qdbtool's dump is lossless: build reads it back into the same records,
// byte for byte, binary keys and values included, in both layouts; "-"
// stands for standard input and output.
TEST_F(DbmTest, QdbtoolDumpAndBuildRoundTripEveryRecord)
{
    std::mt19937 rng(77);
    std::vector<std::pair<std::string, std::string>> recs;
    static const char kSpecial[] = "\\\t\n\r#  x\x01\x7f\xff";
    // sizeof - 1 leaves out the literal's terminator, then one NUL is added on purpose as the last
    // character. Keys pick from all but the last character, data from all of them.
    const std::string special = std::string(kSpecial, sizeof kSpecial - 1) + std::string(1, '\0');
    for (int i = 0; i < 300; i++) {
        std::string key = std::to_string(i);
        for (int n = rng() % 6; n > 0; n--) {
            char c = special[rng() % (special.size() - 1)];   /* no NUL in keys */
            // None of the special characters is a digit, so the digits left in a key still spell
            // i. All 300 keys are therefore different and no put replaces an earlier record.
            key.insert(key.begin() + (long)(rng() % (key.size() + 1)), c);
        }
        std::string data;
        for (int n = 1 + rng() % 40; n > 0; n--)
            data += rng() % 2 ? special[rng() % special.size()] : (char)(rng() % 256);
        recs.emplace_back(key, data);
    }
    // Two keys that the text format would misread if dump wrote them as they are: one looks like a
    // comment line, the other begins with a blank.
    recs.emplace_back("#comment-like", std::string("v\0", 2));
    recs.emplace_back(" lead", std::string("no nul"));
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "headed");
        std::string src = dir + (plain ? "/src_p.qdb" : "/src_h.qdb");
        DbTHandle *h = DbTOpen(src.c_str(), DBT_DEFER_WRITE);
        if (plain)
            DbTSetDbType(h, DBT_TYPE_PLAIN);
        for (auto &r : recs)
            ASSERT_EQ(1, DbmTPutRecord(h, r.first.c_str(), r.second.data(), (int)r.second.size()));
        ASSERT_EQ(1, DbmTArchiveDb(h));
        DbTClose(h);
        ToolRun d = Tool("dump " + src);
        ASSERT_EQ(0, d.status) << d.err;
        WriteBytes(dir + "/dump.txt", Bytes(d.out.begin(), d.out.end()));
        std::string copy = dir + "/copy.qdb";
        ToolRun built = Tool(std::string(plain ? "-p " : "") + "build " + copy + " dump.txt");
        ASSERT_EQ(0, built.status) << built.err;
        EXPECT_EQ(d.out, Tool("dump " + copy).out);
        Bytes a = ReadBytes(src), b = ReadBytes(copy);
        size_t from = plain ? 0 : 16;   /* the header's filler is random */
        ASSERT_EQ(a.size(), b.size());
        // With the same order of records and the same encoding the files have to agree in every
        // byte behind the header. The count in the header is checked by the count command at the
        // end.
        EXPECT_TRUE(std::equal(a.begin() + (long)from, a.end(), b.begin() + (long)from));
        /* Through standard input and output. */
        ToolRun piped = Tool(std::string(plain ? "-p " : "") + "build - -", dir + "/dump.txt");
        ASSERT_EQ(0, piped.status) << piped.err;
        Bytes p(piped.out.begin(), piped.out.end());
        ASSERT_EQ(a.size(), p.size());
        EXPECT_TRUE(std::equal(a.begin() + (long)from, a.end(), p.begin() + (long)from));
        EXPECT_EQ(std::to_string(recs.size()) + "\n", Tool("count -", src).out);
    }
}

TEST_F(DbmTest, QdbtoolStatusesVersionAndCauses)
{
    ToolRun r = Tool("--version");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("qdbtool "));
    r = Tool("");
    EXPECT_EQ(1, r.status);
    /* Usage errors: status 1, one line with the cause and the way to the help. */
    const std::pair<const char *, const char *> usage[] = {
        {"", "qdbtool: no command given"},
        {"frobnicate x.qdb", "qdbtool: unknown command frobnicate"},
        {"get x.qdb", "qdbtool: get: missing operand"},
        {"put x.qdb k", "qdbtool: put: missing operand"},
        {"put x.qdb k -f", "qdbtool: put: -f: missing operand (the data file)"},
        {"put x.qdb k a b", "qdbtool: put: too many operands"},
        {"-w list x.qdb", "qdbtool: -w: give the longest wait in seconds (0 to 86400), not 'list'"},
        {"-w -1 list x.qdb", "qdbtool: -w: give the longest wait in seconds (0 to 86400), not '-1'"},
    };
    for (const auto &u : usage) {
        r = Tool(u.first);
        EXPECT_EQ(1, r.status) << u.first;
        EXPECT_EQ(std::string(u.second) + ". Try 'qdbtool --help'\n", r.err) << u.first;
    }
    /* The options of every program: help and version on standard output
       with status 0, an unknown option named with the way to the help on
       standard error with status 2. */
    const struct { const char *args; int status; const char *out, *err; } options[] = {
        {"-h", 0, "usage: qdbtool", ""},
        {"--help", 0, "usage: qdbtool", ""},
        {"-V", 0, "qdbtool ", ""},
        {"--version", 0, "qdbtool ", ""},
        {"-z list x.qdb", 2, "", "qdbtool: unknown option '-z'\nTry 'qdbtool --help' for more information.\n"},
        {"-pz list x.qdb", 2, "", "qdbtool: unknown option '-z'\nTry 'qdbtool --help' for more information.\n"},
        {"--frob list x.qdb", 2, "", "qdbtool: unknown option '--frob'\nTry 'qdbtool --help' for more information.\n"},
    };
    for (const auto &o : options) {
        r = Tool(o.args);
        EXPECT_EQ(o.status, r.status) << o.args;
        EXPECT_EQ(0u, r.out.find(o.out)) << o.args << ": " << r.out;
        if (!*o.out) {
            EXPECT_EQ("", r.out) << o.args;
        }
        EXPECT_EQ(o.err, r.err) << o.args;
    }
    EXPECT_FALSE(fs::exists(dir + "/x.qdb"));
    EXPECT_EQ(2, Tool("count x.qdb").status);
    EXPECT_EQ(0, Tool("put x.qdb a 1").status);
    EXPECT_EQ(0, Tool("put x.qdb b 2").status);
    EXPECT_EQ("2\n", Tool("count x.qdb").out);
    r = Tool("stat x.qdb");
    EXPECT_NE(std::string::npos, r.out.find("layout: headed\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("records: 2\n"));
    EXPECT_NE(std::string::npos, r.out.find("state: sound\n"));
    EXPECT_EQ(4, Tool("get x.qdb c").status);
    EXPECT_EQ(4, Tool("delete x.qdb c").status);
    /* A header whose count disagrees: reads say so, changes wait for -F. */
    Bytes b = ReadBytes(dir + "/x.qdb");
    b[6] = '7';
    WriteBytes(dir + "/x.qdb", b);
    r = Tool("list x.qdb");
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("a\nb\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("record count is 7"));
    EXPECT_EQ(3, Tool("put x.qdb c 3").status);
    EXPECT_EQ(b, ReadBytes(dir + "/x.qdb"));
    EXPECT_EQ(0, Tool("-F put x.qdb c 3").status);
    EXPECT_EQ("3\n", Tool("count x.qdb").out);
    EXPECT_EQ('3', ReadBytes(dir + "/x.qdb")[6]);
    /* A file that cannot be written: 5, with the reason. */
    chmod((dir + "/x.qdb").c_str(), 0444);
    r = Tool("put x.qdb d 4");
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("qdbtool: x.qdb: Permission denied\n", r.err);
    chmod((dir + "/x.qdb").c_str(), 0644);
    /* The real cause, the path as given, one line. */
    fs::create_directory(dir + "/sub");
    symlink("../x.qdb", (dir + "/sub/l.qdb").c_str());
    r = Tool("put sub/l.qdb d 4");
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("qdbtool: sub/l.qdb: a symbolic link stands at the name; it is not followed\n", r.err);
}


// dump writes valid UTF-8 as it is (translated catalog text stays readable)
// and escapes only invalid bytes and control characters; build reads every
// line back to the same bytes.
TEST_F(DbmTest, QdbtoolDumpKeepsUtf8AndEscapesTheRest)
{
    struct Case {
        std::string data, line;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows,
    // and the letter e is one. In order: valid characters of two to four bytes, bytes that never
    // occur in UTF-8, U+0085 as a control character, an overlong form, U+D800, a sequence cut
    // short, U+110000 just above the range, and ASCII controls.
    const Case cases[] = {
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x96\xa8", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x96\xa8"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc2\x85 C1", "\\xc2\\x85 C1"},
        {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
        {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xf4\x90\x80\x80 too high", "\\xf4\\x90\\x80\\x80 too high"},
        {"\x01 \x7f \t", "\\x01 \\x7f \\t"},
    };
    std::string src;
    // The lines are already in the form dump uses, so its output has to equal the source exactly
    // and not merely mean the same.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        src += "k" + std::to_string(i) + "\t" + cases[i].line + "\n";
    WriteBytes(dir + "/src.txt", Bytes(src.begin(), src.end()));
    ASSERT_EQ(0, Tool("build a.qdb src.txt").status);
    DbTHandle *h = DbTOpen("./a.qdb", DBT_NO_REFRESH);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string k = "k" + std::to_string(i);
        // build stores each text with a NUL behind it, so the record is one byte longer than the
        // expected data and is cut before comparing.
        EXPECT_EQ(cases[i].data, TGet(h, k.c_str()).substr(0, cases[i].data.size())) << k;
    }
    DbTClose(h);
    ToolRun d = Tool("dump a.qdb");
    ASSERT_EQ(0, d.status);
    EXPECT_EQ(src, d.out);
    WriteBytes(dir + "/dump.txt", Bytes(d.out.begin(), d.out.end()));
    ASSERT_EQ(0, Tool("build b.qdb dump.txt").status);
    Bytes a = ReadBytes(dir + "/a.qdb"), b = ReadBytes(dir + "/b.qdb");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin() + 16, a.end(), b.begin() + 16));   /* the filler differs */
}

// ===========================================================================
// Exact bounds of the record store, a same-size rewrite by another program
// within one second of a load, and the store's replacements under the
// fault-injection library (tests/fault, tests/README).
// ===========================================================================

#include "../tests/fault/FaultRun.h"

TEST_F(DbmTest, EveryLengthBoundItselfOneInsideOneOutside)
{
    // plain files: key-length field, key with its NUL and data at most DBM_MAX_BODY
    const int plainMax = DBM_MAX_BODY - 2 - 2;   // key "k" with its NUL, the length field
    for (int len : {plainMax, plainMax - 1, plainMax + 1}) {
        std::string data((size_t)len, 'p');
        int ok = DbmPutRecord("plain", "k", data.data(), len);
        EXPECT_EQ(ok, len <= plainMax ? 1 : 0) << len;
        // The length just above the bound comes last. Its put is refused, and the record of
        // plainMax - 1 bytes from the round before has to be still there.
        EXPECT_EQ(DbmGetRecordSize("plain", "k"), len <= plainMax ? len : plainMax - 1) << len;
    }
    // headed handles: keys of DBT_MAX_KEY bytes with their NUL, records of 65535
    DbTHandle *h = DbTOpen("headed", 0);
    ASSERT_NE(h, nullptr);
    // The lengths count the letters without the NUL, so DBT_MAX_KEY - 1 letters make the longest
    // key. A longer one is refused by the put and not found by the lookup.
    for (int keyLen : {DBT_MAX_KEY - 1, DBT_MAX_KEY - 2, DBT_MAX_KEY}) {
        std::string key((size_t)keyLen, 'K');
        EXPECT_EQ(DbmTPutRecord(h, key.c_str(), "v", 1), keyLen < DBT_MAX_KEY ? 1 : 0) << keyLen;
        EXPECT_EQ(DbmTGetRecordSize(h, key.c_str()), keyLen < DBT_MAX_KEY ? 1 : 0) << keyLen;
    }
    // The record length is a 16-bit number that also covers the key length field and the key,
    // which leaves 65531 bytes for the data of "k".
    const int headedMax = 65535 - 2 - 2;
    for (int len : {headedMax, headedMax - 1, headedMax + 1}) {
        std::string data((size_t)len, 'h');
        EXPECT_EQ(DbmTPutRecord(h, "k", data.data(), len), len <= headedMax ? 1 : 0) << len;
        EXPECT_EQ(DbmTGetRecordSize(h, "k"), len <= headedMax ? len : headedMax - 1) << len;
    }
    DbTClose(h);
    // a plain layout through a handle keeps the plain bound
    DbTHandle *p = DbTOpen("plainh", 0);
    ASSERT_NE(p, nullptr);
    DbTSetDbType(p, DBT_TYPE_PLAIN);
    for (int len : {plainMax, plainMax - 1, plainMax + 1}) {
        std::string data((size_t)len, 'q');
        EXPECT_EQ(DbmTPutRecord(p, "k", data.data(), len), len <= plainMax ? 1 : 0) << len;
    }
    DbTClose(p);
}

// Another program rewrites a loaded file in place, same size, in the same
// second as the load: the handle must see the change and must not write
// back over it.
TEST_F(DbmTest, SameSizeRewriteInPlaceWithinASecondOfTheLoadIsSeen)
{
    DbTHandle *w = DbTOpen("same", 0);
    ASSERT_EQ(1, DbmTPutRecord(w, "k", "1", 1));
    DbTHandle *h = DbTOpen("same", 0);
    EXPECT_EQ("1", TGet(h, "k"));
    struct stat before;
    ASSERT_EQ(0, stat(Db("same").c_str(), &before));
    // dd writes one byte in place: same inode, same size
    Bytes b = ReadBytes(Db("same"));
    // The search begins behind the header because the count there is a "1" as well. The data is a
    // single byte, which the chained XOR leaves as it is, so writing a 2 over it in the file
    // changes the record's value directly.
    auto at = std::find(b.begin() + DBT_HEADER_SIZE, b.end(), (unsigned char)'1');
    ASSERT_NE(at, b.end());
    std::string cmd = "printf 2 | dd of='" + Db("same") + "' bs=1 seek=" +
                      std::to_string(at - b.begin()) + " conv=notrunc status=none";
    ASSERT_EQ(0, system(cmd.c_str()));
    struct stat after;
    ASSERT_EQ(0, stat(Db("same").c_str(), &after));
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(before.st_size, after.st_size);
    // Both writes fell in one tick of the file system's clock: the time
    // stamp is the load's to the nanosecond (as it is on a coarse clock).
    struct timespec t[2] = {after.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Db("same").c_str(), t, 0));
    EXPECT_EQ("2", TGet(h, "k")) << "the rewrite is not seen";
    // The put has to start from the rewritten file. If it wrote the remembered image back, "k"
    // would be 1 again.
    ASSERT_EQ(1, DbmTPutRecord(h, "other", "x", 1));
    DbTHandle *r = DbTOpen("same", DBT_NO_REFRESH);
    EXPECT_EQ("2", TGet(r, "k")) << "the rewrite was written over";
    DbTClose(r);
    DbTClose(h);
    DbTClose(w);
}

namespace {

/* The records of a handle's image, and of the file as a fresh handle reads it. */
std::map<std::string, std::string> Records(DbTHandle *h)
{
    std::map<std::string, std::string> m;
    DbmDbLink *first = DbmTGetDbLinkList(h, "");
    for (DbmDbLink *l = first; l; l = l->next)
        m[l->record] = std::string(l->data, (size_t)l->dataLen);
    DbmFreeDbLinkList(first);
    return m;
}

std::map<std::string, std::string> FileRecords(const char *name)
{
    DbTHandle *f = DbTOpen(name, DBT_NO_REFRESH);
    std::map<std::string, std::string> m = Records(f);
    DbTClose(f);
    return m;
}

int SyncMessages = 0;
void CountSync(int kind, const char *, const char *, const char *)
{
    SyncMessages += kind == DBM_MSG_SYNC;
}

/* A sequence of changes under a fault the parent chose (tests/fault): after
   every step the handle (when there is one) answers what its model says,
   the file holds what the model of the file says, and a step that failed
   changed neither.  Exit status: bit s set when step s failed, 16 when a
   sync failure was told, 64 + step on a disagreement. */
int ChangeSequence(const std::string &how)
{
    struct Step {
        char op;   /* p put, d delete, x delete-prefix */
        const char *key, *value;
    };
    static const Step puts[] = {{'p', "k", "A"}, {'p', "k", "B"}, {'p', "j", "C"}, {0, 0, 0}};
    static const Step prefix[] = {{'p', "k1", "A"}, {'p', "k2", "B"}, {'x', "k", nullptr},
                                  {'p', "j", "C"}, {0, 0, 0}};
    static const Step deletes[] = {{'p', "k", "A"}, {'d', "k", nullptr}, {'p', "j", "C"}, {0, 0, 0}};
    const char *seq = how.c_str() + how.find(':') + 1;
    const Step *steps = !strncmp(seq, "put", 3)              ? puts
                        : !strncmp(seq, "delete-prefix", 13) ? prefix
                                                             : deletes;
    bool fileBased = how.find(":file") != std::string::npos;
    bool defer = how.find(":defer") != std::string::npos;
    bool plain = how.find(":plain") != std::string::npos;
    DbmReport = CountSync;
    DbTHandle *h = fileBased ? nullptr : DbTOpen("s", defer ? DBT_DEFER_WRITE : 0);
    if (h && plain)
        DbTSetDbType(h, DBT_TYPE_PLAIN);
    std::map<std::string, std::string> inMemory, onDisk;
    int failed = 0;
    for (size_t i = 0; steps[i].op; i++) {
        const Step &s = steps[i];
        std::map<std::string, std::string> next = inMemory;
        int ok;
        if (s.op == 'p') {
            next[s.key] = s.value;
            ok = h ? DbmTPutRecord(h, s.key, s.value, 1) : DbmPutRecord("s", s.key, s.value, 1);
        } else if (s.op == 'd') {
            next.erase(s.key);
            ok = h ? DbmTDeleteRecord(h, s.key) : DbmDeleteRecord("s", s.key);
        } else {
            for (auto it = next.begin(); it != next.end();)
                it = it->first.compare(0, strlen(s.key), s.key) == 0 ? next.erase(it) : ++it;
            /* delete-prefix tells only whether its arguments were usable:
               the file says whether it was done */
            ok = h ? DbmTDeleteRecords(h, s.key) : DbmDeleteRecords("s", s.key);
            ok = ok && (h ? (defer || FileRecords("s") == next) : (FileRecords("s") == next));
        }
        if (defer && ok)
            ok = DbmTArchiveDb(h);
        if (defer) {
            inMemory = next;   /* a failed write-back keeps the changes */
            if (ok)
                onDisk = next;
        } else if (ok) {
            inMemory = onDisk = next;
        }
        if (!ok)
            failed |= 1 << i;
        if (h && Records(h) != inMemory)
            return 64 + (int)i;
        if (FileRecords("s") != onDisk)
            return 80 + (int)i;
    }
    DbTClose(h);
    return failed | (SyncMessages ? 16 : 0);
}

int DbmFaultCase(const std::string &name)
{
    if (name.compare(0, 4, "seq:") == 0)
        return ChangeSequence(name);
    if (name == "plain")
        return DbmPutRecord("f", "k", "new", 4) == 1 ? 0 : 3;
    if (name == "tagged") {
        DbTHandle *h = DbTOpen("t", 0);
        if (h == nullptr)
            return 4;
        int ok = DbmTPutRecord(h, "k", "new", 4);
        DbTClose(h);
        return ok == 1 ? 0 : 3;
    }
    return 99;
}

}  // namespace

TEST(FaultChild, Entry)
{
    // Runs only as the child of a test below (KAVEL_FAULT_CASE names the case).
    const char *name = getenv("KAVEL_FAULT_CASE");
    // In a normal run of the test program the variable is not set and this test passes without
    // doing anything.
    if (name == nullptr)
        return;
    if (chdir(getenv("T_DIR")) != 0)
        _exit(98);
    pToolPath = SaveStr_(getenv("T_DIR"));
    fflush(nullptr);
    // Leaves at once with the result as exit status, so the parent sees just this number and no
    // other test runs in the child.
    _exit(DbmFaultCase(name));
}

TEST_F(DbmTest, PutsAreDurableAndAFailingStepKeepsTheOldFile)
{
    const struct { const char *kase; const char *file; } stores[] = {{"plain", "f"}, {"tagged", "t"}};
    // The faults hit the three steps of a replacement in turn: writing the new file, syncing it,
    // and renaming it. The first two patterns want something behind ".qdb.", the name of the
    // temporary file, and the last one the final name.
    const struct { const char *var; const char *value; } faults[] = {
        {nullptr, nullptr},
        {"KAVEL_FAULT_WRITE", "1:ENOSPC:*/db/*.qdb.*"},
        {"KAVEL_FAULT_FSYNC", "1:EIO:*/db/*.qdb.*"},
        {"KAVEL_FAULT_RENAME", "1:EIO:*/db/*.qdb"},
    };
    for (const auto &s : stores)
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(s.kase) + " " + (f.var ? f.value : "no fault"));
            // Each round starts from a known old record. It is written by the parent, which runs
            // without the fault settings.
            ASSERT_EQ(1, DbmPutRecord(s.file, "k", "old", 4));
            std::string path = Db(s.file);
            Bytes old = ReadBytes(path);
            // The log of the previous child goes first, so that the check for durability judges
            // the calls of this run alone.
            unlink((dir + "/calls").c_str());
            fault::Env env = {{"T_DIR", dir}, {"KAVEL_FAULT_PATHS", dir + "/db:" + dir + "/db/*"},
                              {"KAVEL_FAULT_LOG", dir + "/calls"}};
            if (f.var)
                env.push_back({f.var, f.value});
            int rc = fault::RunChild(s.kase, env);
            if (!f.var) {
                EXPECT_EQ(rc, 0);
                // Success alone is not enough: the logged calls have to show that the new file had
                // reached the disk in the right order.
                EXPECT_TRUE(fault::Durable(fault::ReadLog(dir + "/calls"), path));
                EXPECT_EQ("new", Get(s.file, "k").substr(0, 3));
                continue;
            }
            EXPECT_EQ(rc, 3);
            EXPECT_EQ(ReadBytes(path), old) << "the old file changed";
            // A temporary file has further text behind ".qdb", so its extension is a different one
            // and it would be noticed here.
            for (const auto &e : fs::directory_iterator(dir + "/db"))
                EXPECT_EQ(e.path().extension(), ".qdb") << "left behind: " << e.path();
        }
}

// Every write, fsync (of the file and of its directory) and rename of a
// sequence of changes made to fail in turn: a change told as failed leaves
// the file and the handle as they were, and no later change writes it; a
// failure of the directory's sync alone is a change made and told as such;
// a deferred handle's failed write-back keeps its changes for the next one.
TEST_F(DbmTest, EveryFailingStepOfASequenceOfChangesLeavesFileAndHandleAgreeing)
{
    const char *sequences[] = {"put:tagged",      "put:tagged:plain",   "put:tagged:defer",
                               "delete:tagged",   "delete:tagged:defer", "delete-prefix:tagged",
                               "delete-prefix:tagged:defer", "put:file", "delete:file",
                               "delete-prefix:file"};
    const struct { const char *var, *err, *pattern; bool dirSync; } faults[] = {
        {"KAVEL_FAULT_WRITE", "ENOSPC", "*/db/s.qdb.kvtmp*", false},
        {"KAVEL_FAULT_FSYNC", "EIO", "*/db/s.qdb.kvtmp*", false},
        {"KAVEL_FAULT_FSYNC", "EIO", "*/db", true},
        {"KAVEL_FAULT_RENAME", "EIO", "*/db/s.qdb", false},
    };
    for (const char *seq : sequences)
        for (const auto &f : faults) {
            int hits = 0;
            for (int n = 1; n <= 12; n++) {
                SCOPED_TRACE(std::string(seq) + " " + f.var + " " + std::to_string(n) + ":" + f.pattern);
                fs::remove_all(dir + "/db");
                fault::Env env = {{"T_DIR", dir},
                                  {f.var, std::to_string(n) + ":" + f.err + ":" + f.pattern}};
                int rc = fault::RunChild(std::string("seq:") + seq, env);
                ASSERT_LT(rc, 64) << "step " << (rc >= 80 ? rc - 80 : rc - 64) << ": the "
                                  << (rc >= 80 ? "file" : "handle") << " disagrees";
                if (rc == 0)
                    break;   /* past the last such call */
                hits++;
                if (f.dirSync) {
                    EXPECT_EQ(rc, 16) << "a sync failure alone fails no change, and is told";
                } else {
                    EXPECT_EQ(rc & 16, 0);
                    EXPECT_NE(rc & 15, 0);
                }
            }
            EXPECT_GT(hits, 0) << seq << " " << f.var << " " << f.pattern << ": never hit";
        }
}

// A store removed under open handles stays removed: no writer makes it
// again from its image; a handle opened on the missing file (or a
// replacement of everything) creates it deliberately.
TEST_F(DbmTest, AStoreRemovedUnderOpenHandlesStaysRemoved)
{
    static std::vector<std::string> said;
    said.clear();
    DbmReport = [](int kind, const char *, const char *, const char *reason) {
        if (kind == DBM_MSG_WRITE)
            said.push_back(reason);
    };
    DbTHandle *w = DbTOpen("gone", 0);
    ASSERT_EQ(1, DbmTPutRecord(w, "a", "1", 1));
    DbTHandle *r = DbTOpen("gone", 0);
    DbTHandle *nr = DbTOpen("gone", DBT_NO_REFRESH);
    DbTHandle *d = DbTOpen("gone", DBT_DEFER_WRITE);
    ASSERT_EQ(1, DbmTPutRecord(d, "b", "2", 1));
    EXPECT_EQ("1", TGet(r, "a"));
    ASSERT_EQ(0, unlink(Db("gone").c_str()));

    TGet(r, "a");
    Records(nr);
    EXPECT_EQ(0, DbmTPutRecord(w, "c", "3", 1)) << "a writer made the file again";
    EXPECT_EQ(0, DbmTDeleteRecord(w, "a"));
    EXPECT_EQ(0, DbmTArchiveDb(d));
    EXPECT_EQ(0, DbmTPutRecord(nr, "e", "5", 1));
    EXPECT_FALSE(fs::exists(Db("gone")));
    ASSERT_GE(said.size(), 4u);
    for (const auto &s : said)
        EXPECT_NE(s.find(Db("gone") + " was removed since it was loaded"), std::string::npos) << s;
    EXPECT_NE(said[2].find("the changes are kept in memory"), std::string::npos) << said[2];
    EXPECT_EQ("(none)", TGet(w, "c")) << "the failed put stays in the image";
    EXPECT_EQ("2", TGet(d, "b")) << "the deferred change is kept";

    // deliberate: a handle opened on the missing file creates it, holding its records only
    DbTHandle *fresh = DbTOpen("gone", 0);
    ASSERT_EQ(1, DbmTPutRecord(fresh, "n", "9", 1));
    EXPECT_EQ((std::map<std::string, std::string>{{"n", "9"}}), FileRecords("gone"));
    // the old writer takes the new file up; the deferred one is told it changed
    EXPECT_EQ(1, DbmTPutRecord(w, "c", "3", 1));
    EXPECT_EQ((std::map<std::string, std::string>{{"c", "3"}, {"n", "9"}}), FileRecords("gone"));
    EXPECT_EQ(0, DbmTArchiveDb(d));
    // removed again: a replacement of everything is deliberate too
    ASSERT_EQ(0, unlink(Db("gone").c_str()));
    DbTClear(d, DBT_TYPE_HEADED);
    ASSERT_EQ(1, DbmTPutRecord(d, "z", "0", 1));
    EXPECT_EQ(1, DbmTArchiveDb(d));
    EXPECT_EQ((std::map<std::string, std::string>{{"z", "0"}}), FileRecords("gone"));
    for (DbTHandle *h : {w, r, nr, d, fresh})
        DbTClose(h);
    DbmReport = nullptr;
}
