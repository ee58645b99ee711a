// Cost of one search over a 250,000-key calendar, for random and for ascending questions,
// on a 1-D column and on the key column of a 6-column row table. CVC_LOOKAHEAD (-D) sets
// how many rounds ahead the kernels request keys.
#include "cvc/calendar_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <sys/mman.h>

namespace {

// numpy asks for huge pages for arrays this large; so does the benchmark, to measure the same.
template <typename T> struct HugeAlloc {
    using value_type = T;
    HugeAlloc() = default;
    template <typename U> HugeAlloc(const HugeAlloc<U> &) {}
    T *allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(T) + (2u << 20) - 1) & ~((2u << 20) - 1);
        void *p = std::aligned_alloc(2u << 20, bytes);
        if (!p)
            throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { std::free(p); }
    bool operator==(const HugeAlloc &) const { return true; }
    bool operator!=(const HugeAlloc &) const { return false; }
};
template <typename T> using Buffer = std::vector<T, HugeAlloc<T>>;

constexpr std::ptrdiff_t kKeys = 250'000;
constexpr std::size_t kCalls = 1'000'000;
constexpr std::int64_t kStart = 1'600'000'000'000'000'000;
constexpr std::int64_t kMinute = 60'000'000'000;

// Each question waits for the previous answer, as calls from Python do: a tight loop of
// independent searches would let the processor overlap one search's misses with the next's.
template <typename F> double ns_per_call(const std::vector<std::int64_t> &values, F &&search) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        std::ptrdiff_t sink = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::int64_t v : values)
            sink += search(v + (sink & 1));
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
        if (sink == 42) // keeps the loop from being optimised away
            std::puts("");
    }
    return best / static_cast<double>(values.size());
}

} // namespace

int main() {
    std::mt19937_64 rng(7);
    Buffer<std::int64_t> keys(kKeys);
    std::int64_t t = kStart;
    for (auto &k : keys) {
        t += kMinute * static_cast<std::int64_t>(rng() % 3);
        k = t;
    }
    Buffer<double> rows(kKeys * 6);
    for (std::ptrdiff_t i = 0; i < kKeys; ++i)
        rows[i * 6] = static_cast<double>(keys[i]);

    std::vector<std::int64_t> random(kCalls);
    for (auto &v : random)
        v = keys.front() + static_cast<std::int64_t>(rng() % (keys.back() - keys.front()));
    std::vector<std::int64_t> ascending = random;
    std::sort(ascending.begin(), ascending.end());

    const cvc::Column<std::int64_t> flat{reinterpret_cast<const char *>(keys.data()), kKeys, 8};
    Buffer<double> floats(keys.begin(), keys.end());
    const cvc::Column<double> flat_f{reinterpret_cast<const char *>(floats.data()), kKeys, 8};
    const cvc::Column<double> column{reinterpret_cast<const char *>(rows.data()), kKeys, 48};
    std::printf("%td keys, %zu calls, best of 3\n", kKeys, kCalls);
    for (const auto *order : {&random, &ascending}) {
        const char *name = order == &random ? "random" : "ascending";
        std::printf("  searchsorted int64 1-D, %-9s  %6.1f ns/call\n", name,
                    ns_per_call(*order, [&](std::int64_t v) {
                        return cvc::searchsorted(flat, v, cvc::Side::right);
                    }));
        std::printf("  searchsorted float64 1-D, %-9s%6.1f ns/call\n", name,
                    ns_per_call(*order, [&](std::int64_t v) {
                        return cvc::searchsorted(flat_f, static_cast<double>(v),
                                                    cvc::Side::right);
                    }));
        std::printf("  bisect float64 rows,    %-9s  %6.1f ns/call\n", name,
                    ns_per_call(*order, [&](std::int64_t v) {
                        return cvc::bisect(column, static_cast<double>(v), 0, kKeys,
                                              cvc::Side::right);
                    }));
    }
}
