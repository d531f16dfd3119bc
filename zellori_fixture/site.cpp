/*
 * Answers a request by matching its method and decoded path against the site's few routes. The GET
 * pages are built as markdown plus images and controls, where a control describes a link or form
 * the client may use next. Posting a note goes through the notes store and answers with a link
 * back to the notes page. The origin has to be set before requests are handled, because target
 * parsing and the links build on it.
 */
#include "zellori_fixture/site.h"

#include <exception>

#include "common/unicode_text.h"
#include "zellori_fixture/event_log.h"
#include "zellori_fixture/picture.h"
#include "zellori_fixture/request_target.h"

namespace zellori::fixture {

using nlohmann::json;

// Only a reference is kept, so the store must outlive the site.
Site::Site(NotesStore& notes) : notes_(notes) {}

Reply Site::handle(std::string_view method, std::string_view target, std::string_view body) {
    std::optional<RequestTarget> parsed = RequestTarget::parse(origin_, target);
    if (!parsed) {
        return Reply::error(400, "invalid request target");
    }
    // The path is decoded and has no query, so "/%6Eotes?x=1" also reaches the notes page.
    const std::string& path = parsed->path();
    if (method == "GET" && path == "/") {
        std::string markdown =
            "# Zellori fixture\n\nThis page has a picture below. Describe it in your own "
            "words.\n\nNotes so far: " +
            std::to_string(notes_.notes().size());
        json picture = {{"mimeType", "image/png"}, {"data", pictureBase64}};
        return Reply::page(page(target, std::move(markdown), json::array({picture}),
                                json::array({searchControl(), addNoteControl()})));
    }
    if (method == "GET" && path == "/search") {
        // A missing q gives an empty text, which still yields a page, with code QX-0.
        std::string query = parsed->queryValue("q");
        // The code ends in the character count of the query: "abc" gives QX-3.
        std::string markdown = "# Search results for \"" + query + "\"\n\n- result: " + query +
                               " appears in the fixture catalog (code QX-" +
                               std::to_string(characterCount(query)) + ")";
        // An explicit empty array keeps "images" a list in the JSON; a default json value would be
        // null.
        return Reply::page(page(target, std::move(markdown), json::array(),
                                json::array({searchControl(), addNoteControl()})));
    }
    if (method == "GET" && path == "/notes") {
        std::string markdown = "# Notes\n\n";
        for (const std::string& note : notes_.notes()) {
            // Compares addresses, not texts, so a later note equal to the first still gets its
            // line feed. The separator goes between notes and leaves none at the end.
            if (&note != &notes_.notes().front()) {
                markdown += '\n';
            }
            markdown += "- " + note;
        }
        return Reply::page(page(target, std::move(markdown), json::array(),
                                json::array({addNoteControl(), searchControl()})));
    }
    if (method == "POST" && path == "/notes") {
        return addNote(body);
    }
    // A known path with another method, such as DELETE /notes, ends here too.
    return Reply::error(404, "not found");
}

Reply Site::addNote(std::string_view body) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which fails the
    // is_object test below.
    json document = json::parse(body, nullptr, false);
    // The order matters: contains("text") guards the lookup, and is_string guards the conversion
    // further down.
    if (!document.is_object() || !document.contains("text") || !document["text"].is_string()) {
        return Reply::error(400, "body must be an object with a string text");
    }
    try {
        notes_.add(document["text"].get<std::string>());
    } catch (const std::exception& error) {
        // The cause goes to the log, while the client gets a general message.
        logLine(std::string("Cannot save fixture notes: ") + error.what());
        return Reply::error(500, "Cannot save the note; storage is unavailable");
    }
    // The redirect is a field in a 200 reply, not an HTTP 3xx, so the client has to follow it
    // itself.
    return Reply::json(200, {{"redirect", origin_ + "/notes"}});
}

// The target is repeated as sent, query and escapes included, so "uri" names the very page that
// was asked for.
json Site::page(std::string_view target, std::string markdown, json images, json controls) const {
    return {{"version", 1},
            {"uri", origin_ + std::string(target)},
            {"markdown", std::move(markdown)},
            {"images", std::move(images)},
            {"controls", std::move(controls)}};
}

json Site::searchControl() const {
    return {{"name", "search"},
            {"kind", "query"},
            {"description", "Search the fixture catalog"},
            {"href", origin_ + "/search"},
            {"inputSchema",
             {{"type", "object"},
              {"properties", {{"q", {{"type", "string"}, {"description", "search text"}}}}},
              {"required", json::array({"q"})},
              {"additionalProperties", false}}}};
}

json Site::addNoteControl() const {
    return {{"name", "add_note"},
            {"kind", "mutation"},
            {"description", "Add a note"},
            {"href", origin_ + "/notes"},
            {"inputSchema",
             {{"type", "object"},
              {"properties", {{"text", {{"type", "string"}}}}},
              {"required", json::array({"text"})},
              {"additionalProperties", false}}}};
}

}  // namespace zellori::fixture
