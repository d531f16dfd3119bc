// The transcriber's ffmpeg step with the real ffmpeg: it reads the recording it was given and
// nothing that recording names. A stand-in recogniser answers for any audio it gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/chat/voice_transcriber.h"

namespace zellori::host {
namespace {

namespace fs = std::filesystem;
using zellori::testing::readText;

// Makes a second of a tone at `path` in the format its extension names; false when it cannot.
bool makeTone(const fs::path& path) {
    zellori::testing::ChildProcess ffmpeg({"/usr/bin/env", "ffmpeg", "-nostdin", "-loglevel",
                                           "error", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=1", path.string()});
    return ffmpeg.wait() == 0 && fs::exists(path);
}

TEST(VoiceTranscriber, ReadsTheRecordingAndNoFileItNames) {
    zellori::testing::TemporaryDirectory directory;
    const fs::path root = directory.path();
    ASSERT_TRUE(makeTone(root / "recording.m4a"));
    ASSERT_TRUE(makeTone(root / "private.ts"));
    zellori::testing::writeExecutable(root / "recogniser", "#!/bin/sh\necho heard\n");
    SpeechTools tools;
    tools.recogniser = (root / "recogniser").string();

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

}  // namespace
}  // namespace zellori::host
