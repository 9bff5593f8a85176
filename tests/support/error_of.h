// The message of the exception a call throws, or "(no error)" when it throws none.
#pragma once
#include <exception>
#include <string>

namespace canvass::testing {

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace canvass::testing
