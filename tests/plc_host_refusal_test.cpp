// plc_host_refusal_test.cpp - bad invocations of plc-host: one line, exit 2, every file unchanged.
#include "plc_host_process.h"

using namespace plc_test;

namespace {

namespace fs = std::filesystem;

// A directory of things a careless command line could destroy: a copy of a library (with a hard
// and a symbolic link to it), old recordings, truncated and bogus libraries, a FIFO, a state
// directory holding a FIFO where a retain file belongs, and plain files in odd places. The
// mangled libraries are made for the format of the built one (ELF, or PE on Windows); the
// symbolic link and the FIFOs only where the system has them.
void populate(const std::string &kestrel) {
    fs::copy_file(kestrel, "lib.so");
    fs::create_hard_link("lib.so", "hard.so");
    make_symlink("lib.so", "soft.so");
    { std::ofstream("old.vcd") << "$date an earlier recording $end\n"; }
    { std::ofstream("old.csv") << "tick,time_ms\n1,20.000\n"; }
    { std::ofstream("text.so") << "not a library\n"; }
    std::string image = slurp(kestrel);
    for (size_t n : {0, 3, 10, 52, 64, 200, 1000, 4096, 20000})
        std::ofstream("cut" + std::to_string(n) + ".so", std::ios::binary) << image.substr(0, n);
    std::ofstream("cut_last.so", std::ios::binary) << image.substr(0, image.size() - 1);
    const bool pe = image.rfind("MZ", 0) == 0;
    std::string exec = image, far = image;
    if (pe) {
        size_t header = uint8_t(image[0x3C]) | uint8_t(image[0x3D]) << 8;
        exec[header + 23] = char(exec[header + 23] & ~0x20); // no DLL flag: an executable
        for (int i = 0x3C; i < 0x40; i++) far[size_t(i)] = char(0x7F); // the PE header far past the end
    } else {
        exec[16] = 2; // ELF type: an executable, not a shared object
        for (int i = 32; i < 40; i++) far[size_t(i)] = char(0x7F); // program headers far past the end
    }
    std::ofstream("exec.so", std::ios::binary) << exec;
    std::ofstream("far.so", std::ios::binary) << far;
    // A PE header that promises three sections the file does not hold.
    std::string pe_head(0x40 + 24 + 16, '\0');
    pe_head[0] = 'M', pe_head[1] = 'Z', pe_head[0x3C] = 0x40;
    pe_head[0x40] = 'P', pe_head[0x41] = 'E';
    pe_head[0x40 + 6] = 3;                                    // sections
    pe_head[0x40 + 22] = 0x00, pe_head[0x40 + 23] = 0x20;     // a DLL
    std::ofstream("short.dll", std::ios::binary) << pe_head;
    std::string mz(64, '\0');
    mz[0] = 'M', mz[1] = 'Z', mz[0x3C] = 0x10;
    std::ofstream("mz.dll", std::ios::binary) << mz;
    make_fifo("fifo.so");
    make_fifo("fifo.vcd");
    fs::create_directory("adir");
    fs::create_directories("plc-state/bad_fifo");
    make_fifo("plc-state/bad_fifo/retain_buffer_file");
    fs::create_directories("plc-state/bad_dir/retain_buffer_file.bak");
    fs::create_directories("plc-state/holder");
    fs::create_hard_link("lib.so", "plc-state/holder/retain_buffer_file.bak"); // the library, by another name
    { std::ofstream("plainfile") << "x"; }
}

struct Case {
    std::vector<std::string> args;
    std::string says; // part of the one line on standard error
};

// The cases that FIFOs, symbolic links and the null device make (POSIX systems only).
std::vector<Case> posix_file_cases() {
    const std::string L = "lib.so";
    return {
        {{"run", L, "--csv", "soft.so"}, "--csv soft.so: is the input"},
        {{"run", "soft.so", "--vcd", "hard.so"}, "is the input"},
        {{"run", L, "--vcd", "fifo.vcd"}, "--vcd fifo.vcd: exists and is not a regular file"},
        {{"run", L, "--csv", "/dev/null"}, "exists and is not a regular file"},
        {{"run", L, "--vcd", "old.vcd", "--csv", "fifo.vcd"}, "not a regular file"},
        {{"run", "fifo.so"}, "cannot load fifo.so: a FIFO, not a library file"},
        {{"vars", "fifo.so"}, "a FIFO"},
        {{"run", L, "--state-dir", "plc-state/bad_fifo"}, "retain_buffer_file is not a regular file"},
    };
}

// The truncated and mangled copies of the library, as the image check of its format says.
std::vector<Case> image_cases(bool pe) {
    if (pe)
        return {
            {{"run", "cut0.so"}, "cannot load cut0.so: an empty file"},
            {{"run", "cut3.so"}, "cannot load cut3.so: truncated: no whole DOS header"},
            {{"run", "cut10.so"}, "cannot load cut10.so: truncated: no whole DOS header"},
            {{"run", "cut52.so"}, "cannot load cut52.so: truncated: no whole DOS header"},
            {{"run", "cut64.so"}, "cannot load cut64.so: truncated: the PE header ends at byte"},
            {{"run", "cut200.so"}, "cannot load cut200.so: truncated: the PE optional header ends past the file"},
            {{"run", "cut1000.so"}, "cannot load cut1000.so: truncated: the section table ends at byte"},
            {{"run", "cut4096.so"}, "cannot load cut4096.so: truncated: section"},
            {{"run", "cut20000.so"}, "cannot load cut20000.so: truncated: section"},
            {{"run", "cut_last.so"}, "cannot load cut_last.so: truncated"},
            {{"vars", "cut4096.so"}, "cannot load cut4096.so: truncated"},
            {{"run", "exec.so"}, "a PE file but not a DLL"},
            {{"run", "far.so"}, "truncated: the PE header ends at byte"},
        };
    return {
        {{"run", "cut0.so"}, "cannot load cut0.so: an empty file"},
        {{"run", "cut3.so"}, "cannot load cut3.so: not a shared library"},
        {{"run", "cut10.so"}, "cannot load cut10.so: truncated"},
        {{"run", "cut52.so"}, "cannot load cut52.so: truncated"},
        {{"run", "cut64.so"}, "cannot load cut64.so: truncated: the program header table ends at byte"},
        {{"run", "cut200.so"}, "cannot load cut200.so: truncated"},
        {{"run", "cut1000.so"}, "cannot load cut1000.so: truncated: segment"},
        {{"run", "cut4096.so"}, "cannot load cut4096.so: truncated: segment"},
        {{"run", "cut20000.so"}, "cannot load cut20000.so: truncated: segment"},
        {{"run", "cut_last.so"}, "cannot load cut_last.so: truncated"},
        {{"vars", "cut4096.so"}, "cannot load cut4096.so: truncated"},
        {{"run", "exec.so"}, "an ELF file but not a shared library (type 2)"},
        {{"run", "far.so"}, "truncated: the program header table ends at byte"},
    };
}

std::vector<Case> cases(const std::string &libm, bool pe) {
    const std::string L = "lib.so";
    std::vector<Case> all = {
        // Recordings that would overwrite an input or each other.
        {{"run", L, "--vcd", L}, "--vcd lib.so: is the input"},
        {{"run", L, "--csv", "./adir/../lib.so"}, "--csv ./adir/../lib.so: is the input"},
        {{"run", L, "--vcd", "hard.so"}, "--vcd hard.so: is the input"},
        {{"run", L, "--vcd", "same.out", "--csv", "same.out"}, "--csv same.out: is also named by --vcd"},
        {{"run", L, "--vcd", "same.out", "--csv", "./same.out"}, "is also named by --vcd"},
        {{"run", L, "--vcd", "old.vcd", "--csv", "old.vcd"}, "is also named by --vcd"},
        {{"run", L, "--vcd", "plc-state/lib/retain_buffer_file"}, "is the input"},
        {{"run", L, "--state-dir", "adir", "--csv", "adir/retain_buffer_file.bak"}, "is the input"},
        {{"run", L, "--vcd", "adir"}, "--vcd adir: is a directory"},
        {{"run", L, "--vcd", "no_dir/x.vcd"}, "--vcd no_dir/x.vcd: no such directory"},
        {{"run", L, "--vcd", "plainfile/x.vcd"}, "no such directory"},
        {{"run", L, "--vcd="}, "--vcd needs a file name"},
        // A refused run beside old recordings leaves them as they were.
        {{"run", L, "--vcd", "old.vcd", "--csv", "old.csv", "--force", "START=MAYBE"}, "not a valid BOOL literal"},
        {{"run", L, "--vcd", "old.vcd", "--trace", "START,NO_SUCH_VAR"}, "unknown variable NO_SUCH_VAR"},
        {{"run", L, "--csv", "old.csv", "--state-dir", "plainfile"}, "state directory plainfile: exists and is not a directory"},
        // Libraries that must not be loaded.
        {{"run", "short.dll"}, "truncated: the section table ends at byte"},
        {{"run", "mz.dll"}, "an MZ file without a PE signature"},
        {{"run", "adir"}, "cannot load adir: a directory"},
        {{"run", "text.so"}, "cannot load text.so: not a shared library (neither ELF nor PE)"},
        {{"run", "no_dir/app_nothing.so"}, "cannot load no_dir/app_nothing.so: " + os_error_text(os_errors.no_directory)},
        {{"run", libm}, "is not a PLC library: it does not export startPLC"},
        {{"vars", libm}, "is not a PLC library"},
        // State directories that are unsafe.
        {{"run", L, "--state-dir", "plainfile/sub"}, "is not a directory"},
        {{"run", L, "--state-dir", "plc-state/bad_dir"}, "retain_buffer_file.bak is not a regular file"},
        {{"run", L, "--state-dir="}, "--state-dir needs a directory"},
        {{"run", "hard.so", "--state-dir", "plc-state/holder"}, "is a retain file of state directory plc-state/holder"},
        // Literals: syntax, range, non-finite, grammar.
        {{"run", L, "--force", "START=MAYBE@1s"}, "not a valid BOOL literal (TRUE or FALSE)"},
        {{"run", L, "--force", "START='text'"}, "not a valid BOOL literal"},
        {{"run", L, "--force", "LOOP_COUNTER.PV=40000"}, "out of range for INT"},
        {{"run", L, "--force", "LOOP_COUNTER.PV=-32769"}, "out of range for INT"},
        {{"run", L, "--force", "LOOP_COUNTER.PV=99999999999999999999999"}, "not a valid INT literal"},
        {{"run", L, "--force", "STEP_TIMER.PHASE=128"}, "out of range for SINT"},
        {{"run", L, "--force", "STEP_TIMER.PHASE=16#"}, "not a valid SINT literal"},
        {{"run", L, "--force", "LOOP_COUNTER.CV=16#FG"}, "not a valid INT literal"},
        {{"run", L, "--force", "LOOP_COUNTER.CV=3#12"}, "not a valid INT literal"},
        {{"run", L, "--force", "LOOP_COUNTER.CV=1__0"}, "not a valid INT literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=2s"}, "not a valid TIME literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#2x"}, "not a valid TIME literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#1.5.5s"}, "not a valid TIME literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#nans"}, "not a valid TIME literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#"}, "not a valid TIME literal"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#999999999999d"}, "out of range for TIME"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#24856d"}, "out of range for TIME"},
        {{"run", L, "--force", "STEP_TIMER.PT=T#99999999999999999999999999ms"}, "out of range for TIME"},
        // Options: values, repeats, forms.
        {{"run", L, "--force", "START=TRUE@soon"}, "bad time 'soon'"},
        {{"run", L, "--force", "START"}, "expected NAME=VALUE@TIME"},
        {{"run", L, "--force", "=TRUE"}, "expected NAME=VALUE@TIME"},
        {{"run", L, "--force", "START=@1s"}, "missing value"},
        {{"run", L, "--force", "NOPE=TRUE@1s"}, "unknown variable NOPE"},
        {{"run", L, "--force", "CODE='abc"}, "unterminated STRING literal"},
        {{"run", L, "--for", "1s", "--force", "START=TRUE@2s"}, "comes after the end of the run"},
        {{"run", L, "--for", "forever"}, "--for forever: expected a positive duration"},
        {{"run", L, "--for", "0"}, "expected a positive duration"},
        {{"run", L, "--for", "-1s"}, "expected a positive duration"},
        {{"run", L, "--for", "999999999999d"}, "expected a positive duration"},
        {{"run", L, "--for"}, "--for needs a duration"},
        {{"run", L, "--for", "1s", "--for", "2s"}, "--for given twice"},
        {{"run", L, "--vcd", "a.vcd", "--vcd=b.vcd"}, "--vcd given twice"},
        {{"run", L, "--csv", "a.csv", "--csv", "b.csv"}, "--csv given twice"},
        {{"run", L, "--plc-id", "0A", "--plc-id", "0B"}, "--plc-id given twice"},
        {{"run", L, "--state-dir", "a", "--state-dir", "b"}, "--state-dir given twice"},
        {{"run", L, "--rt", "10", "--rt", "20"}, "--rt given twice"},
        {{"run", L, "--quiet", "--quiet"}, "--quiet given twice"},
        {{"run", L, "--no-python", "--no-python"}, "--no-python given twice"},
        {{"run", L, "--no-python=1"}, "--no-python takes no value"},
        {{"run", L, "--quiet=yes"}, "--quiet takes no value"},
        {{"run", L, "--plc-id", "XYZ"}, "expected hexadecimal digits"},
        {{"run", L, "--plc-id", "abc"}, "an odd number of digits"},
        {{"run", L, "--plc-id="}, "expected hexadecimal digits"},
        {{"run", L, "--rt", "0"}, "--rt 0: expected a priority from 1 to 99"},
        {{"run", L, "--rt", "100"}, "expected a priority from 1 to 99"},
        {{"run", L, "--rt", "-5"}, "expected a priority from 1 to 99"},
        {{"run", L, "--rt", "80@"}, "expected a CPU number"},
        {{"run", L, "--rt", "80@-1"}, "expected a CPU number"},
        {{"run", L, "--rt", "80@99999"}, "expected a CPU number"},
        {{"run", L, "--rt", "eighty"}, "expected a priority"},
        {{"run", L, "--trace"}, "--trace needs a list of names or all"},
        {{"run", L, "--trace", ",,"}, "--trace needs a list of names or all"},
        {{"run", L, "--trace", "NO.SUCH.*"}, "unknown variable NO.SUCH.*"},
        {{"run", L, "--frobnicate"}, "unknown option --frobnicate"},
        {{"run", L, "--frobnicate=1"}, "unknown option --frobnicate"},
        {{"run", L, L}, "one LIBRARY only"},
        {{"run"}, "missing LIBRARY"},
        {{"vars", L, "--for", "1s"}, "--for belongs to plc-host run, not to vars"},
        {{"launch", L}, "unknown command 'launch'"},
        {{}, "missing command"},
        {{"eval"}, "eval needs at least one Python text"},
    };
    for (Case &c : image_cases(pe)) all.push_back(c);
    return all;
}

// Each case in a fresh populated directory: exit code 2, exactly one line on standard error
// naming the problem, nothing on standard output, and the directory byte for byte as it was.
void check_refusals(std::vector<Case> (*make)(const std::string &libm, bool pe)) {
    TempDir dir;
    const std::string kestrel = library_path("app_kestrel");
    const bool pe = slurp(kestrel).rfind("MZ", 0) == 0;
    fs::create_directory("work");
    fs::current_path("work");
    populate(kestrel);
    const auto before = snapshot(".");
    Spawn how;
    how.out = "../out.txt";
    how.err = "../err.txt";
    for (const Case &c : make(system_library_path(), pe)) {
        std::string shown = "plc-host";
        for (const auto &a : c.args) shown += " " + a;
        Result r = finish(spawn(c.args, how), 10, how);
        EXPECT_EQ(r.code, 2) << shown << "\n" << r.err;
        auto err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << shown << "\n" << r.err;
        EXPECT_EQ(err[0].rfind("plc-host: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.says), std::string::npos) << shown << "\n  said: " << err[0] << "\n  want: " << c.says;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(snapshot(".") == before) << shown << ": the directory changed";
    }
    fs::current_path("..");
}

} // namespace

// Each case: exit code 2, exactly one line on standard error naming the problem, nothing on
// standard output, and the directory byte for byte as it was: no file written, created or
// removed, no state directory made, no PLC started (a start would write a retain file).
TEST(PlcHostRefusal, EveryBadInvocationIsOneLineAndChangesNothing) { check_refusals(cases); }

// The same for FIFOs, symbolic links and the null device where recordings, libraries and retain
// files are named.
TEST(PlcHostRefusal, FifosLinksAndTheNullDeviceAreRefusedAndChangeNothing) {
    if (on_windows)
        GTEST_SKIP() << "Windows has no FIFOs and no /dev/null in its file system, and a symbolic link needs a "
                        "privilege the tests do not have";
    check_refusals([](const std::string &, bool) { return posix_file_cases(); });
}

// A run whose recording is named like the library is refused, and the library still loads and
// runs afterwards: it was never opened for writing.
TEST(PlcHostRefusal, LibraryNamedAsRecordingStaysLoadable) {
    TempDir dir;
    fs::copy_file(library_path("app_kestrel"), "k.so");
    std::string image = slurp("k.so");
    Result refused = host({"run", "k.so", "--for", "100ms", "--vcd", "k.so", "--csv", "x.csv"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--vcd k.so: is the input"), std::string::npos) << refused.err;
    EXPECT_TRUE(slurp("k.so") == image);
    EXPECT_FALSE(fs::exists("x.csv"));
    Result ran = host({"run", "k.so", "--for", "100ms", "--vcd", "k.vcd"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(slurp("k.vcd").find("$enddefinitions"), std::string::npos);
}
