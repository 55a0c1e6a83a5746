// output_file.cpp - recordings through temporary files: identity checks, creation, commit, discard.
#include "output_file.h"

#include "host_os.h"

namespace host {

// Also fills in each target, which output_open and output_commit rely on, so it has to run before
// them. An output that passes joins the taken list, and later outputs are compared with it as well
// as with the inputs.
bool outputs_check(const std::vector<OutputFile *> &outputs, const std::vector<std::string> &inputs, std::string *error) {
    struct Known {
        std::string what, path;
        FileInfo info;
    };
    std::vector<Known> taken;
    for (const std::string &input : inputs) {
        Known k{"the input " + input, canonical_path(input), {}};
        std::string why;
        // An input that cannot be examined keeps a blank identity and stays in the list, so it is
        // still protected by its path.
        if (!file_info(k.path, &k.info, &why)) k.info = FileInfo{};
        taken.push_back(k);
    }
    for (OutputFile *o : outputs) {
        const std::string label = o->option + " " + o->shown;
        o->target = canonical_path(o->shown);
        FileInfo info;
        std::string why;
        if (!file_info(o->target, &info, &why)) return *error = label + ": " + why, false;
        for (const Known &k : taken) {
            // The path comparison works for files that do not exist yet; the identity comparison
            // finds one file reached under two names, such as a hard link.
            if (k.path == o->target || same_file(k.info, info)) {
                *error = label + ": is " + k.what + "; choose another file name";
                return false;
            }
        }
        if (info.kind == FILE_DIRECTORY) return *error = label + ": is a directory", false;
        if (info.kind == FILE_OTHER) return *error = label + ": exists and is not a regular file; not replaced", false;
        FileInfo dir;
        if (!file_info(dir_part(o->target), &dir, &why) || dir.kind != FILE_DIRECTORY)
            return *error = label + ": no such directory " + dir_part(o->shown), false;
        if (!dir_writable(dir_part(o->target))) return *error = label + ": the directory is not writable", false;
        taken.push_back(Known{"also named by " + o->option, o->target, info});
    }
    return true;
}

bool output_open(OutputFile *o, std::string *error) {
    std::string why;
    o->file = create_temp_beside(o->target, &o->temp, &why);
    if (!o->file) return *error = o->option + " " + o->shown + ": cannot create a file beside it: " + why, false;
    // The name is registered once the file exists, and output_commit and output_discard withdraw
    // it after the temporary file is gone.
    remove_at_forced_exit(o->temp.c_str());
    return true;
}

bool output_commit(OutputFile *o, std::string *error) {
    if (!o->file) return true;
    // The error flag must be read before fclose ends the stream. Closing flushes the last buffered
    // data and can itself fail, for example on a full disk, so both results count.
    bool written = !std::ferror(o->file);
    written = std::fclose(o->file) == 0 && written;
    o->file = nullptr;
    std::string why = "write error";
    if (written && replace_file(o->temp, o->target, &why)) {
        forget_at_forced_exit(o->temp.c_str());
        return true;
    }
    *error = o->option + " " + o->shown + ": not written (" + why + "); an earlier file stays as it was";
    remove_file(o->temp);
    forget_at_forced_exit(o->temp.c_str());
    return false;
}

// Does nothing once the stream is closed, so calling it after output_commit leaves the committed
// file alone.
void output_discard(OutputFile *o) {
    if (!o->file) return;
    std::fclose(o->file);
    o->file = nullptr;
    remove_file(o->temp);
    forget_at_forced_exit(o->temp.c_str());
}

} // namespace host
