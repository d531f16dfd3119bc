// Reads model-client event lines and page documents into the app's events and page records.
#include "Zellori/core/engines/engine_output_parser.h"

#include <algorithm>

#include "common/json_members.h"
#include "common/json_text.h"

namespace zellori::EngineOutputParser {
namespace {

using nlohmann::json;

// Equal to 12 × 1,048,576. `page` rejects only sizes above it, so a document of exactly this
// length is still read.
constexpr std::size_t maximumPageBytes = 12'582'912;

// Returns a pointer into `object`, so it is good only while that value lives and is not changed.
// Null means "not an object" or "no such key"; a key that holds JSON null gives a pointer to that
// null value instead.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool isTrue(const json* value) {
    return value && value->is_boolean() && value->get<bool>();
}

// `kind` is one of the type tests of `json`, such as `&json::is_string`, run on each element. A
// null pointer fails, while an empty array passes, so a page with `"controls": []` is accepted.
bool isArrayOf(const json* value, bool (json::*kind)() const noexcept) {
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [kind](const json& e) { return (e.*kind)(); });
}

// Returns a copy, with JSON null for an absent key, so that a tool call without input still
// becomes an event.
json memberOrNull(const json& object, const char* key) {
    const json* value = member(object, key);
    return value ? *value : json();
}

// The checks are independent of one another: one line can set the session id or the error and also
// add events.
void parseClaude(const json& line, const std::string& type, Output& output) {
    if (type == "system" && stringMember(line, "subtype") == "init") {
        if (auto sessionId = stringMember(line, "session_id"))
            output.sessionId = QString::fromStdString(*sessionId);
    }
    if (type == "result" && isTrue(member(line, "is_error"))) {
        // A list made up only of strings wins over `result`. If a single entry is of another kind
        // the whole list is passed over, and `result`, then the fixed text, is tried.
        if (const json* errors = member(line, "errors"); isArrayOf(errors, &json::is_string)) {
            QStringList texts;
            for (const json& text : *errors)
                texts << QString::fromStdString(text.get<std::string>());
            output.error = texts.join(QLatin1Char('\n'));
        } else if (auto result = stringMember(line, "result")) {
            output.error = QString::fromStdString(*result);
        } else {
            output.error = QStringLiteral("Claude could not complete this turn.");
        }
    }
    const json* message = member(line, "message");
    const json* content = message ? member(*message, "content") : nullptr;
    // Content that is missing, a plain string, or an array with even one element that is not an
    // object adds no events. A session id or error set above is kept.
    if (!isArrayOf(content, &json::is_object))
        return;
    for (const json& element : *content) {
        auto elementType = stringMember(element, "type");
        if (type == "assistant") {
            auto reply = stringMember(element, "text");
            auto name = stringMember(element, "name");
            if (elementType == "text" && reply) {
                output.events.push_back(AssistantText{QString::fromStdString(*reply)});
            } else if (elementType == "tool_use" && name) {
                output.events.push_back(ToolCall{QString::fromStdString(*name),
                                                 compactJSON(memberOrNull(element, "input"))});
            }
        } else if (type == "user" && elementType == "tool_result") {
            // Only the flag is set; the tool's answer itself is not passed on as an event.
            output.pageChanged = true;
        }
    }
}

void parseCodex(const json& line, const std::string& type, Output& output) {
    if (type == "thread.started") {
        if (auto threadId = stringMember(line, "thread_id"))
            output.sessionId = QString::fromStdString(*threadId);
    }
    // The most specific text wins: `error.message`, then a top-level `message`, then the fixed
    // sentence. One of them is set in every case, so a failed turn cannot look like a normal one.
    if (type == "error" || type == "turn.failed") {
        const json* error = member(line, "error");
        if (auto nested = error ? stringMember(*error, "message") : std::nullopt) {
            output.error = QString::fromStdString(*nested);
        } else if (auto message = stringMember(line, "message")) {
            output.error = QString::fromStdString(*message);
        } else {
            output.error = QStringLiteral("Codex could not complete this turn.");
        }
    }
    const json* item = member(line, "item");
    auto itemType = item ? stringMember(*item, "type") : std::nullopt;
    if (!itemType)
        return;
    // The text is taken only from the completed item. Other lines about the same message are
    // passed over, so a reply is not added before it is whole.
    if (*itemType == "agent_message") {
        auto reply = stringMember(*item, "text");
        if (type == "item.completed" && reply)
            output.events.push_back(AssistantText{QString::fromStdString(*reply)});
    } else if (*itemType == "mcp_tool_call") {
        auto server = stringMember(*item, "server");
        auto tool = stringMember(*item, "tool");
        // The call is shown when it starts, under a joined name: server `notes` and tool `open`
        // give `notes/open`. Its completion adds no second event and only marks the page as
        // possibly changed.
        if (type == "item.started" && server && tool) {
            output.events.push_back(ToolCall{QString::fromStdString(*server + '/' + *tool),
                                             compactJSON(memberOrNull(*item, "arguments"))});
        } else if (type == "item.completed") {
            output.pageChanged = true;
        }
    } else if (*itemType == "error") {
        // Accepted on a line of any type, and it replaces an error set further up from the same
        // line.
        if (auto message = stringMember(*item, "message"))
            output.error = QString::fromStdString(*message);
    }
}

// All three members are needed and the kind must be a known one. Nothing here means that `page`
// rejects the whole document, not just this control.
std::optional<Control> readControl(const json& object) {
    auto name = stringMember(object, "name");
    auto kindText = stringMember(object, "kind");
    auto kind =
        kindText ? controlKindFromRawValue(QString::fromStdString(*kindText)) : std::nullopt;
    const json* schema = member(object, "inputSchema");
    if (!name || !kind || !schema || !schema->is_object())
        return std::nullopt;
    return Control{QString::fromStdString(*name), *kind, compactJSON(*schema)};
}

bool isAllowedImageType(const std::string& mimeType) {
    return mimeType == "image/png" || mimeType == "image/jpeg" || mimeType == "image/webp";
}

// Works in two passes. The first judges the list as a whole, the second drops single images: with
// three entries, a number in one of them yields no images at all, while an `image/gif` among them
// leaves the other two.
QList<PageImage> readImages(const json* images) {
    QList<PageImage> result;
    // Only an array of objects holding nothing but strings counts; any other shape is no images.
    if (!isArrayOf(images, &json::is_object))
        return result;
    for (const json& image : *images) {
        // Iterating over a JSON object visits its values, so this tests every member, including
        // ones that are not used below.
        if (!std::all_of(image.begin(), image.end(), [](const json& v) { return v.is_string(); })) {
            return {};
        }
    }
    for (const json& image : *images) {
        auto mimeType = stringMember(image, "mimeType");
        auto data = stringMember(image, "data");
        if (mimeType && data && isAllowedImageType(*mimeType))
            result.push_back({QString::fromStdString(*mimeType), QString::fromStdString(*data)});
    }
    return result;
}

}  // namespace

// The `false` turns parse exceptions off: broken text becomes a discarded value, in which
// `parseValue` finds no type, so the result is an empty `Output`.
Output parse(std::string_view line, EngineKind kind) {
    return parseValue(json::parse(line, nullptr, false), kind);
}

Output parseValue(const json& object, EngineKind kind) {
    Output output;
    auto type = stringMember(object, "type");
    if (!type)
        return output;
    if (kind == EngineKind::claude) {
        parseClaude(object, *type, output);
    } else {
        parseCodex(object, *type, output);
    }
    return output;
}

std::optional<Page> page(std::string_view data) {
    // Checked before parsing, so that an oversized document costs neither the time nor the memory
    // of building its tree.
    if (data.size() > maximumPageBytes)
        return std::nullopt;
    json document = json::parse(data, nullptr, false);
    auto uri = stringMember(document, "uri");
    auto markdown = stringMember(document, "markdown");
    const json* controls = member(document, "controls");
    // `controls` must be present, though it may be empty. `images` is optional, since `readImages`
    // turns a null pointer into an empty list.
    if (!uri || !markdown || !isArrayOf(controls, &json::is_object))
        return std::nullopt;

    Page result{QString::fromStdString(*uri),
                QString::fromStdString(*markdown),
                {},
                readImages(member(document, "images"))};
    // Strict, unlike the images: one unreadable control discards the page, so a page never appears
    // with part of its controls missing.
    for (const json& object : *controls) {
        auto control = readControl(object);
        if (!control)
            return std::nullopt;
        result.controls.push_back(std::move(*control));
    }
    return result;
}

QString compactJSON(const json& value) {
    try {
        // The namespace must be written out: inside this namespace the one-argument function hides
        // the outer one of the same name.
        return QString::fromStdString(zellori::compactJSON(value, Slashes::escaped));
    } catch (const json::exception&) {
        return QStringLiteral("{}");
    }
}

}  // namespace zellori::EngineOutputParser
