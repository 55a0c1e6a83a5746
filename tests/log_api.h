// log_api.h - the four log exports of a loaded library, bound by name, for the log tests.
#pragma once

#include "harness.h"

namespace plc_test {

struct LogApi {
    decltype(&LogMessage) log = nullptr;
    decltype(&GetLogCount) count = nullptr;
    decltype(&GetLogMessage) get = nullptr;
    decltype(&ResetLogCount) reset = nullptr;
    LogApi() = default;
    explicit LogApi(const Lib &lib) { bind(lib); }
    void bind(const Lib &lib) {
        log = PLC_FN(lib, LogMessage);
        count = PLC_FN(lib, GetLogCount);
        get = PLC_FN(lib, GetLogMessage);
        reset = PLC_FN(lib, ResetLogCount);
    }
};

} // namespace plc_test
