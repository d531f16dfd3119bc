// The chat archive: its file format, where it lives, loading with its repairs, and what happens
// when the file cannot be read or written.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "Zellori/core/chats/archive.h"
#include "Zellori/core/chats/archive_file.h"
#include "common/mapped_file.h"
#include "testing/scripted_engine.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using nlohmann::json;
using testing::readText;
using testing::ScriptedModel;

// Made of decimal digits only, so these identifiers read the same in the upper case the app writes
// and can be compared as they stand.
const char* const claudeId = "11111111-1111-4111-8111-111111111111";
const char* const codexId = "22222222-2222-4222-8222-222222222222";

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Keeps the permission bits with set-user, set-group and sticky, and drops the file type, so
    // the result compares directly with values such as 0600.
    return status.st_mode & 07777;
}

// Tells whether a file was replaced: a save puts a new file in place, with another inode, while a
// file nobody saved keeps its own.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// The names beside `path` that start with its own name and a dot: the temporary copies of it.
std::set<std::string> temporariesOf(const std::filesystem::path& path) {
    std::set<std::string> names;
    // With the dot the archive itself is not counted, only names that go on after it.
    const std::string prefix = path.filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.insert(name);
    }
    return names;
}

// Within its scope every file this process writes stays empty: writes fail (EFBIG), for root
// too, whose permissions nothing else takes away.
class NoFileGrows {
public:
    NoFileGrows() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Lowers the soft limit alone and keeps the hard one, because an ordinary process may
        // raise its soft limit again up to the hard limit but cannot raise a lowered hard limit.
        rlimit limit = saved_;
        limit.rlim_cur = 0;
        // Past the limit the kernel sends SIGXFSZ, which would end the test instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // The limit goes back first and the signal's handler second. The other way round, a write
    // between the two steps could still pass the limit and end the process.
    ~NoFileGrows() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would put the old limit back at its own end, while the first object's scope still
    // counts on failing writes.
    NoFileGrows(const NoFileGrows&) = delete;
    NoFileGrows& operator=(const NoFileGrows&) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are in the file when the function returns. An existing file is emptied and written in
    // place, which keeps its inode, unlike a save of the app.
    std::ofstream(path, std::ios::binary) << text;
}

// Messages made here share one identifier, which the tests rely on nowhere to tell them apart.
json message(const char* role = "user", const char* text = "hi") {
    return {{"id", "33333333-3333-4333-8333-333333333333"},
            {"role", role},
            {"engineLabel", "Claude"},
            {"text", text}};
}

json claudeThread() {
    return {{"id", claudeId},
            {"title", "First"},
            {"engine", "claude"},
            {"messages", json::array({message()})},
            {"draft", "unsent"}};
}

json codexThread() {
    return {{"id", codexId},
            {"title", "Second"},
            {"engine", "codex"},
            {"messages", json::array()},
            {"draft", ""}};
}

// A valid file without a selection and without a list of running chats. The missing selection
// alone makes a start repair the file, so a test that wants no repair has to add one.
json twoThreads() {
    return {{"version", 1}, {"threads", json::array({claudeThread(), codexThread()})}};
}

// The file once the writer thread has written every save so far.
json savedFile(ScriptedModel& chats) {
    // Without this wait the file could still hold an earlier save.
    chats.model().waitForSaves();
    return json::parse(readText(chats.archivePath()));
}

// Sets every optional field, uses each role once and puts a non-ASCII letter, quotes, a slash and
// line feeds into the texts, so that a field the format loses or escapes wrongly shows up in a
// comparison. Its second message is the newest one by a user or assistant.
ChatThread fullThread() {
    ChatThread thread = ChatThread::make(EngineKind::codex);
    thread.title = "Ünïcode \"quoted\" / title";
    thread.messages << Message::make(Message::Role::user, "Codex", "line one\nline two")
                    << Message::make(Message::Role::assistant, "Codex", "answer")
                    << Message::make(Message::Role::tool, "Codex", "zellori\n{\"keys\":\":o x\"}")
                    << Message::make(Message::Role::system, "Auto-continue", "note");
    thread.page = Page{"http://127.0.0.1:1/",
                       "# Home",
                       {{"search", Control::Kind::query, R"({"type":"object"})"}},
                       {{"image/png", "iVBORw0KGgo="}}};
    thread.draft = "draft";
    thread.rubric = "all tests pass";
    thread.autoContinue = true;
    return thread;
}

// Chats enough for a file of more than a mebibyte, which a start outlines. Each has nine
// messages of three kilobytes, the last of them an assistant's, then a note; the third is
// selected.
Archive largeArchive() {
    Archive archive;
    // 40 chats of nine messages with 3000 letters make 1,080,000 bytes of text alone, just over
    // the 1,048,576 of a mebibyte. Smaller numbers here would have the file loaded whole and leave
    // the outline untested.
    for (int i = 0; i < 40; ++i) {
        ChatThread thread = ChatThread::make(i % 2 ? EngineKind::codex : EngineKind::claude);
        thread.title = QString::number(i);
        for (int m = 0; m < 9; ++m) {
            // Even numbers are the assistant's, so the ninth message, number 8, is too. Each
            // message repeats a letter of its own, from "a" to "i", so a mixed-up order would
            // show.
            thread.messages << Message::make(m % 2 ? Message::Role::user : Message::Role::assistant,
                                             thread.engineLabel(), QString(3000, QChar(u'a' + m)));
        }
        // Being neither a user's nor an assistant's, the note must be passed over when the
        // sidebar's message is looked for.
        thread.messages << Message::make(Message::Role::system, thread.engineLabel(), "note");
        archive.threads << thread;
    }
    archive.selection = archive.threads[2].id;
    return archive;
}

// The outline of `bytes`, with the padding the file's mapping has after them.
std::optional<ArchiveOutline> outlineOf(const std::string& bytes) {
    // The outline may read past the end of the text, so zero bytes are put after it, while the
    // view handed over still ends where the file does.
    const std::string padded = bytes + std::string(archiveDecodePadding, '\0');
    return outlineArchive(std::string_view(padded).substr(0, bytes.size()), archiveDecodePadding);
}

// A file and its index as the writer makes them, the index describing `version` (its size is
// the file's).
struct Indexed {
    std::string bytes;
    std::string index;
    FileVersion version;
};

// Takes the writer's steps in their order: each chat is encoded whole for the file and as its
// sidebar part for the index, the file is put together, and only then are the byte ranges known
// that the index needs.
Indexed indexed(const Archive& archive, FileVersion version = {7, 11, 0, 1'700'000'000'123}) {
    std::vector<std::string> threads, parts;
    for (const ChatThread& thread : archive.threads) {
        threads.push_back(encodeThread(thread));
        parts.push_back(encodeThread(sidebarPart(thread)));
    }
    const QList<QUuid> running = archive.runningThreadIds.value_or(QList<QUuid>());
    Indexed out;
    const std::vector<ByteRange> ranges =
        assembleArchive(threads, archive.selection, running, out.bytes);
    // The size passed in by default does not matter: it is replaced by the real one, which is
    // known only after the file is assembled.
    version.size = out.bytes.size();
    out.version = version;
    out.index = encodeArchiveIndex(version, parts, ranges, archive.selection, running);
    return out;
}

// The outline of a file from `index`, with the padding the file's mapping has after it.
std::optional<ArchiveOutline> outlineOf(const std::string& index, const std::string& bytes,
                                        const FileVersion& version) {
    const std::string padded = bytes + std::string(archiveDecodePadding, '\0');
    return outlineFromIndex(index, std::string_view(padded).substr(0, bytes.size()),
                            archiveDecodePadding, version);
}

// The outline of the large file in `directory` from its index; nullopt when the index does not
// describe the file.
std::optional<ArchiveOutline> indexedOutline(const std::filesystem::path& directory) {
    // A missing index is a normal state, as for a large file just put in place, and counts like
    // one that does not fit.
    const std::filesystem::path index = directory / "conversations.index.json";
    if (!std::filesystem::exists(index))
        return std::nullopt;
    // The version comes from the same mapping as the bytes, so both describe one and the same
    // file.
    const MappedFile file(directory / "conversations.json", archiveDecodePadding);
    return outlineFromIndex(readText(index), file.bytes(), archiveDecodePadding, file.version());
}

void expectSameOutline(const std::optional<ArchiveOutline>& a,
                       const std::optional<ArchiveOutline>& b) {
    // A missing outline ends this helper before it is dereferenced, but not the test that called
    // it: a fatal check returns only from its own function.
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->threads, b->threads);
    EXPECT_EQ(a->whole, b->whole);
    EXPECT_EQ(a->selection, b->selection);
    EXPECT_EQ(a->runningThreadIds, b->runningThreadIds);
}

TEST(ArchiveFormat, RoundTripsEveryFieldWithUpperCaseIdentifiers) {
    Archive archive;
    archive.threads << fullThread() << ChatThread::make(EngineKind::claude);
    archive.selection = archive.threads[1].id;
    archive.runningThreadIds = QList<QUuid>{archive.threads[0].id};
    const std::string text = encodeArchive(archive);

    auto decoded = decodeArchive(text);
    ASSERT_TRUE(std::holds_alternative<Archive>(decoded))
        << std::get<QString>(decoded).toStdString();
    // Compares whole archives through the defaulted comparison, so a field added to a chat later
    // is covered here without a new check.
    EXPECT_EQ(std::get<Archive>(decoded), archive);

    // The round trip alone would also pass if writer and reader shared a mistake, so the keys and
    // spellings are checked with an independent parser too.
    const json file = json::parse(text);
    EXPECT_EQ(file["version"], 1);
    EXPECT_EQ(file["selection"], uppercaseUUID(archive.threads[1].id).toStdString());
    EXPECT_EQ(file["runningThreadIds"],
              json::array({uppercaseUUID(archive.threads[0].id).toStdString()}));
    const json& thread = file["threads"][0];
    EXPECT_EQ(thread["id"].get<std::string>(), uppercaseUUID(archive.threads[0].id).toStdString());
    EXPECT_EQ(thread["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(
        thread["messages"][0]["id"].get<std::string>(),
        archive.threads[0].messages[0].id.toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_EQ(thread["messages"][2]["role"], "tool");
    EXPECT_EQ(thread["page"]["controls"][0]["inputSchema"], R"({"type":"object"})");
    EXPECT_EQ(thread["autoContinue"], true);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
}

// The thread as a JSON document wrote it before: sorted keys, compact, UTF-8 as it is.
json documentOf(const ChatThread& thread) {
    // The JSON library keeps object keys sorted, so the order in which they are listed here does
    // not show in the dump. The encoder has to write them in that sorted order by itself.
    json messages = json::array();
    for (const Message& message : thread.messages) {
        messages.push_back({{"id", uppercaseUUID(message.id).toStdString()},
                            {"role", rawValue(message.role).toStdString()},
                            {"engineLabel", message.engineLabel.toStdString()},
                            {"text", message.text.toStdString()}});
    }
    json object = {{"id", uppercaseUUID(thread.id).toStdString()},
                   {"title", thread.title.toStdString()},
                   {"engine", rawValue(thread.engine).toStdString()},
                   {"messages", std::move(messages)},
                   {"draft", thread.draft.toStdString()}};
    // Optional fields are left out when absent, not written as null, which the reader would refuse
    // for some keys.
    if (thread.page)
        object["page"] = toJSON(*thread.page);
    if (thread.rubric)
        object["rubric"] = thread.rubric->toStdString();
    if (thread.autoContinue)
        object["autoContinue"] = *thread.autoContinue;
    return object;
}

// Users' files were written by a JSON document's dump; the hand-written encoder writes the same
// bytes, so that nothing about a stored file changes but its speed.
TEST(ArchiveFormat, WritesTheBytesAJSONDocumentWrote) {
    // Holds each ASCII character, with the null character, the control characters, the quote and
    // the backslash, then letters of two and three bytes, a surrogate pair and a lone surrogate:
    // each way a character can be escaped, copied or replaced.
    QString awkward;
    for (char16_t c = 0; c < 0x80; ++c)
        awkward += QChar(c);
    awkward += QStringLiteral("é “quoted” 日本 😀 ") + QChar(0xD800) + QStringLiteral(" end");
    ChatThread tricky = fullThread();
    tricky.title = awkward;
    tricky.draft = awkward + awkward;
    tricky.messages << Message::make(Message::Role::assistant, awkward, awkward);
    tricky.page->controls << Control{awkward, Control::Kind::mutation, awkward};
    tricky.page->images << PageImage{awkward, awkward};
    // False and an empty text are values, not absence: both keys must be written, though the chat
    // behaves as if automatic turns were not set.
    ChatThread switchedOff = ChatThread::make(EngineKind::claude);
    switchedOff.autoContinue = false;
    switchedOff.rubric = "";
    ChatThread bare = ChatThread::make(EngineKind::codex);
    // A page whose parts are all empty is still a page and must come back as one, not as nullopt.
    bare.page = Page{"", "", {}, {}};
    for (const ChatThread& thread :
         {fullThread(), tricky, switchedOff, bare, ChatThread::make(EngineKind::claude)}) {
        const std::string encoded = encodeThread(thread);
        EXPECT_EQ(encoded, documentOf(thread).dump()) << thread.title.toStdString();
        // Wraps the single chat in the smallest file the reader takes, as it reads archives and
        // not lone chats.
        auto decoded = decodeArchive(R"({"version":1,"threads":[)" + encoded + "]}");
        ASSERT_TRUE(std::holds_alternative<Archive>(decoded));
        const ChatThread& read = std::get<Archive>(decoded).threads[0];
        // The other chats come back equal in full. The one with the awkward title cannot, so it is
        // compared field by field with what UTF-8 can keep.
        if (thread.title != awkward) {
            EXPECT_EQ(read, thread);
            continue;
        }
        // Every character comes back but the lone surrogate, which UTF-8 cannot hold.
        const QString stored = QString::fromUtf8(awkward.toUtf8());
        // The lone surrogate is replaced by a single character, so the length stays the same and
        // nothing around it is lost.
        EXPECT_EQ(stored.size(), awkward.size());
        EXPECT_EQ(read.title, stored);
        EXPECT_EQ(read.draft, stored + stored);
        EXPECT_EQ(read.messages.last().text, stored);
        EXPECT_EQ(read.page->images.last().data, stored);
    }
}

// The reader takes a file as a JSON document did: where a key repeats the last one counts,
// escapes and layout are free, and nothing may follow the object.
TEST(ArchiveFormat, ReadsFilesAsAJSONDocumentDid) {
    struct Case {
        std::string bytes;
        bool reads;
    };
    // Repeated keys come in both orders: a file whose last "threads" is an array reads, and one
    // whose last is an object does not, whatever came before. A version of 1.0 is refused since it
    // must be written as an integer, and a null is not taken for an absent key.
    const std::vector<Case> cases = {
        {R"({"version":2,"version":1,"threads":[]})", true},
        {R"({"version":1,"threads":[],"threads":{}})", false},
        {R"({"version":1,"threads":{},"threads":[]})", true},
        {R"({"version":1,"threads":[]} x)", false},
        {R"({"version":1,"threads":[]}{})", false},
        {"{\n \"version\" : 1 ,\n \"threads\" : [ ]\n}\n", true},
        {R"({"version":1.0,"threads":[]})", false},
        {R"({"version":-1,"threads":[]})", false},
        {R"({"version":1,"threads":[],"selection":null})", false},
        {R"({"version":1,"threads":[],"runningThreadIds":null})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::holds_alternative<Archive>(decodeArchive(c.bytes)), c.reads) << c.bytes;

    json file = twoThreads();
    // The escapes are spliced into the finished text, because a dump would choose its own way to
    // write these characters. The 11 replaced bytes are the length of the word "placeholder".
    file["threads"][0]["draft"] = "placeholder";
    std::string bytes = file.dump();
    bytes.replace(bytes.find("placeholder"), 11, R"(\u00e9\ud83d\ude00\n\"\/)");
    auto decoded = decodeArchive(bytes);
    ASSERT_TRUE(std::holds_alternative<Archive>(decoded))
        << std::get<QString>(decoded).toStdString();
    EXPECT_EQ(std::get<Archive>(decoded).threads[0].draft, QStringLiteral("é😀\n\"/"));
}

TEST(ArchiveFormat, LeavesOutAbsentOptionalKeys) {
    Archive archive;
    archive.threads << ChatThread::make(EngineKind::claude);
    const json file = json::parse(encodeArchive(archive));
    EXPECT_FALSE(file.contains("selection"));
    // The list of running chats is the exception among the optional fields: it is unset in this
    // archive and still written, as an empty array.
    EXPECT_EQ(file["runningThreadIds"], json::array()) << "always written";
    const json& thread = file["threads"][0];
    for (const char* key : {"page", "rubric", "autoContinue"})
        EXPECT_FALSE(thread.contains(key)) << key;
    for (const char* key : {"id", "title", "engine", "messages", "draft"})
        EXPECT_TRUE(thread.contains(key)) << key;
}

// Files that must not load: each fails the whole file, never one thread.
TEST(ArchiveFormat, RejectsWholeFiles) {
    // Each case spoils one thing in a file that otherwise loads, so the refusal can only come from
    // that change.
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    const std::vector<Case> cases = {
        {"version 2", [](json& f) { f["version"] = 2; }},
        {"version as text", [](json& f) { f["version"] = "1"; }},
        {"no version", [](json& f) { f.erase("version"); }},
        {"no threads", [](json& f) { f.erase("threads"); }},
        {"thread without draft", [](json& f) { f["threads"][1].erase("draft"); }},
        {"unknown role", [](json& f) { f["threads"][0]["messages"][0]["role"] = "moderator"; }},
        {"unknown engine", [](json& f) { f["threads"][1]["engine"] = "gemini"; }},
        {"title a number", [](json& f) { f["threads"][0]["title"] = 7; }},
        {"message without text", [](json& f) { f["threads"][0]["messages"][0].erase("text"); }},
        {"id not a UUID", [](json& f) { f["threads"][0]["id"] = "thread-1"; }},
        {"autoContinue as text", [](json& f) { f["threads"][0]["autoContinue"] = "true"; }},
        {"page without controls",
         [](json& f) {
             f["threads"][0]["page"] = {{"uri", "u"}, {"markdown", ""}};
         }},
        {"selection a number", [](json& f) { f["selection"] = 1; }},
        {"running id not a UUID", [](json& f) { f["runningThreadIds"] = {"x"}; }},
        {"threads an object", [](json& f) { f["threads"] = json::object(); }},
    };
    for (const Case& c : cases) {
        json file = twoThreads();
        c.spoil(file);
        auto decoded = decodeArchive(file.dump());
        ASSERT_TRUE(std::holds_alternative<QString>(decoded)) << c.name;
        // The description ends up in the message the user sees, so a refusal without one would
        // leave a message that explains nothing.
        EXPECT_FALSE(std::get<QString>(decoded).isEmpty()) << c.name;
    }
    const std::string whole = twoThreads().dump();
    // A file cut in half, a valid document of the wrong kind, bytes that are not UTF-8, and an
    // empty file.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), std::string("[]"),
                                     std::string("\xff\xfe garbage"), std::string()}) {
        EXPECT_TRUE(std::holds_alternative<QString>(decodeArchive(bytes))) << bytes;
    }
}

// A long list of chats is read in parts at once; the chats keep their order, and a bad file is
// described by its first bad chat wherever the others are.
TEST(ArchiveFormat, ReadsManyChatsInOrderAndNamesTheFirstBadOne) {
    Archive archive;
    // The titles are the chats' numbers and the engines alternate, so parts joined in the wrong
    // order would not compare equal.
    for (int i = 0; i < 201; ++i) {
        ChatThread thread = ChatThread::make(i % 2 ? EngineKind::codex : EngineKind::claude);
        thread.title = QString::number(i);
        thread.messages << Message::make(Message::Role::user, thread.engineLabel(), "hi");
        archive.threads << thread;
    }
    archive.selection = archive.threads[7].id;
    archive.runningThreadIds = QList<QUuid>{archive.threads[200].id};
    const std::string bytes = encodeArchive(archive);
    auto decoded = decodeArchive(bytes);
    ASSERT_TRUE(std::holds_alternative<Archive>(decoded));
    EXPECT_EQ(std::get<Archive>(decoded), archive);

    // Spoils one or two chats by their number. With 200 and 99 spoiled, the description must name
    // 99, the first in the file, even if another part of the list fails sooner. The pair 101 and
    // 100 asks the same of two neighbours.
    struct Case {
        std::vector<int> spoiled;
        const char* described;
    };
    for (const Case& c : std::vector<Case>{{{3}, "threads[3].messages[0].role"},
                                           {{150}, "threads[150].messages[0].role"},
                                           {{200, 99}, "threads[99].messages[0].role"},
                                           {{101, 100}, "threads[100].messages[0].role"},
                                           {{20, 180}, "threads[20].messages[0].role"}}) {
        json file = json::parse(bytes);
        for (int index : c.spoiled)
            file["threads"][index]["messages"][0]["role"] = "moderator";
        decoded = decodeArchive(file.dump());
        ASSERT_TRUE(std::holds_alternative<QString>(decoded)) << c.described;
        EXPECT_TRUE(std::get<QString>(decoded).contains(c.described))
            << std::get<QString>(decoded).toStdString();
    }
}

// What the first screen needs of a large file: each chat as the sidebar shows it, and the
// selected and the running chats whole.
TEST(ArchiveFormat, OutlinesEveryChatAndDecodesTheSelectedAndRunningOnesWhole) {
    ChatThread talk = fullThread();  // its newest user or assistant message is the second
    ChatThread silent = ChatThread::make(EngineKind::claude);
    // Has messages but none by a user or an assistant, so its sidebar part has no message, just
    // like that of a chat without messages.
    ChatThread toolsOnly = ChatThread::make(EngineKind::codex);
    toolsOnly.messages << Message::make(Message::Role::tool, "Codex", "zellori\n{}")
                       << Message::make(Message::Role::system, "Codex", "note");
    ChatThread selected = fullThread();
    ChatThread running = fullThread();
    Archive archive;
    archive.threads = {talk, silent, toolsOnly, selected, running};
    archive.runningThreadIds = QList<QUuid>{running.id};
    // The expected sidebar messages of the first three chats. The two after them are copies of the
    // same full chat, and their second message is expected when they are outlined.
    const QList<QList<Message>> previews = {{talk.messages[1]}, {}, {}};

    struct Case {
        std::optional<QUuid> selection;
        std::vector<bool> whole;
    };
    // The running chat is whole in each case. Without a selection, or with one that names no chat,
    // the first chat is decoded whole instead, as that is the one a start will then select.
    for (const Case& c :
         std::vector<Case>{{selected.id, {false, false, false, true, true}},
                           {std::nullopt, {true, false, false, false, true}},
                           {QUuid::createUuid(), {true, false, false, false, true}}}) {
        archive.selection = c.selection;
        const std::optional<ArchiveOutline> outline = outlineOf(encodeArchive(archive));
        ASSERT_TRUE(outline);
        EXPECT_EQ(outline->whole, c.whole);
        // The outline hands on the stored selection even where it names no chat. Falling back to
        // the first chat is left to the model, which has to know that the file needs this repair.
        EXPECT_EQ(outline->selection, c.selection);
        EXPECT_EQ(outline->runningThreadIds, archive.runningThreadIds);
        ASSERT_EQ(outline->threads.size(), archive.threads.size());
        for (qsizetype i = 0; i < archive.threads.size(); ++i) {
            const ChatThread& saved = archive.threads[i];
            if (c.whole[static_cast<size_t>(i)]) {
                EXPECT_EQ(outline->threads[i], saved) << i;
                continue;
            }
            // Only these four fields and at most one message are filled. Draft, page, rubric and
            // automatic turns stay at their defaults, so a caller must not take an outlined chat
            // for the saved one.
            ChatThread sidebar;
            sidebar.id = saved.id;
            sidebar.title = saved.title;
            sidebar.engine = saved.engine;
            sidebar.messages =
                i < previews.size() ? previews[i] : QList<Message>{saved.messages[1]};
            EXPECT_EQ(outline->threads[i], sidebar) << i;
        }
    }
}

// An outline reads only some of a file: what it cannot vouch for it leaves to the whole decoder,
// which alone checks the chats it does not decode.
TEST(ArchiveFormat, AnOutlineLeavesWhatItCannotVouchForToTheWholeDecoder) {
    json file = twoThreads();
    file["selection"] = claudeId;  // the Codex chat is outlined
    // The newest message is a tool's, so the sidebar shows the user's message before it. That
    // makes the first message one the outline must read and the second one it may skip.
    file["threads"][1]["messages"] = {message("user"), message("tool")};
    // The flag says whether the outline still succeeds on the spoiled file. Where it does, the
    // fault lies in a part the outline skips, such as an older message or the page.
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
        bool outlined;
    };
    const std::vector<Case> cases = {
        {"version 2", [](json& f) { f["version"] = 2; }, false},
        {"version as text", [](json& f) { f["version"] = "1"; }, false},
        {"no version", [](json& f) { f.erase("version"); }, false},
        {"no threads", [](json& f) { f.erase("threads"); }, false},
        {"threads an object", [](json& f) { f["threads"] = json::object(); }, false},
        {"outlined chat's engine unknown", [](json& f) { f["threads"][1]["engine"] = "x"; }, false},
        {"outlined chat's title a number", [](json& f) { f["threads"][1]["title"] = 7; }, false},
        {"outlined chat's id not a UUID", [](json& f) { f["threads"][1]["id"] = "t"; }, false},
        {"outlined chat's newest message without text",
         [](json& f) { f["threads"][1]["messages"][0].erase("text"); }, false},
        {"selection a number", [](json& f) { f["selection"] = 1; }, false},
        {"running id not a UUID", [](json& f) { f["runningThreadIds"] = {"x"}; }, false},
        {"selected chat without draft", [](json& f) { f["threads"][0].erase("draft"); }, false},
        {"outlined chat without draft", [](json& f) { f["threads"][1].erase("draft"); }, true},
        {"outlined chat's older message without text",
         [](json& f) { f["threads"][1]["messages"][1].erase("text"); }, true},
        {"outlined chat's page without controls",
         [](json& f) {
             f["threads"][1]["page"] = {{"uri", "u"}, {"markdown", ""}};
         },
         true},
    };
    for (const Case& c : cases) {
        json spoiled = file;
        c.spoil(spoiled);
        // The pair of checks carries the rule: an outline may succeed on a bad file, but the whole
        // decoder refuses each of these, so a successful outline does not prove that the file
        // reads.
        EXPECT_EQ(outlineOf(spoiled.dump()).has_value(), c.outlined) << c.name;
        EXPECT_TRUE(std::holds_alternative<QString>(decodeArchive(spoiled.dump()))) << c.name;
    }
    const std::string whole = file.dump();
    ASSERT_TRUE(outlineOf(whole));
    EXPECT_FALSE(outlineArchive(whole, 0)) << "without the padding it reads past the end";
    // Puts an empty list of chats in front of the real one. The whole decoder goes by the last and
    // accepts the file, while the outline does not settle such a repeat and gives up.
    const std::string repeated = R"({"threads":[],)" + whole.substr(1);
    EXPECT_TRUE(std::holds_alternative<Archive>(decodeArchive(repeated)));
    // An outline must also notice what follows the object or is missing at its end, here a second
    // object and the lost closing brace, though neither touches a chat.
    for (const std::string& bytes : {repeated, whole + "{}", whole.substr(0, whole.size() - 1),
                                     std::string("[]"), std::string()}) {
        EXPECT_FALSE(outlineOf(bytes)) << bytes;
    }
}

// A chat's sidebar part keeps of its newest user or assistant message what the sidebar shows: the
// first line, cut short where no sidebar is wide enough to show more.
TEST(ArchiveFormat, ASidebarPartKeepsTheFirstLineOfTheNewestMessage) {
    const QString emoji = QStringLiteral("\U0001F600");
    struct Case {
        QString text;
        QString kept;
    };
    // The text is cut after 200 UTF-16 units but not within a character. After 199 letters the
    // emoji's two units would end at 201, so it is left out whole; after 198 they end at 200 and
    // it stays. A line's break is kept with the line, which shows that more text followed.
    for (const Case& c : std::vector<Case>{
             {"one line", "one line"},
             {"first\nsecond", "first\n"},
             {"first\r\nsecond", "first\r\n"},
             {"\nafter a blank line", "\n"},
             {QString(300, QChar(u'a')), QString(200, QChar(u'a'))},
             {QString(199, QChar(u'a')) + emoji + "b", QString(199, QChar(u'a'))},
             {QString(198, QChar(u'a')) + emoji + "b", QString(198, QChar(u'a')) + emoji},
         }) {
        ChatThread thread = fullThread();
        // The second message is the newest by a user or assistant in this chat, the tool's and the
        // system's after it do not count.
        thread.messages[1].text = c.text;
        const ChatThread part = sidebarPart(thread);
        ASSERT_EQ(part.messages.size(), 1);
        EXPECT_EQ(part.messages[0].text, c.kept) << c.text.toStdString();
        EXPECT_EQ(part.messages[0].id, thread.messages[1].id);
        EXPECT_EQ(part.id, thread.id);
        EXPECT_EQ(part.title, thread.title);
        // The full chat has a draft and a page, so these checks show that the part drops them and
        // does not merely find them empty.
        EXPECT_EQ(part.draft, QString());
        EXPECT_EQ(part.page, std::nullopt);
    }
}

// The index a save writes beside a file gives the outline that reading the file gives, and is
// taken only for the version of the file it describes and while its ranges hold the chats it
// names.
TEST(ArchiveFormat, AnIndexGivesTheFilesOutlineForTheVersionItDescribes) {
    Archive archive = largeArchive();
    // The first text belongs to the system note, which the sidebar passes over. The user message
    // added after it is the newest that counts, and of "newest\nmore" only the first line goes
    // into the index.
    archive.threads[4].messages.last().text = "first line\nsecond line";
    archive.threads[4].messages << Message::make(Message::Role::user, "Claude", "newest\nmore");
    archive.runningThreadIds = QList<QUuid>{archive.threads[9].id, archive.threads[30].id};
    // A known selection, none, and one that names no chat: the same three cases decide in the
    // outline of the file which chats are whole, and the index must agree in each.
    for (const std::optional<QUuid>& selection :
         {std::optional<QUuid>(archive.threads[5].id), std::optional<QUuid>(),
          std::optional<QUuid>(QUuid::createUuid())}) {
        archive.selection = selection;
        const Indexed file = indexed(archive);
        expectSameOutline(outlineOf(file.index, file.bytes, file.version), outlineOf(file.bytes));
    }

    // Selects the third chat, so that its range is one the outline really reads. The case that
    // swaps two ranges depends on this.
    archive.selection = archive.threads[2].id;
    const Indexed file = indexed(archive);
    const json index = json::parse(file.index);
    struct Case {
        const char* name;
        std::function<void(json&, FileVersion&)> spoil;
    };
    // The ranges are a flat list of two numbers a chat, start and end: chat 2 has entries 4 and 5,
    // and the 40 chats end at entry 79. A case changes either the index or the version the file is
    // said to have, and each must make the index useless.
    const std::vector<Case> cases = {
        {"another device", [](json&, FileVersion& v) { ++v.device; }},
        {"another inode", [](json&, FileVersion& v) { ++v.inode; }},
        {"modified since", [](json&, FileVersion& v) { ++v.modified; }},
        {"another size", [](json& i, FileVersion&) { i["archive"]["size"] = 5; }},
        {"index version 2", [](json& i, FileVersion&) { i["version"] = 2; }},
        {"no ranges", [](json& i, FileVersion&) { i.erase("ranges"); }},
        {"a range too few", [](json& i, FileVersion&) { i["ranges"].erase(0); }},
        {"a range past the end",
         [&](json& i, FileVersion&) { i["ranges"][79] = file.bytes.size() + 1; }},
        {"an empty range", [](json& i, FileVersion&) { i["ranges"][5] = i["ranges"][4]; }},
        {"a negative range", [](json& i, FileVersion&) { i["ranges"][4] = -1; }},
        {"the selected chat's range holds the next chat",
         [](json& i, FileVersion&) {
             // Swaps both ends of chats 2 and 3. The ranges still lie within the file and are not
             // empty, so only the identifier of the chat found there can tell that they are wrong.
             std::swap(i["ranges"][4], i["ranges"][6]);
             std::swap(i["ranges"][5], i["ranges"][7]);
         }},
        {"a part without an id", [](json& i, FileVersion&) { i["threads"][3].erase("id"); }},
        {"a running id not a UUID", [](json& i, FileVersion&) { i["runningThreadIds"] = {"x"}; }},
        {"not an object", [](json& i, FileVersion&) { i = json::array(); }},
    };
    for (const Case& c : cases) {
        json spoiled = index;
        FileVersion version = file.version;
        c.spoil(spoiled, version);
        // Refusing costs little, since the file itself can still be outlined. Taking a wrong index
        // would show chats the file does not hold.
        EXPECT_FALSE(outlineOf(spoiled.dump(), file.bytes, version)) << c.name;
    }
    for (const std::string& bytes :
         {file.index.substr(0, file.index.size() / 2), std::string(), std::string("{}")})
        EXPECT_FALSE(outlineOf(bytes, file.bytes, file.version)) << bytes;
    EXPECT_FALSE(outlineFromIndex(file.index, file.bytes, 0, file.version))
        << "without the padding a whole chat's text is read past its end";
}

TEST(ArchiveFile, FirstStartMakesTwoChatsInAPrivateFolder) {
    // Once through the constructor argument, once through ZELLORI_DATA_DIR, each naming a folder
    // that does not exist yet.
    for (bool fromEnvironment : {false, true}) {
        testing::TemporaryDirectory root;
        // Two levels are missing, so the test also sees which permissions a folder gets that is
        // made only on the way to the data folder.
        const std::filesystem::path data = root.path() / "not" / "yet";
        // Filled in by one of two constructors. It is declared after the temporary folder and so
        // destroyed before it, while the folder its last save may need still exists.
        std::optional<AppModel> model;
        if (fromEnvironment) {
            ::setenv("ZELLORI_DATA_DIR", data.c_str(), 1);
            // The variable is needed only while the constructor looks up the folder. It is unset
            // right after, so that it does not reach the tests that follow in the same process.
            model.emplace();
            ::unsetenv("ZELLORI_DATA_DIR");
        } else {
            model.emplace(QString::fromStdString(data.string()));
        }
        EXPECT_EQ(model->archivePath().toStdString(), (data / "conversations.json").string());
        ASSERT_EQ(model->threads().size(), 2);
        EXPECT_EQ(model->threads()[0].title, "New Claude chat");
        EXPECT_EQ(model->threads()[0].engine, EngineKind::claude);
        EXPECT_EQ(model->threads()[1].title, "New Codex chat");
        EXPECT_EQ(model->threads()[1].engine, EngineKind::codex);
        EXPECT_EQ(model->selection(), model->threads()[0].id);
        // The first save runs on the writer thread, so neither the file nor its permissions can be
        // checked before it is done.
        model->waitForSaves();
        EXPECT_EQ(model->storageError(), std::nullopt);
        EXPECT_EQ(modeOf(data), 0700u);
        EXPECT_EQ(modeOf(root.path() / "not"), 0700u);
        EXPECT_EQ(modeOf(data / "conversations.json"), 0600u);
        const json file = json::parse(readText(data / "conversations.json"));
        EXPECT_EQ(file["threads"].size(), 2u);
        EXPECT_EQ(file["selection"], uppercaseUUID(model->threads()[0].id).toStdString());
    }
}

TEST(ArchiveFile, DefaultsToTheUserDataFolder) {
    ::unsetenv("ZELLORI_DATA_DIR");
    // The variable was unset first, as one set for the whole test run would hide the default.
    EXPECT_TRUE(defaultDataDirectory().endsWith("/Zellori"));
    ::setenv("ZELLORI_DATA_DIR", "/somewhere/else", 1);
    EXPECT_EQ(defaultDataDirectory(), "/somewhere/else");
    ::unsetenv("ZELLORI_DATA_DIR");
}

// A file that does not load is kept byte for byte, whatever the user does afterwards.
TEST(ArchiveFile, UnreadableFileIsNeverOverwritten) {
    // The truncated case takes this text without its last nine bytes: a file cut short as by an
    // interrupted copy. The others are valid JSON that breaks a rule of the format.
    const std::string whole = twoThreads().dump();
    json version2 = twoThreads();
    version2["version"] = 2;
    json noDraft = twoThreads();
    noDraft["threads"][0].erase("draft");
    json unknownRole = twoThreads();
    unknownRole["threads"][0]["messages"][0]["role"] = "narrator";
    for (const std::string& bytes :
         {version2.dump(), noDraft.dump(), unknownRole.dump(), whole.substr(0, whole.size() - 9),
          std::string("{\"something\":\"else\"}")}) {
        ScriptedModel chats([](const QString&, int) { return testing::ScriptedTurn{}; });
        // The function given to restart runs before the new model loads, so this model starts on
        // the spoiled file and not on the one the first model wrote.
        chats.restart([&] { writeFile(chats.archivePath(), bytes); });
        AppModel& model = chats.model();
        EXPECT_TRUE(model.threads().isEmpty()) << bytes;
        EXPECT_FALSE(model.canSave());
        ASSERT_TRUE(model.storageError()) << bytes;
        const QString prefix = "Could not load saved chats. The original file has been preserved. ";
        EXPECT_TRUE(model.storageError()->startsWith(prefix))
            << model.storageError()->toStdString();
        EXPECT_GT(model.storageError()->size(), prefix.size()) << "with a description";

        // A new chat, a draft and a message would each cause a save in a model that can save. Here
        // they must work in memory and leave the file alone.
        const QUuid id = model.newThread(EngineKind::codex);
        model.setDraft("typing", id);
        model.send("hello");
        EXPECT_TRUE(chats.waitUntilIdle());
        EXPECT_EQ(model.threads().size(), 1) << "kept in memory";
        // The shutdown is checked too, because it saves on its own account.
        model.shutdown();
        EXPECT_EQ(readText(chats.archivePath()), bytes);
        EXPECT_TRUE(temporariesOf(chats.archivePath()).empty());
    }
}

// A large file shows at once, outlined; the rest is decoded on another thread and taken in, and
// the start's repairs are written only then. A change to an outlined chat takes the rest in first.
TEST(ArchiveFile, ALargeFileShowsItsOutlineFirstAndTakesInTheRestAfterwards) {
    Archive archive = largeArchive();
    // Automatic turns left on and a chat listed as running are two things a start repairs, so the
    // model wants to write the file and must hold that back.
    archive.threads[5].autoContinue = true;
    archive.runningThreadIds = QList<QUuid>{archive.threads[7].id};
    const std::string bytes = encodeArchive(archive);
    // Guards the test itself: a smaller file would be loaded whole, and the checks below would not
    // see an outline.
    ASSERT_GT(bytes.size(), size_t{1} << 20);
    ScriptedModel chats;
    chats.restart([&] { writeFile(chats.archivePath(), bytes); });
    AppModel& model = chats.model();

    ASSERT_EQ(model.threads().size(), archive.threads.size());
    EXPECT_EQ(model.selection(), archive.threads[2].id);
    EXPECT_EQ(model.threads()[2], archive.threads[2]);
    // The ten saved messages and the note. A running chat is decoded whole at once, because the
    // note has to be added to its full transcript.
    EXPECT_EQ(model.threads()[7].messages.size(), 11) << "whole, with its interruption note";
    // The chat with automatic turns on is shown by its sidebar part alone, so the repair to it
    // cannot be made before the rest is read.
    EXPECT_EQ(model.threads()[5], sidebarPart(archive.threads[5]));
    model.waitForSaves();
    EXPECT_EQ(readText(chats.archivePath()), bytes) << "the repairs wait for the whole file";

    model.decodeRestInBackground();
    // The outlined chat has one message and the whole one ten, so the count shows the moment the
    // rest is taken in.
    ASSERT_TRUE(testing::waitUntil([&] { return model.threads()[5].messages.size() == 10; }));
    Archive expected = archive;
    expected.threads[5].autoContinue = false;
    // Takes this chat from the model, since its note has a random identifier the test cannot
    // foresee.
    expected.threads[7] = model.threads()[7];
    expected.runningThreadIds = QList<QUuid>();
    EXPECT_EQ(model.threads(), expected.threads);
    model.waitForSaves();
    // The repairs are written now, and the written file holds the chats that were never decoded
    // for the first screen as well.
    EXPECT_EQ(decodeArchive(readText(chats.archivePath())),
              (std::variant<Archive, QString>(expected)));

    chats.restart();
    AppModel& restarted = chats.model();
    const QUuid outlined = archive.threads[30].id;
    ASSERT_EQ(restarted.thread(outlined)->messages.size(), 1);
    // No waiting comes between this call and the checks: a change to an outlined chat has to read
    // the rest of the file first. Otherwise the next save would put the sidebar part in the place
    // of the whole transcript.
    restarted.setDraft("typed", outlined);
    EXPECT_EQ(restarted.thread(outlined)->messages, archive.threads[30].messages);
    EXPECT_EQ(restarted.thread(outlined)->draft, "typed");
    restarted.setSelection(archive.threads[31].id);
    // The chat selected here was outlined at the start and must be whole when it is shown.
    EXPECT_EQ(*restarted.thread(archive.threads[31].id), archive.threads[31]);
}

// A large file opened without a current index gets one once the whole of it is found to read,
// and is not written for it; the next start outlines it from the index, until the file changes
// behind the app's back.
TEST(ArchiveFile, ALargeFileIsOpenedFromItsIndexWhileTheIndexDescribesIt) {
    Archive archive = largeArchive();
    // The selection is known, nothing is running and automatic turns are not set, so the start
    // finds nothing to repair and has no reason to write the file.
    const std::string bytes = encodeArchive(archive);
    ScriptedModel chats;
    chats.restart([&] { writeFile(chats.archivePath(), bytes); });
    const ino_t inode = inodeOf(chats.archivePath());

    // The outline alone does not show that the file reads, so no index is written on the strength
    // of it.
    EXPECT_FALSE(indexedOutline(chats.directory())) << "no index before the rest is read";
    chats.model().decodeRestInBackground();
    ASSERT_TRUE(testing::waitUntil([&] { return chats.model().threads() == archive.threads; }));
    expectSameOutline(indexedOutline(chats.directory()), outlineOf(bytes));
    EXPECT_EQ(modeOf(chats.directory() / "conversations.index.json"), 0600u);
    chats.model().waitForSaves();
    // Writing the index must not rewrite the file: a new file would have another inode, and the
    // index would then describe the old one.
    EXPECT_EQ(inodeOf(chats.archivePath()), inode) << "the file is left as it is";
    EXPECT_EQ(readText(chats.archivePath()), bytes);

    // Edited by hand: the index describes the file before, and the file itself is outlined.
    archive.threads[3].title = "edited";
    chats.restart([&] {
        writeFile(chats.archivePath(), encodeArchive(archive));
        // Checked within the function, after the edit but before the new model starts, because the
        // model writes a fitting index as soon as it has read the whole file.
        EXPECT_FALSE(indexedOutline(chats.directory()));
    });
    EXPECT_EQ(chats.model().thread(archive.threads[3].id)->title, "edited");
    chats.model().decodeRestInBackground();
    ASSERT_TRUE(testing::waitUntil([&] { return chats.model().threads() == archive.threads; }));
    expectSameOutline(indexedOutline(chats.directory()), outlineOf(encodeArchive(archive)));

    // A change writes the file and its index together.
    chats.model().setDraft("typed", archive.threads[30].id);
    chats.model().waitForSaves();
    archive.threads[30].draft = "typed";
    // The save gives the file a new inode and time, so an index left from before would no longer
    // fit. That it fits shows that it was written anew for this file.
    expectSameOutline(indexedOutline(chats.directory()), outlineOf(encodeArchive(archive)));
}

// The app reads the file on a thread of its own while its window's types load, and makes the
// model from what that thread read, its ArchiveFile long gone: the model is the one that reads
// the file itself, the rest of a large file is taken in as ever, and its index written from the
// outline.
TEST(ArchiveFile, AModelMadeFromAReadOfAnotherThreadIsTheOneThatReadsTheFile) {
    const Archive archive = largeArchive();
    const std::string bytes = encodeArchive(archive);
    testing::TemporaryDirectory root;
    const QString data = QString::fromStdString(root.path().string());
    writeFile(root.path() / "conversations.json", bytes);

    for (const char* start : {"outlined from the file", "outlined from its index"}) {
        SCOPED_TRACE(start);
        std::future<ArchiveFile::LoadResult> read =
            std::async(std::launch::async, [&] { return ArchiveFile(data).load(); });
        AppModel model(data, {}, read.get());
        EXPECT_EQ(model.selection(), archive.selection);
        EXPECT_EQ(*model.thread(*archive.selection), archive.threads[2]);
        model.decodeRestInBackground();
        ASSERT_TRUE(testing::waitUntil([&] { return model.threads() == archive.threads; }));
        model.waitForSaves();
        EXPECT_EQ(readText(root.path() / "conversations.json"), bytes) << "nothing to repair";
        expectSameOutline(indexedOutline(root.path()), outlineOf(bytes));
    }
}

// An index that lists other chats than its file holds, though it names the file's version, shows
// them only until the whole file is read: then the file's chats are taken, and written with an
// index of their own.
TEST(ArchiveFile, AnIndexThatListsOtherChatsGivesWayToTheFile) {
    Archive archive = largeArchive();
    Archive fewer = archive;
    // Keeps the first three chats, among them the selected one, so the index describes a
    // consistent though shorter list.
    fewer.threads.resize(3);
    ScriptedModel chats;
    chats.restart([&] {
        const Indexed listed = indexed(fewer);
        writeFile(chats.archivePath(), encodeArchive(archive));
        // Read after the file is written, as its inode and time exist only then.
        const FileVersion version = fileVersion(chats.archivePath());
        // The three chats lie where they lie in the whole file too: only the version is changed.
        json index = json::parse(listed.index);
        // Makes the index claim the version of the real file, so comparing versions cannot find it
        // out and only the whole file can correct it.
        index["archive"] = {{"device", version.device},
                            {"inode", version.inode},
                            {"modified", version.modified},
                            {"size", version.size}};
        writeFile(chats.directory() / "conversations.index.json", index.dump());
    });
    AppModel& model = chats.model();
    ASSERT_EQ(model.threads().size(), 3) << "the index's chats, at first";
    EXPECT_EQ(model.selection(), archive.threads[2].id);

    model.decodeRestInBackground();
    // The list grows from the index's three chats to the file's 40, which replace it altogether
    // and are not merely added to.
    ASSERT_TRUE(testing::waitUntil([&] { return model.threads().size() == 40; }));
    EXPECT_EQ(model.threads(), archive.threads);
    EXPECT_EQ(model.selection(), archive.threads[2].id);
    model.waitForSaves();
    chats.restart();
    // Checked right after the start, before the rest could be decoded: the wrong index would show
    // three chats again.
    EXPECT_EQ(chats.model().threads().size(), 40);
}

// A large file whose outline reads but whose rest does not is refused once that is known, as at a
// start, and kept byte for byte: the repair the start asked for is not written.
TEST(ArchiveFile, ALargeFileThatDoesNotReadPastItsOutlineIsRefusedAndKept) {
    Archive archive = largeArchive();
    // Gives the start something to repair. That repair waits for the whole file and must be
    // dropped when the file turns out not to read.
    archive.runningThreadIds = QList<QUuid>{archive.threads[2].id};
    json file = json::parse(encodeArchive(archive));
    // Chat 9 is neither selected nor running, and its fourth message is older than the one the
    // sidebar shows, so the outline skips the fault and succeeds.
    file["threads"][9]["messages"][3]["role"] = "narrator";
    const std::string bytes = file.dump();
    // Decoded here directly to get the description the model must show later, word for word the
    // same as for a small file.
    const auto refusal = decodeArchive(bytes);
    ASSERT_TRUE(std::holds_alternative<QString>(refusal));
    ScriptedModel chats;
    chats.restart([&] { writeFile(chats.archivePath(), bytes); });
    AppModel& model = chats.model();

    EXPECT_EQ(model.threads().size(), archive.threads.size());
    EXPECT_EQ(model.storageError(), std::nullopt);
    // Not asked to, the model decodes the rest by itself a second after it loaded.
    ASSERT_TRUE(testing::waitUntil([&] { return model.storageError().has_value(); }));
    EXPECT_EQ(model.storageError(),
              "Could not load saved chats. The original file has been preserved. " +
                  std::get<QString>(refusal));
    // The chats shown from the outline are taken away again, and the model is then in the state it
    // has after a refusal at the start.
    EXPECT_TRUE(model.threads().isEmpty());
    EXPECT_EQ(model.selection(), std::nullopt);
    EXPECT_FALSE(model.canSave());

    EXPECT_FALSE(indexedOutline(chats.directory())) << "no index for a file that does not read";
    // A change and a shutdown after the refusal, both of which would otherwise save, must leave
    // the file byte for byte as it was.
    model.setDraft("typing", model.newThread(EngineKind::claude));
    model.shutdown();
    EXPECT_EQ(readText(chats.archivePath()), bytes);
    EXPECT_TRUE(temporariesOf(chats.archivePath()).empty());
}

TEST(ArchiveFile, ReadsFilesWithoutOptionalKeysAndRepairsThem) {
    ScriptedModel chats;
    json file = twoThreads();
    file["selection"] = "44444444-4444-4444-8444-444444444444";  // no such chat
    // Only the first chat was running, so only it may get a note. The second has automatic turns
    // on instead, which a start switches off.
    file["runningThreadIds"] = {claudeId};
    file["threads"][1]["autoContinue"] = true;
    file["threads"][1]["rubric"] = "done when green";
    chats.restart([&] { writeFile(chats.archivePath(), file.dump()); });
    AppModel& model = chats.model();

    ASSERT_EQ(model.threads().size(), 2) << "no default chats are added";
    EXPECT_EQ(model.storageError(), std::nullopt);
    EXPECT_EQ(model.selection(), model.threads()[0].id) << "an unknown selection falls back";
    const ChatThread& claude = model.threads()[0];
    // The saved message and the interruption note added behind it.
    ASSERT_EQ(claude.messages.size(), 2);
    EXPECT_EQ(claude.messages[1].role, Message::Role::system);
    EXPECT_EQ(claude.messages[1].engineLabel, "Claude");
    EXPECT_EQ(claude.messages[1].text, AppModel::interruptedNote);
    EXPECT_EQ(claude.page, std::nullopt);
    EXPECT_EQ(claude.rubric, std::nullopt);
    EXPECT_TRUE(model.threads()[1].messages.isEmpty()) << "not running, no note";
    EXPECT_EQ(model.threads()[1].autoContinue, false);
    // Switching automatic turns off leaves the rubric, so the user does not have to write it
    // again.
    EXPECT_EQ(model.threads()[1].rubric, "done when green");

    const json saved = savedFile(chats);
    // The emptied list is saved together with the note. Were it left in the file, each further
    // start would add another note, which the restart below checks.
    EXPECT_EQ(saved["runningThreadIds"], json::array());
    EXPECT_EQ(saved["threads"][1]["autoContinue"], false);
    EXPECT_EQ(saved["threads"][0]["messages"].size(), 2u);

    chats.restart();
    EXPECT_EQ(chats.model().threads()[0].messages.size(), 2) << "noted once only";
}

// The start writes the file only when what it read needs a repair: a file of a thousand chats
// is tens of megabytes, and rewriting it unchanged competes with the first frame.
TEST(ArchiveFile, AStartRewritesTheFileOnlyForARepair) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool repaired;
        // The text as a person or another version may have left it.
        int indent = -1;
    };
    // A list of running chats that is absent counts as empty and is no reason to write, nor is the
    // layout of the text. Automatic turns need a repair when on, not when off. An unknown running
    // chat gets no note, but its entry still has to be removed.
    const std::vector<Case> cases = {
        {"as the app writes it", [](json& f) { f["runningThreadIds"] = json::array(); }, false},
        {"no list of running chats", [](json&) {}, false},
        {"automatic turns off", [](json& f) { f["threads"][1]["autoContinue"] = false; }, false},
        {"the other chat selected", [](json& f) { f["selection"] = codexId; }, false},
        {"laid out by hand", [](json&) {}, false, 2},
        {"no selection", [](json& f) { f.erase("selection"); }, true},
        {"an unknown selection",
         [](json& f) { f["selection"] = "44444444-4444-4444-8444-444444444444"; }, true},
        {"automatic turns on", [](json& f) { f["threads"][1]["autoContinue"] = true; }, true},
        {"a chat running", [](json& f) { f["runningThreadIds"] = {codexId}; }, true},
        {"a chat not found running",
         [](json& f) { f["runningThreadIds"] = {"44444444-4444-4444-8444-444444444444"}; }, true},
    };
    for (const Case& c : cases) {
        ScriptedModel chats;
        json file = twoThreads();
        // Added in each case before the edit, because a file without a selection needs a repair
        // and would hide what the edit does.
        file["selection"] = claudeId;
        c.edit(file);
        // An indent of -1 gives the compact text of the app, and 2 spreads it over lines.
        const std::string text = file.dump(c.indent);
        ino_t written = 0;
        chats.restart([&] {
            writeFile(chats.archivePath(), text);
            // Noted after the file is written and before the model starts, so that any change of
            // it is due to the start.
            written = inodeOf(chats.archivePath());
        });
        chats.model().waitForSaves();
        EXPECT_EQ(chats.model().threads().size(), 2) << c.name;
        EXPECT_EQ(chats.model().storageError(), std::nullopt) << c.name;
        // Compares inodes and not only the text, since a rewrite with the same bytes is also one
        // this test must find.
        const bool replaced = inodeOf(chats.archivePath()) != written;
        EXPECT_EQ(replaced, c.repaired) << c.name;
        if (!c.repaired) {
            EXPECT_EQ(readText(chats.archivePath()), text) << c.name;
        }
        // Either way the file now holds what the model holds.
        auto saved = decodeArchive(readText(chats.archivePath()));
        ASSERT_TRUE(std::holds_alternative<Archive>(saved)) << c.name;
        EXPECT_EQ(std::get<Archive>(saved).threads, chats.model().threads()) << c.name;
        EXPECT_EQ(std::get<Archive>(saved).selection, chats.model().selection()) << c.name;
        // A file that was not repaired may have no list at all, which means the same as an empty
        // one.
        EXPECT_EQ(std::get<Archive>(saved).runningThreadIds.value_or(QList<QUuid>()),
                  QList<QUuid>())
            << c.name;
    }
}

TEST(ArchiveFile, KeepsAKnownSelection) {
    ScriptedModel chats;
    json file = twoThreads();
    file["selection"] = codexId;
    chats.restart([&] { writeFile(chats.archivePath(), file.dump()); });
    // The second chat is named here because an unknown or missing selection falls back to the
    // first, which would make a lost selection look right.
    EXPECT_EQ(chats.model().selection(), QUuid::fromString(QString(codexId)));
}

TEST(ArchiveFile, AnEmptyListGetsTheDefaultChats) {
    ScriptedModel chats;
    chats.restart([&] { writeFile(chats.archivePath(), R"({"version":1,"threads":[]})"); });
    // A file with no chats loads without an error and is treated like a first start, so the user
    // is not left with an empty window.
    ASSERT_EQ(chats.model().threads().size(), 2);
    EXPECT_EQ(savedFile(chats)["threads"].size(), 2u);
}

TEST(ArchiveFile, SaveFailureKeepsStateAndIsReportedUntilASaveWorks) {
    ScriptedModel chats;
    AppModel& model = chats.model();
    const QUuid id = model.threads()[0].id;
    // Lets the first save finish, so that the text read next is complete and no earlier save falls
    // under the limit below.
    model.waitForSaves();
    const std::string before = readText(chats.archivePath());
    {
        const NoFileGrows failingWrites;
        model.setDraft("kept", id);
        model.waitForSaves();
        ASSERT_TRUE(model.storageError());
        EXPECT_TRUE(model.storageError()->startsWith("Chats could not be saved: "))
            << model.storageError()->toStdString();
        EXPECT_EQ(model.thread(id)->draft, "kept");
        // A second failing save follows, so the error is seen to stay over a further attempt and
        // not only until the next change.
        model.setDraft("kept still", id);
        model.waitForSaves();
        EXPECT_TRUE(model.storageError()) << "stays while saves fail";
    }
    // A failed save leaves the old file whole and removes its own temporary copy, so nothing is
    // lost but the newest change, which is still in memory.
    EXPECT_EQ(readText(chats.archivePath()), before);
    EXPECT_TRUE(temporariesOf(chats.archivePath()).empty());

    model.setDraft("saved", id);
    // The next change saves again without a restart. Waiting for that write also brings its
    // outcome, so the error is gone when it is checked.
    EXPECT_EQ(savedFile(chats)["threads"][0]["draft"], "saved");
    EXPECT_EQ(model.storageError(), std::nullopt);
}

// A failed write of the writer thread reaches storageError by the event loop, without anyone
// waiting for it, and so does the next successful write, which clears it.
TEST(ArchiveFile, WriteOutcomesArriveWithoutWaiting) {
    ScriptedModel chats;
    AppModel& model = chats.model();
    const QUuid id = model.threads()[0].id;
    // The only wait for the writer in this test. It comes before the limit, so that the first save
    // succeeds and the error seen later belongs to the draft.
    model.waitForSaves();
    {
        const NoFileGrows failingWrites;
        model.setDraft("kept", id);
        // Runs the event loop instead of calling waitForSaves, which would fetch the outcome by
        // itself and hide a notice that was never delivered.
        ASSERT_TRUE(testing::waitUntil([&] { return model.storageError().has_value(); }));
    }
    EXPECT_TRUE(model.storageError()->startsWith("Chats could not be saved: "));
    model.setDraft("saved", id);
    ASSERT_TRUE(testing::waitUntil([&] { return !model.storageError().has_value(); }));
    EXPECT_EQ(json::parse(readText(chats.archivePath()))["threads"][0]["draft"], "saved");
}

// A burst of saves ends with the last one on disk, also when the model goes away without a
// shutdown, and the writer leaves no temporary file behind.
TEST(ArchiveFile, TheLastOfABurstIsWrittenBeforeTheModelIsGone) {
    testing::TemporaryDirectory root;
    const QString data = QString::fromStdString((root.path() / "data").string());
    QString draft;
    {
        AppModel model(data);
        const QUuid id = model.threads()[1].id;
        // Saves are asked for far faster than they can be written, so some may be skipped, but not
        // the last. The letters run through the alphabet, so a draft from the middle of the burst
        // differs from the final one.
        for (int i = 0; i < 500; ++i) {
            draft += QLatin1Char('a' + i % 26);
            model.setDraft(draft, id);
        }
    }
    // The model was destroyed at the end of the block without a shutdown, so its destructor has to
    // wait for the last write. A small file like this one loads whole, not as an outline.
    auto loaded = ArchiveFile(data).load();
    ASSERT_TRUE(std::holds_alternative<Archive>(loaded));
    EXPECT_EQ(std::get<Archive>(loaded).threads[1].draft, draft);
    EXPECT_TRUE(temporariesOf(root.path() / "data/conversations.json").empty());
}

// The file always says what the model holds, although a save re-encodes only changed chats.
TEST(ArchiveFile, SavedFileMatchesTheModelAfterEveryKindOfChange) {
    ScriptedModel chats([](const QString&, int) {
        testing::ScriptedTurn turn = testing::textTurn({"reply"});
        // Adds a tool call and a page to the reply, so that one turn changes the messages in
        // several steps and the page too.
        turn.events << ToolCall{"zellori", "{}"} << PageChange{Page{"u", "m", {}, {}}};
        return turn;
    });
    AppModel& model = chats.model();
    // A chat that changed but was not encoded again would appear in the file in its old form, and
    // comparing all chats after each step finds it, whichever chat the step touched.
    auto check = [&](const char* step) {
        chats.model().waitForSaves();
        auto decoded = decodeArchive(readText(chats.archivePath()));
        ASSERT_TRUE(std::holds_alternative<Archive>(decoded)) << step;
        const Archive& archive = std::get<Archive>(decoded);
        // The model of the moment: restarts replace it.
        EXPECT_EQ(archive.threads, chats.model().threads()) << step;
        EXPECT_EQ(archive.selection, chats.model().selection()) << step;
    };
    const QUuid claude = model.threads()[0].id;
    const QUuid codex = model.threads()[1].id;
    model.setDraft("a", codex);
    check("draft");
    // Turns automatic turns on for the Claude chat, which gives the later stop of this idle chat
    // something to change and save.
    model.setRubric("r", true, claude);
    check("rubric");
    model.setSelection(codex);
    check("selection");
    const QUuid third = model.newThread(EngineKind::claude);
    check("new chat");
    // The third chat replies while the others rest, so their encoded forms from earlier saves have
    // to fit beside its new one.
    model.interruptAndSend("go", third);
    ASSERT_TRUE(chats.waitUntilIdle());
    check("reply");
    model.stop(claude);
    check("stop");
    chats.restart();
    check("after a restart");
    // After a restart nothing is left of what the former model had encoded. The identifier is a
    // copy and still names the chat, while the reference to the former model must not be used
    // here.
    chats.model().setDraft("b", third);
    check("draft after a restart");
}

}  // namespace
}  // namespace zellori
