// retain_store_fixture.h - the retain tests' store: a seam app_kestrel with PLC_ID "0102" whose
// saves the test makes one at a time, with the seam's file-operation record and power cuts.
#pragma once

#include "debug_retain_fixture.h"

#include <string>
#include <vector>

namespace plc_test {

// The file with the M bits under PLC_ID "0102" (two identity bytes: a save makes three writes).
inline std::vector<uint8_t> id_file(uint8_t bits) {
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

} // namespace plc_test
