// plc_debugger.cpp - trace buffer, publishing after each scan, forcing, and the host's debug operations.
//
// Forcing and the program body: a host thread registers a force while the body may be running,
// and a guarded write that tested the flag just before the registration would store the
// program's value after the forced one, for good. So every forced plain value is also kept in
// plc_force_values, and the scan writes those copies back into their cells each time it holds
// the debug section, before it traces: the scan never waits for the host, a registration takes
// effect at once, and every published trace shows the forced value.
//
// Publishing visits only the traced entries, the retained ones (in a scan that saves) and the
// output references (debugger.h), merged in index order, so its cost follows what is traced and
// retained, not the size of the table.
#include "retain.h"

#include <atomic>

#define PLC_INLINE inline __attribute__((always_inline))

namespace {

const char retain_invalid[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof retain_invalid == 38, "logged with its terminating zero");

// Whether some plain entry was registered with a forced value since the last reset. Written by
// the host and read by the scan only inside the debug section.
bool plain_forced = false;

// Entries in plc_traced_set (host, under the debug section), and in plc_retained_set and
// plc_output_set (collection at a start, before the scan thread runs); the retained region's size.
uint32_t traced_count = 0;
uint32_t retained_count = 0;
uint32_t output_count = 0;
uint32_t retained_bytes = 0;

// Where each entry's value sits in a trace of the whole table, for its kept forced value: worked
// out by the first registration or start (host threads), before any forced value is kept.
bool value_offsets_ready = false;
void value_offsets_init() {
    if (value_offsets_ready) return;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < dbgvardsc_count; i++) {
        plc_value_offset[i] = offset;
        offset += TypeCodeSize(dbgvardsc[i].type);
    }
    value_offsets_ready = true;
}

// One entry as the walks see it: UnpackVar without the call.
struct view {
    uint8_t *visible, *real;
    uint8_t flags;
    const plc_cell_layout *layout;
};

PLC_INLINE view unpack(const DbgVarDesc &entry) {
    const plc_cell_layout &layout = plc_layouts.code[entry.type];
    uint8_t *cell = static_cast<uint8_t *>(entry.cell);
    view v{cell, cell, iec::load_flags(cell[layout.flags_offset]), &layout};
    if (layout.family != PLC_FAMILY_PLAIN) {
        memcpy(&v.real, cell, sizeof v.real);
        v.visible = (v.flags & FLAG_FORCE) ? cell + layout.forced_offset : v.real;
        if (layout.family == PLC_FAMILY_OUTPUT) v.flags |= FLAG_OUTPUT;
    }
    return v;
}

// The common value sizes as fixed copies; a string's traced length varies.
PLC_INLINE void copy_value(uint8_t *to, const uint8_t *from, uint32_t n) {
    switch (n) {
    case 1: *to = *from; break;
    case 2: memcpy(to, from, 2); break;
    case 4: memcpy(to, from, 4); break;
    case 8: memcpy(to, from, 8); break;
    default: memcpy(to, from, n);
    }
}

// The trace walk's step (DebugIterator) for an entry with a value code, cursor given; the retain
// step only while a save is being built (saving).
PLC_INLINE uint8_t *trace_step(const DbgVarDesc &entry, uint8_t *cursor, bool saving) {
    view v = unpack(entry);
    if (!(v.flags & (FLAG_DEBUG | FLAG_RETAIN))) return cursor;
    uint32_t size = v.layout->size;
    if (v.flags & FLAG_DEBUG) {
        uint32_t traced = size;
        if (v.layout->string) {
            // The length byte plus that many characters; a length byte above 126 is cut to the
            // 127 bytes of the value, so the copy never leaves the cell or the buffer's room.
            uint32_t length = v.visible[0];
            traced = (length > IEC_STRING_MAX ? IEC_STRING_MAX : length) + 1;
        }
        copy_value(cursor, v.visible, traced);
        cursor += traced;
        if ((v.flags & FLAG_FORCE) && (v.flags & FLAG_OUTPUT)) memcpy(v.real, v.visible, traced);
    }
    if (saving && (v.flags & FLAG_RETAIN)) plc_retain_step(v.real, size);
    return cursor;
}

// The retain-only walk's step (RetainIterator) for an entry with a value code.
PLC_INLINE void retain_step(const DbgVarDesc &entry, bool saving) {
    view v = unpack(entry);
    if (!(v.flags & (FLAG_DEBUG | FLAG_RETAIN))) return;
    uint32_t size = v.layout->size;
    // A forced output is written back after every scan, traced or not.
    if ((v.flags & (FLAG_DEBUG | FLAG_FORCE | FLAG_OUTPUT)) == (FLAG_DEBUG | FLAG_FORCE | FLAG_OUTPUT))
        memcpy(v.real, v.visible, size);
    if (saving && (v.flags & FLAG_RETAIN)) plc_retain_step(v.real, size);
}

// Two sets merged in index order, each entry once: step(entry) for every index of either. An
// index out of order (only a host that changed the traced set outside the debug section could
// leave one) is passed over, so no entry is visited twice and the trace buffer's room suffices.
template <class Step>
PLC_INLINE void merged_walk(const uint32_t *a, uint32_t a_count, const uint32_t *b, uint32_t b_count, Step step) {
    const uint32_t count = dbgvardsc_count;
    const uint32_t *a_end = a + (a_count < count ? a_count : count), *b_end = b + b_count;
    uint32_t next = 0; // the lowest index the walk may still visit
    for (;;) {
        uint32_t x = a < a_end ? *a : UINT32_MAX, y = b < b_end ? *b : UINT32_MAX;
        uint32_t idx = x < y ? x : y;
        if (idx == UINT32_MAX) break;
        a += x == idx;
        b += y == idx;
        if (idx < next || idx >= count) continue;
        next = idx + 1;
        step(dbgvardsc[idx]);
    }
}

// Retain steps are taken only when a save is being built; otherwise they would copy nothing, and
// retain_offset just moves past the region, as their steps would have moved it.
bool retain_steps_due() {
    bool saving = plc_retain_saving();
    if (!saving) retain_offset += retained_bytes;
    return saving;
}

// The trace walk: the traced entries and, in a save, the retained ones.
void trace_walk() {
    const bool saving = retain_steps_due();
    uint8_t *cursor = debug_buffer;
    merged_walk(plc_traced_set, traced_count, plc_retained_set, saving ? retained_count : 0,
                [&](const DbgVarDesc &entry) { cursor = trace_step(entry, cursor, saving); });
    // A host may read the size of an earlier trace at stop: the cursor is shared (see cleanup).
    std::atomic_ref<uint8_t *>(buffer_cursor).store(cursor, std::memory_order_relaxed);
}

// The retain-only walk: the output references and, in a save, the retained entries.
void retain_only_walk() {
    const bool saving = retain_steps_due();
    merged_walk(plc_output_set, output_count, plc_retained_set, saving ? retained_count : 0,
                [&](const DbgVarDesc &entry) { retain_step(entry, saving); });
}

// Copies between every forced plain traced cell and its kept value: into the cells (scan,
// section held) or from them (start, after init and restore have set them).
void force_values_copy(bool into_cells) {
    for (uint32_t i = 0; i < traced_count; i++) {
        uint32_t idx = plc_traced_set[i];
        const DbgVarDesc &entry = dbgvardsc[idx];
        if (entry.type >= TYPE_CODE_POINTER) continue;
        uint32_t size = plc_layouts.code[entry.type].size;
        uint8_t *cell = static_cast<uint8_t *>(entry.cell);
        if (!(iec::load_flags(cell[size]) & FLAG_FORCE)) continue;
        if (into_cells) memcpy(cell, plc_force_values + plc_value_offset[idx], size);
        else memcpy(plc_force_values + plc_value_offset[idx], cell, size);
    }
}

// Adds an entry to the traced set, keeping index order; a registered entry stays once.
void traced_insert(uint32_t idx) {
    uint32_t low = 0, high = traced_count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (plc_traced_set[mid] < idx) low = mid + 1;
        else high = mid;
    }
    if (low < traced_count && plc_traced_set[low] == idx) return;
    memmove(plc_traced_set + low + 1, plc_traced_set + low, (traced_count - low) * sizeof(uint32_t));
    plc_traced_set[low] = idx;
    traced_count++;
}

// The flags of an entry with a value code.
uint8_t entry_flags(const DbgVarDesc &entry) {
    return iec::load_flags(static_cast<uint8_t *>(entry.cell)[plc_layouts.code[entry.type].flags_offset]);
}

// The traced set as the flags say at a start: a cell may keep FLAG_DEBUG from an earlier start.
void traced_collect() {
    traced_count = 0;
    for (uint32_t i = 0; i < dbgvardsc_count; i++)
        if (dbgvardsc[i].type < TYPE_CODE_VALUE_LIMIT && (entry_flags(dbgvardsc[i]) & FLAG_DEBUG))
            plc_traced_set[traced_count++] = i;
}

} // namespace

extern "C" {

uint8_t *buffer_cursor = debug_buffer;
int32_t buffer_state = BUFFER_FREE;

uint32_t plc_retain_collect(void) {
    retained_count = output_count = retained_bytes = 0;
    for (uint32_t i = 0; i < dbgvardsc_count; i++) {
        const DbgVarDesc &entry = dbgvardsc[i];
        if (entry.type >= TYPE_CODE_VALUE_LIMIT) continue;
        if (entry.type >= TYPE_CODE_OUTPUT_POINTER) plc_output_set[output_count++] = i;
        if (!(entry_flags(entry) & FLAG_RETAIN)) continue;
        plc_retained_set[retained_count++] = i;
        retained_bytes += plc_layouts.code[entry.type].size;
    }
    return retained_bytes;
}

void DebugIterator(const DbgVarDesc *entry) {
    if (entry->type >= TYPE_CODE_VALUE_LIMIT) return;
    buffer_cursor = trace_step(*entry, buffer_cursor, true);
}

void __init_debug(void) {
    buffer_cursor = debug_buffer;
    std::atomic_ref<int32_t>(buffer_state).store(BUFFER_FREE, std::memory_order_release);
    retain_offset = 0;
    value_offsets_init();
    traced_collect();
    InitRetain(); // collects the retain walk set with the retained region's size
    if (CheckRetainBuffer()) plc_retain_restore();
    else LogMessage(1, retain_invalid, sizeof retain_invalid);
    retain_offset = 0;
    // A cell still forced from before this start keeps what init and the restore gave it.
    force_values_copy(false);
}

void __publish_debug(void) {
    retain_offset = 0;
    InValidateRetainBuffer();
    if (!TryEnterDebugSection()) {
        retain_only_walk();
    } else {
        if (plain_forced) force_values_copy(true);
        if (AtomicCompareExchange(&buffer_state, BUFFER_FREE, BUFFER_BUSY) != BUFFER_FREE) {
            retain_only_walk(); // the host still holds the last trace
        } else {
            trace_walk();
            InitiateDebugTransfer();
        }
        LeaveDebugSection();
    }
    ValidateRetainBuffer();
}

void __cleanup_debug(void) {
    // A host may still be reading the size of the last trace: the cursor is shared here.
    std::atomic_ref<uint8_t *>(buffer_cursor).store(debug_buffer, std::memory_order_relaxed);
    InitiateDebugTransfer(); // a host waiting in GetDebugData wakes with a trace of size 0
    CleanupRetain();
}

void __retrieve_debug(void) {}

int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    if (!tick || !size || !buffer) return 1; // no wait: a published trace stays for a valid call
    if (WaitDebugData(tick) != 0) return 1;
    *size = uint32_t(std::atomic_ref<uint8_t *>(buffer_cursor).load(std::memory_order_relaxed) - debug_buffer);
    *buffer = debug_buffer;
    return 0;
}

int32_t FreeDebugData(void) { return AtomicCompareExchange(&buffer_state, BUFFER_BUSY, BUFFER_FREE); }

void RegisterDebugVariable(uint32_t idx, void *force) {
    if (idx >= dbgvardsc_count) return;
    const DbgVarDesc *entry = &dbgvardsc[idx];
    if (entry->type >= TYPE_CODE_VALUE_LIMIT) return;
    const plc_cell_layout &layout = plc_layouts.code[entry->type];
    uint8_t *cell = static_cast<uint8_t *>(entry->cell);
    value_offsets_init();
    traced_insert(idx);
    iec::set_flags(cell[layout.flags_offset], force ? (FLAG_DEBUG | FLAG_FORCE) : FLAG_DEBUG);
    if (!force) return;
    if (layout.family == PLC_FAMILY_PLAIN) {
        memcpy(cell, force, layout.size);
        memcpy(plc_force_values + plc_value_offset[idx], force, layout.size);
        plain_forced = true;
        return;
    }
    void *real;
    memcpy(&real, cell, sizeof real);
    memcpy(cell + layout.forced_offset, force, layout.size);
    if (layout.family == PLC_FAMILY_OUTPUT) memcpy(real, force, layout.size);
}

void ResetDebugVariables(void) {
    for (uint32_t i = 0; i < dbgvardsc_count; i++) {
        const DbgVarDesc *entry = &dbgvardsc[i];
        if (entry->type >= TYPE_CODE_VALUE_LIMIT) continue;
        uint8_t *cell = static_cast<uint8_t *>(entry->cell);
        iec::clear_flags(cell[plc_layouts.code[entry->type].flags_offset], FLAG_DEBUG | FLAG_FORCE);
    }
    traced_count = 0;
    plain_forced = false;
}

} // extern "C"
