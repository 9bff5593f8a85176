// The road-pack routes and their cache: GET /api/roads/pack (a box) and GET
// /api/roads/walklist/<int:wid> (the area around a walklist's doors), both through _pack, which
// keeps the 24 most recently used packs and cuts one pack at a time.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "roads/roadpack.h"
#include "runtime/context.h"
#include "web/app.h"

namespace canvass::roads {

// The record _pack gives, available or not, with its answer text written once. Never changed
// after it is made: the cache and every caller that gets it share it.
struct PackRecord {
    bool available = false;
    std::string reason;            // unavailable: why, a sentence for people
    std::optional<RoadPack> pack;  // available: the roads
    std::string text;              // the JSON answer body
};
using PackPtr = std::shared_ptr<const PackRecord>;

// The unavailable record with its reason.
PackPtr unavailable_pack(const std::string& reason);

inline constexpr std::size_t kCacheSize = 24;

// Module state on the application context.
struct RoadPacks {
    struct Key {
        std::string path;
        std::int64_t mtime = 0;
        std::array<std::int64_t, 4> box{};  // thousandths of a degree
        bool operator==(const Key&) const = default;
    };
    struct Entry {
        Key key;
        PackPtr pack;
    };
    std::mutex _work;          // one extraction at a time; taken before _lock, never while holding it
    std::mutex _lock;          // guards _cache; held only to look up or store
    std::list<Entry> _cache;   // least recently used first
    // Test seams, set before requests run: while_working runs while _work is held, before each
    // extraction; between_tiles after each tile an extraction asks for (see ExtractStats).
    std::function<void()> while_working;
    std::function<void(std::uint64_t tiles_asked)> between_tiles;
    std::uint64_t extractions = 0;  // extractions started (counted under _work)
};

// Creates the module state.
void load_roadpack(runtime::Context& ctx);

// The road pack of a box (west, south, east, north) from the installed map file: from the cache
// when the file and the box to three decimals match, else cut (one extraction at a time) and
// kept; every failure becomes the unavailable record, never stored. Never throws for a box.
PackPtr _pack(runtime::Context& ctx, const Box& bbox);

// 200 with the record's text and "Cache-Control: private, max-age=3600".
web::Response _send(const PackPtr& record);

web::Response pack(runtime::Context& ctx, web::Request& request);
web::Response pack_walklist(runtime::Context& ctx, web::Request& request);

// Route group "roadpack": GET /api/roads/pack and GET /api/roads/walklist/<int:wid>.
web::RouteGroup roadpack_bp(runtime::Context& ctx);

}  // namespace canvass::roads
