// program_models.h - reference models of the four programs over plain cell arrays, for comparison.
//
// Written from the programs' step lists and the blocks' algorithms alone: a model cell is a value
// and a flags byte at the same debug number as the library's, every write is guarded, and nothing
// here includes or calls library code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace model {

// Simulates four PLC programs in plain memory, one scan per call, so that a test can compare the
// resulting cells with a library's. A program's layout builds a State, init gives its cells start
// values and retain flags, and body computes one scan from the input cells and State::now. Layout
// has to run first, because the FORLOOP layouts also fill the shared index records that init and
// body read. The blocks keep their state in the same cells, found by a first cell plus fixed
// offsets. Results pass between networks only through cells, so a forced cell also changes what
// later logic sees.
enum Kind : uint8_t { BOOL, SINT, INT, TIME };
// Both arrays are indexed by Kind and must keep the enum's order: TIME is 3, which gives type code
// 10 and 8 value bytes.
constexpr uint32_t kind_code[] = {15, 2, 3, 10}; // the table's type code of each kind
constexpr uint32_t kind_bytes[] = {1, 1, 2, 8};
// kForce has to be the same bit as the host's FLAG_FORCE: the random test sets that flag in a cell
// and forced() looks for it here.
constexpr uint8_t kForce = 0x02, kRetain = 0x04;

struct Time {
    int32_t s = 0, n = 0;
};

// Seconds and nanoseconds apart, wrapping 32-bit; each correction once, strict bounds.
inline Time normalise(int64_t s64, int64_t n64) {
    // The sums arrive in 64 bits, so the narrowing here is what wraps them, without signed
    // overflow.
    int32_t s = int32_t(s64), n = int32_t(n64);
    // Gives both parts the same sign. For 1001.0 s minus 1000.9 s the parts are {1, -900000000},
    // which become {0, 100000000}.
    if (n < -1000000000 || (s > 0 && n < 0)) s = int32_t(int64_t(s) - 1), n = int32_t(int64_t(n) + 1000000000);
    // Exactly 1000000000 ns with zero or positive seconds stays as it is, because the bound is
    // strict.
    if (n > 1000000000 || (s < 0 && n > 0)) s = int32_t(int64_t(s) + 1), n = int32_t(int64_t(n) - 1000000000);
    return {s, n};
}
inline Time add(Time a, Time b) { return normalise(int64_t(a.s) + b.s, int64_t(a.n) + b.n); }
inline Time sub(Time a, Time b) { return normalise(int64_t(a.s) - b.s, int64_t(a.n) - b.n); }
// Seconds decide and nanoseconds only break a tie, so {1, 1000000000} counts as earlier than {2,
// 0}. Equal times give true, which lets a timer end in the very scan that reaches its limit.
inline bool not_later(Time a, Time b) { return a.s < b.s || (a.s == b.s && a.n <= b.n); }

struct Cell {
    int32_t v = 0, ns = 0; // ns only for TIME
    uint8_t flags = 0;
};

struct State {
    // kind, name and c run in parallel: one index, the debug number, selects the same cell in all
    // three, so they may only grow together, through var().
    std::vector<Kind> kind;
    std::vector<std::string> name;
    std::vector<Cell> c;
    // The caller sets this before each body call; ton() reads it as the current time.
    Time now; // __CURRENT_TIME of the scan

    bool b(int i) const { return c[i].v != 0; }
    int32_t v(int i) const { return c[i].v; }
    Time t(int i) const { return {c[i].v, c[i].ns}; }
    bool forced(int i) const { return (c[i].flags & kForce) != 0; }
    // Narrows as a store into the real type would: any nonzero BOOL becomes 1, and 40000 in an INT
    // becomes -25536.
    static int32_t fit(Kind k, int32_t x) {
        return k == BOOL ? (x != 0) : k == SINT ? int8_t(x) : k == INT ? int16_t(x) : x;
    }
    // A forced cell silently keeps its value, so code that needs the effective result must read
    // the cell back and not reuse what it passed in.
    void set(int i, int32_t x) {
        if (!forced(i)) c[i].v = fit(kind[i], x);
    }
    void set(int i, Time x) {
        // The comma keeps both assignments under the if, so a forced TIME keeps its seconds and
        // nanoseconds together.
        if (!forced(i)) c[i].v = x.s, c[i].ns = x.n;
    }
    // Writes the value without asking forced(), and only adds to the flags, so a force bit that is
    // already set survives initialisation.
    void init(int i, bool retain, bool always_retained = false) {
        // Block enables start at 1, otherwise head() would stop every block from running. The
        // leading dot limits this to block fields, including nested ones such as
        // LOOP_COUNTER.CD_EDGE.EN.
        c[i].v = kind[i] == BOOL && (name[i].ends_with(".EN") || name[i].ends_with(".ENO")) ? 1 : 0;
        c[i].ns = 0;
        if (retain || always_retained) c[i].flags |= kRetain;
    }

    // Layout, in record order; each returns the debug number of its first cell.
    int var(const char *n, Kind k = BOOL) {
        // Call order is the numbering: the first call gives 0. Inserting a variable shifts all
        // later ones, including the hand-written enums below.
        kind.push_back(k);
        name.push_back(n);
        c.emplace_back();
        return int(c.size()) - 1;
    }
    // Returns the first field's number; the others follow without gaps, which is what the fb +
    // offset arithmetic of the blocks relies on.
    int fields(const std::string &inst, std::initializer_list<std::pair<const char *, Kind>> list) {
        int first = int(c.size());
        for (auto &[n, k] : list) var((inst + "." + n).c_str(), k);
        return first;
    }
    int edge(const std::string &inst) {
        return fields(inst, {{"EN", BOOL}, {"ENO", BOOL}, {"CLK", BOOL}, {"Q", BOOL}, {"M", BOOL}});
    }
    int ton(const std::string &inst) {
        return fields(inst, {{"EN", BOOL}, {"ENO", BOOL}, {"IN", BOOL}, {"PT", TIME}, {"Q", BOOL}, {"ET", TIME},
                             {"PHASE", SINT}, {"LAST_IN", BOOL}, {"NOW_TIME", TIME}, {"STARTED_AT", TIME}});
    }
    int ctd(const std::string &inst) {
        int first = fields(inst, {{"EN", BOOL}, {"ENO", BOOL}, {"CD", BOOL}, {"LD", BOOL}, {"PV", INT}, {"Q", BOOL},
                                  {"CV", INT}});
        // The nested edge detector takes the five cells right after the counter's seven, so it
        // starts at first + 7 and a counter covers 12 cells in all.
        edge(inst + ".CD_EDGE");
        return first;
    }
};

// ---- The standard blocks, by the debug number of their first cell --------------------------

inline bool head(State &m, int fb) { // EN, ENO
    // Returns EN as read, not ENO, so forcing ENO does not stop the block. With EN off the block
    // returns early and its other cells keep their last values.
    bool en = m.b(fb);
    m.set(fb + 1, en);
    return en;
}
inline void edge_init(State &m, int fb, bool retain) {
    for (int i = 0; i < 4; i++) m.init(fb + i, retain);
    // M is retained even when the program is not, so an edge detector can remember its last input
    // level across a restart. These bytes make up Program::retained_bytes.
    m.init(fb + 4, retain, true); // M
}
inline void r_trig(State &m, int fb) { // EN ENO CLK Q M
    if (!head(m, fb)) return;
    // Q must be computed before M is overwritten, since M still holds CLK from the previous call.
    // CLK 0, 1, 1 gives Q 0, 1, 0.
    m.set(fb + 3, m.b(fb + 2) && !m.b(fb + 4));
    m.set(fb + 4, m.b(fb + 2));
}
inline void f_trig(State &m, int fb) {
    if (!head(m, fb)) return;
    // M holds the inverted CLK here. After a fresh init M is 0, so a first call with CLK low
    // already gives a pulse; callers mask it with other conditions where it matters.
    m.set(fb + 3, !m.b(fb + 2) && !m.b(fb + 4));
    m.set(fb + 4, !m.b(fb + 2));
}
inline void ton_init(State &m, int fb, bool retain) {
    for (int i = 0; i < 10; i++) m.init(fb + i, retain);
}
inline void ton(State &m, int fb) { // EN ENO IN PT Q ET PHASE LAST_IN NOW_TIME STARTED_AT
    // Offsets from fb in the field order of State::ton(). PHASE is 0 when idle, 1 while timing and
    // 2 once the time is up.
    enum { IN = 2, PT, Q, ET, PHASE, LAST_IN, NOW, STARTED };
    if (!head(m, fb)) return;
    // The time goes through the cell and is read back from it, so a forced NOW_TIME drives the
    // timer.
    m.set(fb + NOW, m.now);
    // Starting takes a whole call: expiry is first tested in the next one, so even a PT of zero
    // gives Q one scan after IN rises.
    if (m.v(fb + PHASE) == 0 && !m.b(fb + LAST_IN) && m.b(fb + IN)) {
        m.set(fb + PHASE, 1);
        m.set(fb + Q, 0);
        m.set(fb + STARTED, m.t(fb + NOW));
    } else if (!m.b(fb + IN)) {
        m.set(fb + ET, Time{});
        m.set(fb + Q, 0);
        m.set(fb + PHASE, 0);
    } else if (m.v(fb + PHASE) == 1) {
        // With PT at 2 s and samples 20 ms apart, Q comes 100 scans after the start: a start at
        // {1000, 900000000} ends at {1002, 900000000}.
        if (not_later(add(m.t(fb + STARTED), m.t(fb + PT)), m.t(fb + NOW))) {
            m.set(fb + PHASE, 2);
            m.set(fb + Q, 1);
            // ET stops at PT and not at the measured time. In phase 2 no branch applies while IN
            // stays on, so Q and ET hold until IN drops.
            m.set(fb + ET, m.t(fb + PT));
        } else {
            m.set(fb + ET, sub(m.t(fb + NOW), m.t(fb + STARTED)));
        }
    }
    // Has to come last, because the start test above needs IN from the previous call.
    m.set(fb + LAST_IN, m.b(fb + IN));
}
inline void ctd_init(State &m, int fb, bool retain) {
    for (int i = 0; i < 7; i++) m.init(fb + i, retain);
    edge_init(m, fb + 7, retain);
}
inline void ctd(State &m, int fb) { // EN ENO CD LD PV Q CV, CD_EDGE
    enum { CD = 2, LD, PV, Q, CV, EDGE };
    if (!head(m, fb)) return;
    // The edge detector runs before LD is looked at, so a count pulse that arrives together with a
    // load is used up and not counted later.
    m.set(fb + EDGE + 2, m.b(fb + CD));
    r_trig(m, fb + EDGE);
    // Load wins over counting, and the count stops at 0. From PV 3, three pulses give 2, 1, 0.
    if (m.b(fb + LD))
        m.set(fb + CV, m.v(fb + PV));
    else if (m.b(fb + EDGE + 3) && m.v(fb + CV) > 0)
        m.set(fb + CV, m.v(fb + CV) - 1);
    // Follows CV even without a pulse, so a counter that was never loaded reports Q as 1.
    m.set(fb + Q, m.v(fb + CV) <= 0);
}
// These offsets repeat the field order of edge(), ton() and ctd() in State; a change there must be
// made here too.
constexpr int Q_OF_EDGE = 3, CLK_OF_EDGE = 2;
constexpr int TON_IN = 2, TON_PT = 3, TON_Q = 4;
constexpr int CTD_CD = 2, CTD_LD = 3, CTD_PV = 4, CTD_Q = 5;

// ---- The programs ----------------------------------------------------------------------------

struct Program {
    const char *deliverable;
    State (*layout)();
    void (*init)(State &, bool retain);
    void (*body)(State &);
    // The order matters: the random test pairs each input with the flip chance at the same
    // position.
    std::vector<const char *> inputs; // what the host forces
    // Bytes retained when init runs with retain off, one M per edge detector: a FORLOOP has six of
    // its own plus the counter's CD_EDGE, giving 7.
    int retained_bytes;
};

// Program variables of both FORLOOPs, then the blocks, whose record order differs.
struct Forloop {
    // These eight must stay consecutive in forloop_vars(), since forloop_init() loops from START
    // to START_COPY. They take 0 to 7, the timer 8 to 17 and the counter 18 to 29.
    int START, LOOP_END, LOOP_ACTIVE, STEP_DONE, STEP_TIMING, NEXT_STEP, COUNT_REACHED, START_COPY;
    int STEP_TIMER, LOOP_COUNTER, START_EDGE, FIRST_STEP_EDGE, COUNT_EDGE, LOAD_EDGE, NEXT_EDGE, END_EDGE;
};
inline void forloop_vars(State &m, Forloop &p) {
    p.START = m.var("START");
    p.LOOP_END = m.var("LOOP_END");
    p.LOOP_ACTIVE = m.var("LOOP_ACTIVE");
    p.STEP_DONE = m.var("STEP_DONE");
    p.STEP_TIMING = m.var("STEP_TIMING");
    p.NEXT_STEP = m.var("NEXT_STEP");
    p.COUNT_REACHED = m.var("COUNT_REACHED");
    p.START_COPY = m.var("START_COPY");
    p.STEP_TIMER = m.ton("STEP_TIMER");
    p.LOOP_COUNTER = m.ctd("LOOP_COUNTER");
}
// One record per program, because the edge detectors are numbered differently: START_EDGE is 30 in
// app_kestrel and 55 in app_heron. The indices are all zero until the layout has run.
inline Forloop kestrel_ix;
inline Forloop heron_ix;
// The six edge detectors in a FORLOOP record's order.
using EdgeField = int Forloop::*;
struct NamedEdge {
    EdgeField field;
    const char *name;
};
inline State forloop_layout(Forloop &p, std::initializer_list<NamedEdge> edges) {
    State m;
    forloop_vars(m, p);
    // The list order alone sets the numbering, while the member pointer stores each number under
    // its own field, so the networks need not know the order.
    for (const NamedEdge &e : edges) p.*e.field = m.edge(e.name);
    return m;
}
inline State kestrel_layout() {
    return forloop_layout(kestrel_ix, {{&Forloop::START_EDGE, "START_EDGE"},
                                       {&Forloop::FIRST_STEP_EDGE, "FIRST_STEP_EDGE"},
                                       {&Forloop::COUNT_EDGE, "COUNT_EDGE"},
                                       {&Forloop::LOAD_EDGE, "LOAD_EDGE"},
                                       {&Forloop::NEXT_EDGE, "NEXT_EDGE"},
                                       {&Forloop::END_EDGE, "END_EDGE"}});
}
inline State heron_layout() {
    return forloop_layout(heron_ix, {{&Forloop::END_EDGE, "END_EDGE"},
                                     {&Forloop::NEXT_EDGE, "NEXT_EDGE"},
                                     {&Forloop::COUNT_EDGE, "COUNT_EDGE"},
                                     {&Forloop::LOAD_EDGE, "LOAD_EDGE"},
                                     {&Forloop::FIRST_STEP_EDGE, "FIRST_STEP_EDGE"},
                                     {&Forloop::START_EDGE, "START_EDGE"}});
}
inline void forloop_init(State &m, const Forloop &p, bool retain) {
    for (int i = p.START; i <= p.START_COPY; i++) m.init(i, retain);
    ton_init(m, p.STEP_TIMER, retain);
    ctd_init(m, p.LOOP_COUNTER, retain);
    for (int fb : {p.START_EDGE, p.FIRST_STEP_EDGE, p.COUNT_EDGE, p.LOAD_EDGE, p.NEXT_EDGE, p.END_EDGE})
        edge_init(m, fb, retain);
}

// The seven networks of FORLOOP; app_kestrel runs them 1..7, app_heron 7..1.
inline void forloop_network(State &m, const Forloop &p, int n) {
    switch (n) {
    case 1: m.set(p.START_COPY, m.b(p.START)); break;
    case 2:
        m.set(p.START_EDGE + CLK_OF_EDGE, m.b(p.START_COPY));
        r_trig(m, p.START_EDGE);
        // LOOP_END beats both the start pulse and the self-hold, so a start in that scan is lost.
        m.set(p.LOOP_ACTIVE, !m.b(p.LOOP_END) && (m.b(p.LOOP_ACTIVE) || m.b(p.START_EDGE + Q_OF_EDGE)));
        break;
    case 3:
        m.set(p.FIRST_STEP_EDGE + CLK_OF_EDGE, m.b(p.LOOP_ACTIVE));
        r_trig(m, p.FIRST_STEP_EDGE);
        // The pulse of the first step or NEXT_STEP starts the step, the cell then holds itself,
        // and STEP_DONE ends it one scan after the timer does.
        m.set(p.STEP_TIMING, m.b(p.LOOP_ACTIVE) && !m.b(p.STEP_DONE) &&
                                 (m.b(p.STEP_TIMING) || m.b(p.FIRST_STEP_EDGE + Q_OF_EDGE) || m.b(p.NEXT_STEP)));
        break;
    case 4:
        m.set(p.STEP_TIMER + TON_IN, m.b(p.STEP_TIMING));
        m.set(p.STEP_TIMER + TON_PT, Time{2, 0});
        ton(m, p.STEP_TIMER);
        m.set(p.STEP_DONE, m.b(p.STEP_TIMER + TON_Q));
        break;
    case 5:
        m.set(p.COUNT_EDGE + CLK_OF_EDGE, m.b(p.STEP_DONE));
        r_trig(m, p.COUNT_EDGE);
        // LOOP_ACTIVE rising loads 3 into the counter, and each rise of STEP_DONE takes one off,
        // so COUNT_REACHED comes with the end of the third step.
        m.set(p.LOAD_EDGE + CLK_OF_EDGE, m.b(p.LOOP_ACTIVE));
        r_trig(m, p.LOAD_EDGE);
        m.set(p.LOOP_COUNTER + CTD_CD, m.b(p.COUNT_EDGE + Q_OF_EDGE));
        m.set(p.LOOP_COUNTER + CTD_LD, m.b(p.LOAD_EDGE + Q_OF_EDGE));
        m.set(p.LOOP_COUNTER + CTD_PV, 3);
        ctd(m, p.LOOP_COUNTER);
        m.set(p.COUNT_REACHED, m.b(p.LOOP_COUNTER + CTD_Q));
        break;
    case 6:
        m.set(p.NEXT_EDGE + CLK_OF_EDGE, m.b(p.STEP_DONE));
        f_trig(m, p.NEXT_EDGE);
        // In app_kestrel's first scan after a fresh init with START off, COUNT_REACHED is already
        // 1 from the empty counter and masks the f_trig pulse.
        m.set(p.NEXT_STEP, !m.b(p.COUNT_REACHED) && m.b(p.NEXT_EDGE + Q_OF_EDGE));
        break;
    case 7:
        m.set(p.END_EDGE + CLK_OF_EDGE, m.b(p.STEP_DONE));
        f_trig(m, p.END_EDGE);
        // Holds itself until LOOP_ACTIVE drops. As LOOP_END is what clears LOOP_ACTIVE, an
        // unforced pulse lasts one scan.
        m.set(p.LOOP_END, m.b(p.LOOP_ACTIVE) &&
                              ((m.b(p.COUNT_REACHED) && m.b(p.END_EDGE + Q_OF_EDGE)) || m.b(p.LOOP_END)));
        break;
    }
}
inline void kestrel_body(State &m) {
    for (int n = 1; n <= 7; n++) forloop_network(m, kestrel_ix, n);
}
inline void heron_body(State &m) {
    // In reverse order a network sees the lower-numbered networks' results from the scan before.
    // START therefore reaches LOOP_ACTIVE one scan after it is copied, where app_kestrel does it
    // in the same scan.
    for (int n = 7; n >= 1; n--) forloop_network(m, heron_ix, n);
}

// WHILELOOP of app_plover.
enum Plover {
    PL_START, PL_EXIT_COND, PL_START_COPY, PL_LOOP_ACTIVE, PL_LOOP_END, PL_STEP_DONE, PL_STEP_TIMING, PL_NEXT_STEP,
    // Steps of 10 and 5 are the cell counts of a timer and an edge detector, so the edges start at
    // 18, 23, 28 and 33.
    PL_STEP_TIMER, PL_START_EDGE = PL_STEP_TIMER + 10, PL_ACTIVE_EDGE = PL_START_EDGE + 5,
    PL_END_EDGE = PL_ACTIVE_EDGE + 5, PL_NEXT_EDGE = PL_END_EDGE + 5
};
inline State plover_layout() {
    State m;
    // The numbers returned by var(), ton() and edge() are dropped here, so this order must match
    // the Plover enum exactly.
    for (const char *n : {"START", "EXIT_COND", "START_COPY", "LOOP_ACTIVE", "LOOP_END", "STEP_DONE", "STEP_TIMING",
                          "NEXT_STEP"})
        m.var(n);
    m.ton("STEP_TIMER");
    m.edge("START_EDGE");
    m.edge("ACTIVE_EDGE");
    m.edge("END_EDGE");
    m.edge("NEXT_EDGE");
    return m;
}
inline void plover_init(State &m, bool retain) {
    for (int i = PL_START; i <= PL_NEXT_STEP; i++) m.init(i, retain);
    ton_init(m, PL_STEP_TIMER, retain);
    for (int fb : {PL_START_EDGE, PL_ACTIVE_EDGE, PL_END_EDGE, PL_NEXT_EDGE}) edge_init(m, fb, retain);
}
inline void plover_body(State &m) {
    m.set(PL_START_COPY, m.b(PL_START));
    m.set(PL_START_EDGE + CLK_OF_EDGE, m.b(PL_START_COPY));
    r_trig(m, PL_START_EDGE);
    // EXIT_COND only blocks a start; once the loop is active, LOOP_END alone clears it.
    m.set(PL_LOOP_ACTIVE, !m.b(PL_LOOP_END) &&
                              ((!m.b(PL_EXIT_COND) && m.b(PL_START_EDGE + Q_OF_EDGE)) || m.b(PL_LOOP_ACTIVE)));
    m.set(PL_ACTIVE_EDGE + CLK_OF_EDGE, m.b(PL_LOOP_ACTIVE));
    r_trig(m, PL_ACTIVE_EDGE);
    // There is no self-hold: timing resumes by itself in the scan after STEP_DONE drops, as long
    // as the loop is active.
    m.set(PL_STEP_TIMING, m.b(PL_LOOP_ACTIVE) && !m.b(PL_STEP_DONE));
    m.set(PL_STEP_TIMER + TON_IN, m.b(PL_STEP_TIMING));
    m.set(PL_STEP_TIMER + TON_PT, Time{2, 0});
    ton(m, PL_STEP_TIMER);
    m.set(PL_STEP_DONE, m.b(PL_STEP_TIMER + TON_Q));
    m.set(PL_END_EDGE + CLK_OF_EDGE, m.b(PL_STEP_DONE));
    f_trig(m, PL_END_EDGE);
    // EXIT_COND counts only in the scan where STEP_DONE falls, so a started loop completes at
    // least one step, and a condition that comes and goes in mid-step has no effect.
    m.set(PL_LOOP_END, m.b(PL_LOOP_ACTIVE) &&
                           ((m.b(PL_EXIT_COND) && m.b(PL_END_EDGE + Q_OF_EDGE)) || m.b(PL_LOOP_END)));
    m.set(PL_NEXT_EDGE + CLK_OF_EDGE, m.b(PL_STEP_DONE));
    f_trig(m, PL_NEXT_EDGE);
    // Needs the LOOP_END of this same scan, so that the last step does not also announce a next
    // one.
    m.set(PL_NEXT_STEP, !m.b(PL_LOOP_END) && m.b(PL_NEXT_EDGE + Q_OF_EDGE));
}

// ELSEIF of app_wren.
enum Wren {
    WR_TRIGGER, WR_COND_1, WR_COND_2, WR_COND_3, WR_BUSY, WR_CLEAR, WR_FINISH, WR_EVALUATE, WR_COND_1_COPY,
    WR_COND_2_COPY, WR_COND_3_COPY, WR_BRANCH_1, WR_BRANCH_2, WR_BRANCH_3, WR_BRANCH_ELSE,
    // The first edge follows WR_BRANCH_ELSE at 14, so the five edges start at 15, 20, 25, 30 and
    // 35, in the order wren_layout() creates them.
    WR_TRIGGER_EDGE_1, WR_TRIGGER_EDGE_2 = WR_TRIGGER_EDGE_1 + 5, WR_CLEAR_EDGE = WR_TRIGGER_EDGE_2 + 5,
    WR_TRIGGER_EDGE_3 = WR_CLEAR_EDGE + 5, WR_EVALUATE_EDGE = WR_TRIGGER_EDGE_3 + 5
};
inline State wren_layout() {
    State m;
    for (const char *n : {"TRIGGER", "COND_1", "COND_2", "COND_3", "BUSY", "CLEAR", "FINISH", "EVALUATE", "COND_1_COPY",
                          "COND_2_COPY", "COND_3_COPY", "BRANCH_1", "BRANCH_2", "BRANCH_3", "BRANCH_ELSE"})
        m.var(n);
    for (const char *n : {"TRIGGER_EDGE_1", "TRIGGER_EDGE_2", "CLEAR_EDGE", "TRIGGER_EDGE_3", "EVALUATE_EDGE"}) m.edge(n);
    return m;
}
inline void wren_init(State &m, bool retain) {
    for (int i = WR_TRIGGER; i <= WR_BRANCH_ELSE; i++) m.init(i, retain);
    for (int fb : {WR_TRIGGER_EDGE_1, WR_TRIGGER_EDGE_2, WR_CLEAR_EDGE, WR_TRIGGER_EDGE_3, WR_EVALUATE_EDGE})
        edge_init(m, fb, retain);
}
inline void wren_body(State &m) {
    m.set(WR_COND_1_COPY, m.b(WR_COND_1));
    m.set(WR_COND_2_COPY, m.b(WR_COND_2));
    m.set(WR_COND_3_COPY, m.b(WR_COND_3));
    m.set(WR_TRIGGER_EDGE_1 + CLK_OF_EDGE, m.b(WR_TRIGGER));
    r_trig(m, WR_TRIGGER_EDGE_1);
    // An unforced run takes three scans from the trigger: CLEAR in the first, EVALUATE in the
    // second, FINISH in the third. FINISH then drops BUSY in the scan after, and a trigger rising
    // in that scan is ignored.
    m.set(WR_BUSY, !m.b(WR_FINISH) && (m.b(WR_TRIGGER_EDGE_1 + Q_OF_EDGE) || m.b(WR_BUSY)));
    m.set(WR_TRIGGER_EDGE_2 + CLK_OF_EDGE, m.b(WR_TRIGGER));
    r_trig(m, WR_TRIGGER_EDGE_2);
    m.set(WR_CLEAR_EDGE + CLK_OF_EDGE, !m.b(WR_FINISH) && (m.b(WR_TRIGGER_EDGE_2 + Q_OF_EDGE) || m.b(WR_BUSY)));
    r_trig(m, WR_CLEAR_EDGE);
    m.set(WR_CLEAR, m.b(WR_CLEAR_EDGE + Q_OF_EDGE));
    m.set(WR_TRIGGER_EDGE_3 + CLK_OF_EDGE, m.b(WR_TRIGGER));
    r_trig(m, WR_TRIGGER_EDGE_3);
    // Holding CLK low while CLEAR is on delays this edge by one scan, so the old branches are
    // cleared before a new one is chosen.
    m.set(WR_EVALUATE_EDGE + CLK_OF_EDGE,
          !m.b(WR_CLEAR) && !m.b(WR_FINISH) && (m.b(WR_TRIGGER_EDGE_3 + Q_OF_EDGE) || m.b(WR_BUSY)));
    r_trig(m, WR_EVALUATE_EDGE);
    m.set(WR_EVALUATE, m.b(WR_EVALUATE_EDGE + Q_OF_EDGE));
    bool clear = m.b(WR_CLEAR), eval = m.b(WR_EVALUATE);
    // A chosen branch holds itself until the next CLEAR, so it stays on after the run has
    // finished.
    m.set(WR_BRANCH_1, !clear && ((m.b(WR_COND_1_COPY) && eval) || m.b(WR_BRANCH_1)));
    // The branches must be set in this order, as each reads the fresh results of those before it.
    // With COND_2 and COND_3 both on, only BRANCH_2 is set.
    m.set(WR_BRANCH_2, !clear && ((!m.b(WR_BRANCH_1) && m.b(WR_COND_2_COPY) && eval) || m.b(WR_BRANCH_2)));
    m.set(WR_BRANCH_3, !clear && ((!m.b(WR_BRANCH_2) && !m.b(WR_BRANCH_1) && m.b(WR_COND_3_COPY) && eval) ||
                                  m.b(WR_BRANCH_3)));
    m.set(WR_BRANCH_ELSE, !clear && ((!m.b(WR_BRANCH_3) && !m.b(WR_BRANCH_2) && !m.b(WR_BRANCH_1) && eval) ||
                                     m.b(WR_BRANCH_ELSE)));
    // Computed last, from this scan's CLEAR and EVALUATE, so it comes in the first busy scan where
    // neither pulse is on.
    m.set(WR_FINISH, m.b(WR_BUSY) && !m.b(WR_EVALUATE) && !m.b(WR_CLEAR));
}

inline const std::vector<Program> &programs() {
    // Built once, on the first call. The lambdas capture nothing, so they convert to plain
    // function pointers while tying each FORLOOP to its own index record.
    static const std::vector<Program> all = {
        {"app_kestrel", kestrel_layout, [](State &m, bool r) { forloop_init(m, kestrel_ix, r); }, kestrel_body,
         {"START"}, 7},
        {"app_heron", heron_layout, [](State &m, bool r) { forloop_init(m, heron_ix, r); }, heron_body, {"START"}, 7},
        {"app_plover", plover_layout, plover_init, plover_body, {"START", "EXIT_COND"}, 4},
        {"app_wren", wren_layout, wren_init, wren_body, {"TRIGGER", "COND_1", "COND_2", "COND_3"}, 5},
    };
    return all;
}

} // namespace model
