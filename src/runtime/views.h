// Route groups whose views are plain functions of the Context and the request.
#pragma once
#include <string>

#include "runtime/context.h"
#include "web/app.h"

namespace canvass::runtime {

using ContextView = web::Response (*)(Context&, web::Request&);

// Adds one route a call at a time: add("POST", "/path/<int:id>", view, "endpoint") hands the
// view this Context with each request.
class ViewAdder {
public:
    ViewAdder(web::RouteGroup& bp, Context& ctx) : bp_(bp), ctx_(ctx) {}
    void operator()(const char* method, const char* path, ContextView view, const char* endpoint) const {
        Context& ctx = ctx_;
        bp_.route(path, {method}, [&ctx, view](web::Request& r) { return view(ctx, r); }, endpoint);
    }

private:
    web::RouteGroup& bp_;
    Context& ctx_;
};

}  // namespace canvass::runtime
