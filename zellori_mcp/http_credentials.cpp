#include "zellori_mcp/http_credentials.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "zellori_mcp/client_error.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

json parseWithoutQuoting(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        // The reader quotes the bytes it stopped at, which may be part of a token.
        std::string message = error.what();
        message.erase(std::min(message.find("; last read:"), message.size()));
        throw std::runtime_error(message);
    }
}

// The list form applies only when `credentials` is a list of objects whose members are all
// texts; anything else there leaves the top-level pair in charge.
bool hasCredentialList(const json& configuration) {
    auto credentials = configuration.find("credentials");
    return credentials != configuration.end() && credentials->is_array() &&
           std::all_of(credentials->begin(), credentials->end(), [](const json& entry) {
               return entry.is_object() && std::all_of(entry.begin(), entry.end(),
                                                       [](const json& m) { return m.is_string(); });
           });
}

bool isNonEmptyText(const json& object, const char* key) {
    auto member = object.find(key);
    return member != object.end() && member->is_string() &&
           !member->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view origin) {
    const char* path = std::getenv("ZELLORI_HTTP_AUTH_FILE");
    if (path == nullptr) {
        return std::nullopt;
    }
    const json configuration = parseWithoutQuoting(readFile(path));
    if (!configuration.is_object()) {
        throw ClientError("Invalid HTTP client authentication configuration");
    }

    if (hasCredentialList(configuration)) {
        // Every entry is checked before any is used, so the answer never depends on the origin.
        std::set<std::string> origins;
        std::optional<std::string> token;
        for (const json& entry : configuration.at("credentials")) {
            if (!entry.contains("origin") || !isNonEmptyText(entry, "token") ||
                !origins.insert(entry.at("origin").get<std::string>()).second) {
                throw ClientError("Invalid or duplicate HTTP credential scope");
            }
            if (entry.at("origin").get_ref<const std::string&>() == origin) {
                token = entry.at("token").get<std::string>();
            }
        }
        return token;
    }

    if (!configuration.contains("origin") || !configuration.at("origin").is_string() ||
        !isNonEmptyText(configuration, "token")) {
        throw ClientError("Invalid HTTP client authentication configuration");
    }
    if (configuration.at("origin").get_ref<const std::string&>() != origin) {
        return std::nullopt;
    }
    return configuration.at("token").get<std::string>();
}

}  // namespace zellori::mcp
