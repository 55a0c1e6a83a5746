// plc_retain_writer.cpp - the retain writer thread: takes the newest image from the scan and puts
// it on disk in an order that survives failed writes, crashes and power loss; the save status.
//
// Why one of the two names always holds a complete, synced save (once a first save exists):
// a save writes its file under a third name, retain_buffer_file.tmp, checks every write, syncs
// the file and closes it; a failure up to there removes the temporary file and leaves both names
// as they were. Only a synced file is ever given one of the two names, and a rename is atomic: a
// name refers to the old file or to the new one, also after a crash or a power cut. Then
//   1. retain_buffer_file -> retain_buffer_file.bak, only when the current name holds a valid
//      save (a broken current file must never replace the backup, which is then the good copy);
//   2. retain_buffer_file.tmp -> retain_buffer_file;
//   3. sync of the directory, which puts both renames on the device.
// Before 1 the current name holds the latest save (or, when 1 is skipped, the backup name holds
// the only good one, which 2 leaves alone). Between 1 and 2 the backup name holds it. After 2 the
// current name holds the new save and the backup name the one before. A power cut before 3 keeps
// any of the renames or none: with none the names are those of the last directory sync, which
// hold a save by the same argument; with 1 alone the backup name holds what the current name
// held; with 2 (alone or after 1) the current name holds the new synced file. So every state that
// a crash or a power cut can leave has a complete synced save under one of the two names.
//
// The handover: three image slots, one the scan fills, one the writer writes, and one in the
// mailbox with a flag saying whether it is newer than what the writer has. Both sides swap their
// slot with the mailbox in one atomic exchange; the scan never waits, never allocates, and an
// image handed over while the writer is busy replaces the one still waiting (the newest wins).
// The writer finds a new image at its next look at the mailbox (see WRITER_POLL_MS).
#include "retain.h"

#include "../platform/plat.h"

#include <atomic>
#include <stdio.h>

namespace {

const char rb_temp[] = "retain_buffer_file.tmp";

constexpr uint32_t SLOT_MASK = 3u, FRESH = 4u; // mailbox word: slot index and "newer" flag

// The scan never wakes the writer: waking a sleeping thread costs the waker several microseconds
// (more in a virtual machine), more than the whole rest of a save scan. The writer looks at the
// mailbox this often instead, which delays a save by at most that much; the stop wakes it at once.
constexpr int32_t WRITER_POLL_MS = 5;

std::atomic<uint32_t> mailbox{2};
uint32_t scan_slot = 0;   // owned by the scan thread
uint32_t writer_slot = 1; // owned by whoever writes (the writer thread, or the stop without it)

plat_handle writer_thread = nullptr;
plat_handle writer_wake = nullptr;
std::atomic<bool> writer_stopping{false};
plat_handle writer_ready = nullptr; // signalled by the thread once it runs (control thread only)
bool writer_made = false; // the thread of this start exists (control thread only)

// Writer-side state; set by the control thread before the first handover of a start.
bool current_valid = false;
bool failing = false; // in a run of failed saves: only its first one is logged

// The status under a sequence count: odd while it changes. Written by one thread at a time (the
// control thread at a start, then the writer), read by any host thread, which never waits.
std::atomic<uint32_t> status_seq{0};
PlcRetainStatus status = {PLC_RETAIN_FROM_DEFAULTS, PLC_RETAIN_FILE_NOT_CHECKED, PLC_RETAIN_FILE_NOT_CHECKED,
                          -1, 0, 0, 0, 0};
constexpr int STATUS_WORDS = sizeof(PlcRetainStatus) / sizeof(int32_t);
static_assert(sizeof(PlcRetainStatus) == 32, "eight words");

int32_t &status_word(PlcRetainStatus *st, int i) { return reinterpret_cast<int32_t *>(st)[i]; }

void status_publish(const PlcRetainStatus &next) {
    uint32_t seq = status_seq.load(std::memory_order_relaxed);
    status_seq.store(seq + 1, std::memory_order_relaxed);
    PlcRetainStatus copy = next;
    // Release stores: a reader that sees any new word also sees the odd count before it.
    for (int i = 0; i < STATUS_WORDS; i++)
        std::atomic_ref<int32_t>(status_word(&status, i)).store(status_word(&copy, i), std::memory_order_release);
    status_seq.store(seq + 2, std::memory_order_release);
}

// The writer's own copy of the status it publishes (only one thread changes it at a time).
PlcRetainStatus status_now = status;

uint8_t *slot_image(uint32_t slot) { return plc_retain_images + size_t(slot) * (debug_buffer_size + 4); }

void le32_put(uint8_t *b, uint32_t v) {
    b[0] = uint8_t(v), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v >> 16), b[3] = uint8_t(v >> 24);
}

// The steps of a save, for the failure message. ORDER save_step
enum save_step { STEP_CREATE, STEP_WRITE, STEP_SYNC, STEP_CLOSE, STEP_TO_BACKUP, STEP_RENAME, STEP_DIR_SYNC };
constexpr const char *step_name[] = {"create", "write", "sync", "close", "rename to backup", "rename",
                                     "directory sync"};

// One save of image (data and trailer): 0, or the error of the step left in *step.
int32_t save_file(const uint8_t *image, save_step *step) {
    uint8_t head[8];
    le32_put(head, retain_info.data_size);
    le32_put(head + 4, retain_info.hash_size);
    *step = STEP_CREATE;
    plat_handle file = plat_file_create(rb_temp);
    if (!file) return plat_last_error();
    *step = STEP_WRITE;
    int32_t err = plat_file_write(file, head, 8);
    if (!err && retain_info.hash_size) err = plat_file_write(file, retain_info.hash, retain_info.hash_size);
    if (!err) err = plat_file_write(file, image, retain_info.data_size + 4);
    if (!err) *step = STEP_SYNC, err = plat_file_sync(file);
    int32_t closed = plat_file_close(file);
    if (!err && closed) *step = STEP_CLOSE, err = closed;
    if (!err && current_valid) {
        *step = STEP_TO_BACKUP;
        err = plat_file_replace(rb_file, rb_file_bckp);
        if (!err || plat_error_missing(err)) current_valid = false, err = 0; // gone: nothing to keep
    }
    if (!err) {
        *step = STEP_RENAME;
        err = plat_file_replace(rb_temp, rb_file);
        if (!err) current_valid = true;
    }
    if (err) {
        plat_file_remove(rb_temp);
        return err;
    }
    *step = STEP_DIR_SYNC;
    return plat_dir_sync(rb_file);
}

void log_text(const char *text, uint32_t size) { LogMessage(1, text, size); }

// Saves one image and reports: the level-1 messages at a change of outcome, then the counts (so
// a host that sees a save counted also finds its message).
void save_and_report(const uint8_t *image) {
    save_step step = STEP_CREATE;
    int32_t err = save_file(image, &step);
    if (err && !failing) {
        if (step == STEP_CREATE) fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        char cause[160], text[256];
        plat_error_text(err, cause, sizeof cause);
        int n = snprintf(text, sizeof text, "RETAIN save failed (%s): %s", step_name[step], cause);
        log_text(text, uint32_t(n < int(sizeof text) ? n : int(sizeof text) - 1) + 1);
    } else if (!err && failing) {
        static const char again[] = "RETAIN saving works again";
        log_text(again, sizeof again);
    }
    failing = err != 0;
    status_now.last_save = err ? 0 : 1;
    if (err) status_now.saves_failed++, status_now.last_error = err;
    else status_now.saves_ok++;
    status_publish(status_now);
}

// Takes the mailbox's image when it is newer than the last one written, and writes it.
void write_newest() {
    if (!(mailbox.load(std::memory_order_acquire) & FRESH)) return;
    uint32_t got = mailbox.exchange(writer_slot, std::memory_order_acq_rel);
    writer_slot = got & SLOT_MASK;
    if (got & FRESH) save_and_report(slot_image(writer_slot));
}

void writer_main(void *ready) {
    plat_event_signal(ready); // the start waits for this

    for (;;) {
        plat_event_wait(writer_wake, WRITER_POLL_MS);
        write_newest();
        // The stop comes after the last handover and wakes the wait at once, so the image written
        // above was the last one.
        if (writer_stopping.load(std::memory_order_acquire)) return;
    }
}

} // namespace

extern "C" {

void plc_writer_start(void) {
    scan_slot = 0, writer_slot = 1;
    mailbox.store(2, std::memory_order_relaxed);
    failing = false;
    writer_stopping.store(false, std::memory_order_relaxed);
    writer_wake = plat_event_create();
    writer_ready = writer_wake ? plat_event_create() : nullptr;
    writer_thread = writer_ready ? plat_thread_create(writer_main, writer_ready) : nullptr;
    writer_made = writer_thread != nullptr;
    if (writer_made) {
        // Until the new thread runs, the OS may hold it in its start-up (on Windows, under the
        // loader lock); a library unloaded in that moment would wait for it forever.
        plat_event_wait(writer_ready, PLAT_WAIT_INFINITE);
        plat_event_close(writer_ready);
        writer_ready = nullptr;
        return;
    }
    // Without a writer the images wait in the mailbox and the stop writes the last one.
    char cause[160], text[256];
    plat_error_text(plat_last_error(), cause, sizeof cause);
    int n = snprintf(text, sizeof text, "RETAIN writer not started, saving only at stop: %s", cause);
    log_text(text, uint32_t(n < int(sizeof text) ? n : int(sizeof text) - 1) + 1);
    plat_event_close(writer_ready);
    plat_event_close(writer_wake);
    writer_wake = writer_ready = nullptr;
}

void plc_writer_current_valid(bool valid) { current_valid = valid; }

uint8_t *plc_writer_image(void) { return slot_image(scan_slot); }

void plc_writer_hand_over(void) {
    uint32_t old = mailbox.exchange(scan_slot | FRESH, std::memory_order_acq_rel);
    scan_slot = old & SLOT_MASK;
}

void plc_writer_stop(void) {
    if (writer_made) {
        writer_stopping.store(true, std::memory_order_release);
        plat_event_signal(writer_wake);
        plat_thread_join(writer_thread);
        plat_thread_close(writer_thread);
        plat_event_close(writer_wake);
        writer_thread = writer_wake = nullptr;
        writer_made = false;
    }
    write_newest(); // without a thread this is the only save; with one, nothing is left
}

void plc_retain_status_start(int32_t restored_from, int32_t current_file, int32_t backup_file) {
    status_now = {restored_from, current_file, backup_file, -1, 0, 0, 0, 0};
    status_publish(status_now);
}

int32_t PLC_GetRetainStatus(PlcRetainStatus *out) {
    if (!out) return 1;
    PlcRetainStatus copy;
    for (;;) {
        uint32_t before = status_seq.load(std::memory_order_acquire);
        // Acquire loads: the second look at the count cannot move before them.
        for (int i = 0; i < STATUS_WORDS; i++)
            status_word(&copy, i) = std::atomic_ref<int32_t>(status_word(&status, i)).load(std::memory_order_acquire);
        if (!(before & 1) && status_seq.load(std::memory_order_relaxed) == before) break;
        plat_thread_yield();
    }
    *out = copy;
    return 0;
}

} // extern "C"
