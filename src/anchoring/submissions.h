// An agent's signed count of a polling station: the submission route and its receipt.
#pragma once
#include <string>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::anchoring {

// {client_id, duplicate, result_hash, submission_hash, tx_id, seq, anchored, station_status} of
// the stored submission `cid`, with the station's status as it stands now.
web::Json _receipt(sql::Db& c, const std::string& cid, const sql::Row& st, const sql::Row& el, bool duplicate = false);

// A request member read as text: a value that counts as false is "", text is itself, any other
// value its canonical JSON text (5 -> "5", true -> "true"), which is what signatures cover.
std::string text_form(const web::Json& v);

web::Response submit(runtime::Context& ctx, web::Request& request);  // POST /submit

}  // namespace canvass::anchoring
