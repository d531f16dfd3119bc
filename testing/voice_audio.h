// Speech for the voice tests, made on the spot by espeak-ng and encoded by ffmpeg, and a sound
// server of the test's own to play it into.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::testing {

// The full path of an installed program found on PATH (child processes are not looked up).
std::string installedProgram(const std::string& name);
// Writes `text` spoken as a WAV file at `path`; false when that fails.
bool speak(const std::string& text, const std::filesystem::path& path);
// Encodes the audio at `from` as AAC in an MPEG-4 audio file at `to` (44,100 Hz, one channel).
bool encodeAac(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `seconds` of silence as a WAV file at `path`.
bool silence(int seconds, const std::filesystem::path& path);

// A PulseAudio server in a runtime directory of its own: a null sink named "speech" and, as the
// default source, a microphone that hears what is played into it. The test process talks to it
// through PULSE_SERVER.
class PulseServer {
public:
    PulseServer();
    bool running() const;
    std::filesystem::path root() const { return directory_.path(); }
    // Plays the WAV file at `path` into the sink and waits until it has been played.
    bool play(const std::filesystem::path& path);

private:
    TemporaryDirectory directory_;
    std::string socket_;
    std::optional<ChildProcess> server_;
};

}  // namespace zellori::testing
