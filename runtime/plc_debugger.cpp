// plc_debugger.cpp - trace buffer, publishing after each scan, and the host's debug operations.
#include "debugger.h"

#include "../iec/iec_types.h"

#include <atomic>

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
        if (entry->type % TYPE_KIND_COUNT == TYPE_KIND_STRING) {
            // The length byte plus that many characters, never past the 127-byte value.
            int32_t length = int8_t(visible[0]);
            traced = uint32_t(length < 0 ? 0 : length > IEC_STRING_MAX ? IEC_STRING_MAX : length) + 1;
        }
        memcpy(buffer_cursor, visible, traced);
        buffer_cursor += traced;
        if ((flags & FLAG_FORCE) && (flags & FLAG_OUTPUT)) memcpy(real, visible, traced);
    }
}

void __init_debug(void) {
    buffer_cursor = debug_buffer;
    buffer_state = BUFFER_FREE;
}

void __publish_debug(void) {
    if (!TryEnterDebugSection()) return;
    if (AtomicCompareExchange(&buffer_state, BUFFER_FREE, BUFFER_BUSY) == BUFFER_FREE) {
        buffer_cursor = debug_buffer;
        plc_walk_table(DebugIterator);
        InitiateDebugTransfer();
    }
    LeaveDebugSection();
}

void __cleanup_debug(void) {
    buffer_cursor = debug_buffer;
    InitiateDebugTransfer();
}

void __retrieve_debug(void) {}

int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    if (WaitDebugData(tick) != 0) return 1;
    *size = uint32_t(buffer_cursor - debug_buffer);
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
        cell[size] |= force ? (FLAG_DEBUG | FLAG_FORCE) : FLAG_DEBUG;
        if (force) memcpy(cell, force, size);
        return;
    }
    void *real = nullptr;
    uint8_t flags = 0;
    cell[sizeof(void *)] |= force ? (FLAG_DEBUG | FLAG_FORCE) : FLAG_DEBUG;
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
        cell[offset] &= uint8_t(~(FLAG_DEBUG | FLAG_FORCE));
    }
}

} // extern "C"
