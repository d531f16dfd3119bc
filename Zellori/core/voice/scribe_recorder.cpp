// The recorder behind the transcribe control, on the microphone module. On Linux there is no
// microphone permission to ask for: access is granted when the system has an audio input.
#include "Zellori/core/voice/scribe_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace zellori {
namespace {

using namespace std::chrono_literals;

// The recorder changes state on its own threads; it is looked at this often, this many times,
// before a start or a stop counts as failed.
constexpr auto recorderPoll = 20ms;
// The waits count polls, not clock time: 250 polls of 20 ms are 5000 ms, so a start or a stop gets
// about five seconds, and more when the event loop is busy.
constexpr int recorderPolls = 250;

constexpr auto startFailure = "Could not start microphone recording.";

// The microphone module, loaded the first time; nothing, with the reason logged, when it cannot
// be loaded.
const Microphone* loadMicrophone() {
    try {
        return &Microphone::get();
    } catch (const std::runtime_error& unloadable) {
        qWarning("%s", unloadable.what());
        return nullptr;
    }
}

// Waits for the system's answer on microphone access without blocking the UI thread.
QCoro::Task<bool> microphoneAccess(const Microphone& microphone) {
    co_await QCoro::sleepFor(0ms);
    co_return microphone.isPresent();
}

// O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link, so success means that
// this call made the file. The descriptor is not kept, since the recorder is given the path.
bool createPrivateFile(const QString& path) {
    int fd = ::open(QFile::encodeName(path).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The process umask may only take bits away; make sure the file is exactly private.
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// A random name for each attempt, in capitals and without braces, directly in the temporary
// folder; the test checks this exact form.
QString recordingPath() {
    return QDir(QDir::tempPath())
        .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                  QStringLiteral(".m4a"));
}

}  // namespace

ScribeRecorder::ScribeRecorder(Transcribe transcribe, QObject* parent)
    : QObject(parent), transcribe_(std::move(transcribe)) {
    if (!transcribe_) {
        // The temporary ScribeTranscription is gone once this returns. That works because a QCoro
        // task runs at once up to its first suspension, and transcribe copies its configuration
        // before that.
        transcribe_ = [](QByteArray audio, CancellationToken cancellation) {
            return ScribeTranscription().transcribe(std::move(audio), std::move(cancellation));
        };
    }
}

// Deletes a recording still on disk. Coroutines that are still suspended find their QPointer empty
// when they resume and leave without touching members.
ScribeRecorder::~ScribeRecorder() {
    cancel();
}

QCoro::Task<void> ScribeRecorder::start(CancellationToken task) {
    if (recording_ || working_)
        co_return;
    QPointer<ScribeRecorder> self(this);
    setError(std::nullopt);
    const QUuid generation = generation_;
    setWorking(true);
    auto abandoned = [&] { return generation_ != generation || (task && task->isCancelled()); };

    const Microphone* microphone = loadMicrophone();
    if (!microphone) {
        setError(QString::fromLatin1(startFailure));
        setWorking(false);
        co_return;
    }
    bool granted = co_await microphoneAccess(*microphone);
    if (!self)
        co_return;
    if (!granted) {
        if (generation_ == generation)
            setError(QStringLiteral("Allow microphone access in your sound settings."));
        setWorking(false);
        co_return;
    }
    if (abandoned()) {
        setWorking(false);
        co_return;
    }

    const QString path = recordingPath();
    file_ = path;
    std::optional<QString> failure;
    if (!createPrivateFile(path)) {
        failure = QStringLiteral("Could not create a private recording file.");
    } else {
        failure = co_await startRecorder(*microphone, path);
        if (!self)
            co_return;
    }
    if (failure) {
        // A failure of an attempt that was abandoned meanwhile is not shown.
        if (!abandoned()) {
            setError(failure);
            cancel();
        }
    } else if (abandoned()) {
        cancel();
    } else {
        setRecording(true);
    }
    setWorking(false);
}

QCoro::Task<std::optional<QString>> ScribeRecorder::finish(CancellationToken task) {
    if (!recording_ || working_)
        co_return std::nullopt;
    QPointer<ScribeRecorder> self(this);
    const QUuid generation = generation_;
    auto abandoned = [&] { return generation_ != generation || (task && task->isCancelled()); };
    if (!task)
        task = Cancellation::create();

    // The file is complete only once the recorder has written its end.
    if (recorder_) {
        recorder_->stop();
        setRecording(false);
        setWorking(true);
        for (int poll = 0; poll < recorderPolls && recorder_ && !recorder_->isStopped(); ++poll) {
            co_await QCoro::sleepFor(recorderPoll);
            if (!self)
                co_return std::nullopt;
        }
        if (generation_ == generation)
            dropRecorder();
    } else {
        setRecording(false);
        setWorking(true);
    }

    TranscriptionResult result;
    if (abandoned()) {
        result = cancellationError();
    } else if (!file_) {
        result = CLIEngineError(QStringLiteral("Recording unavailable."));
    } else {
        QFileInfo info(*file_);
        QFile file(*file_);
        if (!info.exists() || info.size() > ScribeTranscription::maximumAudioBytes ||
            !file.open(QIODevice::ReadOnly)) {
            result = CLIEngineError(
                QStringLiteral("Recording too large. Please record a shorter message."));
        } else {
            QByteArray audio = file.read(ScribeTranscription::maximumAudioBytes + 1);
            file.close();
            // The caller's cancellation stops the request too.
            auto transcribing = transcribe_(std::move(audio), task);
            result = co_await std::move(transcribing);
            if (!self)
                co_return std::nullopt;
        }
    }

    if (auto* transcript = std::get_if<QString>(&result); transcript && !abandoned()) {
        setWorking(false);
        cancel();
        co_return *transcript;
    }
    if (auto* failure = std::get_if<EngineError>(&result);
        failure && !abandoned() && !failure->isCancellation())
        setError(failure->description);
    setWorking(false);
    cancel();
    co_return std::nullopt;
}

// Works at once and may be called in any state. `working_` is left to the suspended start or
// finish, which clears it on resuming; until then no new start gets in.
void ScribeRecorder::cancel() {
    generation_ = QUuid::createUuid();
    dropRecorder();
    setRecording(false);
    if (file_) {
        QFile::remove(*file_);
        file_.reset();
    }
}

QCoro::Task<std::optional<QString>> ScribeRecorder::startRecorder(const Microphone& microphone,
                                                                  const QString& path) {
    QPointer<ScribeRecorder> self(this);
    recorder_.reset(microphone.open(path));
    if (!recorder_->isAvailable())
        co_return QString::fromLatin1(startFailure);

    recorder_->record();
    for (int poll = 0; poll < recorderPolls; ++poll) {
        if (!recorder_ || recorder_->hasFailed())
            break;
        if (recorder_->isRecording())
            co_return std::nullopt;
        co_await QCoro::sleepFor(recorderPoll);
        if (!self)
            co_return std::nullopt;
    }
    co_return QString::fromLatin1(startFailure);
}

void ScribeRecorder::dropRecorder() {
    if (recorder_)
        recorder_->stop();
    recorder_.reset();
}

void ScribeRecorder::setRecording(bool recording) {
    // The new value is stored before the signal, so slots read the current state, and setting the
    // same value again emits nothing.
    if (std::exchange(recording_, recording) != recording)
        emit recordingChanged();
}

void ScribeRecorder::setWorking(bool working) {
    if (std::exchange(working_, working) != working)
        emit workingChanged();
}

void ScribeRecorder::setError(std::optional<QString> error) {
    if (error == error_)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

}  // namespace zellori
