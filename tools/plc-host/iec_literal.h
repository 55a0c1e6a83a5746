// iec_literal.h - IEC 61131-3 literals of the elementary kinds: parsed into and printed from raw values.
#pragma once

#include "plc_runtime.h"

#include <string>

namespace host {

constexpr uint32_t VALUE_MAX = sizeof(IecString); // the largest value of any kind, 127 bytes

// One value as the library stores it: the bytes of its kind, little-endian.
struct RawValue {
    uint8_t bytes[VALUE_MAX] = {};
    uint32_t size = 0;
};

// Kind of a type code (0..19), or -1 for a code that carries no value.
int kind_of(uint32_t code);
// Bytes of a value of this kind (the same sizes as the library's TypeCodeSize).
uint32_t kind_size(int kind);
// The kind's IEC type name ("BOOL", "TIME", ...).
const char *kind_name(int kind);
// Integer kinds, TIME, DATE, TOD and DT: a value shown as a number in a dump; its bit width.
bool kind_is_integer(int kind);
uint32_t kind_bits(int kind);

// Parses text as a literal of the kind; on failure returns false with *error naming the problem.
bool parse_literal(int kind, const std::string &text, RawValue *out, std::string *error);
// Prints a value of the kind as an IEC literal: TRUE, -3, T#1s500ms, 'text', 16#FF for bit strings.
std::string print_literal(int kind, const uint8_t *bytes);

// Integer value of an integer kind, sign-extended; TIME, DATE, TOD and DT as milliseconds.
int64_t integer_value(int kind, const uint8_t *bytes);
// TIME, DATE, TOD and DT: the stored value in nanoseconds.
bool kind_is_time(int kind);
int64_t time_value_ns(const uint8_t *bytes);
// Floating value of REAL and LREAL.
double real_value(int kind, const uint8_t *bytes);

// Parses a duration for the command line: "8s", "1500ms", "1.5s", "2m", "T#1s" or "0"; false on
// bad syntax or a value beyond 2^62 ns.
bool parse_duration(const std::string &text, int64_t *ns);

} // namespace host
