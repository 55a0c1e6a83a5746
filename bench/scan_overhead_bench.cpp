// scan_overhead_bench.cpp - the runtime's cost per scan (all of __run but the program body) for
// app_kestrel and the synthetic applications, by how many entries are traced, against the old
// full-table walk kept here as the reference.
//
// Each case times, in the same run: scan (__run and FreeDebugData), body (the program body and
// FreeDebugData), publish (__publish_debug), the reference publish (the per-entry walk over the
// whole table through UnpackVar and TypeCodeSize that publishing used to be) and a scan that
// saves. Overhead = scan - body; the reference overhead = overhead - publish + reference publish.
// The summary at the end gives both, their ratio, the overhead per traced-or-retained entry and
// the overhead of a scan that saves (once a second).
#include "../tests/harness.h"
#include "../platform/plat_seam.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string.h>

using namespace plc_test;

namespace {

// One started seam copy whose scans only the benchmarks drive (an hour's tick, the clock held
// still, so no save after the first scan).
struct Plc {
    Lib lib;
    TempDir dir;
    decltype(&__run) run = PLC_FN(lib, __run);
    decltype(&__publish_debug) publish = PLC_FN(lib, __publish_debug);
    decltype(&FreeDebugData) free_data = PLC_FN(lib, FreeDebugData);
    decltype(&RegisterDebugVariable) reg = PLC_FN(lib, RegisterDebugVariable);
    decltype(&ResetDebugVariables) reset_vars = PLC_FN(lib, ResetDebugVariables);
    decltype(&UnpackVar) unpack = PLC_FN(lib, UnpackVar);
    decltype(&TypeCodeSize) type_size = PLC_FN(lib, TypeCodeSize);
    decltype(&Retain) retain = PLC_FN(lib, Retain);
    decltype(&InValidateRetainBuffer) invalidate = PLC_FN(lib, InValidateRetainBuffer);
    decltype(&ValidateRetainBuffer) validate = PLC_FN(lib, ValidateRetainBuffer);
    decltype(&TryEnterDebugSection) try_enter = PLC_FN(lib, TryEnterDebugSection);
    decltype(&LeaveDebugSection) leave = PLC_FN(lib, LeaveDebugSection);
    decltype(&InitiateDebugTransfer) transfer = PLC_FN(lib, InitiateDebugTransfer);
    decltype(&AtomicCompareExchange) cas = PLC_FN(lib, AtomicCompareExchange);
    PlcPouBody body;
    void *instance = lib.sym("RES0__INSTANCE0");
    const DbgVarDesc *table = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
    uint32_t count = PLC_VAR(lib, dbgvardsc_count);
    uint32_t retained = 0;
    uint8_t *debug_buffer = PLC_ARRAY(lib, uint8_t, debug_buffer);
    uint8_t *&cursor = PLC_VAR(lib, buffer_cursor);
    int32_t &state = PLC_VAR(lib, buffer_state);
    uint32_t &retain_offset = PLC_VAR(lib, retain_offset);
    int32_t &shutdown = PLC_VAR(lib, PLC_shutdown);

    Plc(Lib loaded, const char *body_name) : lib(loaded) {
        body = reinterpret_cast<PlcPouBody>(lib.sym(body_name));
        PLC_VAR(lib, common_ticktime__) = 3600ull * 1000000000ull;
        PLC_FN(lib, plat_seam_set_clock_ms)(1700000000000ll);
        PLC_FN(lib, plat_seam_set_monotonic_ms)(1000); // held still: only a shutdown forces a save
        PLC_FN(lib, startPLC)(0, nullptr);
        PLC_FN(lib, resumeDebug)();
        run(); // the first save after load
        free_data();
        for (uint32_t i = 0; i < count; i++) {
            void *real;
            uint8_t flags;
            unpack(&table[i], &real, &flags);
            retained += (flags & FLAG_RETAIN) != 0;
        }
    }
    ~Plc() {
        PLC_FN(lib, stopPLC)();
        lib.close();
    }

    // Traces n entries spread evenly over the table.
    void trace(uint32_t n) {
        reset_vars();
        for (uint32_t k = 0; k < n; k++) reg(uint32_t(uint64_t(k) * count / n), nullptr);
    }

    // The publishing of old: every entry through UnpackVar and TypeCodeSize, one call each.
    void reference_step(const DbgVarDesc *entry) {
        void *real = nullptr;
        uint8_t flags = 0;
        uint8_t *visible = static_cast<uint8_t *>(unpack(entry, &real, &flags));
        if (!(flags & (FLAG_DEBUG | FLAG_RETAIN))) return;
        uint32_t size = type_size(entry->type);
        if (flags & FLAG_DEBUG) {
            uint32_t traced = size;
            if (entry->type % TYPE_KIND_COUNT == TYPE_KIND_STRING)
                traced = (visible[0] > IEC_STRING_MAX ? IEC_STRING_MAX : visible[0]) + 1u;
            memcpy(cursor, visible, traced);
            cursor += traced;
            if ((flags & FLAG_FORCE) && (flags & FLAG_OUTPUT)) memcpy(real, visible, traced);
        }
        if (flags & FLAG_RETAIN) {
            retain(retain_offset, size, real);
            retain_offset += size;
        }
    }
    __attribute__((noinline)) void reference_publish() {
        retain_offset = 0;
        invalidate();
        if (try_enter()) {
            if (cas(&state, BUFFER_FREE, BUFFER_BUSY) == BUFFER_FREE) {
                cursor = debug_buffer;
                for (uint32_t i = 0; i < count; i++)
                    if (table[i].type != TYPE_CODE_SKIP) reference_step(&table[i]);
                transfer();
            }
            leave();
        }
        validate();
    }
};

struct App {
    const char *name;
    const char *body;
    bool synth;
};
const App KESTREL = {"app_kestrel", "FORLOOP_body__", false};
const App SYNTH[] = {{"app_synth1000", "SYNTH_body__", true},
                     {"app_synth10000", "SYNTH_body__", true},
                     {"app_synth100000", "SYNTH_body__", true}};

// One loaded copy per application, kept for the whole run.
Plc &plc(const App &app) {
    static std::map<std::string, std::unique_ptr<Plc>> loaded;
    std::unique_ptr<Plc> &p = loaded[app.name];
    if (!p) {
        Lib lib = app.synth ? load_fresh_file(synth_library_path(app.name, true)) : load_fresh(app.name, true);
        p = std::make_unique<Plc>(lib, app.body);
    }
    return *p;
}

enum Part { SCAN, BODY, PUBLISH, REFERENCE, SAVE_SCAN, PARTS };
const char *const PART_NAMES[PARTS] = {"scan", "body", "publish", "reference publish", "save scan"};

struct Result {
    double ns[PARTS] = {};
    uint32_t traced = 0, retained = 0, count = 0;
};
std::map<std::pair<std::string, uint32_t>, Result> results;

// Times one part; the mean per iteration goes into the summary as well.
void measure(benchmark::State &state, const App &app, uint32_t traced, Part part) {
    Plc &p = plc(app);
    if (traced > p.count) traced = p.count;
    p.trace(traced);
    p.shutdown = part == SAVE_SCAN; // a shutdown forces a save in every scan
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        switch (part) {
        case SCAN: p.run(), p.free_data(); break;
        case BODY: p.body(p.instance), p.free_data(); break;
        case PUBLISH: p.publish(), p.free_data(); break;
        case REFERENCE: p.reference_publish(), p.free_data(); break;
        case SAVE_SCAN: p.run(), p.free_data(); break;
        default: break;
        }
    }
    p.shutdown = 0;
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    Result &r = results[{app.name, traced}];
    r.ns[part] = ns / double(state.iterations());
    r.traced = traced, r.retained = p.retained, r.count = p.count;
    state.SetLabel(std::string(app.name) + ", " + std::to_string(traced) + " traced, " + PART_NAMES[part]);
    p.reset_vars();
}

void register_cases(const App &app, std::initializer_list<uint32_t> traced_counts) {
    for (uint32_t traced : traced_counts)
        for (int part = 0; part < PARTS; part++) {
            std::string name = std::string(app.name) + "/traced:" + std::to_string(traced) + "/" + PART_NAMES[part];
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { measure(s, app, traced, Part(part)); });
        }
}

void print_summary() {
    printf("\nPer-scan runtime overhead (all of __run but the program body), ns; a save scan (once a\n"
           "second) also copies the retained entries:\n");
    printf("%-16s %8s %8s %8s %10s %10s %7s %10s %11s %10s\n", "application", "entries", "traced", "retained",
           "overhead", "reference", "ratio", "ns/traced", "save scan", "ns/(t+r)");
    for (const auto &[key, r] : results) {
        double overhead = r.ns[SCAN] - r.ns[BODY];
        double reference = overhead - r.ns[PUBLISH] + r.ns[REFERENCE];
        double save = r.ns[SAVE_SCAN] - r.ns[BODY];
        printf("%-16s %8u %8u %8u %10.1f %10.1f %6.3fx %10.3f %11.1f %10.3f\n", key.first.c_str(), r.count,
               r.traced, r.retained, overhead, reference, overhead / reference,
               r.traced ? overhead / r.traced : 0.0, save, save / double(r.traced + r.retained));
    }
}

} // namespace

int main(int argc, char **argv) {
    register_cases(KESTREL, {0, 10, 60});
    register_cases(SYNTH[0], {10, 1000}); // 1000: all of them
    register_cases(SYNTH[1], {10, 1000, 10000});
    register_cases(SYNTH[2], {10, 1000, 100000});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
