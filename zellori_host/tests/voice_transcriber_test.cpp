// The transcriber with the real ffmpeg: it reads the recording it was given and nothing that
// recording names, hears a real recording with the installed recogniser, and answers within its
// budget however long the recording is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/chat/pocketsphinx_recognizer.h"
#include "zellori_host/chat/voice_transcriber.h"

namespace zellori::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zellori::testing::readText;

// Runs ffmpeg with `arguments` to make the file at `path`; false when it cannot.
bool makeAudio(std::vector<std::string> arguments, const fs::path& path) {
    std::vector<std::string> command{"/usr/bin/env", "ffmpeg", "-nostdin", "-loglevel", "error"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(path.string());
    return zellori::testing::ChildProcess(command).wait() == 0 && fs::exists(path);
}

// A second of a tone, in the format the extension of `path` names.
bool makeTone(const fs::path& path) {
    return makeAudio({"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, path);
}

// A LibriVox recording of pocketsphinx-testdata, `loops` more times over, as the app's AAC.
bool makeSpeech(const std::string& name, int loops, const fs::path& path) {
    return makeAudio(
        {"-stream_loop", std::to_string(loops), "-i",
         std::string(ZELLORI_LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-" + name + ".wav",
         "-c:a", "aac", "-ar", "44100", "-ac", "1"},
        path);
}

// Hears "heard" in any audio: for the tests of the conversion alone.
class HeardRecognizer : public SpeechRecognizer {
public:
    Recognition recognize(std::span<const std::int16_t>,
                          std::chrono::steady_clock::time_point) override {
        return std::string("heard");
    }
};

std::string failureText(const std::variant<std::string, TranscriptionFailure>& result) {
    if (auto* failure = std::get_if<TranscriptionFailure>(&result))
        return std::to_string(failure->status) + " " + failure->message;
    return "(transcript) " + std::get<std::string>(result);
}

TEST(VoiceTranscriber, ReadsTheRecordingAndNoFileItNames) {
    zellori::testing::TemporaryDirectory directory;
    const fs::path root = directory.path();
    ASSERT_TRUE(makeTone(root / "recording.m4a"));
    ASSERT_TRUE(makeTone(root / "private.ts"));
    SpeechTools tools;
    tools.recognizer = std::make_shared<HeardRecognizer>();

    // A playlist ffmpeg would follow to another file of this computer when left to probe.
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" +
                                 (root / "private.ts").string() + "\n#EXT-X-ENDLIST\n";
    struct Case {
        const char* upload;
        std::string audio;
        int failure;  // 0: transcribed
    } cases[] = {
        {"the app's recording", readText(root / "recording.m4a"), 0},
        {"a playlist naming another file", playlist, 422},
        {"another file's own format", readText(root / "private.ts"), 422},
    };
    for (const Case& c : cases) {
        auto result = transcribeSpeech(c.audio, tools);
        if (c.failure == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.upload;
            EXPECT_EQ(std::get<std::string>(result), "heard") << c.upload;
        } else {
            ASSERT_TRUE(std::holds_alternative<TranscriptionFailure>(result)) << c.upload;
            EXPECT_EQ(std::get<TranscriptionFailure>(result).status, c.failure) << c.upload;
        }
    }
}

TEST(VoiceTranscriber, HearsARealRecordingWithTheInstalledRecogniser) {
    zellori::testing::TemporaryDirectory directory;
    // "had he married a more amiable woman he might have been made still more respectable than
    // he was"
    ASSERT_TRUE(makeSpeech("0920", 0, directory.path() / "speech.m4a"));
    auto result = transcribeSpeech(readText(directory.path() / "speech.m4a"));
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << failureText(result);
    const std::string& text = std::get<std::string>(result);
    EXPECT_NE(text.find("married a more amiable woman"), std::string::npos) << text;
    EXPECT_NE(text.find("still more respectable"), std::string::npos) << text;
}

TEST(VoiceTranscriber, AnswersWithinItsBudgetHoweverLongTheRecording) {
    zellori::testing::TemporaryDirectory directory;
    const fs::path root = directory.path();
    ASSERT_TRUE(makeSpeech("0880", 0, root / "short.m4a"));
    // About 57 seconds of speech, which takes this recogniser several seconds to hear.
    ASSERT_TRUE(makeSpeech("0870", 7, root / "minute.m4a"));
    ASSERT_TRUE(makeAudio(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "660", "-c:a", "aac", "-b:a", "16k"},
        root / "eleven-minutes.m4a"));
    const std::string tooLong = "504 The recording took too long to transcribe.";
    struct Case {
        const char* recording;
        fs::path file;
        std::chrono::milliseconds budget;
        std::string expected;
    } cases[] = {
        {"a short recording once the budget is spent", root / "short.m4a", 0ms, tooLong},
        {"a minute of speech with a second's budget", root / "minute.m4a", 1s, tooLong},
        {"more than ten minutes with the whole budget", root / "eleven-minutes.m4a",
         SpeechTools().budget,
         "413 The recording is too long to transcribe. Please record at most 10 minutes."},
    };
    for (const Case& c : cases) {
        SpeechTools tools;
        tools.budget = c.budget;
        EXPECT_EQ(failureText(transcribeSpeech(readText(c.file), tools)), c.expected)
            << c.recording;
    }
}

TEST(VoiceTranscriber, SaysWhatToInstallWithoutTheModel) {
    zellori::testing::TemporaryDirectory directory;
    ASSERT_TRUE(makeTone(directory.path() / "recording.m4a"));
    SpeechTools tools;
    tools.recognizer = std::make_shared<PocketSphinxRecognizer>(directory.path() / "model");
    EXPECT_EQ(failureText(transcribeSpeech(readText(directory.path() / "recording.m4a"), tools)),
              "503 This chat host has no speech recogniser. Install ffmpeg and pocketsphinx-en-us "
              "on it to transcribe recordings.");
}

}  // namespace
}  // namespace zellori::host
