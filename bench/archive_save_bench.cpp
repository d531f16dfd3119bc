// What a save of the chat archive costs on the UI thread, for 1,000 chats of 100 messages with
// some page images: the whole-file encode and write, its parts, and the app model's save after a
// draft keystroke, which re-encodes only the changed chat. Also the time to load the archive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <QCoreApplication>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/chats/archive.h"
#include "common/atomic_file.h"

namespace {

using namespace zellori;
using Clock = std::chrono::steady_clock;

double medianMilliseconds(int repetitions, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QString prose(int length, int seed) {
    static const QString words = QStringLiteral(
        "the page lists notes and a search control; open it, read the result, then add a note "
        "with the title and body the user asked for — “quoted” and naïve text included. ");
    QString text;
    text.reserve(length);
    for (int i = 0; text.size() < length; ++i)
        text += words.mid((seed + i * 7) % 40, 40);
    text.truncate(length);
    return text;
}

Archive makeArchive(int chats, int messages) {
    const QString image(60'000, QLatin1Char('A'));  // 60 kB of base64, about a 45 kB PNG
    Archive archive;
    for (int c = 0; c < chats; ++c) {
        ChatThread thread = ChatThread::make(c % 2 ? EngineKind::codex : EngineKind::claude);
        thread.title = prose(40, c);
        for (int m = 0; m < messages; ++m) {
            switch (m % 4) {
                case 0:
                    thread.messages
                        << Message::make(Message::Role::user, thread.engineLabel(), prose(120, m));
                    break;
                case 1:
                case 3:
                    thread.messages << Message::make(Message::Role::assistant, thread.engineLabel(),
                                                     prose(600, m + c));
                    break;
                case 2:
                    thread.messages << Message::make(Message::Role::tool, thread.engineLabel(),
                                                     "zellori\n{\"keys\":\":search q=notes\"}");
                    break;
            }
        }
        if (c % 10 == 0) {
            thread.page = Page{"http://127.0.0.1:8080/notes",
                               prose(2000, c),
                               {{"search", Control::Kind::query, R"({"type":"object"})"},
                                {"add", Control::Kind::mutation, R"({"type":"object"})"}},
                               {{"image/png", image}, {"image/jpeg", image}}};
        }
        archive.threads << thread;
    }
    archive.selection = archive.threads.first().id;
    return archive;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 21;
    const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                            ("zellori-archive-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / "conversations.json";

    const Archive archive = makeArchive(1000, 100);
    std::string bytes = encodeArchive(archive);
    std::printf("archive: %lld chats x %d messages, every 10th with a page of 2 images; %.1f MB\n",
                static_cast<long long>(archive.threads.size()), 100, bytes.size() / 1e6);

    std::printf("\nwhole-file save, as every save would be without the cached threads:\n");
    const double encode = medianMilliseconds(repetitions, [&] { bytes = encodeArchive(archive); });
    const double write = medianMilliseconds(repetitions, [&] {
        int fd = ::open((file.string() + ".plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::perror("write");
        ::close(fd);
    });
    const double atomic =
        medianMilliseconds(repetitions, [&] { writeFileAtomically(file, bytes, 0600); });
    std::printf("  encode all threads          %8.2f ms\n", encode);
    std::printf("  write (no fsync)            %8.2f ms\n", write);
    std::printf("  atomic write with fsync     %8.2f ms\n", atomic);
    std::printf("  encode + atomic write       %8.2f ms\n", encode + atomic);

    std::printf("\napp model (the archive above on disk):\n");
    writeFileAtomically(file, encodeArchive(archive), 0600);
    std::unique_ptr<AppModel> model;
    const auto loadStart = Clock::now();
    model = std::make_unique<AppModel>(QString::fromStdString(directory.string()));
    const double load = std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();
    if (model->storageError()) {
        std::printf("load failed: %s\n", qPrintable(*model->storageError()));
        return 1;
    }
    const double decode = medianMilliseconds(std::max(3, repetitions / 4), [&] {
        auto decoded = decodeArchive(readFile(file));
        if (!std::holds_alternative<Archive>(decoded))
            std::abort();
    });
    std::printf("  load: construction (read, decode, repair, first save)  %8.2f ms\n", load);
    std::printf("  load: read + decode only (median)                      %8.2f ms\n", decode);

    const QUuid id = model->threads()[500].id;
    QString draft;
    const double keystroke = medianMilliseconds(repetitions, [&] {
        draft += QLatin1Char('x');
        model->setDraft(draft, id);
    });
    std::printf("  save after a draft keystroke (median)                  %8.2f ms\n", keystroke);
    std::printf("    of which the atomic write with fsync, as above:      %8.2f ms\n", atomic);

    model.reset();
    std::filesystem::remove_all(directory);
    return 0;
}
