// The microphone the recorder records from: Qt Multimedia, in a module of its own
// (microphone_module.cpp) loaded when the user first records. Linked into the app, Qt Multimedia
// and the sound libraries under it were loaded at every start, before the window's first frame.
#pragma once

#include <QString>

namespace zellori {

// One recording from the default microphone into a file, as AAC in MPEG-4, 44.1 kHz mono.
class MicrophoneRecording {
public:
    virtual ~MicrophoneRecording() = default;

    // False when the system cannot record into this file in this format.
    virtual bool isAvailable() const = 0;
    virtual void record() = 0;
    virtual void stop() = 0;
    virtual bool hasFailed() const = 0;
    // Recording, with some audio already taken in.
    virtual bool isRecording() const = 0;
    // Stopped, with the file's end written.
    virtual bool isStopped() const = 0;
};

}  // namespace zellori

// The module's entry points. Whether the system has any audio input; a recording into `path`,
// not yet started, which the caller owns.
extern "C" {
bool zelloriMicrophoneIsPresent();
zellori::MicrophoneRecording* zelloriMicrophoneOpen(const QString& path);
}

namespace zellori {

// The module's entry points as the app reaches them.
struct Microphone {
    decltype(&::zelloriMicrophoneIsPresent) isPresent;
    decltype(&::zelloriMicrophoneOpen) open;

    // The loaded module; throws std::runtime_error, saying why, when it cannot be loaded.
    static const Microphone& get();
};

}  // namespace zellori
