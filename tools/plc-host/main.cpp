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

int command_help(const Options &) {
    fputs(usage_text(), stdout);
    return 0;
}

// One row per command; a new command adds its row here and its value to Options::Command.
constexpr struct {
    Options::Command command;
    int (*run)(const Options &);
} commands[] = {
    {Options::RUN, command_run},
    {Options::VARS, command_vars},
    {Options::EVAL, command_eval},
    {Options::HELP, command_help},
};

} // namespace host

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "serve") return host::command_serve(argc, argv);
    host::Options options;
    std::string error;
    if (!host::parse_command_line(argc, argv, &options, &error)) return host::usage_error(error);
    for (const auto &c : host::commands)
        if (c.command == options.command) return c.run(options);
    return host::usage_error("no such command");
}
