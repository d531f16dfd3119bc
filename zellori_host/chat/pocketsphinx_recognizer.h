// Speech recognition with the PocketSphinx library and its US English model: each message is
// decoded as one utterance, in pieces so that the deadline is kept.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "zellori_host/chat/speech_recognizer.h"

namespace zellori::host {

class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    // The model the pocketsphinx-en-us package installs.
    static std::filesystem::path installedModel();

    // `model` holds the acoustic model folder "en-us", the language model "en-us.lm.bin" and the
    // dictionary "cmudict-en-us.dict". The model is loaded by the first recognition that finds
    // it, and kept.
    explicit PocketSphinxRecognizer(std::filesystem::path model = installedModel());
    ~PocketSphinxRecognizer() override;

    Recognition recognize(std::span<const std::int16_t> samples,
                          std::chrono::steady_clock::time_point deadline) override;

private:
    class Decoder;

    std::filesystem::path model_;
    // One recognition at a time: the decoder holds about 100 MB and is not shared between
    // threads, and two decodings would only halve each other's speed on the host's cores.
    std::timed_mutex mutex_;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace zellori::host
