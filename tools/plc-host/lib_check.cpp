// lib_check.cpp - bounds checks of ELF and PE images on their bytes, with no trust in any field.
#include "lib_check.h"

#include "host_os.h"

#include <vector>

namespace host {

namespace {

// A little- or big-endian reader that says when a field lies past the end.
struct Bytes {
    const uint8_t *data;
    uint64_t size;
    bool big = false;

    // The subtraction runs after offset <= size holds, so it cannot wrap, while offset + length
    // could with a hostile or damaged field. With size 100, offset 96 takes length 4 but not 5,
    // and offset 100 takes length 0.
    bool has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    // Does no bounds check of its own: the caller must have passed the range to has() first. The
    // width is at most 8. The bytes 02 00 read as 2 in little-endian order and as 512 in
    // big-endian order.
    uint64_t get(uint64_t offset, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i++) {
            unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
            v |= uint64_t(data[offset + i]) << shift;
        }
        return v;
    }
};

std::string ends_past(const std::string &what, uint64_t end, uint64_t size) {
    return "truncated: " + what + " ends at byte " + std::to_string(end) + " of " + std::to_string(size);
}

std::string numbered(const char *what, uint64_t index) { return what + (" " + std::to_string(index)); }

// offset + length without wrapping; UINT64_MAX when it would.
uint64_t end_of(uint64_t offset, uint64_t length) { return offset > UINT64_MAX - length ? UINT64_MAX : offset + length; }

// Works outward from the identification bytes to the header, then to the tables it points at, then
// to the contents the tables describe. The range of a table is proved before an entry in it is
// read, so that order has to stay.
bool check_elf(const Bytes &b, std::string *why) {
    // The class and the byte order are single bytes, so they can be read before the byte order is
    // known.
    if (!b.has(0, 16)) return *why = "truncated: no whole ELF identification", false;
    unsigned cls = b.data[4], data = b.data[5];
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return *why = "ELF file of an unknown class or byte order", false;
    // The parameter is const and its byte order still the default, so a copy carries the order
    // found here. The multi-byte reads below must go through r, not b.
    Bytes r = b;
    r.big = data == 2;
    bool wide = cls == 2;
    uint64_t header = wide ? 64 : 52;
    if (!r.has(0, header)) return *why = "truncated: the ELF header ends at byte " + std::to_string(header) + " of " + std::to_string(r.size), false;
    unsigned type = unsigned(r.get(16, 2));
    if (type != 3) return *why = "an ELF file but not a shared library (type " + std::to_string(type) + ")", false;
    // From here on the field offsets depend on the class, because addresses and file offsets take
    // 8 bytes in a 64-bit file and 4 in a 32-bit one. The header check above already covers these
    // reads.
    uint64_t phoff = r.get(wide ? 32 : 28, wide ? 8 : 4), shoff = r.get(wide ? 40 : 32, wide ? 8 : 4);
    uint64_t phentsize = r.get(wide ? 54 : 42, 2), phnum = r.get(wide ? 56 : 44, 2);
    uint64_t shentsize = r.get(wide ? 58 : 46, 2), shnum = r.get(wide ? 60 : 48, 2);
    uint64_t ph_min = wide ? 56 : 32, sh_min = wide ? 64 : 40;
    if (phnum == 0) return *why = "an ELF file without program headers", false;
    // Larger entries are accepted, since the loop steps by phentsize. A smaller one would let the
    // field reads of the last entry run past the table checked below.
    if (phentsize < ph_min) return *why = "ELF program headers of a bad size", false;
    // Both factors are 16-bit fields, so their product stays below 2^32 and cannot overflow;
    // adding phoff could, which is why the message uses end_of.
    if (!r.has(phoff, phnum * phentsize)) return *why = ends_past("the program header table", end_of(phoff, phnum * phentsize), r.size), false;
    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t p = phoff + i * phentsize;
        uint64_t offset = r.get(p + (wide ? 8 : 4), wide ? 8 : 4);
        uint64_t filesz = r.get(p + (wide ? 32 : 16), wide ? 8 : 4);
        // A segment with no file bytes is memory to be zero-filled, so its offset is not judged.
        if (filesz && !r.has(offset, filesz)) return *why = ends_past(numbered("segment", i), end_of(offset, filesz), r.size), false;
    }
    // Loading works from the program headers, so an image without a section table passes on its
    // segments alone.
    if (shoff != 0 && shnum != 0) {
        if (shentsize < sh_min) return *why = "ELF section headers of a bad size", false;
        if (!r.has(shoff, shnum * shentsize)) return *why = ends_past("the section header table", end_of(shoff, shnum * shentsize), r.size), false;
        for (uint64_t i = 0; i < shnum; i++) {
            uint64_t s = shoff + i * shentsize;
            uint64_t kind = r.get(s + 4, 4);
            uint64_t offset = r.get(s + (wide ? 24 : 16), wide ? 8 : 4);
            uint64_t length = r.get(s + (wide ? 32 : 20), wide ? 8 : 4);
            // Kind 0 marks an unused header whose other fields mean nothing. Kind 8 reserves
            // memory without storing it, so its length may rightly exceed the file.
            if (kind != 8 /* no bits in the file */ && kind != 0 && length && !r.has(offset, length))
                return *why = ends_past(numbered("section", i), end_of(offset, length), r.size), false;
        }
    }
    return true;
}

bool check_pe(const Bytes &b, std::string *why) {
    if (!b.has(0, 64)) return *why = "truncated: no whole DOS header", false;
    // The DOS header keeps the position of the PE header at byte 60. The 24 bytes needed there are
    // the 4-byte signature and the 20-byte COFF header.
    uint64_t pe = b.get(60, 4);
    if (!b.has(pe, 24)) return *why = "truncated: the PE header ends at byte " + std::to_string(end_of(pe, 24)) + " of " + std::to_string(b.size), false;
    if (b.get(pe, 4) != 0x00004550) return *why = "an MZ file without a PE signature", false;
    uint64_t sections = b.get(pe + 6, 2), optional = b.get(pe + 20, 2), flags = b.get(pe + 22, 2);
    if (!(flags & 0x2000)) return *why = "a PE file but not a DLL", false;
    // The section table follows the optional header, whose size differs between 32-bit and 64-bit
    // images and so is taken from the file. With pe = 128 and optional = 240 the table starts at
    // 392.
    uint64_t table = pe + 24 + optional;
    if (!b.has(pe + 24, optional)) return *why = "truncated: the PE optional header ends past the file", false;
    if (!b.has(table, sections * 40)) return *why = ends_past("the section table", end_of(table, sections * 40), b.size), false;
    for (uint64_t i = 0; i < sections; i++) {
        uint64_t s = table + i * 40;
        uint64_t raw_size = b.get(s + 16, 4), raw_offset = b.get(s + 20, 4);
        // A section of uninitialized data has no raw bytes, and its raw offset is then ignored.
        if (raw_size && !b.has(raw_offset, raw_size)) return *why = ends_past(numbered("section", i), end_of(raw_offset, raw_size), b.size), false;
    }
    // A COFF symbol table (a build with debugging information) and the string table that follows
    // it end the file: a file cut inside them is truncated although its sections are whole.
    uint64_t symbols = b.get(pe + 12, 4), symbol_count = b.get(pe + 16, 4);
    if (symbols != 0) {
        // A symbol record takes 18 bytes: 10 symbols at offset 1000 put the string table at 1180.
        // The count is a 32-bit field, so the 64-bit product cannot overflow.
        uint64_t strings = symbols + symbol_count * 18;
        // The 4 extra bytes are the string table's own size field, which must be inside the file
        // before the next line reads it.
        if (!b.has(symbols, symbol_count * 18 + 4)) return *why = ends_past("the symbol table", end_of(symbols, symbol_count * 18 + 4), b.size), false;
        // This size counts its own 4 bytes, so the range checked below starts at strings and not
        // after the field.
        uint64_t string_size = b.get(strings, 4);
        if (!b.has(strings, string_size)) return *why = ends_past("the string table", end_of(strings, string_size), b.size), false;
    }
    return true;
}

} // namespace

// The size tests stand before the byte reads, so an empty file, whose pointer may be null, is
// never dereferenced.
bool check_library_image(const uint8_t *bytes, uint64_t size, std::string *why) {
    Bytes b{bytes, size};
    if (size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') return check_elf(b, why);
    if (size >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return check_pe(b, why);
    *why = size == 0 ? "an empty file" : "not a shared library (neither ELF nor PE)";
    return false;
}

bool check_library_file(const std::string &path, std::string *error) {
    constexpr uint64_t LIMIT = uint64_t(1) << 30; // far beyond any PLC library
    std::vector<uint8_t> bytes;
    std::string why;
    if (!read_regular_file(path, LIMIT, &bytes, &why) || !check_library_image(bytes.data(), bytes.size(), &why)) {
        *error = "cannot load " + path + ": " + why;
        return false;
    }
    return true;
}

} // namespace host
