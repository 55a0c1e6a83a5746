// plc_retain.cpp - retain store: the file format with its identity and CRC-32, the checked restore,
// the save schedule, the scan's save image, and the retain walks.
//
// File layout, little-endian: data size (4), identity length n (4), n identity bytes, the retained
// values in table order, CRC-32 of everything before it (4). The scan never touches a file: a
// save copies the retained values into a static image that the writer thread (plc_retain_writer)
// puts on disk; the restore at start reads a whole file in one request and checks it in memory.
#include "retain.h"

#include "../platform/plat.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t CRC_RESIDUE = 0x2144DF1Cu; // CRC-32 of any valid file, trailer included

// The standard reflected CRC-32 table of polynomial 0xEDB88320.
constexpr struct crc_table {
    uint32_t entry[256];
    constexpr crc_table() : entry() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            entry[i] = c;
        }
    }
} crc32_table;
static_assert(crc32_table.entry[1] == 0x77073096u && crc32_table.entry[255] == 0x2D02EF8Du, "CRC table");

// Runs the table over n bytes of a CRC register (the complemented form of a CRC).
uint32_t crc_register(uint32_t reg, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) reg = crc32_table.entry[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

void le32_put(uint8_t *b, uint32_t v) {
    b[0] = uint8_t(v), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v >> 16), b[3] = uint8_t(v >> 24);
}

uint32_t le32_get(const uint8_t *b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// ---- PLC_ID: byte i is what sscanf(id + 2 * i, "%02X") makes of the text from there on ----------
// That conversion skips white space first (which may run past the pair), takes an optional sign,
// then two characters at most: digits, or a 0 and an x. Done here in one pass: the white-space
// skip only ever moves forward, so no character is looked at more than a few times.

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the pair at pos. *skipped: the first non-space at or after the previous pair.
uint8_t identity_byte(const char *id, size_t pos, size_t *skipped) {
    size_t q = *skipped > pos ? *skipped : pos;
    while (c_space(id[q])) q++;
    *skipped = q;
    int width = 2, digits = 0;
    bool negative = false;
    uint32_t value = 0;
    if (id[q] == '+' || id[q] == '-') negative = id[q++] == '-', width--;
    if (width > 0 && id[q] == '0') { // a leading 0 counts as a digit; an x after it is a prefix
        q++, width--, digits++;
        if (width > 0 && (id[q] == 'x' || id[q] == 'X')) q++, width--;
    }
    for (; width > 0 && hex_digit(id[q]) >= 0; q++, width--, digits++) value = value * 16 + uint32_t(hex_digit(id[q]));
    if (digits == 0) return 0; // no number: the preset 0 stays
    return uint8_t(negative ? 0u - value : value);
}

// Set when this start could not allocate its identity bytes: without them no file can be
// checked or written, so the store neither restores nor saves and leaves both files alone.
bool identity_missing = false;

uint8_t *restore_image = nullptr; // the file that passed the checks, until the restore walk ends
uint32_t restore_size = 0;
int32_t last_check = PLC_RETAIN_FILE_NOT_CHECKED; // result of the latest CheckRetainFile

uint8_t *save_image = nullptr; // the slot this scan's save fills; null when no save is open

void drop_restore_image() {
    plat_free(restore_image);
    restore_image = nullptr;
    restore_size = 0;
}

int32_t file_result(int32_t read_result) {
    switch (read_result) {
    case PLAT_READ_OK: return PLC_RETAIN_FILE_OK;
    case PLAT_READ_MISSING: return PLC_RETAIN_FILE_MISSING;
    case PLAT_READ_NOT_REGULAR: return PLC_RETAIN_FILE_NOT_REGULAR;
    case PLAT_READ_BAD_SIZE: return PLC_RETAIN_FILE_BAD_SIZE;
    default: return PLC_RETAIN_FILE_UNREADABLE;
    }
}

} // namespace

extern "C" {

// A host may unload the library after a start that was never cleaned up (a failed start, or
// __init driven directly): the writer ends and the identity block goes with the library.
void plc_retain_unload(void) {
    plc_writer_stop();
    plat_free(retain_info.hash);
    retain_info.hash = nullptr;
    drop_restore_image();
}

RetainInfo retain_info = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr; // no stdio stream is used any more; stays null for hosts that look
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";
uint32_t retain_size = 0;
uint32_t retain_offset = 0;

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t crc) {
    return ~crc_register(~crc, static_cast<const uint8_t *>(data), length);
}

void InitRetain(void) {
    plc_writer_stop(); // a start that was never cleaned up
    plat_free(retain_info.hash);
    drop_restore_image();
    retain_info.data_size = GetRetainSize();
    const char *id = PLC_ID;
    uint32_t n = id ? uint32_t(strlen(id) / 2) : 0;
    uint8_t *hash = static_cast<uint8_t *>(plat_alloc(n));
    identity_missing = hash == nullptr && n > 0; // an empty identity needs no bytes
    if (identity_missing) n = 0;
    size_t skipped = 0;
    for (uint32_t i = 0; i < n; i++) hash[i] = identity_byte(id, 2 * size_t(i), &skipped);
    retain_info.hash = hash;
    retain_info.hash_size = n;
    retain_info.header_offset = n + 8;
    uint8_t head[8];
    le32_put(head, retain_info.data_size);
    le32_put(head + 4, n);
    retain_info.header_crc = GenerateCRC32Sum(hash, n, GenerateCRC32Sum(head, 8, 0));
    save_image = nullptr;
    plc_retain_status_start(PLC_RETAIN_FROM_DEFAULTS, PLC_RETAIN_FILE_NOT_CHECKED, PLC_RETAIN_FILE_NOT_CHECKED);
    plc_writer_current_valid(false);
    if (retain_info.data_size > 0 && !identity_missing) plc_writer_start();
}

int32_t CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    drop_restore_image();
    if (retain_info.data_size == 0) return 1; // nothing retained: no file is looked at
    if (identity_missing) return 0;
    int32_t current_ok = CheckRetainFile(rb_file), current = last_check;
    plc_writer_current_valid(current_ok != 0);
    if (current_ok) {
        plc_retain_status_start(PLC_RETAIN_FROM_CURRENT, current, PLC_RETAIN_FILE_NOT_CHECKED);
        return 1;
    }
    // A broken current file stays where it is: the next save replaces it without moving it over
    // the backup, which may be the only good copy.
    int32_t backup_ok = CheckRetainFile(rb_file_bckp);
    plc_retain_status_start(backup_ok ? PLC_RETAIN_FROM_BACKUP : PLC_RETAIN_FROM_DEFAULTS, current, last_check);
    return backup_ok;
}

// Reads the whole file into a block of exactly the size a save of this layout has, then runs
// the CRC and identity checks on it. Anything but a regular file of that length fails at once.
int32_t CheckRetainFile(const char *file) {
    drop_restore_image();
    uint64_t size = uint64_t(retain_info.header_offset) + retain_info.data_size + 4;
    uint8_t *image = size <= 0xFFFFFFFFu ? static_cast<uint8_t *>(plat_alloc(uint32_t(size))) : nullptr;
    if (!image) {
        last_check = PLC_RETAIN_FILE_UNREADABLE;
        return 0;
    }
    last_check = file_result(plat_file_read_exact(file, image, uint32_t(size)));
    if (last_check != PLC_RETAIN_FILE_OK) {
        plat_free(image);
        return 0;
    }
    restore_image = image;
    restore_size = uint32_t(size);
    if (GenerateCRC32Sum(image, restore_size, 0) == CRC_RESIDUE && CheckFilehash()) return 1;
    last_check = PLC_RETAIN_FILE_BAD_CONTENT;
    drop_restore_image();
    return 0;
}

// The whole-file test over a stream a host hands in (the restore itself checks in memory).
int32_t CheckFileCRC(FILE *stream) {
    if (!stream) return 0;
    uint32_t reg = 0xFFFFFFFFu;
    uint64_t bytes = 0;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) {
        reg = crc_register(reg, buf, n);
        bytes += n;
    }
    if (ferror(stream) || bytes == 0) return 0;
    return ~reg == CRC_RESIDUE ? 1 : 0;
}

int32_t CheckFilehash(void) {
    if (!restore_image || restore_size < retain_info.header_offset) return 0;
    // A file sized for another set of retained variables would put its bytes into the wrong ones.
    if (le32_get(restore_image) != retain_info.data_size) return 0;
    if (le32_get(restore_image + 4) != retain_info.hash_size) return 0;
    if (retain_info.hash_size == 0) return 1; // (and then there may be no block at all)
    return memcmp(restore_image + 8, retain_info.hash, retain_info.hash_size) == 0 ? 1 : 0;
}

void Remind(uint32_t offset, uint32_t count, void *dest) {
    if (!restore_image || offset >= retain_info.data_size) return;
    uint32_t room = retain_info.data_size - offset; // past the data the value keeps what init gave
    memcpy(dest, restore_image + retain_info.header_offset + offset, count < room ? count : room);
}

// Due in the first decision after the library is loaded, then in the first one more than one
// second (on the monotonic clock, so a wall-clock step changes nothing) after the last save, and
// whenever the shutdown forces it.
int32_t RetainSaveNeeded(void) {
    static bool saved_once = false;
    static int64_t last_save_ns = 0;
    if (retain_info.data_size == 0 || identity_missing) return 0;
    int64_t now = plat_monotonic_ns();
    if (!saved_once || now - last_save_ns > 1000000000 || ForceSaveRetainReq()) {
        saved_once = true;
        last_save_ns = now;
        return 1;
    }
    return 0;
}

// First step of every publish: when a save is due, the scan starts filling an image slot.
void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) return;
    if (retain_info.data_size > debug_buffer_size) return; // cannot happen: the slots hold the table
    retain_crc = retain_info.header_crc;
    save_image = plc_writer_image();
}

void Retain(uint32_t offset, uint32_t count, const void *source) {
    if (!save_image || offset > retain_info.data_size || count > retain_info.data_size - offset) return;
    memcpy(save_image + offset, source, count);
}

// Last step of every publish: the CRC over the header and the values as copied (each cell is
// read once), then the image goes to the writer.
void ValidateRetainBuffer(void) {
    if (!save_image) return;
    retain_crc = GenerateCRC32Sum(save_image, retain_info.data_size, retain_info.header_crc);
    le32_put(save_image + retain_info.data_size, retain_crc);
    save_image = nullptr;
    plc_writer_hand_over();
}

void CleanupRetain(void) {
    plc_writer_stop(); // the last save is on disk before the identity goes
    plat_free(retain_info.hash);
    retain_info.hash = nullptr;
    drop_restore_image();
}

// ---- Retain iteration: retained real values in table order, TypeCodeSize bytes each --------

void GetRetainSizeIterator(const DbgVarDesc *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if (flags & FLAG_RETAIN) retain_size += TypeCodeSize(entry->type);
}

// The same sum as GetRetainSizeIterator over the table; the debugger's retain walk set is
// collected with it, so the walks always cover exactly the region this size describes.
uint32_t GetRetainSize(void) {
    retain_size = plc_retain_collect();
    return retain_size;
}

void RemindIterator(const DbgVarDesc *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if (!(flags & FLAG_RETAIN)) return;
    uint32_t size = TypeCodeSize(entry->type);
    Remind(retain_offset, size, real);
    retain_offset += size;
}

void RetainIterator(const DbgVarDesc *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    void *visible = UnpackVar(entry, &real, &flags);
    if (!(flags & (FLAG_DEBUG | FLAG_RETAIN))) return;
    uint32_t size = TypeCodeSize(entry->type);
    // A forced output is written back after every scan, traced or not.
    if ((flags & (FLAG_DEBUG | FLAG_FORCE | FLAG_OUTPUT)) == (FLAG_DEBUG | FLAG_FORCE | FLAG_OUTPUT))
        memcpy(real, visible, size);
    if (flags & FLAG_RETAIN) plc_retain_step(real, size);
}

bool plc_retain_saving(void) { return save_image != nullptr; }

void plc_retain_step(const void *real, uint32_t size) {
    Retain(retain_offset, size, real);
    retain_offset += size;
}

void plc_retain_restore(void) {
    retain_offset = 0;
    plc_walk_table(RemindIterator);
    drop_restore_image();
}

} // extern "C"
