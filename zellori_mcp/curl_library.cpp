#include "zellori_mcp/curl_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zellori::mcp {
namespace {

// The library's ABI name, as the dynamic linker would have looked it up.
constexpr char libraryName[] = "libcurl.so.4";

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr) {
        throw std::runtime_error(std::string(libraryName) + " lacks " + name);
    }
}

CurlLibrary load() {
    void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw std::runtime_error(std::string("Cannot load ") + libraryName + ": " + ::dlerror());
    }
    CurlLibrary curl{};
    CURLcode (*globalInit)(long) = nullptr;
    resolve(library, "curl_global_init", globalInit);
    resolve(library, "curl_easy_init", curl.easyInit);
    resolve(library, "curl_easy_setopt", curl.easySetopt);
    resolve(library, "curl_easy_perform", curl.easyPerform);
    resolve(library, "curl_easy_getinfo", curl.easyGetinfo);
    resolve(library, "curl_easy_cleanup", curl.easyCleanup);
    resolve(library, "curl_easy_strerror", curl.easyStrerror);
    resolve(library, "curl_slist_append", curl.slistAppend);
    resolve(library, "curl_slist_free_all", curl.slistFreeAll);
    CURLcode initialized = globalInit(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) {
        throw std::runtime_error(curl.easyStrerror(initialized));
    }
    return curl;
}

}  // namespace

const CurlLibrary& CurlLibrary::get() {
    // The library stays loaded for the life of the process; a failed load is retried next time.
    static const CurlLibrary library = load();
    return library;
}

}  // namespace zellori::mcp
