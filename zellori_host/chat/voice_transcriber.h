// Transcription on the loopback host: ffmpeg turns a recording into 16 kHz samples, and a speech
// recogniser (PocketSphinx with its English model unless told otherwise) turns them into text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "zellori_host/chat/speech_recognizer.h"

namespace zellori::host {

struct TranscriptionFailure {
    int status;
    std::string message;
};

// The recogniser every transcription of this process shares, loaded on first use.
std::shared_ptr<SpeechRecognizer> installedRecognizer();

struct SpeechTools {
    std::string ffmpeg = "ffmpeg";
    std::shared_ptr<SpeechRecognizer> recognizer = installedRecognizer();
    // The whole transcription, conversion and recognition, answers within this. The app gives
    // up on its request after 120 s; the rest is left for the upload and the answer.
    std::chrono::milliseconds budget{100'000};
};

// The longest speech transcribed: 19.2 MB of samples, which no recogniser here decodes within
// the budget anyway. Longer recordings are refused at once instead of held in memory.
inline constexpr std::chrono::minutes maximumSpeech{10};

// The recogniser's text for `audio` (an MPEG-4 audio recording), or why there is none.
std::variant<std::string, TranscriptionFailure> transcribeSpeech(const std::string& audio,
                                                                 const SpeechTools& tools = {});

}  // namespace zellori::host
