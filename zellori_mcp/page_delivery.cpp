/*
 * Turns a page into the content items of a tool result. render flattens the page to one text,
 * compares it with the texts delivered recently, keeps the shortest diff and puts images in after
 * the lines that name them. It then records the new text, so a result depends on the calls before
 * it, until forget clears that record. writePageFile keeps no state and shares only the step that
 * turns a page into blocks.
 */
#include "zellori_mcp/page_delivery.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/atomic_file.h"
#include "common/json_members.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "common/unicode_text.h"
#include "zellori_mcp/line_diff.h"
#include "zellori_mcp/tool_command_line.h"
#include "zellori_mcp/uri_components.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

constexpr size_t maximumRecentDocuments = 8;

// The query tells pages of a list or of a search apart, so each keeps its own recent entry; a
// fragment only points into a page.
std::string pageKey(const std::string& uri) {
    // A URI that does not parse serves as its own key.
    std::optional<URIComponents> components = URIComponents::parse(uri);
    return components ? components->withQueryAndFragment(components->query(), std::nullopt) : uri;
}

// The page's blocks: its content, or its markdown followed by its images.
std::vector<json> blocks(const Page& page) {
    if (page.content) {
        return *page.content;
    }
    std::vector<json> result{json{{"type", "text"}, {"text", page.markdown}}};
    result.insert(result.end(), page.images.begin(), page.images.end());
    return result;
}

size_t longestBacktickRun(std::string_view text) {
    size_t longest = 0;
    size_t run = 0;
    for (char c : text) {
        // Any other character ends the run, so "a``b```" gives 3.
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // Compared by address, because a later line can have the same text as the first.
        if (&line != &lines.front()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

}  // namespace

bool markupInTool() {
    const char* value = std::getenv("ZELLORI_MARKUP_IN_TOOL");
    return value != nullptr && std::string_view(value) == "1";
}

json PageDelivery::render(const Page& page, const std::string& prefix, bool full) {
    struct PageImage {
        std::string digest;
        json block;
    };
    std::map<std::string, PageImage> imagesByLine;
    std::vector<std::string> pageImages;
    std::string document;
    for (const json& block : blocks(page)) {
        std::string part;
        if (block["type"] == "image") {
            std::string digest = sha256Hex(stringMember(block, "mimeType").value_or("") + ":" +
                                           stringMember(block, "data").value_or(""));
            // A digest seen before keeps its number, across pages and after forget. A new one gets
            // the next number: with two known, the third image becomes 3. The type is hashed with
            // the data, so the same data under another type counts as another image.
            auto [it, added] =
                imageNumbers_.try_emplace(digest, static_cast<int>(imageNumbers_.size()) + 1);
            std::string number = std::to_string(it->second);
            part = "![Image " + number + "](attachment:image-" + number + ")";
            imagesByLine.try_emplace(part, PageImage{digest, block});
            pageImages.push_back(digest);
        } else {
            part = stringMember(block, "text").value_or("");
        }
        document += part + "\n\n";
    }
    // The help text is part of what is compared and recorded, so a change in it shows up in the
    // diff.
    document += commandHelp(&page);

    std::string key = pageKey(page.uri);
    // The whole page, as a diff against nothing, is the result to beat; base stays null while it
    // leads.
    std::vector<std::string> best = unifiedDiff(std::nullopt, document, page.uri, std::nullopt);
    const RecentDocument* base = nullptr;
    if (!full && deliveredDocument_ && !recentDocuments_.empty()) {
        // Only measured when there is something to compare it with.
        size_t bestLength = characterCount(joined(best));
        // Newest first, and only a strictly shorter diff wins. On a tie the newer document stays
        // the base, and the whole page is kept over an equally long diff.
        for (auto entry = recentDocuments_.rbegin(); entry != recentDocuments_.rend(); ++entry) {
            std::vector<std::string> diff =
                unifiedDiff(entry->document, document, page.uri, entry->uri);
            size_t length = characterCount(joined(diff));
            if (length < bestLength) {
                best = std::move(diff);
                bestLength = length;
                base = &*entry;
            }
        }
    }

    std::vector<json> items;
    if (best.empty()) {
        std::string text = "No changes: " + page.uri;
        if (base->uri != page.uri) {
            text += " (same as " + base->uri + ")";
        }
        items.push_back(json{{"type", "text"}, {"text", text}});
    } else {
        // The fence must be longer than any backtick run in either text, or a line of the diff
        // could close it. A longest run of 3 gives a fence of 4; with no backticks it is 3.
        size_t backticks = longestBacktickRun(document + (base ? base->document : ""));
        std::string fence(std::max<size_t>(3, backticks + 1), '`');
        std::vector<std::string> collected;
        auto flush = [&] {
            if (!collected.empty()) {
                items.push_back(
                    json{{"type", "text"},
                         {"text", fence + "diff\n" + joined(collected) + "\n" + fence}});
                collected.clear();
            }
        };
        std::set<std::string> sent;
        for (std::string& line : best) {
            // Looked up before the line is moved away. Only an added line can bring its image
            // along.
            auto image =
                line.starts_with('+') ? imagesByLine.find(line.substr(1)) : imagesByLine.end();
            collected.push_back(std::move(line));
            // Against a base, an image that the last delivered page had is not sent again. A whole
            // page sends its images afresh, each once even if several lines name it.
            if (image != imagesByLine.end() &&
                (!base || !deliveredImages_.contains(image->second.digest)) &&
                sent.insert(image->second.digest).second) {
                flush();
                items.push_back(image->second.block);
            }
        }
        flush();
    }
    // The first item is text in either branch, since an image is pushed only after flush has put
    // out the line that names it.
    if (!prefix.empty()) {
        items.front()["text"] = prefix + items.front()["text"].get<std::string>();
    }

    // base points into this list, so the list may change only now that base is no longer needed. A
    // page delivered again moves to the newest end, and a ninth key pushes out the oldest.
    std::erase_if(recentDocuments_, [&](const RecentDocument& entry) { return entry.key == key; });
    recentDocuments_.push_back({key, page.uri, document});
    if (recentDocuments_.size() > maximumRecentDocuments) {
        recentDocuments_.erase(recentDocuments_.begin());
    }
    deliveredDocument_ = std::move(document);
    deliveredImages_ = std::set<std::string>(pageImages.begin(), pageImages.end());

    // The record above is updated in this mode too. The texts are dropped and with them the
    // prefix, so the notice carries it again; the images chosen above still go out.
    if (markupInTool() && !full) {
        std::vector<json> notice{
            json{{"type", "text"},
                 {"text", prefix + "Current hypermedia updated in the zellori tool definition."}}};
        for (json& item : items) {
            if (item["type"] == "image") {
                notice.push_back(std::move(item));
            }
        }
        items = std::move(notice);
    }
    return json{{"content", items}};
}

void PageDelivery::forget() {
    deliveredDocument_.reset();
    deliveredImages_.clear();
    recentDocuments_.clear();
}

void writePageFile(const std::string& path, const std::optional<Page>& page) {
    json file = {{"uri", nullptr}};
    if (page) {
        json controls = json::array();
        for (const Control& control : page->controls) {
            controls.push_back({{"name", control.name},
                                {"kind", control.kind},
                                {"description", control.description},
                                {"inputSchema", control.schema}});
        }
        file = {{"uri", page->uri},
                {"markdown", page->markdown},
                {"images", page->images},
                {"content", blocks(*page)},
                {"controls", controls}};
    }
    try {
        writeFileAtomically(path, compactJSON(file));
    } catch (const std::exception& error) {
        std::cerr << "Page file write failed: " << error.what() << '\n' << std::flush;
    }
}

}  // namespace zellori::mcp
