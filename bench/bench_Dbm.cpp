// The record store against the stores a user would pick instead, each at
// 10,000 and 100,000 records, so that a cost growing faster than the data
// shows in the growth between the two sizes:
//   deferred-handle puts and deletes of all records (one write-back)
//       against GDBM's store and delete without sync;
//   100 puts through a normal handle (each written back with fsync) into a
//       database of N records, against 100 autocommit inserts into a table
//       of N rows with synchronous=FULL in SQLite;
//   qdbtool build of N records against sqlite3's .import of the same lines;
//   10,000 random DbmTGetRecord (normal handle, and DBT_NO_REFRESH) against
//       gdbm_fetch on the same keys and data.
// Two figures of the machine bound rows from below, whatever the store does:
// the reload check alone (10,000 fstat calls on an open descriptor, what a
// normal handle's lookup adds to a DBT_NO_REFRESH one) and the file system's
// cost of replacing a database file 100 times by the safe scheme (new file,
// fsync, rename, fsync of the directory) with no store code at all.
// Each side of a row reads back what it ended up with (the records it holds,
// or those it fetched) after its timed runs and checks them; a wrong result
// ends the benchmark with an error naming the record.  What it read goes into
// the row's ResultDigest (bench_result.h) in the order of the generated data,
// so that bench/run can compare the two sides byte for byte.
#include <benchmark/benchmark.h>

#include <gdbm.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"
#include "bench_result.h"

namespace {

// The same count serves the lookup rows and the stat-call floor, so the floor can be subtracted
// from a lookup row directly. It does not grow with n: if a lookup costs the same in both
// databases, the row takes the same time at 10,000 and 100,000 records.
constexpr int kLookups = 10000;
// Shared by the one-by-one puts, the SQLite inserts and the file replacements, which makes those
// rows cover equal numbers of write-backs. Want() must be given the same number as its extra
// records, or the read-back count check fails.
constexpr int kNormalPuts = 100;

// One generated data set. keys[i] and values[i] belong together and both have n entries; order
// always has kLookups entries, each an index below n, and may name a record more than once.
struct Data {
    std::vector<std::string> keys, values;
    std::vector<int> order;   // the record each lookup asks for
};

// Builds the data for n on first use and hands out the same object afterwards. The references stay
// valid while other sizes are added, since a std::map does not move its elements; callers and
// SQLite bindings rely on that.
const Data &DataOf(int n) {
    static std::map<int, Data> all;
    auto it = all.find(n);
    if (it != all.end())
        return it->second;
    Data &d = all[n];
    // The fixed seed gives the same records and lookups in every run. One generator feeds the
    // values first and the lookup order after them, so another draw in the first loop also changes
    // which records are looked up.
    std::mt19937 rng(99);
    for (int i = 0; i < n; i++) {
        // The index at the end makes each key unique. For i = 10 the prefix is 25 + 10 % 7 = 28
        // and the key "28_10"; prefixes run from 25 to 31, so no generated key can equal a
        // "new_..." key added by the put rows.
        d.keys.push_back(std::to_string(25 + i % 7) + "_" + std::to_string(i));
        // The padding of 0 to 59 characters varies the record sizes. No value is ever empty, since
        // the text before the padding is always there.
        d.values.push_back("message text number " + std::to_string(i) + std::string(rng() % 60, 'x'));
    }
    for (int i = 0; i < kLookups; i++)
        d.order.push_back((int)(rng() % n));
    return d;
}

// A scratch tool directory for the whole run.
const std::string &Dir() {
    // The initializer runs once, on the first call, and also points the store at the directory. So
    // Dir() has to be called before a database is opened by its bare name; Built() calls it for
    // that effect alone.
    static std::string dir = [] {
        char tmpl[] = "/tmp/kavel_bench_dbmXXXXXX";
        std::string d = mkdtemp(tmpl);
        // pToolPath keeps a bare pointer into this string, so the string must outlive the
        // initializer and is static. It is constructed before atexit registers the clean-up, which
        // therefore runs before the string is destroyed and can still read it.
        static std::string tool = d;
        pToolPath = (char *)tool.c_str();
        if (chdir(d.c_str()) != 0)
            abort();
        atexit([] {
            std::string cmd = "rm -rf '" + tool + "'";
            if (system(cmd.c_str())) {
            }
        });
        return d;
    }();
    return dir;
}

std::string Name(const char *what, int n) { return std::string(what) + std::to_string(n); }

// Our database of n records, written once.
const std::string &Built(int n) {
    // Maps n to the bare database name, such as "cat10000", not to a path. Callers that need the
    // file put Dir() + "/db/" before it and ".qdb" after it. They work on copies or only read,
    // because later benchmarks reuse this one file.
    static std::map<int, std::string> done;
    auto it = done.find(n);
    if (it != done.end())
        return it->second;
    Dir();
    const Data &d = DataOf(n);
    std::string name = Name("cat", n);
    DbTHandle *w = DbTOpen(name.c_str(), DBT_DEFER_WRITE);
    // The length passed is one more than the text, so the terminating NUL is stored as part of the
    // record. CheckText() later expects exactly that size. The deferred handle leaves the writing
    // to the single DbmTArchiveDb call below.
    for (int i = 0; i < n; i++)
        DbmTPutRecord(w, d.keys[i].c_str(), d.values[i].c_str(), (int)d.values[i].size() + 1);
    if (!DbmTArchiveDb(w))
        abort();
    DbTClose(w);
    return done[n] = name;
}

std::string GdbmPath(const char *what, int n) { return Dir() + "/" + Name(what, n) + ".gdbm"; }

// Stores every record with the NUL of both key and text counted in its size, so "28_10" is a
// 6-byte key. Fetches and deletes must build their keys the same way, or GDBM finds nothing. Store
// results are not looked at here; a missing record shows up in the later read-back, fetch or
// delete.
void GdbmFill(GDBM_FILE g, const Data &d) {
    for (size_t i = 0; i < d.keys.size(); i++) {
        datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
        datum v{(char *)d.values[i].c_str(), (int)d.values[i].size() + 1};
        gdbm_store(g, k, v, GDBM_REPLACE);
    }
}

// ---- reading back and checking what a side ends up with -------------------

// The records a side must hold: key and text (stored with the text's NUL by
// our store, GDBM and the SQLite puts; without it by sqlite3 .import).
using Records = std::vector<std::pair<std::string, std::string>>;

// Lists the generated records first and then `extra` new ones, in the order they were put. The key
// pattern and text of the new ones must match what BM_NormalPut and BM_SqlitePut write, since the
// read-back compares against this list.
Records Want(const Data &d, int extra)
{
    Records r;
    for (size_t i = 0; i < d.keys.size(); i++)
        r.emplace_back(d.keys[i], d.values[i]);
    for (int i = 0; i < extra; i++)
        r.emplace_back("new_" + std::to_string(i), "a new message text");
    return r;
}

// Marks the benchmark as failed and returns false, which lets callers write `ok = check ||
// Fail(...)`: the message is built only when the check fails, and the result can be used straight
// away as the new state.
bool Fail(benchmark::State &state, const std::string &why)
{
    state.SkipWithError(why.c_str());
    return false;
}

// One record as both sides of a row digest it, and the record count first.
void AddCount(ResultDigest *dg, long count) { dg->Add("records " + std::to_string(count) + "\n"); }

// The length excludes the NUL, so a text stored with one and a text imported without one give the
// same digest line: key, tab, text, newline.
void AddText(ResultDigest *dg, const std::string &key, const char *text, size_t len)
{
    dg->Add(key);
    dg->Add("\t", 1);
    dg->Add(text, len);
    dg->Add("\n", 1);
}

// The text of a record stored with its NUL, checked against the wanted one.
bool CheckText(benchmark::State &state, const std::string &where, const std::string &key,
               const std::string &want, const char *data, long n)
{
    // The size is compared first, which keeps memcmp within both buffers and also rejects the -1
    // that callers pass for a missing record. The compared range includes the terminator: a wanted
    // text of 24 characters must come back as 25 bytes with a NUL last.
    if (n == (long)want.size() + 1 && data && memcmp(data, want.c_str(), (size_t)n) == 0)
        return true;
    return Fail(state, where + ": wrong record for key " + key + ": " + std::to_string(n) +
                           " bytes, want " + std::to_string(want.size() + 1));
}

// Our database (a name under db/ or a path): its record count and every
// wanted record.
bool ReadOurs(benchmark::State &state, const std::string &name, const Records &want, ResultDigest *dg)
{
    DbTHandle *h = DbTOpen(name.c_str(), DBT_NO_REFRESH);
    if (!h)
        return Fail(state, name + ": cannot be opened");
    // Lookups() does the same for a DBT_NO_REFRESH handle: one explicit DbTUpDate after the open,
    // before any record is read.
    DbTUpDate(h);
    long count = 0;
    DbTRecordView v;
    // Walking every record finds extras that the keyed lookups below would not notice. After the
    // delete benchmark the wanted list is empty, so this count is the whole check and must be 0.
    for (int k = 0; WalkDbTRecords(h, &v, k); k++)
        count++;
    AddCount(dg, count);
    bool ok = count == (long)want.size() ||
              Fail(state, name + ": " + std::to_string(count) + " records, want " + std::to_string(want.size()));
    static char buf[65536];
    // The records are fetched by key in the order of the wanted list rather than in the store's
    // own order. That is what makes the digests of two different stores comparable. The first bad
    // record stops the loop, and callers then report no result.
    for (size_t i = 0; ok && i < want.size(); i++) {
        int n = DbmTGetRecord(h, want[i].first.c_str(), buf);
        ok = CheckText(state, name, want[i].first, want[i].second, buf, n);
        if (ok)
            AddText(dg, want[i].first, buf, (size_t)n - 1);
    }
    DbTClose(h);
    return ok;
}

bool ReadGdbm(benchmark::State &state, const std::string &path, const Records &want, ResultDigest *dg)
{
    GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0600, nullptr);
    if (!g)
        return Fail(state, path + ": " + gdbm_strerror(gdbm_errno));
    gdbm_count_t count = 0;
    bool ok = gdbm_count(g, &count) == 0 || Fail(state, path + ": " + gdbm_strerror(gdbm_errno));
    if (ok) {
        AddCount(dg, (long)count);
        ok = count == want.size() || Fail(state, path + ": " + std::to_string(count) + " records, want " +
                                                     std::to_string(want.size()));
    }
    for (size_t i = 0; ok && i < want.size(); i++) {
        datum k{(char *)want[i].first.c_str(), (int)want[i].first.size() + 1};
        datum v = gdbm_fetch(g, k);
        ok = CheckText(state, path, want[i].first, want[i].second, v.dptr, v.dptr ? v.dsize : -1);
        if (ok)
            AddText(dg, want[i].first, v.dptr, (size_t)v.dsize - 1);
        // gdbm_fetch returns memory from malloc that the caller owns. It is released only after
        // the check and the digest have read it; for a missing key the pointer is null and free
        // does nothing.
        free(v.dptr);
    }
    gdbm_close(g);
    return ok;
}

// Table t of a SQLite file; withNul: the values were stored with the text's NUL.
bool ReadSqlite(benchmark::State &state, const std::string &path, const Records &want, bool withNul,
                ResultDigest *dg)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *cnt = nullptr, *get = nullptr;
    // Each step runs only if the one before it succeeded, so on failure some of the pointers are
    // still null. The clean-up at the end can run regardless, because SQLite accepts null in
    // sqlite3_finalize and sqlite3_close.
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &cnt, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr) == SQLITE_OK &&
              sqlite3_step(cnt) == SQLITE_ROW;
    if (!ok)
        Fail(state, path + ": " + sqlite3_errmsg(db));
    if (ok) {
        long count = (long)sqlite3_column_int64(cnt, 0);
        AddCount(dg, count);
        ok = count == (long)want.size() ||
             Fail(state, path + ": " + std::to_string(count) + " rows, want " + std::to_string(want.size()));
    }
    for (size_t i = 0; ok && i < want.size(); i++) {
        const std::string &key = want[i].first;
        sqlite3_bind_text(get, 1, key.c_str(), -1, SQLITE_STATIC);
        const char *data = nullptr;
        long n = -1;
        if (sqlite3_step(get) == SQLITE_ROW) {
            // This pointer belongs to the statement and is valid only until the next step or
            // reset. The check and the digest therefore have to come before sqlite3_reset at the
            // end of the round.
            data = (const char *)sqlite3_column_blob(get, 0);
            n = sqlite3_column_bytes(get, 0);
        }
        if (withNul) {
            ok = CheckText(state, path, key, want[i].second, data, n);
            // From here on n is the length of the text alone, as in the import case, so both
            // branches hand the same length to AddText(). If the check failed, n is not used
            // again.
            n--;
        } else {
            ok = (n == (long)want[i].second.size() && memcmp(data, want[i].second.c_str(), (size_t)n) == 0) ||
                 Fail(state, path + ": wrong row for key " + key + ": " + std::to_string(n) + " bytes, want " +
                                 std::to_string(want[i].second.size()));
        }
        if (ok)
            AddText(dg, key, data, (size_t)n);
        sqlite3_reset(get);
    }
    sqlite3_finalize(cnt);
    sqlite3_finalize(get);
    sqlite3_close(db);
    return ok;
}

std::string Count(int n) { return std::to_string(n) + " records"; }

// ---- deferred puts and deletes against GDBM -------------------------------

void BM_DeferredPut(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string name = Name("put", n);
    std::string file = Dir() + "/db/" + name + ".qdb";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
        DbTHandle *h = DbTOpen(name.c_str(), DBT_DEFER_WRITE);
        for (int i = 0; i < n; i++)
            if (!DbmTPutRecord(h, d.keys[i].c_str(), d.values[i].c_str(), (int)d.values[i].size() + 1)) {
                DbTClose(h);
                state.SkipWithError((file + ": put of key " + d.keys[i] + " refused").c_str());
                return;
            }
        // The result is kept so that the handle can be closed before either outcome is handled.
        // Until this call succeeds the puts are not known to be on disk.
        bool written = DbmTArchiveDb(h);
        DbTClose(h);
        if (!written) {
            state.SkipWithError((file + ": write-back failed").c_str());
            return;
        }
    }
    ResultDigest dg;
    if (ReadOurs(state, name, Want(d, 0), &dg))
        ReportResult(state, "store of " + Count(n) + " then all read back", dg);
}

void BM_GdbmStore(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("store", n);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
        // GDBM_NEWDB starts an empty database, and without GDBM_SYNC the stores are not synced one
        // by one. Closing is part of the timed work, as it is on the deferred-handle side.
        GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0600, nullptr);
        if (!g) {
            state.SkipWithError((path + ": " + gdbm_strerror(gdbm_errno)).c_str());
            return;
        }
        GdbmFill(g, d);
        gdbm_close(g);
    }
    ResultDigest dg;
    if (ReadGdbm(state, path, Want(d, 0), &dg))
        ReportResult(state, "store of " + Count(n) + " then all read back", dg);
}

// Deletes all n records through a deferred handle and writes the result back once. An iteration
// uses its database up, so a fresh copy of the shared one is made before each, untimed. Built()
// has to come first, as it writes the file that cp reads.
void BM_DeferredDelete(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string src = Dir() + "/db/" + Built(n) + ".qdb";
    std::string name = Name("del", n);
    std::string file = Dir() + "/db/" + name + ".qdb";
    for (auto _ : state) {
        state.PauseTiming();
        std::string cmd = "cp '" + src + "' '" + file + "'";
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError(("cp to " + file + " failed").c_str());
            return;
        }
        state.ResumeTiming();
        DbTHandle *h = DbTOpen(name.c_str(), DBT_DEFER_WRITE);
        for (int i = 0; i < n; i++)
            if (!DbmTDeleteRecord(h, d.keys[i].c_str())) {
                DbTClose(h);
                state.SkipWithError((file + ": delete found no key " + d.keys[i]).c_str());
                return;
            }
        bool written = DbmTArchiveDb(h);
        DbTClose(h);
        if (!written) {
            state.SkipWithError((file + ": write-back failed").c_str());
            return;
        }
    }
    ResultDigest dg;
    if (ReadOurs(state, name, Records(), &dg))
        ReportResult(state, "delete of all " + Count(n) + " then the rest counted", dg);
}

void BM_GdbmDelete(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("delete", n);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0600, nullptr);
        if (!g) {
            state.SkipWithError((path + ": " + gdbm_strerror(gdbm_errno)).c_str());
            return;
        }
        GdbmFill(g, d);
        gdbm_close(g);
        state.ResumeTiming();
        // The filled database was closed while untimed and is opened again here, so that opening
        // an existing file counts in this row just as DbTOpen does in BM_DeferredDelete.
        g = gdbm_open(path.c_str(), 0, GDBM_WRITER | GDBM_NOLOCK, 0600, nullptr);
        if (!g) {
            state.SkipWithError((path + ": " + gdbm_strerror(gdbm_errno)).c_str());
            return;
        }
        for (int i = 0; i < n; i++) {
            datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
            if (gdbm_delete(g, k) != 0) {
                gdbm_close(g);
                state.SkipWithError((path + ": gdbm_delete found no key " + d.keys[i]).c_str());
                return;
            }
        }
        gdbm_close(g);
    }
    ResultDigest dg;
    if (ReadGdbm(state, path, Records(), &dg))
        ReportResult(state, "delete of all " + Count(n) + " then the rest counted", dg);
}

// ---- puts written back one by one against SQLite autocommit ---------------

std::string NormalWork(int n)
{
    return std::to_string(kNormalPuts) + " puts into " + Count(n) + " then all " +
           std::to_string(n + kNormalPuts) + " read back";
}

void BM_NormalPut(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string src = Dir() + "/db/" + Built(n) + ".qdb";
    std::string name = Name("normal", n);
    std::string file = Dir() + "/db/" + name + ".qdb";
    for (auto _ : state) {
        state.PauseTiming();
        std::string cmd = "cp '" + src + "' '" + file + "'";
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError(("cp to " + file + " failed").c_str());
            return;
        }
        // With no flags each put is written back by itself, so there is no DbmTArchiveDb call in
        // this function. Open and close are kept out of the timing, which leaves just the 100
        // puts.
        DbTHandle *h = DbTOpen(name.c_str(), 0);
        state.ResumeTiming();
        for (int i = 0; i < kNormalPuts; i++) {
            std::string k = "new_" + std::to_string(i);
            // The length 19 is the 18 characters of the text plus its NUL. The SQLite side binds
            // the same 19 bytes, and Want() holds the same text.
            if (!DbmTPutRecord(h, k.c_str(), "a new message text", 19)) {
                DbTClose(h);
                state.SkipWithError((file + ": put of key " + k + " failed").c_str());
                return;
            }
        }
        state.PauseTiming();
        DbTClose(h);
        // The timer has to be running again when the iteration ends, because the next iteration
        // begins by pausing it and the library stops it after the last one.
        state.ResumeTiming();
    }
    ResultDigest dg;
    if (ReadOurs(state, name, Want(DataOf(n), kNormalPuts), &dg))
        ReportResult(state, NormalWork(n), dg);
}

void BM_SqlitePut(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = Dir() + "/" + Name("sqlite", n) + ".db";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        sqlite3 *db = nullptr;
        sqlite3_stmt *ins = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB);"
                             "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr) != SQLITE_OK) {
            state.SkipWithError((path + ": " + sqlite3_errmsg(db)).c_str());
            sqlite3_close(db);
            return;
        }
        // The n starting rows go in under one transaction, untimed, since committing each alone
        // would take far longer than the part being measured. After COMMIT the connection is back
        // in autocommit mode, so each insert below is a transaction of its own.
        for (int i = 0; i < n; i++) {
            sqlite3_bind_text(ins, 1, d.keys[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, d.values[i].c_str(), (int)d.values[i].size() + 1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        for (int i = 0; i < kNormalPuts; i++) {
            std::string k = "new_" + std::to_string(i);
            // SQLITE_TRANSIENT makes SQLite copy the key. The string k is destroyed at the end of
            // each round, while the binding survives sqlite3_reset. The generated records and the
            // literal text live long enough to be bound with SQLITE_STATIC.
            sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(ins, 2, "a new message text", 19, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) {
                state.SkipWithError((path + ": insert of key " + k + " failed: " + sqlite3_errmsg(db)).c_str());
                sqlite3_finalize(ins);
                sqlite3_close(db);
                return;
            }
            sqlite3_reset(ins);
        }
        state.PauseTiming();
        sqlite3_finalize(ins);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    ResultDigest dg;
    if (ReadSqlite(state, path, Want(d, kNormalPuts), true, &dg))
        ReportResult(state, NormalWork(n), dg);
}

// ---- qdbtool build against sqlite3 .import ---------------------------------

const std::string &Source(int n)
{
    static std::map<int, std::string> done;
    auto it = done.find(n);
    if (it != done.end())
        return it->second;
    const Data &d = DataOf(n);
    std::string path = Dir() + "/" + Name("src", n) + ".tsv";
    std::ofstream out(path);
    for (int i = 0; i < n; i++)
        out << d.keys[i] << '\t' << d.values[i] << '\n';
    return done[n] = path;
}

// Returns the exit code of the shell command, or -1 when it did not exit normally, for example
// when it was killed by a signal. Callers need only compare with 0.
int Run(const std::string &cmd)
{
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string BuildWork(int n)
{
    // Counts the text alone, without keys, tabs or terminators, so the figure does not depend on
    // how either side stores a record.
    long bytes = 0;
    for (const std::string &v : DataOf(n).values)
        bytes += (long)v.size();
    return "build of " + Count(n) + " (" + std::to_string(bytes) + " bytes of text) then all read back";
}

// Times the whole command, including the start of the shell and the tool; the sqlite3 row carries
// the same kind of cost. The output is given as a full path outside db/, and ReadOurs() opens it
// by that path.
void BM_QdbtoolBuild(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string src = Source(n);
    std::string out = Dir() + "/" + Name("built", n) + ".qdb";
    std::string tool = std::string(KAVEL_BINARY_DIR) + "/tools/qdbtool";
    for (auto _ : state) {
        if (Run(tool + " build '" + out + "' '" + src + "'") != 0) {
            state.SkipWithError(("qdbtool build " + out + " failed").c_str());
            return;
        }
    }
    ResultDigest dg;
    if (ReadOurs(state, out, Want(DataOf(n), 0), &dg))
        ReportResult(state, BuildWork(n), dg);
}

void BM_SqliteImport(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string src = Source(n);
    std::string db = Dir() + "/" + Name("import", n) + ".db";
    for (auto _ : state) {
        state.PauseTiming();
        // The table is created in every iteration, and CREATE TABLE fails if t is already there,
        // so the old file has to go first.
        unlink(db.c_str());
        state.ResumeTiming();
        if (Run("sqlite3 '" + db + "' 'CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)' '.mode tabs' '.import " +
                src + " t'") != 0) {
            state.SkipWithError(("sqlite3 .import into " + db + " failed").c_str());
            return;
        }
    }
    ResultDigest dg;
    // The import stores just the field between the separators, without a NUL, hence withNul is
    // false and the sizes are compared with the bare text length.
    if (ReadSqlite(state, db, Want(DataOf(n), 0), false, &dg))
        ReportResult(state, BuildWork(n), dg);
}

// ---- qdbtool dump against sqlite3 .dump -------------------------------------

// The records of a dump as "key TAB text" lines in file order, whichever
// tool wrote it: qdbtool's lines as they are, sqlite3's INSERT statements
// with their quotes taken off.  False when a line is neither.
bool DumpRecords(const std::string &path, bool sqlite, ResultDigest *dg, long *count)
{
    std::ifstream in(path);
    *count = 0;
    for (std::string line; std::getline(in, line);) {
        if (!sqlite) {
            // std::getline drops the newline, so it is put back to match the records rebuilt from
            // the INSERT statements below.
            dg->Add(line + "\n");
            ++*count;
            continue;
        }
        const std::string head = "INSERT INTO t VALUES(";
        // The dump also holds lines that carry no record, such as the transaction and CREATE TABLE
        // statements; these are passed over and not counted.
        if (line.compare(0, head.size(), head) != 0)
            continue;
        std::string rec;
        size_t i = head.size();
        // Takes the two quoted fields apart with i on the opening quote of each. From
        // VALUES('28_10','message text') the first pass collects 28_10 and stops on its closing
        // quote; the += 2 steps over that quote and the comma to the next opening quote. The
        // record becomes 28_10, tab, message text, newline.
        for (int field = 0; field < 2; field++) {
            if (i >= line.size() || line[i] != '\'')
                return false;
            for (i++; i < line.size(); i++) {
                if (line[i] == '\'') {
                    // SQL writes a quote inside a string as two. 'it''s' yields it's: the first of
                    // the pair is added and the second skipped, while a single quote ends the
                    // field.
                    if (i + 1 < line.size() && line[i + 1] == '\'') {
                        rec += '\'';
                        i++;
                        continue;
                    }
                    break;
                }
                rec += line[i];
            }
            i += 2;   /* the quote and the comma or parenthesis */
            rec += field == 0 ? "\t" : "\n";
        }
        dg->Add(rec);
        ++*count;
    }
    return true;
}

std::string DumpWork(int n) { return "dump of " + Count(n) + " as text, every record"; }

// Builds the database to be dumped once, before the loop, so only the dump command is timed. The
// shell redirection truncates the output file each time, which leaves the dump of the last
// iteration for the check.
void DumpRow(benchmark::State &state, bool sqlite)
{
    int n = (int)state.range(0);
    std::string out = Dir() + "/" + Name(sqlite ? "sqldump" : "qdbdump", n) + ".txt";
    std::string cmd;
    if (sqlite) {
        std::string db = Dir() + "/" + Name("dumped", n) + ".db";
        unlink(db.c_str());
        if (Run("sqlite3 '" + db + "' 'CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)' '.mode tabs' '.import " +
                Source(n) + " t'") != 0) {
            state.SkipWithError(("sqlite3 .import into " + db + " failed").c_str());
            return;
        }
        cmd = "sqlite3 '" + db + "' .dump >'" + out + "'";
    } else {
        std::string qdb = Dir() + "/" + Name("dumped", n) + ".qdb";
        std::string tool = std::string(KAVEL_BINARY_DIR) + "/tools/qdbtool";
        if (Run(tool + " build '" + qdb + "' '" + Source(n) + "'") != 0) {
            state.SkipWithError(("qdbtool build " + qdb + " failed").c_str());
            return;
        }
        cmd = tool + " dump '" + qdb + "' >'" + out + "'";
    }
    for (auto _ : state) {
        if (Run(cmd) != 0) {
            state.SkipWithError((cmd + " failed").c_str());
            return;
        }
    }
    ResultDigest dg;
    long count;
    // Unlike the other rows, this one compares no record with the generated data, only their
    // number. The digest takes the lines in file order, so the two sides match only if both tools
    // write the records in the same order.
    if (!DumpRecords(out, sqlite, &dg, &count) || count != n) {
        state.SkipWithError((out + ": not the " + Count(n) + " in order").c_str());
        return;
    }
    ReportResult(state, DumpWork(n), dg);
}

void BM_QdbtoolDump(benchmark::State &state) { DumpRow(state, false); }
void BM_SqliteDump(benchmark::State &state) { DumpRow(state, true); }

// ---- lookups against gdbm_fetch --------------------------------------------

// What a lookup returned goes into the digest as its size, then its bytes,
// in lookup order; the digest is taken in an untimed pass before the runs.
void AddRecord(ResultDigest *dg, const void *data, int n)
{
    // The size in front keeps neighbouring records apart: "ab" then "c" and "a" then "bc" would
    // otherwise give the same bytes. A missing record adds its size alone, with no bytes after it.
    dg->Add(&n, sizeof n);
    if (n > 0)
        dg->Add(data, (size_t)n);
}

std::string LookupWork(int n) { return std::to_string(kLookups) + " random lookups in " + Count(n); }

// Shared body of the two lookup rows, which differ only in the flags of the handle. The gap
// between them shows what the check before each lookup costs.
void Lookups(benchmark::State &state, uint32_t flags)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string name = Built(n);
    DbTHandle *h = DbTOpen(name.c_str(), flags);
    if (!h) {
        state.SkipWithError((name + ": cannot be opened").c_str());
        return;
    }
    if (flags & DBT_NO_REFRESH)
        DbTUpDate(h);
    static char buf[65536];
    ResultDigest dg;
    // This pass fills the digest without judging the records; the timed loop below checks each
    // one. It also means that every record asked for has been read once before timing starts.
    for (int i : d.order)
        AddRecord(&dg, buf, DbmTGetRecord(h, d.keys[i].c_str(), buf));
    for (auto _ : state) {
        long total = 0;
        for (int i : d.order) {
            int got = DbmTGetRecord(h, d.keys[i].c_str(), buf);
            // The check is inside the timed loop here and in BM_GdbmFetch, so it adds the same
            // work to both sides. A wrong record closes the handle and returns before a result is
            // reported.
            if (!CheckText(state, name, d.keys[i], d.values[i], buf, got)) {
                DbTClose(h);
                return;
            }
            total += got;
        }
        benchmark::DoNotOptimize(total);
    }
    DbTClose(h);
    ReportResult(state, LookupWork(n), dg);
}

void BM_DbmTGetRecord(benchmark::State &state) { Lookups(state, 0); }
void BM_DbmTGetRecordNoRefresh(benchmark::State &state) { Lookups(state, DBT_NO_REFRESH); }

void BM_GdbmFetch(benchmark::State &state)
{
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("fetch", n);
    unlink(path.c_str());
    GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0600, nullptr);
    if (!g) {
        state.SkipWithError((path + ": " + gdbm_strerror(gdbm_errno)).c_str());
        return;
    }
    GdbmFill(g, d);
    gdbm_close(g);
    // The database was filled through a writer handle and is opened again read-only, so the
    // lookups run against a finished file. None of this is timed.
    g = gdbm_open(path.c_str(), 0, GDBM_READER, 0600, nullptr);
    if (!g) {
        state.SkipWithError((path + ": " + gdbm_strerror(gdbm_errno)).c_str());
        return;
    }
    ResultDigest dg;
    for (int i : d.order) {
        datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
        datum v = gdbm_fetch(g, k);
        AddRecord(&dg, v.dptr, v.dptr ? v.dsize : -1);
        free(v.dptr);
    }
    for (auto _ : state) {
        long total = 0;
        for (int i : d.order) {
            datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
            datum v = gdbm_fetch(g, k);
            bool ok = CheckText(state, path, d.keys[i], d.values[i], v.dptr, v.dptr ? v.dsize : -1);
            total += v.dsize;
            // Releasing the block is part of what a gdbm_fetch costs its caller, so it stays in
            // the timed loop. It comes before the test of ok, so the failing path frees the block
            // as well.
            free(v.dptr);
            if (!ok) {
                gdbm_close(g);
                return;
            }
        }
        benchmark::DoNotOptimize(total);
    }
    gdbm_close(g);
    ReportResult(state, LookupWork(n), dg);
}

// ---- floors of the machine --------------------------------------------------

// 10,000 stat calls on the path of the database of n records, what a
// handle's check before each operation costs: the digest holds the sizes
// seen, which never change.
void BM_ReloadCheckAlone(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string file = Dir() + "/db/" + Built(n) + ".qdb";
    struct stat sb;
    if (stat(file.c_str(), &sb) != 0) {
        state.SkipWithError((file + ": " + strerror(errno)).c_str());
        return;
    }
    // The size seen before the loop is the reference for all later calls. Since every call has to
    // match it, the digest can be filled after the loop from this one value, keeping hashing out
    // of the timing.
    const off_t size = sb.st_size;
    for (auto _ : state) {
        for (int i = 0; i < kLookups; i++) {
            if (stat(file.c_str(), &sb) != 0 || sb.st_size != size) {
                state.SkipWithError((file + ": stat failed or the size changed").c_str());
                return;
            }
        }
    }
    ResultDigest dg;
    for (int i = 0; i < kLookups; i++)
        dg.Add(&size, sizeof size);
    ReportResult(state, std::to_string(kLookups) + " stat calls on the path of " + Count(n), dg);
}

// The database file of n records replaced 100 times as a normal handle's
// write-back does it, by plain system calls, with the same bytes each time.
void BM_ReplaceFileAlone(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string src = Dir() + "/db/" + Built(n) + ".qdb";
    std::string file = Dir() + "/db/" + Name("replaced", n) + ".qdb";
    std::string dir = Dir() + "/db";
    std::ifstream in(src, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        state.SkipWithError((src + ": cannot be read").c_str());
        return;
    }
    auto fail = [&](const std::string &what) {
        state.SkipWithError((what + ": " + strerror(errno)).c_str());
        return false;
    };
    // Writes the bytes to a new file and renames it over the target. The data is synced before the
    // rename, so the name never leads to unwritten contents after a crash, and the directory is
    // synced afterwards to make the rename itself last. A short write counts as failure.
    auto replace = [&](int round) {
        std::string tmp = file + "." + std::to_string(round) + "~";
        // O_EXCL refuses a temporary file that already exists. The names can still be used again
        // in a later iteration, because a successful rename takes the temporary name away.
        int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(tmp);
        // The file is created with mode 0600 and given 0644 explicitly, since fchmod is not
        // subject to the umask as the mode passed to open is.
        bool ok = fchmod(fd, 0644) == 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size() &&
                  fsync(fd) == 0;
        close(fd);
        if (!ok || rename(tmp.c_str(), file.c_str()) != 0)
            return fail(tmp);
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = dfd >= 0 && fsync(dfd) == 0;
        if (dfd >= 0)
            close(dfd);
        return ok || fail(dir);
    };
    // An untimed first replacement creates the target, so that every timed rename replaces an
    // existing file. Its round number -1 keeps its temporary name apart from those of the loop.
    if (!replace(-1))
        return;
    for (auto _ : state)
        for (int i = 0; i < kNormalPuts; i++)
            if (!replace(i))
                return;
    std::ifstream back(file, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    if (now != bytes) {
        state.SkipWithError((file + ": not the bytes written").c_str());
        return;
    }
    ResultDigest dg;
    dg.Add(now);
    ReportResult(state, std::to_string(kNormalPuts) + " replacements of the file of " + Count(n), dg);
}

}  // namespace

// Begins with an arrow so that it continues the expression BENCHMARK(...) returns; more settings
// can follow it, as in SIZES->Iterations(3).
#define SIZES ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DeferredPut) SIZES->Iterations(3);
BENCHMARK(BM_GdbmStore) SIZES->Iterations(3);
BENCHMARK(BM_DeferredDelete) SIZES->Iterations(3);
BENCHMARK(BM_GdbmDelete) SIZES->Iterations(3);
// One iteration already holds 100 separate write-backs. The lookup rows further down set no count
// and leave it to the library to pick one.
BENCHMARK(BM_NormalPut) SIZES->Iterations(1);
BENCHMARK(BM_SqlitePut) SIZES->Iterations(1);
BENCHMARK(BM_QdbtoolBuild) SIZES->Iterations(3);
BENCHMARK(BM_SqliteImport) SIZES->Iterations(3);
BENCHMARK(BM_DbmTGetRecord) SIZES;
BENCHMARK(BM_DbmTGetRecordNoRefresh) SIZES;
BENCHMARK(BM_GdbmFetch) SIZES;
// The dump rows use 100,000 and 1,000,000 records, ten times the sizes of the others, so they
// spell out their arguments instead of using SIZES.
BENCHMARK(BM_QdbtoolDump)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDump)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReloadCheckAlone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceFileAlone)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
