// retain_store_test.cpp - CRC-32, identity, the file format, the checks at start, the save schedule.
#include "debug_retain_fixture.h"

#include <string.h>

using namespace plc_test;

namespace {

TEST(RetainCrc, KnownAnswersContinuationAndResidue) {
    Kestrel k;
    auto crc = PLC_FN(k.lib, GenerateCRC32Sum);
    EXPECT_EQ(crc("abc", 3, 0), 0x352441C2u);
    EXPECT_EQ(crc("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc("", 0, 0), 0u);
    const char *text = "123456789";
    for (uint32_t split = 0; split <= 9; split++)
        EXPECT_EQ(crc(text + split, 9 - split, crc(text, split, 0)), 0xCBF43926u) << split;

    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[i] = uint8_t(i * 7 + 3);
    uint32_t whole = crc(all.data(), 256, 0);
    EXPECT_EQ(whole, reference_crc(all));
    std::vector<uint8_t> file = with_crc(all);
    EXPECT_EQ(crc(file.data(), uint32_t(file.size()), 0), RESIDUE);
}

struct IdentityCase {
    const char *plc_id;
    std::vector<uint8_t> bytes;
};

TEST(RetainIdentity, BytesFromPlcIdPairs) {
    const IdentityCase cases[] = {
        {nullptr, {}},
        {"", {}},
        {"7", {}},                 // an odd last character is ignored
        {"0102", {0x01, 0x02}},
        {"abc", {0xAB}},
        {"ABcd", {0xAB, 0xCD}},
        {"zz12", {0x00, 0x12}},    // a pair that does not start with a hex digit gives 0
        {"1g", {0x01}},            // a pair that starts with one reads that digit
        {"fFfF00", {0xFF, 0xFF, 0x00}},
    };
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.plc_id ? c.plc_id : "(null)");
        Kestrel k;
        k.plc_id = const_cast<char *>(c.plc_id);
        k.config_init();
        PLC_FN(k.lib, InitRetain)();
        ASSERT_EQ(k.info.hash_size, c.bytes.size());
        EXPECT_EQ(k.info.data_size, 7u);
        EXPECT_EQ(k.info.header_offset, c.bytes.size() + 8);
        ASSERT_NE(k.info.hash, nullptr); // a block even for the empty identity
        EXPECT_EQ(std::vector<uint8_t>(k.info.hash, k.info.hash + k.info.hash_size), c.bytes);
        std::vector<uint8_t> head = {7, 0, 0, 0, uint8_t(c.bytes.size()), 0, 0, 0};
        head.insert(head.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(k.info.header_crc, reference_crc(head));
        PLC_FN(k.lib, CleanupRetain)();
        EXPECT_EQ(k.info.hash, nullptr);
    }
}

// Three retained bytes 01 00 01 with PLC_ID "0102": the file of the example, through the real walk.
TEST(RetainFile, ThreeRetainedBytesGiveTheSeventeenByteExample) {
    Kestrel k;
    k.plc_id = const_cast<char *>("0102");
    k.config_init();
    for (int i = 3; i < 7; i++) k.flags(k.m[i]) &= uint8_t(~FLAG_RETAIN); // keep three retained
    k.cell(k.m[0])[0] = 1, k.cell(k.m[1])[0] = 0, k.cell(k.m[2])[0] = 1;
    PLC_FN(k.lib, InitRetain)();
    EXPECT_EQ(PLC_VAR(k.lib, retain_size), 3u);
    EXPECT_EQ(k.info.data_size, 3u);
    EXPECT_EQ(k.info.header_offset, 10u);
    k.publish_saved(BASE_CLOCK_MS); // the first publish after load saves; no section: retain-only walk
    const std::vector<uint8_t> expected = {0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                                           0x02, 0x01, 0x00, 0x01, 0x50, 0xB9, 0xE4, 0x7D};
    std::vector<uint8_t> file = read_file("retain_buffer_file");
    EXPECT_EQ(file, expected);
    EXPECT_EQ(reference_crc(file), RESIDUE);
    EXPECT_EQ(PLC_VAR(k.lib, retain_crc), 0x7DE4B950u);
    EXPECT_EQ(PLC_VAR(k.lib, retain_buffer), nullptr); // closed at the end of the scan
    PLC_FN(k.lib, CleanupRetain)();
}

// Which file a start restores from, for damaged, foreign and missing files. The current file
// holds bits 0x5A, the backup 0x25.
struct CheckCase {
    const char *name;
    void (*current)(std::vector<uint8_t> &); // null: the file is removed
    void (*backup)(std::vector<uint8_t> &);
    int source; // 0 current, 1 backup, 2 defaults
    int32_t current_file, backup_file; // PLC_RETAIN_FILE_* as the status reports them
};

void keep(std::vector<uint8_t> &) {}
void truncate_last(std::vector<uint8_t> &f) { f.pop_back(); }
void cut_in_data(std::vector<uint8_t> &f) { f.resize(10); }
void flip_data(std::vector<uint8_t> &f) { f[9] ^= 1; }
void flip_crc(std::vector<uint8_t> &f) { f.back() ^= 0x80; }
void empty(std::vector<uint8_t> &f) { f.clear(); }
void foreign_size(std::vector<uint8_t> &f) { // another variable set: 8 data bytes, correct CRC
    f.resize(f.size() - 4);
    f[0] = 8;
    f.push_back(0);
    f = with_crc(f);
}
void foreign_identity(std::vector<uint8_t> &f) { // identity length 1 with byte 0x00, correct CRC
    f.resize(f.size() - 4);
    f[4] = 1;
    f.insert(f.begin() + 8, 0x00);
    f = with_crc(f);
}
void zeros4(std::vector<uint8_t> &f) { f.assign(4, 0); } // passes the CRC test on its own

TEST(RetainCheck, StartTakesTheFirstUsableFile) {
    constexpr int32_t OK = PLC_RETAIN_FILE_OK, MISSING = PLC_RETAIN_FILE_MISSING,
                      SIZE = PLC_RETAIN_FILE_BAD_SIZE, CONTENT = PLC_RETAIN_FILE_BAD_CONTENT,
                      UNCHECKED = PLC_RETAIN_FILE_NOT_CHECKED;
    const CheckCase cases[] = {
        {"both intact", keep, keep, 0, OK, UNCHECKED},
        {"current cut by one byte", truncate_last, keep, 1, SIZE, OK},
        {"current cut inside the data", cut_in_data, keep, 1, SIZE, OK},
        {"current data flipped", flip_data, keep, 1, CONTENT, OK},
        {"current trailer flipped", flip_crc, keep, 1, CONTENT, OK},
        {"current empty", empty, keep, 1, SIZE, OK},
        {"current missing", nullptr, keep, 1, MISSING, OK},
        {"current sized for other variables", foreign_size, keep, 1, SIZE, OK},
        {"current with another identity length", foreign_identity, keep, 1, SIZE, OK},
        {"current only four zero bytes", zeros4, keep, 1, SIZE, OK},
        {"backup damaged, current intact", keep, flip_data, 0, OK, UNCHECKED},
        {"both damaged", truncate_last, flip_crc, 2, SIZE, CONTENT},
        {"both missing", nullptr, nullptr, 2, MISSING, MISSING},
        {"both sized for other variables", foreign_size, foreign_size, 2, SIZE, SIZE},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        Kestrel k;
        std::vector<uint8_t> cur = kestrel_file(0x5A), bak = kestrel_file(0x25);
        if (c.current) c.current(cur), write_file("retain_buffer_file", cur);
        if (c.backup) c.backup(bak), write_file("retain_buffer_file.bak", bak);
        k.init();
        const uint8_t expected[] = {0x5A, 0x25, 0x00};
        EXPECT_EQ(k.m_bits(), expected[c.source]);
        EXPECT_EQ(k.level1_logs(), c.source == 2 ? 1u : 0u);
        EXPECT_EQ(PLC_VAR(k.lib, retain_buffer), nullptr); // the restore closed its file
        EXPECT_EQ(PLC_VAR(k.lib, retain_offset), 0u);
        PlcRetainStatus st = k.retain_status();
        const int32_t from[] = {PLC_RETAIN_FROM_CURRENT, PLC_RETAIN_FROM_BACKUP, PLC_RETAIN_FROM_DEFAULTS};
        EXPECT_EQ(st.restored_from, from[c.source]);
        EXPECT_EQ(st.current_file, c.current_file);
        EXPECT_EQ(st.backup_file, c.backup_file);
        EXPECT_EQ(st.last_save, -1);
        // After a start that took the backup, the first save replaces the failed current file
        // and leaves the backup alone: it is the only good copy until then.
        k.set_m_bits(0x11);
        k.publish_saved(BASE_CLOCK_MS);
        EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x11));
        if (c.source == 1) {
            EXPECT_EQ(read_file("retain_buffer_file.bak"), bak);
        } else if (c.source == 0) {
            EXPECT_EQ(read_file("retain_buffer_file.bak"), kestrel_file(0x5A));
        }
        EXPECT_FALSE(file_exists("retain_buffer_file.tmp"));
        k.cleanup_debug();
    }
}

TEST(RetainCheck, DefaultsAreLoggedOnceAtLevelOneWithTheirTerminatingZero) {
    Kestrel k;
    k.init();
    ASSERT_EQ(k.level1_logs(), 1u);
    char text[64] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t size = k.log_message(1, 0, text, sizeof text, &tick, &sec, &nsec);
    EXPECT_EQ(size, 38u);
    EXPECT_STREQ(text, "RETAIN memory invalid - defaults used");
    EXPECT_EQ(text[37], '\0');
    for (uint8_t level : {0, 2, 3}) EXPECT_EQ(k.log_count(level), 0u);
    k.cleanup_debug();
}

TEST(RetainCheck, IdentityMustMatchLengthAndBytes) {
    Kestrel k;
    k.plc_id = const_cast<char *>("0102");
    k.init(); // no file yet: defaults
    k.set_m_bits(0x33);
    k.publish_saved(BASE_CLOCK_MS); // saved under 01 02
    k.cleanup_debug();
    const struct { const char *id; bool restores; } cases[] = {
        {"0102", true}, {"0103", false}, {"01", false}, {"010200", false}, {nullptr, false}, {"0102x", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        k.plc_id = const_cast<char *>(c.id);
        uint32_t logs = k.level1_logs();
        k.init();
        EXPECT_EQ(k.m_bits(), c.restores ? 0x33 : 0x00);
        EXPECT_EQ(k.level1_logs(), logs + (c.restores ? 0u : 1u));
        k.cleanup_debug();
    }
}

TEST(RetainSave, FirstPublishSavesThenMoreThanASecondLaterThenShutdownAlways) {
    Kestrel k;
    auto needed = PLC_FN(k.lib, RetainSaveNeeded);
    int32_t &shutdown = PLC_VAR(k.lib, PLC_shutdown);
    k.init();
    const struct { int64_t at_ms; int32_t shutdown; int32_t saves; } steps[] = {
        {0, 0, 1},     // first decision after load
        {500, 0, 0},   {1000, 0, 0}, // exactly one second is not more than one
        {1001, 0, 1},  {1500, 0, 0}, {2001, 0, 0}, {2002, 0, 1},
        {2003, 1, 1},  {2003, 1, 1}, // the shutdown scan saves whatever the time
        {2500, 0, 0},  {3004, 0, 1},
    };
    for (const auto &s : steps) {
        k.set_clock(BASE_CLOCK_MS + s.at_ms);
        shutdown = s.shutdown;
        EXPECT_EQ(needed(), s.saves) << "at +" << s.at_ms << " ms";
    }
    shutdown = 0;
    k.cleanup_debug();
    // A second start within the same load keeps the rule: no save half a second later.
    k.init();
    k.set_clock(BASE_CLOCK_MS + 3504);
    EXPECT_EQ(needed(), 0);
    k.set_clock(BASE_CLOCK_MS + 4005);
    EXPECT_EQ(needed(), 1);
    k.cleanup_debug();
}

TEST(RetainSave, SaveMovesTheCurrentFileToTheBackupAndWritesOnlyWhenDue) {
    Kestrel k;
    k.init();
    k.set_m_bits(0x11);
    k.publish_saved(BASE_CLOCK_MS);
    EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x11));
    EXPECT_FALSE(file_exists("retain_buffer_file.bak"));
    k.set_m_bits(0x22);
    k.publish_at(BASE_CLOCK_MS + 600); // not due: nothing is handed to the writer
    EXPECT_EQ(k.saves_done(), 1u);
    EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x11));
    k.publish_saved(BASE_CLOCK_MS + 1200);
    EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x22));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), kestrel_file(0x11));
    k.set_m_bits(0x44);
    k.publish_saved(BASE_CLOCK_MS + 2400);
    EXPECT_EQ(read_file("retain_buffer_file"), kestrel_file(0x44));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), kestrel_file(0x22));
    EXPECT_FALSE(file_exists("retain_buffer_file.tmp"));
    PlcRetainStatus st = k.retain_status();
    EXPECT_EQ(st.saves_ok, 3u);
    EXPECT_EQ(st.saves_failed, 0u);
    EXPECT_EQ(st.last_save, 1);
    EXPECT_EQ(st.last_error, 0);
    k.cleanup_debug();
    // The next start restores the latest save over the values that init gave.
    k.init();
    EXPECT_EQ(k.m_bits(), 0x44);
    EXPECT_EQ(PLC_VAR(k.lib, retain_size), 7u);
    EXPECT_EQ(k.retain_status().restored_from, PLC_RETAIN_FROM_CURRENT);
    EXPECT_EQ(k.retain_status().saves_ok, 0u); // counts are per start
    k.cleanup_debug();
}

TEST(RetainSave, NothingRetainedMeansNoFileIsEverTouched) {
    Kestrel k;
    write_file("retain_buffer_file", {1, 2, 3});
    write_file("retain_buffer_file.bak", {4, 5});
    k.config_init();
    for (int i = 0; i < 7; i++) k.flags(k.m[i]) &= uint8_t(~FLAG_RETAIN);
    k.init_debug();
    EXPECT_EQ(k.info.data_size, 0u);
    EXPECT_EQ(k.level1_logs(), 0u);
    PLC_VAR(k.lib, PLC_shutdown) = 1; // even a shutdown scan does not save
    for (int64_t ms : {0, 2000, 4000}) k.publish_at(BASE_CLOCK_MS + ms);
    PLC_VAR(k.lib, PLC_shutdown) = 0;
    EXPECT_EQ(read_file("retain_buffer_file"), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(read_file("retain_buffer_file.bak"), std::vector<uint8_t>({4, 5}));
    k.cleanup_debug();
}

TEST(RetainSave, AFileThatCannotBeCreatedIsReportedAndTheScanGoesOn) {
    Kestrel k;
    // Every name taken by a directory: the temporary file cannot be created.
    ASSERT_TRUE(make_directory("retain_buffer_file"));
    ASSERT_TRUE(make_directory("retain_buffer_file.bak"));
    ASSERT_TRUE(make_directory("retain_buffer_file.tmp"));
    k.init();
    EXPECT_EQ(k.retain_status().current_file, PLC_RETAIN_FILE_NOT_REGULAR);
    EXPECT_EQ(k.retain_status().backup_file, PLC_RETAIN_FILE_NOT_REGULAR);
    testing::internal::CaptureStderr();
    k.publish_saved(BASE_CLOCK_MS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(PLC_VAR(k.lib, retain_buffer), nullptr);
    PlcRetainStatus st = k.retain_status();
    EXPECT_EQ(st.last_save, 0);
    EXPECT_EQ(st.saves_failed, 1u);
    EXPECT_EQ(st.last_error, os_errors.directory_written);
    testing::internal::CaptureStderr();
    k.publish_at(BASE_CLOCK_MS + 500); // the next attempt comes more than a second later
    k.publish_saved(BASE_CLOCK_MS + 1600); // and fails again, without a second message
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(k.retain_status().saves_failed, 2u);
    k.cleanup_debug();
}

// Without its identity bytes a start can check no file: defaults, and no save touches the files.
TEST(RetainIdentity, AllocationFailureUsesDefaultsAndLeavesTheFilesAlone) {
    Kestrel k;
    k.plc_id = const_cast<char *>("0102");
    k.init();
    k.set_m_bits(0x6C);
    k.publish_at(BASE_CLOCK_MS);
    k.cleanup_debug();
    std::vector<uint8_t> saved = read_file("retain_buffer_file");
    ASSERT_EQ(saved.size(), 21u);

    k.seam_fail(PLAT_OP_ALLOC, 0, os_errors.no_memory);
    uint32_t logs = k.level1_logs();
    k.init();
    EXPECT_EQ(k.m_bits(), 0x00);
    EXPECT_EQ(k.level1_logs(), logs + 1);
    EXPECT_EQ(k.info.hash, nullptr);
    k.set_m_bits(0x01);
    PLC_VAR(k.lib, PLC_shutdown) = 1;
    for (int64_t ms : {2000, 4000}) k.publish_at(BASE_CLOCK_MS + ms);
    PLC_VAR(k.lib, PLC_shutdown) = 0;
    EXPECT_EQ(read_file("retain_buffer_file"), saved);
    EXPECT_FALSE(file_exists("retain_buffer_file.bak"));
    k.cleanup_debug();

    k.init(); // memory again: the untouched file comes back
    EXPECT_EQ(k.m_bits(), 0x6C);
    k.cleanup_debug();

    // The empty identity needs no bytes: a failed block changes nothing.
    k.plc_id = nullptr;
    k.init();
    k.set_m_bits(0x6C);
    k.publish_at(BASE_CLOCK_MS + 6000);
    k.cleanup_debug();
    k.seam_fail(PLAT_OP_ALLOC, 0, os_errors.no_memory);
    k.init();
    EXPECT_EQ(k.m_bits(), 0x6C);
    k.cleanup_debug();
}

} // namespace
