// csv_writer.cpp - one CSV row per trace: tick, receipt time and the traced values as IEC literals.
#include "recorders.h"


namespace host {

namespace {

// Quotes a field that holds a comma, a quote or a line break.
std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

} // namespace

void csv_header(CsvWriter *w, const std::vector<TracedVar> &vars, const std::vector<size_t> &order) {
    fprintf(w->file, "tick,time_ms");
    for (size_t i : order) fprintf(w->file, ",%s", csv_field(vars[i].name).c_str());
    fprintf(w->file, "\n");
}

void csv_trace(CsvWriter *w, const std::vector<TracedVar> &vars, const std::vector<size_t> &order, int64_t time_us,
               uint32_t tick, const TraceValues &values) {
    fprintf(w->file, "%u,%lld.%03lld", tick, (long long)(time_us / 1000), (long long)(time_us % 1000));
    for (size_t i : order) fprintf(w->file, ",%s", csv_field(print_value(vars[i], values[i])).c_str());
    fprintf(w->file, "\n");
}

} // namespace host
