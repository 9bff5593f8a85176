// A shared library opened with the dynamic loader on first use instead of at program start, for
// libraries that bring many others with them and that most runs never call (PostgreSQL's client
// brings Kerberos, LDAP and GnuTLS; libcurl brings HTTP/2, SSH and compression libraries). Each
// library loaded this way costs a program's start a few hundred microseconds to milliseconds.
#pragma once
#include <string>

namespace canvass::core {

class SharedLibrary {
public:
    // Opens `soname` (an ABI name such as "libpq.so.5"); the library stays loaded for the life of
    // the process, so functions taken from it never dangle.
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `fn` to the library's function `name`. A missing library or name leaves `fn` null and
    // failure() saying why (the first failure is kept).
    template <class F>
    void bind(F*& fn, const char* name) {
        fn = reinterpret_cast<F*>(find(name));
    }
    // Empty when the library and every name bound so far were found.
    const std::string& failure() const { return failure_; }

private:
    void* find(const char* name);
    void* handle_ = nullptr;
    std::string soname_;
    std::string failure_;
};

// The table of functions `Load` takes from a library (a struct with a `failure` string), made
// once per process on its first use; the first callers from several threads wait for one load.
template <auto Load>
const auto& loaded_once() {
    static const auto api = Load();
    return api;
}

// The same table, or `fail` (which throws) given a sentence naming the package to install when
// the library could not be loaded.
template <auto Load, class Fail>
const auto& loaded_or(Fail&& fail, const char* package) {
    const auto& api = loaded_once<Load>();
    if (!api.failure.empty()) fail("a library could not be loaded (" + api.failure + "); install the " + package + " package.");
    return api;
}

}  // namespace canvass::core
