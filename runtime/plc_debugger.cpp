// plc_debugger.cpp - trace buffer, publishing after each scan, forcing, and the host's debug operations.
//
// Forcing and the program body: a host thread registers a force while the body may be running,
// and a guarded write that tested the flag just before the registration would store the
// program's value after the forced one, for good. So every forced plain value is also kept in
// plc_force_values, and the scan writes those copies back into their cells each time it holds
// the debug section, before it traces: the scan never waits for the host, a registration takes
// effect at once, and every published trace shows the forced value.
#include "retain.h"

#include "../iec/iec_types.h"

#include <atomic>

namespace {

const char retain_invalid[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof retain_invalid == 38, "logged with its terminating zero");

// Whether some plain entry was registered with a forced value since the last reset. Written by
// the host and read by the scan only inside the debug section.
bool plain_forced = false;

bool is_string(uint32_t type) { return type % TYPE_KIND_COUNT == TYPE_KIND_STRING; }

// Where entry idx keeps its forced value in plc_force_values.
uint32_t force_value_offset(uint32_t idx) {
    uint32_t offset = 0;
    for (uint32_t i = 0; i < idx; i++) offset += TypeCodeSize(dbgvardsc[i].type);
    return offset;
}

// Copies between every forced plain cell and its kept value: into the cells (scan, section
// held) or from them (start, after init and restore have set them).
void force_values_copy(bool into_cells) {
    uint32_t offset = 0;
    for (uint32_t i = 0; i < dbgvardsc_count; i++) {
        const DbgVarDesc *entry = &dbgvardsc[i];
        uint32_t size = TypeCodeSize(entry->type);
        uint8_t *cell = static_cast<uint8_t *>(entry->cell);
        if (entry->type < TYPE_CODE_POINTER && (cell[size] & FLAG_FORCE)) {
            if (into_cells) memcpy(cell, plc_force_values + offset, size);
            else memcpy(plc_force_values + offset, cell, size);
        }
        offset += size;
    }
}

} // namespace

extern "C" {

uint8_t *buffer_cursor = debug_buffer;
int32_t buffer_state = BUFFER_FREE;

void DebugIterator(const DbgVarDesc *entry) {
    void *real = nullptr;
    uint8_t flags = 0;
    uint8_t *visible = static_cast<uint8_t *>(UnpackVar(entry, &real, &flags));
    if (!(flags & (FLAG_DEBUG | FLAG_RETAIN))) return;
    uint32_t size = TypeCodeSize(entry->type);
    if (flags & FLAG_DEBUG) {
        uint32_t traced = size;
        if (is_string(entry->type)) {
            // The length byte plus that many characters; a length byte above 126 is cut to the
            // 127 bytes of the value, so the copy never leaves the cell or the buffer's room.
            uint32_t length = visible[0];
            traced = (length > IEC_STRING_MAX ? IEC_STRING_MAX : length) + 1;
        }
        memcpy(buffer_cursor, visible, traced);
        buffer_cursor += traced;
        if ((flags & FLAG_FORCE) && (flags & FLAG_OUTPUT)) memcpy(real, visible, traced);
    }
    if (flags & FLAG_RETAIN) plc_retain_step(real, size);
}

void __init_debug(void) {
    buffer_cursor = debug_buffer;
    std::atomic_ref<int32_t>(buffer_state).store(BUFFER_FREE, std::memory_order_release);
    retain_offset = 0;
    InitRetain();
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
        plc_walk_table(RetainIterator);
    } else {
        if (plain_forced) force_values_copy(true);
        if (AtomicCompareExchange(&buffer_state, BUFFER_FREE, BUFFER_BUSY) != BUFFER_FREE) {
            plc_walk_table(RetainIterator); // the host still holds the last trace
        } else {
            buffer_cursor = debug_buffer;
            plc_walk_table(DebugIterator);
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
    uint8_t *cell = static_cast<uint8_t *>(entry->cell);
    uint32_t size = TypeCodeSize(entry->type);
    if (entry->type < TYPE_CODE_POINTER) {
        iec::set_flags(cell[size], force ? (FLAG_DEBUG | FLAG_FORCE) : FLAG_DEBUG);
        if (!force) return;
        memcpy(cell, force, size);
        memcpy(plc_force_values + force_value_offset(idx), force, size);
        plain_forced = true;
        return;
    }
    void *real = nullptr;
    uint8_t flags = 0;
    iec::set_flags(cell[sizeof(void *)], force ? (FLAG_DEBUG | FLAG_FORCE) : FLAG_DEBUG);
    if (!force) return;
    uint8_t *forced_copy = static_cast<uint8_t *>(UnpackVar(entry, &real, &flags));
    memcpy(forced_copy, force, size);
    if (entry->type >= TYPE_CODE_OUTPUT_POINTER) memcpy(real, force, size);
}

void ResetDebugVariables(void) {
    for (uint32_t i = 0; i < dbgvardsc_count; i++) {
        const DbgVarDesc *entry = &dbgvardsc[i];
        if (entry->type >= TYPE_CODE_VALUE_LIMIT) continue;
        uint8_t *cell = static_cast<uint8_t *>(entry->cell);
        uint32_t offset = entry->type < TYPE_CODE_POINTER ? TypeCodeSize(entry->type) : uint32_t(sizeof(void *));
        iec::clear_flags(cell[offset], FLAG_DEBUG | FLAG_FORCE);
    }
    plain_forced = false;
}

} // extern "C"
