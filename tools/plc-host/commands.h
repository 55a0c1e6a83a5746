// commands.h - plc-host's commands; each returns the process exit code.
#pragma once

#include "cli.h"

namespace host {

constexpr int EXIT_USAGE = 2; // a bad argument, library or value: nothing was started

int command_run(const Options &options);
int command_vars(const Options &options);
int command_eval(const Options &options);
// `plc-host serve LIBRARY ...` parses its own options (argv[1] is "serve").
int command_serve(int argc, char **argv);

// Prints "plc-host: message" on standard error and returns EXIT_USAGE.
int usage_error(const std::string &message);

} // namespace host
