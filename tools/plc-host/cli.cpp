// cli.cpp - parsing plc-host's command line into Options; values are checked later against types.
#include "cli.h"

#include "iec_literal.h"

namespace host {

namespace {

// NAME=VALUE[@TIME]. A quoted STRING value may itself hold '@' or '=', so the time is looked for
// after its closing quote.
bool split_force(const std::string &arg, ForceArg *f, std::string *error) {
    f->text = arg;
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "--force " + arg + ": expected NAME=VALUE@TIME";
        return false;
    }
    f->name = arg.substr(0, eq);
    std::string rest = arg.substr(eq + 1);
    size_t at = std::string::npos;
    if (!rest.empty() && rest[0] == '\'') {
        size_t i = 1;
        while (i < rest.size() && rest[i] != '\'') i += rest[i] == '$' ? 2 : 1;
        if (i >= rest.size()) {
            *error = "--force " + arg + ": unterminated STRING literal";
            return false;
        }
        if (i + 1 < rest.size()) {
            if (rest[i + 1] != '@') {
                *error = "--force " + arg + ": expected @TIME after the STRING literal";
                return false;
            }
            at = i + 1;
        }
    } else {
        at = rest.rfind('@');
    }
    f->value = rest.substr(0, at);
    f->at_ns = 0;
    if (at != std::string::npos && !parse_duration(rest.substr(at + 1), &f->at_ns)) {
        *error = "--force " + arg + ": bad time '" + rest.substr(at + 1) + "' (e.g. @1s, @100ms)";
        return false;
    }
    if (f->value.empty()) {
        *error = "--force " + arg + ": missing value";
        return false;
    }
    return true;
}

void split_list(const std::string &list, std::vector<std::string> *out) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) out->push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

bool is_hex(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

} // namespace

const char *usage_text() {
    return "usage: plc-host run LIBRARY [--for 8s] [--force NAME=VALUE@TIME ...] [--trace NAME,...|all]\n"
           "                           [--plc-id HEX] [--vcd FILE] [--csv FILE] [--no-python] [--quiet]\n"
           "       plc-host vars LIBRARY\n"
           "       plc-host eval TEXT...\n"
           "       plc-host serve LIBRARY [--listen HOST:PORT] [--state-dir DIR] [--rt PRIORITY[@CPU]]\n"
           "                              [--plc-id HEX]\n"
           "\n"
           "run     loads the library, starts the PLC, traces and forces variables, stops after --for\n"
           "        (or on Ctrl-C) and prints a summary: scans, cycle times, traces, log messages\n"
           "vars    lists the library's debug variables: index, name, IEC type, type code, retained\n"
           "serve   starts the PLC and serves a live commissioning page (watch, force, write once,\n"
           "        trend, log, task statistics) until Ctrl-C; prints the URL with its access token;\n"
           "        listens on 127.0.0.1:8080 unless --listen gives another address\n"
           "eval    answers each TEXT as the Python thread answers a request (eval, else exec; str())\n"
           "\n"
           "--force NAME=VALUE@TIME  force a variable to an IEC literal (TRUE, 42, -3, 16#FF, T#2s,\n"
           "                         'text') at TIME after the start (1s, 100ms; default 0)\n"
           "--trace LIST             names, patterns (STEP_TIMER.*, * = the program's own variables)\n"
           "                         or all (the default); forced variables are always traced\n"
           "--plc-id HEX             build identity handed to the retain store\n"
           "--vcd FILE, --csv FILE   record every trace as a value change dump or as CSV rows\n";
}

bool parse_command_line(int argc, char **argv, Options *o, std::string *error) {
    *o = Options{};
    if (argc < 2) {
        *error = "missing command (run, vars or eval); try plc-host --help";
        return false;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        o->command = Options::HELP;
        return true;
    }
    if (command == "run") o->command = Options::RUN;
    else if (command == "vars") o->command = Options::VARS;
    else if (command == "eval") {
        o->command = Options::EVAL;
        for (int i = 2; i < argc; i++) o->texts.push_back(argv[i]);
        if (o->texts.empty()) {
            *error = "eval needs at least one Python text, e.g. plc-host eval '6*7'";
            return false;
        }
        return true;
    } else {
        *error = "unknown command '" + command + "' (run, vars or eval); try plc-host --help";
        return false;
    }
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            inline_value = true;
        }
        auto take = [&](const char *what) {
            if (inline_value) return true;
            if (i + 1 >= argc) {
                *error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        bool run_only = arg == "--for" || arg == "--force" || arg == "--trace" || arg == "--plc-id" ||
                        arg == "--vcd" || arg == "--csv" || arg == "--no-python" || arg == "--quiet";
        if (run_only && o->command != Options::RUN) {
            *error = arg + " belongs to plc-host run, not to " + command;
            return false;
        }
        if (arg == "--for") {
            if (!take("a duration (e.g. 8s)")) return false;
            if (!parse_duration(value, &o->duration_ns) || o->duration_ns <= 0) {
                *error = "--for " + value + ": expected a positive duration (e.g. 8s, 1500ms)";
                return false;
            }
            o->has_duration = true;
        } else if (arg == "--force") {
            if (!take("NAME=VALUE@TIME")) return false;
            ForceArg f;
            if (!split_force(value, &f, error)) return false;
            o->forces.push_back(f);
        } else if (arg == "--trace") {
            if (!take("a list of names or all")) return false;
            size_t before = o->trace.size();
            split_list(value, &o->trace);
            if (o->trace.size() == before) {
                *error = "--trace needs a list of names or all";
                return false;
            }
        } else if (arg == "--plc-id") {
            if (!take("hexadecimal digits")) return false;
            if (!is_hex(value)) {
                *error = "--plc-id " + value + ": expected hexadecimal digits";
                return false;
            }
            o->plc_id = value;
            o->has_plc_id = true;
        } else if (arg == "--vcd" || arg == "--csv") {
            if (!take("a file name")) return false;
            if (value.empty()) {
                *error = arg + " needs a file name";
                return false;
            }
            (arg == "--vcd" ? o->vcd : o->csv) = value;
        } else if (arg == "--no-python" && !inline_value) {
            o->python = false;
        } else if (arg == "--quiet" && !inline_value) {
            o->quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg + "; try plc-host --help";
            return false;
        } else if (o->library.empty()) {
            o->library = arg;
        } else {
            *error = "unexpected argument '" + arg + "' (one LIBRARY only)";
            return false;
        }
    }
    if (o->library.empty()) {
        *error = "missing LIBRARY (e.g. build/app_kestrel.so)";
        return false;
    }
    return true;
}

} // namespace host
