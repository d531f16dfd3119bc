// The part of voice transcription that hears words: 16 kHz mono samples in, text out. The host
// uses PocketSphinxRecognizer; another recogniser takes its place by implementing this.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace zellori::host {

enum class RecognitionFailure {
    unavailable,  // the recogniser or its model is not installed
    outOfTime,    // the deadline would have passed before an answer
    failed,       // the recogniser broke off on this audio
};

// The words heard, separated by single spaces (empty when none were), or why there are none.
using Recognition = std::variant<std::string, RecognitionFailure>;

class SpeechRecognizer {
public:
    static constexpr int sampleRate = 16'000;

    virtual ~SpeechRecognizer() = default;
    // The words heard in `samples` (one channel at `sampleRate`, signed 16-bit), taken as one
    // utterance. Answers outOfTime instead of answering after `deadline`. Safe to call from
    // several threads at once.
    virtual Recognition recognize(std::span<const std::int16_t> samples,
                                  std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace zellori::host
