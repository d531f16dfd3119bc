#include "Zellori/core/voice/microphone.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "common/loaded_library.h"

namespace zellori {
namespace {

Microphone load() {
    // Where the build puts it, beside the folder of the programs.
    const QString path =
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("../" ZELLORI_MODULE_DIRECTORY "/zellori_microphone.so"));
    const LoadedLibrary module(QFile::encodeName(path).toStdString(), "the microphone module");
    Microphone microphone{};
    module.resolve("zelloriMicrophoneIsPresent", microphone.isPresent);
    module.resolve("zelloriMicrophoneOpen", microphone.open);
    return microphone;
}

}  // namespace

const Microphone& Microphone::get() {
    // The module stays loaded for the life of the process; a failed load is retried next time.
    static const Microphone microphone = load();
    return microphone;
}

}  // namespace zellori
