// Recording a voice message from the microphone and turning it into text: the record, finish and
// cancel steps behind the transcribe control, observable by the views.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/voice/microphone.h"
#include "Zellori/core/voice/scribe_transcription.h"

namespace zellori {

class ScribeRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged FINAL)
    Q_PROPERTY(bool working READ working NOTIFY workingChanged FINAL)
    // Empty when there is no failure to show.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged FINAL)

public:
    using Transcribe =
        std::function<QCoro::Task<TranscriptionResult>(QByteArray, CancellationToken)>;

    // `transcribe` defaults to the chat host's transcription.
    explicit ScribeRecorder(Transcribe transcribe = {}, QObject* parent = nullptr);
    ~ScribeRecorder() override;

    bool recording() const { return recording_; }
    bool working() const { return working_; }
    QString error() const { return error_.value_or(QString()); }
    const QUuid& generation() const { return generation_; }
    // The private recording file while there is one.
    const std::optional<QString>& file() const { return file_; }

    // Starts recording unless already recording or busy; failures end up in `error`. `task` is
    // the caller's own cancellation, which abandons the attempt like `cancel` does.
    QCoro::Task<void> start(CancellationToken task = nullptr);
    // Stops recording and transcribes it: the transcript, or nothing when there is none to give.
    QCoro::Task<std::optional<QString>> finish(CancellationToken task = nullptr);
    // Abandons the current attempt at once and deletes its recording.
    Q_INVOKABLE void cancel();

signals:
    void recordingChanged();
    void workingChanged();
    void errorChanged();

private:
    void setRecording(bool recording);
    void setWorking(bool working);
    void setError(std::optional<QString> error);
    void dropRecorder();
    // Empty when the recorder is running, else why it is not.
    QCoro::Task<std::optional<QString>> startRecorder(const Microphone& microphone,
                                                      const QString& path);

    Transcribe transcribe_;
    bool recording_ = false;
    bool working_ = false;
    std::optional<QString> error_;
    QUuid generation_ = QUuid::createUuid();
    std::unique_ptr<MicrophoneRecording> recorder_;
    std::optional<QString> file_;
};

}  // namespace zellori
