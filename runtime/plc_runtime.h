/* plc_runtime.h - the exported ABI of every deliverable: records, flag bits, type codes, state and functions. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Elementary types as stored ---------------------------------------------------------- */

typedef uint8_t IEC_BOOL;   /* FALSE = 0, TRUE = 1 */
typedef int8_t IEC_SINT;    /* the 8-bit integer of a timer's phase */
typedef int16_t IEC_INT;
typedef uint16_t IEC_UINT;
typedef int32_t IEC_DINT;

typedef struct IecTimespec {
    int32_t tv_sec;  /* whole seconds */
    int32_t tv_nsec; /* nanoseconds added to tv_sec */
} IecTimespec;
typedef IecTimespec IEC_TIME;

#define IEC_STRING_MAX 126
typedef struct IecString {
    int8_t length;               /* characters in use, 0..126 */
    char chars[IEC_STRING_MAX];  /* not terminated; bytes past length are leftovers */
} IecString;
typedef IecString IEC_STRING;

/* ---- Cells: a value and its flags byte; a reference cell for values stored elsewhere ----- */

#define PLC_DECLARE_CELLS(T)                                                                   \
    typedef struct T##_CELL { IEC_##T value; uint8_t flags; } T##_CELL;                        \
    typedef struct T##_REF_CELL { IEC_##T *target; uint8_t flags; IEC_##T forced; } T##_REF_CELL;

PLC_DECLARE_CELLS(BOOL)
PLC_DECLARE_CELLS(SINT)
PLC_DECLARE_CELLS(INT)
PLC_DECLARE_CELLS(UINT)
PLC_DECLARE_CELLS(DINT)
PLC_DECLARE_CELLS(TIME)
PLC_DECLARE_CELLS(STRING)

enum {
    FLAG_DEBUG = 0x01,  /* copied into the trace buffer after every scan */
    FLAG_FORCE = 0x02,  /* generated code skips every write */
    FLAG_RETAIN = 0x04, /* survives restarts through the retain store */
    FLAG_OUTPUT = 0x08  /* never stored: reported for output reference cells */
};

/* ---- Type codes: family base + kind; 60 is skipped by every walk ------------------------- */

enum {
    TYPE_KIND_DINT = 0, TYPE_KIND_LINT, TYPE_KIND_SINT, TYPE_KIND_INT, TYPE_KIND_UDINT,
    TYPE_KIND_ULINT, TYPE_KIND_USINT, TYPE_KIND_UINT, TYPE_KIND_REAL, TYPE_KIND_LREAL,
    TYPE_KIND_TIME, TYPE_KIND_BYTE, TYPE_KIND_WORD, TYPE_KIND_DWORD, TYPE_KIND_LWORD,
    TYPE_KIND_BOOL, TYPE_KIND_STRING, TYPE_KIND_DATE, TYPE_KIND_TOD, TYPE_KIND_DT,
    TYPE_KIND_COUNT /* 20 */
};
enum {
    TYPE_CODE_PLAIN = 0,          /* VarCell */
    TYPE_CODE_POINTER = 20,       /* VarRefCell */
    TYPE_CODE_OUTPUT_POINTER = 40, /* VarRefCell, reported with FLAG_OUTPUT */
    TYPE_CODE_SKIP = 60,          /* every walk passes over it */
    TYPE_CODE_VALUE_LIMIT = 60    /* codes below this describe a value */
};
typedef uint32_t TypeCode;

typedef struct DbgVarDesc {
    void *cell;    /* VarCell for a plain code, VarRefCell for the pointer families */
    uint32_t type; /* TypeCode */
} DbgVarDesc;

/* Name path (e.g. "LOOP_COUNTER.CD_EDGE.M") and IEC type of each table entry, same order. */
typedef struct DbgVarInfo {
    const char *name;
    const char *iec_type;
} DbgVarInfo;

/* ---- Function block records -------------------------------------------------------------- */

typedef struct R_TRIG {
    BOOL_CELL EN, ENO, CLK, Q, M;
} R_TRIG;
typedef R_TRIG F_TRIG;

typedef struct TON {
    BOOL_CELL EN, ENO, IN;
    TIME_CELL PT;
    BOOL_CELL Q;
    TIME_CELL ET;
    SINT_CELL PHASE; /* 0 idle, 1 timing, 2 elapsed */
    BOOL_CELL LAST_IN;
    TIME_CELL NOW_TIME, STARTED_AT;
} TON;

typedef struct CTD {
    BOOL_CELL EN, ENO, CD, LD;
    INT_CELL PV;
    BOOL_CELL Q;
    INT_CELL CV;
    R_TRIG CD_EDGE;
} CTD;

typedef struct LOGGER {
    BOOL_CELL EN, ENO, TRIG;
    STRING_CELL MSG;
    DINT_CELL LEVEL;
    BOOL_CELL TRIG_PREV;
} LOGGER;

typedef struct PYTHON_EVAL {
    BOOL_CELL EN, ENO, TRIG;
    STRING_CELL CODE;
    BOOL_CELL ACK;
    STRING_CELL RESULT;
    DINT_CELL REQ_STATE;
    STRING_CELL XCHG, CODE_LATCH;
    BOOL_CELL TRIG_PREV, PENDING;
} PYTHON_EVAL;
typedef PYTHON_EVAL PYTHON_POLL;

typedef struct PYTHON_GEAR {
    BOOL_CELL EN, ENO;
    UINT_CELL N;
    BOOL_CELL TRIG;
    STRING_CELL CODE;
    BOOL_CELL ACK;
    STRING_CELL RESULT;
    PYTHON_EVAL INNER_EVAL;
    UINT_CELL COUNTER, COUNT_NEXT;
    BOOL_CELL AT_N;
    UINT_CELL COUNT_NEW;
    BOOL_CELL FIRE;
} PYTHON_GEAR;

/* Every program or block type X has X_init__(instance, retain) and X_body__(instance). */
typedef void (*PlcPouInit)(void *instance, IEC_BOOL retain);
typedef void (*PlcPouBody)(void *instance);

/* ---- Control interface and scan lifecycle ------------------------------------------------- */

typedef void *PlcHandle; /* a platform object: semaphore, timer or thread */
typedef struct PlcCriticalSection { uint64_t opaque[8]; } PlcCriticalSection;

extern char *PLC_ID;                   /* build identity in hex digits, set by the host before startPLC */
extern uint32_t __tick;                /* scan counter, written by the scan thread only */
extern uint8_t __DEBUG;                /* trace publishing enabled */
extern IecTimespec __CURRENT_TIME;     /* wall-clock time at the start of the current scan */
extern uint64_t common_ticktime__;     /* common tick in ns */
extern uint32_t greatest_tick_count__; /* wrap modulus of __tick, 0 for none */
extern PlcHandle PLC_timer, PLC_thread;
extern int32_t PLC_shutdown;
extern PlcHandle debug_sem, debug_wait_sem, python_sem, python_wait_sem;
extern PlcCriticalSection Atomic64CS;
extern int32_t init_level;

/* argv may be null (the runtime passes the arguments on without reading them). */
int32_t startPLC(int32_t argc, char **argv);
void stopPLC(void);
int32_t ForceSaveRetainReq(void);
int32_t __init(int32_t argc, char **argv);
void __run(void);
void __cleanup(void);

/* ---- Timer thread and time base ----------------------------------------------------------- */

void PLC_GetTime(IecTimespec *t); /* a null t: does nothing */
void PLC_timer_notify(void);
void PlcLoop(void *unused);
/* period in ns, as whole ms of at least 1; a period of 2^31 ms or more saturates at INT32_MAX ms. */
void PLC_SetTimer(int64_t next, uint64_t period);

/* ---- Debug and Python handshakes ---------------------------------------------------------- */

extern uint32_t __debug_tick;

int32_t TryEnterDebugSection(void);
void LeaveDebugSection(void);
void InitiateDebugTransfer(void);
int32_t WaitDebugData(uint32_t *out_tick); /* null out_tick: 1 at once, nothing waited for or taken */
int32_t suspendDebug(int32_t disable);
void resumeDebug(void);
int32_t TryLockPython(void);
void UnLockPython(void);
int32_t LockPython(void);
void UnBlockPythonCommands(void);
int32_t WaitPythonCommands(void);
/* A null location stores nothing and returns ~expected (never equal to expected): a failed exchange. */
int32_t AtomicCompareExchange(int32_t *location, int32_t expected, int32_t replacement);
int64_t AtomicCompareExchange64(int64_t *location, int64_t expected, int64_t replacement);

/* ---- Tick alignment ------------------------------------------------------------------------ */

extern int32_t calibration_count; /* -1 not calibrated, -2 calibrated, >= 0 calibrating */
extern IecTimespec cal_begin;
extern int64_t Tsync;
extern int32_t Nticks;
extern int64_t FreqCorr;
extern uint32_t last_tick;

/* The period it arms is kept within [tick / 4, 4 ticks] and the next expiry at most 4 ticks after
   the last scan, whatever the phase (above 100 % too) or the measured sync period. */
void align_tick(int32_t phase_percent);

/* ---- Debug variable table ------------------------------------------------------------------ */

extern const DbgVarDesc dbgvardsc[];
extern const DbgVarInfo dbgvarinfo[]; /* names and IEC types, same order as dbgvardsc */
extern const uint32_t dbgvardsc_count;

uint32_t TypeCodeSize(uint32_t type);
void *UnpackVar(const DbgVarDesc *entry, void **real_value, uint8_t *flags);
void __for_each_variable_do(void (*fn)(const DbgVarDesc *entry)); /* null fn: visits nothing */

/* ---- Trace buffer, publishing and forcing ------------------------------------------------- */

enum { BUFFER_FREE = 0, BUFFER_BUSY = 1 };

extern uint8_t debug_buffer[];
extern const uint32_t debug_buffer_size; /* sum of TypeCodeSize over the table */
extern uint8_t *buffer_cursor;
extern int32_t buffer_state;

/* Any null output: 1 at once, nothing stored, waited for or taken (a trace stays published). */
int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
int32_t FreeDebugData(void);
void RegisterDebugVariable(uint32_t idx, void *force);
void ResetDebugVariables(void);
void __init_debug(void);
void __publish_debug(void);
void __cleanup_debug(void);
void __retrieve_debug(void);
void DebugIterator(const DbgVarDesc *entry);

/* ---- Retain store and retain iteration ---------------------------------------------------- */

typedef struct RetainInfo {
    uint32_t data_size;     /* bytes of retained data */
    uint32_t hash_size;     /* identity bytes */
    uint8_t *hash;          /* identity bytes, owned by the retain store */
    uint32_t header_offset; /* hash_size + 8 */
    uint32_t header_crc;    /* CRC-32 of the header */
} RetainInfo;

extern RetainInfo retain_info;
extern FILE *retain_buffer;
extern uint32_t retain_crc;
extern const char rb_file[];
extern const char rb_file_bckp[];
extern uint32_t retain_size;
extern uint32_t retain_offset;

void InitRetain(void);
int32_t CheckRetainBuffer(void);
int32_t CheckRetainFile(const char *file);
int32_t CheckFileCRC(FILE *stream);
int32_t CheckFilehash(void);
void Remind(uint32_t offset, uint32_t count, void *dest);
int32_t RetainSaveNeeded(void);
void InValidateRetainBuffer(void);
void Retain(uint32_t offset, uint32_t count, const void *source);
void ValidateRetainBuffer(void);
void CleanupRetain(void);
uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t crc);
uint32_t GetRetainSize(void);
void GetRetainSizeIterator(const DbgVarDesc *entry);
void RemindIterator(const DbgVarDesc *entry);
void RetainIterator(const DbgVarDesc *entry);

/* ---- Retain status (our addition: not part of the original interface) ---------------------
   How the latest start restored and how saving has gone since; any thread may read it. */

enum { PLC_RETAIN_FROM_DEFAULTS = 0, PLC_RETAIN_FROM_CURRENT = 1, PLC_RETAIN_FROM_BACKUP = 2 };
enum { PLC_RETAIN_FILE_NOT_CHECKED = -1, /* not looked at in that start */
       PLC_RETAIN_FILE_OK = 0, PLC_RETAIN_FILE_MISSING = 1, PLC_RETAIN_FILE_NOT_REGULAR = 2,
       PLC_RETAIN_FILE_BAD_SIZE = 3, PLC_RETAIN_FILE_BAD_CONTENT = 4 /* CRC or identity */,
       PLC_RETAIN_FILE_UNREADABLE = 5 };

typedef struct PlcRetainStatus {
    int32_t restored_from;   /* PLC_RETAIN_FROM_*, of the latest start */
    int32_t current_file;    /* PLC_RETAIN_FILE_* of "retain_buffer_file" at that start */
    int32_t backup_file;     /* PLC_RETAIN_FILE_* of "retain_buffer_file.bak" (if it was looked at) */
    int32_t last_save;       /* 1 the latest save succeeded, 0 it failed, -1 none yet */
    uint32_t saves_ok, saves_failed;   /* since the start */
    int32_t last_error;      /* OS error code of the latest failed save, 0 if none */
    int32_t reserved;
} PlcRetainStatus;

int32_t PLC_GetRetainStatus(PlcRetainStatus *out); /* 0 when filled; non-zero for null */

/* ---- Log rings ----------------------------------------------------------------------------- */

#define LOG_LEVEL_COUNT 4
#define LOG_RING_BYTES 16384
#define LOG_MESSAGE_MAX 16363

typedef struct LogTrailer {
    uint32_t seq;       /* number within its level */
    uint32_t size;      /* body length */
    uint32_t tick;      /* __tick when appended */
    int32_t stamp_sec;  /* PLC_GetTime at that moment */
    int32_t stamp_nsec;
} LogTrailer;

/* Cursor word: low 32 bits write_offset, high 32 bits count. While ResetLogCount empties a level,
   bit 31 of its low half is set (the count stays, the offset is in the low 14 bits); appends wait
   meanwhile. */
#define LOG_CURSOR_WRITE_OFFSET(word) ((uint32_t)((uint64_t)(word) & 0xFFFFFFFFu))
#define LOG_CURSOR_COUNT(word) ((uint32_t)((uint64_t)(word) >> 32))

extern uint8_t LogBuff[LOG_LEVEL_COUNT][LOG_RING_BYTES];
extern int64_t LogCursor[LOG_LEVEL_COUNT];

/* 1 when appended; 0 when refused: too big (the level-0 report is appended instead), a level
   above 3, a null buf with a size above 0 (nothing is read or stored; a null buf of size 0 is an
   empty message), or, on the scan thread only, a message that would lap a copy a host thread has
   not finished, that meets a reset emptying the level, or that lost the cursor to other writers
   64 times in a row: dropped and counted in PlcTaskStats.log_dropped instead of waited for. A
   host writer waits in those cases. */
int32_t LogMessage(uint8_t level, const char *buf, uint32_t size);
uint32_t GetLogCount(uint8_t level); /* 0 for a level above 3 */
/* 0, touching nothing, for a level above 3, a null tick, tv_sec or tv_nsec, or a null buf with a
   max above 0 (a null buf with max 0 asks for the size alone). */
uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max, uint32_t *tick,
                       uint32_t *tv_sec, uint32_t *tv_nsec);
/* Waits until the appends in progress have completed (they keep their numbers), then empties each
   level; the ring bytes stay. */
void ResetLogCount(void);

/* ---- Python bridge -------------------------------------------------------------------------- */

enum { EVAL_IDLE = 0, EVAL_QUEUED = 1, EVAL_BUSY = 2, EVAL_DONE = 3 };
enum { PYSTATE_SCAN_LOCKED = 0x01, PYSTATE_WAKE_HOST = 0x02, PYSTATE_SHUTDOWN = 0x04 };
#define EVAL_FB_SLOTS 16

extern PYTHON_EVAL *EvalFBs[EVAL_FB_SLOTS];
extern uint32_t Current_PLC_EvalFB;
extern uint32_t Current_Python_EvalFB;
extern uint32_t PythonState;

int32_t __init_py_ext(int32_t argc, char **argv);
void __retrieve_py_ext(void);
void __publish_py_ext(void);
void __cleanup_py_ext(void);
void __PythonEvalFB(int32_t poll, PYTHON_EVAL *data__);
const char *PythonIterator(const char *result, void **id);

/* ---- Standard functions: EN, ENO (may be null), operand count, first operand, the rest ----- */

IEC_TIME IecTimespecNormalise(int32_t s, int32_t n);
IEC_TIME IecTimespecAdd(IEC_TIME a, IEC_TIME b);
IEC_TIME IecTimespecSub(IEC_TIME a, IEC_TIME b);

IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME IN1, ...);
IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT IN1, ...);
IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT IN1, ...);
IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL IN1, ...);

/* ---- Standard and library function blocks ------------------------------------------------- */

void R_TRIG_init__(R_TRIG *data__, IEC_BOOL retain);
void R_TRIG_body__(R_TRIG *data__);
void F_TRIG_init__(F_TRIG *data__, IEC_BOOL retain);
void F_TRIG_body__(F_TRIG *data__);
void TON_init__(TON *data__, IEC_BOOL retain);
void TON_body__(TON *data__);
void CTD_init__(CTD *data__, IEC_BOOL retain);
void CTD_body__(CTD *data__);
void LOGGER_init__(LOGGER *data__, IEC_BOOL retain);
void LOGGER_body__(LOGGER *data__);
void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain);
void PYTHON_EVAL_body__(PYTHON_EVAL *data__);
void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain);
void PYTHON_POLL_body__(PYTHON_POLL *data__);
void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain);
void PYTHON_GEAR_body__(PYTHON_GEAR *data__);

/* ---- Configuration, resource and task ----------------------------------------------------- */

extern IEC_BOOL TASK0;
/* RES0__INSTANCE0 is the program instance; its record is the deliverable's own. Hosts reach
   its cells through dbgvardsc. */

void config_init__(void);
void config_run__(uint32_t tick);
void RES0_init__(void);
void RES0_run__(uint32_t tick);

/* ---- Our additions: task statistics and real-time scheduling ----------------------------- */
/* Not part of the original control interface; hosts that do not know them simply never call them.
   The statistics describe the timer-driven scans of the current start (the final scan at stop is
   not counted). Lateness is how long after the timer's scheduled expiry (monotonic clock) the scan
   thread woke; a wake that came after several expiries is measured from the oldest of them, the
   later ones count as missed.
   Execution time is that of __run. Reading is safe from any thread while the PLC runs: the record
   is always one scan's whole state, and the scan never waits for a reader. */

#define PLC_TASK_STATS_BUCKETS 24
typedef struct PlcTaskStats {
    uint64_t scans;        /* scans run since the start or the last reset */
    uint64_t missed;       /* timer expiries that passed without a scan */
    uint64_t overruns;     /* scans whose __run took longer than the period */
    uint64_t log_dropped;  /* scan-thread log messages dropped instead of waited for */
    int64_t lateness_last_ns, lateness_min_ns, lateness_max_ns, lateness_mean_ns;
    int64_t exec_last_ns, exec_min_ns, exec_max_ns, exec_mean_ns;
    uint64_t lateness_hist[PLC_TASK_STATS_BUCKETS]; /* [0]: < 1 us; [i]: [2^(i-1), 2^i) us; last: the rest */
    uint32_t period_ms;    /* the timer's current period */
    uint32_t reserved;
} PlcTaskStats;

/* Fills *out and returns 0; a null out returns 1 and changes nothing. Before the first scan of a
   start (or after a reset) every count and figure is 0. */
int32_t PLC_GetTaskStats(PlcTaskStats *out);
/* Starts the record over; it shows at once, the scan takes it up at its next scan. */
void PLC_ResetTaskStats(void);
/* For the next starts: the scan thread runs with the real-time policy at `priority` (Linux:
   SCHED_FIFO, clamped to 1..99; Windows: time-critical priority), and for cpu >= 0 pinned to that
   CPU. priority <= 0 keeps the default policy (the default); cpu < 0 lets it run on any CPU.
   A start whose policy or CPU the OS refuses prints one line and runs without it. */
void PLC_SetRealtime(int32_t priority, int32_t cpu);

#ifdef __cplusplus
}
#endif
