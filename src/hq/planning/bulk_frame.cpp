// The frame of the bulk tools: the station a request names and the route table.
#include "core/json_text.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/planning/bulk.h"
#include "hq/planning/clean.h"

namespace canvass::store::planning {

// The body's "station" wins over the query argument of the same name; a caller without a body
// passes an empty object and so reads the query alone. Refusals come in a fixed order: 400 for no
// code, 404 for an unknown one, 409 for a station that is not active.
BulkStation _station(runtime::Context& ctx, const web::Request& request, const nlohmann::json& body) {
    std::string code;
    const auto it = body.is_object() ? body.find("station") : body.end();
    // A member that counts as false falls back to the query, but one of blanks only is taken here,
    // cleans to "" and ends in the 400.
    if (body.is_object() && it != body.end() && core::truthy(*it)) {
        code = _clean(*it, 40);
    } else {
        code = _clean(std::string_view(request.arg("station").value_or("")), 40);
    }
    if (code.empty()) throw field::Deny("Name the polling station (\"station\": code).", 400);
    auto& reg = ctx.state<Registry>();
    auto row = reg.get_by_code(code);
    if (!row) throw field::Deny("Unknown polling station", 404);
    if (row->status != "active") throw field::Deny("That polling station is suspended.", 409);
    auto db = reg.db_for(*row);
    // The row is moved out only now, because db_for above still reads it.
    return {std::move(*row), std::move(db)};
}

void add_bulk_routes(web::RouteGroup& field_bp, runtime::Context& ctx) {
    // The handlers copy this pointer, so the context must outlive the route group.
    runtime::Context* c = &ctx;
    field_bp.route("/walklists/auto-assign", {"POST"}, [c](web::Request& r) { return auto_assign(*c, r); },
                   "auto_assign");
    field_bp.route("/walklists/bulk-assign", {"POST"}, [c](web::Request& r) { return bulk_assign(*c, r); },
                   "bulk_assign");
    field_bp.route("/walklists/<tid>", {"DELETE"},
                   [c](web::Request& r) { return delete_walklist(*c, r, r.view_args.at("tid")); }, "delete_walklist");
    field_bp.route("/canvassers/bulk", {"POST"}, [c](web::Request& r) { return canvassers_bulk(*c, r); },
                   "canvassers_bulk");
}

}  // namespace canvass::store::planning
