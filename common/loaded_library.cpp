/*
 * Wraps dlopen and dlsym, turning a null result from either into a std::runtime_error that carries
 * the description.
 */
#include "common/loaded_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace zellori {

// RTLD_NOW binds undefined functions here, so an unresolved one fails the constructor, not a later
// call.
LoadedLibrary::LoadedLibrary(const std::string& file, std::string description)
    : handle_(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)), description_(std::move(description)) {
    if (handle_ == nullptr)
        throw std::runtime_error("Cannot load " + description_ + ": " + ::dlerror());
}

void* LoadedLibrary::symbol(const char* name) const {
    void* found = ::dlsym(handle_, name);
    if (found == nullptr)
        throw std::runtime_error(description_ + " lacks " + name);
    return found;
}

}  // namespace zellori
