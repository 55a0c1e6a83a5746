// output_file.h - recordings written beside their target and moved into place when the run ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace host {

// One recording: nothing at the target changes until output_commit, so a refused or failed run
// leaves an earlier file as it was.
struct OutputFile {
    std::string option; // "--vcd"
    std::string shown;  // the name as given
    std::string target; // absolute
    std::string temp;   // the file being written, beside the target
    std::FILE *file = nullptr;
};

// Checks every recording against the inputs (paths that must never be written: the library, the
// retain files) and against each other, by path and by file identity, and that an existing
// target is a regular file in a writable directory. False with *error one line.
bool outputs_check(const std::vector<OutputFile *> &outputs, const std::vector<std::string> &inputs, std::string *error);

// Creates the temporary file. False with *error one line.
bool output_open(OutputFile *o, std::string *error);
// Closes the temporary file and moves it onto the target; on failure removes it.
bool output_commit(OutputFile *o, std::string *error);
// Closes and removes the temporary file; the target stays as it was.
void output_discard(OutputFile *o);

} // namespace host
