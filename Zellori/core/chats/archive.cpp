// The saved form of every chat, conversations.json. Written by hand rather than through a JSON
// document, and read with simdjson: a thousand chats make a file of tens of megabytes, and
// building and walking a general document for it took seconds. Its outline is read with
// simdjson's On-Demand reader, which passes over what it does not read without decoding it.
#include "Zellori/core/chats/archive.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace zellori {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Appends `text` as a JSON string exactly as nlohmann's compact dump writes it (which wrote the
// archive before): UTF-8 as it is, the two-letter escapes for the usual controls and \u00xx for
// the other controls.
void appendString(std::string& out, const QString& text) {
    // Works on the UTF-8 bytes in runs: `plain` is the start of the run not yet copied, and a byte
    // that needs an escape first flushes that run. For `a"b` the quote at index 1 copies `a`, sets
    // `plain` to 2 and adds `\"`; the append after the loop then copies `b`.
    const QByteArray utf8 = text.toUtf8();
    const char* data = utf8.constData();
    const size_t size = static_cast<size_t>(utf8.size());
    out += '"';
    size_t plain = 0;
    for (size_t i = 0; i < size; ++i) {
        // The cast matters where char is signed: the bytes of a non-ASCII character would be
        // negative there, count as less than 0x20 and be escaped one by one instead of copied.
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(data + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            }
        }
    }
    out.append(data + plain, size - plain);
    out += '"';
}

// `"key":` then the string; `key` is written as it is, so it needs no escaping.
void appendMember(std::string& out, const char* key, const QString& value) {
    out += '"';
    out += key;
    out += "\":";
    appendString(out, value);
}

// `ids` as a JSON array of identifiers as the archive writes them.
void appendIds(std::string& out, const QList<QUuid>& ids) {
    out += '[';
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i > 0)
            out += ',';
        appendString(out, uppercaseUUID(ids[i]));
    }
    out += ']';
}

// The page in the form toJSON gives it, keys in the order a JSON object sorts them.
void appendPage(std::string& out, const Page& page) {
    out += R"({"controls":[)";
    for (qsizetype i = 0; i < page.controls.size(); ++i) {
        const Control& control = page.controls[i];
        // The comma belongs to the item after it, so an empty list comes out as `[]` and the last
        // item has none behind it.
        out += i > 0 ? ",{" : "{";
        appendMember(out, "inputSchema", control.inputSchema);
        out += ',';
        appendMember(out, "kind", rawValue(control.kind));
        out += ',';
        appendMember(out, "name", control.name);
        out += '}';
    }
    out += R"(],"images":[)";
    for (qsizetype i = 0; i < page.images.size(); ++i) {
        out += i > 0 ? ",{" : "{";
        appendMember(out, "data", page.images[i].data);
        out += ',';
        appendMember(out, "mimeType", page.images[i].mimeType);
        out += '}';
    }
    out += "],";
    appendMember(out, "markdown", page.markdown);
    out += ',';
    appendMember(out, "uri", page.uri);
    out += '}';
}

// Why a file does not read; the path says where, for the user who repairs the file by hand.
struct Malformed {
    // Built up on the way down, such as `threads[3].messages[0].id`, or a phrase such as "The
    // archive" for the outermost object.
    std::string path;
    // The rest of a sentence that starts with the path: decodeArchive sets the two side by side
    // and adds the full stop, as in "threads[3].id is not a UUID."
    std::string problem;
};

std::string utf8(const QString& text) {
    return text.toStdString();
}

QString qString(std::string_view text) {
    // Copies the text, so the result outlives the parser whose buffer `text` usually points into.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isInteger(element value) {
    // simdjson gives UINT64 only to integers too large for int64, so an ordinary number such as 1
    // arrives as INT64.
    return value.type() == element_type::INT64 || value.type() == element_type::UINT64;
}

// The value of `key`; of the last one where a hand-edited file repeats it, as a JSON document
// reads such a file.
std::optional<element> find(simdjson::dom::object object, std::string_view key) {
    std::optional<element> found;
    // Walks to the end even after a match, which is what makes the last of several equal keys win.
    // Each lookup therefore costs one pass over the object's fields.
    for (simdjson::dom::key_value_pair field : object) {
        if (field.key == key)
            found = field.value;
    }
    return found;
}

element member(simdjson::dom::object object, const char* key, element_type type,
               const std::string& path, const char* typeName) {
    // A missing key is reported at the object's own path, a value of the wrong type at the path
    // with the key added. Asking for INT64 accepts either integer type, so a caller must still
    // look at which of them it got.
    const std::optional<element> found = find(object, key);
    if (!found)
        throw Malformed{path, std::string("has no “") + key + "”"};
    const bool matches = type == element_type::INT64 ? isInteger(*found) : found->type() == type;
    if (!matches)
        throw Malformed{path + "." + key, std::string("is not ") + typeName};
    return *found;
}

std::optional<element> optionalMember(simdjson::dom::object object, const char* key,
                                      element_type type, const std::string& path,
                                      const char* typeName) {
    // Only a missing key counts as unset. A key that is there with another type goes on to member
    // and throws, so `"rubric":null` refuses the file rather than reading as no rubric.
    if (!find(object, key))
        return std::nullopt;
    return member(object, key, type, path, typeName);
}

std::string_view stringOf(element value) {
    // The caller must have checked that this is a string, since value_unsafe skips the error
    // check. The view points into the parser's memory and ends with the parser or its next parse.
    return value.get_string().value_unsafe();
}

QString requiredString(simdjson::dom::object object, const char* key, const std::string& path) {
    return qString(stringOf(member(object, key, element_type::STRING, path, "a string")));
}

simdjson::dom::object objectAt(element value, const std::string& path) {
    if (value.type() != element_type::OBJECT)
        throw Malformed{path, "is not an object"};
    return value.get_object().value_unsafe();
}

// The identifier `utf8` spells in its 36 characters, the nil one included.
std::optional<QUuid> uuidOf(std::string_view utf8) {
    // QUuid::fromString answers a null identifier both for text it cannot read and for the nil
    // one, so the nil spelling is compared separately. It also accepts braces around the digits;
    // the length of 36 rules that form out.
    const QString text = qString(utf8);
    const QUuid id = QUuid::fromString(text);
    const bool nil = text == QLatin1String("00000000-0000-0000-0000-000000000000");
    if (text.size() != 36 || (id.isNull() && !nil))
        return std::nullopt;
    return id;
}

QUuid uuidFrom(element value, const std::string& path) {
    // Checked here as well as in member, because array items and the selection come straight from
    // the document without passing through member.
    if (value.type() != element_type::STRING)
        throw Malformed{path, "is not a string"};
    const std::optional<QUuid> id = uuidOf(stringOf(value));
    if (!id)
        throw Malformed{path, "is not a UUID"};
    return *id;
}

// The page's own reader takes a JSON document; a page is a small part of the file.
nlohmann::json document(element value) {
    switch (value.type()) {
        case element_type::ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            const simdjson::dom::array items = value.get_array().value_unsafe();
            for (element item : items)
                array.push_back(document(item));
            return array;
        }
        case element_type::OBJECT: {
            nlohmann::json object = nlohmann::json::object();
            const simdjson::dom::object fields = value.get_object().value_unsafe();
            // Assigning through the key overwrites an earlier value, so a repeated key inside a
            // page keeps its last value, as find does for the rest of the file.
            for (simdjson::dom::key_value_pair field : fields)
                object[std::string(field.key)] = document(field.value);
            return object;
        }
        case element_type::INT64:
            return value.get_int64().value_unsafe();
        case element_type::UINT64:
            return value.get_uint64().value_unsafe();
        case element_type::DOUBLE:
            return value.get_double().value_unsafe();
        case element_type::STRING:
            return std::string(stringOf(value));
        case element_type::BOOL:
            return value.get_bool().value_unsafe();
        case element_type::NULL_VALUE:
            break;
    }
    return nullptr;
}

Message decodeMessage(element value, const std::string& path) {
    const simdjson::dom::object object = objectAt(value, path);
    Message message;
    // The first call makes sure that the key is there and is a string, the second that the string
    // spells an identifier; each failure gets its own wording.
    message.id =
        uuidFrom(member(object, "id", element_type::STRING, path, "a string"), path + ".id");
    const QString role = requiredString(object, "role", path);
    auto parsedRole = messageRoleFromRawValue(role);
    if (!parsedRole)
        throw Malformed{path + ".role", "is not a known role: " + utf8(role)};
    message.role = *parsedRole;
    message.engineLabel = requiredString(object, "engineLabel", path);
    message.text = requiredString(object, "text", path);
    return message;
}

ChatThread decodeThread(element value, const std::string& path) {
    const simdjson::dom::object object = objectAt(value, path);
    ChatThread thread;
    thread.id =
        uuidFrom(member(object, "id", element_type::STRING, path, "a string"), path + ".id");
    thread.title = requiredString(object, "title", path);
    const QString engine = requiredString(object, "engine", path);
    auto kind = engineKindFromRawValue(engine);
    if (!kind)
        throw Malformed{path + ".engine", "is not a known engine: " + utf8(engine)};
    thread.engine = *kind;
    const simdjson::dom::array messages =
        member(object, "messages", element_type::ARRAY, path, "an array")
            .get_array()
            .value_unsafe();
    thread.messages.reserve(static_cast<qsizetype>(messages.size()));
    size_t index = 0;
    // The index is counted only for the path in an error message. The first bad message throws,
    // and with it the whole chat and file are given up.
    for (element message : messages) {
        thread.messages << decodeMessage(message,
                                         path + ".messages[" + std::to_string(index) + "]");
        ++index;
    }
    // A chat without a page leaves the field empty, but a page that pageFromJSON does not accept
    // refuses the whole file instead of being dropped.
    if (auto page = optionalMember(object, "page", element_type::OBJECT, path, "an object")) {
        thread.page = pageFromJSON(document(*page));
        if (!thread.page)
            throw Malformed{path + ".page", "is not a page"};
    }
    thread.draft = requiredString(object, "draft", path);
    if (auto rubric = optionalMember(object, "rubric", element_type::STRING, path, "a string"))
        thread.rubric = qString(stringOf(*rubric));
    // Three states survive a save: a missing key leaves the field as a new ChatThread has it,
    // while true and false are set as written. encodeThread likewise leaves the key out when the
    // field is empty.
    if (auto on = optionalMember(object, "autoContinue", element_type::BOOL, path, "a boolean"))
        thread.autoContinue = on->get_bool().value_unsafe();
    return thread;
}

bool isCurrentVersion(element version) {
    // Expects a value that member has let through as an integer, since each branch reads its type
    // unchecked.
    return version.type() == element_type::INT64
               ? version.get_int64().value_unsafe() == Archive::currentVersion
               : version.get_uint64().value_unsafe() ==
                     static_cast<uint64_t>(Archive::currentVersion);
}

// The threads at [begin, end) of `threads`, in order.
QList<ChatThread> decodeThreads(const std::vector<element>& threads, size_t begin, size_t end) {
    QList<ChatThread> decoded;
    decoded.reserve(static_cast<qsizetype>(end - begin));
    // `index` counts from the start of the file's whole list, not from `begin`, so a bad chat in
    // the later half is still reported under its real position.
    for (size_t index = begin; index < end; ++index)
        decoded << decodeThread(threads[index], "threads[" + std::to_string(index) + "]");
    return decoded;
}

// Building a thousand chats' texts is most of a load, so the later half is built on a thread of
// its own meanwhile. The description of a bad file stays that of its first bad chat: an error in
// the earlier half is thrown before the later half's is looked at.
QList<ChatThread> decodeThreads(simdjson::dom::array array) {
    constexpr size_t fewThreads = 64;
    // The array can only be walked forwards, so its elements are first gathered where both halves
    // can index them. An element only refers to the parser's memory, so no text is copied here.
    const std::vector<element> threads(array.begin(), array.end());
    if (threads.size() < fewThreads)
        return decodeThreads(threads, 0, threads.size());
    // An odd count gives the extra chat to the later half: 101 chats split into [0, 50) here and
    // [50, 101) for the other thread. The two ranges share no chat, and both only read the
    // parser's memory.
    const size_t half = threads.size() / 2;
    // Without a thread to spare, the later half is built here after the earlier one.
    std::future<QList<ChatThread>> later =
        std::async(std::launch::async | std::launch::deferred,
                   [&threads, half] { return decodeThreads(threads, half, threads.size()); });
    // If this throws, leaving the function destroys `later`, and the destructor of a future from
    // std::async waits for its running thread. That thread is therefore done with `threads` before
    // the vector goes away.
    QList<ChatThread> decoded = decodeThreads(threads, 0, half);
    // Waits for the later half, or runs it now if it was deferred, and rethrows the Malformed it
    // ended with. Appending after the earlier half keeps the file's order.
    decoded.append(later.get());
    return decoded;
}

// Everything after the version, which the caller checked.
Archive decodeDocument(simdjson::dom::object document) {
    Archive archive;
    archive.threads =
        decodeThreads(member(document, "threads", element_type::ARRAY, "The archive", "an array")
                          .get_array()
                          .value_unsafe());
    size_t index = 0;
    // A missing selection is fine, but one that is null or no identifier refuses the file. Whether
    // it names an existing chat is not checked here.
    if (auto selection = find(document, "selection"))
        archive.selection = uuidFrom(*selection, "selection");
    if (auto running = optionalMember(document, "runningThreadIds", element_type::ARRAY,
                                      "The archive", "an array")) {
        // Set before the items are read, so an empty list in the file stays distinct from a
        // missing key, which leaves the field without a value.
        archive.runningThreadIds.emplace();
        index = 0;
        const simdjson::dom::array ids = running->get_array().value_unsafe();
        for (element id : ids) {
            *archive.runningThreadIds
                << uuidFrom(id, "runningThreadIds[" + std::to_string(index) + "]");
            ++index;
        }
    }
    return archive;
}

// Marks the chats an outline holds whole, the selected one and the running ones, and decodes
// them from their ranges of `bytes`; false when one names another chat than the outline does.
// The model selects the first chat with the selection's id, or the first chat.
bool decodeWholeChats(ArchiveOutline& outline, std::string_view bytes,
                      simdjson::dom::parser& parser) {
    // Starts at the first chat and moves only when a chat has the selection's id, so a selection
    // that is missing or names no chat falls back to index 0. With no chats it is -1, which
    // matches no index.
    qsizetype selected = outline.threads.isEmpty() ? -1 : 0;
    for (qsizetype i = 0; i < outline.threads.size(); ++i) {
        if (outline.threads[i].id == outline.selection) {
            selected = i;
            break;
        }
    }
    const QList<QUuid> running = outline.runningThreadIds.value_or(QList<QUuid>());
    // Gives `whole` one entry per chat, in step with `threads` and `ranges`. The next loop indexes
    // all three by the same number, so there must be as many ranges as chats.
    for (qsizetype i = 0; i < outline.threads.size(); ++i)
        outline.whole.push_back(i == selected || running.contains(outline.threads[i].id));
    for (size_t i = 0; i < outline.ranges.size(); ++i) {
        if (!outline.whole[i])
            continue;
        const ByteRange range = outline.ranges[i];
        element text;
        // The false tells simdjson not to copy the text, so it may read a little past the range:
        // into the rest of the file, or past its end into the room the callers asked for. Each
        // parse also invalidates what the last one returned, which is why decodeThread copies the
        // chat out before the next round.
        if (parser.parse(bytes.data() + range.begin, range.end - range.begin, false).get(text) !=
            simdjson::SUCCESS)
            return false;
        ChatThread thread = decodeThread(text, "threads[" + std::to_string(i) + "]");
        ChatThread& outlined = outline.threads[static_cast<qsizetype>(i)];
        // Ranges that do not fit their chats could put one chat's messages under another's title.
        // Comparing the identifiers turns that into giving up the outline.
        if (thread.id != outlined.id)
            return false;
        // Replaces the sidebar's part with the full chat, so `threads` holds both kinds from here
        // on and `whole` tells them apart.
        outlined = std::move(thread);
    }
    return true;
}

namespace outline {

namespace ondemand = simdjson::ondemand;

// Why an outline gives up: the file needs the whole decoder to tell what is wrong with it.
struct Unsure {};

std::string_view text(ondemand::value value) {
    // The view points to the unescaped text in the parser's own buffer, so it stays readable while
    // the parser goes on through the same document.
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        throw Unsure{};
    return text;
}

ondemand::object objectOf(ondemand::value value) {
    ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        throw Unsure{};
    return object;
}

ondemand::array arrayOf(ondemand::value value) {
    ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS)
        throw Unsure{};
    return array;
}

QUuid uuid(ondemand::value value) {
    const std::optional<QUuid> id = uuidOf(text(value));
    if (!id)
        throw Unsure{};
    return *id;
}

// Where the value the iterator just passed ends: before the comma or bracket that follows it.
const char* endOfLastValue(ondemand::document& document) {
    // The reader's location is the next token it will read, so spaces between the value and that
    // token fall inside the range; they do no harm when the range is parsed. At the end of the
    // document there is no location, and the outline gives up.
    const char* end = nullptr;
    if (document.current_location().get(end) != simdjson::SUCCESS)
        throw Unsure{};
    return end;
}

// The keys of one object so far. A repeated one is left to the whole decoder, which takes the
// last value where an outline would take the first.
class Keys {
public:
    void add(std::string_view key) {
        // A plain search through a list is enough, because an object here has only a handful of
        // keys.
        if (std::find(seen_.cbegin(), seen_.cend(), key) != seen_.cend())
            throw Unsure{};
        seen_.push_back(key);
    }

private:
    std::vector<std::string_view> seen_;
};

// The chat at `index` as the sidebar shows it, and where its text lies in the file.
ChatThread sidebarPartAt(ondemand::document& document, ondemand::value value, size_t index,
                         simdjson::dom::parser& parser, std::string_view& source) {
    // Taken before the object is opened, because reading moves the location on and the opening
    // brace could not be found again.
    const char* const begin = value.current_location();
    ondemand::object object = objectOf(value);
    ChatThread thread;
    Keys keys;
    bool hasId = false, hasTitle = false, hasEngine = false;
    std::string_view newest;
    size_t newestIndex = 0;
    // Fields that no branch takes, such as the draft or the page, are skipped by the iteration
    // without being decoded or checked. Their keys still go through `keys`, so a repeated one is
    // noticed.
    for (auto field : object) {
        const std::string_view key = field.unescaped_key();
        keys.add(key);
        if (key == "id") {
            thread.id = uuid(field.value());
            hasId = true;
        } else if (key == "title") {
            thread.title = qString(text(field.value()));
            hasTitle = true;
        } else if (key == "engine") {
            const auto kind = engineKindFromRawValue(qString(text(field.value())));
            if (!kind)
                throw Unsure{};
            thread.engine = *kind;
            hasEngine = true;
        } else if (key == "messages") {
            size_t messageIndex = 0;
            for (auto item : arrayOf(field.value())) {
                ondemand::value message = item.value();
                const char* const messageBegin = message.current_location();
                std::string_view role;
                // Runs through all fields of the message even after the role is found, because the
                // location read below must lie behind the closing brace. A repeated role needs no
                // Keys here: the last one is kept, as find would do.
                for (auto messageField : objectOf(message)) {
                    if (messageField.unescaped_key().value() == "role")
                        role = text(messageField.value());
                }
                // Each later match replaces the one before, so after the loop `newest` is the last
                // user or assistant message. With the roles user, assistant and then another one,
                // it is the message at index 1.
                if (role == "user" || role == "assistant") {
                    newest = std::string_view(messageBegin, endOfLastValue(document));
                    newestIndex = messageIndex;
                }
                ++messageIndex;
            }
        }
    }
    source = std::string_view(begin, endOfLastValue(document));
    // The other keys that decodeThread demands are not asked for here, so an outline can succeed
    // on a chat that the whole decoder would refuse.
    if (!hasId || !hasTitle || !hasEngine)
        throw Unsure{};
    // Empty when the chat has no user or assistant message; its part then has no messages at all.
    // Otherwise only this one message is decoded, again without copying its text.
    if (!newest.empty()) {
        element message;
        if (parser.parse(newest.data(), newest.size(), false).get(message) != simdjson::SUCCESS)
            throw Unsure{};
        thread.messages << decodeMessage(
            message,
            "threads[" + std::to_string(index) + "].messages[" + std::to_string(newestIndex) + "]");
    }
    return zellori::sidebarPart(thread);
}

std::optional<ArchiveOutline> read(std::string_view bytes, size_t readableAfter) {
    // This parser reads `bytes` in place, so it is told how much may be read beyond their end. The
    // document and every view taken from it depend on the parser, which has to stay until the
    // function returns.
    ondemand::parser parser;
    ondemand::document document;
    if (parser
            .iterate(simdjson::padded_string_view(bytes.data(), bytes.size(),
                                                  bytes.size() + readableAfter))
            .get(document) != simdjson::SUCCESS)
        return std::nullopt;
    // A second parser, of the other kind, because the first one is still in the middle of the file
    // while single messages and then whole chats are decoded.
    simdjson::dom::parser wholeChats;
    ArchiveOutline outline;
    std::vector<std::string_view> sources;
    bool hasVersion = false, hasThreads = false;
    // The keys may come in any order, so version and threads are only noted when met and asked for
    // after the loop. A file with its version at the end is outlined just the same.
    Keys keys;
    ondemand::object root;
    if (document.get_object().get(root) != simdjson::SUCCESS)
        return std::nullopt;
    for (auto field : root) {
        const std::string_view key = field.unescaped_key();
        keys.add(key);
        if (key == "version") {
            int64_t version = 0;
            if (field.value().get_int64().get(version) != simdjson::SUCCESS ||
                version != Archive::currentVersion)
                throw Unsure{};
            hasVersion = true;
        } else if (key == "threads") {
            for (auto item : arrayOf(field.value())) {
                // The slot is added first, so that its position is the chat's index, 0 for the
                // first one, and sidebarPartAt can write the chat's text range into it through the
                // reference.
                sources.emplace_back();
                outline.threads << sidebarPartAt(document, item.value(), sources.size() - 1,
                                                 wholeChats, sources.back());
            }
            hasThreads = true;
        } else if (key == "selection") {
            outline.selection = uuid(field.value());
        } else if (key == "runningThreadIds") {
            outline.runningThreadIds.emplace();
            for (auto id : arrayOf(field.value()))
                *outline.runningThreadIds << uuid(id.value());
        }
    }
    // Anything after the object is for the whole decoder to refuse.
    const char* after = nullptr;
    // A location that can still be read means that text follows the closing brace; the expected
    // result here is the error at the end of the document.
    if (!hasVersion || !hasThreads || document.current_location().get(after) == simdjson::SUCCESS)
        return std::nullopt;

    for (const std::string_view source : sources) {
        // The views point into `bytes`, so the difference of the pointers is the offset in the
        // file. As assembleArchive writes it, the first chat starts at 24, right after the opening
        // bracket of the list, and one of 300 bytes gets the range {24, 324}.
        const auto begin = static_cast<size_t>(source.data() - bytes.data());
        outline.ranges.push_back({begin, begin + source.size()});
    }
    if (!decodeWholeChats(outline, bytes, wholeChats))
        return std::nullopt;
    return outline;
}

}  // namespace outline

namespace index {

uint64_t unsignedAt(simdjson::dom::object object, const char* key) {
    uint64_t value = 0;
    // Fails for a missing key and for a negative number alike. The caller then gets no outline, as
    // outlineFromIndex catches the exception.
    if (object[key].get_uint64().get(value) != simdjson::SUCCESS)
        throw Malformed{key, "is not an unsigned integer"};
    return value;
}

std::optional<ArchiveOutline> read(std::string_view index, std::string_view bytes,
                                   const FileVersion& version) {
    simdjson::dom::parser parser;
    element root;
    // Here simdjson may copy the text into a buffer of its own, so the index needs no room after
    // it, unlike `bytes`.
    if (parser.parse(index.data(), index.size()).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    const simdjson::dom::object document = objectAt(root, "The index");
    if (!isCurrentVersion(
            member(document, "version", element_type::INT64, "The index", "an integer")))
        return std::nullopt;
    const simdjson::dom::object archive = objectAt(
        member(document, "archive", element_type::OBJECT, "The index", "an object"), "archive");
    // Read apart from the others because the time is signed, while unsignedAt would refuse a
    // negative one.
    int64_t modified = 0;
    if (archive["modified"].get_int64().get(modified) != simdjson::SUCCESS)
        return std::nullopt;
    const FileVersion described{unsignedAt(archive, "device"), unsignedAt(archive, "inode"),
                                unsignedAt(archive, "size"), modified};
    // The index only holds for the very file it was written for: its offsets would point to the
    // wrong places after any other write. The size is also held against `bytes`, so the ranges are
    // judged by the text that is really there.
    if (described != version || described.size != bytes.size())
        return std::nullopt;

    ArchiveOutline outline;
    const simdjson::dom::array parts =
        member(document, "threads", element_type::ARRAY, "The index", "an array")
            .get_array()
            .value_unsafe();
    // An index entry has the same form as a chat in the archive, so decodeThread demands the same
    // keys here, even the draft that sidebarPart leaves at its default.
    for (element part : parts)
        outline.threads << decodeThread(part,
                                        "threads[" + std::to_string(outline.threads.size()) + "]");
    const simdjson::dom::array ranges =
        member(document, "ranges", element_type::ARRAY, "The index", "an array")
            .get_array()
            .value_unsafe();
    // The ranges are one flat list of begins and ends, so two chats have four numbers, such as
    // 24,324,325,500. The loop below takes two per round and relies on this check for the second
    // one to exist.
    if (ranges.size() != 2 * parts.size())
        return std::nullopt;
    for (auto range = ranges.begin(); range != ranges.end();) {
        uint64_t begin = 0, end = 0;
        // A chat takes at least its braces, so an empty or backward range is wrong, and so is one
        // that ends past the text. This has to be settled before decodeWholeChats parses from
        // these offsets.
        if ((*range).get_uint64().get(begin) != simdjson::SUCCESS ||
            (*++range).get_uint64().get(end) != simdjson::SUCCESS || begin >= end ||
            end > bytes.size())
            return std::nullopt;
        ++range;
        outline.ranges.push_back({begin, end});
    }
    if (auto selection = find(document, "selection"))
        outline.selection = uuidFrom(*selection, "selection");
    // Demanded here although the archive may lack it, because encodeArchiveIndex writes the list
    // even when it is empty.
    const simdjson::dom::array running =
        member(document, "runningThreadIds", element_type::ARRAY, "The index", "an array")
            .get_array()
            .value_unsafe();
    outline.runningThreadIds.emplace();
    for (element id : running)
        *outline.runningThreadIds << uuidFrom(id, "runningThreadIds");
    // Every value of the index is read: its parser takes the whole chats' texts next.
    if (!decodeWholeChats(outline, bytes, parser))
        return std::nullopt;
    return outline;
}

}  // namespace index

// Apple's words for a file that is not in the expected format, which the user may have seen.
const QString corruptFile = QStringLiteral(
    "The file “conversations.json” couldn’t be opened because it isn’t in the correct format.");

}  // namespace

QString uppercaseUUID(const QUuid& id) {
    // Qt writes the digits in lower case. Reading does not depend on the case, since uuidOf
    // compares parsed identifiers and not text.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::string encodeThread(const ChatThread& thread) {
    std::string out;
    out += '{';
    // Brings its own comma after it, which works because the draft always follows. The optional
    // page and rubric further down put the comma before them instead, since a member that is
    // always written precedes them.
    if (thread.autoContinue) {
        out += R"("autoContinue":)";
        out += *thread.autoContinue ? "true," : "false,";
    }
    appendMember(out, "draft", thread.draft);
    out += ',';
    appendMember(out, "engine", rawValue(thread.engine));
    out += ',';
    appendMember(out, "id", uppercaseUUID(thread.id));
    out += R"(,"messages":[)";
    for (qsizetype i = 0; i < thread.messages.size(); ++i) {
        const Message& message = thread.messages[i];
        out += i > 0 ? ",{" : "{";
        appendMember(out, "engineLabel", message.engineLabel);
        out += ',';
        appendMember(out, "id", uppercaseUUID(message.id));
        out += ',';
        appendMember(out, "role", rawValue(message.role));
        out += ',';
        appendMember(out, "text", message.text);
        out += '}';
    }
    out += ']';
    if (thread.page) {
        out += R"(,"page":)";
        appendPage(out, *thread.page);
    }
    if (thread.rubric) {
        out += ',';
        appendMember(out, "rubric", *thread.rubric);
    }
    out += ',';
    appendMember(out, "title", thread.title);
    out += '}';
    return out;
}

std::vector<ByteRange> assembleArchive(const std::vector<std::string>& encodedThreads,
                                       const std::optional<QUuid>& selection,
                                       const QList<QUuid>& runningThreadIds, std::string& out) {
    // An estimate made so that a file of many megabytes is not moved as it grows. Each running id
    // takes at most 39 characters, with its quotes and comma, and each chat one more for its
    // comma; the 200 cover the fixed text and the selection.
    size_t size = 200 + 40 * static_cast<size_t>(runningThreadIds.size());
    for (const std::string& thread : encodedThreads)
        size += thread.size() + 1;
    out.clear();
    out.reserve(size);
    // The version is spelled out here and at the end of encodeArchiveIndex. It has to equal
    // Archive::currentVersion, or the readers above turn down what was just written.
    out += R"({"version":1,"threads":[)";
    std::vector<ByteRange> ranges;
    ranges.reserve(encodedThreads.size());
    for (size_t i = 0; i < encodedThreads.size(); ++i) {
        if (i > 0)
            out += ',';
        // Recorded before the chat is appended, while the size of `out` is still its begin. The
        // comma stays outside the range: after a first chat at {24, 324} the next one begins at
        // 325.
        ranges.push_back({out.size(), out.size() + encodedThreads[i].size()});
        out += encodedThreads[i];
    }
    out += ']';
    if (selection) {
        out += ',';
        appendMember(out, "selection", uppercaseUUID(*selection));
    }
    out += R"(,"runningThreadIds":)";
    appendIds(out, runningThreadIds);
    out += '}';
    return ranges;
}

ChatThread sidebarPart(const ChatThread& thread) {
    ChatThread part;
    part.id = thread.id;
    part.title = thread.title;
    part.engine = thread.engine;
    // Goes backwards, so the first match is the newest message and the loop can stop there. A chat
    // without one gives a part with no messages.
    for (qsizetype i = thread.messages.size() - 1; i >= 0; --i) {
        const Message::Role role = thread.messages[i].role;
        if (role == Message::Role::user || role == Message::Role::assistant) {
            Message newest = thread.messages[i];
            // The sidebar shows the first line, elided long before this many characters.
            constexpr qsizetype shown = 200;
            const qsizetype lineBreak = newest.text.indexOf(QLatin1Char('\n'));
            // The line break itself is kept: "Hi\nthere" has it at index 2, so `end` is 3 and
            // "Hi\n" remains. Cutting the result once more changes nothing, so a chat that is
            // already a sidebar part can pass through again.
            qsizetype end = std::min(lineBreak < 0 ? newest.text.size() : lineBreak + 1, shown);
            // A cut at 200 may fall between the two halves of a character outside the basic plane;
            // the first half is then dropped too, leaving 199. For an empty text `end` equals the
            // size, so the index before it is never looked at.
            if (end < newest.text.size() && newest.text[end - 1].isHighSurrogate())
                --end;
            newest.text.truncate(end);
            part.messages << newest;
            break;
        }
    }
    return part;
}

std::string encodeArchiveIndex(const FileVersion& archive,
                               const std::vector<std::string>& encodedSidebarParts,
                               const std::vector<ByteRange>& ranges,
                               const std::optional<QUuid>& selection,
                               const QList<QUuid>& runningThreadIds) {
    std::string out = R"({"archive":{"device":)" + std::to_string(archive.device) + R"(,"inode":)" +
                      std::to_string(archive.inode) + R"(,"modified":)" +
                      std::to_string(archive.modified) + R"(,"size":)" +
                      std::to_string(archive.size) + R"(},"ranges":[)";
    // The ranges and the sidebar parts must come in the same order and number, since nothing but
    // the position ties a range to its chat when the index is read back.
    for (size_t i = 0; i < ranges.size(); ++i) {
        out += i > 0 ? "," : "";
        out += std::to_string(ranges[i].begin) + ',' + std::to_string(ranges[i].end);
    }
    out += R"(],"runningThreadIds":)";
    appendIds(out, runningThreadIds);
    if (selection) {
        out += ',';
        appendMember(out, "selection", uppercaseUUID(*selection));
    }
    out += R"(,"threads":[)";
    for (size_t i = 0; i < encodedSidebarParts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += encodedSidebarParts[i];
    }
    out += R"(],"version":1})";
    return out;
}

std::string encodeArchiveIndex(const FileVersion& archive, const ArchiveOutline& outline) {
    std::vector<std::string> parts;
    parts.reserve(static_cast<size_t>(outline.threads.size()));
    // Chats that the outline holds whole are cut down again here, so their full text stays out of
    // the index.
    for (const ChatThread& thread : outline.threads)
        parts.push_back(encodeThread(sidebarPart(thread)));
    return encodeArchiveIndex(archive, parts, outline.ranges, outline.selection,
                              outline.runningThreadIds.value_or(QList<QUuid>()));
}

std::string encodeArchive(const Archive& archive) {
    std::vector<std::string> threads;
    threads.reserve(static_cast<size_t>(archive.threads.size()));
    for (const ChatThread& thread : archive.threads)
        threads.push_back(encodeThread(thread));
    std::string out;
    // The ranges are not needed here. A missing list of running chats is written as an empty one,
    // so the two can no longer be told apart after reading the file back.
    assembleArchive(threads, archive.selection, archive.runningThreadIds.value_or(QList<QUuid>()),
                    out);
    return out;
}

std::optional<ArchiveOutline> outlineArchive(std::string_view bytes, size_t readableAfter) {
    // The parsers read in blocks that can reach past the end of the text. An outline is only a
    // shortcut, so without that room it is declined rather than paid for with a copy.
    if (readableAfter < simdjson::SIMDJSON_PADDING)
        return std::nullopt;
    // Whatever goes wrong in the outline ends as no result and says nothing about the cause; the
    // wording for the user comes from decodeArchive.
    try {
        return outline::read(bytes, readableAfter);
    } catch (const outline::Unsure&) {
    } catch (const simdjson::simdjson_error&) {
    } catch (const Malformed&) {
    }
    return std::nullopt;
}

std::optional<ArchiveOutline> outlineFromIndex(std::string_view index, std::string_view bytes,
                                               size_t readableAfter, const FileVersion& version) {
    // Asked of the archive's text only, because the whole chats are parsed in place from it.
    if (readableAfter < simdjson::SIMDJSON_PADDING)
        return std::nullopt;
    try {
        return index::read(index, bytes, version);
    } catch (const simdjson::simdjson_error&) {
    } catch (const Malformed&) {
    }
    return std::nullopt;
}

std::variant<Archive, QString> decodeArchive(std::string_view bytes, size_t readableAfter) {
    // Lets a caller that leaves archiveDecodePadding bytes after the text count on being parsed
    // without a copy; a simdjson that needs more room stops the build here.
    static_assert(archiveDecodePadding >= simdjson::SIMDJSON_PADDING);
    // Has to outlive the decoding, since every element and string view refers to its memory. The
    // chats in the result hold copies.
    simdjson::dom::parser parser;
    element root;
    // Only text without room after it is copied into a buffer that has it.
    if (parser.parse(bytes.data(), bytes.size(), readableAfter < simdjson::SIMDJSON_PADDING)
            .get(root) != simdjson::SUCCESS)
        return corruptFile;
    try {
        const simdjson::dom::object document = objectAt(root, "The archive");
        // Another version gets the general words, as no place in the file could be named for a
        // repair. A version that is missing or no integer throws instead and is described with its
        // path.
        if (!isCurrentVersion(
                member(document, "version", element_type::INT64, "The archive", "an integer")))
            return corruptFile;
        return decodeDocument(document);
    } catch (const Malformed& malformed) {
        // Both texts go in with one call, so a percent sign in them stays as it is. The problem
        // can quote the file, as with an unknown role, and a second call would take a "%1" in it
        // for a placeholder.
        return QStringLiteral("The file “conversations.json” couldn’t be read: %1 %2.")
            .arg(QString::fromStdString(malformed.path), QString::fromStdString(malformed.problem));
    }
}

}  // namespace zellori
