// One HTTP answer of the service and its bytes on the wire: the status line, three fixed headers
// and a compact JSON body.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zellori::fixture {

struct Reply {
    int status = 200;
    std::string contentType;
    std::string body;

    // A hypermedia page, labelled with the page media type.
    static Reply page(const nlohmann::json& document);
    static Reply json(int status, const nlohmann::json& body);
    // {"error":text}
    static Reply error(int status, std::string_view text);

    // The head and the body, ready for one write.
    std::string bytes() const;
};

}  // namespace zellori::fixture
