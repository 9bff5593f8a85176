/*
 * Converts between Unix seconds held as doubles and several text forms of a date and time.
 * Formatters, apart from the local-time one, pass the number through split(), which rounds it to a
 * microsecond and breaks it into a Civil for printing. Parsers move a Cursor over the text, fill a
 * Fields and hand that to to_unix(), where the range checks and the offset are applied. Both
 * directions share the day-number arithmetic at the top, so they agree on the calendar. The
 * PostgreSQL rewrite works on characters alone and computes no instant.
 */
#include "core/timefmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace canvass::core {

namespace {

// Calendar arithmetic on the proleptic Gregorian calendar, independent of TZ and of time_t limits.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of the shifted year.
    y -= m <= 2;
    // Division truncates toward zero, so 399 is taken off first for negative years to make the era
    // round down and keep yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the shifted year, 0 being March 1st; five months from March on hold 153 days, which
    // gives the month starts without a table.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y
    // is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, micro, weekday;  // weekday 0 = Sunday
};

// The inverse of days_from_civil, with the time of day added; micro is passed through and must
// already be below 1000000.
Civil civil_from_seconds(std::int64_t secs, unsigned micro) {
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // The remainder takes the sign of secs, so times before 1970 borrow a day: -1 becomes day -1
    // with 86399 seconds, 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem % 3600 / 60);
    c.second = static_cast<unsigned>(rem % 60);
    c.micro = micro;
    // days % 7 lies in -6..6, so adding 11 keeps the sum positive; day 0 gives 11 % 7 = 4,
    // Thursday.
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day of the era before dividing by 365, so the last day of a
    // leap year does not spill into a 401st or otherwise wrong year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February; these belong to the next
    // civil year, which the line below adds back.
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
    return c;
}

// Whole seconds (floor) and microseconds rounded half to even, as the datetime type takes them.
Civil split(double unix_seconds) {
    // Far outside any calendar the system uses; clamped so the conversion to whole seconds is defined.
    if (!std::isfinite(unix_seconds)) {
        // NaN and the infinities are formatted as the epoch, since neither could be converted to
        // an integer.
        unix_seconds = 0;
    }
    unix_seconds = std::clamp(unix_seconds, -1e14, 1e14);
    double whole = std::floor(unix_seconds);
    double micro = std::nearbyint((unix_seconds - whole) * 1e6);
    // Rounding can fill the second: 0.9999996 gives 1000000 microseconds, which must carry into
    // whole so that micro still fits six digits.
    if (micro >= 1e6) {
        whole += 1;
        micro -= 1e6;
    }
    return civil_from_seconds(static_cast<std::int64_t>(whole), static_cast<unsigned>(micro));
}

// Passes all seven values in a fixed order, year first and microseconds last. A pattern may stop
// early, because printf ignores surplus arguments, but it cannot skip or reorder them, and the
// year needs a long long conversion.
std::string fmt(const char* pattern, const Civil& c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                  c.second, c.micro);
    return buf;
}

// Indexed by Civil::weekday, so Sunday must stay first; parse_imf_fixdate compares its weekday
// index with the same numbering.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, as it indexes the table; to_unix tests the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kLen[m - 1];
}

// A small cursor over the text for the fixed-width parsers.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i == s.size(); }
    bool peek(char c) const { return i < s.size() && s[i] == c; }
    bool digit_at(std::size_t k) const { return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '9'; }
    bool lit(char c) {
        if (!peek(c)) return false;
        ++i;
        return true;
    }
    // Reads exactly width digits. On failure neither the position nor out changes, so the caller
    // still sees the text where it stood.
    bool num(unsigned width, unsigned& out) {
        unsigned v = 0;
        for (unsigned k = 0; k < width; ++k) {
            if (!digit_at(k)) return false;
            v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
        }
        i += width;
        out = v;
        return true;
    }
};

struct Fields {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
    std::int64_t offset = 0;  // seconds east of UTC
};

// The one place where parsed fields are range-checked, so the parsers need only get the digits. A
// second of 60 is refused, as is February 29th outside leap years.
std::optional<double> to_unix(const Fields& f) {
    if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }
    // The offset is seconds east of UTC and so is subtracted: 12:00 at +02:00 is 12:00 less 7200
    // seconds, 10:00 UTC.
    const std::int64_t secs = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
                              f.second - f.offset;
    // The instant must still be a date of years 1..9999 in UTC.
    if (secs < days_from_civil(1, 1, 1) * 86400 || secs >= days_from_civil(10000, 1, 1) * 86400) {
        return std::nullopt;
    }
    return static_cast<double>(secs) + static_cast<double>(f.micro) / 1e6;
}

// Reads the part common to the two fixed forms and leaves the cursor after the seconds, so the
// caller must check what follows. On failure the fields may be partly filled.
bool parse_ymd_hms(Cursor& c, Fields& f, char date_time_sep) {
    unsigned y = 0;
    return c.num(4, y) && (f.year = y, true) && c.lit('-') && c.num(2, f.month) && c.lit('-') && c.num(2, f.day) &&
           c.lit(date_time_sep) && c.num(2, f.hour) && c.lit(':') && c.num(2, f.minute) && c.lit(':') &&
           c.num(2, f.second);
}

// ISO week date to calendar date.
bool week_date(std::int64_t year, unsigned week, unsigned weekday, Fields& f) {
    // Checked before the arithmetic below, since week and weekday are unsigned and a zero would
    // wrap when 1 is subtracted.
    if (week < 1 || week > 53 || weekday < 1 || weekday > 7) return false;
    // Monday of week 1 is the Monday on or before January 4th.
    const std::int64_t jan4 = days_from_civil(year, 1, 4);
    // Day 0, a Thursday, gives 10 % 7 = 3, so this counts from Monday, unlike Civil::weekday.
    const std::int64_t jan4_wd = ((jan4 % 7) + 10) % 7;  // 0 = Monday
    if (week == 53) {
        // Only years that start on a Thursday, or leap years starting on a Wednesday, have 53 weeks.
        const std::int64_t jan1_wd = ((days_from_civil(year, 1, 1) % 7) + 10) % 7;
        if (!(jan1_wd == 3 || (jan1_wd == 2 && leap(year)))) return false;
    }
    // The result may lie in a neighbouring year, which is why the year is overwritten too: in 2026
    // January 4th is a Sunday (6), so 2026-W01-1 is 2025-12-29.
    const std::int64_t days = jan4 - jan4_wd + (week - 1) * 7 + (weekday - 1);
    const Civil c = civil_from_seconds(days * 86400, 0);
    f.year = c.year;
    f.month = c.month;
    f.day = c.day;
    return true;
}

bool parse_iso_date(Cursor& c, Fields& f) {
    unsigned y = 0;
    if (!c.num(4, y)) return false;
    f.year = y;
    // The hyphen after the year settles the form for the whole date: 2026-03-01 and 20260301 are
    // read, 2026-0301 is not.
    const bool extended = c.lit('-');
    if (c.lit('W')) {
        unsigned week = 0, wd = 1;
        if (!c.num(2, week)) return false;
        if (extended) {
            // The weekday may be left out and then means Monday, but a hyphen after the week must
            // be followed by a digit.
            if (c.lit('-') && !c.num(1, wd)) return false;
        } else if (c.digit_at(0)) {
            c.num(1, wd);
        }
        return week_date(f.year, week, wd, f);
    }
    if (!c.num(2, f.month)) return false;
    if (extended && !c.lit('-')) return false;
    return c.num(2, f.day);
}

// HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]]; the fraction (after "." or ",") only after seconds.
bool parse_iso_time(Cursor& c, unsigned& h, unsigned& m, unsigned& s, unsigned& micro) {
    h = m = s = micro = 0;
    if (!c.num(2, h)) return false;
    // The character after the hours fixes the form, so colons cannot appear in only some of the
    // places.
    const bool extended = c.peek(':');
    auto component = [&](unsigned& out) {
        if (extended) {
            if (!c.peek(':')) return false;
            if (!c.digit_at(1)) return false;
            c.lit(':');
            return c.num(2, out);
        }
        return c.digit_at(0) && c.num(2, out);
    };
    // A missing minute or second is no error here. The cursor stays on whatever was not taken, and
    // parse_iso8601 refuses it unless a zone may start there: 12:3 stops at the 3 and fails.
    if (!component(m)) return true;
    if (!component(s)) return true;
    if (c.peek('.') || c.peek(',')) {
        ++c.i;
        unsigned digits = 0;
        unsigned value = 0;
        while (c.digit_at(0)) {
            // Digits past the sixth are stepped over without being added, which also keeps value
            // from overflowing on a long fraction.
            if (digits < 6) {
                value = value * 10 + static_cast<unsigned>(c.s[c.i] - '0');
            }
            ++digits;
            ++c.i;
        }
        if (digits == 0) return false;
        // Scales a short fraction to microseconds: .25 is read as 25 and multiplied by 10 four
        // times to 250000.
        for (unsigned k = digits; k < 6; ++k) value *= 10;
        micro = value;
    }
    return true;
}

}  // namespace

// The fraction is not printed, but split() has already rounded to the microsecond: 1.9 shows
// second 01, while 1.9999996 shows 02.
std::string format_utc_z(double t) { return fmt("%04lld-%02u-%02uT%02u:%02u:%02uZ", split(t)); }

std::string format_sql_utc(double t) { return fmt("%04lld-%02u-%02u %02u:%02u:%02u", split(t)); }

std::string format_iso_micro(double t) {
    const Civil c = split(t);
    // Tested after rounding, so a fraction under half a microsecond also gives the short form.
    if (c.micro == 0) {
        return fmt("%04lld-%02u-%02uT%02u:%02u:%02u+00:00", c);
    }
    return fmt("%04lld-%02u-%02uT%02u:%02u:%02u.%06u+00:00", c);
}

// Checks the layout only, not ranges, so a month of 13 is copied as it stands. Whenever a later
// part does not fit, the half-built result is dropped and the input returned whole.
std::string iso_from_pg_timestamp(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS[.f...][+-HH[:MM[:SS]]]. Written into one string: every registry row
    // read from the platform database has two of these.
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > text.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    const auto as_it_stands = [&] { return std::string(text); };
    // The length test comes before the fixed positions are indexed, and the 19 characters are
    // exactly the date, the space and the time.
    if (text.find('T') != std::string_view::npos || text.size() < 19 || !digits(0, 4) || text[4] != '-' ||
        !digits(5, 2) || text[7] != '-' || !digits(8, 2) || text[10] != ' ' || !digits(11, 2) || text[13] != ':' ||
        !digits(14, 2) || text[16] != ':' || !digits(17, 2))
        return as_it_stands();
    std::string out;
    // 35 is the longest result: 19 for date and time, 7 for the fraction and 9 for an offset with
    // seconds.
    out.reserve(35);
    out.append(text.substr(0, 10)).append(1, 'T').append(text.substr(11, 8));
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const std::string_view frac = text.substr(at + 1, end - at - 1);
        if (frac.empty()) return as_it_stands();
        char six[6] = {'0', '0', '0', '0', '0', '0'};  // cut or padded to microseconds
        for (std::size_t i = 0; i < 6 && i < frac.size(); ++i) six[i] = frac[i];
        // The fraction is cut, not rounded, and compared after the cut: .25 becomes .250000, while
        // .0000004 disappears.
        if (std::string_view(six, 6) != "000000") out.append(1, '.').append(six, 6);
        at = end;
    }
    // Text without an offset is taken as UTC.
    if (at == text.size()) return out.append("+00:00");
    if ((text[at] != '+' && text[at] != '-') || !digits(at + 1, 2)) return as_it_stands();
    const std::string_view offset = text.substr(at, 3);
    std::size_t rest = at + 3;
    std::string_view minutes = "00", seconds;
    if (rest < text.size()) {
        // The colon is optional, so +05, +0530 and +05:30 are all accepted, and the last two both
        // come out as +05:30.
        if (text[rest] == ':') ++rest;
        if (!digits(rest, 2)) return as_it_stands();
        minutes = text.substr(rest, 2);
        rest += 2;
        if (rest < text.size()) {
            if (text[rest] == ':') ++rest;
            if (!digits(rest, 2) || rest + 2 != text.size()) return as_it_stands();
            seconds = text.substr(rest, 2);
        }
    }
    out.append(offset).append(1, ':').append(minutes);
    if (!seconds.empty()) out.append(1, ':').append(seconds);
    return out;
}

std::string format_imf_fixdate(double t) {
    const Civil c = split(t);
    // The template has room for exactly four year digits; other years go through snprintf, which
    // can widen the field or write a sign.
    if (c.year >= 0 && c.year <= 9999) {
        // Written by hand: it goes on every file answer, and formatting through printf costs
        // more than the rest of the answer's headers.
        std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
        // Overwrites two characters in place, so the positions below must match the template; the
        // year goes in as two halves, 1994 as 19 and 94.
        auto two = [&out](std::size_t at, unsigned v) {
            out[at] = static_cast<char>('0' + v / 10 % 10);
            out[at + 1] = static_cast<char>('0' + v % 10);
        };
        out.replace(0, 3, kDays[c.weekday]);
        two(5, c.day);
        out.replace(8, 3, kMonths[c.month - 1]);
        const auto year = static_cast<unsigned>(c.year);
        two(12, year / 100);
        two(14, year % 100);
        two(17, c.hour);
        two(20, c.minute);
        two(23, c.second);
        return out;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                  kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
    return buf;
}

std::string format_date(double t) {
    const Civil c = split(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

// Goes through the C library rather than split(), because it needs the time zone; t must therefore
// be finite and fit time_t. Flooring puts -0.5 in second -1. A result that does not fit the
// 128-byte buffer comes back as an empty string.
std::string format_local(double t, const char* form) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, form, &tm);
    return std::string(buf, n);
}

std::optional<double> parse_utc_z(const std::string& text) {
    Cursor c{text};
    Fields f;
    // The done() test makes the form exact: a fraction, an offset or a trailing space is refused.
    if (!parse_ymd_hms(c, f, 'T') || !c.lit('Z') || !c.done()) return std::nullopt;
    return to_unix(f);
}

// The text carries no zone, and Fields starts with offset 0, so it is read as UTC.
std::optional<double> parse_sql_utc(const std::string& text) {
    Cursor c{text};
    Fields f;
    if (!parse_ymd_hms(c, f, ' ') || !c.done()) return std::nullopt;
    return to_unix(f);
}

std::optional<double> parse_iso8601(const std::string& text) {
    Cursor c{text};
    Fields f;
    if (!parse_iso_date(c, f)) return std::nullopt;
    // A date alone is midnight UTC, from the defaults in Fields.
    if (c.done()) return to_unix(f);
    // One separator character of any kind (a whole UTF-8 character), then the time.
    const auto lead = static_cast<unsigned char>(text[c.i]);
    c.i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A multi-byte separator cut short by the end of the text would leave the cursor beyond it,
    // where done() could not become true.
    if (c.i > text.size()) return std::nullopt;
    if (!parse_iso_time(c, f.hour, f.minute, f.second, f.micro)) return std::nullopt;
    if (c.done()) return to_unix(f);
    if (c.lit('Z')) {
        if (!c.done()) return std::nullopt;
        return to_unix(f);
    }
    const bool plus = c.peek('+');
    if (!plus && !c.peek('-')) return std::nullopt;
    ++c.i;
    unsigned oh = 0, om = 0, os = 0, ou = 0;
    // The offset has the same shapes as a time, so the same parser reads it. That parser checks
    // digits only, hence the range test below.
    if (!parse_iso_time(c, oh, om, os, ou) || !c.done()) return std::nullopt;
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    // A sub-second offset cannot change whole seconds by less than one; it is kept to the microsecond.
    const std::int64_t off = oh * 3600 + om * 60 + os;
    f.offset = plus ? off : -off;
    auto base = to_unix(f);
    if (!base || ou == 0) return base;
    // The fraction of the offset follows the offset's sign: 12:00:00+00:00:00.5 is half a second
    // before 12:00:00 UTC.
    const double adjusted = *base - (plus ? 1 : -1) * static_cast<double>(ou) / 1e6;
    return adjusted;
}

std::optional<double> parse_imf_fixdate(const std::string& text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29) return std::nullopt;
    const std::string_view s(text);
    int weekday = -1;
    for (int k = 0; k < 7; ++k) {
        if (s.substr(0, 3) == kDays[k]) weekday = k;
    }
    int month = -1;
    for (int k = 0; k < 12; ++k) {
        if (s.substr(8, 3) == kMonths[k]) month = k + 1;
    }
    if (weekday < 0 || month < 0 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s.substr(25) != " GMT") {
        return std::nullopt;
    }
    Cursor c{s};
    Fields f;
    unsigned y = 0;
    // The cursor is set past the names and separators already compared, so only the digit groups
    // are parsed.
    c.i = 5;
    if (!c.num(2, f.day)) return std::nullopt;
    c.i = 12;
    if (!c.num(4, y)) return std::nullopt;
    f.year = y;
    f.month = static_cast<unsigned>(month);
    c.i = 17;
    if (!c.num(2, f.hour) || !c.lit(':') || !c.num(2, f.minute) || !c.lit(':') || !c.num(2, f.second)) {
        return std::nullopt;
    }
    auto t = to_unix(f);
    // The weekday must agree with the date: 06 Nov 1994 was a Sunday, so the same text starting
    // with Mon is refused.
    if (!t || split(*t).weekday != static_cast<unsigned>(weekday)) return std::nullopt;
    return t;
}

}  // namespace canvass::core
