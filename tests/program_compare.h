// program_compare.h - cell-by-cell comparison of a loaded program with its reference model.
#pragma once

#include "program_harness.h"
#include "program_models.h"

namespace plc_test {

inline CellValue model_value(const model::State &m, int i) {
    return CellValue{m.c[i].v, m.kind[i] == model::TIME ? m.c[i].ns : 0};
}

// Every entry of the table, value and flags byte; names the first difference.
inline ::testing::AssertionResult same_cells(const ProgramRun &run, const model::State &m, int scan) {
    if (run.count != m.c.size())
        return ::testing::AssertionFailure() << run.count << " entries, the model has " << m.c.size();
    for (uint32_t i = 0; i < run.count; i++) {
        CellValue got = read_cell(run.desc[i]);
        CellValue want = model_value(m, int(i));
        uint8_t flags = cell_flags(run.desc[i]);
        if (!(got == want) || flags != m.c[i].flags)
            return ::testing::AssertionFailure()
                   << "after scan " << scan << ", entry " << i << " (" << m.name[i] << "): library {" << got.v
                   << ", " << got.ns << "} flags " << int(flags) << ", model {" << want.v << ", " << want.ns
                   << "} flags " << int(m.c[i].flags);
    }
    return ::testing::AssertionSuccess();
}

// Copies the library's cells into the model (after a restart that restored retained values).
inline void adopt_cells(const ProgramRun &run, model::State &m) {
    for (uint32_t i = 0; i < run.count && i < m.c.size(); i++) {
        CellValue v = read_cell(run.desc[i]);
        m.c[i].v = v.v;
        m.c[i].ns = v.ns;
        m.c[i].flags = cell_flags(run.desc[i]);
    }
}

} // namespace plc_test
