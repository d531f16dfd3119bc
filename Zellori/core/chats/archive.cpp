// The saved form of every chat, conversations.json.
#include "Zellori/core/chats/archive.h"

#include <nlohmann/json.hpp>

namespace zellori {
namespace {

using nlohmann::json;

std::string utf8(const QString& text) {
    return text.toStdString();
}

std::string uuidText(const QUuid& id) {
    return utf8(uppercaseUUID(id));
}

void appendString(std::string& out, const std::string& text) {
    out += json(text).dump();
}

// Why a file does not read; the path says where, for the user who repairs the file by hand.
struct Malformed {
    std::string path;
    std::string problem;
};

const json& member(const json& object, const char* key, json::value_t type, const std::string& path,
                   const char* typeName) {
    auto found = object.find(key);
    if (found == object.end())
        throw Malformed{path, std::string("has no “") + key + "”"};
    const bool matches =
        type == json::value_t::number_integer ? found->is_number_integer() : found->type() == type;
    if (!matches)
        throw Malformed{path + "." + key, std::string("is not ") + typeName};
    return *found;
}

const json* optionalMember(const json& object, const char* key, json::value_t type,
                           const std::string& path, const char* typeName) {
    if (!object.contains(key))
        return nullptr;
    return &member(object, key, type, path, typeName);
}

QString requiredString(const json& object, const char* key, const std::string& path) {
    return QString::fromStdString(
        member(object, key, json::value_t::string, path, "a string").get_ref<const std::string&>());
}

QUuid uuidFrom(const json& value, const std::string& path) {
    if (!value.is_string())
        throw Malformed{path, "is not a string"};
    const QString text = QString::fromStdString(value.get_ref<const std::string&>());
    const QUuid id = QUuid::fromString(text);
    const bool nil = text == QLatin1String("00000000-0000-0000-0000-000000000000");
    if (text.size() != 36 || (id.isNull() && !nil))
        throw Malformed{path, "is not a UUID"};
    return id;
}

Message decodeMessage(const json& value, const std::string& path) {
    if (!value.is_object())
        throw Malformed{path, "is not an object"};
    Message message;
    message.id =
        uuidFrom(member(value, "id", json::value_t::string, path, "a string"), path + ".id");
    const QString role = requiredString(value, "role", path);
    auto parsedRole = messageRoleFromRawValue(role);
    if (!parsedRole)
        throw Malformed{path + ".role", "is not a known role: " + utf8(role)};
    message.role = *parsedRole;
    message.engineLabel = requiredString(value, "engineLabel", path);
    message.text = requiredString(value, "text", path);
    return message;
}

ChatThread decodeThread(const json& value, const std::string& path) {
    if (!value.is_object())
        throw Malformed{path, "is not an object"};
    ChatThread thread;
    thread.id =
        uuidFrom(member(value, "id", json::value_t::string, path, "a string"), path + ".id");
    thread.title = requiredString(value, "title", path);
    const QString engine = requiredString(value, "engine", path);
    auto kind = engineKindFromRawValue(engine);
    if (!kind)
        throw Malformed{path + ".engine", "is not a known engine: " + utf8(engine)};
    thread.engine = *kind;
    const json& messages = member(value, "messages", json::value_t::array, path, "an array");
    thread.messages.reserve(static_cast<qsizetype>(messages.size()));
    for (size_t i = 0; i < messages.size(); ++i)
        thread.messages << decodeMessage(messages[i],
                                         path + ".messages[" + std::to_string(i) + "]");
    if (auto page = optionalMember(value, "page", json::value_t::object, path, "an object")) {
        thread.page = pageFromJSON(*page);
        if (!thread.page)
            throw Malformed{path + ".page", "is not a page"};
    }
    thread.draft = requiredString(value, "draft", path);
    if (auto rubric = optionalMember(value, "rubric", json::value_t::string, path, "a string"))
        thread.rubric = QString::fromStdString(rubric->get_ref<const std::string&>());
    if (auto on = optionalMember(value, "autoContinue", json::value_t::boolean, path, "a boolean"))
        thread.autoContinue = on->get<bool>();
    return thread;
}

// Apple's words for a file that is not in the expected format, which the user may have seen.
const QString corruptFile = QStringLiteral(
    "The file “conversations.json” couldn’t be opened because it isn’t in the correct format.");

}  // namespace

QString uppercaseUUID(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::string encodeThread(const ChatThread& thread) {
    json messages = json::array();
    for (const Message& message : thread.messages) {
        messages.push_back({{"id", uuidText(message.id)},
                            {"role", utf8(rawValue(message.role))},
                            {"engineLabel", utf8(message.engineLabel)},
                            {"text", utf8(message.text)}});
    }
    json object = {{"id", uuidText(thread.id)},
                   {"title", utf8(thread.title)},
                   {"engine", utf8(rawValue(thread.engine))},
                   {"messages", std::move(messages)},
                   {"draft", utf8(thread.draft)}};
    if (thread.page)
        object["page"] = toJSON(*thread.page);
    if (thread.rubric)
        object["rubric"] = utf8(*thread.rubric);
    if (thread.autoContinue)
        object["autoContinue"] = *thread.autoContinue;
    return object.dump();
}

std::string assembleArchive(const std::vector<const std::string*>& encodedThreads,
                            const std::optional<QUuid>& selection,
                            const QList<QUuid>& runningThreadIds) {
    size_t size = 200 + 40 * static_cast<size_t>(runningThreadIds.size());
    for (const std::string* thread : encodedThreads)
        size += thread->size() + 1;
    std::string out;
    out.reserve(size);
    out += R"({"version":1,"threads":[)";
    for (size_t i = 0; i < encodedThreads.size(); ++i) {
        if (i > 0)
            out += ',';
        out += *encodedThreads[i];
    }
    out += ']';
    if (selection) {
        out += R"(,"selection":)";
        appendString(out, uuidText(*selection));
    }
    out += R"(,"runningThreadIds":[)";
    for (qsizetype i = 0; i < runningThreadIds.size(); ++i) {
        if (i > 0)
            out += ',';
        appendString(out, uuidText(runningThreadIds[i]));
    }
    out += "]}";
    return out;
}

std::string encodeArchive(const Archive& archive) {
    std::vector<std::string> threads;
    threads.reserve(static_cast<size_t>(archive.threads.size()));
    for (const ChatThread& thread : archive.threads)
        threads.push_back(encodeThread(thread));
    std::vector<const std::string*> pointers;
    for (const std::string& thread : threads)
        pointers.push_back(&thread);
    return assembleArchive(pointers, archive.selection,
                           archive.runningThreadIds.value_or(QList<QUuid>()));
}

std::variant<Archive, QString> decodeArchive(std::string_view bytes) {
    json document;
    try {
        document = json::parse(bytes);
    } catch (const json::exception&) {
        return corruptFile;
    }
    try {
        if (!document.is_object())
            throw Malformed{"The archive", "is not an object"};
        const json& version =
            member(document, "version", json::value_t::number_integer, "The archive", "an integer");
        if (!(version.is_number_unsigned() && version.get<uint64_t>() == Archive::currentVersion))
            return corruptFile;
        Archive archive;
        const json& threads =
            member(document, "threads", json::value_t::array, "The archive", "an array");
        archive.threads.reserve(static_cast<qsizetype>(threads.size()));
        for (size_t i = 0; i < threads.size(); ++i)
            archive.threads << decodeThread(threads[i], "threads[" + std::to_string(i) + "]");
        if (document.contains("selection"))
            archive.selection = uuidFrom(document.at("selection"), "selection");
        if (auto running = optionalMember(document, "runningThreadIds", json::value_t::array,
                                          "The archive", "an array")) {
            archive.runningThreadIds.emplace();
            for (size_t i = 0; i < running->size(); ++i) {
                *archive.runningThreadIds
                    << uuidFrom((*running)[i], "runningThreadIds[" + std::to_string(i) + "]");
            }
        }
        return archive;
    } catch (const Malformed& malformed) {
        return QStringLiteral("The file “conversations.json” couldn’t be read: %1 %2.")
            .arg(QString::fromStdString(malformed.path), QString::fromStdString(malformed.problem));
    }
}

}  // namespace zellori
