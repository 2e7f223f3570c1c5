// Lookups of random keys in a headed catalog of 10,000 records against GDBM's
// fetch on the same keys and data.
#include <benchmark/benchmark.h>

#include <gdbm.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "Dbm.h"
#include "NlsUtils.h"
#include "bench_result.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kLookups = 10000;

struct Fixture {
    std::string dir;
    std::vector<std::string> keys, values;
    std::vector<int> order;      // which key each lookup asks for
    DbTHandle *handle = nullptr, *frozen = nullptr;
    GDBM_FILE gdbm = nullptr;

    Fixture() {
        char tmpl[] = "/tmp/kavel_bench_dbmXXXXXX";
        dir = mkdtemp(tmpl);
        std::mt19937 rng(99);
        for (int i = 0; i < kRecords; i++) {
            keys.push_back(std::to_string(25 + i % 7) + "_" + std::to_string(i));
            values.push_back("message text number " + std::to_string(i) +
                             std::string(rng() % 60, 'x'));
        }
        for (int i = 0; i < kLookups; i++)
            order.push_back((int)(rng() % kRecords));

        // Our catalog, built with deferred writes and written once.
        static std::string tool;
        tool = dir;
        pToolPath = (char *)tool.c_str();
        if (chdir(dir.c_str()) != 0)
            abort();
        DbTHandle *w = DbTOpen("bench", DBT_DEFER_WRITE);
        for (int i = 0; i < kRecords; i++)
            DbmTPutRecord(w, keys[i].c_str(), values[i].c_str(), (int)values[i].size() + 1);
        if (!DbmTArchiveDb(w))
            abort();
        DbTClose(w);
        handle = DbTOpen("bench", 0);
        frozen = DbTOpen("bench", DBT_NO_REFRESH);
        DbTUpDate(frozen);

        std::string g = dir + "/bench.gdbm";
        gdbm = gdbm_open(g.c_str(), 0, GDBM_NEWDB, 0600, nullptr);
        for (int i = 0; i < kRecords; i++) {
            datum k{(char *)keys[i].c_str(), (int)keys[i].size() + 1};
            datum v{(char *)values[i].c_str(), (int)values[i].size() + 1};
            gdbm_store(gdbm, k, v, GDBM_REPLACE);
        }
        gdbm_close(gdbm);
        gdbm = gdbm_open(g.c_str(), 0, GDBM_READER, 0600, nullptr);
    }
    ~Fixture() {
        gdbm_close(gdbm);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str())) {}
    }
};

Fixture &F() {
    static Fixture f;
    return f;
}

// The work both sides state, and the digest of what a lookup returned: its
// size, then its bytes, in lookup order.
const char kWork[] = "10000 random lookups in 10000 records";

void AddRecord(ResultDigest *d, const void *data, int n) {
    d->Add(&n, sizeof n);
    if (n > 0)
        d->Add(data, (size_t)n);
}

bool Expected(benchmark::State &state, int i, const void *data, int n) {
    const std::string &v = F().values[i];
    if (n == (int)v.size() + 1 && data && memcmp(data, v.c_str(), (size_t)n) == 0)
        return true;
    state.SkipWithError(("wrong record for key " + F().keys[i] + ": " + std::to_string(n) +
                         " bytes, want " + std::to_string(v.size() + 1)).c_str());
    return false;
}

void Lookups(benchmark::State &state, DbTHandle *h) {
    Fixture &f = F();
    static char buf[65536];
    ResultDigest d;
    for (int i : f.order) {
        int n = DbmTGetRecord(h, f.keys[i].c_str(), buf);
        AddRecord(&d, buf, n);
    }
    for (auto _ : state) {
        long total = 0;
        for (int i : f.order) {
            int n = DbmTGetRecord(h, f.keys[i].c_str(), buf);
            if (!Expected(state, i, buf, n))
                return;
            total += n;
        }
        benchmark::DoNotOptimize(total);
    }
    ReportResult(state, kWork, d);
}

void BM_DbmTGetRecord(benchmark::State &state) { Lookups(state, F().handle); }
void BM_DbmTGetRecordNoRefresh(benchmark::State &state) { Lookups(state, F().frozen); }

void BM_GdbmFetch(benchmark::State &state) {
    Fixture &f = F();
    ResultDigest d;
    for (int i : f.order) {
        datum k{(char *)f.keys[i].c_str(), (int)f.keys[i].size() + 1};
        datum v = gdbm_fetch(f.gdbm, k);
        AddRecord(&d, v.dptr, v.dptr ? v.dsize : -1);
        free(v.dptr);
    }
    for (auto _ : state) {
        long total = 0;
        for (int i : f.order) {
            datum k{(char *)f.keys[i].c_str(), (int)f.keys[i].size() + 1};
            datum v = gdbm_fetch(f.gdbm, k);
            bool ok = Expected(state, i, v.dptr, v.dptr ? v.dsize : -1);
            free(v.dptr);
            if (!ok)
                return;
            total += v.dsize;
        }
        benchmark::DoNotOptimize(total);
    }
    ReportResult(state, kWork, d);
}

}  // namespace

BENCHMARK(BM_DbmTGetRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbmTGetRecordNoRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdbmFetch)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
