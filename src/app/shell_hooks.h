// The shell's own after-request hooks: gzip compression of JSON and HTML answers, and the
// cross-origin isolation headers.
#pragma once
#include "web/http.h"

namespace canvass::app {

// Gzip (level 5) of a 200 answer held in memory, of media type application/json or text/html,
// at least 1024 bytes long and not yet encoded, for a request whose Accept-Encoding contains
// "gzip". Adds Content-Encoding and a Vary: Accept-Encoding line. Any failure leaves the
// response exactly as it came.
void _compress(web::Request& request, web::Response& response);

// Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: credentialless on
// every response.
void _isolate(web::Request& request, web::Response& response);

}  // namespace canvass::app
