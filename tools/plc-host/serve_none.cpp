// serve_none.cpp - `plc-host serve` in a build without the HTTP and JSON libraries.
#include "commands.h"

namespace host {

int command_serve(int, char **) {
    return usage_error("this build of plc-host has no web server (built without cpp-httplib and nlohmann-json)");
}

} // namespace host
