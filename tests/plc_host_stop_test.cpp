// plc_host_stop_test.cpp - plc-host ends every run cleanly: signals, hung Python, closed pipes,
// retain state per library, read-only directories.
#include "plc_host_process.h"

using namespace plc_test;

namespace {

namespace fs = std::filesystem;

const std::string KESTREL = library_path("app_kestrel");
const std::string PYHOLD = std::string(PLC_BUILD_DIR) + "/test/app_pyhold" + library_suffix;

bool python_built() { return host({"eval", "1"}).code == 0; }

// A retain file as read back: intact (CRC residue), and its data bytes after the identity.
struct RetainFile {
    bool intact = false;
    std::string data;
};

RetainFile read_retain(const std::string &path) {
    RetainFile f;
    std::string bytes = slurp(path);
    if (bytes.size() < 12) return f;
    f.intact = crc32_of(bytes) == 0x2144DF1Cu;
    uint32_t n = uint8_t(bytes[4]) | uint32_t(uint8_t(bytes[5])) << 8;
    if (bytes.size() >= 12 + n) f.data = bytes.substr(8 + n, bytes.size() - 12 - n);
    return f;
}

// A run of app_pyhold whose Python request never returns (a sleep of 600 s), stopped by sig
// once the request is in the host's hands: the PLC stops at once, the request is abandoned
// after the stated grace period, and the final save holds the edge memory set during the run.
void hung_python_then(int sig, const char *name) {
    TempDir dir;
    { std::ofstream("old.vcd") << "old\n"; }
    Child pid = spawn({"run", PYHOLD, "--force", "CODE='__import__(\"time\").sleep(600)'", "--force",
                       "TRIG=TRUE@100ms", "--trace", "TRIG,EDGE.M", "--vcd", "old.vcd"});
    ASSERT_TRUE(wait_for_text("out.txt", "EDGE.M=TRUE")) << slurp("out.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the request is being evaluated
    int64_t signalled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    signal_child(pid, sig);
    Result r = finish(pid, 10);
    EXPECT_LT(r.seconds, 2.0) << name;
    EXPECT_EQ(r.code, 0) << name << r.err;
    EXPECT_NE(r.out.find(std::string("(") + name + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("abandoned after the 1000 ms grace period"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("retain: the last save succeeded"), std::string::npos) << r.out;
    // The final save is on disk, complete, written after the signal, with EDGE.M TRUE.
    const std::string file = "plc-state/app_pyhold/retain_buffer_file";
    RetainFile saved = read_retain(file);
    EXPECT_TRUE(saved.intact);
    EXPECT_EQ(saved.data, std::string(1, '\1'));
    int64_t written = file_modified_ns(file);
    ASSERT_NE(written, -1);
    EXPECT_GE(written, signalled - 20000000) << "saved before the signal"; // coarse file clock
    // The recording replaced the old one whole.
    EXPECT_NE(slurp("old.vcd").find("$enddefinitions"), std::string::npos);
    for (const auto &e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
}

} // namespace

TEST(PlcHostStop, HungPythonThenSigint) {
    if (!python_built()) GTEST_SKIP() << "built without Python";
    hung_python_then(SIGINT, "SIGINT");
}

TEST(PlcHostStop, HungPythonThenSigterm) {
    if (!python_built()) GTEST_SKIP() << "built without Python";
    hung_python_then(SIGTERM, "SIGTERM");
}

// A second signal ends the process at once, removing the unfinished recording and leaving the
// earlier one as it was.
TEST(PlcHostStop, SecondSignalEndsAtOnce) {
    if (!python_built()) GTEST_SKIP() << "built without Python";
    TempDir dir;
    { std::ofstream("old.csv") << "an earlier recording\n"; }
    Child pid = spawn({"run", PYHOLD, "--force", "CODE='__import__(\"time\").sleep(600)'", "--force",
                       "TRIG=TRUE@50ms", "--trace", "TRIG", "--csv", "old.csv"});
    ASSERT_TRUE(wait_for_text("out.txt", "TRIG=TRUE"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    signal_child(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // inside the grace period
    signal_child(pid, SIGINT);
    Result r = finish(pid, 10);
    EXPECT_EQ(r.code, 128 + SIGINT) << r.out << r.err;
    EXPECT_LT(r.seconds, 0.5);
    EXPECT_NE(r.err.find("plc-host: SIGINT again: ending at once"), std::string::npos) << r.err;
    EXPECT_EQ(slurp("old.csv"), "an earlier recording\n");
    for (const auto &e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
}

// `plc-host run ... | head -N`: once the reader is gone the run stops at once and cleanly: stopPLC
// with its final save, the recording complete and moved into place, exit 0. After two lines (the
// banner and the retain line) no trace may have come yet; after three, the first one is recorded.
TEST(PlcHostStop, ClosedPipeStopsTheRunCleanly) {
    for (int wanted : {2, 3}) {
        TempDir dir;
        Pipe pipe;
        ASSERT_TRUE(make_pipe(&pipe)); // the child keeps only its standard output
        Spawn how;
        how.stdout_fd = pipe.write_end;
        Child pid = spawn({"run", KESTREL, "--for", "20s", "--trace", "all", "--vcd", "k.vcd"}, how);
        close_pipe_end(pipe.write_end);
        std::string got;
        char c;
        int lines = 0;
        while (lines < wanted && read_pipe(pipe.read_end, &c, 1) == 1) {
            got += c;
            lines += c == '\n';
        }
        close_pipe_end(pipe.read_end); // as head does
        Result r = finish(pid, 10, how);
        EXPECT_EQ(lines, wanted) << got;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_LT(r.seconds, 2.0);
        EXPECT_NE(r.err.find("standard output closed"), std::string::npos) << r.err;
        RetainFile saved = read_retain("plc-state/app_kestrel/retain_buffer_file");
        EXPECT_TRUE(saved.intact) << "head -" << wanted;
        std::string vcd = slurp("k.vcd");
        EXPECT_NE(vcd.find("$enddefinitions"), std::string::npos) << "head -" << wanted;
        EXPECT_TRUE(wanted < 3 || vcd.find("$dumpvars") != std::string::npos) << got;
    }
}

// Two libraries run in one directory keep their retain files apart. app_pyhold retains the
// memory of an edge detector on TRIG: forced TRUE from the start, its output Q is TRUE in the first
// scan after defaults and FALSE after a restore of the memory saved TRUE. app_kestrel run between
// the two restores nothing of it and starts exactly as in an empty directory.
TEST(PlcHostStop, TwoLibrariesInOneDirectoryKeepTheirOwnRetainFiles) {
    TempDir dir;
    fs::copy_file(PYHOLD, "app_pyhold.so");
    fs::copy_file(KESTREL, "app_kestrel.so");
    const std::vector<std::string> pyhold{"run", "app_pyhold.so", "--for", "200ms", "--no-python", "--force",
                                          "TRIG=TRUE", "--trace", "EDGE.Q,EDGE.M"};
    Result first = host(pyhold);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.out.find("retain: defaults used at the start"), std::string::npos) << first.out;
    EXPECT_EQ(changes_of(first.out).begin()->second["EDGE.Q"], "TRUE") << first.out;
    EXPECT_TRUE(read_retain("plc-state/app_pyhold/retain_buffer_file").intact);

    Result other = host({"run", "app_kestrel.so", "--for", "200ms", "--trace", "all"});
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_NE(other.out.find("retain: defaults used at the start"), std::string::npos) << other.out;
    fs::create_directory("fresh");
    fs::current_path("fresh");
    Result alone = host({"run", KESTREL, "--for", "100ms", "--trace", "all"});
    fs::current_path("..");
    auto memories = [](const std::string &out) { // the retained edge memories of the first trace
        std::map<std::string, std::string> m;
        auto changes = changes_of(out);
        if (!changes.empty())
            for (const auto &[name, value] : changes.begin()->second)
                if (name.size() > 2 && name.compare(name.size() - 2, 2, ".M") == 0) m[name] = value;
        return m;
    };
    EXPECT_EQ(memories(other.out).size(), 7u);
    EXPECT_EQ(memories(other.out), memories(alone.out));

    Result again = host(pyhold);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("retain: restored at the start from plc-state/app_pyhold"), std::string::npos) << again.out;
    EXPECT_EQ(changes_of(again.out).begin()->second["EDGE.Q"], "FALSE") << again.out;
    EXPECT_FALSE(fs::exists("retain_buffer_file"));
}

// Read-only places, as a user who cannot write them: a current directory where the default state
// directory cannot be made, a read-only --state-dir, a recording in a read-only directory. Each is
// refused before the start with nothing changed. A state directory that turns read-only during
// the run makes the summary say that the final save did not happen.
TEST(PlcHostStop, ReadOnlyDirectories) {
    TempDir dir;
    if (on_windows)
        GTEST_SKIP() << "no mode makes a Windows directory read-only (its read-only attribute does not stop anyone "
                        "creating files in it), and a test cannot become another user there";
    Spawn how;
    if (!read_only_user(&how.uid)) GTEST_SKIP() << "cannot make a directory read-only for this user";
    how.out = dir.path + "/out.txt";
    how.err = dir.path + "/err.txt";
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directories("ro/state");
    fs::create_directory("rw");
    fs::permissions("rw", fs::perms(0777));
    { std::ofstream("ro/old.vcd") << "old\n"; }
    fs::copy_file(KESTREL, "ro/secret.so");
    fs::permissions("ro/secret.so", fs::perms(0000));
    fs::permissions("ro/state", fs::perms(0555));
    fs::permissions("ro", fs::perms(0555));
    fs::current_path("ro");
    const auto before = snapshot(".");
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"run", KESTREL, "--for", "100ms"}, "state directory plc-state/app_kestrel: cannot be created in"},
        {{"run", KESTREL, "--for", "100ms", "--state-dir", "state"}, "state directory state: not writable"},
        {{"run", KESTREL, "--for", "100ms", "--state-dir", dir.path + "/rw", "--vcd", "old.vcd"},
         "--vcd old.vcd: the directory is not writable"},
        {{"run", "secret.so", "--for", "100ms", "--state-dir", dir.path + "/rw"}, "cannot load secret.so: Permission denied"},
    };
    for (const auto &c : cases) {
        Result r = finish(spawn(c.args, how), 10, how);
        EXPECT_EQ(r.code, 2) << c.says << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(snapshot(".") == before) << c.says;
    }
    fs::current_path("..");
    EXPECT_TRUE(fs::is_empty("rw"));
    for (const char *p : {"ro", "ro/state"}) fs::permissions(p, fs::perms(0755)); // so the test can clean up

    // Writable at the start, read-only from the middle of the run on.
    fs::create_directory("late");
    fs::permissions("late", fs::perms(0777));
    Child pid = spawn({"run", KESTREL, "--for", "1500ms", "--state-dir", "late"}, how);
    ASSERT_TRUE(wait_for_text(how.out, "tick"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // after the first save
    fs::permissions("late", fs::perms(0555));
    fs::permissions("late/retain_buffer_file", fs::perms(0444));
    Result r = finish(pid, 10, how);
    fs::permissions("late", fs::perms(0755));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("retain: the last save FAILED (Permission denied)"), std::string::npos) << r.out << r.err;
    // Told once on standard error, however many saves failed.
    const std::string told = "plc-host: saving the retained values failed (Permission denied)";
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(told), r.err.rfind(told)) << r.err;
}
