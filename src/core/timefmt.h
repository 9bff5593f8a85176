// One formatter/parser per named time form. All times are UTC.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

std::string format_utc_z(double unix_seconds);        // "%Y-%m-%dT%H:%M:%SZ"
std::string format_sql_utc(double unix_seconds);      // "YYYY-MM-DD HH:MM:SS"
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the point and fraction are left out when the microseconds are 0.
std::string format_iso_micro(double unix_seconds);
std::string format_imf_fixdate(double unix_seconds); // "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_date(double unix_seconds);         // "YYYY-MM-DD"
// A date-time as PostgreSQL writes it ("2026-03-01 08:15:30.25+00") in the ISO form the
// registry keeps ("2026-03-01T08:15:30.250000+00:00"): the same instant and offset as written,
// a six-digit fraction only when it is not zero, the offset as +HH:MM. Text already holding a
// "T" (ISO text) passes unchanged, and so does text that is not of the PostgreSQL form.
std::string iso_from_pg_timestamp(std::string_view text);

// The computer's local time (its time zone as the C library has it) in a strftime form, such
// as "%Y%m%d-%H%M%S" or "%Y-%m-%dT%H:%M:%S"; the fraction of the second is cut off.
std::string format_local(double unix_seconds, const char* strftime_form);

std::optional<double> parse_utc_z(const std::string& text);
std::optional<double> parse_sql_utc(const std::string& text);
// ISO 8601 as device times arrive: a date YYYY-MM-DD, YYYYMMDD or an ISO week date (YYYY-Www[-D]),
// optionally one separator character and a time HH, HH:MM, HH:MM:SS (or without colons) with an
// optional fraction after "." or "," (digits past the sixth dropped), then optionally "Z" or an
// offset +HH, +HHMM, +HH:MM, +HH:MM:SS (or "-"). No offset means UTC. No white space around it;
// the instant must fall in the years 1..9999.
std::optional<double> parse_iso8601(const std::string& text);
std::optional<double> parse_imf_fixdate(const std::string& text);

}  // namespace canvass::core
