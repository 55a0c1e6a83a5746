// iec_literal.cpp - parsing and printing IEC literals for every elementary kind of the type codes.
#include "iec_literal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

enum Class { SIGNED, UNSIGNED, BITS, REAL, DURATION, BOOLEAN, TEXT, DATE, TOD, DT };

struct KindInfo {
    const char *name;
    uint32_t size;
    Class cls;
};

// One row per kind, in kind order (ORDER TYPE_KIND).
constexpr KindInfo kinds[TYPE_KIND_COUNT] = {
    {"DINT", 4, SIGNED},    {"LINT", 8, SIGNED},   {"SINT", 1, SIGNED},   {"INT", 2, SIGNED},
    {"UDINT", 4, UNSIGNED}, {"ULINT", 8, UNSIGNED}, {"USINT", 1, UNSIGNED}, {"UINT", 2, UNSIGNED},
    {"REAL", 4, REAL},      {"LREAL", 8, REAL},    {"TIME", 8, DURATION}, {"BYTE", 1, BITS},
    {"WORD", 2, BITS},      {"DWORD", 4, BITS},    {"LWORD", 8, BITS},    {"BOOL", 1, BOOLEAN},
    {"STRING", 127, TEXT},  {"DATE", 8, DATE},     {"TOD", 8, TOD},       {"DT", 8, DT},
};
static_assert(sizeof(IecString) == 127 && sizeof(IecTimespec) == 8, "value layouts");

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t S_PER_DAY = 86400;

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Strips a "NAME#" prefix when it is one of names; true when one was found.
bool strip_prefix(std::string *text, std::initializer_list<const char *> names) {
    std::string u = upper(*text);
    for (const char *n : names) {
        size_t len = strlen(n);
        if (u.size() > len && u.compare(0, len, n) == 0 && u[len] == '#') {
            text->erase(0, len + 1);
            return true;
        }
    }
    return false;
}

void store_le(uint8_t *out, uint64_t v, uint32_t size) {
    for (uint32_t i = 0; i < size; i++) out[i] = uint8_t(v >> (8 * i));
}

uint64_t load_le(const uint8_t *in, uint32_t size) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++) v |= uint64_t(in[i]) << (8 * i);
    return v;
}

IecTimespec load_timespec(const uint8_t *in) {
    IecTimespec t;
    memcpy(&t, in, sizeof t);
    return t;
}

int64_t timespec_ns(IecTimespec t) { return int64_t(t.tv_sec) * NS_PER_S + t.tv_nsec; }

// Splits total nanoseconds into the stored form: both fields carry the sign of the total.
bool store_ns(int64_t ns, uint8_t *out) {
    int64_t sec = ns / NS_PER_S;
    if (sec > INT32_MAX || sec < INT32_MIN) return false;
    IecTimespec t{int32_t(sec), int32_t(ns % NS_PER_S)};
    memcpy(out, &t, sizeof t);
    return true;
}

// Digits in base with '_' between them, into *v; false on an empty, bad or too large number.
bool parse_digits(const std::string &s, unsigned base, uint64_t *v) {
    if (s.empty() || s.front() == '_' || s.back() == '_' || s.find("__") != std::string::npos) return false;
    uint64_t acc = 0;
    for (char c : s) {
        if (c == '_') continue; // one between digits, as a separator
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        if (acc > (UINT64_MAX - d) / base) return false;
        acc = acc * base + d;
    }
    *v = acc;
    return true;
}

// A signed or based integer: "-3", "16#FF", "2#1010_0001", "-16#10".
bool parse_integer(std::string s, bool *negative, uint64_t *magnitude) {
    *negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        *negative = s[0] == '-';
        s.erase(0, 1);
    }
    size_t hash = s.find('#');
    if (hash == std::string::npos) return parse_digits(s, 10, magnitude);
    std::string base = s.substr(0, hash);
    if (base != "2" && base != "8" && base != "16") return false;
    return parse_digits(s.substr(hash + 1), unsigned(atoi(base.c_str())), magnitude);
}

enum Parsed { PARSED, BAD_SYNTAX, OUT_OF_RANGE };

// Duration components "1h2m3.5s", "1500ms", "2_s": total nanoseconds, never negative. Each
// number is read as integer and fraction digits, so no value ever overflows: a total beyond
// LIMIT_NS is out of range whatever the syntax of the rest.
Parsed parse_components(const std::string &s, int64_t *ns) {
    static const struct { const char *unit; int64_t scale; } units[] = {
        {"MS", 1000000}, {"US", 1000}, {"NS", 1}, {"D", S_PER_DAY * NS_PER_S},
        {"H", 3600 * NS_PER_S}, {"M", 60 * NS_PER_S}, {"S", NS_PER_S},
    };
    constexpr int64_t LIMIT_NS = INT64_MAX / 2; // far beyond what any stored time holds
    std::string u = upper(s);
    size_t i = 0;
    int64_t total = 0;
    bool any = false, too_large = false;
    while (i < u.size()) {
        if (u[i] == '_' && any) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < u.size() && ((u[i] >= '0' && u[i] <= '9') || u[i] == '.')) i++;
        std::string number = u.substr(start, i - start);
        if (number.empty() || number.front() == '.' || number.back() == '.' ||
            number.find('.') != number.rfind('.'))
            return BAD_SYNTAX;
        int64_t scale = 0;
        for (const auto &un : units) {
            size_t len = strlen(un.unit);
            if (u.compare(i, len, un.unit) == 0) {
                scale = un.scale;
                i += len;
                break;
            }
        }
        if (scale == 0) return BAD_SYNTAX;
        any = true;
        if (too_large) continue;
        // Whole part: digit by digit with a bound; fraction: digits while they still count.
        size_t dot = number.find('.');
        std::string whole = number.substr(0, dot), fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
        int64_t value = 0;
        for (char c : whole) {
            if (value > (LIMIT_NS / scale - (c - '0')) / 10) {
                too_large = true;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (too_large) continue;
        int64_t part = value * scale;
        int64_t unit = scale;
        for (char c : fraction) {
            if (unit < 10) break; // below a nanosecond
            unit /= 10;
            part += (c - '0') * unit;
        }
        if (total > LIMIT_NS - part) too_large = true;
        else total += part;
    }
    if (!any) return BAD_SYNTAX;
    if (too_large) return OUT_OF_RANGE;
    *ns = total;
    return PARSED;
}

// Proleptic Gregorian calendar: days since 1970-01-01 and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// At most max_digits decimal digits from s[*i], into *v; false when there are none.
bool read_digits(const std::string &s, size_t *i, size_t max_digits, int64_t *v) {
    size_t start = *i;
    int64_t acc = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && *i - start < max_digits) acc = acc * 10 + (s[(*i)++] - '0');
    *v = acc;
    return *i > start;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "yyyy-mm-dd" into days since 1970-01-01 (years of up to four digits, real calendar days).
bool parse_date(const std::string &s, int64_t *days) {
    size_t i = 0;
    int64_t y, m, d;
    if (!read_digits(s, &i, 4, &y) || i >= s.size() || s[i++] != '-') return false;
    if (!read_digits(s, &i, 2, &m) || i >= s.size() || s[i++] != '-') return false;
    if (!read_digits(s, &i, 2, &d) || i != s.size()) return false;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    if (d > month_days[m - 1] + (m == 2 && leap_year(y))) return false;
    *days = days_from_civil(y, unsigned(m), unsigned(d));
    return true;
}

// "hh:mm:ss[.fffffffff]" into nanoseconds since midnight; digits only (no sign, no "nan").
bool parse_clock(const std::string &s, int64_t *ns) {
    size_t i = 0;
    int64_t h, m, sec, frac = 0;
    if (!read_digits(s, &i, 2, &h) || i >= s.size() || s[i++] != ':') return false;
    if (!read_digits(s, &i, 2, &m) || i >= s.size() || s[i++] != ':') return false;
    if (!read_digits(s, &i, 2, &sec)) return false;
    if (i < s.size()) {
        if (s[i++] != '.') return false;
        size_t start = i;
        if (!read_digits(s, &i, 9, &frac) || i != s.size()) return false;
        for (size_t n = i - start; n < 9; n++) frac *= 10;
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    *ns = ((h * 60 + m) * 60 + sec) * NS_PER_S + frac;
    return true;
}

// Seconds and nanoseconds within the stored range (signed 32-bit seconds).
bool store_parts(int64_t sec, int64_t nsec, uint8_t *out) {
    if (sec > INT32_MAX || sec < INT32_MIN) return false;
    IecTimespec t{int32_t(sec), int32_t(nsec)};
    memcpy(out, &t, sizeof t);
    return true;
}

std::string print_clock(int64_t ns) {
    int64_t ms = ns / 1000000;
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60));
    std::string out = buf;
    if (ms % 1000) {
        snprintf(buf, sizeof buf, ".%03d", int(ms % 1000));
        out += buf;
    }
    return out;
}

std::string print_date(int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[32];
    snprintf(buf, sizeof buf, "%04lld-%02u-%02u", (long long)y, m, d);
    return buf;
}

std::string print_duration(int64_t ns) {
    if (ns == 0) return "T#0s";
    std::string out = ns < 0 ? "T#-" : "T#";
    uint64_t rest = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    static const struct { const char *unit; uint64_t scale; } units[] = {
        {"d", uint64_t(S_PER_DAY * NS_PER_S)}, {"h", uint64_t(3600 * NS_PER_S)}, {"m", uint64_t(60 * NS_PER_S)},
        {"s", uint64_t(NS_PER_S)}, {"ms", 1000000}, {"us", 1000}, {"ns", 1},
    };
    for (const auto &u : units) {
        if (rest >= u.scale) {
            out += std::to_string(rest / u.scale) + u.unit;
            rest %= u.scale;
        }
    }
    return out;
}

bool parse_string(const std::string &s, uint8_t *out, std::string *error) {
    if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') {
        *error = "a STRING literal is quoted: 'text'";
        return false;
    }
    std::string chars;
    for (size_t i = 1; i + 1 < s.size(); i++) {
        char c = s[i];
        if (c == '\'') {
            *error = "a quote inside a STRING literal is written $'";
            return false;
        }
        if (c != '$') {
            chars += c;
            continue;
        }
        if (i + 2 >= s.size()) {
            *error = "a STRING literal ends with a lone $";
            return false;
        }
        char e = s[++i];
        switch (e) {
        case '$': chars += '$'; break;
        case '\'': chars += '\''; break;
        case 'L': case 'l': case 'N': case 'n': chars += '\n'; break;
        case 'P': case 'p': chars += '\f'; break;
        case 'R': case 'r': chars += '\r'; break;
        case 'T': case 't': chars += '\t'; break;
        default: {
            uint64_t v;
            if (i + 2 >= s.size() || !parse_digits(s.substr(i, 2), 16, &v)) {
                *error = std::string("unknown escape $") + e + " in a STRING literal";
                return false;
            }
            chars += char(v);
            i++;
        }
        }
    }
    if (chars.size() > IEC_STRING_MAX) {
        *error = "a STRING holds at most 126 characters, this one has " + std::to_string(chars.size());
        return false;
    }
    out[0] = uint8_t(chars.size());
    memcpy(out + 1, chars.data(), chars.size());
    return true;
}

std::string print_string(const uint8_t *bytes) {
    int length = int8_t(bytes[0]);
    if (length < 0) length = 0;
    if (length > IEC_STRING_MAX) length = IEC_STRING_MAX;
    std::string out = "'";
    for (int i = 0; i < length; i++) {
        unsigned char c = bytes[1 + i];
        switch (c) {
        case '\'': out += "$'"; break;
        case '$': out += "$$"; break;
        case '\n': out += "$N"; break;
        case '\t': out += "$T"; break;
        case '\r': out += "$R"; break;
        case '\f': out += "$P"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char buf[4];
                snprintf(buf, sizeof buf, "$%02X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "'";
}

std::string print_real(double v, bool single) {
    char buf[40];
    snprintf(buf, sizeof buf, single ? "%.9g" : "%.17g", v);
    std::string out = buf;
    if (std::isfinite(v) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace

int kind_of(uint32_t code) { return code < TYPE_CODE_VALUE_LIMIT ? int(code % TYPE_KIND_COUNT) : -1; }
uint32_t kind_size(int kind) { return kind >= 0 && kind < TYPE_KIND_COUNT ? kinds[kind].size : 0; }
const char *kind_name(int kind) { return kind >= 0 && kind < TYPE_KIND_COUNT ? kinds[kind].name : "?"; }

bool kind_is_integer(int kind) {
    if (kind < 0 || kind >= TYPE_KIND_COUNT) return false;
    Class c = kinds[kind].cls;
    return c == SIGNED || c == UNSIGNED || c == BITS || c == DURATION || c == DATE || c == TOD || c == DT;
}

uint32_t kind_bits(int kind) {
    if (kind < 0 || kind >= TYPE_KIND_COUNT) return 0;
    Class c = kinds[kind].cls;
    if (c == BOOLEAN) return 1;
    if (c == DURATION || c == DATE || c == TOD || c == DT) return 64; // a count of time units
    return kinds[kind].size * 8;
}

int64_t integer_value(int kind, const uint8_t *bytes) {
    const KindInfo &k = kinds[kind];
    switch (k.cls) {
    case DURATION: case DATE: case TOD: case DT: return timespec_ns(load_timespec(bytes)) / 1000000;
    case SIGNED: {
        uint64_t v = load_le(bytes, k.size);
        unsigned shift = 64 - 8 * k.size;
        return int64_t(v << shift) >> shift;
    }
    default: return int64_t(load_le(bytes, k.size));
    }
}

bool kind_is_time(int kind) {
    if (kind < 0 || kind >= TYPE_KIND_COUNT) return false;
    Class c = kinds[kind].cls;
    return c == DURATION || c == DATE || c == TOD || c == DT;
}

int64_t time_value_ns(const uint8_t *bytes) { return timespec_ns(load_timespec(bytes)); }

double real_value(int kind, const uint8_t *bytes) {
    if (kinds[kind].size == 4) {
        float f;
        memcpy(&f, bytes, 4);
        return f;
    }
    double d;
    memcpy(&d, bytes, 8);
    return d;
}

bool parse_literal(int kind, const std::string &input, RawValue *out, std::string *error) {
    *out = RawValue{};
    if (kind < 0 || kind >= TYPE_KIND_COUNT) {
        *error = "this entry carries no value";
        return false;
    }
    const KindInfo &k = kinds[kind];
    out->size = k.size;
    std::string text = input;
    const std::string expected = std::string("not a valid ") + k.name + " literal";
    switch (k.cls) {
    case BOOLEAN: {
        strip_prefix(&text, {"BOOL"});
        std::string u = upper(text);
        if (u == "TRUE" || u == "1") out->bytes[0] = 1;
        else if (u == "FALSE" || u == "0") out->bytes[0] = 0;
        else return *error = expected + " (TRUE or FALSE)", false;
        return true;
    }
    case SIGNED: case UNSIGNED: case BITS: {
        strip_prefix(&text, {k.name});
        bool negative;
        uint64_t magnitude;
        if (!parse_integer(text, &negative, &magnitude))
            return *error = expected + " (e.g. 42, -3, 16#FF)", false;
        uint32_t bits = k.size * 8;
        if (k.cls == SIGNED) {
            uint64_t limit = (uint64_t(1) << (bits - 1)) - (negative ? 0 : 1);
            if (magnitude > limit) return *error = "out of range for " + std::string(k.name), false;
            store_le(out->bytes, negative ? uint64_t(0) - magnitude : magnitude, k.size);
        } else {
            uint64_t limit = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
            if ((negative && magnitude != 0) || magnitude > limit)
                return *error = "out of range for " + std::string(k.name), false;
            store_le(out->bytes, magnitude, k.size);
        }
        return true;
    }
    case REAL: {
        strip_prefix(&text, {k.name});
        // Decimal digits, sign, point and exponent only: no "nan", "inf" or hexadecimal floats.
        std::string digits;
        for (char c : text) {
            if (c == '_') continue;
            if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
                return *error = expected + " (e.g. 3.5, -1.0E3)", false;
            digits += c;
        }
        char *end = nullptr;
        double v = digits.empty() ? 0 : strtod(digits.c_str(), &end);
        if (digits.empty() || *end != '\0') return *error = expected + " (e.g. 3.5, -1.0E3)", false;
        if (!std::isfinite(v)) return *error = "out of range for " + std::string(k.name), false;
        if (k.size == 4) {
            float f = float(v);
            if (!std::isfinite(f)) return *error = "out of range for REAL", false;
            memcpy(out->bytes, &f, 4);
        } else {
            memcpy(out->bytes, &v, 8);
        }
        return true;
    }
    case DURATION: {
        if (!strip_prefix(&text, {"TIME", "T"})) return *error = expected + " (e.g. T#2s, T#1500ms)", false;
        bool negative = !text.empty() && text[0] == '-';
        if (negative) text.erase(0, 1);
        int64_t ns = 0;
        Parsed p = parse_components(text, &ns);
        if (p == BAD_SYNTAX) return *error = expected + " (e.g. T#2s, T#1500ms)", false;
        if (p == OUT_OF_RANGE || !store_ns(negative ? -ns : ns, out->bytes))
            return *error = "out of range for TIME (at most 24855 days)", false;
        return true;
    }
    case TEXT:
        strip_prefix(&text, {"STRING"});
        return parse_string(text, out->bytes, error);
    case DATE: {
        int64_t days;
        if (!strip_prefix(&text, {"DATE", "D"}) || !parse_date(text, &days))
            return *error = expected + " (e.g. D#2024-05-31)", false;
        if (!store_parts(days * S_PER_DAY, 0, out->bytes))
            return *error = "out of range for DATE (1901-12-14 to 2038-01-19)", false;
        return true;
    }
    case TOD: {
        int64_t ns;
        if (!strip_prefix(&text, {"TIME_OF_DAY", "TOD"}) || !parse_clock(text, &ns))
            return *error = expected + " (e.g. TOD#12:30:00)", false;
        store_parts(ns / NS_PER_S, ns % NS_PER_S, out->bytes);
        return true;
    }
    case DT: {
        int64_t days, ns;
        const std::string example = expected + " (e.g. DT#2024-05-31-12:30:00)";
        if (!strip_prefix(&text, {"DATE_AND_TIME", "DT"})) return *error = example, false;
        // The date ends at the third '-': "yyyy-mm-dd-hh:mm:ss".
        size_t split = std::string::npos, dashes = 0;
        for (size_t i = 0; i < text.size() && split == std::string::npos; i++)
            if (text[i] == '-' && ++dashes == 3) split = i;
        if (split == std::string::npos || !parse_date(text.substr(0, split), &days) || !parse_clock(text.substr(split + 1), &ns))
            return *error = example, false;
        if (!store_parts(days * S_PER_DAY + ns / NS_PER_S, ns % NS_PER_S, out->bytes))
            return *error = "out of range for DT (1901-12-13 to 2038-01-19)", false;
        return true;
    }
    }
    return *error = expected, false;
}

std::string print_literal(int kind, const uint8_t *bytes) {
    if (kind < 0 || kind >= TYPE_KIND_COUNT) return "?";
    const KindInfo &k = kinds[kind];
    switch (k.cls) {
    case BOOLEAN: return bytes[0] ? "TRUE" : "FALSE";
    case SIGNED: return std::to_string(integer_value(kind, bytes));
    case UNSIGNED: return std::to_string(load_le(bytes, k.size));
    case BITS: {
        char buf[24];
        snprintf(buf, sizeof buf, "16#%0*llX", int(k.size * 2), (unsigned long long)load_le(bytes, k.size));
        return buf;
    }
    case REAL: return print_real(real_value(kind, bytes), k.size == 4);
    case DURATION: return print_duration(timespec_ns(load_timespec(bytes)));
    case TEXT: return print_string(bytes);
    case DATE: return "D#" + print_date(load_timespec(bytes).tv_sec / S_PER_DAY);
    case TOD: return "TOD#" + print_clock(timespec_ns(load_timespec(bytes)));
    case DT: {
        int64_t ns = timespec_ns(load_timespec(bytes));
        int64_t days = ns / (S_PER_DAY * NS_PER_S) - (ns % (S_PER_DAY * NS_PER_S) < 0);
        return "DT#" + print_date(days) + "-" + print_clock(ns - days * S_PER_DAY * NS_PER_S);
    }
    }
    return "?";
}

bool parse_duration(const std::string &input, int64_t *ns) {
    std::string text = input;
    strip_prefix(&text, {"TIME", "T"});
    if (text == "0") {
        *ns = 0;
        return true;
    }
    return parse_components(text, ns) == PARSED;
}

} // namespace host
