// The result check of a benchmark pair.
//
// bench/run only counts a row when both sides did the same work and got the
// same result.  Each benchmark of a pair feeds the bytes of its result (the
// records it read, the memory it wrote and read back, the words it laid out)
// into a ResultDigest, in an order both sides share, and ends with
// ReportResult(state, work, digest).  That sets the benchmark's label to
//     "<work>; <n> bytes; digest <16 hex digits>"
// which bench/run reads from every repetition and compares between the two
// sides of the row; a side that computes a wrong result must not call
// ReportResult but SkipWithError with its reason, which bench/run prints.
// The work text must name what was done (counts and sizes) and hold no comma
// or double quote.
#ifndef KAVEL_BENCH_RESULT_H
#define KAVEL_BENCH_RESULT_H

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

// FNV-1a (64 bit) over every byte added, and the number of bytes.
struct ResultDigest {
    uint64_t hash = 14695981039346656037ull;
    uint64_t bytes = 0;

    void Add(const void *data, size_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; i++) {
            hash ^= p[i];
            hash *= 1099511628211ull;
        }
        bytes += n;
    }
    void Add(const std::string &s) { Add(s.data(), s.size()); }
};

inline void ReportResult(benchmark::State &state, const std::string &work, const ResultDigest &d) {
    char tail[80];
    snprintf(tail, sizeof tail, "; %llu bytes; digest %016llx", (unsigned long long)d.bytes,
             (unsigned long long)d.hash);
    state.SetLabel(work + tail);
}

#endif
