#include "zellori_mcp/curl_library.h"

#include <stdexcept>

#include "common/loaded_library.h"

namespace zellori::mcp {
namespace {

// The library's ABI name, as the dynamic linker would have looked it up.
constexpr char libraryName[] = "libcurl.so.4";

CurlLibrary load() {
    const LoadedLibrary library(libraryName, libraryName);
    CurlLibrary curl{};
    CURLcode (*globalInit)(long) = nullptr;
    library.resolve("curl_global_init", globalInit);
    library.resolve("curl_easy_init", curl.easyInit);
    library.resolve("curl_easy_setopt", curl.easySetopt);
    library.resolve("curl_easy_perform", curl.easyPerform);
    library.resolve("curl_easy_getinfo", curl.easyGetinfo);
    library.resolve("curl_easy_cleanup", curl.easyCleanup);
    library.resolve("curl_easy_strerror", curl.easyStrerror);
    library.resolve("curl_slist_append", curl.slistAppend);
    library.resolve("curl_slist_free_all", curl.slistFreeAll);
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
