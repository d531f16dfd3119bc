// Runs ffmpeg and pocketsphinx as argument vectors on private files in a directory of their own.
#include "zellori_host/chat/voice_transcriber.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zellori::host {
namespace {

struct Run {
    bool ok = false;
    QByteArray output;
};

Run run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(static_cast<int>(limit.count())))
        return {};
    if (!process.waitForFinished(static_cast<int>(limit.count()))) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            process.readAllStandardOutput()};
}

// pocketsphinx prints one line per utterance it heard.
std::string joinedLines(const QByteArray& output) {
    QStringList words;
    for (const QByteArray& line : output.split('\n')) {
        QString text = QString::fromUtf8(line).simplified();
        if (!text.isEmpty())
            words << text;
    }
    return words.join(QLatin1Char(' ')).toStdString();
}

}  // namespace

std::variant<std::string, TranscriptionFailure> transcribeSpeech(const std::string& audio,
                                                                 const SpeechTools& tools) {
    const QString ffmpeg = QStandardPaths::findExecutable(QString::fromStdString(tools.ffmpeg));
    const QString recogniser =
        QStandardPaths::findExecutable(QString::fromStdString(tools.recogniser));
    if (ffmpeg.isEmpty() || recogniser.isEmpty()) {
        return TranscriptionFailure{
            503,
            "This chat host has no speech recogniser. Install ffmpeg, pocketsphinx and "
            "pocketsphinx-en-us on it to transcribe recordings."};
    }

    // QTemporaryDir is created 0700, so the recording is not readable by other users.
    QTemporaryDir directory;
    if (!directory.isValid())
        return TranscriptionFailure{500, "The chat host could not store the recording."};
    const QString recording = directory.filePath(QStringLiteral("recording"));
    const QString wave = directory.filePath(QStringLiteral("recording.wav"));
    QFile file(recording);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(audio.data(), static_cast<qint64>(audio.size())) !=
            static_cast<qint64>(audio.size())) {
        return TranscriptionFailure{500, "The chat host could not store the recording."};
    }
    file.close();

    // The app sends an MPEG-4 recording. Probing for the format would let a playlist or a
    // concatenation list name other files of this computer, or other hosts, for ffmpeg to read:
    // the container is given, and ffmpeg opens the recording's file and nothing else.
    Run converted =
        run(ffmpeg,
            {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
             QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-f"),
             QStringLiteral("mp4"), QStringLiteral("-i"), QStringLiteral("file:") + recording,
             QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
             QStringLiteral("16000"), QStringLiteral("-f"), QStringLiteral("wav"), wave},
            tools.timeLimit);
    if (!converted.ok)
        return TranscriptionFailure{422, "The recording could not be read as audio."};

    Run recognised =
        run(recogniser,
            {QStringLiteral("-infile"), wave, QStringLiteral("-logfn"), QProcess::nullDevice()},
            tools.timeLimit);
    if (!recognised.ok)
        return TranscriptionFailure{500, "The speech recogniser failed on this recording."};
    return joinedLines(recognised.output);
}

}  // namespace zellori::host
