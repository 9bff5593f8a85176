/*
 * Answers two GET requests with the roads of a box as JSON: one reads the box from the query, the
 * other works it out from a walklist's door coordinates. Both check the session and then go
 * through _pack, which looks in the cache, cuts a pack from the map file under _work when there is
 * none, and stores it under _lock. Success and failure alike become a shared constant PackRecord
 * whose text is written once, so _send only copies it. load_roadpack must have run on the context
 * first, because _pack uses the state it creates.
 */
#include "roads/routes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "roads/pmtiles.h"
#include "roads/rounding.h"
#include "runtime/local_db.h"
#include "runtime/map_file.h"
#include "runtime/session_rules.h"

namespace canvass::roads {
namespace {

constexpr const char* kNoMapFile = "no offline map file (see MAPS.md: ./fetch_kenya_tiles.sh)";
constexpr const char* kNoDoors = "this walklist has no door coordinates";
constexpr const char* kBboxForm = "bbox must be \"west,south,east,north\"";
constexpr const char* kCacheControl = "private, max-age=3600";

std::string span_message() {
    return "bbox must be valid and at most " + core::py_dumps(core::Json(MAX_SPAN_DEG)) + " degrees across";
}

PackPtr make_record(PackRecord record, const nlohmann::json& value) {
    record.text = web::json_answer_text(value);
    record.text += '\n';
    return std::make_shared<const PackRecord>(std::move(record));
}

PackPtr available_pack(RoadPack pack) {
    // The JSON must be built before the pack is moved into the record; the other way round it
    // would describe an emptied pack.
    const auto value = pack.to_json();
    PackRecord record;
    record.available = true;
    record.pack = std::move(pack);
    return make_record(std::move(record), value);
}

RoadPacks::Key cache_key(const runtime::VectorFile& file, const Box& b) {
    // West 36.8206 and west 36.8214 both give 36821, so boxes that close share one entry and get
    // the pack cut for whichever came first. The file's version is in the key too, so a changed
    // version finds none of the older packs.
    auto milli = [](double v) { return round_decimals(v, 3).scaled; };
    return {file.path.string(), file.version, {milli(b.west), milli(b.south), milli(b.east), milli(b.north)}};
}

// The entry under `key`, or the end.
std::list<RoadPacks::Entry>::iterator find(RoadPacks& st, const RoadPacks::Key& key) {
    return std::find_if(st._cache.begin(), st._cache.end(), [&](const RoadPacks::Entry& e) { return e.key == key; });
}

// A short stable name for a failure that is not a plain reason.
std::string failure_kind(const std::exception& e) {
    if (const auto* m = dynamic_cast<const MapReadError*>(&e)) return m->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory_error";
    return "error";
}

// The four numbers of `bbox`, or nothing when it is not four numbers.
std::optional<std::array<double, 4>> parse_bbox(const std::string& text) {
    std::array<double, 4> out{};
    std::size_t count = 0, start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const auto part = core::trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Tested before the part is read, so a fifth part can never be written past the array.
        // "1,2,3,4," is refused here as well, by the empty part after its last comma.
        if (count == 4) return std::nullopt;
        // The words for infinity and not-a-number, and decimals too large for a double, read as
        // numbers: they fail the range test rather than the form.
        if (auto v = core::parse_float(part)) out[count] = *v;
        else return std::nullopt;
        ++count;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (count != 4) return std::nullopt;
    return out;
}

}  // namespace

PackPtr unavailable_pack(const std::string& reason) {
    PackRecord record;
    record.reason = reason;
    return make_record(std::move(record), nlohmann::json{{"available", false}, {"reason", reason}});
}

void load_roadpack(runtime::Context& ctx) { ctx.emplace_state<RoadPacks>(); }

PackPtr _pack(runtime::Context& ctx, const Box& bbox) {
    const auto file = runtime::_vector_file(ctx.program_dir());
    if (!file) return unavailable_pack(kNoMapFile);
    auto& st = ctx.state<RoadPacks>();
    const auto key = cache_key(*file, bbox);
    {
        std::lock_guard lock(st._lock);
        if (auto it = find(st, key); it != st._cache.end()) {
            // splice relinks the node without copying it, so `it` is still valid for the return
            // below.
            st._cache.splice(st._cache.end(), st._cache, it);  // now the most recently used
            return it->pack;
        }
    }
    std::unique_lock work(st._work);
    {
        std::lock_guard lock(st._lock);
        if (auto it = find(st, key); it != st._cache.end()) return it->pack;  // cut while this one waited
    }
    ++st.extractions;
    if (st.while_working) st.while_working();
    std::optional<RoadPack> cut;
    std::string failure;
    try {
        ExtractStats seam;
        seam.after_tile = st.between_tiles;
        cut = extract(file->path, bbox, std::nullopt, st.between_tiles ? &seam : nullptr);
    } catch (const PlainReason& e) {
        // PlainReason has to be caught before std::exception, which it also is. Its words go to
        // the user unchanged; for other failures the user sees only the kind, while the path and
        // the details go to the log.
        failure = e.what();
    } catch (const std::exception& e) {
        const auto kind = failure_kind(e);
        ctx.log_every().warning("roadpack:" + kind, "road pack not cut from " + file->path.string() + ": " + e.what());
        failure = "could not read roads from the map file (" + kind + ")";
    }
    // Released before the JSON is written, so the next extraction need not wait for it. In that
    // gap another request can cut and store the same box, which is why the key is looked up once
    // more below.
    work.unlock();
    if (!cut) return unavailable_pack(failure);  // failures are never stored

    auto record = available_pack(std::move(*cut));
    std::lock_guard lock(st._lock);
    if (auto it = find(st, key); it != st._cache.end()) {
        it->pack = record;  // stored by another request meanwhile: it keeps its place
    } else {
        // New entries go to the recent end, so a 25th pushes out the front one, the least recently
        // used.
        st._cache.push_back({key, record});
    }
    while (st._cache.size() > kCacheSize) st._cache.pop_front();
    return record;
}

web::Response _send(const PackPtr& record) {
    web::Response r;
    r.status = 200;
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Cache-Control", kCacheControl);
    r.body = record->text;
    return r;
}

web::Response pack(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const auto text = request.arg("bbox");
    const auto nums = text ? parse_bbox(*text) : std::nullopt;
    if (!nums) return web::Response::error(400, kBboxForm);
    // West must be less than east, so a box across the 180th meridian, such as 179.9 to -179.9, is
    // refused.
    const auto [w, s, e, n] = *nums;
    // NaN fails every comparison, infinity the range.
    const bool ok = -180 <= w && w < e && e <= 180 && -90 <= s && s < n && n <= 90 && e - w <= MAX_SPAN_DEG &&
                    n - s <= MAX_SPAN_DEG;
    if (!ok) return web::Response::error(400, span_message());
    return _send(_pack(ctx, Box{w, s, e, n}));
}

web::Response pack_walklist(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const auto wid = request.int_arg("wid");
    std::optional<sql::Row> row;
    {
        auto db = runtime::get_db(ctx.db_path());
        row = db.one(
            "SELECT MIN(lat) AS s, MAX(lat) AS n, MIN(lng) AS w, MAX(lng) AS e FROM addresses "
            "WHERE walklist_id=? AND lat IS NOT NULL AND lng IS NOT NULL AND NOT (lat=0 AND lng=0)",
            {wid});
        db.close();  // before the extraction, which may take a while
    }
    // MIN and MAX without GROUP BY give one row even when no address matches, with null in each
    // column, so a null shows there are no doors. An unknown walklist gets the same answer.
    if (!row || (*row)["s"].is_null()) {
        return web::Response::json(200, web::Json{{"available", false}, {"reason", kNoDoors}});
    }
    double w = (*row)["w"].as_double() - PAD_DEG, s = (*row)["s"].as_double() - PAD_DEG;
    double e = (*row)["e"].as_double() + PAD_DEG, n = (*row)["n"].as_double() + PAD_DEG;
    // Longitudes 36.70 to 36.95 after padding are 0.25 wide, so the box becomes 36.725 to 36.925
    // around the centre 36.825, and doors outside it are not covered.
    if (e - w > MAX_SPAN_DEG || n - s > MAX_SPAN_DEG) {
        // Both ways take the full side, also the one that was within it.
        const double cx = (w + e) / 2, cy = (s + n) / 2, half = MAX_SPAN_DEG / 2;
        w = cx - half;
        e = cx + half;
        s = cy - half;
        n = cy + half;
    }
    return _send(_pack(ctx, Box{w, s, e, n}));
}

web::RouteGroup roadpack_bp(runtime::Context& ctx) {
    web::RouteGroup bp("roadpack");
    // The handlers hold ctx by reference, so it must outlive the route group.
    bp.route("/api/roads/pack", {"GET"}, [&ctx](web::Request& r) { return pack(ctx, r); }, "pack");
    bp.route("/api/roads/walklist/<int:wid>", {"GET"}, [&ctx](web::Request& r) { return pack_walklist(ctx, r); },
             "pack_walklist");
    return bp;
}

}  // namespace canvass::roads
