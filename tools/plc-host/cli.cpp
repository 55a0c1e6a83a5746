// cli.cpp - parsing plc-host's command line into Options; values are checked later against types.
#include "cli.h"

#include "iec_literal.h"

namespace host {

namespace {

// NAME=VALUE[@TIME]. A quoted STRING value may itself hold '@' or '=', so the time is looked for
// after its closing quote.
bool split_force(const std::string &arg, ForceArg *f, std::string *error) {
    // Stored before any check, so messages can quote the argument as it was given.
    f->text = arg;
    // The first '=' ends the name, so later ones belong to the value. Position 0 would mean an
    // empty name and is refused.
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "--force " + arg + ": expected NAME=VALUE@TIME";
        return false;
    }
    f->name = arg.substr(0, eq);
    std::string rest = arg.substr(eq + 1);
    size_t at = std::string::npos;
    if (!rest.empty() && rest[0] == '\'') {
        // Looks for the closing quote from just after the opening one. '$' escapes the next
        // character, so both are skipped and the $' in 'a$'b' does not end the literal. A '$' at
        // the very end moves i past the size, which the check below reports as unterminated.
        size_t i = 1;
        while (i < rest.size() && rest[i] != '\'') i += rest[i] == '$' ? 2 : 1;
        if (i >= rest.size()) {
            *error = "--force " + arg + ": unterminated STRING literal";
            return false;
        }
        // After the closing quote there may be nothing, which leaves at as npos and the time at 0,
        // or an '@' with the time.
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
    // With no '@', at is npos and substr takes all of rest. For X=5@100ms, rest is "5@100ms", at
    // is 1, the value is "5" and "100ms" goes to parse_duration.
    f->value = rest.substr(0, at);
    f->at_ns = 0;
    if (at != std::string::npos && !parse_duration(rest.substr(at + 1), &f->at_ns)) {
        *error = "--force " + arg + ": bad time '" + rest.substr(at + 1) + "' (e.g. @1s, @100ms)";
        return false;
    }
    // Catches X= and X=@1s. An empty STRING literal passes, since its two quotes are part of the
    // value.
    if (f->value.empty()) {
        *error = "--force " + arg + ": missing value";
        return false;
    }
    return true;
}

// Appends to out without clearing it, so repeated --trace options add up. Empty pieces are
// dropped: "a,,b," gives a and b. The last piece sets comma to the list's size, which moves start
// past it and ends the loop.
void split_list(const std::string &list, std::vector<std::string> *out) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) out->push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

// An empty string is not hexadecimal, so parse_plc_id cannot accept it as an even number of
// digits.
bool is_hex(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The options of plc-host run: those marked list may be given again and add to the list; every
// other one may be given once.
enum Takes { FLAG, VALUE, LIST };
// needs is null for a FLAG, so it may be read only for options that take a value.
struct OptionSpec {
    const char *name;
    Takes takes;
    const char *needs; // what the value is, for "needs ..."
};
// parse_command_line takes from this table whether an option exists, has a value and may repeat,
// while run_option carries it out. A new option needs an entry here and a branch there, or it ends
// as an unknown option.
constexpr OptionSpec run_options[] = {
    {"--for", VALUE, "a duration (e.g. 8s)"},
    {"--force", LIST, "NAME=VALUE@TIME"},
    {"--trace", LIST, "a list of names or all"},
    {"--plc-id", VALUE, "hexadecimal digits"},
    {"--vcd", VALUE, "a file name"},
    {"--csv", VALUE, "a file name"},
    {"--state-dir", VALUE, "a directory"},
    {"--rt", VALUE, "PRIORITY or PRIORITY@CPU (e.g. 80@2)"},
    {"--no-python", FLAG, nullptr},
    {"--quiet", FLAG, nullptr},
};

// Names must match in full, with no abbreviations. The result points into the constant table and
// is null for an unknown name.
const OptionSpec *find_option(const std::string &name) {
    for (const OptionSpec &o : run_options)
        if (name == o.name) return &o;
    return nullptr;
}

// Applies one option whose form the caller has already checked. The returns of the form "*error =
// text, false" use the comma operator: they store the message, then return false.
bool run_option(const std::string &name, const std::string &value, Options *o, std::string *error) {
    // has_duration is set only when the duration parsed, because && skips the assignment after a
    // failure.
    if (name == "--for") return parse_positive_duration(name, value, &o->duration_ns, error) && (o->has_duration = true);
    if (name == "--force") {
        ForceArg f;
        if (!split_force(value, &f, error)) return false;
        o->forces.push_back(f);
        return true;
    }
    if (name == "--trace") {
        // Earlier --trace options may already have filled the list, so growth is tested, not
        // emptiness. A value such as "," adds no name and is refused.
        size_t before = o->trace.size();
        split_list(value, &o->trace);
        if (o->trace.size() == before) return *error = "--trace needs a list of names or all", false;
        return true;
    }
    if (name == "--plc-id") {
        if (!parse_plc_id(value, error)) return false;
        o->plc_id = value;
        o->has_plc_id = true;
        return true;
    }
    if (name == "--vcd" || name == "--csv" || name == "--state-dir") {
        // A value can be empty when given as --vcd= or as an empty argument. It is refused here
        // because an empty state_dir already means the default directory.
        if (value.empty()) return *error = name + " needs " + find_option(name)->needs, false;
        (name == "--vcd" ? o->vcd : name == "--csv" ? o->csv : o->state_dir) = value;
        return true;
    }
    // parse_rt's message does not stand alone here, so the option and its value are put in front
    // of it.
    if (name == "--rt") return parse_rt(value, &o->rt, error) || (*error = "--rt " + value + ": " + *error, false);
    // The assignment yields false, and the negation turns that into the true that reports success.
    // For --quiet the assigned true serves directly.
    if (name == "--no-python") return !(o->python = false);
    if (name == "--quiet") return o->quiet = true;
    return *error = "unknown option " + name, false;
}

} // namespace

// Zero is a valid time for --force but not here, hence the test of the parsed number as well. ns
// may hold the refused number when this returns false. The option's name is passed in only for the
// message.
bool parse_positive_duration(const std::string &option, const std::string &value, int64_t *ns, std::string *error) {
    if (!parse_duration(value, ns) || *ns <= 0) {
        *error = option + " " + value + ": expected a positive duration (e.g. 8s, 1500ms)";
        return false;
    }
    return true;
}

// The value is only checked, not converted: the caller keeps the digits as text. "0A1B" passes as
// two bytes, "0A1" fails on its odd length.
bool parse_plc_id(const std::string &value, std::string *error) {
    if (!is_hex(value)) return *error = "--plc-id " + value + ": expected hexadecimal digits", false;
    if (value.size() % 2)
        return *error = "--plc-id " + value + ": an odd number of digits (each byte is two, e.g. 0A1B)", false;
    return true;
}

// Returns a string literal, which lives as long as the program and must not be freed.
const char *usage_text() {
    return "usage: plc-host run LIBRARY [--for TIME] [--force NAME=VALUE[@TIME] ...] [--trace LIST ...]\n"
           "                           [--plc-id HEX] [--vcd FILE] [--csv FILE] [--state-dir DIR]\n"
           "                           [--rt PRIORITY[@CPU]] [--no-python] [--quiet]\n"
           "       plc-host vars LIBRARY\n"
           "       plc-host eval TEXT...\n"
           "       plc-host serve LIBRARY [--listen HOST:PORT] [--state-dir DIR] [--rt PRIORITY[@CPU]]\n"
           "                              [--plc-id HEX]\n"
           "       plc-host --help\n"
           "\n"
           "run     loads the library, starts the PLC, traces and forces variables, stops at the end of\n"
           "        --for (or on SIGINT/Ctrl-C or SIGTERM) and prints a summary: scans, cycle times, the\n"
           "        runtime's task statistics, traces, Python, log messages, retained values, recordings\n"
           "vars    lists the library's debug variables: index, name, IEC type, type code, retained\n"
           "serve   starts the PLC and serves a live commissioning page (watch, force, write once,\n"
           "        trend, log, task statistics) until Ctrl-C; prints the URL with its access token;\n"
           "        listens on 127.0.0.1:8080 unless --listen gives another address\n"
           "eval    answers each TEXT as the Python thread answers a request (eval, else exec; str())\n"
           "\n"
           "run options (each may be given once, except --force and --trace; --opt=VALUE also works):\n"
           "  --for TIME               run for this long, then stop (default: until a signal)\n"
           "  --force NAME=VALUE@TIME  force a variable to a literal at TIME after the start (default @0)\n"
           "  --trace LIST             names and patterns, comma-separated, shown in this order:\n"
           "                           STEP_TIMER.* (one instance's fields), * (the program's own\n"
           "                           variables, the default), all (everything); forced variables are\n"
           "                           always traced\n"
           "  --plc-id HEX             build identity for the retain store, pairs of hex digits (0A1B)\n"
           "  --vcd FILE, --csv FILE   record every trace as a value change dump or as CSV rows; written\n"
           "                           beside FILE and moved onto it at the end, never onto an input\n"
           "  --state-dir DIR          where the retain files live (default plc-state/<library name>)\n"
           "  --rt PRIORITY[@CPU]      real-time scan thread (SCHED_FIFO 1..99, pinned to CPU) and the\n"
           "                           host's memory locked\n"
           "  --no-python              start no Python thread\n"
           "  --quiet                  print only errors and the summary\n"
           "\n"
           "TIME (for --for and @TIME): 8s, 1500ms, 1.5s, 2m, 1h, 250us, T#1m30s, 0 (@ only)\n"
           "VALUE (IEC literals): BOOL TRUE, FALSE, 1, 0; integers 42, -3, 16#FF, 2#1010, 8#17, INT#5,\n"
           "  1_000; REAL 3.5, -1.0E3, REAL#2.5; TIME T#2s, T#1m2.5s, TIME#-250ms, T#1d2h3m4s5ms6us7ns;\n"
           "  STRING 'text' with $' $$ $N $T $R $P $hh; DATE D#2024-05-31; TOD TOD#12:30:00.250;\n"
           "  DT DT#2024-05-31-12:30:00\n"
           "\n"
           "On SIGINT or SIGTERM the PLC stops at once (final scan and save) and a Python request still\n"
           "being evaluated is abandoned after a 1 s grace period; a second signal ends plc-host at once.\n"
           "Exit codes: 0 done, 1 the run failed (start, recordings), 2 bad arguments: nothing started.\n";
}

// Resets the options, settles the command, then reads the remaining arguments from left to right
// and stops at the first error. On false, o may be partly filled and must not be used.
bool parse_command_line(int argc, char **argv, Options *o, std::string *error) {
    *o = Options{};
    if (argc < 2) {
        *error = "missing command (run, vars, eval or serve); try plc-host --help";
        return false;
    }
    std::string command = argv[1];
    o->command_name = command;
    if (command == "--help" || command == "-h" || command == "help") {
        o->command = Options::HELP;
        return true;
    }
    if (command == "run") o->command = Options::RUN;
    else if (command == "vars") o->command = Options::VARS;
    else if (command == "eval") {
        o->command = Options::EVAL;
        // Everything after eval is a text to evaluate, even if it starts with a dash, so the
        // option loop below is never reached.
        for (int i = 2; i < argc; i++) o->texts.push_back(argv[i]);
        if (o->texts.empty()) {
            *error = "eval needs at least one Python text, e.g. plc-host eval '6*7'";
            return false;
        }
        return true;
    } else {
        *error = "unknown command '" + command + "' (run, vars, eval or serve); try plc-host --help";
        return false;
    }
    // Names of the options already given that may appear once; the list options are never entered.
    std::vector<std::string> seen;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" does not count as an option and is taken as the library.
        bool is_option = arg.size() > 1 && arg[0] == '-';
        if (!is_option) {
            if (!o->library.empty()) {
                *error = "unexpected argument '" + arg + "' (one LIBRARY only)";
                return false;
            }
            o->library = arg;
            continue;
        }
        std::string name = arg, value;
        bool inline_value = false;
        // Only the first '=' separates name and value, so --force=X=5@1s gives --force and X=5@1s.
        // An argument with a single dash is not split and is looked up whole.
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const OptionSpec *spec = find_option(name);
        if (!spec) {
            *error = "unknown option " + name + "; try plc-host --help";
            return false;
        }
        // Tested after the lookup, so vars with a real run option gets this message and a misspelt
        // one is called unknown. In effect vars accepts no options.
        if (o->command != Options::RUN) {
            *error = name + " belongs to plc-host run, not to " + command;
            return false;
        }
        if (spec->takes == FLAG && inline_value) {
            *error = name + " takes no value";
            return false;
        }
        if (spec->takes != FLAG && !inline_value) {
            if (i + 1 >= argc) {
                *error = name + " needs " + spec->needs;
                return false;
            }
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash, and advancing i keeps the loop from reading it again.
            value = argv[++i];
        }
        // name no longer holds an inline value, so --for=8s followed by --for 9s is also found to
        // be given twice.
        if (spec->takes != LIST) {
            for (const std::string &s : seen)
                if (s == name) {
                    *error = name + " given twice; give it once";
                    return false;
                }
            seen.push_back(name);
        }
        if (!run_option(name, value, o, error)) return false;
    }
    // Can be tested only after the loop, because the library may stand before, between or after
    // the options. Just run and vars get this far.
    if (o->library.empty()) {
        *error = "missing LIBRARY (e.g. build/app_kestrel.so)";
        return false;
    }
    return true;
}

} // namespace host
