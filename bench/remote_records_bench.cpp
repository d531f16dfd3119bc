// How fast the remote engine turns a chat host's record stream into events: a loopback server
// streams N provider records as fast as it can, and the engine's events are drained. The peer is
// the same HTTP client reading the same stream and only splitting it into lines, so the ratio
// is what reading records as events costs on top of receiving them.
//
// Usage: bench_remote_records [RECORDS] [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "Zellori/core/engines/remote_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds one body in memory, serves it from a second thread, and has two clients on the main
// thread drain it in turn. Each repetition times drainEngine and then drainLines against the same
// route and turns both times into records per second. The body ends with a "done" line, which the
// peer counts as a line but which is not expected as an event. The server must be bound before the
// origin is formed, and stopped before its thread is joined.
std::string recordStream(int records) {
    const std::string text(200, 'x');
    const std::string record =
        R"({"type":"provider","data":{"type":"assistant","message":{"content":[{"type":"text","text":")" +
        text + R"("}]}}})" + "\n";
    std::string stream;
    stream.reserve(record.size() * records + 32);
    for (int i = 0; i < records; ++i)
        stream += record;
    return stream + "{\"type\":\"done\"}\n";
}

QCoro::Task<int> drainEngine(QUrl origin) {
    // The engine lives in the coroutine's frame, so it outlasts every suspension in the loop
    // below, and each repetition starts with a new engine and id.
    zellori::RemoteEngine engine(zellori::EngineKind::claude, QUuid::createUuid(), origin);
    zellori::EngineEventStream stream = engine.send(QStringLiteral("go"));
    int events = 0;
    while (co_await stream.next())
        ++events;
    if (stream.error())
        std::fprintf(stderr, "turn failed: %s\n", qPrintable(stream.error()->description));
    co_return events;
}

// Receives the same body with the same client and only counts its lines.
int drainLines(QNetworkAccessManager& manager, QUrl url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(request, QByteArray("{}"));
    int lines = 0;
    QByteArray pending;
    // The lambda refers to locals of this function, which is sound because loop.exec() below holds
    // the frame until the reply has finished.
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        pending += reply->readAll();
        qsizetype start = 0;
        // Counts the complete lines and keeps the unfinished tail for the next read: "ab\ncd" adds
        // one line and leaves "cd" in pending.
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1)
            ++lines;
        pending.remove(0, start);
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    return lines;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: index 2 of 4.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int records = argc > 1 ? std::stoi(argv[1]) : 100000;
    const int repetitions = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::string body = recordStream(records);

    httplib::Server server;
    server.Post("/chat/turn", [&](const httplib::Request&, httplib::Response& response) {
        // The provider runs after the handler has returned, so it uses body, which main owns, and
        // neither the request nor the response.
        response.set_chunked_content_provider(
            "application/x-ndjson", [&](std::size_t offset, httplib::DataSink& sink) {
                // Sends at most 64 KiB per call, starting at the offset already reached. With
                // 100,000 records the body is 29,800,016 bytes: 454 full chunks, one of 46,672,
                // then an empty one that ends the response.
                const std::size_t chunk = std::min<std::size_t>(65536, body.size() - offset);
                if (chunk == 0) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, chunk);
            });
    });
    // Binding here rather than in the thread makes the port known before the origin is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const QUrl origin(QStringLiteral("http://127.0.0.1:%1").arg(port));

    std::vector<double> engineRates, peerRates;
    QNetworkAccessManager manager;
    for (int i = 0; i < repetitions; ++i) {
        auto start = Clock::now();
        const int events = QCoro::waitFor(drainEngine(origin));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (events != records)
            std::fprintf(stderr, "engine gave %d events\n", events);
        // Both rates divide by the record count, leaving out the "done" line, so their ratio
        // compares equal work.
        engineRates.push_back(records / seconds);

        start = Clock::now();
        const int lines = drainLines(manager, origin.resolved(QUrl(QStringLiteral("chat/turn"))));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (lines != records + 1)
            std::fprintf(stderr, "peer read %d lines\n", lines);
        peerRates.push_back(records / seconds);
    }
    // Stopping makes listen_after_bind return; without it the join would wait forever, and a
    // thread left unjoined would end the program with std::terminate.
    server.stop();
    serving.join();

    const double engine = median(engineRates);
    const double peer = median(peerRates);
    // The 16 bytes taken off are the "done" line with its newline, which leaves 298 bytes for each
    // record.
    std::printf("records: %d of %zu bytes each, %d repetitions\n", records,
                (body.size() - 16) / records, repetitions);
    std::printf("remote engine (records to events): median %.0f records/s\n", engine);
    std::printf("peer (same client, lines only):    median %.0f records/s\n", peer);
    std::printf("engine / peer: %.2f\n", engine / peer);
    return 0;
}
