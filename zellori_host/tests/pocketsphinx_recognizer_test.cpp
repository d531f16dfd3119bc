// The PocketSphinx recogniser on samples of its own: it keeps its deadline before it starts, and
// says when its model is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "testing/temporary_directory.h"
#include "zellori_host/chat/pocketsphinx_recognizer.h"

namespace zellori::host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PocketSphinxRecognizer, AnswersOutOfTimeOncePastItsDeadlineAndHearsNothingInSilence) {
    PocketSphinxRecognizer recognizer;
    const std::vector<std::int16_t> silence(2 * SpeechRecognizer::sampleRate, 0);
    Recognition late = recognizer.recognize(silence, Clock::now() - 1s);
    ASSERT_TRUE(std::holds_alternative<RecognitionFailure>(late));
    EXPECT_EQ(std::get<RecognitionFailure>(late), RecognitionFailure::outOfTime);

    // The same recogniser, with time to answer.
    Recognition heard = recognizer.recognize(silence, Clock::now() + 60s);
    ASSERT_TRUE(std::holds_alternative<std::string>(heard));
    EXPECT_EQ(std::get<std::string>(heard), "");
}

TEST(PocketSphinxRecognizer, IsUnavailableWithoutItsModel) {
    zellori::testing::TemporaryDirectory directory;
    PocketSphinxRecognizer recognizer(directory.path());
    const std::vector<std::int16_t> silence(SpeechRecognizer::sampleRate, 0);
    Recognition result = recognizer.recognize(silence, Clock::now() + 60s);
    ASSERT_TRUE(std::holds_alternative<RecognitionFailure>(result));
    EXPECT_EQ(std::get<RecognitionFailure>(result), RecognitionFailure::unavailable);
}

}  // namespace
}  // namespace zellori::host
