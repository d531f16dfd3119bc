// Runs the transcribe control's taps on the UI thread.
#include "Zellori/ui/transcribe_control.h"

#include <QPointer>

namespace zellori {

// Drives one recorder from taps: a tap while nothing is being recorded starts it, and a tap during
// a recording finishes it and emits the draft joined with the transcript through draftEdited. The
// stored draft changes only through setDraft, so whoever receives that signal has to write the new
// text back. Each tap makes its own cancellation token, and cancel() reaches only the latest one.
TranscribeControl::TranscribeControl(QObject* parent)
    : QObject(parent), recorder_(std::make_unique<ScribeRecorder>()) {
    watch();
}

TranscribeControl::~TranscribeControl() {
    if (operation_)
        operation_->cancel();
}

QString TranscribeControl::appendTranscript(const QString& draft, const QString& transcript) {
    if (transcript.isEmpty())
        return draft;
    if (draft.isEmpty())
        return transcript;
    return draft + QLatin1Char(' ') + transcript;
}

void TranscribeControl::setDraft(const QString& draft) {
    if (draft_ == draft)
        return;
    draft_ = draft;
    emit draftChanged();
}

void TranscribeControl::replaceRecorder(std::unique_ptr<ScribeRecorder> recorder) {
    // The old recorder is cancelled while still owned. The assignment below destroys it along with
    // its connections, so watch() has to run again for the new one.
    cancel();
    recorder_ = std::move(recorder);
    watch();
    emit recordingChanged();
    emit workingChanged();
    emit errorChanged();
}

void TranscribeControl::tap() {
    operation_ = Cancellation::create();
    runTap(operation_);
}

void TranscribeControl::cancel() {
    if (operation_)
        operation_->cancel();
    recorder_->cancel();
}

QCoro::Task<void> TranscribeControl::runTap(CancellationToken operation) {
    QPointer<TranscribeControl> self(this);
    if (!recorder_->recording()) {
        co_await recorder_->start(operation);
        co_return;
    }
    std::optional<QString> transcript = co_await recorder_->finish(operation);
    // The control may be gone after the wait, so self is tested before any member is read. draft_
    // is read only below, which keeps edits made during transcription.
    if (!self || !transcript || operation->isCancelled() || transcript->isEmpty())
        co_return;
    emit draftEdited(appendTranscript(draft_, *transcript));
}

void TranscribeControl::watch() {
    connect(recorder_.get(), &ScribeRecorder::recordingChanged, this,
            &TranscribeControl::recordingChanged);
    connect(recorder_.get(), &ScribeRecorder::workingChanged, this,
            &TranscribeControl::workingChanged);
    connect(recorder_.get(), &ScribeRecorder::errorChanged, this, &TranscribeControl::errorChanged);
}

}  // namespace zellori
