// libcurl, loaded when the tool server makes its first request. Linked directly, libcurl and the
// thirty-odd libraries it depends on are mapped and relocated at every start-up, which costs more
// than everything else the server does before its first reply.
#pragma once

#include <curl/curl.h>

namespace zellori::mcp {

struct CurlLibrary {
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    void (*easyCleanup)(CURL*);
    const char* (*easyStrerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);

    // The loaded and initialised library; throws std::runtime_error when it cannot be loaded.
    static const CurlLibrary& get();
};

}  // namespace zellori::mcp
