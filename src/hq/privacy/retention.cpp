// Track retention: GPS track points older than the retention period deleted in every active
// station and in the admin copy, from the purge route or the operator command.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "hq/field/frame.h"
#include "platform/database/platform_db.h"
#include "hq/privacy/privacy.h"
#include "platform/registry/registry.h"

namespace canvass::store::privacy {
namespace {

constexpr long long kFirstSecondOfYearOne = -62135596800LL;  // 0001-01-01 00:00:00 UTC

// Both stored forms ("2026-11-01T08:00:00Z", "2026-11-01 08:00:00") are compared in the second.
constexpr const char* kRecordedAsBlankForm = "replace(replace(recorded_at, 'T', ' '), 'Z', '')";

}  // namespace

// The subtraction is done in 128 bits because `days` can be as large as 64 bits hold, and
// multiplying that by 86400 would overflow. For 90 days 7,776,000 seconds are taken off, so a
// `now` of 7776000.9 gives "1970-01-01 00:00:00".
std::string track_cutoff(double now, long long days) {
    const auto whole = static_cast<__int128>(std::floor(now));
    const __int128 cut = whole - static_cast<__int128>(days) * 86400;
    // Holding the time here keeps the year at four digits, which the text comparison in
    // purge_tracks relies on.
    if (cut < kFirstSecondOfYearOne) return "0001-01-01 00:00:00";
    return core::format_sql_utc(static_cast<double>(static_cast<long long>(cut)));
}

std::optional<long long> whole_days(const Json& value) {
    constexpr auto kMax = std::numeric_limits<long long>::max();
    constexpr auto kMin = std::numeric_limits<long long>::min();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // The unsigned test must come before the integer test, because nlohmann's is_number_integer is
    // also true for unsigned values and reading one above the signed maximum as signed would turn
    // it negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Only a value inside the 64-bit range is cut to a whole number.
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // This bound is 2^63, the first double above the range; converting it or anything larger
        // to long long is undefined. Inside the range 7.9 becomes 7 and -7.9 becomes -7.
        if (d >= 9223372036854775808.0) return kMax;
        if (d <= -9223372036854775808.0) return kMin;
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) return admin_ingest::whole_number(value.get<std::string>());
    return std::nullopt;
}

core::OrderedJson purge_tracks(runtime::Context& ctx, long long days) {
    if (days < MIN_DAYS) throw std::invalid_argument("days must be at least " + std::to_string(MIN_DAYS));
    // One cutoff is taken before the loop, so the stations and the admin copy are all cut at the
    // same moment.
    const std::string cutoff = track_cutoff(ctx.clock().now(), days);
    core::OrderedJson out = core::OrderedJson::object();
    auto& registry = ctx.state<Registry>();
    for (const auto& row : registry.list_stations()) {
        // A suspended station's own database is left alone, but the admin copy's delete below has
        // no station condition and takes that station's old points too.
        if (row.status != "active") {
            out[row.code] = "skipped (suspended)";
            continue;
        }
        auto db = registry.db_for(row);
        // The comparison is strict, so a point recorded exactly at the cutoff second stays.
        const auto n = db->scalar(std::string("SELECT COUNT(*) FROM track_points WHERE ") + kRecordedAsBlankForm + " < ?",
                                  {cutoff});
        const std::int64_t count = n && !n->is_null() ? n->as_int() : 0;
        if (count != 0)
            db->execute(std::string("DELETE FROM track_points WHERE ") + kRecordedAsBlankForm + " < ?", {cutoff});
        out[row.code] = count;
    }
    Platform& platform = admin_ingest::platform_of(ctx);
    platform.platform_ready();
    out["_admin_copy"] = platform.tx([&](sql::PgConnection& c) {
        return c.exec(std::string("DELETE FROM field_track_points WHERE ") + kRecordedAsBlankForm + " < $1", {cutoff})
            .affected;
    });
    return out;
}

web::Response purge_tracks_route(runtime::Context& ctx, web::Request& request) {
    using field::Deny;
    field::_need(request, {"admin"});
    const Json body = field::_object_body(request);
    const Json given = body.value("days", Json());
    long long days = DEFAULT_DAYS;
    // A missing, null, false, 0 or empty `days` means the default of 90 and is not refused. A
    // given 6.9 is cut to 6 and refused below.
    if (core::truthy(given)) {
        const auto whole = whole_days(given);
        if (!whole) throw Deny("days must be a whole number");
        days = *whole;
    }
    // Tested here as well as in purge_tracks so that the caller gets a Deny with an explanation,
    // not a std::invalid_argument.
    if (days < MIN_DAYS)
        throw Deny("Keep at least " + std::to_string(MIN_DAYS) +
                   " days: recent trails are what the coverage and live views use.");
    core::OrderedJson deleted = purge_tracks(ctx, days);
    long long total = 0;
    // The texts of skipped stations are passed over. The `_admin_copy` number is added in, so a
    // point deleted in a station and in the copy counts twice.
    for (const auto& [code, value] : deleted.items())
        if (value.is_number_integer()) total += value.get<long long>();
    return web::Response::json({{"ok", true}, {"days", days}, {"deleted", deleted}, {"total", total}});
}

}  // namespace canvass::store::privacy
