// csv_writer.cpp - one CSV row per trace: tick, receipt time and the traced values as IEC literals.
#include "recorders.h"

#include <cerrno>
#include <cstring>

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

bool csv_open(CsvWriter *w, const std::string &path, std::string *error) {
    w->file = fopen(path.c_str(), "w");
    if (!w->file) *error = "cannot write " + path + ": " + strerror(errno);
    return w->file != nullptr;
}

void csv_header(CsvWriter *w, const std::vector<TracedVar> &vars) {
    fprintf(w->file, "tick,time_ms");
    for (const TracedVar &v : vars) fprintf(w->file, ",%s", csv_field(v.name).c_str());
    fprintf(w->file, "\n");
}

void csv_trace(CsvWriter *w, const std::vector<TracedVar> &vars, int64_t time_ns, uint32_t tick,
               const TraceValues &values) {
    fprintf(w->file, "%u,%.3f", tick, double(time_ns) / 1e6);
    for (size_t i = 0; i < vars.size(); i++) fprintf(w->file, ",%s", csv_field(print_value(vars[i], values[i])).c_str());
    fprintf(w->file, "\n");
}

bool csv_close(CsvWriter *w) {
    if (!w->file) return true;
    bool ok = fclose(w->file) == 0;
    w->file = nullptr;
    return ok;
}

} // namespace host
