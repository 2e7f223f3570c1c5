// The pool against glibc malloc/free on one fixed trace of allocations and releases.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "MemMgr.h"
#include "bench_result.h"

namespace {

struct Step {
    int slot;   // which live slot is touched
    int size;   // > 0: allocate that many bytes into the slot; 0: release the slot
};

constexpr int kSteps = 1000000;
constexpr int kSlots = 1000;

// A reproducible trace: at most kSlots live allocations of 1 to 512 bytes.
const std::vector<Step> &Trace() {
    static std::vector<Step> trace = [] {
        std::vector<Step> t;
        t.reserve(kSteps);
        std::mt19937 rng(12345);
        std::vector<bool> live(kSlots, false);
        while ((int)t.size() < kSteps) {
            int slot = (int)(rng() % kSlots);
            if (live[slot]) {
                t.push_back({slot, 0});
                live[slot] = false;
            } else {
                t.push_back({slot, 1 + (int)(rng() % 512)});
                live[slot] = true;
            }
        }
        return t;
    }();
    return trace;
}

// One untimed pass over the trace in which every block is filled with a byte
// of its own and read back whole before it is released: blocks that overlap
// or lose their contents show here.  The digest holds each released block's
// size and byte, in release order.  False (reason in state) on a bad block.
template <typename Alloc, typename Free>
bool CheckTrace(benchmark::State &state, Alloc alloc, Free release, ResultDigest *d) {
    const auto &trace = Trace();
    std::vector<unsigned char *> slots(kSlots, nullptr);
    std::vector<int> sizes(kSlots, 0);
    bool ok = true;
    auto drop = [&](int slot) {
        unsigned char *p = slots[slot];
        const unsigned char fill = (unsigned char)(sizes[slot] * 7 + slot);
        for (int i = 0; i < sizes[slot]; i++) {
            if (p[i] != fill) {
                if (ok)
                    state.SkipWithError(("block of " + std::to_string(sizes[slot]) +
                                         " bytes changed while in use").c_str());
                ok = false;
                break;
            }
        }
        d->Add(&sizes[slot], sizeof sizes[slot]);
        d->Add(&fill, 1);
        release(p);
        slots[slot] = nullptr;
    };
    for (const Step &s : trace) {
        if (s.size) {
            unsigned char *p = static_cast<unsigned char *>(alloc(s.size));
            if (!p) {
                state.SkipWithError("allocation failed");
                return false;
            }
            memset(p, (unsigned char)(s.size * 7 + s.slot), (size_t)s.size);
            slots[s.slot] = p;
            sizes[s.slot] = s.size;
        } else {
            drop(s.slot);
        }
    }
    for (int slot = 0; slot < kSlots; slot++)
        if (slots[slot])
            drop(slot);
    return ok;
}

template <typename Alloc, typename Free>
void RunTrace(benchmark::State &state, Alloc alloc, Free release) {
    const auto &trace = Trace();
    ResultDigest d;
    if (!CheckTrace(state, alloc, release, &d))
        return;
    std::vector<void *> slots(kSlots, nullptr);
    for (auto _ : state) {
        for (const Step &s : trace) {
            if (s.size) {
                void *p = alloc(s.size);
                static_cast<char *>(p)[0] = 1;
                slots[s.slot] = p;
            } else {
                release(slots[s.slot]);
                slots[s.slot] = nullptr;
            }
        }
        for (void *&p : slots) {
            if (p) release(p);
            p = nullptr;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)trace.size());
    ReportResult(state, "1000000-step trace of 1 to 512-byte blocks (at most 1000 live)", d);
}

void BM_PoolTrace(benchmark::State &state) {
    RunTrace(state, [](int n) { return GetMem(n); }, [](void *p) { PutMem(p); });
}

void BM_MallocTrace(benchmark::State &state) {
    RunTrace(state, [](int n) { return std::malloc((size_t)n); }, [](void *p) { std::free(p); });
}

// calloc for reference: like the pool, it hands out zero-filled memory.
void BM_CallocTrace(benchmark::State &state) {
    RunTrace(state, [](int n) { return std::calloc(1, (size_t)n); }, [](void *p) { std::free(p); });
}

// A large pool: a trace of `steps` allocations and releases with up to
// 100,000 allocations of 1 to 200 bytes live at once (hundreds of pool
// blocks): it fills the slots, then gives back and takes at random.  Every
// block is written whole and checked before it goes; the digest holds each
// released block's size and byte in release order.
constexpr int kBigSlots = 100000;

std::vector<Step> BigTrace(int steps)
{
    std::vector<Step> t;
    t.reserve((size_t)steps);
    std::mt19937 rng(54321);
    std::vector<bool> live(kBigSlots, false);
    for (int i = 0; i < steps; i++) {
        int slot = i < kBigSlots ? i : (int)(rng() % kBigSlots);
        if (live[slot]) {
            t.push_back({slot, 0});
            live[slot] = false;
        } else {
            t.push_back({slot, 1 + (int)(rng() % 200)});
            live[slot] = true;
        }
    }
    return t;
}

template <typename Alloc, typename Free>
void RunBigTrace(benchmark::State &state, Alloc alloc, Free release)
{
    const int steps = (int)state.range(0);
    const std::vector<Step> trace = BigTrace(steps);
    std::vector<unsigned char *> slots(kBigSlots, nullptr);
    std::vector<int> sizes(kBigSlots, 0);
    ResultDigest d;
    bool checked = false;
    for (auto _ : state) {
        for (const Step &s : trace) {
            if (s.size) {
                unsigned char *p = static_cast<unsigned char *>(alloc(s.size));
                if (!p) {
                    state.SkipWithError("allocation failed");
                    return;
                }
                memset(p, (unsigned char)(s.size * 7 + s.slot), (size_t)s.size);
                slots[s.slot] = p;
                sizes[s.slot] = s.size;
            } else {
                unsigned char *p = slots[s.slot];
                const unsigned char fill = (unsigned char)(sizes[s.slot] * 7 + s.slot);
                if (!checked) {
                    for (int i = 0; i < sizes[s.slot]; i++)
                        if (p[i] != fill) {
                            state.SkipWithError("a block changed while in use");
                            return;
                        }
                    d.Add(&sizes[s.slot], sizeof sizes[s.slot]);
                    d.Add(&fill, 1);
                }
                release(p);
                slots[s.slot] = nullptr;
            }
        }
        for (unsigned char *&p : slots) {
            if (p)
                release(p);
            p = nullptr;
        }
        checked = true;
        benchmark::ClobberMemory();
    }
    ReportResult(state, std::to_string(steps) + "-step trace of 1 to 200-byte blocks (up to 100000 live), each written and checked", d);
}

void BM_PoolBigTrace(benchmark::State &state) {
    RunBigTrace(state, [](int n) { return GetMem(n); }, [](void *p) { PutMem(p); });
}

void BM_MallocBigTrace(benchmark::State &state) {
    RunBigTrace(state, [](int n) { return std::malloc((size_t)n); }, [](void *p) { std::free(p); });
}

}  // namespace

BENCHMARK(BM_PoolBigTrace)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocBigTrace)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallocTrace)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
