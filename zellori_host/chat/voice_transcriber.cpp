// Runs ffmpeg as an argument vector on private files in a directory of its own, then hands the
// samples to the recogniser, all within one budget.
#include "zellori_host/chat/voice_transcriber.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "zellori_host/chat/pocketsphinx_recognizer.h"

namespace zellori::host {
namespace {

using Clock = std::chrono::steady_clock;

// ffmpeg writes the samples little-endian, as this host keeps them.
static_assert(std::endian::native == std::endian::little);

constexpr qint64 maximumSampleBytes =
    qint64(SpeechRecognizer::sampleRate) * 2 *
    std::chrono::duration_cast<std::chrono::seconds>(maximumSpeech).count();

enum class Outcome { succeeded, failed, outOfTime };

// What is left of the time until `deadline`, in whole milliseconds, at least one.
int remainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 1, 24 * 3600 * 1000));
}

Outcome run(const QString& program, const QStringList& arguments, Clock::time_point deadline) {
    if (Clock::now() >= deadline)
        return Outcome::outOfTime;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(remainingMilliseconds(deadline)))
        return process.error() == QProcess::Timedout ? Outcome::outOfTime : Outcome::failed;
    if (!process.waitForFinished(remainingMilliseconds(deadline))) {
        if (process.state() == QProcess::NotRunning)
            return Outcome::failed;
        process.kill();
        process.waitForFinished(5000);
        return Outcome::outOfTime;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
               ? Outcome::succeeded
               : Outcome::failed;
}

const TranscriptionFailure tookTooLong{504, "The recording took too long to transcribe."};
const TranscriptionFailure noRecogniser{
    503,
    "This chat host has no speech recogniser. Install ffmpeg and pocketsphinx-en-us on it to "
    "transcribe recordings."};
const TranscriptionFailure notStored{500, "The chat host could not store the recording."};

}  // namespace

std::shared_ptr<SpeechRecognizer> installedRecognizer() {
    static const std::shared_ptr<SpeechRecognizer> recognizer =
        std::make_shared<PocketSphinxRecognizer>();
    return recognizer;
}

std::variant<std::string, TranscriptionFailure> transcribeSpeech(const std::string& audio,
                                                                 const SpeechTools& tools) {
    const Clock::time_point deadline = Clock::now() + tools.budget;
    const QString ffmpeg = QStandardPaths::findExecutable(QString::fromStdString(tools.ffmpeg));
    if (ffmpeg.isEmpty() || !tools.recognizer)
        return noRecogniser;

    // QTemporaryDir is created 0700, so the recording is not readable by other users.
    QTemporaryDir directory;
    if (!directory.isValid())
        return notStored;
    const QString recording = directory.filePath(QStringLiteral("recording"));
    const QString samplesPath = directory.filePath(QStringLiteral("samples"));
    QFile file(recording);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(audio.data(), static_cast<qint64>(audio.size())) !=
            static_cast<qint64>(audio.size())) {
        return notStored;
    }
    file.close();

    // The app sends an MPEG-4 recording. Probing for the format would let a playlist or a
    // concatenation list name other files of this computer, or other hosts, for ffmpeg to read:
    // the container is given, and ffmpeg opens the recording's file and nothing else. It stops
    // writing once the samples outgrow the longest speech transcribed.
    Outcome converted =
        run(ffmpeg,
            {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-f"),
             QStringLiteral("mp4"), QStringLiteral("-i"), QStringLiteral("file:") + recording,
             QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
             QString::number(SpeechRecognizer::sampleRate), QStringLiteral("-fs"),
             QString::number(maximumSampleBytes + 1), QStringLiteral("-f"), QStringLiteral("s16le"),
             samplesPath},
            deadline);
    if (converted == Outcome::outOfTime)
        return tookTooLong;
    if (converted == Outcome::failed)
        return TranscriptionFailure{422, "The recording could not be read as audio."};

    QFile samplesFile(samplesPath);
    if (!samplesFile.open(QIODevice::ReadOnly))
        return TranscriptionFailure{422, "The recording could not be read as audio."};
    if (samplesFile.size() > maximumSampleBytes) {
        return TranscriptionFailure{413,
                                    "The recording is too long to transcribe. Please record "
                                    "at most " +
                                        std::to_string(maximumSpeech.count()) + " minutes."};
    }
    std::vector<std::int16_t> samples(static_cast<std::size_t>(samplesFile.size() / 2));
    const qint64 bytes = static_cast<qint64>(samples.size() * sizeof(std::int16_t));
    if (samplesFile.read(reinterpret_cast<char*>(samples.data()), bytes) != bytes)
        return notStored;

    Recognition recognition = tools.recognizer->recognize(samples, deadline);
    if (auto* words = std::get_if<std::string>(&recognition))
        return std::move(*words);
    switch (std::get<RecognitionFailure>(recognition)) {
        case RecognitionFailure::unavailable:
            return noRecogniser;
        case RecognitionFailure::outOfTime:
            return tookTooLong;
        case RecognitionFailure::failed:
            break;
    }
    return TranscriptionFailure{500, "The speech recogniser failed on this recording."};
}

}  // namespace zellori::host
