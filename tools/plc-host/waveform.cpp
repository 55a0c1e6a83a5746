// waveform.cpp - a compact terminal picture of the traced BOOLs over the run, one line each.
#include "recorders.h"

#include <cmath>

namespace host {

void waveform_init(Waveform *w, const std::vector<TracedVar> &vars) {
    w->slots.clear();
    for (size_t i = 0; i < vars.size(); i++)
        if (vars[i].kind == TYPE_KIND_BOOL) w->slots.push_back(i);
    w->edges.assign(w->slots.size(), {});
}

void waveform_trace(Waveform *w, uint32_t tick, const TraceValues &values, const TraceValues *previous) {
    if (!w->started) w->first_tick = tick;
    w->last_tick = tick;
    for (size_t b = 0; b < w->slots.size(); b++) {
        size_t i = w->slots[b];
        bool now = values[i][0] != 0;
        if (!w->started || !previous || now != ((*previous)[i][0] != 0)) w->edges[b].push_back({tick, now});
    }
    w->started = true;
}

void waveform_print(const Waveform &w, const std::vector<TracedVar> &vars, double tick_ms, size_t width, FILE *out) {
    if (!w.started || w.slots.empty()) return;
    uint64_t span = uint64_t(w.last_tick - w.first_tick) + 1; // ticks shown
    size_t columns = span < width ? size_t(span) : width;
    size_t name_width = 0;
    for (size_t i : w.slots) name_width = vars[i].name.size() > name_width ? vars[i].name.size() : name_width;
    double column_ms = double(span) * tick_ms / double(columns);
    fprintf(out, "\nwaveform of the traced BOOLs (one column = %.0f ms; _ FALSE, # TRUE, | both):\n", column_ms);
    for (size_t b = 0; b < w.slots.size(); b++) {
        std::string line;
        const auto &edges = w.edges[b]; // the first entry is the value of the first trace
        bool value = edges[0].second;
        size_t e = 1;
        for (size_t c = 0; c < columns; c++) {
            // Column c covers the ticks [from, to): an entry at `from` sets its value, one after
            // `from` means the value changed within the column.
            uint64_t from = w.first_tick + span * c / columns, to = w.first_tick + span * (c + 1) / columns;
            bool changed = false;
            for (; e < edges.size() && edges[e].first < to; e++) {
                changed = changed || edges[e].first > from;
                value = edges[e].second;
            }
            line += changed ? '|' : value ? '#' : '_';
        }
        fprintf(out, "  %-*s %s\n", int(name_width), vars[w.slots[b]].name.c_str(), line.c_str());
    }
    // A time axis from the first trace, marked at round steps at least eight columns apart.
    static const double steps_s[] = {0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60, 300, 600, 3600};
    double step = steps_s[sizeof steps_s / sizeof steps_s[0] - 1];
    for (double s : steps_s)
        if (s * 1000.0 / column_ms >= 8) {
            step = s;
            break;
        }
    std::string axis(columns, ' '), labels;
    for (int n = 0;; n++) {
        size_t c = size_t(std::lround(n * step * 1000.0 / column_ms));
        if (c >= columns) break;
        axis[c] = '\'';
        char buf[16];
        snprintf(buf, sizeof buf, "%gs", n * step);
        if (labels.size() < c) labels.append(c - labels.size(), ' ');
        if (labels.size() == c) labels += buf;
    }
    fprintf(out, "  %-*s %s\n  %-*s %s\n", int(name_width), "", axis.c_str(), int(name_width), "", labels.c_str());
}

} // namespace host
