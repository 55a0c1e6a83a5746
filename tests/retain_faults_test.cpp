// retain_faults_test.cpp - a failure at each file operation of a save, with the OS's error codes
// and texts (errno values and strerror on Linux, Win32 codes and FormatMessage on Windows).
#include "retain_store_fixture.h"


using namespace plc_test;

namespace {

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
        {"create", CREATE, 0, os_errors.access_denied, "create", false, false},
        {"header write", WRITE, 0, os_errors.disk_full, "write", false, false},
        {"identity write", WRITE, 1, os_errors.quota_exceeded, "write", false, false},
        {"data write", WRITE, 2, os_errors.file_too_large, "write", false, false},
        {"file sync", SYNC, 0, os_errors.io_error, "sync", false, false},
        {"close", CLOSE, 0, os_errors.io_error, "close", false, false},
        {"rename to backup", REPLACE, 0, os_errors.read_only, "rename to backup", false, false},
        {"rename into place", REPLACE, 1, os_errors.cross_device, "rename", false, true},
        {"directory sync", DIR_SYNC, 0, os_errors.io_error, "directory sync", true, false},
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
                                                              "): " + os_error_text(c.error)}));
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
        k.seam_fail(WRITE, 0, os_errors.disk_full);
        k.save(bits);
    }
    PlcRetainStatus st = k.retain_status();
    EXPECT_EQ(st.saves_failed, 3u);
    EXPECT_EQ(st.last_error, os_errors.disk_full);
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x11)); // three failures cost nothing
    EXPECT_FALSE(file_exists("retain_buffer_file.bak"));
    k.save(0x24);
    k.seam_fail(SYNC, 0, os_errors.io_error);
    k.save(0x25);
    EXPECT_EQ(k.messages(logs),
              std::vector<std::string>({std::string("RETAIN save failed (write): ") + os_error_text(os_errors.disk_full),
                                        "RETAIN saving works again",
                                        std::string("RETAIN save failed (sync): ") + os_error_text(os_errors.io_error)}));
    st = k.retain_status();
    EXPECT_EQ(st.saves_ok, 2u);
    EXPECT_EQ(st.saves_failed, 4u);
    EXPECT_EQ(read_file("retain_buffer_file"), id_file(0x24));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), id_file(0x11));
    k.cleanup_debug();
}

} // namespace
