// retain_crash_test.cpp - a process killed at random moments while it saves on every scan restores,
// at its next start, the latest or the previous save, never defaults.
#include "debug_retain_fixture.h"
#include "retain_crash_progress.h"

#include <errno.h>

#include <chrono>
#include <random>
#include <thread>

using namespace plc_test;

namespace {

using clock_type = std::chrono::steady_clock;

// True when the current file would pass every check of app_kestrel with an empty identity.
bool current_file_usable() {
    std::vector<uint8_t> f = read_file("retain_buffer_file");
    return f.size() == 19 && f[0] == 7 && f[1] == 0 && f[4] == 0 && reference_crc(f) == RESIDUE;
}

TEST(RetainCrash, EveryRestartRestoresTheLatestOrThePreviousSave) {
    TempDir dir;
    SharedPage shared = map_shared_page("progress", true);
    ASSERT_NE(shared.data, nullptr);
    void *page = shared.data;
    auto *progress = static_cast<CrashProgress *>(page);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string helper = RETAIN_CRASH_HELPER, library = library_path("app_kestrel", true);

    const auto began = clock_type::now();
    int trials = 0, from_backup = 0, from_current = 0, cut_after_backup = 0, inside_save = 0;
    uint32_t last_saved = 0;
    bool expect_backup = false;
    // Trial 0 is the first start in an empty directory; every later start follows a kill
    // (SIGKILL, or TerminateProcess on Windows).
    for (int start = 0;; start++) {
        memset(page, 0, 4096);
        Child pid = spawn_child(helper, {library, "progress"}, "helper.out", "helper.err");
        ASSERT_NE(pid.id, -1) << "cannot start " << helper;
        auto until = clock_type::now() + std::chrono::seconds(20);
        while (!progress->ready.load() && clock_type::now() < until) {
            int status;
            ASSERT_FALSE(poll_child(pid, &status)) << "the helper ended early";
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(progress->ready.load(), 1u) << "start " << start << " never finished restoring";
        uint32_t restored = progress->restored.load();
        bool this_start_from_backup = start > 0 && expect_backup;
        if (start == 0) {
            EXPECT_EQ(progress->defaults.load(), 1u) << "no file yet";
        } else {
            trials++;
            EXPECT_EQ(progress->defaults.load(), 0u) << "start " << start << " fell back to defaults";
            uint32_t latest = last_saved & 127, in_progress = (last_saved + 1) & 127;
            if (expect_backup) {
                from_backup++;
                EXPECT_EQ(restored, latest) << "start " << start << ": the backup holds the last completed save";
            } else {
                from_current++;
                EXPECT_TRUE(restored == latest || restored == in_progress)
                    << "start " << start << " restored " << restored << ", saves " << latest << "/" << in_progress;
            }
        }
        bool enough = trials >= 200 && inside_save >= 3;
        // A start under Wine takes a few hundred ms: a shorter budget keeps the test within the
        // Windows suite's time-out, and still far above 50 trials.
        bool out_of_time = clock_type::now() - began > std::chrono::seconds(on_windows ? 35 : 45);
        if ((enough || out_of_time || trials >= 400) && start > 0) {
            kill_child(pid);
            wait_child(pid);
            break;
        }
        if (start == 0) { // the trials begin once a first save exists
            while (progress->saved.load() < 1 && clock_type::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ASSERT_GE(progress->saved.load(), 1u);
        }
        // Kill at a random moment of the saving loop; a third of the trials aim at its first save.
        // The writer thread looks for a new image every 5 ms and then takes a few milliseconds
        // to put it on disk, so the moments span about two such cycles.
        int delay_us = std::uniform_int_distribution<int>(0, start % 3 == 0 ? 8000 : 16000)(rng);
        if (delay_us > 50) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill_child(pid);
        ASSERT_EQ(wait_child(pid), killed_code);
        last_saved = progress->saved.load();
        expect_backup = !current_file_usable();
        // A save was under way: its temporary file was there, or the current file was renamed.
        if (file_exists("retain_buffer_file.tmp") || expect_backup) inside_save++;
        // Killed before the first save after a backup restore completed: the next start needs
        // the backup to have survived that save.
        if (this_start_from_backup && last_saved == restored && expect_backup) cut_after_backup++;
    }
    unmap_shared_page(shared);
    std::chrono::duration<double> took = clock_type::now() - began;
    printf("%d kill-and-restart trials in %.1f s: %d killed inside a save; %d restored from the current "
           "file, %d from the backup, %d of these after a backup restore whose first save was cut\n",
           trials, took.count(), inside_save, from_current, from_backup, cut_after_backup);
    EXPECT_GE(trials, 50);
    EXPECT_GE(inside_save, 1) << "no kill fell inside a save";
}

} // namespace

namespace {

// What a start of a fresh app_kestrel in the current directory restores: the seven M bits, and
// whether it used defaults.
uint32_t restored_here(uint32_t *defaults) {
    Lib lib = load_fresh("app_kestrel", true);
    PLC_FN(lib, config_init__)();
    PLC_FN(lib, __init_debug)();
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    uint32_t bits = 0;
    for (int i = 0; i < 7; i++)
        bits |= uint32_t(*static_cast<const uint8_t *>(table[var_index(lib, CRASH_M_FIELDS[i])].cell) & 1) << i;
    *defaults = PLC_FN(lib, GetLogCount)(1);
    PLC_FN(lib, __cleanup_debug)();
    lib.close();
    return bits;
}

// Runs the helper in the current directory and returns its exit code (killed_code when killed).
int run_helper(const std::vector<std::string> &extra) {
    std::string helper = RETAIN_CRASH_HELPER, library = library_path("app_kestrel", true);
    std::vector<std::string> words = {library, "progress"};
    words.insert(words.end(), extra.begin(), extra.end());
    Child pid = spawn_child(helper, words, "helper.out", "helper.err");
    return wait_child(pid);
}

// A full disk, as the OS makes it: the helper may write at most K bytes per file. For each K up
// to the size of a save, one failed save then a stop (which saves again), or three failed saves
// then a kill: the next start restores the last good save, and both files are as they were.
TEST(RetainDiskFull, EveryCutOfTheFileByTheSizeLimitKeepsTheLastGoodSave) {
    if (on_windows) GTEST_SKIP() << "Windows has no per-process file size limit to make a full disk with";
    TempDir dir;
    SharedPage shared = map_shared_page("progress", true);
    ASSERT_NE(shared.data, nullptr);
    void *page = shared.data;
    auto *progress = static_cast<CrashProgress *>(page);
    const size_t file_size = kestrel_file(0).size();
    for (const char *mode : {"stop", "kill"}) {
        for (size_t limit = 0; limit <= file_size; limit++) {
            SCOPED_TRACE(std::string(mode) + ", at most " + std::to_string(limit) + " bytes");
            // Two good saves first: 0x15 in the backup, 0x2A in the current file.
            write_file("retain_buffer_file.bak", kestrel_file(0x15));
            write_file("retain_buffer_file", kestrel_file(0x2A));
            memset(page, 0, 4096);
            int status = run_helper({"fsize", std::to_string(limit), mode});
            if (std::string(mode) == "stop") {
                ASSERT_EQ(status, 0);
            } else {
                ASSERT_EQ(status, killed_code);
            }
            EXPECT_EQ(progress->restored.load(), 0x2Au);
            uint32_t saves = std::string(mode) == "stop" ? 2 : 3;
            bool fits = limit >= file_size;
            EXPECT_EQ(progress->saves_failed.load(), fits ? 0u : saves);
            EXPECT_EQ(progress->saves_ok.load(), fits ? saves : 0u);
            if (!fits) {
                EXPECT_EQ(progress->last_error.load(), EFBIG);
                EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x2A));
                EXPECT_EQ(read_file("retain_buffer_file.bak"), kestrel_file(0x15));
            }
            EXPECT_FALSE(file_exists("retain_buffer_file.tmp"));
            // The next start, without the limit, in this directory.
            uint32_t defaults = 1;
            EXPECT_EQ(restored_here(&defaults), fits ? progress->saved.load() & 127 : 0x2Au);
            EXPECT_EQ(defaults, 0u);
        }
    }
    unmap_shared_page(shared);
}

} // namespace
