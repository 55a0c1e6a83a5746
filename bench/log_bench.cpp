// log_bench.cpp - LogMessage throughput from 1, 2, 4 and 8 threads beside a mutex-protected ring doing the same work.
#include "../tests/harness.h"

#include <benchmark/benchmark.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {

// Entry points of the library, looked up once so that no timed iteration pays for a symbol lookup.
struct Loaded {
    plc_test::Lib lib;
    decltype(&LogMessage) log;
    decltype(&PLC_GetTime) get_time;
    uint32_t *tick;
};

Loaded &loaded() {
    static Loaded l = [] {
        Loaded x;
        x.lib = plc_test::load_fresh("app_kestrel");
        x.log = PLC_FN(x.lib, LogMessage);
        x.get_time = PLC_FN(x.lib, PLC_GetTime);
        x.tick = &PLC_VAR(x.lib, __tick);
        return x;
    }();
    return l;
}

// The comparison: the same rings, trailer, tick and clock reading, with one mutex held around
// the reservation and both copies.
struct MutexRing {
    std::mutex lock;
    uint8_t ring[LOG_LEVEL_COUNT][LOG_RING_BYTES];
    // Low 32 bits hold the next write offset, high 32 bits the number of messages so far; static
    // storage starts both at zero.
    uint64_t cursor[LOG_LEVEL_COUNT];
};
MutexRing mutex_ring;

// Needs offset < LOG_RING_BYTES and n <= LOG_RING_BYTES. With 4 bytes left before the end, a
// 10-byte copy puts 4 there and 6 at the start; when everything fits, the second copy has length
// 0.
void put_wrapped(uint8_t *ring, uint32_t offset, const void *src, uint32_t n) {
    uint32_t first = n < LOG_RING_BYTES - offset ? n : LOG_RING_BYTES - offset;
    memcpy(ring + offset, src, first);
    memcpy(ring, static_cast<const uint8_t *>(src) + first, n - first);
}

int32_t mutex_log(uint8_t level, const char *buf, uint32_t size) {
    static const char too_big[] = "Logging error : message too big";
    if (level >= LOG_LEVEL_COUNT) return 0;
    if (size > LOG_MESSAGE_MAX) {
        // Runs before the lock is taken, since std::mutex must not be locked twice by one thread.
        // The notice goes to level 0 with its terminating NUL, and the caller still gets 0.
        mutex_log(0, too_big, sizeof too_big);
        return 0;
    }
    Loaded &l = loaded();
    LogTrailer t;
    t.size = size;
    t.tick = __atomic_load_n(l.tick, __ATOMIC_RELAXED);
    IecTimespec now;
    l.get_time(&now);
    t.stamp_sec = now.tv_sec;
    t.stamp_nsec = now.tv_nsec;
    // Tick and time were read before this point, so under contention seq order and stamp order can
    // differ.
    std::lock_guard<std::mutex> guard(mutex_ring.lock);
    uint64_t word = mutex_ring.cursor[level];
    uint32_t offset = uint32_t(word), count = uint32_t(word >> 32);
    t.seq = count;
    put_wrapped(mutex_ring.ring[level], offset, buf, size);
    put_wrapped(mutex_ring.ring[level], (offset + size) & (LOG_RING_BYTES - 1), &t, sizeof t);
    // count + 1 wraps in 32 bits before it is widened, so an overflow never reaches the offset
    // half. The mask equals a modulo only while LOG_RING_BYTES is a power of two.
    mutex_ring.cursor[level] = uint64_t(count + 1) << 32 | ((offset + size + sizeof t) & (LOG_RING_BYTES - 1));
    return 1;
}

// Every thread appends at level 2, so all of them contend for the same ring.
template <int32_t (*Append)(uint8_t, const char *, uint32_t)> void run(benchmark::State &state) {
    std::vector<char> body(size_t(state.range(0)), 'm');
    for (auto _ : state) benchmark::DoNotOptimize(Append(2, body.data(), uint32_t(body.size())));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A template argument must be known at compile time, which the looked-up pointer is not; mutex_log
// calls loaded() too, so both sides bear that cost.
int32_t lib_log(uint8_t level, const char *buf, uint32_t size) { return loaded().log(level, buf, size); }

void BM_LogMessage(benchmark::State &state) { run<lib_log>(state); }
void BM_MutexRing(benchmark::State &state) { run<mutex_log>(state); }


} // namespace

int main(int argc, char **argv) {
    loaded(); // load before any timed thread starts
    // Each configuration right beside its reference, so both meet the same machine load.
    for (int size : {30, 200})
        for (int threads : {1, 2, 4, 8}) {
            // Rates use wall time, because a thread blocked on the mutex consumes little CPU time
            // and would look too fast.
            benchmark::RegisterBenchmark("BM_LogMessage", BM_LogMessage)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("BM_MutexRing", BM_MutexRing)->Arg(size)->Threads(threads)->UseRealTime();
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
