// Walklist reading, writing, assignment and note routes of the field API v2.
#pragma once
#include <string>

#include "hq/field/frame.h"

namespace canvass::store::field {

web::Response walklists(runtime::Context& ctx, web::Request& request);
web::Response walklist(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response create_walklist(runtime::Context& ctx, web::Request& request);
web::Response assign(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response note(runtime::Context& ctx, web::Request& request, const std::string& tid);

}  // namespace canvass::store::field
