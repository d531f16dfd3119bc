// The recorder on a real audio input: a PulseAudio server of the test's own with a null sink,
// whose monitor is the only microphone, fed with speech from espeak-ng.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "Zellori/core/voice/scribe_recorder.h"
#include "testing/child_process.h"
#include "testing/scripted_relay_host.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "testing/voice_audio.h"

namespace zellori {
namespace {

using testing::ChildProcess;
using testing::processEventsUntil;
using testing::PulseServer;

// Stands in for the chat host's transcription and keeps what it was sent.
struct ScriptedTranscription {
    QByteArray audio;
    int calls = 0;
    // The answer to each call unless a test puts an error or another text here first.
    TranscriptionResult answer = QStringLiteral("one two three");

    // The function keeps a pointer to this object, which must therefore outlive the recorder that
    // holds the function.
    ScribeRecorder::Transcribe function() {
        return [this](QByteArray audio, CancellationToken) -> QCoro::Task<TranscriptionResult> {
            // The parameter hides the member of the same name, hence `this->`.
            this->audio = std::move(audio);
            ++calls;
            co_return answer;
        };
    }
};

// What ffprobe reads from the audio: "codec,sample rate,channels".
std::string streamOf(const QByteArray& audio, const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / "probe.m4a";
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(audio) != audio.size())
        return "(not written)";
    // Closing writes out what is still buffered, so ffprobe sees the whole file.
    file.close();
    // Without section names the output is plain values: a line such as "aac,44100,1" for the
    // stream, and the container's names for the format.
    ChildProcess probe({testing::installedProgram("ffprobe"), "-v", "error", "-show_entries",
                        "stream=codec_name,sample_rate,channels", "-show_entries",
                        "format=format_name", "-of", "csv=p=0", path.string()});
    probe.closeInput();
    std::string output = probe.readRemainingOutput();
    probe.wait();
    return output;
}

// The returned task is dropped, but the coroutine runs on in the event loop. `working` falls after
// success and failure alike, so `recording` decides which it was.
bool startRecording(ScribeRecorder& recorder) {
    recorder.start();
    return processEventsUntil([&] { return !recorder.working(); }) && recorder.recording();
}

class ScribeRecorderTest : public ::testing::Test {
protected:
    // The order of these members matters: the sound server is there before the recorder looks for
    // an input, and the recorder is destroyed first, while the server and the scripted answer it
    // points to still exist.
    PulseServer pulse;
    ScriptedTranscription transcription;
    ScribeRecorder recorder{transcription.function()};
};

TEST_F(ScribeRecorderTest, RecordsSpeechAsPrivateAacAndReturnsTheTranscript) {
    ASSERT_TRUE(pulse.running());
    // The speech is synthesised before the recording starts, so that only playing it falls within
    // the recording.
    ASSERT_TRUE(testing::speak("one two three four five", pulse.root() / "speech.wav"));

    ASSERT_TRUE(startRecording(recorder)) << recorder.error().toStdString();
    ASSERT_TRUE(recorder.file());
    // A copy, because finish resets the recorder's own path and the deletion is checked
    // afterwards.
    const QString path = *recorder.file();
    const QFileInfo info(path);
    EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"
                                                  "\\.m4a$"))
                    .match(info.fileName())
                    .hasMatch())
        << info.fileName().toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    // The mask drops the file type and keeps the permission and special bits, so any bit beyond
    // the owner's read and write fails the test.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Played while the recorder runs: the sink's monitor is its microphone, so this is what ends
    // up in the file.
    ASSERT_TRUE(pulse.play(pulse.root() / "speech.wav"));
    testing::Outcome<std::optional<QString>> outcome = testing::finish(recorder.finish());

    // Two optionals are nested: the outer one holds the result of the finished coroutine, the
    // inner one the transcript, if there is one.
    ASSERT_TRUE(outcome.value);
    // This is the scripted answer, not recognised speech: five words were spoken and three come
    // back.
    EXPECT_EQ(*outcome.value, QStringLiteral("one two three"));
    EXPECT_EQ(transcription.calls, 1);
    // Qt 6.4's GStreamer recorder keeps the source's channel layout whatever it is asked for;
    // codec, rate and container are as asked.
    const std::string stream = streamOf(transcription.audio, pulse.root());
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // channel count open.
    EXPECT_EQ(stream.rfind("aac,44100,", 0), 0u) << stream;
    EXPECT_NE(stream.find("mov,mp4,m4a"), std::string::npos) << stream;
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(recorder.file());
    EXPECT_FALSE(recorder.recording());
    EXPECT_FALSE(recorder.working());
    EXPECT_EQ(recorder.error(), QString());
}

TEST_F(ScribeRecorderTest, AFailedTranscriptionShowsItsTextAndDeletesTheRecording) {
    transcription.answer = CLIEngineError(QStringLiteral("This device is not approved."));
    ASSERT_TRUE(startRecording(recorder)) << recorder.error().toStdString();
    const QString path = *recorder.file();

    testing::Outcome<std::optional<QString>> outcome = testing::finish(recorder.finish());

    ASSERT_TRUE(outcome.value);
    EXPECT_FALSE(*outcome.value);
    // finish ends by calling cancel, which deletes the file but keeps the error; both effects are
    // checked here.
    EXPECT_EQ(recorder.error(), QStringLiteral("This device is not approved."));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(recorder.working());
}

TEST_F(ScribeRecorderTest, CancelDuringTranscriptionDropsTheLateAnswerAndTheFile) {
    // The real request, to a host that answers only when the test lets it.
    testing::ScriptedRelayHost host;
    // Atomic because the handler runs on one of the server's threads while the test sets it on its
    // own.
    std::atomic<bool> release = false;
    host.handle([&](const httplib::Request&, httplib::Response& response) {
        // At most 400 waits of 25 ms, so the handler gives up after about ten seconds and a test
        // that failed early does not hang on it.
        for (int i = 0; i < 400 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        response.set_content(R"({"text":"too late"})", "application/json");
    });
    ScribeTranscriptionConfiguration configuration;
    configuration.origin = host.origin();
    configuration.token = []() -> QCoro::Task<ChatToken> {
        // The handler does not look at the credential, so any text will do.
        co_return QString(64, QLatin1Char('a'));
    };
    ScribeRecorder hosted([configuration](QByteArray audio, CancellationToken task) {
        return ScribeTranscription(configuration).transcribe(std::move(audio), std::move(task));
    });
    ASSERT_TRUE(startRecording(hosted)) << hosted.error().toStdString();
    const QString path = *hosted.file();

    auto operation = Cancellation::create();
    testing::Outcome<std::optional<QString>> outcome;
    bool done = false;
    testing::collect(hosted.finish(operation), &outcome, &done);
    // Waits until the host has the request, so that the cancellation meets a running transfer and
    // not one still to be sent.
    ASSERT_TRUE(processEventsUntil([&] { return !host.requests().empty(); }));
    EXPECT_TRUE(hosted.working());
    // The token ends the request itself; the recorder's own cancel then renews the generation and
    // deletes the file.
    operation->cancel();
    hosted.cancel();
    // Checked before the host may answer and before events run again: the deletion happens inside
    // cancel, not when the coroutine ends.
    EXPECT_FALSE(QFile::exists(path));
    release = true;
    ASSERT_TRUE(processEventsUntil([&] { return done; }));

    ASSERT_TRUE(outcome.value);
    EXPECT_FALSE(*outcome.value);
    // Neither the cancellation nor the late answer may appear as an error.
    EXPECT_EQ(hosted.error(), QString());
    EXPECT_FALSE(hosted.working());
    EXPECT_FALSE(hosted.recording());
}

TEST_F(ScribeRecorderTest, CancelWhileAskingForAccessLeavesNothingBehind) {
    recorder.start();
    EXPECT_TRUE(recorder.working());
    // A second start while the first waits is ignored.
    const QUuid generation = recorder.generation();
    recorder.start();
    EXPECT_EQ(recorder.generation(), generation);
    // The first start is still suspended in its access check, so there is no recorder or file yet,
    // only a generation to replace.
    recorder.cancel();

    // cancel does not clear `working`; the suspended start does so when it resumes and finds
    // itself abandoned.
    ASSERT_TRUE(processEventsUntil([&] { return !recorder.working(); }));
    EXPECT_FALSE(recorder.recording());
    EXPECT_FALSE(recorder.file());
    EXPECT_EQ(recorder.error(), QString());
}

TEST_F(ScribeRecorderTest, FinishingWithoutARecordingGivesNothing) {
    // finish returns at its first test, before it touches the error or calls the transcription.
    testing::Outcome<std::optional<QString>> outcome = testing::finish(recorder.finish());
    ASSERT_TRUE(outcome.value);
    EXPECT_FALSE(*outcome.value);
    EXPECT_EQ(transcription.calls, 0);
    EXPECT_EQ(recorder.error(), QString());
}

// Without any audio input there is nothing to grant: this process never sees a sound server.
TEST(ScribeRecorderWithoutMicrophone, RefusesWithTheSettingsMessage) {
    testing::TemporaryDirectory nowhere;
    // Names a socket that does not exist in the fresh folder. It is set before the recorder first
    // asks Qt for audio inputs.
    qputenv("PULSE_SERVER",
            QByteArray::fromStdString("unix:" + (nowhere.path() / "none").string()));
    ScriptedTranscription transcription;
    ScribeRecorder recorder(transcription.function());

    recorder.start();
    ASSERT_TRUE(processEventsUntil([&] { return !recorder.working(); }));

    EXPECT_EQ(recorder.error(), QStringLiteral("Allow microphone access in your sound settings."));
    EXPECT_FALSE(recorder.recording());
    // The refusal comes before a path is chosen, so there is no file to clean up.
    EXPECT_FALSE(recorder.file());
}

}  // namespace
}  // namespace zellori
