// retain_durability_test.cpp - the order of a save's file operations, power cuts at each of them,
// the writer's handover and the monotonic save schedule (the failures: retain_faults_test).
#include "retain_store_fixture.h"

#include <errno.h>

using namespace plc_test;

namespace {

TEST(RetainOrder, TheNewFileIsSyncedBeforeItIsRenamedAndTheDirectoryAfter) {
    Store k;
    k.init();
    EXPECT_EQ(k.ops(), std::vector<int32_t>({READ, READ})); // current, then backup: both missing
    k.save(0x11); // no valid current file yet: nothing is moved to the backup name
    EXPECT_EQ(k.ops(), std::vector<int32_t>({READ, READ, CREATE, WRITE, WRITE, WRITE, SYNC, CLOSE, REPLACE, DIR_SYNC}));
    size_t before = k.ops().size();
    k.save(0x22);
    std::vector<int32_t> all = k.ops();
    std::vector<int32_t> second(all.begin() + long(before), all.end());
    EXPECT_EQ(second, std::vector<int32_t>({CREATE, WRITE, WRITE, WRITE, SYNC, CLOSE, REPLACE, REPLACE, DIR_SYNC}));
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x22));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x11));
    EXPECT_FALSE(file_exists("retain_buffer_file.tmp"));
    k.cleanup_debug();
}

// stopPLC returns only when the final save is on disk: renamed, and its directory synced.
TEST(RetainOrder, StopReturnsAfterTheFinalSaveIsSynced) {
    Store k;
    k.ticktime = AN_HOUR_NS; // no scan but the final one
    k.set_clock(BASE_CLOCK_MS);
    ASSERT_EQ(k.start(0, nullptr), 0);
    for (int i = 0; i < 7; i++) {
        IEC_BOOL v = (0x35 >> i) & 1;
        k.reg(uint32_t(k.m[i]), &v);
    }
    k.stop();
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x35));
    std::vector<int32_t> ops = k.ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops.back(), DIR_SYNC);
    EXPECT_EQ(k.retain_status().saves_ok, 1u);
    EXPECT_EQ(k.retain_status().last_save, 1);
}

// ---- Power loss -------------------------------------------------------------------------------

struct PowerSetup {
    const char *name;
    void (*prepare)(Store &k); // leaves a started store with its latest durable save
    uint8_t latest;            // what a restart must at least get back
};

void two_good_saves(Store &k) {
    k.init();
    k.save(0x11);
    k.save(0x22);
}

// A start that had to take the backup: its first save must not cost the backup.
void broken_current(Store &k) {
    std::vector<uint8_t> cur = id_file(0x5A);
    cur.resize(12); // a file cut short
    write_file("retain_buffer_file", cur);
    write_file("retain_buffer_file.bak", id_file(0x25));
    k.init();
    EXPECT_EQ(k.m_bits(), 0x25);
}

TEST(RetainPowerLoss, ACutAtEveryStepOfTwoSavesRestoresTheLatestSyncedSaveOrTheOneBefore) {
    const PowerSetup setups[] = {{"two good saves", two_good_saves, 0x22},
                                 {"after a restore from the backup", broken_current, 0x25}};
    const uint8_t next[2] = {0x44, 0x08}; // the two saves that the cut falls into
    int trials = 0, cuts_inside = 0;
    for (const PowerSetup &setup : setups) {
        for (int32_t mode : {PLAT_SEAM_CUT_DISCARD, PLAT_SEAM_CUT_SCRAMBLE}) {
            for (int32_t kept : {0, 1, 2, 3, 100}) {
                for (int32_t cut = 0; cut <= 21; cut++) {
                    SCOPED_TRACE(std::string(setup.name) + ", mode " + std::to_string(mode) + ", kept " +
                                 std::to_string(kept) + ", cut before operation " + std::to_string(cut));
                    Store k;
                    setup.prepare(k);
                    k.power_begin();
                    k.power_cut_at(cut, mode, kept);
                    for (uint8_t bits : next) k.save(bits);
                    bool cut_inside = k.power_is_cut() != 0;
                    if (!cut_inside) k.power_cut_now(mode, kept);
                    std::vector<int32_t> ops = k.ops();
                    k.cleanup_debug();
                    k.seam_reset(); // the power comes back

                    // Walk the recorded operations up to the cut: which save was complete (its
                    // directory synced) and which one had its file synced when the power went.
                    uint8_t complete = setup.latest, synced = 0;
                    int save = 0;
                    for (int32_t i = 0; i < int32_t(ops.size()) && i < cut; i++) {
                        if (ops[size_t(i)] == SYNC) synced = next[save];
                        if (ops[size_t(i)] == DIR_SYNC) complete = next[save++], synced = 0;
                    }
                    k.init();
                    uint8_t got = k.m_bits();
                    EXPECT_NE(k.retain_status().restored_from, PLC_RETAIN_FROM_DEFAULTS) << "defaults after the cut";
                    if (kept == 0 && mode == PLAT_SEAM_CUT_DISCARD) {
                        EXPECT_EQ(got, complete) << "no rename since the last directory sync survived";
                    } else {
                        EXPECT_TRUE(got == complete || (synced && got == synced))
                            << "restored " << int(got) << ", complete " << int(complete) << ", synced " << int(synced);
                    }
                    k.cleanup_debug();
                    trials++;
                    cuts_inside += cut_inside;
                }
            }
        }
    }
    EXPECT_GE(cuts_inside, trials / 2) << "the cuts should fall inside the two saves";
}

// ---- Handover and schedule ----------------------------------------------------------------------

// Without a writer thread the images wait in the mailbox: only the newest is written, at the stop.
TEST(RetainWriter, WithoutAWriterOnlyTheNewestImageIsWrittenAtTheStop) {
    for (int32_t op : {int32_t(PLAT_OP_THREAD_CREATE), int32_t(PLAT_OP_EVENT_CREATE)}) {
        SCOPED_TRACE(op);
        Store k;
        k.seam_fail(op, 0, EAGAIN);
        k.init();
        std::vector<std::string> logged = k.messages(0);
        ASSERT_EQ(logged.size(), 2u);
        const std::string head = "RETAIN writer not started, saving only at stop: "; // and the OS's text
        EXPECT_EQ(logged[0].substr(0, head.size()), head);
        EXPECT_GT(logged[0].size(), head.size());
        EXPECT_EQ(logged[1], "RETAIN memory invalid - defaults used");
        for (uint8_t bits : {0x11, 0x22, 0x44}) {
            k.set_m_bits(bits);
            k.now += 1001;
            k.publish_at(k.now);
        }
        EXPECT_FALSE(file_exists("retain_buffer_file"));
        EXPECT_EQ(k.saves_done(), 0u);
        k.cleanup_debug();
        EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x44));
        EXPECT_FALSE(file_exists("retain_buffer_file.bak")); // one save, not three
        EXPECT_EQ(k.retain_status().saves_ok, 1u);
    }
}

// The schedule runs on the monotonic clock: wall-clock steps change nothing.
TEST(RetainSchedule, WallClockStepsDoNotMoveTheSaves) {
    Store k;
    auto needed = PLC_FN(k.lib, RetainSaveNeeded);
    k.init();
    const struct { int64_t mono_ms, wall_ms; int32_t saves; } steps[] = {
        {0, 0, 1},
        {400, -3600000, 0},  // the wall clock set back an hour
        {1001, -3600000, 1}, // a second on: saved all the same
        {1500, 3600000, 0},  // an hour forward: no save before the second is over
        {2001, 3600000, 0},
        {2002, 0, 1},
    };
    for (const auto &s : steps) {
        k.set_wall_clock(BASE_CLOCK_MS + s.wall_ms);
        k.set_mono_clock(5000000 + s.mono_ms);
        EXPECT_EQ(needed(), s.saves) << "at monotonic +" << s.mono_ms << " ms";
    }
    k.cleanup_debug();
}

} // namespace
