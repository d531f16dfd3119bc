// How a page reaches the model and the app: the rendered diff with its images, measured against
// what was delivered before, and the page file that mirrors the open page.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zellori_mcp/page.h"

namespace zellori::mcp {

// True when ZELLORI_MARKUP_IN_TOOL is "1": the open page travels in the tool definition, and a
// delivery carries only a notice and the new images.
bool markupInTool();

class PageDelivery {
public:
    // The page as the model sees it: a diff against the most similar recent delivery, with
    // images placed after the lines that introduce them. `prefix` opens the first text; `full`
    // sends the whole page.
    nlohmann::json render(const Page& page, const std::string& prefix, bool full);
    // Forgets what was delivered, so that the next page goes out whole; image numbers stay.
    void forget();

private:
    struct RecentDocument {
        std::string key;  // the page URI without its fragment
        std::string uri;
        std::string document;
    };

    std::optional<std::string> deliveredDocument_;
    std::set<std::string> deliveredImages_;
    std::vector<RecentDocument> recentDocuments_;  // oldest first
    std::map<std::string, int> imageNumbers_;
};

// Writes the page file: the page with its controls, or a null "uri" when no page is open. A
// failure is reported on standard error; serving goes on.
void writePageFile(const std::string& path, const std::optional<Page>& page);

}  // namespace zellori::mcp
