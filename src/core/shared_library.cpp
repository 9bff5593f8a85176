#include "core/shared_library.h"

#include <dlfcn.h>

namespace canvass::core {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
    // Symbols bound now, so that a library that does not match fails here, not at a first call.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        failure_ = why ? why : soname_ + " could not be loaded";
    }
}

void* SharedLibrary::find(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p && failure_.empty()) failure_ = soname_ + " has no " + name;
    return p;
}

}  // namespace canvass::core
