// vcd_writer.cpp - IEEE 1364 value change dump of a run's traces, readable by GTKWave.
#include "recorders.h"

#include <cstring>
#include <ctime>

namespace host {

namespace {

// Identifier codes from the printable characters '!' to '~', shortest first.
std::string id_code(size_t n) {
    // The lowest base-94 digit comes first, and the extra decrement in the loop condition makes
    // longer codes start right after the last one-character code: 93 gives "~", 94 gives "!!" and
    // 95 gives "\"!". No two indexes share a code.
    std::string id;
    do {
        id += char('!' + n % 94);
        n /= 94;
    } while (n-- > 0);
    return id;
}

// A STRING gets no $var declaration; vcd_header names it in the header comment instead.
bool dumpable(int kind) { return kind != TYPE_KIND_STRING; }

std::string binary(uint64_t v, uint32_t bits, bool negative) {
    std::string out;
    for (int b = int(bits) - 1; b >= 0; b--) out += (v >> b) & 1 ? '1' : '0';
    if (!negative) { // a vector shorter than its width is extended with zeros
        // Zero has no '1' to find and becomes a single "0"; 5 in 8 bits shrinks from 00000101 to
        // 101.
        size_t first = out.find('1');
        out = first == std::string::npos ? "0" : out.substr(first);
    }
    return out;
}

// The value's form depends on its kind: a BOOL digit is joined directly to its identifier, while
// the r and b forms need a space before it.
void write_value(FILE *f, const TracedVar &var, const std::string &bytes, const std::string &id) {
    RawValue raw;
    memcpy(raw.bytes, bytes.data(), bytes.size() < VALUE_MAX ? bytes.size() : VALUE_MAX);
    if (var.kind == TYPE_KIND_BOOL) {
        fprintf(f, "%c%s\n", raw.bytes[0] ? '1' : '0', id.c_str());
    } else if (var.kind == TYPE_KIND_REAL || var.kind == TYPE_KIND_LREAL) {
        fprintf(f, "r%.17g %s\n", real_value(var.kind, raw.bytes), id.c_str());
    } else if (kind_is_integer(var.kind)) {
        // Times are divided from nanoseconds to whole microseconds, truncating toward zero, so
        // -1500 ns becomes -1.
        int64_t v = kind_is_time(var.kind) ? time_value_ns(raw.bytes) / 1000 : integer_value(var.kind, raw.bytes);
        uint32_t bits = kind_bits(var.kind);
        // The mask cuts the sign extension down to the variable's width: -2 in 16 bits becomes
        // 1111111111111110. Width 64 is handled apart because shifting a 64-bit value by 64 is
        // undefined.
        uint64_t pattern = bits == 64 ? uint64_t(v) : uint64_t(v) & ((uint64_t(1) << bits) - 1);
        // These comparisons rely on the numeric order of the TYPE_KIND constants, so reordering
        // them would change which values count as signed.
        bool is_signed = var.kind <= TYPE_KIND_INT || var.kind == TYPE_KIND_TIME || var.kind >= TYPE_KIND_DATE;
        fprintf(f, "b%s %s\n", binary(pattern, bits, is_signed && v < 0).c_str(), id.c_str());
    }
}

// Scopes by the name paths' instance parts, each in the order of its first variable.
struct Scope {
    std::string name;
    std::vector<size_t> vars;
    std::vector<Scope> children;
};

// Each part before a dot finds or creates a scope, and the last part stays with the variable:
// LOOP_COUNTER.CD_EDGE.M is filed under CD_EDGE inside LOOP_COUNTER. A path without a dot lands in
// the root.
void scope_insert(Scope *root, const std::string &path, size_t var) {
    Scope *s = root;
    size_t start = 0, dot;
    while ((dot = path.find('.', start)) != std::string::npos) {
        std::string part = path.substr(start, dot - start);
        Scope *next = nullptr;
        for (Scope &c : s->children)
            if (c.name == part) next = &c;
        if (!next) {
            // Growing this vector may move the siblings, so next is taken only after the push; s
            // itself lives in its parent's vector and stays put.
            s->children.push_back(Scope{part, {}, {}});
            next = &s->children.back();
        }
        s = next;
        start = dot + 1;
    }
    s->vars.push_back(var);
}

// The indexes stored in the tree select from both vars and ids, so the two must run parallel.
void scope_write(FILE *f, const Scope &s, const std::vector<TracedVar> &vars, const std::vector<std::string> &ids) {
    for (size_t i : s.vars) {
        const TracedVar &v = vars[i];
        std::string leaf = v.name.substr(v.name.rfind('.') == std::string::npos ? 0 : v.name.rfind('.') + 1);
        if (v.kind == TYPE_KIND_REAL || v.kind == TYPE_KIND_LREAL)
            fprintf(f, "$var real 64 %s %s $end\n", ids[i].c_str(), leaf.c_str());
        else if (dumpable(v.kind))
            fprintf(f, "$var wire %u %s %s $end\n", kind_bits(v.kind), ids[i].c_str(), leaf.c_str());
    }
    for (const Scope &c : s.children) {
        fprintf(f, "$scope module %s $end\n", c.name.c_str());
        scope_write(f, c, vars, ids);
        fprintf(f, "$upscope $end\n");
    }
}

} // namespace

// Must run before vcd_trace, which uses the identifiers assigned here.
void vcd_header(VcdWriter *w, const std::vector<TracedVar> &vars, const std::string &module, double tick_ms) {
    FILE *f = w->file;
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", localtime(&now));
    fprintf(f, "$date %s $end\n$version plc-host $end\n", date);
    fprintf(f, "$comment %s, one trace per scan of %.3g ms; TIME, DATE, TOD and DT values in microseconds", module.c_str(), tick_ms);
    // The $comment is still open here, so skipped variables are appended to it until the $end that
    // follows the loop.
    for (const TracedVar &v : vars)
        if (!dumpable(v.kind)) fprintf(f, "; %s (%s) not dumped", v.name.c_str(), kind_name(v.kind));
    fprintf(f, " $end\n$timescale 1 us $end\n");
    w->ids.clear();
    // Skipped variables take a code too, which keeps ids aligned with vars; the tick gets the next
    // free one.
    for (size_t i = 0; i < vars.size(); i++) w->ids.push_back(id_code(i));
    w->tick_id = id_code(vars.size());
    Scope root;
    for (size_t i = 0; i < vars.size(); i++) scope_insert(&root, vars[i].name, i);
    fprintf(f, "$scope module %s $end\n", module.c_str());
    fprintf(f, "$var wire 32 %s tick $end\n", w->tick_id.c_str());
    scope_write(f, root, vars, w->ids);
    fprintf(f, "$upscope $end\n$enddefinitions $end\n");
}

// Values are compared as raw bytes with the previous trace, and only changed ones are written. The
// first call, or a null previous, writes them all; values and a given previous need an entry for
// every variable.
void vcd_trace(VcdWriter *w, const std::vector<TracedVar> &vars, int64_t time_us, uint32_t tick,
               const TraceValues &values, const TraceValues *previous) {
    FILE *f = w->file;
    fprintf(f, "#%lld\n", (long long)time_us);
    bool first = !w->dumped;
    if (first) fprintf(f, "$dumpvars\n");
    fprintf(f, "b%s %s\n", binary(tick, 32, false).c_str(), w->tick_id.c_str());
    for (size_t i = 0; i < vars.size(); i++)
        if (first || !previous || values[i] != (*previous)[i]) write_value(f, vars[i], values[i], w->ids[i]);
    if (first) fprintf(f, "$end\n");
    w->dumped = true;
}

} // namespace host
