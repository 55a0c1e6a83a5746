// retain_durability_test.cpp - the order of a save's file operations, a failure at each of them,
// power cuts at each of them, the writer's handover and the monotonic save schedule.
#include "debug_retain_fixture.h"

#include <errno.h>
#include <string.h>

#include <set>

using namespace plc_test;

namespace {

// The file with the M bits under PLC_ID "0102" (two identity bytes: a save makes three writes).
std::vector<uint8_t> id_file(uint8_t bits) {
    std::vector<uint8_t> body = {7, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x02};
    for (int i = 0; i < 7; i++) body.push_back((bits >> i) & 1);
    return with_crc(body);
}

struct Store : Kestrel {
    decltype(&plat_seam_file_ops) file_ops = PLC_FN(lib, plat_seam_file_ops);
    decltype(&plat_seam_reset) seam_reset = PLC_FN(lib, plat_seam_reset);
    decltype(&plat_seam_power_begin) power_begin = PLC_FN(lib, plat_seam_power_begin);
    decltype(&plat_seam_power_cut_at) power_cut_at = PLC_FN(lib, plat_seam_power_cut_at);
    decltype(&plat_seam_power_cut_now) power_cut_now = PLC_FN(lib, plat_seam_power_cut_now);
    decltype(&plat_seam_power_is_cut) power_is_cut = PLC_FN(lib, plat_seam_power_is_cut);
    int64_t now = BASE_CLOCK_MS;

    Store() { plc_id = const_cast<char *>("0102"); }

    // A save of these bits, one second and a bit after the previous one, finished by the writer.
    void save(uint8_t bits) {
        set_m_bits(bits);
        now += 1001;
        publish_saved(now);
    }
    std::vector<int32_t> ops() const {
        std::vector<int32_t> kinds(size_t(file_ops(nullptr, 0)));
        file_ops(kinds.data(), int32_t(kinds.size()));
        return kinds;
    }
    // The level-1 messages from number `from` on.
    std::vector<std::string> messages(uint32_t from) const {
        std::vector<std::string> out;
        for (uint32_t i = from; i < level1_logs(); i++) {
            char text[300] = {};
            uint32_t tick, sec, nsec;
            log_message(1, i, text, sizeof text, &tick, &sec, &nsec);
            out.push_back(text);
        }
        return out;
    }
};

constexpr int32_t CREATE = PLAT_OP_FILE_CREATE, WRITE = PLAT_OP_FILE_WRITE, SYNC = PLAT_OP_FILE_SYNC,
                  CLOSE = PLAT_OP_FILE_CLOSE, REPLACE = PLAT_OP_FILE_REPLACE, DIR_SYNC = PLAT_OP_DIR_SYNC,
                  READ = PLAT_OP_FILE_READ;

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

// A failure at each file operation of a save, with an error of its own: the save is reported, the
// files stay usable, and every restart restores the latest successful save.
struct FailCase {
    const char *name;
    int32_t op, skip, error;
    const char *step;   // as the log names it
    bool renamed;       // the new file is in place although the save failed (directory sync)
    bool current_moved; // the current file went to the backup name before the failure
};

TEST(RetainFaults, AFailureAtEveryFileOperationKeepsTheLatestGoodSave) {
    const FailCase cases[] = {
        {"create", CREATE, 0, EACCES, "create", false, false},
        {"header write", WRITE, 0, ENOSPC, "write", false, false},
        {"identity write", WRITE, 1, EDQUOT, "write", false, false},
        {"data write", WRITE, 2, EFBIG, "write", false, false},
        {"file sync", SYNC, 0, EIO, "sync", false, false},
        {"close", CLOSE, 0, EIO, "close", false, false},
        {"rename to backup", REPLACE, 0, EROFS, "rename to backup", false, false},
        {"rename into place", REPLACE, 1, EXDEV, "rename", false, true},
        {"directory sync", DIR_SYNC, 0, EIO, "directory sync", true, false},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        Store k;
        k.init();
        k.save(0x11);
        k.save(0x22);
        uint32_t logs = k.level1_logs();
        k.seam_fail(c.op, c.skip, c.error);
        k.save(0x44);
        PlcRetainStatus st = k.retain_status();
        EXPECT_EQ(st.saves_ok, 2u);
        EXPECT_EQ(st.saves_failed, 1u);
        EXPECT_EQ(st.last_save, 0);
        EXPECT_EQ(st.last_error, c.error);
        EXPECT_EQ(k.messages(logs), std::vector<std::string>({std::string("RETAIN save failed (") + c.step +
                                                              "): " + strerror(c.error)}));
        EXPECT_FALSE(file_exists("retain_buffer_file.tmp"));
        if (c.renamed) {
            EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x44));
            EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x22));
        } else if (c.current_moved) {
            EXPECT_FALSE(file_exists("retain_buffer_file"));
            EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x22));
        } else { // both files as they were
            EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x22));
            EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x11));
        }
        k.cleanup_debug();

        k.init(); // a restart: the latest good save, or the new one where it is complete in place
        EXPECT_EQ(k.m_bits(), c.renamed ? 0x44 : 0x22);
        EXPECT_EQ(k.retain_status().restored_from, c.current_moved ? PLC_RETAIN_FROM_BACKUP : PLC_RETAIN_FROM_CURRENT);
        // The next save works and leaves both names holding good saves.
        logs = k.level1_logs();
        k.save(0x08);
        EXPECT_EQ(k.retain_status().last_save, 1);
        EXPECT_EQ(k.messages(logs), std::vector<std::string>()); // a new start: nothing failed in it
        EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x08));
        std::vector<uint8_t> backup = read_file("retain_buffer_file.bak");
        EXPECT_TRUE(backup == id_file(0x22) || backup == id_file(0x44));
        k.cleanup_debug();
        k.init();
        EXPECT_EQ(k.m_bits(), 0x08);
        k.cleanup_debug();
    }
}

// Failures in a row are logged once and counted; the next success says that saving works again.
TEST(RetainFaults, ARunOfFailuresIsLoggedOnceAndItsEndOnce) {
    Store k;
    k.init();
    k.save(0x11);
    uint32_t logs = k.level1_logs();
    for (uint8_t bits : {0x21, 0x22, 0x23}) {
        k.seam_fail(WRITE, 0, ENOSPC);
        k.save(bits);
    }
    PlcRetainStatus st = k.retain_status();
    EXPECT_EQ(st.saves_failed, 3u);
    EXPECT_EQ(st.last_error, ENOSPC);
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x11)); // three failures cost nothing
    EXPECT_FALSE(file_exists("retain_buffer_file.bak"));
    k.save(0x24);
    k.seam_fail(SYNC, 0, EIO);
    k.save(0x25);
    EXPECT_EQ(k.messages(logs),
              std::vector<std::string>({std::string("RETAIN save failed (write): ") + strerror(ENOSPC),
                                        "RETAIN saving works again",
                                        std::string("RETAIN save failed (sync): ") + strerror(EIO)}));
    st = k.retain_status();
    EXPECT_EQ(st.saves_ok, 2u);
    EXPECT_EQ(st.saves_failed, 4u);
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x24));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x11));
    k.cleanup_debug();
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
        EXPECT_EQ(k.messages(0), std::vector<std::string>({std::string("RETAIN writer not started, saving only at stop: ") +
                                                               strerror(EAGAIN),
                                                           "RETAIN memory invalid - defaults used"}));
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
