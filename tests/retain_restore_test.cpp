// retain_restore_test.cpp - what a start accepts as a retain file: bad files of every kind, the
// PLC_ID identity against the conversion it replaces, the whole-file test on a host's stream.
#include "debug_retain_fixture.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>

using namespace plc_test;

namespace {

// A body with a correct header for app_kestrel but `data` data bytes, and a valid CRC.
std::vector<uint8_t> body_of(size_t data) {
    std::vector<uint8_t> body = {7, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < data; i++) body.push_back(1);
    return with_crc(body);
}

struct BadFile {
    const char *name;
    bool (*make)(const char *path); // false: cannot be made here (the row is skipped)
    int32_t status;                 // PLC_RETAIN_FILE_* of the current file
};

bool short_body(const char *p) { return write_file(p, body_of(6)), true; }
bool long_body(const char *p) { return write_file(p, body_of(8)), true; }
bool empty_body(const char *p) { return write_file(p, body_of(0)), true; }
bool empty_file(const char *p) { return write_file(p, {}), true; }
bool fifo(const char *p) { return make_fifo(p); }
bool directory(const char *p) { return make_directory(p); }
bool link_to_zero(const char *p) { return make_symlink("/dev/zero", p); }
bool dangling_link(const char *p) { return make_symlink("nowhere/at/all", p); }
bool huge(const char *p) { // 100 MiB, sparse: what matters is that nobody reads it
    FILE *f = fopen(p, "wb");
    bool ok = f && fseek(f, (100 << 20) - 1, SEEK_SET) == 0 && fputc(0, f) == 0;
    if (f) ok = fclose(f) == 0 && ok;
    return ok;
}
bool unreadable(const char *p) {
    write_file(p, kestrel_file(0x7F));
    // root reads whatever the mode says; the seam row below covers that case
    return make_unreadable(p);
}

// Each bad current file, without and with a good backup: the start falls back as for a bad CRC,
// quickly, and says so where it uses the defaults.
void check_bad_files(const std::vector<BadFile> &cases) {
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool with_backup : {false, true}) {
            SCOPED_TRACE(with_backup ? "good backup" : "no backup");
            Kestrel k;
            if (!c.make("retain_buffer_file")) {
                printf("skipped here: %s\n", c.name);
                continue;
            }
            if (with_backup) write_file("retain_buffer_file.bak", kestrel_file(0x19));
            auto began = std::chrono::steady_clock::now();
            k.init();
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            // Generous: a byte-wise read of the 100 MiB file took more than a second, and a FIFO
            // or /dev/zero never ended at all.
            EXPECT_LT(took, 1.0);
            PlcRetainStatus st = k.retain_status();
            EXPECT_EQ(st.current_file, c.status);
            if (with_backup) {
                EXPECT_EQ(k.m_bits(), 0x19);
                EXPECT_EQ(st.restored_from, PLC_RETAIN_FROM_BACKUP);
                EXPECT_EQ(k.level1_logs(), 0u);
            } else {
                EXPECT_EQ(k.m_bits(), 0x00);
                EXPECT_EQ(st.restored_from, PLC_RETAIN_FROM_DEFAULTS);
                EXPECT_EQ(st.backup_file, PLC_RETAIN_FILE_MISSING);
                ASSERT_EQ(k.level1_logs(), 1u);
                char text[64] = {};
                uint32_t tick, sec, nsec;
                k.log_message(1, 0, text, sizeof text, &tick, &sec, &nsec);
                EXPECT_STREQ(text, "RETAIN memory invalid - defaults used");
            }
            k.cleanup_debug();
            make_readable("retain_buffer_file");
        }
    }
}

TEST(RetainBadFiles, EachFallsBackLikeABadCrcQuicklyAndWithTheMessage) {
    check_bad_files({
        {"valid CRC, body one byte short", short_body, PLC_RETAIN_FILE_BAD_SIZE},
        {"valid CRC, body one byte long", long_body, PLC_RETAIN_FILE_BAD_SIZE},
        {"valid CRC, empty body", empty_body, PLC_RETAIN_FILE_BAD_SIZE},
        {"empty file", empty_file, PLC_RETAIN_FILE_BAD_SIZE},
        {"directory", directory, PLC_RETAIN_FILE_NOT_REGULAR},
        {"100 MiB file", huge, PLC_RETAIN_FILE_BAD_SIZE},
        {"unreadable file", unreadable, PLC_RETAIN_FILE_UNREADABLE},
    });
}

TEST(RetainBadFiles, AFifoOrALinkFallsBackLikeABadCrc) {
    if (on_windows)
        GTEST_SKIP() << "Windows has no FIFOs in its file system, and a symbolic link needs a privilege the "
                        "tests do not have";
    check_bad_files({
        {"FIFO without a writer", fifo, PLC_RETAIN_FILE_NOT_REGULAR},
        {"symbolic link to /dev/zero", link_to_zero, PLC_RETAIN_FILE_NOT_REGULAR},
        {"dangling symbolic link", dangling_link, PLC_RETAIN_FILE_MISSING},
    });
}

// Reading fails although the file is there (as for a file the process may not read, also where
// the tests run as root): the backup is used.
TEST(RetainBadFiles, AFailedReadFallsBackToTheBackup) {
    Kestrel k;
    write_file("retain_buffer_file", kestrel_file(0x7F));
    write_file("retain_buffer_file.bak", kestrel_file(0x19));
    k.seam_fail(PLAT_OP_FILE_READ, 0, os_errors.access_denied);
    k.init();
    EXPECT_EQ(k.m_bits(), 0x19);
    EXPECT_EQ(k.retain_status().current_file, PLC_RETAIN_FILE_UNREADABLE);
    EXPECT_EQ(k.retain_status().backup_file, PLC_RETAIN_FILE_OK);
    k.cleanup_debug();
}

// A symbolic link to a good file is a good file.
TEST(RetainBadFiles, ALinkToAValidFileRestores) {
    if (on_windows) GTEST_SKIP() << "a symbolic link needs a privilege on Windows that the tests do not have";
    Kestrel k;
    write_file("saved_elsewhere", kestrel_file(0x2B));
    ASSERT_TRUE(make_symlink("saved_elsewhere", "retain_buffer_file"));
    k.init();
    EXPECT_EQ(k.m_bits(), 0x2B);
    EXPECT_EQ(k.retain_status().current_file, PLC_RETAIN_FILE_OK);
    k.cleanup_debug();
}

// ---- PLC_ID --------------------------------------------------------------------------------------

// The identity as the old conversion made it: sscanf with "%02X" at every pair.
std::vector<uint8_t> reference_identity(const char *id) {
    std::vector<uint8_t> bytes;
    if (!id) return bytes;
    size_t n = strlen(id) / 2;
    for (size_t i = 0; i < n; i++) {
        unsigned int byte = 0;
        sscanf(id + 2 * i, "%02X", &byte);
        bytes.push_back(uint8_t(byte));
    }
    return bytes;
}

std::vector<uint8_t> identity_of(Kestrel &k, const std::string &id) {
    k.plc_id = const_cast<char *>(id.c_str());
    PLC_FN(k.lib, InitRetain)();
    std::vector<uint8_t> bytes(k.info.hash, k.info.hash + k.info.hash_size);
    PLC_FN(k.lib, CleanupRetain)();
    return bytes;
}

TEST(RetainIdentity, OnePassGivesWhatTheOldConversionGaveForEveryString) {
    Kestrel k;
    k.config_init();
    // White space runs past pairs, signs, 0x prefixes, and characters that are not digits.
    const char *fixed[] = {"  12", " 1 2 3", "\t\n\v\f\r 5", "+1-1", "-F+F", "--", "+-", "-0x1",
                           "0x0X", "x0x0", "00x5", "0x", " 0x12", "   ", "-", "+", "1 ", " -1",
                           "ff  -a", "0-", "9Z", "Z9", "0 x1", "  -  1", "+0", "-0"};
    for (const char *id : fixed) EXPECT_EQ(identity_of(k, id), reference_identity(id)) << '"' << id << '"';
    std::mt19937 rng(20261224);
    const char alphabet[] = " \t\n+-0xX19afAFgz";
    for (int trial = 0; trial < 20000; trial++) {
        std::string id(std::uniform_int_distribution<size_t>(0, 24)(rng), ' ');
        for (char &c : id) c = alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 2)(rng)];
        ASSERT_EQ(identity_of(k, id), reference_identity(id.c_str())) << '"' << id << '"';
    }
}

// A 2 MiB PLC_ID: all its bytes, in one pass (the old conversion scanned the rest of the text
// for every pair and needed seconds).
TEST(RetainIdentity, TwoMebibyteIdentity) {
    Kestrel k;
    k.config_init();
    std::string id;
    const char pattern[] = "0123456789abcDEF";
    while (id.size() < (2u << 20)) id += pattern;
    std::vector<uint8_t> bytes = identity_of(k, id);
    ASSERT_EQ(bytes.size(), 1u << 20);
    const uint8_t expected[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (size_t i = 0; i < bytes.size(); i++) ASSERT_EQ(bytes[i], expected[i % 8]) << i;
}

// The whole-file test on a stream that a host opens itself.
TEST(RetainCrc, TheWholeFileTestOnAHostsStream) {
    Kestrel k;
    auto check = PLC_FN(k.lib, CheckFileCRC);
    EXPECT_EQ(check(nullptr), 0);
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31);
    std::vector<uint8_t> flipped = with_crc(big);
    flipped[5000] ^= 0x10;
    const struct { const char *name; std::vector<uint8_t> bytes; int32_t result; } cases[] = {
        {"valid file", kestrel_file(0x33), 1},
        {"valid, longer than a read block", with_crc(big), 1},
        {"one bit flipped", flipped, 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("stream", c.bytes);
        FILE *f = fopen("stream", "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(check(f), c.result);
        fclose(f);
    }
}

TEST(RetainStatus, NullIsRefusedAndBeforeAnyStartNothingHappened) {
    Kestrel k;
    EXPECT_NE(k.get_retain_status(nullptr), 0);
    PlcRetainStatus st = k.retain_status();
    EXPECT_EQ(st.restored_from, PLC_RETAIN_FROM_DEFAULTS);
    EXPECT_EQ(st.current_file, PLC_RETAIN_FILE_NOT_CHECKED);
    EXPECT_EQ(st.backup_file, PLC_RETAIN_FILE_NOT_CHECKED);
    EXPECT_EQ(st.last_save, -1);
    EXPECT_EQ(st.saves_ok + st.saves_failed, 0u);
    EXPECT_EQ(st.last_error, 0);
}

} // namespace
