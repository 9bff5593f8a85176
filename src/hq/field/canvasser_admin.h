// The admin routes over canvasser accounts of every station: the list (from the platform
// database's copy), creating an account in a station, switching one off or on, and a new
// password, which stays in the station's database.
#pragma once
#include <memory>
#include <string>

#include "hq/field/frame.h"

namespace canvass::store::field {

struct AccountHome {
    StationRow row;
    std::shared_ptr<StationDB> db;
    Account account;
};
// Where an account lives, by the platform's copy of the rosters: Deny 404 "Unknown canvasser"
// when the copy or the station does not know it.
AccountHome _cv_home(runtime::Context& ctx, const std::string& tid);

web::Response canvassers(runtime::Context& ctx, web::Request& request);
web::Response create_canvasser(runtime::Context& ctx, web::Request& request);
web::Response canvasser_active(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response canvasser_password(runtime::Context& ctx, web::Request& request, const std::string& tid);

}  // namespace canvass::store::field
