// The microphone on Qt Multimedia, built as the module `Microphone::get` loads.
#include <QAudioDevice>
#include <QAudioInput>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>

#include "Zellori/core/voice/microphone.h"

namespace zellori {
namespace {

class MediaRecording final : public MicrophoneRecording {
public:
    explicit MediaRecording(const QString& path) {
        // The session only points at the input and the recorder, so both stay members of this
        // object and are not handed over.
        session_.setAudioInput(&input_);
        session_.setRecorder(&recorder_);
        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
        recorder_.setMediaFormat(format);
        recorder_.setAudioSampleRate(44'100);
        recorder_.setAudioChannelCount(1);
        recorder_.setQuality(QMediaRecorder::HighQuality);
        // A bare path is not a file URL, so it is converted first.
        recorder_.setOutputLocation(QUrl::fromLocalFile(path));
    }

    bool isAvailable() const override { return recorder_.isAvailable(); }
    void record() override { recorder_.record(); }
    void stop() override { recorder_.stop(); }
    bool hasFailed() const override { return recorder_.error() != QMediaRecorder::NoError; }
    // The duration test keeps `startRecorder` polling, for up to 250 waits of 20 ms (5 s), until
    // audio has really arrived.
    bool isRecording() const override {
        return recorder_.recorderState() == QMediaRecorder::RecordingState &&
               recorder_.duration() > 0;
    }
    // Also true before `record()`, so it signals a finished file only after `stop()`, which is how
    // `finish` polls it.
    bool isStopped() const override {
        return recorder_.recorderState() == QMediaRecorder::StoppedState;
    }

private:
    // Destroyed in the reverse order: the recorder, the session, then the input.
    QAudioInput input_{QMediaDevices::defaultAudioInput()};
    QMediaCaptureSession session_;
    QMediaRecorder recorder_;
};

}  // namespace
}  // namespace zellori

extern "C" {

Q_DECL_EXPORT bool zelloriMicrophoneIsPresent() {
    // `ScribeRecorder::start` takes this as the answer on microphone access, so an empty device
    // list ends the attempt.
    return !QMediaDevices::audioInputs().isEmpty();
}

Q_DECL_EXPORT zellori::MicrophoneRecording* zelloriMicrophoneOpen(const QString& path) {
    // Nothing records until `record()`; the recorder's `unique_ptr` later deletes this through the
    // interface's virtual destructor.
    return new zellori::MediaRecording(path);
}
}
