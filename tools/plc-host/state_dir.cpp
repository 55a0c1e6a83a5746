// state_dir.cpp - checking, creating and entering a library's state directory.
#include "state_dir.h"

#include "host_os.h"

#include <vector>

namespace host {

namespace {

const char *const RETAIN_FILES[] = {"retain_buffer_file", "retain_buffer_file.bak"};

} // namespace

std::string default_state_dir(const std::string &library) {
    std::string name = base_part(library);
    for (const char *ext : {".so", ".dll", ".DLL"}) {
        std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
            name.resize(name.size() - e.size());
            break;
        }
    }
    return "plc-state/" + name;
}

// Fills *out before the checks, so a false result still leaves the paths set. The retain paths are
// built from the canonical path, not from the text shown to the user.
bool state_dir_check(const std::string &given, const std::string &library, StateDir *out, std::string *error) {
    *out = StateDir{};
    out->shown = given.empty() ? default_state_dir(library) : given;
    out->path = canonical_path(out->shown);
    out->current = join_path(out->path, RETAIN_FILES[0]);
    out->backup = join_path(out->path, RETAIN_FILES[1]);
    const std::string label = "state directory " + out->shown;
    // Walk up to the first part that exists: it must be a writable directory.
    std::string probe = out->path;
    // With only /a existing, /a/b/c is probed as /a/b/c, /a/b and then /a. The walk ends at /a,
    // which must be a writable directory because state_dir_enter will create b inside it.
    for (;;) {
        FileInfo info;
        std::string why;
        if (!file_info(probe, &info, &why)) return *error = label + ": " + why, false;
        if (info.kind == FILE_MISSING) {
            std::string parent = dir_part(probe);
            // A path that is its own parent is the top; without this test a missing root would
            // loop forever.
            if (parent == probe) return *error = label + ": no such place " + probe, false;
            probe = parent;
            continue;
        }
        if (info.kind != FILE_DIRECTORY) {
            *error = probe == out->path ? label + ": exists and is not a directory"
                                        : label + ": " + probe + " is not a directory";
            return false;
        }
        if (!dir_writable(probe)) {
            *error = probe == out->path ? label + ": not writable (retained values could not be saved)"
                                        : label + ": cannot be created in " + probe + " (not writable)";
            return false;
        }
        break;
    }
    // Missing files pass, since a first run has nothing saved yet. Anything else under these
    // names, such as a directory, is refused before the start.
    for (const std::string &file : {out->current, out->backup}) {
        FileInfo info;
        std::string why;
        if (!file_info(file, &info, &why)) return *error = label + ": " + file + ": " + why, false;
        if (info.kind != FILE_MISSING && info.kind != FILE_REGULAR) {
            *error = label + ": " + base_part(file) + " is not a regular file";
            return false;
        }
    }
    return true;
}

// Looks at the file system again rather than relying on the earlier check, and does nothing but
// change directory when the path already exists.
bool state_dir_enter(const StateDir &dir, std::string *error) {
    std::vector<std::string> missing;
    for (std::string p = dir.path;; p = dir_part(p)) {
        FileInfo info;
        std::string why;
        if (!file_info(p, &info, &why)) return *error = "state directory " + dir.shown + ": " + why, false;
        // Missing parts are collected from the deepest upwards, up to the first existing one or
        // the top.
        if (info.kind != FILE_MISSING || dir_part(p) == p) break;
        missing.push_back(p);
    }
    // Runs backwards so that each parent exists before its child: /a/b is made before /a/b/c. The
    // decrement inside the test lets the unsigned index reach 0 without wrapping.
    for (size_t i = missing.size(); i-- > 0;) {
        std::string why;
        if (!make_dir(missing[i], &why)) return *error = "cannot create " + missing[i] + ": " + why, false;
    }
    std::string why;
    // The working directory belongs to the whole process, so relative paths opened after this
    // resolve here.
    if (!change_dir(dir.path, &why)) return *error = "cannot enter state directory " + dir.shown + ": " + why, false;
    return true;
}

} // namespace host
