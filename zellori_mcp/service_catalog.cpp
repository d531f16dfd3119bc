/*
 * Reads the catalog file and answers two questions from it: what the home page shows, and which
 * address an alias stands for. Both catalogPage and resolveAlias go through catalogServices, which
 * reads the file again each time, so an edit takes effect at the next call and a broken catalog
 * fails both. serviceAlias is the one rule for aliases, used to reject duplicates, to print links
 * and to match what was typed.
 */
#include "zellori_mcp/service_catalog.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "common/atomic_file.h"
#include "common/unicode_text.h"
#include "zellori_mcp/client_error.h"
#include "zellori_mcp/origin_policy.h"
#include "zellori_mcp/uri_components.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

constexpr size_t maximumCatalogBytes = 1048576;
constexpr size_t maximumCatalogEntries = 200;

// A placeholder base for reading an alias's "?query#fragment" tail as URI components.
constexpr char throwawayBase[] = "https://alias.invalid/";

// The pointer leads into the entry, so it is valid only as long as the entry lives unchanged.
const std::string* text(const json& entry, const char* member) {
    auto it = entry.find(member);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The search text of a home URI, or nothing when the URI is not a home URI.
std::optional<std::string> homeSearch(const std::string& uri) {
    std::optional<URIComponents> components = URIComponents::parse(uri);
    if (!components || components->scheme() != "zellori" || components->host() != "home" ||
        components->path() != "/" || components->userInfo() || components->port() ||
        components->fragment()) {
        return std::nullopt;
    }
    std::vector<QueryItem> items = decodeQuery(components->query().value_or(""));
    if (items.size() > 1 || (items.size() == 1 && items[0].name != "q")) {
        return std::nullopt;
    }
    return items.empty() ? "" : items[0].value.value_or("");
}

}  // namespace

std::vector<json> catalogServices() {
    const char* path = std::getenv("ZELLORI_CATALOG");
    if (path == nullptr || *path == '\0') {
        return {};
    }
    // A regular file that is too large is refused before it is read.
    std::error_code ignored;
    // If the size cannot be read, file_size returns the largest possible value, so such a file is
    // refused as well.
    if (std::filesystem::is_regular_file(path, ignored) &&
        std::filesystem::file_size(path, ignored) > maximumCatalogBytes) {
        throw ClientError("Invalid Zellori catalog");
    }
    std::string bytes = readFile(path);
    // The check above passes over what is not a regular file, such as a pipe, and a file may grow
    // before it is read.
    if (bytes.size() > maximumCatalogBytes) {
        throw ClientError("Invalid Zellori catalog");
    }
    json catalog = json::parse(bytes);
    if (!catalog.is_array() || catalog.size() > maximumCatalogEntries) {
        throw ClientError("Invalid Zellori catalog");
    }
    std::vector<json> entries;
    std::set<std::string> aliases;
    for (json& entry : catalog) {
        if (!entry.is_object()) {
            throw ClientError("Invalid Zellori catalog");
        }
        // An entry without a valid alias is kept and takes no part in this check. Aliases are
        // compared lowercased, so "Mail" and "mail" clash.
        if (std::optional<std::string> alias = serviceAlias(entry)) {
            if (!aliases.insert(*alias).second) {
                throw ClientError("Duplicate Zellori alias: " + *alias);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> serviceAlias(const json& entry) {
    const json* alias = nullptr;
    // A present but unusable alias does not fall back to the name: alias "my mail" with name
    // "mail" gives no alias.
    if (entry.contains("alias")) {
        alias = &entry["alias"];
    } else if (entry.contains("name")) {
        alias = &entry["name"];
    }
    if (alias == nullptr || !alias->is_string()) {
        return std::nullopt;
    }
    static const std::regex form("[a-z][a-z0-9_-]{0,63}");
    std::string lower = lowercased(alias->get_ref<const std::string&>());
    if (!std::regex_match(lower, form)) {
        return std::nullopt;
    }
    return lower;
}

Page catalogPage(const std::string& uri) {
    std::optional<std::string> search = homeSearch(uri);
    if (!search) {
        throw ClientError("Unknown Zellori home URI");
    }
    std::vector<json> services = catalogServices();
    std::string markdown =
        "# Zellori services\n\nBrowse the registered services below, or use search. Open a "
        "service link with go to discover its controls. Registration does not prove a service is "
        "reachable.\n";
    bool matched = false;
    for (const json& entry : services) {
        // The name and description are searched as one text joined by a space. A missing member
        // adds nothing here.
        if (!search->empty()) {
            std::string haystack;
            for (const char* member : {"name", "description"}) {
                if (const std::string* value = text(entry, member)) {
                    haystack += (haystack.empty() ? "" : " ") + *value;
                }
            }
            if (!containsIgnoringCase(haystack, *search)) {
                continue;
            }
        }
        const std::string* name = text(entry, "name");
        const std::string* description = text(entry, "description");
        // Reached only by entries that pass the search, so an incomplete entry fails the page only
        // when it would be listed.
        if (name == nullptr || description == nullptr) {
            throw ClientError("Catalog entries require name and description");
        }
        matched = true;
        markdown += "\n## " + *name + "\n" + *description + "\n";
        // The result of the check is not used; an exception from it fails the whole page, not just
        // this entry.
        if (const std::string* address = text(entry, "uri")) {
            OriginPolicy::check(*address);
            markdown += "\nOpen: " + serviceAlias(entry).value_or(*address) + "\n";
        } else {
            markdown +=
                "\nNot configured: no service address is registered. This service cannot be "
                "opened yet.\n";
        }
    }
    if (!matched) {
        markdown += "\nNo matching services are registered.\n";
    }
    markdown += "\n[All services](zellori://home/)\n";

    // The control demands q, although the home URI itself may come without it.
    Control searchControl{"search", "query", "Search registered services by name or capability",
                          "zellori://home/",
                          json{{"type", "object"},
                               {"properties", {{"q", {{"type", "string"}}}}},
                               {"required", {"q"}},
                               {"additionalProperties", false}}};
    return Page{uri, homeOrigin, markdown, {}, {searchControl}, std::nullopt};
}

std::string resolveAlias(const std::string& uri) {
    std::optional<URIComponents> components = URIComponents::parse(uri);
    if (components && components->scheme()) {
        return uri;
    }
    // Without a delimiter find_first_of returns npos, and min cuts it to the length.
    // "Mail/inbox?x=1" gives the alias "mail" and the rest "/inbox?x=1".
    size_t nameEnd = std::min(uri.find_first_of("/?#"), uri.size());
    std::string alias = lowercased(uri.substr(0, nameEnd));
    const std::string* address = nullptr;
    for (const json& entry : catalogServices()) {
        if (serviceAlias(entry) == alias) {
            // This points into the list the loop runs over, so it must not be used after the loop.
            // An entry without an address ends in the same error as an unknown alias.
            address = text(entry, "uri");
            if (address == nullptr) {
                break;
            }
            std::string rest = uri.substr(nameEnd);
            Address checked = OriginPolicy::check(*address);
            if (rest.empty()) {
                return *address;
            }
            if (rest.front() == '/') {
                return checked.origin + rest;
            }
            std::optional<URIComponents> service = URIComponents::parse(*address);
            std::optional<URIComponents> tail = URIComponents::parse(throwawayBase + rest);
            if (!service || !tail) {
                throw ClientError("Invalid alias query");
            }
            return service->withQueryAndFragment(tail->query(), tail->fragment());
        }
    }
    throw ClientError("Unknown or unconfigured Zellori alias: " + alias);
}

}  // namespace zellori::mcp
