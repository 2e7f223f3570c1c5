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

namespace {

using Bytes = std::vector<unsigned char>;

// The chained XOR of the record bodies.
Bytes Xor(Bytes b)
{
    for (size_t i = 0; i + 1 < b.size(); i++)
        b[i] ^= b[i + 1];
    return b;
}

// A headed file: header with the count text, then records given as raw key
// field (K bytes, a NUL of its own or not) and data.
Bytes Headed(const std::string& count, const std::vector<std::pair<std::string, std::string>>& recs)
{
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
        char tmpl[] = "/tmp/t_dbm_fuzz_XXXXXX";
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
    std::string path = Write("full", Headed("2147483647", {{std::string("k", 2), "v"}}));
    DbTHandle* h = DbTOpen(path.c_str(), DBT_DEFER_WRITE);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(DBT_TYPE_HEADED, h->dbType);
    EXPECT_EQ(INT32_MAX, h->recordCount);
    EXPECT_EQ(1, DbmTPutRecord(h, "new", "w", 1));
    EXPECT_EQ(INT32_MAX, h->recordCount);
    char out[4] = {0};
    EXPECT_EQ(1, DbmTGetRecord(h, "new", out));
    EXPECT_EQ('w', out[0]);
    DbTClose(h);
}

}  // namespace
