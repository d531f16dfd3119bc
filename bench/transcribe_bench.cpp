// Word error rate and real-time factor of the chat host's speech recogniser on the five LibriVox
// recordings of pocketsphinx-testdata, against the command-line recogniser the host ran before.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "testing/child_process.h"
#include "zellori_host/chat/pocketsphinx_recognizer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Scores two recognisers on the same recordings. readRecordings pairs each reference text with its
// samples, and main lets both recognisers hear every recording in each repetition, gathering one
// Run per recogniser. figures then reduces the runs of each to error counts, a word error rate and
// a real-time factor. Texts are matched to recordings by index alone, so every run must hold one
// text per recording, in the same order.
struct Recording {
    std::string id;
    std::vector<std::string> reference;
    std::vector<std::int16_t> samples;
    double seconds = 0;
};

// The words of `text` as the word error rate compares them: lower case, with everything but
// letters, digits and apostrophes taken as a space.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::string word;
    for (char c : text) {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char can
        // hold for bytes outside ASCII.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '\'') {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            result.push_back(word);
            word.clear();
        }
    }
    // The last word has no separator after it, so it is added here.
    if (!word.empty())
        result.push_back(word);
    return result;
}

// Substitutions, insertions and deletions that turn `heard` into `reference`.
std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& heard) {
    // Edit distance in a single row: after pass i, row[j] is the least number of errors between
    // the first i reference words and the first j heard. For reference "a b c" and heard "a c" the
    // row goes 0 1 2, 1 0 1, 2 1 1, 3 2 1, so the result is 1. If nothing was heard, the result is
    // the number of reference words.
    std::vector<std::size_t> row(heard.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            // Saved before it is overwritten, because it is the diagonal neighbour of the next
            // column.
            const std::size_t above = row[j];
            // In order: a reference word that was not heard, a heard word that is not in the
            // reference, and a match or substitution.
            row[j] = std::min(
                {above + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// The samples of a 16 kHz mono 16-bit WAV file: its "data" chunk.
std::vector<std::int16_t> readWave(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    std::size_t at = 12;  // "RIFF", size, "WAVE"
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        // The bytes are copied as they lie, so sizes and samples are right on a little-endian
        // host, which matches the WAV format.
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The stated size is capped at the bytes the file really has, so a truncated recording
            // gives the samples that are there. Halving turns bytes into samples and drops an odd
            // last byte.
            const std::size_t length = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<std::int16_t> samples(length);
            std::memcpy(samples.data(), bytes.data() + at + 8, length * 2);
            return samples;
        }
        // Steps over the 8-byte chunk head, the content and the padding byte after an odd size. A
        // 16-byte "fmt " chunk at 12 leads to the next chunk at 36.
        at += 8 + size + (size % 2);
    }
    // An unreadable file or one without a "data" chunk ends here, and main takes the empty result
    // as a missing recording.
    return {};
}

// The recordings named in the folder's "transcription" file, whose lines read
// "<s> the words </s> (recording)".
std::vector<Recording> readRecordings(const fs::path& folder) {
    std::vector<Recording> recordings;
    std::ifstream transcription(folder / "transcription");
    for (std::string line; std::getline(transcription, line);) {
        // Searching from the end finds the recording's name even if the words contain parentheses.
        // Lines without a closed pair are skipped.
        const std::size_t open = line.rfind('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        Recording recording;
        recording.id = line.substr(open + 1, close - open - 1);
        std::string text = line.substr(0, open);
        // The markers must go before the text is split, or words() would turn each of them into a
        // word "s".
        for (const char* marker : {"</s>", "<s>"})
            for (std::size_t at; (at = text.find(marker)) != std::string::npos;)
                text.erase(at, std::strlen(marker));
        recording.reference = words(text);
        recording.samples = readWave(folder / (recording.id + ".wav"));
        recording.seconds =
            double(recording.samples.size()) / zellori::host::SpeechRecognizer::sampleRate;
        recordings.push_back(std::move(recording));
    }
    return recordings;
}

// The outcome of one pass over all recordings by one recogniser; texts[i] belongs to
// recordings[i].
struct Run {
    std::vector<std::string> texts;
    double seconds = 0;  // the time taken for all recordings
};

// The values must not be empty; main ensures this by making at least one repetition.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The rate can exceed 1, since extra heard words count as errors too. A realTime below 1 means
// faster than the speech lasts.
struct Figures {
    std::size_t errors = 0;
    double rate = 0;      // word error rate
    double realTime = 0;  // median time over audio duration
    std::vector<std::size_t> errorsPerRecording;
};

Figures figures(const std::vector<Recording>& recordings, const std::vector<Run>& runs) {
    Figures result;
    std::size_t referenceWords = 0;
    double audio = 0;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        // Only the first run is scored for errors, while the time below is taken from all runs.
        const std::size_t errors = wordErrors(recordings[i].reference, words(runs[0].texts[i]));
        result.errorsPerRecording.push_back(errors);
        result.errors += errors;
        referenceWords += recordings[i].reference.size();
        audio += recordings[i].seconds;
    }
    // Errors are pooled over all recordings, so longer ones weigh more: 1 error in 10 words and 5
    // in 40 give 6/50 = 0.12, not the mean of the two rates, 0.1125.
    result.rate = double(result.errors) / double(referenceWords);
    std::vector<double> times;
    for (const Run& run : runs)
        times.push_back(run.seconds);
    result.realTime = median(times) / audio;
    return result;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path(ZELLORI_LIBRIVOX);
    const std::vector<Recording> recordings = readRecordings(folder);
    // A single recording without samples stops the benchmark, so the figures always cover every
    // recording listed.
    if (recordings.empty() || std::any_of(recordings.begin(), recordings.end(),
                                          [](const Recording& r) { return r.samples.empty(); })) {
        std::fprintf(stderr, "No recordings in %s: install pocketsphinx-testdata.\n",
                     folder.c_str());
        return 1;
    }

    // The host's recogniser: loaded once per process, then each message decoded whole.
    zellori::host::PocketSphinxRecognizer recognizer;
    // Recognising one second of silence first puts the model loading into its own figure, outside
    // the timed runs, and shows early whether recognition works at all. The load time therefore
    // includes decoding that second.
    const std::vector<std::int16_t> silence(zellori::host::SpeechRecognizer::sampleRate, 0);
    const Clock::time_point loadStart = Clock::now();
    if (!std::holds_alternative<std::string>(
            recognizer.recognize(silence, Clock::now() + std::chrono::hours(1)))) {
        std::fprintf(stderr, "The recogniser's model is missing: install pocketsphinx-en-us.\n");
        return 1;
    }
    const double load = secondsSince(loadStart);

    std::vector<Run> library;
    std::vector<Run> commandLine;
    for (int r = 0; r < repetitions; ++r) {
        Run run;
        for (const Recording& recording : recordings) {
            const Clock::time_point start = Clock::now();
            auto heard =
                recognizer.recognize(recording.samples, Clock::now() + std::chrono::hours(1));
            run.seconds += secondsSince(start);
            // A failed recognition counts as an empty text, so all its reference words become
            // errors and the later texts keep their index.
            run.texts.push_back(
                std::holds_alternative<std::string>(heard) ? std::get<std::string>(heard) : "");
        }
        library.push_back(run);

        // The peer: the program the host ran per message, model loading included, as it was.
        Run peer;
        for (const Recording& recording : recordings) {
            const Clock::time_point start = Clock::now();
            // Timing starts before the process does, so its start and model loading are part of
            // the peer's figure for each recording.
            zellori::testing::ChildProcess process(
                {"/usr/bin/env", "pocketsphinx_continuous", "-infile",
                 (folder / (recording.id + ".wav")).string(), "-logfn", "/dev/null"});
            // The output is read before waiting for the exit, so the child cannot block on a full
            // pipe.
            std::string output = process.readRemainingOutput(std::chrono::minutes(5));
            process.wait(std::chrono::minutes(1));
            peer.seconds += secondsSince(start);
            peer.texts.push_back(output);
        }
        commandLine.push_back(peer);
    }

    const Figures ours = figures(recordings, library);
    const Figures theirs = figures(recordings, commandLine);
    double audio = 0;
    std::size_t referenceWords = 0;
    for (const Recording& recording : recordings) {
        audio += recording.seconds;
        referenceWords += recording.reference.size();
    }
    std::printf("%zu recordings, %.1f s of speech, %zu reference words; medians of %d runs\n\n",
                recordings.size(), audio, referenceWords, repetitions);
    std::printf("%-48s %7s %7s\n", "recogniser", "WER", "RTF");
    std::printf("%-48s %6.1f%% %7.3f\n", "PocketSphinxRecognizer (library, whole message)",
                100 * ours.rate, ours.realTime);
    std::printf("%-48s %6.1f%% %7.3f\n", "pocketsphinx_continuous (process per message)",
                100 * theirs.rate, theirs.realTime);
    std::printf("\nthe library's model loading, once per host process: %.2f s\n\n", load);
    std::printf("%-40s %6s %8s %8s\n", "recording", "words", "library", "command");
    for (std::size_t i = 0; i < recordings.size(); ++i)
        std::printf("%-40s %6zu %8zu %8zu\n", recordings[i].id.c_str(),
                    recordings[i].reference.size(), ours.errorsPerRecording[i],
                    theirs.errorsPerRecording[i]);
    std::printf("\nlibrary heard:\n");
    // These are the texts of the first repetition, the ones the library's error counts above were
    // taken from.
    for (const std::string& text : library[0].texts)
        std::printf("  %s\n", text.c_str());
    return 0;
}
