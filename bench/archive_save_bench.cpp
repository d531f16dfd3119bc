// What saving and loading the chat archive cost, for 1,000 chats of 100 messages with some page
// images: the whole-file encode and write, its parts, the load and what dominates it, and the UI
// thread's share of the app model's save after a draft keystroke; then a soak of kills of a
// process that saves, each of which must leave a file that loads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>
#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/chats/archive.h"
#include "Zellori/core/chats/tests/archive_saver_kill.h"
#include "bench/sample_archive.h"
#include "common/atomic_file.h"
#include "common/mapped_file.h"

namespace {

using namespace zellori;
using Clock = std::chrono::steady_clock;

// Runs `work` `repetitions` times and returns the middle one of the sorted times: 21 runs give
// index 10, and an even number such as 4 gives index 2, the upper of the two in the middle. There
// must be at least one run, since an empty vector has no middle; the callers pass 1 or more.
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

// All three in milliseconds; spreadOf fills them by position, so their order matters.
struct Spread {
    double median;
    double p99;
    double max;
};

// Takes the times by value, because it sorts them and the caller's vector keeps its order. Needs
// at least one time.
Spread spreadOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    // The index is a whole-number division: 500 times give 495, which leaves four longer ones
    // above it. With 100 times or fewer it lands on the last index, so the 99th percentile is then
    // the same as the longest.
    const size_t p99 = std::min(times.size() - 1, times.size() * 99 / 100);
    return {times[times.size() / 2], times[p99], times.back()};
}

// The clock of the calling thread alone: work handed to another thread, such as the model's
// writer, does not show in it.
double threadCPUMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds both become milliseconds: 1 s and 500,000 ns give 1000.5.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The time each run of `work` took, on the clock and in this thread's CPU time: on a machine
// that others share, the clock also counts the moments the thread waited for a core.
std::pair<Spread, Spread> spreadsMilliseconds(int repetitions, const std::function<void()>& work) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = Clock::now();
        // The CPU clock is read inside the span of the wall clock, so the cost of reading it falls
        // on the wall time.
        const double cpuStart = threadCPUMilliseconds();
        work();
        cpu.push_back(threadCPUMilliseconds() - cpuStart);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // The two lists are sorted apart from each other, so the median on the clock and the median in
    // CPU time can come from different runs.
    return {spreadOf(wall), spreadOf(cpu)};
}

// Kills the saver `kills` times at random moments on an archive of 100 such chats and counts
// what the kills left.
void killSoak(int kills, const std::filesystem::path& directory) {
    // A folder of its own, so the small archive of the soak does not replace the large one beside
    // it.
    const std::filesystem::path data = directory / "soak";
    std::filesystem::create_directories(data);
    // The saver finds a complete archive before the first kill, so even a kill that comes before
    // any save has a file to leave behind.
    writeFileAtomically(data / "conversations.json", encodeArchive(sampleArchive(100, 100)), 0600);
    // A fixed seed: with the same library, each run of the bench draws the same pauses.
    std::mt19937 random(20261214);
    // Microseconds, both ends included: 1 ms to 40 ms.
    std::uniform_int_distribution<int> pause(1000, 40000);
    int midWrite = 0;
    int problems = 0;
    long long longest = 0;
    for (int i = 0; i < kills; ++i) {
        // All rounds share `data`, so a round starts from the file that the previous kill left.
        const testing::SaverKill kill =
            testing::killArchiveSaver(data, std::chrono::microseconds(pause(random)));
        midWrite += kill.midWrite ? 1 : 0;
        longest = std::max(longest, kill.draft);
        // An empty text means that the kill left nothing to complain about. A problem is printed
        // with its round and counted, and the soak goes on.
        if (!kill.problem.empty()) {
            ++problems;
            std::printf("  kill %d: %s (file %lld, saved %lld, typed %lld)\n", i,
                        kill.problem.c_str(), kill.draft, kill.saved, kill.typed);
        }
    }
    std::printf(
        "  %d kills, %d during a write of the writer thread, %d with a problem; the "
        "draft grew to %lld letters\n",
        kills, midWrite, problems, longest);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const int kills = argc > 2 ? std::max(0, std::atoi(argv[2])) : 200;
    const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                            ("zellori-archive-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / "conversations.json";

    const Archive archive = sampleArchive(1000, 100);
    std::string bytes = encodeArchive(archive);
    std::printf("archive: %lld chats x %d messages, every 10th with a page of 2 images; %.1f MB\n",
                static_cast<long long>(archive.threads.size()), 100, bytes.size() / 1e6);

    std::printf("\nwhole-file save (the writer thread's share of the first save):\n");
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

    std::printf("\nload (the archive above on disk):\n");
    // One chat listed as running, as an app that crashed during a reply leaves it: the load notes
    // the interruption and saves the repair (a file with nothing to repair is left as it is).
    Archive interrupted = archive;
    interrupted.runningThreadIds = QList<QUuid>{archive.threads.first().id};
    writeFileAtomically(file, encodeArchive(interrupted), 0600);
    const int loads = std::max(3, repetitions / 4);
    // Mapped and read in as the app does for a whole decode, with the parser's padding after it.
    const double read =
        medianMilliseconds(loads, [&] { MappedFile(file, archiveDecodePadding).populate(); });
    bytes = readFile(file);
    const MappedFile mapped(file, archiveDecodePadding);
    const double parseOnly = medianMilliseconds(loads, [&] {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(mapped.bytes().data(), mapped.bytes().size(), false).get(root) !=
            simdjson::SUCCESS)
            std::abort();
    });
    const double documentParse = medianMilliseconds(1, [&] {
        if (nlohmann::json::parse(bytes).is_discarded())
            std::abort();
    });
    const double decode = medianMilliseconds(loads, [&] {
        if (!std::holds_alternative<Archive>(decodeArchive(mapped.bytes(), archiveDecodePadding)))
            std::abort();
    });
    std::unique_ptr<AppModel> model;
    const auto loadStart = Clock::now();
    model = std::make_unique<AppModel>(QString::fromStdString(directory.string()));
    const double load = std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();
    const double repair = medianMilliseconds(1, [&] { model->waitForSaves(); });
    if (model->storageError()) {
        std::printf("load failed: %s\n", qPrintable(*model->storageError()));
        return 1;
    }
    std::printf("  map the file and read it in (median)                   %8.2f ms\n", read);
    std::printf("  decode: parse and build the chats (median)             %8.2f ms\n", decode);
    std::printf("    of which simdjson's parse alone (median)             %8.2f ms\n", parseOnly);
    std::printf("    for comparison, nlohmann::json::parse alone (once)   %8.2f ms\n",
                documentParse);
    std::printf("  map + decode                                           %8.2f ms\n",
                read + decode);
    std::printf("  model construction (map, decode, repair handed over)   %8.2f ms (once)\n", load);
    std::printf("  the repair save on the writer thread, after that       %8.2f ms (once)\n",
                repair);

    const int keystrokes = std::max(repetitions, 500);
    std::printf("\nsave after a draft keystroke in chat 500 (%d keystrokes), UI thread:\n",
                keystrokes);
    const QUuid id = model->threads()[500].id;
    QString draft;
    const auto [keystroke, keystrokeCPU] = spreadsMilliseconds(keystrokes, [&] {
        draft += QLatin1Char('x');
        model->setDraft(draft, id);
    });
    std::printf("  clock:      median %.3f ms, 99th percentile %.3f ms, longest %.3f ms\n",
                keystroke.median, keystroke.p99, keystroke.max);
    std::printf("  CPU time:   median %.3f ms, 99th percentile %.3f ms, longest %.3f ms\n",
                keystrokeCPU.median, keystrokeCPU.p99, keystrokeCPU.max);
    const double onDisk = medianMilliseconds(repetitions, [&] {
        draft += QLatin1Char('x');
        model->setDraft(draft, id);
        model->waitForSaves();
    });
    std::printf("  until it is on disk (waiting for the writer): median %.2f ms\n", onDisk);
    model.reset();

    if (kills > 0) {
        std::printf(
            "\nkill soak: the archive saver on 100 such chats, SIGKILL 1-40 ms after its "
            "first save:\n");
        killSoak(kills, directory);
    }
    std::filesystem::remove_all(directory);
    return 0;
}
