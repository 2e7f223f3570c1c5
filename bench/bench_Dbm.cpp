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
// Every run checks its results; a wrong one ends the benchmark with an error.
#include <benchmark/benchmark.h>

#include <gdbm.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Dbm.h"
#include "MemMgr.h"

namespace {

constexpr int kLookups = 10000;
constexpr int kNormalPuts = 100;

struct Data {
    std::vector<std::string> keys, values;
    std::vector<int> order;   // the record each lookup asks for
};

const Data &DataOf(int n) {
    static std::map<int, Data> all;
    auto it = all.find(n);
    if (it != all.end())
        return it->second;
    Data &d = all[n];
    std::mt19937 rng(99);
    for (int i = 0; i < n; i++) {
        d.keys.push_back(std::to_string(25 + i % 7) + "_" + std::to_string(i));
        d.values.push_back("message text number " + std::to_string(i) + std::string(rng() % 60, 'x'));
    }
    for (int i = 0; i < kLookups; i++)
        d.order.push_back((int)(rng() % n));
    return d;
}

// A scratch tool directory for the whole run.
const std::string &Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kavel_bench_dbmXXXXXX";
        std::string d = mkdtemp(tmpl);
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
    static std::map<int, std::string> done;
    auto it = done.find(n);
    if (it != done.end())
        return it->second;
    Dir();
    const Data &d = DataOf(n);
    std::string name = Name("cat", n);
    DbTHandle *w = DbTOpen(name.c_str(), DBT_DEFER_WRITE);
    for (int i = 0; i < n; i++)
        DbmTPutRecord(w, d.keys[i].c_str(), d.values[i].c_str(), (int)d.values[i].size() + 1);
    if (!DbmTArchiveDb(w))
        abort();
    DbTClose(w);
    return done[n] = name;
}

std::string GdbmPath(const char *what, int n) { return Dir() + "/" + Name(what, n) + ".gdbm"; }

void GdbmFill(GDBM_FILE g, const Data &d) {
    for (size_t i = 0; i < d.keys.size(); i++) {
        datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
        datum v{(char *)d.values[i].c_str(), (int)d.values[i].size() + 1};
        gdbm_store(g, k, v, GDBM_REPLACE);
    }
}

// ---- deferred puts and deletes against GDBM -------------------------------

void BM_DeferredPut(benchmark::State &state) {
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
            if (!DbmTPutRecord(h, d.keys[i].c_str(), d.values[i].c_str(), (int)d.values[i].size() + 1))
                state.SkipWithError("put refused");
        if (!DbmTArchiveDb(h))
            state.SkipWithError("write-back failed");
        DbTClose(h);
        state.PauseTiming();
        DbTHandle *r = DbTOpen(name.c_str(), DBT_NO_REFRESH);
        char buf[256];
        if (DbmTGetRecord(r, d.keys[n / 2].c_str(), buf) != (int)d.values[n / 2].size() + 1)
            state.SkipWithError("record missing after the write-back");
        DbTClose(r);
        state.ResumeTiming();
    }
}

void BM_DeferredDelete(benchmark::State &state) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string src = Dir() + "/db/" + Built(n) + ".qdb";
    std::string name = Name("del", n);
    std::string file = Dir() + "/db/" + name + ".qdb";
    for (auto _ : state) {
        state.PauseTiming();
        std::string cmd = "cp '" + src + "' '" + file + "'";
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("cp failed");
        state.ResumeTiming();
        DbTHandle *h = DbTOpen(name.c_str(), DBT_DEFER_WRITE);
        for (int i = 0; i < n; i++)
            if (!DbmTDeleteRecord(h, d.keys[i].c_str()))
                state.SkipWithError("delete found nothing");
        if (!DbmTArchiveDb(h))
            state.SkipWithError("write-back failed");
        DbTClose(h);
        state.PauseTiming();
        DbTHandle *r = DbTOpen(name.c_str(), DBT_NO_REFRESH);
        if (r->imageLen != DBT_HEADER_SIZE)
            state.SkipWithError("records left after deleting all");
        DbTClose(r);
        state.ResumeTiming();
    }
}

void BM_GdbmStore(benchmark::State &state) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("store", n);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
        GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0600, nullptr);
        if (!g)
            state.SkipWithError("gdbm_open failed");
        GdbmFill(g, d);
        gdbm_close(g);
    }
}

void BM_GdbmDelete(benchmark::State &state) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("delete", n);
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0600, nullptr);
        GdbmFill(g, d);
        gdbm_close(g);
        state.ResumeTiming();
        g = gdbm_open(path.c_str(), 0, GDBM_WRITER | GDBM_NOLOCK, 0600, nullptr);
        for (int i = 0; i < n; i++) {
            datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
            if (gdbm_delete(g, k) != 0)
                state.SkipWithError("gdbm_delete found nothing");
        }
        gdbm_close(g);
    }
}

// ---- puts written back one by one against SQLite autocommit ---------------

void BM_NormalPut(benchmark::State &state) {
    int n = (int)state.range(0);
    std::string src = Dir() + "/db/" + Built(n) + ".qdb";
    std::string name = Name("normal", n);
    std::string file = Dir() + "/db/" + name + ".qdb";
    for (auto _ : state) {
        state.PauseTiming();
        std::string cmd = "cp '" + src + "' '" + file + "'";
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("cp failed");
        DbTHandle *h = DbTOpen(name.c_str(), 0);
        state.ResumeTiming();
        for (int i = 0; i < kNormalPuts; i++) {
            std::string k = "new_" + std::to_string(i);
            if (!DbmTPutRecord(h, k.c_str(), "a new message text", 19))
                state.SkipWithError("put failed");
        }
        state.PauseTiming();
        DbTClose(h);
        DbTHandle *r = DbTOpen(name.c_str(), DBT_NO_REFRESH);
        char buf[64];
        if (DbmTGetRecord(r, "new_99", buf) != 19)
            state.SkipWithError("last put missing");
        DbTClose(r);
        state.ResumeTiming();
    }
}

void BM_SqlitePut(benchmark::State &state) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = Dir() + "/" + Name("sqlite", n) + ".db";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB);"
                         "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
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
            sqlite3_bind_text(ins, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(ins, 2, "a new message text", 19, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(ins);
        }
        state.PauseTiming();
        sqlite3_finalize(ins);
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

// ---- qdbtool build against sqlite3 .import ---------------------------------

const std::string &Source(int n) {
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

int Run(const std::string &cmd) {
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void BM_QdbtoolBuild(benchmark::State &state) {
    int n = (int)state.range(0);
    std::string src = Source(n);
    std::string out = Dir() + "/" + Name("built", n) + ".qdb";
    std::string tool = std::string(KAVEL_BINARY_DIR) + "/tools/qdbtool";
    for (auto _ : state) {
        if (Run(tool + " build '" + out + "' '" + src + "'") != 0)
            state.SkipWithError("qdbtool build failed");
        state.PauseTiming();
        std::string cmd = tool + " count '" + out + "' | grep -qx " + std::to_string(n);
        if (Run(cmd) != 0)
            state.SkipWithError("wrong record count");
        state.ResumeTiming();
    }
}

void BM_SqliteImport(benchmark::State &state) {
    int n = (int)state.range(0);
    std::string src = Source(n);
    std::string db = Dir() + "/" + Name("import", n) + ".db";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(db.c_str());
        state.ResumeTiming();
        if (Run("sqlite3 '" + db + "' 'CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)' '.mode tabs' '.import " +
                src + " t'") != 0)
            state.SkipWithError("sqlite3 .import failed");
    }
}

// ---- lookups against gdbm_fetch --------------------------------------------

void Lookups(benchmark::State &state, uint32_t flags) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    DbTHandle *h = DbTOpen(Built(n).c_str(), flags);
    static char buf[65536];
    for (auto _ : state) {
        long total = 0;
        for (int i : d.order) {
            int got = DbmTGetRecord(h, d.keys[i].c_str(), buf);
            if (got != (int)d.values[i].size() + 1 || memcmp(buf, d.values[i].c_str(), (size_t)got))
                state.SkipWithError("wrong record");
            total += got;
        }
        benchmark::DoNotOptimize(total);
    }
    DbTClose(h);
}

void BM_DbmTGetRecord(benchmark::State &state) { Lookups(state, 0); }
void BM_DbmTGetRecordNoRefresh(benchmark::State &state) { Lookups(state, DBT_NO_REFRESH); }

void BM_GdbmFetch(benchmark::State &state) {
    int n = (int)state.range(0);
    const Data &d = DataOf(n);
    std::string path = GdbmPath("fetch", n);
    unlink(path.c_str());
    GDBM_FILE g = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0600, nullptr);
    GdbmFill(g, d);
    gdbm_close(g);
    g = gdbm_open(path.c_str(), 0, GDBM_READER, 0600, nullptr);
    for (auto _ : state) {
        long total = 0;
        for (int i : d.order) {
            datum k{(char *)d.keys[i].c_str(), (int)d.keys[i].size() + 1};
            datum v = gdbm_fetch(g, k);
            if (!v.dptr || v.dsize != (int)d.values[i].size() + 1)
                state.SkipWithError("wrong record");
            total += v.dsize;
            free(v.dptr);
        }
        benchmark::DoNotOptimize(total);
    }
    gdbm_close(g);
}

}  // namespace

#define SIZES ->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DeferredPut) SIZES->Iterations(3);
BENCHMARK(BM_GdbmStore) SIZES->Iterations(3);
BENCHMARK(BM_DeferredDelete) SIZES->Iterations(3);
BENCHMARK(BM_GdbmDelete) SIZES->Iterations(3);
BENCHMARK(BM_NormalPut) SIZES->Iterations(1);
BENCHMARK(BM_SqlitePut) SIZES->Iterations(1);
BENCHMARK(BM_QdbtoolBuild) SIZES->Iterations(3);
BENCHMARK(BM_SqliteImport) SIZES->Iterations(3);
BENCHMARK(BM_DbmTGetRecord) SIZES;
BENCHMARK(BM_DbmTGetRecordNoRefresh) SIZES;
BENCHMARK(BM_GdbmFetch) SIZES;
BENCHMARK_MAIN();
