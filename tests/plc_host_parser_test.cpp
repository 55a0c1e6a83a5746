// plc_host_parser_test.cpp - plc-host's literal parser and library image check on known cases and
// on many generated inputs: defined results for every input, and printed values that read back.
#include "cli.h"
#include "iec_literal.h"
#include "lib_check.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

using namespace host;

namespace {

// A row sets either printed or error. A refused row must have error, since the test searches the
// message for it.
struct LiteralCase {
    int kind;
    const char *text;
    const char *printed; // null: refused
    const char *error;   // part of the message when refused
};

// Printed is the normal form, which may differ from the text read: T#1.5s comes back as T#1s500ms.
// Many rows sit in pairs on either side of a limit. Dates follow signed 32-bit seconds since 1970,
// whose lowest value is 1901-12-13 20:45:52, so midnight of that day is refused and the 14th is
// the first DATE. For TIME, 24855 days are 2147472000 s and fit below 2147483648, while 24856 days
// are 2147558400 s and do not.
const LiteralCase literal_cases[] = {
    {TYPE_KIND_DATE, "D#2024-05-31", "D#2024-05-31", nullptr},
    {TYPE_KIND_DATE, "DATE#2024-02-29", "D#2024-02-29", nullptr},
    {TYPE_KIND_DATE, "D#2023-02-29", nullptr, "not a valid DATE literal"},
    {TYPE_KIND_DATE, "D#2024-04-31", nullptr, "not a valid DATE literal"},
    {TYPE_KIND_DATE, "D#1901-12-14", "D#1901-12-14", nullptr},
    {TYPE_KIND_DATE, "D#1901-12-13", nullptr, "out of range for DATE"},
    {TYPE_KIND_DATE, "D#2038-01-19", "D#2038-01-19", nullptr},
    {TYPE_KIND_DATE, "D#2038-01-20", nullptr, "out of range for DATE"},
    {TYPE_KIND_DATE, "D#2487-01-01", nullptr, "out of range for DATE"},
    {TYPE_KIND_DATE, "D#9999-12-31", nullptr, "out of range for DATE"},
    {TYPE_KIND_DATE, "D#99999-01-01", nullptr, "not a valid DATE literal"},
    {TYPE_KIND_DATE, "D#-2024-01-01", nullptr, "not a valid DATE literal"},
    {TYPE_KIND_DATE, "D#2024-1-1", "D#2024-01-01", nullptr},
    {TYPE_KIND_TOD, "TOD#12:30:00", "TOD#12:30:00", nullptr},
    {TYPE_KIND_TOD, "TIME_OF_DAY#23:59:59.999", "TOD#23:59:59.999", nullptr},
    {TYPE_KIND_TOD, "TOD#12:30:nan", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_TOD, "TOD#12:30:inf", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_TOD, "TOD#24:00:00", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_TOD, "TOD#12:60:00", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_TOD, "TOD#-1:00:00", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_TOD, "TOD#12:30:1e1", nullptr, "not a valid TOD literal"},
    {TYPE_KIND_DT, "DT#2024-05-31-12:30:00", "DT#2024-05-31-12:30:00", nullptr},
    {TYPE_KIND_DT, "DT#1901-12-13-20:45:52", "DT#1901-12-13-20:45:52", nullptr},
    {TYPE_KIND_DT, "DT#1901-12-13-20:45:51", nullptr, "out of range for DT"},
    {TYPE_KIND_DT, "DT#2487-01-01-00:00:00", nullptr, "out of range for DT"},
    {TYPE_KIND_DT, "DT#2024-05-31", nullptr, "not a valid DT literal"},
    {TYPE_KIND_TIME, "T#1d2h3m4s5ms6us7ns", "T#1d2h3m4s5ms6us7ns", nullptr},
    {TYPE_KIND_TIME, "T#1.5s", "T#1s500ms", nullptr},
    {TYPE_KIND_TIME, "TIME#-250ms", "T#-250ms", nullptr},
    {TYPE_KIND_TIME, "T#0.000000001s", "T#1ns", nullptr},
    {TYPE_KIND_TIME, "T#24855d", "T#24855d", nullptr},
    {TYPE_KIND_TIME, "T#24856d", nullptr, "out of range for TIME"},
    {TYPE_KIND_TIME, "T#999999999999d", nullptr, "out of range for TIME"},
    {TYPE_KIND_TIME, "T#99999999999999999999999999999999ns", nullptr, "out of range for TIME"},
    {TYPE_KIND_TIME, "T#1e3s", nullptr, "not a valid TIME literal"},
    {TYPE_KIND_TIME, "T#nans", nullptr, "not a valid TIME literal"},
    {TYPE_KIND_TIME, "2s", nullptr, "not a valid TIME literal"},
    {TYPE_KIND_REAL, "3.5", "3.5", nullptr},
    {TYPE_KIND_REAL, "REAL#-1.0E3", "-1000.0", nullptr},
    {TYPE_KIND_REAL, "nan", nullptr, "not a valid REAL literal"},
    {TYPE_KIND_REAL, "inf", nullptr, "not a valid REAL literal"},
    {TYPE_KIND_REAL, "0x1p3", nullptr, "not a valid REAL literal"},
    {TYPE_KIND_REAL, "1e39", nullptr, "out of range for REAL"},
    {TYPE_KIND_LREAL, "1e400", nullptr, "out of range for LREAL"},
    {TYPE_KIND_LREAL, "1e308", "1e+308", nullptr},
    {TYPE_KIND_LINT, "-9223372036854775808", "-9223372036854775808", nullptr},
    {TYPE_KIND_LINT, "9223372036854775808", nullptr, "out of range for LINT"},
    {TYPE_KIND_ULINT, "18446744073709551615", "18446744073709551615", nullptr},
    {TYPE_KIND_ULINT, "18446744073709551616", nullptr, "not a valid ULINT literal"},
    {TYPE_KIND_ULINT, "-1", nullptr, "out of range for ULINT"},
    {TYPE_KIND_INT, "INT#-32768", "-32768", nullptr},
    {TYPE_KIND_INT, "1_000", "1000", nullptr},
    {TYPE_KIND_INT, "1__000", nullptr, "not a valid INT literal"},
    {TYPE_KIND_UINT, "16#FFFF", "65535", nullptr},
    {TYPE_KIND_WORD, "2#1010", "16#000A", nullptr},
    {TYPE_KIND_BYTE, "8#377", "16#FF", nullptr},
    {TYPE_KIND_BYTE, "8#400", nullptr, "out of range for BYTE"},
    {TYPE_KIND_BOOL, "true", "TRUE", nullptr},
    {TYPE_KIND_BOOL, "BOOL#0", "FALSE", nullptr},
    {TYPE_KIND_STRING, "'it$'s $$5$N'", "'it$'s $$5$N'", nullptr},
    {TYPE_KIND_STRING, "'$41$42'", "'AB'", nullptr},
    {TYPE_KIND_STRING, "'abc", nullptr, "a STRING literal is quoted"},
    {TYPE_KIND_STRING, "'$Q'", nullptr, "unknown escape $Q"},
};

std::string case_name(const LiteralCase &c) { return std::string(kind_name(c.kind)) + " " + c.text; }

// The image of a built deliverable, for the image check.
std::string kestrel_image() {
    // Binary mode keeps the bytes as they are on Windows too. A file that cannot be opened gives
    // an empty string, which the size check in the image test catches.
    std::ifstream f(plc_test::library_path("app_kestrel"), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Drops the reason for a refusal; the test with random changes calls the check directly because it
// needs that text.
bool image_ok(const std::string &bytes) {
    std::string why;
    return check_library_image(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &why);
}

} // namespace

TEST(PlcHostLiterals, KnownCases) {
    for (const LiteralCase &c : literal_cases) {
        RawValue v;
        std::string error;
        bool ok = parse_literal(c.kind, c.text, &v, &error);
        if (c.printed) {
            // Stops the test on a refusal, because the next line prints v, which is only
            // meaningful after a successful parse.
            ASSERT_TRUE(ok) << case_name(c) << ": " << error;
            EXPECT_EQ(print_literal(c.kind, v.bytes), c.printed) << case_name(c);
        } else {
            // The streamed text is evaluated only when the check fails, that is when the parse
            // succeeded and v has been filled.
            EXPECT_FALSE(ok) << case_name(c) << " read as " << print_literal(c.kind, v.bytes);
            EXPECT_NE(error.find(c.error), std::string::npos) << case_name(c) << ": " << error;
        }
    }
}

// Generated texts of literal-like characters for every kind: each is read or refused with a
// message, and whatever is read prints as a literal that reads back to the same bytes.
TEST(PlcHostLiterals, GeneratedTextsReadBackOrAreRefused) {
    static const char *pieces[] = {"0", "1", "9", "7", "00", "99999", "2147483648", "18446744073709551616", "_",
                                   "-", "+", ".", ":", "#", "e", "E", "'", "$", "$N", "$41", "d", "h", "m",
                                   "s", "ms", "us", "ns", "T#", "D#", "TOD#", "DT#", "16#", "2#", "8#", "F",
                                   "nan", "inf", "TRUE", "2024-", "12:", "x", " ", "INT#", "1e308", "1e-400"};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(20261224);
    uint64_t read = 0;
    for (int round = 0; round < 40000; round++) {
        std::string text;
        // From 0 to 7 pieces, so the empty text is tried as well.
        int n = int(rng() % 8);
        for (int i = 0; i < n; i++) text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        // Each text goes to every kind, not just the one its prefix suggests: a text like T#1d
        // must also get a defined answer from the parsers of the other kinds.
        for (int kind = 0; kind < TYPE_KIND_COUNT; kind++) {
            RawValue v;
            std::string error;
            if (!parse_literal(kind, text, &v, &error)) {
                EXPECT_FALSE(error.empty()) << kind_name(kind) << " '" << text << "'";
                continue;
            }
            read++;
            std::string printed = print_literal(kind, v.bytes);
            RawValue again;
            // An assert, since the comparison below needs again to be filled.
            ASSERT_TRUE(parse_literal(kind, printed, &again, &error)) << kind_name(kind) << " '" << text << "' printed "
                                                                      << printed << ": " << error;
            // Compares the stored bytes, not the printed texts: two different values that print
            // alike, such as a REAL that lost digits, would pass a comparison of texts. Only the
            // first kind_size bytes belong to the value.
            EXPECT_EQ(memcmp(v.bytes, again.bytes, kind_size(kind)), 0)
                << kind_name(kind) << " '" << text << "' printed " << printed;
        }
        // A duration may be refused, but one that is accepted must not be negative, even though
        // the pieces include a minus sign.
        int64_t ns = 0;
        EXPECT_TRUE(!parse_duration(text, &ns) || ns >= 0) << text;
    }
    // Without this count, a parser that refused everything with a message would pass the loop
    // above.
    EXPECT_GT(read, 1000u); // the generator reaches valid literals too
}

// The image check accepts the built library and refuses it cut at any length, with bytes of its
// headers changed at random it never reads outside the buffer (ASan) and always answers.
TEST(PlcHostLibraryImage, TruncatedAndMangledImages) {
    std::string image = kestrel_image();
    // The rest relies on this size: image.size() - 64 must not wrap below zero, and the changed
    // copies need at least 128 bytes to write into.
    ASSERT_GT(image.size(), 4096u);
    EXPECT_TRUE(image_ok(image));
    std::vector<size_t> lengths;
    // Starts with the empty image. The odd step makes the cuts fall on all alignments instead of
    // only on round offsets.
    for (size_t n = 0; n < image.size(); n += 97) lengths.push_back(n);
    // The last 64 lengths are tried one by one, so a check that is off by a few bytes at the end
    // of the file is noticed.
    for (size_t n = image.size() - 64; n < image.size(); n++) lengths.push_back(n);
    for (size_t n : lengths) EXPECT_FALSE(image_ok(image.substr(0, n))) << "cut at " << n;
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        // Keeps 4096 to 8191 bytes, or the whole image if it is shorter, as substr stops at the
        // end. The small copy keeps 3000 rounds quick.
        std::string mangled = image.substr(0, 4096 + rng() % 4096);
        // Up to four of the first 128 bytes change; the same offset can come up twice, and a
        // random byte can equal the old one.
        for (int k = 0; k < 4; k++) mangled[rng() % 128] = char(rng());
        std::string why;
        bool ok = check_library_image(reinterpret_cast<const uint8_t *>(mangled.data()), mangled.size(), &why);
        // Either answer is accepted here; what fails is a refusal without a reason.
        EXPECT_TRUE(ok || !why.empty());
    }
}

// Generated command lines: every one is parsed or refused with one line, never anything else.
TEST(PlcHostCommandLine, GeneratedCommandLinesParseOrGiveOneLine) {
    // Valid commands, options and values stand beside broken ones such as a lone "=", an unclosed
    // quote, "80@" and the empty word, so that options often meet a missing or wrong value.
    static const char *words[] = {"run", "vars", "eval", "--help", "lib.so", "--for", "--for=", "1s", "0", "-1s",
                                  "--force", "START=TRUE@1s", "=", "@", "'", "X='a@b'@2s", "--trace", "*,A.B", ",",
                                  "--plc-id", "0A", "abc", "--vcd", "--csv", "f", "--state-dir", "--rt", "80@1",
                                  "99999", "80@", "--no-python", "--quiet", "--quiet=1", "--x", "-", "", "T#5d"};
    std::mt19937 rng(42);
    for (int round = 0; round < 20000; round++) {
        // The program name takes index 0, as in a real argv, even when no words follow.
        std::vector<std::string> args{"plc-host"};
        int n = int(rng() % 7);
        for (int i = 0; i < n; i++) args.push_back(words[rng() % (sizeof words / sizeof words[0])]);
        std::vector<char *> argv;
        // The pointers are taken only once args is complete: a later push_back could move the
        // strings and leave argv pointing at freed memory.
        for (std::string &a : args) argv.push_back(a.data());
        Options o;
        std::string error;
        bool ok = parse_command_line(int(argv.size()), argv.data(), &o, &error);
        if (!ok) {
            EXPECT_FALSE(error.empty());
            // The message must fit on a single line, whatever odd words it may quote.
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        } else if (o.command == Options::RUN || o.command == Options::VARS) {
            EXPECT_FALSE(o.library.empty());
            // The words include 0 and -1s, so a run that took either as its duration would fail
            // here. Without a duration the field is not looked at.
            EXPECT_TRUE(!o.has_duration || o.duration_ns > 0);
            // "0A" has an even length and may pass, while "abc" has three characters and must be
            // refused. An id that was not given is empty, which counts as even.
            EXPECT_EQ(o.plc_id.size() % 2, 0u);
        }
    }
}

// The help names every option of run and the literal and time syntax.
TEST(PlcHostCommandLine, HelpListsEveryOption) {
    std::string help = usage_text();
    // A plain substring search over the whole text. The list is kept by hand, so an option added
    // to run is checked only once it is added here too.
    for (const char *option : {"--for", "--force", "--trace", "--plc-id", "--vcd", "--csv", "--state-dir", "--rt",
                               "--no-python", "--quiet", "TIME", "T#1m2.5s", "16#FF", "D#2024-05-31", "TOD#", "DT#",
                               "'text'", "SIGTERM", "serve"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}
