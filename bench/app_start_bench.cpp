// Start of the app to its first frame on the offscreen platform, with the two fresh chats, with
// one chat of many messages selected, with 1,000 chats of 100 messages (a 56 MB archive) and
// with those 1,000 chats and the long chat selected, against the smallest Qt Quick window (the
// peer); and the memory each holds once shown.
// Usage: bench_app_start [repetitions] [messages] [baseline]; a `baseline` app (an earlier build)
// runs each case too, in turn with this build's, so that both meet the same load.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Zellori/core/chats/archive.h"
#include "bench/sample_archive.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace {

using zellori::ChatThread;
using zellori::EngineKind;
using zellori::Message;
using zellori::testing::builtProgram;
using zellori::testing::ChildOptions;
using zellori::testing::ChildProcess;

struct Sample {
    double milliseconds;
    long residentKiB;
};

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Starts the program and waits for its first rendered frame; the memory is read a second later,
// once the window has settled.
Sample firstFrame(const std::string& program, const std::string& dataDirectory,
                  const std::string& home) {
    const std::vector<std::string> command = zellori::testing::withoutRoot({program});
    ChildOptions options;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true"},
                           {"HOME", home},
                           {"XDG_CONFIG_HOME", home + "/config"},
                           {"ZELLORI_DATA_DIR", dataDirectory},
                           {"ZELLORI_SNAPSHOT", std::nullopt}};
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(command, options);
    if (!child.waitForStandardError("Frame rendered", std::chrono::seconds(60))) {
        std::fprintf(stderr, "no frame from %s: %s\n", program.c_str(),
                     child.standardError().c_str());
        std::exit(1);
    }
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return {milliseconds, residentKiB(child.pid())};
}

// Has the disk write out what a run left behind (an app stopped during the save of a large
// archive), so that the next run does not start behind it.
void settleDisk(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// The archive in a folder that the app, run as nobody when this runs as root, can replace.
void writeArchive(const std::filesystem::path& directory, const zellori::Archive& archive) {
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "conversations.json") << zellori::encodeArchive(archive);
    std::filesystem::permissions(directory, std::filesystem::perms::all);
    std::filesystem::permissions(directory / "conversations.json", std::filesystem::perms::all);
}

// One Claude chat of `count` messages: user prompts, Markdown replies, and a tool call every
// tenth message, as a long working session leaves them.
ChatThread longChat(int count) {
    ChatThread thread = ChatThread::make(EngineKind::claude);
    thread.title = QStringLiteral("A long session");
    for (int i = 0; i < count; ++i) {
        if (i % 10 == 9) {
            thread.messages << Message::make(Message::Role::tool, "Claude",
                                             QStringLiteral("mcp__zellori__zellori\n{\"keys\":\":o "
                                                            "zellori://home/\"}"));
        } else if (i % 2 == 0) {
            thread.messages << Message::make(Message::Role::user, "Claude",
                                             QStringLiteral("Question %1: what changed?").arg(i));
        } else {
            thread.messages << Message::make(
                Message::Role::assistant, "Claude",
                QStringLiteral("## Answer %1\n\nThe page lists **three** notes:\n\n- one\n- two\n"
                               "- three\n\n```json\n{\"count\": 3}\n```")
                    .arg(i));
        }
    }
    return thread;
}

// `archive` with `thread` added as its newest chat, selected.
zellori::Archive withSelected(zellori::Archive archive, const ChatThread& thread) {
    archive.threads << thread;
    archive.selection = thread.id;
    return archive;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
    zellori::testing::TemporaryDirectory directory;
    std::filesystem::permissions(directory.path(), std::filesystem::perms::all);
    const ChatThread longThread = longChat(messages);
    const zellori::Archive many = zellori::sampleArchive(1000, 100);
    writeArchive(directory.path() / "long", withSelected({}, longThread));
    writeArchive(directory.path() / "many", many);
    writeArchive(directory.path() / "many-long", withSelected(many, longThread));

    struct Run {
        const char* name;
        std::string program;
        std::vector<double> milliseconds = {};
        std::vector<double> kib = {};
    };
    const std::string app = builtProgram("Zellori").string();
    std::vector<Run> runs = {
        {"peer: smallest Qt Quick window", builtProgram("bench_qml_window_peer").string()},
        {"app: two fresh chats", app},
        {"app: one chat of many messages", app},
        {"app: 1,000 chats of 100 messages", app},
        {"app: 1,000 chats, the long one selected", app},
    };
    std::vector<std::string> prepared = {"", "", "long", "many", "many-long"};
    if (argc > 3) {
        runs.insert(runs.end(), {{"baseline: two fresh chats", argv[3]},
                                 {"baseline: one chat of many messages", argv[3]},
                                 {"baseline: 1,000 chats of 100 messages", argv[3]},
                                 {"baseline: 1,000 chats, the long one selected", argv[3]}});
        prepared.insert(prepared.end(), {"", "long", "many", "many-long"});
    }
    for (int i = 0; i < repetitions; ++i) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // A fresh home and data folder each time, except the prepared archives.
            const auto home = directory.path() / ("home-" + std::to_string(i * 10 + r));
            std::filesystem::create_directories(home);
            std::filesystem::permissions(home, std::filesystem::perms::all);
            const std::string data = prepared[r].empty()
                                         ? (home / "data").string()
                                         : (directory.path() / prepared[r]).string();
            const Sample sample = firstFrame(runs[r].program, data, home.string());
            settleDisk(directory.path());
            runs[r].milliseconds.push_back(sample.milliseconds);
            runs[r].kib.push_back(double(sample.residentKiB));
        }
    }
    std::printf("%d repetitions, the long chat with %d messages; medians\n", repetitions, messages);
    const double peerTime = median(runs[0].milliseconds);
    const double peerMemory = median(runs[0].kib);
    for (const Run& run : runs) {
        const double time = median(run.milliseconds);
        const double memory = median(run.kib);
        std::printf("%-45s first frame %7.1f ms (%.2fx peer)   resident %7.1f MiB (%.2fx peer)\n",
                    run.name, time, time / peerTime, memory / 1024, memory / peerMemory);
    }
}
