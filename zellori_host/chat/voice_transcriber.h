// Transcription on the loopback host: a recording is turned into text by a local speech
// recogniser (pocketsphinx with its English model), after ffmpeg has made it a 16 kHz WAV file.
#pragma once

#include <chrono>
#include <string>
#include <variant>

namespace zellori::host {

struct TranscriptionFailure {
    int status;
    std::string message;
};

struct SpeechTools {
    std::string ffmpeg = "ffmpeg";
    std::string recogniser = "pocketsphinx_continuous";
    // Each program gets this long before it is stopped.
    std::chrono::milliseconds timeLimit{120'000};
};

// The recogniser's text for `audio` (an MPEG-4 audio recording), or why there is none.
std::variant<std::string, TranscriptionFailure> transcribeSpeech(const std::string& audio,
                                                                 const SpeechTools& tools = {});

}  // namespace zellori::host
