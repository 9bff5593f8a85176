#include "store/field/routes.h"

namespace canvass::store::field {

void add_routes(web::RouteGroup&, runtime::Context&) {}

}  // namespace canvass::store::field
