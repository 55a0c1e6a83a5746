// plc_host_test.cpp - the plc-host binary on the real libraries: output, VCD, CSV and error cases.
#include "plc_host_process.h"

#include <cmath>

using namespace plc_test;

namespace {

const std::string KESTREL = library_path("app_kestrel");

// Ticks at which name took value, in order.
std::vector<uint32_t> ticks_where(const std::map<uint32_t, std::map<std::string, std::string>> &changes,
                                  const std::string &name, const std::string &value) {
    std::vector<uint32_t> ticks;
    for (const auto &[tick, vars] : changes) {
        auto it = vars.find(name);
        if (it != vars.end() && it->second == value) ticks.push_back(tick);
    }
    return ticks;
}

// A VCD as read back: declarations by identifier, and the state of every variable at each tick.
struct Vcd {
    std::map<std::string, std::string> name_of; // identifier -> dotted name below the module
    std::map<std::string, int> width_of;
    std::map<uint32_t, std::map<std::string, std::string>> state_at_tick; // tick -> name -> bits
    std::map<uint32_t, long long> time_at_tick;                          // tick -> time stamp
    bool enddefinitions = false, timestamps_increase = true;
    int timestamps = 0;
};

Vcd read_vcd(const std::string &path) {
    Vcd v;
    std::ifstream f(path);
    std::vector<std::string> scopes;
    std::string word, tick_id;
    std::map<std::string, std::string> state;
    long long last_time = -1;
    bool have_time = false;
    auto flush = [&] {
        if (!have_time || !state.count("tick")) return;
        uint32_t tick = uint32_t(std::stoul(state["tick"], nullptr, 2));
        v.state_at_tick[tick] = state;
        v.time_at_tick[tick] = last_time;
    };
    while (f >> word) {
        if (!v.enddefinitions) {
            if (word == "$scope") {
                std::string kind, name;
                f >> kind >> name >> word;
                scopes.push_back(name);
            } else if (word == "$upscope") {
                f >> word;
                scopes.pop_back();
            } else if (word == "$var") {
                std::string type, id, name;
                int width;
                f >> type >> width >> id >> name >> word;
                std::string full;
                for (size_t i = 1; i < scopes.size(); i++) full += scopes[i] + ".";
                v.name_of[id] = full + name;
                v.width_of[id] = width;
            } else if (word == "$enddefinitions") {
                f >> word;
                v.enddefinitions = true;
            }
            continue;
        }
        if (word[0] == '#') {
            flush();
            long long t = std::stoll(word.substr(1));
            if (t <= last_time) v.timestamps_increase = false;
            last_time = t;
            have_time = true;
            v.timestamps++;
        } else if (word[0] == 'b') {
            std::string id;
            f >> id;
            state[v.name_of[id]] = word.substr(1);
        } else if (word[0] == '0' || word[0] == '1') {
            state[v.name_of[word.substr(1)]] = word.substr(0, 1);
        }
    }
    flush();
    return v;
}

std::vector<std::vector<std::string>> read_csv(const std::string &path) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : lines_of(slurp(path))) {
        std::vector<std::string> cells;
        std::stringstream s(l);
        for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

std::vector<std::string> deliverables() {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(PLC_BUILD_DIR)) {
        std::string n = e.path().filename().string();
        std::string ext = e.path().extension().string();
        if (n.rfind("app_", 0) == 0 && ext == library_suffix) names.push_back(n.substr(0, n.size() - ext.size()));
    }
    return names;
}

} // namespace

// One whole FORLOOP run with 200 ms steps: the program's sequence as the host prints and records it.
TEST(PlcHost, RunTracesForcesAndRecordsAWholeLoop) {
    TempDir dir;
    Result r = host({"run", KESTREL, "--for", "1100ms", "--force", "STEP_TIMER.PT=T#200ms@0", "--force",
                     "START=TRUE@100ms", "--trace", "*,LOOP_COUNTER.CV", "--vcd", "k.vcd", "--csv", "k.csv"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    auto changes = changes_of(r.out);
    ASSERT_FALSE(changes.empty()) << r.out;

    // The first trace lists every traced variable; the counter starts at 0 with COUNT_REACHED.
    const auto &first = changes.begin()->second;
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(first.at("COUNT_REACHED"), "TRUE");
    EXPECT_EQ(first.at("STEP_TIMER.PT"), "T#200ms");
    EXPECT_EQ(first.at("START"), "FALSE");

    // START forced TRUE: the program copies it in the same scan, or in the next one when the force
    // landed while a scan was running; the run starts in the scan that copies it.
    auto start = ticks_where(changes, "START", "TRUE");
    auto copy = ticks_where(changes, "START_COPY", "TRUE");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_GE(copy[0], start[0]);
    EXPECT_LE(copy[0], start[0] + 1);
    uint32_t k = copy[0];
    EXPECT_EQ(changes[k]["LOOP_ACTIVE"], "TRUE");
    EXPECT_EQ(changes[k]["STEP_TIMING"], "TRUE");
    EXPECT_EQ(changes[k]["COUNT_REACHED"], "FALSE");
    EXPECT_EQ(changes[k]["LOOP_COUNTER.CV"], "3");

    // Three steps: each STEP_DONE lasts one scan and counts down; the next step starts two scans
    // later; after the third, LOOP_END for one scan, then idle.
    auto done = ticks_where(changes, "STEP_DONE", "TRUE");
    ASSERT_EQ(done.size(), 3u) << r.out;
    // A wake that covered missed expiries (a loaded machine) leaves fewer scans in a step.
    uint64_t missed = summary_number(r.out, R"(; missed ([0-9]+),)");
    uint32_t fewest = missed >= 9 ? 0 : uint32_t(9 - missed);
    uint32_t step_start = k;
    for (int i = 0; i < 3; i++) {
        uint32_t d = done[size_t(i)];
        EXPECT_GE(d - step_start, fewest) << "step " << i; // 200 ms of 20 ms scans, by the real clock
        EXPECT_LE(d - step_start, 12u) << "step " << i;
        EXPECT_EQ(changes[d]["LOOP_COUNTER.CV"], std::to_string(2 - i));
        EXPECT_EQ(changes[d + 1]["STEP_DONE"], "FALSE");
        EXPECT_EQ(changes[d + 1]["STEP_TIMING"], "FALSE");
        if (i < 2) {
            EXPECT_EQ(changes[d + 1]["NEXT_STEP"], "TRUE");
            EXPECT_EQ(changes[d + 2]["NEXT_STEP"], "FALSE");
            EXPECT_EQ(changes[d + 2]["STEP_TIMING"], "TRUE");
            step_start = d + 2;
        }
    }
    EXPECT_EQ(changes[done[2]]["COUNT_REACHED"], "TRUE");
    EXPECT_EQ(ticks_where(changes, "LOOP_END", "TRUE"), std::vector<uint32_t>{done[2] + 1});
    EXPECT_EQ(ticks_where(changes, "LOOP_ACTIVE", "FALSE").back(), done[2] + 2);
    EXPECT_EQ(ticks_where(changes, "NEXT_STEP", "TRUE").size(), 2u);

    // Summary: every scan after the registration traced, none lost, four log levels.
    uint64_t scans = summary_number(r.out, R"(scans: ([0-9]+))");
    uint64_t received = summary_number(r.out, R"(traces: ([0-9]+) received)");
    // A force that holds the debug section while the scan publishes costs that scan's trace (the
    // scan never waits for the host): on a loaded machine, or under Wine, two forces may meet one.
    EXPECT_LE(summary_number(r.out, R"(received, ([0-9]+) lost)"), 1u);
    EXPECT_GE(scans, 40u); // 1.1 s of 20 ms ticks, on a loaded machine
    EXPECT_LE(scans, 60u);
    uint64_t lost = summary_number(r.out, R"(received, ([0-9]+) lost)");
    uint64_t before = summary_number(r.out, R"(first trace on; ([0-9]+) scans? before)");
    EXPECT_EQ(received + lost + before, scans) << r.out; // the final scan's trace included
    EXPECT_LE(before, 2u);
    EXPECT_NE(r.out.find("cycle: min "), std::string::npos) << r.out;
    const char *level_names[] = {"critical", "warning", "info", "debug"};
    for (int level = 0; level < 4; level++)
        EXPECT_NE(r.out.find("log level " + std::to_string(level) + " (" + level_names[level] + "): "), std::string::npos);

    // The terminal waveform: one row per traced BOOL, START low then high to the end.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n  START +([_#|]+)\n)"))) << r.out;
    std::string wave = m[1];
    EXPECT_EQ(wave.front(), '_');
    EXPECT_EQ(wave.back(), '#');
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n  LOOP_END +([_#|]+)\n)")));
    std::string pulse = m[1];
    EXPECT_EQ(std::count(pulse.begin(), pulse.end(), '_') + 1, std::ptrdiff_t(pulse.size())) << pulse; // one scan

    // CSV: a header and one row per trace, ticks and times increasing.
    auto rows = read_csv("k.csv");
    ASSERT_GE(rows.size(), 2u);
    // Columns in the order asked: the program's own variables, the counter, then the forced PT.
    std::vector<std::string> header{"tick", "time_ms", "START", "LOOP_END", "LOOP_ACTIVE", "STEP_DONE",
                                    "STEP_TIMING", "NEXT_STEP", "COUNT_REACHED", "START_COPY", "LOOP_COUNTER.CV",
                                    "STEP_TIMER.PT"};
    EXPECT_EQ(rows[0], header);
    EXPECT_EQ(rows.size() - 1, received);
    for (size_t i = 2; i < rows.size(); i++) {
        EXPECT_GT(std::stoul(rows[i][0]), std::stoul(rows[i - 1][0]));
        EXPECT_GT(std::stod(rows[i][1]), std::stod(rows[i - 1][1]));
    }

    // VCD: well formed, and at every traced tick the same values as the CSV row of that tick.
    Vcd vcd = read_vcd("k.vcd");
    EXPECT_TRUE(vcd.enddefinitions);
    EXPECT_TRUE(vcd.timestamps_increase);
    EXPECT_EQ(size_t(vcd.timestamps), received);
    EXPECT_EQ(vcd.name_of.size(), 11u); // the ten variables and the tick
    for (const auto &[id, name] : vcd.name_of) {
        int expected = name == "tick" ? 32 : name == "STEP_TIMER.PT" ? 64 : name == "LOOP_COUNTER.CV" ? 16 : 1;
        EXPECT_EQ(vcd.width_of[id], expected) << name;
    }
    for (size_t i = 1; i < rows.size(); i++) {
        uint32_t tick = uint32_t(std::stoul(rows[i][0]));
        ASSERT_TRUE(vcd.state_at_tick.count(tick)) << tick;
        // The same instant in both: the CSV's milliseconds with three decimals are the stamp's us.
        EXPECT_EQ(std::llround(std::stod(rows[i][1]) * 1000), vcd.time_at_tick[tick]) << "tick " << tick;
        auto &state = vcd.state_at_tick[tick];
        for (size_t c = 2; c < 10; c++)
            EXPECT_EQ(state[header[c]], rows[i][c] == "TRUE" ? "1" : "0") << header[c] << " at tick " << tick;
        EXPECT_EQ(std::stoul(state["STEP_TIMER.PT"], nullptr, 2), 200000u); // TIME in microseconds
        EXPECT_EQ(std::stoul(state["LOOP_COUNTER.CV"], nullptr, 2), std::stoul(rows[i][10]));
    }
}

// Forced values of every kind the table uses, as parsed from literals and printed back.
TEST(PlcHost, ForcedLiteralsComeBackInTheTrace) {
    TempDir dir;
    const struct {
        const char *force, *name, *printed;
    } cases[] = {
        {"STEP_TIMER.PT=T#1500ms", "STEP_TIMER.PT", "T#1s500ms"},
        {"STEP_TIMER.ET=T#-2s", "STEP_TIMER.ET", "T#-2s"},
        {"STEP_TIMER.STARTED_AT=TIME#1m2.5s", "STEP_TIMER.STARTED_AT", "T#1m2s500ms"},
        {"LOOP_COUNTER.PV=-3", "LOOP_COUNTER.PV", "-3"},
        {"LOOP_COUNTER.CV=16#FF", "LOOP_COUNTER.CV", "255"},
        {"STEP_TIMER.PHASE=SINT#-128", "STEP_TIMER.PHASE", "-128"},
        {"STEP_TIMER.EN=false", "STEP_TIMER.EN", "FALSE"},
        {"START_EDGE.M=1", "START_EDGE.M", "TRUE"},
    };
    std::vector<std::string> args{"run", KESTREL, "--for", "150ms", "--trace", "START"};
    for (const auto &c : cases) args.insert(args.end(), {"--force", c.force});
    Result r = host(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto changes = changes_of(r.out);
    ASSERT_FALSE(changes.empty()) << r.out;
    for (const auto &c : cases) EXPECT_EQ(changes.begin()->second[c.name], c.printed) << c.force;
}

// The listing comes from each library's own table: same count, names and codes as it exports.
TEST(PlcHost, VarsListsEveryDeliverablesTable) {
    TempDir dir;
    for (const std::string &name : deliverables()) {
        Result r = host({"vars", library_path(name)});
        ASSERT_EQ(r.code, 0) << name << r.err;
        Lib lib = load_fresh(name);
        uint32_t count = PLC_VAR(lib, dbgvardsc_count);
        auto info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
        auto desc = PLC_ARRAY(lib, const DbgVarDesc, dbgvardsc);
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), count + 2) << r.out;
        for (uint32_t i = 0; i < count; i++) {
            std::stringstream row(lines[i + 2]);
            std::string index, path, type, code, retained;
            row >> index >> path >> type >> code >> retained;
            EXPECT_EQ(index, std::to_string(i));
            EXPECT_EQ(path, info[i].name);
            EXPECT_EQ(type, info[i].iec_type);
            EXPECT_EQ(code, std::to_string(desc[i].type));
            EXPECT_TRUE(retained == "yes" || retained == "no") << lines[i + 2];
        }
        lib.close();
    }
    Result r = host({"vars", KESTREL});
    auto row = [&](const char *pattern) { return std::regex_search(r.out, std::regex(pattern)); };
    EXPECT_TRUE(row(R"(\n +29 +LOOP_COUNTER\.CD_EDGE\.M +BOOL +15 +yes +FALSE\n)")) << r.out;
    EXPECT_TRUE(row(R"(\n +11 +STEP_TIMER\.PT +TIME +10 +no +T#0s\n)"));
    EXPECT_TRUE(row(R"(\n +14 +STEP_TIMER\.PHASE +SINT +2 +no +0\n)"));
    EXPECT_TRUE(row(R"(\n +8 +STEP_TIMER\.EN +BOOL +15 +no +TRUE\n)"));
    auto lines = lines_of(r.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find(" yes ") != std::string::npos; }),
              7); // the seven retained edge memories
}

// Every deliverable runs under the host with everything traced.
TEST(PlcHost, RunsEveryDeliverable) {
    TempDir dir;
    for (const std::string &name : deliverables()) {
        Result r = host({"run", library_path(name), "--for", "200ms", "--trace", "all"});
        ASSERT_EQ(r.code, 0) << name << r.err;
        EXPECT_GE(summary_number(r.out, R"(traces: ([0-9]+) received)"), 3u) << name;
        Lib lib = load_fresh(name);
        auto info = PLC_ARRAY(lib, const DbgVarInfo, dbgvarinfo);
        auto first = changes_of(r.out).begin()->second;
        EXPECT_EQ(first.size(), PLC_VAR(lib, dbgvardsc_count)) << name;
        EXPECT_TRUE(first.count(info[0].name)) << name;
        // The Python thread is served and ends with the stop, where the library has the bridge.
        bool bridge = lib.find("PythonIterator") != nullptr;
        bool embedded = host({"eval", "1"}).code == 0;
        if (bridge && embedded) EXPECT_NE(r.out.find("python: 0 requests evaluated"), std::string::npos) << r.out;
        else EXPECT_NE(r.out.find("python: "), std::string::npos);
        lib.close();
    }
}

// Ctrl-C stops a run without --for cleanly, with the summary.
TEST(PlcHost, CtrlCStopsCleanly) {
    TempDir dir;
    Child pid = spawn({"run", KESTREL, "--trace", "START"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slurp("out.txt").find(" START=FALSE") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!signal_child(pid, SIGINT)) {
        kill_child(pid);
        finish(pid);
        GTEST_SKIP() << "no signals here, and a console Ctrl-C reaches a whole process group, not one child";
    }
    Result r = finish(pid);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("(SIGINT)"), std::string::npos) << r.out;
    EXPECT_GE(summary_number(r.out, R"(scans: ([0-9]+))"), 1u);
}

// The host's Python answers as its thread answers the bridge: eval, exec for statements, one
// namespace across requests, exceptions as their text.
TEST(PlcHost, PythonAnswersRequests) {
    TempDir dir;
    Result r = host({"eval", "6*7", "x = 5", "x * 2", "1/0", "undefined_name", "'abc'.upper()", "raise SystemExit"});
    if (r.code == 2 && r.err.find("no Python") != std::string::npos) GTEST_SKIP() << "built without Python";
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> expected{"42", "None", "10", "ZeroDivisionError: division by zero",
                                      "NameError: name 'undefined_name' is not defined", "ABC", "SystemExit"};
    EXPECT_EQ(lines_of(r.out), expected);
}

// GTKWave's own reader takes the dump, where GTKWave is installed.
TEST(PlcHost, VcdLoadsInGtkwavesReader) {
    if (!std::filesystem::exists("/usr/bin/vcd2fst")) GTEST_SKIP() << "vcd2fst (GTKWave) not installed";
    TempDir dir;
    Result r = host({"run", KESTREL, "--for", "300ms", "--force", "START=TRUE@100ms", "--trace", "all", "--vcd",
                     "all.vcd", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::system("/usr/bin/vcd2fst all.vcd all.fst >convert.txt 2>&1"), 0) << slurp("convert.txt");
    EXPECT_GT(std::filesystem::file_size("all.fst"), 0u);
}

// The whole bridge with the real interpreter: a test deliverable's PYTHON_EVAL asks, the host's
// Python thread answers, the block picks the answer up and its LOGGER logs it at level 2.
TEST(PlcHost, EmbeddedPythonAnswersAnEvalBlockOfTheProgram) {
    TempDir dir;
    const std::string probe = std::string(PLC_BUILD_DIR) + "/test/app_pyprobe" + library_suffix;
    Result r = host({"run", probe, "--for", "600ms", "--force", "CODE='6*7'", "--force", "TRIG=TRUE@100ms",
                     "--trace", "TRIG,ACK,RESULT"});
    if (r.out.find("no Python thread") != std::string::npos) GTEST_SKIP() << "built without Python";
    ASSERT_EQ(r.code, 0) << r.err;
    auto changes = changes_of(r.out);
    auto acked = ticks_where(changes, "ACK", "TRUE");
    ASSERT_EQ(acked.size(), 1u) << r.out;
    EXPECT_EQ(changes[acked[0]]["RESULT"], "'42'") << r.out;
    auto triggered = ticks_where(changes, "TRIG", "TRUE");
    ASSERT_EQ(triggered.size(), 1u);
    EXPECT_GT(acked[0], triggered[0]); // the answer arrives in a later scan
    EXPECT_NE(r.out.find("python: 1 request evaluated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log level 2 (info): 1 message"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("#0 tick [0-9]+ .* 42\n"))) << r.out;
}

// The runtime's task statistics stand beside the host's cycle figures and agree with its count:
// the runtime counts the timer-driven scans, the host also the final scan at stop.
TEST(PlcHost, SummaryShowsTheRuntimesTaskStatistics) {
    TempDir dir;
    Result r = host({"run", KESTREL, "--for", "600ms", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex(R"(\ntask: ([0-9]+) scans of 20 ms by the runtime; lateness min ([0-9.]+), )"
                                             R"(mean ([0-9.]+), max ([0-9.]+) ms, p99 < ([0-9.]+) ms; execution min )"
                                             R"([0-9.]+, mean [0-9.]+, max [0-9.]+ ms; missed [0-9]+, overruns [0-9]+)")))
        << r.out;
    uint64_t task_scans = std::stoull(m[1]);
    uint64_t scans = summary_number(r.out, R"(\nscans: ([0-9]+))");
    EXPECT_LE(task_scans, scans);
    EXPECT_GE(task_scans + 2, scans);
    double min = std::stod(m[2]), mean = std::stod(m[3]), max = std::stod(m[4]), p99 = std::stod(m[5]);
    EXPECT_LE(min, mean);
    EXPECT_LE(mean, max);
    EXPECT_LE(max, p99 * 2 + 20); // a bucket's edge, or a single outlier above it
    EXPECT_LT(r.out.find("cycle: "), r.out.find("task: "));
}

// What the start restored and from which file: defaults in an empty state directory, the current
// file on the next run, the backup when the current file is cut short.
TEST(PlcHost, SaysWhereRetainedValuesCameFrom) {
    TempDir dir;
    auto run = [] { return host({"run", KESTREL, "--for", "150ms", "--quiet"}); };
    Result first = run();
    EXPECT_NE(first.out.find("retain: defaults used at the start, nothing restored from plc-state/app_kestrel "
                             "(retain_buffer_file missing, retain_buffer_file.bak missing)"),
              std::string::npos)
        << first.out;
    Result second = run();
    EXPECT_NE(second.out.find("retain: restored at the start from plc-state/app_kestrel/retain_buffer_file\n"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("retain: the last save succeeded"), std::string::npos) << second.out;
    std::string current = "plc-state/app_kestrel/retain_buffer_file";
    std::string bytes = slurp(current);
    ASSERT_GT(bytes.size(), 4u);
    std::ofstream(current, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 3);
    Result third = run();
    EXPECT_NE(third.out.find("retain: restored at the start from plc-state/app_kestrel/retain_buffer_file.bak "
                             "(retain_buffer_file of the wrong size, retain_buffer_file.bak intact)"),
              std::string::npos)
        << third.out;
}

// --rt hands the priority to the library before the start and says what was done; the run goes
// on with the default policy where the system refuses it.
TEST(PlcHost, RealtimeOptionRuns) {
    TempDir dir;
    Result r = host({"run", KESTREL, "--for", "200ms", "--rt", "5@0", "--trace", "START"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("plc-host: real-time priority 5 on CPU 0, memory "), std::string::npos) << r.out;
    EXPECT_GE(summary_number(r.out, R"(traces: ([0-9]+) received)"), 3u);
}

// --quiet prints the summary alone; without --trace the program's own variables are traced, and
// traced values come in the order asked.
TEST(PlcHost, QuietDefaultTraceAndOrder) {
    TempDir dir;
    Result quiet = host({"run", KESTREL, "--for", "150ms", "--quiet", "--force", "START=TRUE"});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out.rfind("\nstopped after ", 0), 0u) << quiet.out;
    EXPECT_EQ(quiet.out.find("force"), std::string::npos);
    EXPECT_EQ(quiet.out.find("waveform"), std::string::npos);

    Result plain = host({"run", KESTREL, "--for", "150ms"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    auto first = changes_of(plain.out).begin()->second;
    EXPECT_EQ(first.size(), 8u) << plain.out; // START .. START_COPY, no instance fields
    for (const auto &[name, value] : first) EXPECT_EQ(name.find('.'), std::string::npos) << name;

    Result ordered = host({"run", KESTREL, "--for", "150ms", "--trace", "LOOP_COUNTER.CV,START,STEP_TIMER.P*"});
    ASSERT_EQ(ordered.code, 0) << ordered.err;
    EXPECT_NE(ordered.out.find(" LOOP_COUNTER.CV=0 START=FALSE STEP_TIMER.PT=T#2s STEP_TIMER.PHASE=0\n"),
              std::string::npos)
        << ordered.out;
}
