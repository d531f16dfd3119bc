// Kills the archive saver at a given moment and checks what it left.
#include "Zellori/core/chats/tests/archive_saver_kill.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include "Zellori/core/chats/archive_file.h"
#include "testing/child_process.h"

namespace zellori::testing {
namespace {

// Removes the temporary files of writes cut short beside `file`; true when there was one.
bool removeTemporaries(const std::filesystem::path& file) {
    bool found = false;
    // The dot leaves the archive itself out: "conversations.json" does not begin with
    // "conversations.json.", but a temporary name with something after that dot does.
    const std::string prefix = file.filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) {
            std::filesystem::remove(entry.path());
            found = true;
        }
    }
    return found;
}

}  // namespace

SaverKill killArchiveSaver(const std::filesystem::path& data, std::chrono::microseconds after) {
    SaverKill result;
    ChildProcess child({builtProgram("zellori_archive_saver").string(), data.string()});
    // The saver prints this line after its first full write, so the delay below counts from there
    // and the kill falls among the later saves.
    if (child.readLine() != "ready") {
        result.problem = "the saver did not start: " + child.standardError();
        return result;
    }
    std::this_thread::sleep_for(after);
    ::kill(child.pid(), SIGKILL);
    // A child ended by a signal is reported as 128 plus the signal's number. Any other status
    // means it ended by itself, and the file would then say nothing about a kill.
    if (child.wait() != 128 + SIGKILL) {
        result.problem = "the saver ended before it was killed: " + child.standardError();
        return result;
    }
    const std::string output = child.readRemainingOutput();
    // Takes only lines that end in a line feed, since the kill may cut the last one short: of
    // "saved 16\nty" only the 16 counts. Later lines overwrite earlier ones, which leaves the last
    // length of each kind.
    for (size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        const std::string line = output.substr(begin, end - begin);
        const size_t space = line.find(' ');
        const long long length = std::stoll(line.substr(space + 1));
        (line.starts_with("saved ") ? result.saved : result.typed) = length;
    }

    ArchiveFile file(QString::fromStdString(data.string()));
    // Done before loading, so that the answer tells of this kill alone.
    result.midWrite = removeTemporaries(file.path().toStdString());
    ArchiveFile::LoadResult loaded = file.load();
    if (auto outlined = std::get_if<ArchiveFile::Outlined>(&loaded)) {
        // A large file: its outline (from the index, when that is current) must list the chats
        // the whole file holds, which are then checked.
        const QList<ChatThread> listed = outlined->outline.threads;
        std::variant<Archive, QString> whole = outlined->decodeWhole();
        if (auto archive = std::get_if<Archive>(&whole)) {
            // With both ends given, the comparison also fails when one list is longer, so a
            // missing or an extra chat is found as well as a changed order.
            if (!std::equal(listed.cbegin(), listed.cend(), archive->threads.cbegin(),
                            archive->threads.cend(), [](const ChatThread& a, const ChatThread& b) {
                                return a.id == b.id;
                            })) {
                result.problem = "the outline lists other chats than the file holds";
                return result;
            }
            // Puts the whole archive in the outline's place, so the checks below are the same for
            // small and large files.
            loaded = std::move(*archive);
        } else {
            loaded = ArchiveFile::Unreadable{std::get<QString>(whole)};
        }
    }
    if (auto unreadable = std::get_if<ArchiveFile::Unreadable>(&loaded)) {
        result.problem = "the file does not load: " + unreadable->description.toStdString();
        return result;
    }
    if (!std::holds_alternative<Archive>(loaded) || std::get<Archive>(loaded).threads.isEmpty()) {
        result.problem = "the file holds no chats";
        return result;
    }
    const QString draft = std::get<Archive>(loaded).threads[0].draft;
    result.draft = draft.size();
    // With "saved 16" and "typed 20" as the last reports, a draft of 16 to 20 letters is right:
    // the typed length is printed before the save is asked for, so the file may be ahead of
    // "saved" but not of "typed". A typed length still at -1 means that no such line came, and the
    // upper bound is skipped.
    if (draft != QString(draft.size(), QLatin1Char('x')))
        result.problem = "the draft is not one the saver typed";
    else if (result.draft < result.saved)
        result.problem = "a save the saver saw written was lost";
    else if (result.draft > result.typed && result.typed >= 0)
        result.problem = "the draft is longer than any the saver typed";
    return result;
}

}  // namespace zellori::testing
