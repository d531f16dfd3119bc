// Drives the PocketSphinx decoder over a whole message: the front end makes the message's
// cepstra, the decoder searches them a second of speech at a time, and ends the utterance with
// its closing passes (the flat-lexicon search and the best path over the word lattice).
#include "zellori_host/chat/pocketsphinx_recognizer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

namespace zellori::host {
namespace {

using Clock = std::chrono::steady_clock;

// A second of speech: the deadline is looked at this often while the decoder searches.
constexpr int framesPerPiece = 100;

}  // namespace

class PocketSphinxRecognizer::Decoder {
public:
    // The decoder for `model`, or null when the model is missing or the library refuses it.
    static std::unique_ptr<Decoder> load(const std::filesystem::path& model) {
        const std::filesystem::path acoustic = model / "en-us";
        const std::filesystem::path language = model / "en-us.lm.bin";
        const std::filesystem::path dictionary = model / "cmudict-en-us.dict";
        std::error_code error;
        if (!std::filesystem::is_directory(acoustic, error) ||
            !std::filesystem::is_regular_file(language, error) ||
            !std::filesystem::is_regular_file(dictionary, error))
            return nullptr;
        // The library logs every setting and every utterance; the host's log is not the place.
        err_set_logfp(nullptr);
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-lm",
                                       language.c_str(), "-dict", dictionary.c_str(), nullptr);
        if (!config)
            return nullptr;
        ps_decoder_t* decoder = ps_init(config);
        if (!decoder) {
            cmd_ln_free_r(config);
            return nullptr;
        }
        return std::unique_ptr<Decoder>(new Decoder(config, decoder));
    }

    ~Decoder() {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
    }

    Recognition decode(std::span<const std::int16_t> samples, Clock::time_point deadline) {
        // Each message is heard on its own: the front end's estimate of the background noise
        // starts afresh rather than carry over from the message before.
        if (ps_start_stream(decoder_) < 0)
            return RecognitionFailure::failed;
        std::vector<mfcc_t> storage;
        std::vector<mfcc_t*> frames;
        if (!computeCepstra(samples, storage, frames))
            return RecognitionFailure::failed;
        if (normalizesWholeUtterance_ && !frames.empty())
            cmn(features_->cmn_struct, frames.data(), features_->varnorm,
                static_cast<int32>(frames.size()));

        if (Clock::now() >= deadline)
            return RecognitionFailure::outOfTime;
        if (ps_start_utt(decoder_) < 0)
            return RecognitionFailure::failed;
        const Clock::time_point searchStart = Clock::now();
        const int count = static_cast<int>(frames.size());
        for (int first = 0; first < count; first += framesPerPiece) {
            // The closing passes take a fifth to a third of the first pass's time on this
            // model; half is kept for them, so that they end before the deadline. Stopping here
            // runs them too, on the frames searched so far.
            const Clock::time_point now = Clock::now();
            if (now + (now - searchStart) / 2 >= deadline) {
                ps_end_utt(decoder_);
                return RecognitionFailure::outOfTime;
            }
            if (ps_process_cep(decoder_, frames.data() + first,
                               std::min(framesPerPiece, count - first), FALSE, FALSE) < 0) {
                ps_end_utt(decoder_);
                return RecognitionFailure::failed;
            }
        }
        if (ps_end_utt(decoder_) < 0)
            return RecognitionFailure::failed;
        int32 score = 0;
        const char* words = ps_get_hyp(decoder_, &score);
        return std::string(words ? words : "");
    }

private:
    Decoder(cmd_ln_t* config, ps_decoder_t* decoder)
        : config_(config),
          decoder_(decoder),
          frontEnd_(ps_get_fe(decoder)),
          features_(ps_get_feat(decoder)),
          normalizesWholeUtterance_(features_->cmn == CMN_BATCH) {
        // The model is trained with each utterance's cepstra less their mean over the whole
        // utterance. The library computes that mean only when it is handed the whole utterance
        // in one call, which then searches it to the end without a pause to look at the clock;
        // handed pieces, it guesses the mean as it goes, and hears more words wrong. So the
        // decoder computes the mean itself, over the whole message, and the library's own
        // normalisation stays off.
        if (normalizesWholeUtterance_)
            features_->cmn = CMN_NONE;
    }

    // The message's cepstra, one frame of fe_get_output_size values per row; false when the
    // front end fails.
    bool computeCepstra(std::span<const std::int16_t> samples, std::vector<mfcc_t>& storage,
                        std::vector<mfcc_t*>& frames) {
        size_t remaining = samples.size();
        int32 count = 0;
        if (fe_process_frames(frontEnd_, nullptr, &remaining, nullptr, &count, nullptr) < 0)
            return false;
        // One more row for what the front end still holds at the end.
        const std::size_t width = static_cast<std::size_t>(fe_get_output_size(frontEnd_));
        storage.assign((static_cast<std::size_t>(count) + 1) * width, 0);
        frames.resize(static_cast<std::size_t>(count) + 1);
        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i] = storage.data() + i * width;

        const int16* next = samples.data();
        remaining = samples.size();
        int32 made = count;
        if (fe_start_utt(frontEnd_) < 0 ||
            fe_process_frames(frontEnd_, &next, &remaining, frames.data(), &made, nullptr) < 0)
            return false;
        int32 last = 0;
        if (fe_end_utt(frontEnd_, frames[static_cast<std::size_t>(made)], &last) < 0)
            return false;
        frames.resize(static_cast<std::size_t>(made + last));
        return true;
    }

    cmd_ln_t* config_;
    ps_decoder_t* decoder_;
    fe_t* frontEnd_;
    feat_t* features_;
    bool normalizesWholeUtterance_;
};

std::filesystem::path PocketSphinxRecognizer::installedModel() {
    return ZELLORI_POCKETSPHINX_MODEL;
}

PocketSphinxRecognizer::PocketSphinxRecognizer(std::filesystem::path model)
    : model_(std::move(model)) {}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

Recognition PocketSphinxRecognizer::recognize(std::span<const std::int16_t> samples,
                                              Clock::time_point deadline) {
    std::unique_lock lock(mutex_, deadline);
    if (!lock.owns_lock())
        return RecognitionFailure::outOfTime;
    if (!decoder_)
        decoder_ = Decoder::load(model_);
    if (!decoder_)
        return RecognitionFailure::unavailable;
    return decoder_->decode(samples, deadline);
}

}  // namespace zellori::host
