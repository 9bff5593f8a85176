// One formatter/parser per named time form. All times are UTC.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace canvass::core {

std::string format_utc_z(double unix_seconds);        // "%Y-%m-%dT%H:%M:%SZ"
std::string format_sql_utc(double unix_seconds);      // "YYYY-MM-DD HH:MM:SS"
std::string format_iso_micro(double unix_seconds);    // "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"
std::string format_imf_fixdate(double unix_seconds); // "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_date(double unix_seconds);         // "YYYY-MM-DD"

std::optional<double> parse_utc_z(const std::string& text);
std::optional<double> parse_sql_utc(const std::string& text);
// ISO 8601: date, optional time with "T" or " ", optional fraction, optional "Z" or +HH:MM offset
// (no offset means UTC).
std::optional<double> parse_iso8601(const std::string& text);
std::optional<double> parse_imf_fixdate(const std::string& text);

}  // namespace canvass::core
