// program_harness.h - drives one deliverable's program scan by scan and reaches its cells by name.
//
// A ProgramRun loads a fresh copy of a deliverable inside a fresh working directory (the retain
// files land there), runs __init, and then one __run per step() with __CURRENT_TIME exactly 20 ms
// after the previous sample. The scan thread is never started, so nothing else runs scans.
#pragma once

#include "harness.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace plc_test {

constexpr int32_t kScanNs = 20000000;

// A cell's visible value, widened: BOOL, 8-bit and INT values in `v`, TIME as {v, ns}.
struct CellValue {
    int32_t v = 0;
    int32_t ns = 0;
    bool operator==(const CellValue &) const = default;
};

inline void PrintTo(const CellValue &c, std::ostream *os) { *os << "{" << c.v << ", " << c.ns << "}"; }

inline CellValue time_ms(int32_t ms) { return {ms / 1000, (ms % 1000) * 1000000}; }

// Reads the value of a plain table entry of one of the four kinds the programs use.
inline CellValue read_cell(const DbgVarDesc &d) {
    const uint8_t *p = static_cast<const uint8_t *>(d.cell);
    CellValue out;
    switch (d.type) {
    case 15: out.v = p[0]; break;
    case 2: out.v = int8_t(p[0]); break;
    case 3: { int16_t x; memcpy(&x, p, 2); out.v = x; break; }
    case 10: { IecTimespec t; memcpy(&t, p, 8); out.v = t.tv_sec; out.ns = t.tv_nsec; break; }
    default: ADD_FAILURE() << "unexpected type code " << d.type; break;
    }
    return out;
}

inline void write_cell(const DbgVarDesc &d, CellValue value) {
    uint8_t *p = static_cast<uint8_t *>(d.cell);
    switch (d.type) {
    case 15: p[0] = uint8_t(value.v); break;
    case 2: p[0] = uint8_t(int8_t(value.v)); break;
    case 3: { int16_t x = int16_t(value.v); memcpy(p, &x, 2); break; }
    case 10: { IecTimespec t{value.v, value.ns}; memcpy(p, &t, 8); break; }
    default: ADD_FAILURE() << "unexpected type code " << d.type; break;
    }
}

// Value bytes of the kinds the programs use; the flags byte follows the value.
inline uint32_t value_bytes(uint32_t type) { return type == 10 ? 8 : type == 3 ? 2 : 1; }

inline uint8_t &cell_flags(const DbgVarDesc &d) { return static_cast<uint8_t *>(d.cell)[value_bytes(d.type)]; }

struct ProgramRun {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>(); // first made, last removed
    Lib lib;
    const DbgVarDesc *desc = nullptr;
    const DbgVarInfo *info = nullptr;
    uint32_t count = 0;
    IecTimespec next_sample{1000, 900000000}; // the first steps carry into the seconds
    int scans = 0;                            // __run calls since the latest boot
    bool booted = false;

    explicit ProgramRun(const char *name, int mode = RTLD_NOW | RTLD_LOCAL) {
        lib = load_fresh(name, false, mode);
        if (!lib.handle) return;
        desc = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
        info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
        count = PLC_VAR(lib, dbgvardsc_count);
    }
    ~ProgramRun() {
        if (booted) PLC_FN(lib, __cleanup)();
        lib.close();
    }
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    // The start-up path of startPLC without its timer and thread: configuration init, then the
    // debugger's (which restores retained values) and the Python bridge's.
    void boot() {
        ASSERT_EQ(PLC_FN(lib, __init)(0, nullptr), 0);
        booted = true;
        scans = 0;
    }
    // A stop and a new start of the same loaded library.
    void restart() {
        PLC_FN(lib, __cleanup)();
        booted = false;
        boot();
    }
    // One scan, sampled 20 ms after the previous one.
    void step() {
        PLC_VAR(lib, __CURRENT_TIME) = next_sample;
        next_sample.tv_nsec += kScanNs;
        if (next_sample.tv_nsec >= 1000000000) {
            next_sample.tv_nsec -= 1000000000;
            next_sample.tv_sec += 1;
        }
        PLC_FN(lib, __run)();
        scans++;
    }
    void steps(int n) {
        for (int i = 0; i < n; i++) step();
    }

    int index(const char *name) const {
        int i = var_index(lib, name);
        EXPECT_GE(i, 0) << "no variable " << name;
        return i;
    }
    const DbgVarDesc &entry(const char *name) const { return desc[index(name)]; }
    CellValue value(const char *name) const { return read_cell(entry(name)); }
    int32_t get(const char *name) const { return value(name).v; }
    uint8_t flags(const char *name) const { return cell_flags(entry(name)); }

    // Forcing as the debugger does it: the value, then FLAG_FORCE (generated code skips writes).
    void force(const char *name, CellValue v) {
        const DbgVarDesc &d = entry(name);
        write_cell(d, v);
        cell_flags(d) |= FLAG_FORCE;
    }
    void force(const char *name, int32_t v) { force(name, CellValue{v, 0}); }
    // Through the exported registration (it takes no lock, so it works without a started PLC).
    void register_force(const char *name, CellValue v) {
        uint8_t bytes[8];
        const DbgVarDesc &d = entry(name);
        DbgVarDesc tmp{bytes, d.type};
        write_cell(tmp, v);
        PLC_FN(lib, RegisterDebugVariable)(uint32_t(index(name)), bytes);
    }
    void unforce(const char *name) { cell_flags(entry(name)) &= uint8_t(~FLAG_FORCE); }
};

// ---- Timelines: what the host sees scan by scan ------------------------------------------------

// From scan `scan` on (0: right after init), `var` holds `value` until a later change of it.
struct Change {
    int scan;
    const char *var;
    int32_t value;
};
// After a step whose timer ends in scan `done`, in a program whose networks run in signal order
// (app_kestrel, app_plover): the step closes a scan later, then the next step starts or, after the
// last one, the run ends.
inline void expect_step_end(std::vector<Change> &c, int done, bool last) {
    c.insert(c.end(), {{done + 1, "STEP_DONE", 0}, {done + 1, "STEP_TIMING", 0}, {done + 1, "STEP_TIMER.PHASE", 0}});
    if (!last)
        c.insert(c.end(), {{done + 1, "NEXT_STEP", 1}, {done + 2, "NEXT_STEP", 0}, {done + 2, "STEP_TIMING", 1},
                           {done + 2, "STEP_TIMER.PHASE", 1}});
    else
        c.insert(c.end(), {{done + 1, "LOOP_END", 1}, {done + 2, "LOOP_ACTIVE", 0}, {done + 2, "LOOP_END", 0}});
}

// Before scan `scan` runs: force `var` to `value` (op 'F'), or remove its force (op 'U').
struct Input {
    int scan;
    const char *var;
    int32_t value;
    char op = 'F';
};

// Runs scans 1..last from a fresh boot, applying the inputs, and checks after every scan that
// each watched variable holds the value its latest change (or 0) gives. TIME values are in ms.
inline void check_timeline(const char *deliverable, const std::vector<const char *> &watched,
                           const std::vector<Input> &inputs, const std::vector<Change> &changes, int last) {
    ProgramRun run(deliverable);
    ASSERT_NE(run.lib.handle, nullptr);
    run.boot();
    auto expected = [&](const char *var, int scan) {
        int32_t v = 0;
        int at = -1;
        for (const Change &c : changes)
            if (strcmp(c.var, var) == 0 && c.scan <= scan && c.scan >= at) at = c.scan, v = c.value;
        return v;
    };
    for (const Change &c : changes) {
        bool known = false;
        for (const char *w : watched) known = known || strcmp(w, c.var) == 0;
        ASSERT_TRUE(known) << c.var << " is not watched";
    }
    for (int scan = 0; scan <= last; scan++) {
        if (scan > 0) {
            for (const Input &in : inputs) {
                if (in.scan != scan) continue;
                if (in.op == 'U') {
                    run.unforce(in.var);
                } else {
                    int type = run.entry(in.var).type;
                    run.force(in.var, type == 10 ? time_ms(in.value) : CellValue{in.value, 0});
                }
            }
            run.step();
        }
        for (const char *w : watched) {
            CellValue got = run.value(w);
            int32_t want = expected(w, scan);
            CellValue want_cell = run.entry(w).type == 10 ? time_ms(want) : CellValue{want, 0};
            ASSERT_EQ(got, want_cell) << w << " after scan " << scan << " (wanted " << want << ", got "
                                      << got.v << "." << got.ns << ")";
        }
    }
}

// One row of a program's table of cases: what the host does and what it must see, scan by scan.
struct Case {
    std::string name;
    std::vector<Input> inputs;
    std::vector<Change> changes;
    int last; // the last scan checked
};
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Forces `input` to each {scan, value} of `pattern`; a program that copies the input into `copy`
// in the same scan shows it there from that scan on.
inline void drive(Case &c, const char *input, const char *copy, std::initializer_list<std::pair<int, int>> pattern) {
    for (auto [scan, value] : pattern) {
        c.inputs.push_back({scan, input, value});
        if (copy) c.changes.push_back({scan, copy, value});
    }
}
inline void expect(Case &c, const std::vector<Change> &more) { c.changes.insert(c.changes.end(), more.begin(), more.end()); }

} // namespace plc_test
