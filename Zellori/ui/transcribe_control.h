// The transcribe control's C++ side: it owns the control's recorder, runs a tap as one task and
// hands the transcript back as the new draft. Its QML face is TranscribeButton.qml.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/voice/scribe_recorder.h"

namespace zellori {

class TranscribeControl : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged FINAL)
    Q_PROPERTY(bool working READ working NOTIFY workingChanged FINAL)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged FINAL)
    // The composer's draft, bound from QML; a transcript is appended to its value at that time.
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged FINAL)

public:
    explicit TranscribeControl(QObject* parent = nullptr);
    ~TranscribeControl() override;

    // `draft` with `transcript` appended after one added space when the draft is not empty, even
    // one that already ends with white space; an empty transcript changes nothing.
    static QString appendTranscript(const QString& draft, const QString& transcript);

    bool recording() const { return recorder_->recording(); }
    bool working() const { return recorder_->working(); }
    QString error() const { return recorder_->error(); }
    QString draft() const { return draft_; }
    void setDraft(const QString& draft);
    ScribeRecorder& recorder() { return *recorder_; }
    // Puts another recorder in place of the control's own (tests point it at their own host).
    void replaceRecorder(std::unique_ptr<ScribeRecorder> recorder);

    // The main button: finishes and transcribes a recording, or starts one.
    Q_INVOKABLE void tap();
    // The "Cancel" button: abandons the last tap's task and the recording.
    Q_INVOKABLE void cancel();

signals:
    void recordingChanged();
    void workingChanged();
    void errorChanged();
    void draftChanged();
    // The draft the user should now see, with a transcript appended.
    void draftEdited(const QString& draft);

private:
    QCoro::Task<void> runTap(CancellationToken operation);
    void watch();

    std::unique_ptr<ScribeRecorder> recorder_;
    CancellationToken operation_;
    QString draft_;
};

}  // namespace zellori
