// A shared library the process loads when it first needs it, rather than at its start: opened
// once and kept for the life of the process, its functions looked up by name.
#pragma once

#include <string>

namespace zellori {

class LoadedLibrary {
public:
    // `file` is an ABI name (such as "libcurl.so.4") that the dynamic linker looks up, or a path;
    // `description` names the library in errors. Throws std::runtime_error when it cannot load.
    LoadedLibrary(const std::string& file, std::string description);

    // Sets `function` to the library's function `name`; throws std::runtime_error without one.
    template <typename Function>
    void resolve(const char* name, Function& function) const {
        function = reinterpret_cast<Function>(symbol(name));
    }

private:
    void* symbol(const char* name) const;

    void* handle_;
    std::string description_;
};

}  // namespace zellori
