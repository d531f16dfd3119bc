// Runs espeak-ng and ffmpeg as argument vectors for the voice tests.
#include "testing/voice_audio.h"

#include <fstream>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QStandardPaths>
#include <QString>
#include <QtGlobal>

namespace zellori::testing {
namespace {

bool succeeds(const std::vector<std::string>& command) {
    ChildProcess process(command);
    process.closeInput();
    // Output is drained before the wait, since a child stuck writing to a full pipe would never
    // exit.
    process.readRemainingOutput();
    return process.wait() == 0;
}

}  // namespace

// Returns the bare name when PATH has no such program, so the lookup itself reports no error; the
// caller meets the problem when it starts the command.
std::string installedProgram(const std::string& name) {
    const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
    return found.isEmpty() ? name : found.toStdString();
}

bool speak(const std::string& text, const std::filesystem::path& path) {
    // A slow voice is what the small recogniser on the host hears best.
    return succeeds({installedProgram("espeak-ng"), "-s", "130", "-w", path.string(), text});
}

// ffmpeg picks the container from the extension of `to`, and -y replaces a file already there
// instead of asking.
bool encodeAac(const std::filesystem::path& from, const std::filesystem::path& to) {
    return succeeds({installedProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-i",
                     from.string(), "-c:a", "aac", "-ar", "44100", "-ac", "1", to.string()});
}

// The input is ffmpeg's generated null source at 16,000 Hz mono, which has no end of its own, so
// -t is what bounds the file.
bool silence(int seconds, const std::filesystem::path& path) {
    return succeeds({installedProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-f",
                     "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", std::to_string(seconds),
                     path.string()});
}

PulseServer::PulseServer() {
    const std::string root = directory_.path().string();
    socket_ = root + "/native";
    ChildOptions options;
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"})
        options.environment[name] = root;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    // Sound servers leave monitors out of their microphone lists, so a source remapped from the
    // sink's monitor stands in for the microphone. The socket comes last: a client that finds it
    // finds the microphone too.
    const std::string script = root + "/server.pa";
    std::ofstream(script) << "load-module module-null-sink sink_name=speech\n"
                          << "load-module module-remap-source master=speech.monitor "
                             "source_name=microphone channels=1\n"
                          << "set-default-source microphone\n"
                          << "load-module module-native-protocol-unix socket=" << socket_
                          << " auth-anonymous=1\n";
    server_.emplace(
        std::vector<std::string>{installedProgram("pulseaudio"), "-n", "--daemonize=no",
                                 "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                                 "--log-target=stderr", "-F", script},
        options);
    for (int i = 0; i < 400 && !running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    qputenv("PULSE_SERVER", QByteArray::fromStdString("unix:" + socket_));
}

bool PulseServer::running() const {
    return std::filesystem::exists(socket_);
}

bool PulseServer::play(const std::filesystem::path& path) {
    return succeeds(
        {installedProgram("paplay"), "--server=unix:" + socket_, "--device=speech", path.string()});
}

}  // namespace zellori::testing
