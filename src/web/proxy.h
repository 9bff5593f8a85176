// Trusted reverse-proxy hops: client address, scheme and host taken from X-Forwarded-*.
#pragma once
#include "web/http.h"

namespace canvass::web {

// Starts remote_addr/host from the socket's values when the transport left them empty (a request
// without a Host header gets the server's own address and port as its host); then,
// with hops > 0, each of X-Forwarded-For, -Proto and -Host that holds at least `hops`
// comma-separated values gives the hops-th value from the right. With hops <= 0 none of these
// headers is read, so a client cannot choose its own address, scheme or host.
void apply_proxy_fix(Request& request, int hops);

}  // namespace canvass::web
