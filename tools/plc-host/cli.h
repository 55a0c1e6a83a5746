// cli.h - plc-host's command line: the commands, their options and the usage text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// One --force NAME=VALUE@TIME: the value stays text until the variable's type is known.
struct ForceArg {
    std::string name;
    std::string value;
    int64_t at_ns = 0; // after startPLC
    std::string text;  // as given, for messages
};

struct Options {
    enum Command { RUN, VARS, EVAL, HELP } command = HELP;
    std::string library;
    bool has_duration = false; // without --for the run lasts until Ctrl-C
    int64_t duration_ns = 0;
    std::vector<ForceArg> forces;
    std::vector<std::string> trace; // names and patterns; "all"; empty: all
    bool has_plc_id = false;
    std::string plc_id;
    std::string vcd, csv;
    bool python = true;
    bool quiet = false;              // no value-change lines
    std::vector<std::string> texts; // eval: the texts to evaluate
};

// Parses argv; false with *error set to one line on any bad or missing argument.
bool parse_command_line(int argc, char **argv, Options *options, std::string *error);
const char *usage_text();

} // namespace host
