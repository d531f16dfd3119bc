// The transcription request against scripted hosts (each answer the app must read) and against
// zellori-host with its local speech recogniser.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Zellori/core/voice/scribe_transcription.h"
#include "testing/child_process.h"
#include "testing/scripted_relay_host.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "testing/voice_audio.h"

namespace zellori {
namespace {

using testing::finish;
using testing::ScriptedRelayHost;

// Checks the transcription request by its result, a transcript or an EngineError, and by what
// reached the host. A configuration pairs a host's origin with a token provider; transcribe runs
// the request built from it to its end, and failureText turns the result into one string to
// compare. Scripted hosts fix the answer and record requests, so a test can also show that nothing
// was sent. The cancellation test starts its request without waiting, because it must act while
// the answer is held back. The last two tests launch a zellori-host process instead.
const QString credential = QString(64, QLatin1Char('7'));
// Expected when an HTTP answer arrives without an error text the app can show, such as an HTML 502
// or a redirect. A refused connection gives the platform's own text instead.
const QString cannotReach = QStringLiteral(
    "Cannot reach transcription. Check your Internet connection and device pairing.");

ScribeTranscriptionConfiguration configurationFor(const QUrl& origin,
                                                  ChatToken token = credential) {
    ScribeTranscriptionConfiguration configuration;
    configuration.origin = origin;
    configuration.token = [token]() -> QCoro::Task<ChatToken> { co_return token; };
    return configuration;
}

TranscriptionResult transcribe(const ScribeTranscriptionConfiguration& configuration,
                               const QByteArray& audio, CancellationToken cancellation = nullptr) {
    // Runs the asynchronous request to completion. An outcome without a value becomes a
    // cancellation error, so the caller never reads an empty optional and the test goes on to its
    // own checks.
    auto outcome = finish(ScribeTranscription(configuration).transcribe(audio, cancellation));
    EXPECT_FALSE(outcome.failure);
    return outcome.value.value_or(cancellationError());
}

// The prefix keeps a transcript from passing for a failure with the same words, and makes an empty
// transcript visible as the bare prefix.
QString failureText(const TranscriptionResult& result) {
    auto* error = std::get_if<EngineError>(&result);
    return error ? error->description : QStringLiteral("(transcript) ") + std::get<QString>(result);
}

TEST(ScribeTranscription, SendsTheRecordingWithTheCredentialAndReadsTheText) {
    ScriptedRelayHost host;
    host.handle(testing::respond(200, R"({"text":"Hello there"})"));
    // The explicit length keeps the leading zero byte from ending the data: two control bytes,
    // eight letters, 0xff and the literal's own closing zero make 12.
    const QByteArray audio("\x00\x01recorded\xff", 12);

    TranscriptionResult result = transcribe(configurationFor(host.origin()), audio);

    EXPECT_EQ(std::get<QString>(result), QStringLiteral("Hello there"));
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/chat/transcribe");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + credential.toStdString());
    EXPECT_EQ(requests[0].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].body, audio.toStdString());
}

struct Answer {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    QString expected;  // the failure text, or "(transcript) " and the text
};

// A JSON object {"text": "aaa…"} exactly `size` bytes long.
std::string textAnswerOfSize(std::size_t size) {
    // The fixed parts take 9 and 2 bytes, so the row at the cap expects cap - 11 letters. A size
    // below 11 would wrap around in the unsigned subtraction.
    const std::string head = R"({"text":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ScribeTranscription, ReadsEveryKindOfAnswer) {
    const std::size_t cap = ScribeTranscription::maximumResponseBytes;
    // The rows at and over the cap show that the limit is inclusive and that it outranks the
    // status: an oversized 403 gives the size message. An error is shown only when it is a JSON
    // string. An empty text is a valid transcript, an empty body is not.
    const std::vector<Answer> answers = {
        {"403 with an error", 403, R"({"error":"This device is not approved."})",
         "application/json", "This device is not approved."},
        {"502 with HTML", 502, "<html><body>Bad gateway</body></html>", "text/html", cannotReach},
        {"500 with a non-string error", 500, R"({"error":5})", "application/json", cannotReach},
        {"an empty 200", 200, "", "application/json",
         "The transcription could not be read: illegal value."},
        {"200 without text", 200, R"({"text":3})", "application/json",
         "The transcription could not be read: it has no \"text\"."},
        {"200 with an empty text", 200, R"({"text":""})", "application/json", "(transcript) "},
        {"200 at the cap", 200, textAnswerOfSize(cap), "application/json",
         "(transcript) " + QString(cap - 11, QLatin1Char('a'))},
        {"200 over the cap", 200, textAnswerOfSize(cap + 1), "application/json",
         "Transcription response is too large."},
        {"403 over the cap", 403, std::string(cap + 1, ' '), "text/plain",
         "Transcription response is too large."},
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        ScriptedRelayHost host;
        host.handle(testing::respond(answer.status, answer.body, answer.contentType));
        TranscriptionResult result = transcribe(configurationFor(host.origin()), "audio");
        EXPECT_EQ(failureText(result), answer.expected);
    }
}

TEST(ScribeTranscription, ARedirectIsTheAnswerAndNotFollowed) {
    ScriptedRelayHost host;
    // A 307 asks the client to repeat the POST, recording included, at the new address. If it were
    // followed, the second branch would answer with a transcript and the host would count two
    // requests.
    host.handle([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/chat/transcribe") {
            response.status = 307;
            response.set_header("Location", "/elsewhere");
        } else {
            response.set_content(R"({"text":"followed"})", "application/json");
        }
    });
    TranscriptionResult result = transcribe(configurationFor(host.origin()), "audio");
    EXPECT_EQ(failureText(result), cannotReach);
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST(ScribeTranscription, SendsUpToTwentyFiveMebibytesAndRefusesMoreBeforeSending) {
    ScriptedRelayHost host;
    host.handle(testing::respond(200, R"({"text":"long"})"));
    const qsizetype limit = ScribeTranscription::maximumAudioBytes;
    const QString refused =
        QStringLiteral("Recording is empty or too large. Please record a shorter message.");

    // Sizes 0 and limit + 1 lie just outside the accepted range. The host would answer both with
    // 200, so its empty request list shows they were refused locally.
    EXPECT_EQ(failureText(transcribe(configurationFor(host.origin()), QByteArray())), refused);
    EXPECT_EQ(failureText(transcribe(configurationFor(host.origin()), QByteArray(limit + 1, 'x'))),
              refused);
    EXPECT_TRUE(host.requests().empty());

    TranscriptionResult result =
        transcribe(configurationFor(host.origin()), QByteArray(limit, 'x'));
    EXPECT_EQ(failureText(result), "(transcript) long");
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].body.size(), static_cast<std::size_t>(limit));
}

TEST(ScribeTranscription, ACredentialFailureIsTheFailureAndNothingIsSent) {
    ScriptedRelayHost host;
    host.handle(testing::respond(200, R"({"text":"never"})"));
    const EngineError missing = CLIEngineError(QStringLiteral(
        "This device has no saved chat pairing. Restore its existing keyring credential or "
        "complete owner-approved device setup."));
    // The token provider yields an error here instead of a credential, and that error must come
    // back unchanged. A request sent anyway would return the transcript "never".
    TranscriptionResult result = transcribe(configurationFor(host.origin(), missing), "audio");
    EXPECT_EQ(std::get<EngineError>(result), missing);
    EXPECT_TRUE(host.requests().empty());
}

TEST(ScribeTranscription, CancellingStopsWaitingForTheHost) {
    ScriptedRelayHost host;
    std::atomic<bool> release = false;
    host.handle([&](const httplib::Request&, httplib::Response& response) {
        // Holds the answer back until the test lets go, for at most 200 waits of 25 ms, about 5
        // seconds. The flag is atomic because handler and test run on different threads.
        for (int i = 0; i < 200 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        response.set_content(R"({"text":"late"})", "application/json");
    });
    auto cancellation = Cancellation::create();
    testing::Outcome<TranscriptionResult> outcome;
    bool done = false;
    testing::collect(
        ScribeTranscription(configurationFor(host.origin())).transcribe("audio", cancellation),
        &outcome, &done);
    // Cancelling only after the request has reached the host makes sure that a pending answer is
    // interrupted, not a request yet to start.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !host.requests().empty(); }));
    cancellation->cancel();
    // The request must finish before release is set. Had it waited for the answer, the result
    // would be the transcript "late" and not a cancellation.
    ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
    release = true;
    ASSERT_TRUE(outcome.value);
    EXPECT_TRUE(std::get<EngineError>(*outcome.value).isCancellation());
}

TEST(ScribeTranscription, AConnectionRefusedIsThePlatformsError) {
    // A port that was just free: nothing listens there any more.
    QUrl origin;
    {
        ScriptedRelayHost host;
        origin = host.origin();
    }
    TranscriptionResult result = transcribe(configurationFor(origin), "audio");
    ASSERT_TRUE(std::holds_alternative<EngineError>(result));
    EXPECT_EQ(std::get<EngineError>(result).kind, EngineError::Kind::platform);
    EXPECT_EQ(std::get<EngineError>(result).description, QStringLiteral("Connection refused"));
}

// zellori-host on a loopback port, asking for the test's credential.
class TranscribingHost {
public:
    // The token file must be complete before the host starts with its path; the temporary stream
    // closes it at the end of the statement. The origin can be built only once the port file is
    // filled.
    TranscribingHost() {
        std::ofstream(root() / "token") << credential.toStdString() << '\n';
        host_.emplace(std::vector<std::string>{
            zellori::testing::builtProgram("zellori-host").string(), "--port-file",
            (root() / "port").string(), "--data-dir", (root() / "data").string(), "--client-dir",
            (root() / "client").string(), "--token-file", (root() / "token").string()});
        // Polls for up to 400 times 25 ms, 10 seconds, since a started process has not yet written
        // its port.
        for (int i = 0; i < 400 && zellori::testing::readText(root() / "port").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        origin_ =
            QUrl(QStringLiteral("http://127.0.0.1:%1")
                     .arg(QString::fromStdString(testing::readText(root() / "port")).trimmed()));
    }
    std::filesystem::path root() const { return directory_.path(); }
    const QUrl& origin() const { return origin_; }

private:
    // Declared before host_ and so destroyed after it: the directory must exist for as long as the
    // process that was given its paths.
    zellori::testing::TemporaryDirectory directory_;
    std::optional<zellori::testing::ChildProcess> host_;
    QUrl origin_;
};

QByteArray fileBytes(const std::filesystem::path& path) {
    return QByteArray::fromStdString(zellori::testing::readText(path));
}

TEST(ScribeTranscriptionWithZelloriHost, TranscribesSpeechAndSilence) {
    TranscribingHost host;
    // The recording is encoded because the request declares its body as audio/mp4. Each assertion
    // stops the test at the step that failed.
    ASSERT_TRUE(testing::speak("one two three four five", host.root() / "speech.wav"));
    ASSERT_TRUE(testing::encodeAac(host.root() / "speech.wav", host.root() / "speech.m4a"));
    ASSERT_TRUE(testing::silence(2, host.root() / "silence.wav"));
    ASSERT_TRUE(testing::encodeAac(host.root() / "silence.wav", host.root() / "silence.m4a"));

    TranscriptionResult speech =
        transcribe(configurationFor(host.origin()), fileBytes(host.root() / "speech.m4a"));
    ASSERT_TRUE(std::holds_alternative<QString>(speech)) << failureText(speech).toStdString();
    // The small recogniser's words for synthetic speech vary; that it hears words does not.
    EXPECT_FALSE(std::get<QString>(speech).trimmed().isEmpty());

    TranscriptionResult quiet =
        transcribe(configurationFor(host.origin()), fileBytes(host.root() / "silence.m4a"));
    // Silence counts as a success with an empty transcript, not as an error.
    EXPECT_EQ(failureText(quiet), "(transcript) ");
}

TEST(ScribeTranscriptionWithZelloriHost, ShowsTheHostsErrors) {
    TranscribingHost host;
    // This token has the right length but the wrong digits, so the host's own message must come
    // through. The second request carries the right token and fails on its bytes instead.
    EXPECT_EQ(failureText(transcribe(configurationFor(host.origin(), QString(64, QLatin1Char('8'))),
                                     "audio")),
              "This chat host needs its bearer token.");
    EXPECT_EQ(failureText(transcribe(configurationFor(host.origin()), "not audio at all")),
              "The recording could not be read as audio.");
}

}  // namespace
}  // namespace zellori
