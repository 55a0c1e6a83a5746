// cli.h - plc-host's command line: the commands, their options and the usage text.
#pragma once

#include "realtime.h"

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
    std::string command_name;
    std::string library;
    bool has_duration = false; // without --for the run lasts until SIGINT or SIGTERM
    int64_t duration_ns = 0;
    std::vector<ForceArg> forces;
    std::vector<std::string> trace; // names and patterns in the order given; "all"; empty: "*"
    bool has_plc_id = false;
    std::string plc_id;
    std::string vcd, csv;
    std::string state_dir;           // empty: plc-state/<library name>
    RtOption rt;
    bool python = true;
    bool quiet = false;              // only errors and the summary
    std::vector<std::string> texts;  // eval: the texts to evaluate
};

// Parses argv; false with *error set to one line on any bad or missing argument.
bool parse_command_line(int argc, char **argv, Options *options, std::string *error);
const char *usage_text();

// The pieces of the command line that other commands reuse.
// "8s", "1500ms", "T#1s": a positive duration; false with *error one line.
bool parse_positive_duration(const std::string &option, const std::string &value, int64_t *ns, std::string *error);
// Hexadecimal digits in pairs, for PLC_ID.
bool parse_plc_id(const std::string &value, std::string *error);

} // namespace host
