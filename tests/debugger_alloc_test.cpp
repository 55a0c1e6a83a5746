// debugger_alloc_test.cpp - a scan that publishes (traces, forces, retain walk) allocates nothing.
//
// The test binary replaces malloc and its relatives, counting the calls made by the thread that
// runs the scans while it runs them. A Windows DLL allocates through its own imports of
// msvcrt.dll, which no definition in the test program replaces: there the loader counts the
// DLL's calls through its import table instead. Sanitizer builds bring their own allocator, so
// there the test is skipped.
#include "debug_retain_fixture.h"

#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !PLC_TEST_MALLOC_REPLACEABLE
#define ALLOC_COUNTING 0
#else
#define ALLOC_COUNTING 1
#endif

namespace {
thread_local bool counting = false;
long allocations = 0; // only the counting thread adds to it
} // namespace

#if ALLOC_COUNTING
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    if (counting) allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    if (counting) allocations++;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    if (counting) allocations++;
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n) {
    if (counting) allocations++;
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (!p) return 12;
    *out = p;
    return 0;
}
void free(void *p) { __libc_free(p); }
}
#endif

using namespace plc_test;

namespace {

// Scans run on the test thread (the started library's own scan thread waits an hour).
long allocations_in_scans(Kestrel &k, int scans, bool save_each) {
    static int64_t now = BASE_CLOCK_MS;
    long before = allocations;
    for (int i = 0; i < scans; i++) {
        if (save_each) k.set_clock(now += 1001);
        counting = true;
        k.run();
        counting = false;
        k.free_data();
    }
    return allocations - before;
}

TEST(ScanAllocations, PublishingAllocatesNothing) {
    if (!ALLOC_COUNTING && !on_windows) GTEST_SKIP() << "sanitizer allocator in use";
    Kestrel k;
    if (on_windows) { // the DLL's own calls, counted at its imports; its identity block shows they are seen
        ASSERT_TRUE(count_library_allocations(k.lib, &allocations, [] { return counting; }));
        counting = true;
        PLC_FN(k.lib, InitRetain)();
        counting = false;
        PLC_FN(k.lib, CleanupRetain)();
        ASSERT_GT(allocations, 0) << "the DLL's allocations are not counted";
    }
    k.ticktime = AN_HOUR_NS;
    k.set_clock(BASE_CLOCK_MS);
    ASSERT_EQ(k.start(0, nullptr), 0);
    k.suspend(0);
    for (uint32_t i = 0; i < k.count; i++) k.reg(i, nullptr);
    IEC_BOOL one = 1;
    IEC_INT five = 5;
    k.reg(k.index("START"), &one);
    k.reg(k.index("LOOP_COUNTER.PV"), &five); // forced values are put back in every traced scan
    k.resume();
    allocations_in_scans(k, 5, true); // warm up stdio and the first save

    counting = true; // the counter sees this thread's calls
    void *probe = malloc(16);
    counting = false;
    free(probe);
    ASSERT_EQ(allocations_in_scans(k, 0, false), 0);
    ASSERT_GT(allocations, 0) << "the counting allocator is not in use";

    EXPECT_EQ(allocations_in_scans(k, 200, false), 0) << "tracing all 60 entries";
    k.suspend(1);
    EXPECT_EQ(allocations_in_scans(k, 200, false), 0) << "retain-only walk";
    k.resume();
    long save = allocations_in_scans(k, 20, true);
    printf("a save scan allocates %.1f blocks (the stdio stream of the new file)\n", double(save) / 20);
    EXPECT_LE(save, 20 * 2) << "no more than the stream and its buffer per save";
    k.stop();
}

} // namespace
