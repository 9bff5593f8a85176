// The shell's own routes and hooks, bound last in the start-up: pages and assets, the map
// configuration and map file, the premises information, compression and (when asked for)
// cross-origin isolation.
#pragma once
#include "runtime/context.h"

namespace canvass::app {

void bind_shell_routes(runtime::Context& ctx);

}  // namespace canvass::app
