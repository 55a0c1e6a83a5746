// main.cpp - plc-host: loads a PLC library as a host does and runs, lists or evaluates for it.
#include "commands.h"
#include "py_serve.h"

#include <cstdio>

namespace host {

int usage_error(const std::string &message) {
    fprintf(stderr, "plc-host: %s\n", message.c_str());
    return EXIT_USAGE;
}

int command_eval(const Options &o) {
    if (!py_available()) return usage_error("this build of plc-host has no Python");
    for (const std::string &text : o.texts) printf("%s\n", py_evaluate(text.c_str()).c_str());
    fflush(stdout);
    py_finish();
    return 0;
}

} // namespace host

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "serve") return host::command_serve(argc, argv);
    host::Options options;
    std::string error;
    if (!host::parse_command_line(argc, argv, &options, &error)) return host::usage_error(error);
    switch (options.command) {
    case host::Options::RUN: return host::command_run(options);
    case host::Options::VARS: return host::command_vars(options);
    case host::Options::EVAL: return host::command_eval(options);
    case host::Options::HELP: fputs(host::usage_text(), stdout); return 0;
    }
    return 0;
}
