// Time from `send` to the first event of a local turn, whole-process start included: the client
// script, the scripted Claude stand-in and the tool server it attaches (started and initialised
// before the first line). The peer is the same engine running a client script that prints the
// same first line with bash alone, the floor any client has to pay.
//
// Usage: bench_local_turn_latency [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include "Zellori/core/engines/cli_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

QCoro::Task<double> firstEventMilliseconds(zellori::CLIEngine& engine) {
    const auto start = Clock::now();
    zellori::EngineEventStream stream = engine.send(QStringLiteral("hello"));
    auto event = co_await stream.next();
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!event)
        std::fprintf(stderr, "no event: %s\n", qPrintable(stream.error()->description));
    while (co_await stream.next()) {
    }
    co_return elapsed;
}

double medianOf(zellori::CLIEngine& engine, int repetitions) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i)
        times.push_back(QCoro::waitFor(firstEventMilliseconds(engine)));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 20;
    const QString bin = QCoreApplication::applicationDirPath();
    QTemporaryDir work;

    std::ofstream(QDir(work.path()).filePath("scenario.json").toStdString())
        << R"({"steps":[{"say":"hi"}]})";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CLAUDE", bin + "/scripted-claude");
    environment.insert("ZELLORI_SCRIPTED_CLAUDE_SCENARIO",
                       QDir(work.path()).filePath("scenario.json"));
    environment.remove("ZELLORI_DEMO");
    auto scripted = zellori::CLIEngine::create(zellori::EngineKind::claude, QUuid::createUuid(),
                                               bin + "/../libexec/zellori/client",
                                               work.path() + "/data", environment);

    const QString peerClient = work.path() + "/peer";
    QDir().mkpath(peerClient + "/bin");
    std::ofstream(QString(peerClient + "/bin/run-claude.sh").toStdString())
        << "echo "
           "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]"
           "}}'\n";
    auto peer = zellori::CLIEngine::create(zellori::EngineKind::claude, QUuid::createUuid(),
                                           peerClient, work.path() + "/data", environment);

    const double client = medianOf(*scripted, repetitions);
    const double floor = medianOf(*peer, repetitions);
    std::printf("send to first event, median of %d turns:\n", repetitions);
    std::printf("  client script + scripted Claude + zellori-mcp: %.1f ms\n", client);
    std::printf("  peer, client script printing the line itself:  %.1f ms\n", floor);
    std::printf("  ratio: %.2f\n", client / floor);
    return 0;
}
