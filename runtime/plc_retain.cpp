// plc_retain.cpp - retain store: the file with its identity and CRC-32, the save schedule, the walks.
//
// File layout, little-endian: data size (4), identity length n (4), n identity bytes, the retained
// values in table order, CRC-32 of everything before it (4). A save renames the current file to
// the backup first, so a save that dies half-way leaves the previous one intact.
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
uint32_t crc_register(uint32_t reg, const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) reg = crc32_table.entry[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

void le32_put(uint8_t *b, uint32_t v) {
    b[0] = uint8_t(v), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v >> 16), b[3] = uint8_t(v >> 24);
}

uint32_t le32_get(const uint8_t *b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool read_le32(FILE *stream, uint32_t *v) {
    uint8_t b[4];
    if (fread(b, 1, 4, stream) != 4) return false;
    *v = le32_get(b);
    return true;
}

void write_le32(FILE *stream, uint32_t v) {
    uint8_t b[4];
    le32_put(b, v);
    fwrite(b, 1, 4, stream);
}

// Set when this start could not allocate its identity bytes: without them no file can be
// checked or written, so the store neither restores nor saves and leaves both files alone.
bool identity_missing = false;

} // namespace

extern "C" {

void plc_retain_unload(void) { plat_free(retain_info.hash); }

RetainInfo retain_info = {0, 0, nullptr, 0, 0};
FILE *retain_buffer = nullptr;
uint32_t retain_crc = 0;
const char rb_file[] = "retain_buffer_file";
const char rb_file_bckp[] = "retain_buffer_file.bak";
uint32_t retain_size = 0;
uint32_t retain_offset = 0;

uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t crc) {
    return ~crc_register(~crc, static_cast<const uint8_t *>(data), length);
}

void InitRetain(void) {
    retain_info.data_size = GetRetainSize();
    plat_free(retain_info.hash); // a start that was never cleaned up
    const char *id = PLC_ID;
    uint32_t n = id ? uint32_t(strlen(id) / 2) : 0;
    uint8_t *hash = static_cast<uint8_t *>(plat_alloc(n));
    identity_missing = hash == nullptr && n > 0; // an empty identity needs no bytes
    if (identity_missing) n = 0;
    for (uint32_t i = 0; i < n; i++) {
        unsigned int byte = 0; // a pair that is not hexadecimal leaves 0
        sscanf(id + 2 * i, "%02X", &byte);
        hash[i] = uint8_t(byte);
    }
    retain_info.hash = hash;
    retain_info.hash_size = n;
    retain_info.header_offset = n + 8;
    uint8_t head[8];
    le32_put(head, retain_info.data_size);
    le32_put(head + 4, n);
    retain_info.header_crc = GenerateCRC32Sum(hash, n, GenerateCRC32Sum(head, 8, 0));
}

int32_t CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    if (retain_info.data_size == 0) return 1;
    if (identity_missing) return 0;
    if (CheckRetainFile(rb_file)) return 1;
    if (!CheckRetainFile(rb_file_bckp)) return 0;
    // Restoring from the backup: the broken current file goes, so that the next save does not
    // rename it over the only good copy (a crash in that save would then leave nothing usable).
    remove(rb_file);
    return 1;
}

int32_t CheckRetainFile(const char *file) {
    retain_buffer = fopen(file, "rb");
    if (!retain_buffer) return 0;
    if (CheckFileCRC(retain_buffer) && CheckFilehash()) return 1;
    fclose(retain_buffer);
    retain_buffer = nullptr;
    return 0;
}

int32_t CheckFileCRC(FILE *stream) {
    uint32_t reg = 0xFFFFFFFFu, bytes = 0;
    uint8_t b;
    while (fread(&b, 1, 1, stream) == 1) {
        reg = crc_register(reg, &b, 1);
        bytes++;
    }
    if (ferror(stream) || bytes == 0) return 0;
    return ~reg == CRC_RESIDUE ? 1 : 0;
}

int32_t CheckFilehash(void) {
    rewind(retain_buffer);
    uint32_t data_size, hash_size;
    // A file sized for another set of retained variables would put its bytes into the wrong ones.
    if (!read_le32(retain_buffer, &data_size) || data_size != retain_info.data_size) return 0;
    if (!read_le32(retain_buffer, &hash_size) || hash_size != retain_info.hash_size) return 0;
    for (uint32_t i = 0; i < hash_size; i++) {
        uint8_t b;
        if (fread(&b, 1, 1, retain_buffer) != 1 || b != retain_info.hash[i]) return 0;
    }
    return 1;
}

void Remind(uint32_t offset, uint32_t count, void *dest) {
    if (!retain_buffer) return;
    fseek(retain_buffer, long(retain_info.header_offset) + long(offset), SEEK_SET);
    size_t got = fread(dest, 1, count, retain_buffer);
    (void)got; // a short read leaves the rest of the value as init made it
}

int32_t RetainSaveNeeded(void) {
    static IecTimespec last_save = {0, 0};
    if (retain_info.data_size == 0 || identity_missing) return 0;
    IecTimespec now;
    PLC_GetTime(&now);
    int32_t s = int32_t(uint32_t(now.tv_sec) - uint32_t(last_save.tv_sec));
    int32_t n = int32_t(uint32_t(now.tv_nsec) - uint32_t(last_save.tv_nsec));
    if (n < -1000000000 || (s > 0 && n < 0)) s -= 1, n += 1000000000;
    if (n > 1000000000 || (s < 0 && n > 0)) s += 1, n -= 1000000000;
    double elapsed = double(s) + double(n) * 1e-9;
    if (elapsed > 1.0 || ForceSaveRetainReq()) {
        last_save = now;
        return 1;
    }
    return 0;
}

void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) return;
    plat_file_replace(rb_file, rb_file_bckp); // a missing current file is no error
    retain_crc = retain_info.header_crc;
    retain_buffer = fopen(rb_file, "wb+");
    if (!retain_buffer) {
        fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    write_le32(retain_buffer, retain_info.data_size);
    write_le32(retain_buffer, retain_info.hash_size);
    if (retain_info.hash_size) fwrite(retain_info.hash, 1, retain_info.hash_size, retain_buffer);
}

void Retain(uint32_t offset, uint32_t count, const void *source) {
    if (!retain_buffer) return;
    retain_crc = GenerateCRC32Sum(source, count, retain_crc);
    fseek(retain_buffer, long(retain_info.header_offset) + long(offset), SEEK_SET);
    fwrite(source, 1, count, retain_buffer);
}

void ValidateRetainBuffer(void) {
    if (!retain_buffer) return;
    fseek(retain_buffer, 0, SEEK_END);
    write_le32(retain_buffer, retain_crc);
    fflush(retain_buffer);
    fclose(retain_buffer);
    retain_buffer = nullptr;
}

void CleanupRetain(void) {
    plat_free(retain_info.hash);
    retain_info.hash = nullptr;
}

// ---- Retain iteration: retained real values in table order, TypeCodeSize bytes each --------

void GetRetainSizeIterator(const DbgVarDesc *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if (flags & FLAG_RETAIN) retain_size += TypeCodeSize(entry->type);
}

uint32_t GetRetainSize(void) {
    retain_size = 0;
    plc_walk_table(GetRetainSizeIterator);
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

void plc_retain_step(const void *real, uint32_t size) {
    Retain(retain_offset, size, real);
    retain_offset += size;
}

void plc_retain_restore(void) {
    retain_offset = 0;
    plc_walk_table(RemindIterator);
    if (retain_buffer) {
        fclose(retain_buffer);
        retain_buffer = nullptr;
    }
}

} // extern "C"
