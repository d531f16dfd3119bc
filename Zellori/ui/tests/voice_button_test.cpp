// The transcribe control: the draft rule, and the button through its states on a real audio
// input (a PulseAudio server of the test's own) with a scripted chat host.
#include <cmath>

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QQuickItem>
#include <QSignalSpy>

#include "Zellori/ui/tests/qml_fixture.h"
#include "Zellori/ui/transcribe_control.h"
#include "testing/scripted_relay_host.h"
#include "testing/voice_audio.h"

namespace zellori {
namespace {

using testing::processEventsUntil;
using testing::QmlFixture;

// Checks how a transcript joins the draft, then takes the button through recording, transcription,
// cancelling and a host error. Audio from the test's PulseAudio server goes through ScribeRecorder
// to the scripted HTTP host, and the result returns through the view's draftEdited signal. Each
// test scripts the host's answer, calls create and then drives the control with tap and cancel,
// while the visible state is read from the QML items. Recording and transcription finish on the
// event loop, so tests wait with processEventsUntil.
TEST(TranscribeControl, AppendsATranscriptWithExactlyOneSpace) {
    struct Case {
        QString draft, transcript, expected;
    };
    // One space is added between two non-empty parts whatever the draft ends with, so "Ends with a
    // space " plus "next" has two. If either side is empty no space is added, and an empty
    // transcript leaves the draft as it was.
    const std::vector<Case> cases = {
        {"", "Hello there", "Hello there"},
        {"Note:", "buy milk", "Note: buy milk"},
        {"Ends with a space ", "next", "Ends with a space  next"},
        {"Ends with a line\n", "next", "Ends with a line\n next"},
        {"Unchanged", "", "Unchanged"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranscribeControl::appendTranscript(c.draft, c.transcript), c.expected)
            << c.draft.toStdString() << " + " << c.transcript.toStdString();
    }
}

// The audio server and the host are declared before the view's fixture, so they are up before the
// control exists and are torn down after it. view_ and control_ are borrowed pointers.
class TranscribeButtonTest : public ::testing::Test {
protected:
    // The button, its recorder sending to `host` with a fixed credential.
    void create(const QString& draft) {
        view_ = fixture_.create("TranscribeButton.qml", {{"draft", draft}}, QSize(600, 120));
        ASSERT_TRUE(view_);
        control_ = view_->property("control").value<TranscribeControl*>();
        ASSERT_TRUE(control_);
        ScribeTranscriptionConfiguration configuration;
        configuration.origin = host_.origin();
        // The coroutine lambda captures nothing, so it needs no closure to stay alive while it is
        // suspended.
        configuration.token = []() -> QCoro::Task<ChatToken> {
            co_return QString(64, QLatin1Char('c'));
        };
        // Has to happen before the first tap, so that the recording goes to the scripted host. The
        // callback holds its own copy of the configuration, because it runs long after create has
        // returned.
        control_->replaceRecorder(std::make_unique<ScribeRecorder>([configuration](
                                                                       QByteArray audio,
                                                                       CancellationToken task) {
            return ScribeTranscription(configuration).transcribe(std::move(audio), std::move(task));
        }));
    }
    QQuickItem* item(const QString& name) {
        return qobject_cast<QQuickItem*>(QmlFixture::find(view_, name));
    }
    QString mainText() { return item("transcribe")->property("text").toString(); }
    // Whether the button's label draws `text` in full. A lone "&" in a button's text marks a
    // mnemonic and vanishes from the drawing though not from `text`, so the drawn width tells.
    bool drawsInFull(const QString& text) {
        QQuickItem* label = nullptr;
        for (QQuickItem* part : item("transcribe")->findChildren<QQuickItem*>()) {
            // QQuickText is a private Qt class, so it is recognised by its name and read through
            // its properties.
            if (part->inherits("QQuickText") && part->isVisible())
                label = part;
        }
        if (!label)
            return false;
        const QFontMetricsF metrics(label->property("font").value<QFont>());
        // Compares the drawn width with that of the expected text in the same font. A swallowed
        // "&" would make the label narrower by that character, well over the one pixel allowed.
        return std::abs(label->property("contentWidth").toReal() -
                        metrics.horizontalAdvance(text)) < 1;
    }
    bool cancelShown() { return item("transcribe-cancel")->isVisible(); }
    bool waitForRecording() {
        // False means that recording did not start in time or that the control was already
        // working; callers then print the control's error.
        return processEventsUntil([&] { return control_->recording(); }) && !control_->working();
    }

    testing::PulseServer pulse_;
    testing::ScriptedRelayHost host_;
    QmlFixture fixture_;
    QQuickItem* view_ = nullptr;
    TranscribeControl* control_ = nullptr;
};

TEST_F(TranscribeButtonTest, RecordsThenPutsTheTranscriptIntoTheDraft) {
    host_.handle(testing::respond(200, R"({"text":"buy milk"})"));
    create("Note:");
    // draftEdited is declared in QML and has no C++ member pointer, so the spy needs the string
    // form.
    QSignalSpy edits(view_, SIGNAL(draftEdited(QString)));
    EXPECT_EQ(mainText(), "Transcribe");
    EXPECT_FALSE(cancelShown());
    EXPECT_FALSE(item("transcribe-error")->isVisible());

    control_->tap();
    ASSERT_TRUE(waitForRecording()) << control_->error().toStdString();
    QmlFixture::settle();
    // The property holds the escaped "&&", of which only one "&" is drawn; the next check covers
    // the drawing.
    EXPECT_EQ(mainText(), "Stop && Transcribe");
    EXPECT_TRUE(drawsInFull("Stop & Transcribe"));
    EXPECT_TRUE(item("transcribe")->isEnabled());
    EXPECT_TRUE(cancelShown());

    control_->tap();
    // Checked before any events are processed, so the second tap must change the state at once.
    EXPECT_TRUE(control_->working());
    ASSERT_TRUE(processEventsUntil([&] { return edits.count() > 0; }));

    // The signal carries the whole new draft, not just the transcript.
    EXPECT_EQ(edits.takeFirst().at(0).toString(), "Note: buy milk");
    EXPECT_EQ(host_.requests().size(), 1u);
    QmlFixture::settle();
    EXPECT_EQ(mainText(), "Transcribe");
    EXPECT_FALSE(cancelShown());
}

TEST_F(TranscribeButtonTest, CancelDuringTranscriptionLeavesTheDraftAndNoFile) {
    // Atomic because the host answers on a thread of its own while the test sets the flag.
    std::atomic<bool> release = false;
    host_.handle([&](const httplib::Request&, httplib::Response& response) {
        // Holds the answer back until the test releases it, for at most 400 × 25 ms = 10 seconds,
        // so a test that ends early does not leave the host waiting forever.
        for (int i = 0; i < 400 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        response.set_content(R"({"text":"too late"})", "application/json");
    });
    create("Draft");
    QSignalSpy edits(view_, SIGNAL(draftEdited(QString)));
    control_->tap();
    ASSERT_TRUE(waitForRecording()) << control_->error().toStdString();
    // Copied while the recording exists, so that its removal can be checked at the end.
    const QString file = *control_->recorder().file();
    control_->tap();
    // Waiting for the request to arrive ensures that the cancel hits the transcription and not the
    // recording.
    ASSERT_TRUE(processEventsUntil([&] { return !host_.requests().empty(); }));
    QmlFixture::settle();
    EXPECT_EQ(mainText(), "Transcribing…");
    EXPECT_FALSE(item("transcribe")->isEnabled());
    EXPECT_TRUE(cancelShown());

    // Cancel has to come before the release. The other way round, "too late" might arrive first
    // and become a valid edit.
    control_->cancel();
    release = true;
    ASSERT_TRUE(processEventsUntil([&] { return !control_->working(); }));
    QmlFixture::settle();

    // The late answer is dropped, and cancelling leaves no error behind.
    EXPECT_EQ(edits.count(), 0);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(control_->error(), QString());
    EXPECT_FALSE(item("transcribe-error")->isVisible());
    EXPECT_EQ(mainText(), "Transcribe");
}

TEST_F(TranscribeButtonTest, AHostErrorIsShownUnderTheButton) {
    // The body is HTML and not the expected JSON. The user sees a fixed sentence instead of any
    // part of it.
    host_.handle(testing::respond(502, "<html>Bad gateway</html>", "text/html"));
    create("");
    control_->tap();
    ASSERT_TRUE(waitForRecording()) << control_->error().toStdString();
    control_->tap();
    ASSERT_TRUE(processEventsUntil([&] { return !control_->working(); }));
    QmlFixture::settle();

    QQuickItem* error = item("transcribe-error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->property("text").toString(),
              "Cannot reach transcription. Check your Internet connection and device pairing.");
    EXPECT_TRUE(error->property("selectByMouse").toBool());
}

}  // namespace
}  // namespace zellori
