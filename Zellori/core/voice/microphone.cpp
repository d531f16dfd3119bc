#include "Zellori/core/voice/microphone.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace zellori {
namespace {

template <typename Function>
void resolve(void* module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(module, name));
    if (function == nullptr)
        throw std::runtime_error(std::string("The microphone module lacks ") + name);
}

Microphone load() {
    // Where the build puts it, beside the folder of the programs.
    const QString path =
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("../" ZELLORI_MODULE_DIRECTORY "/zellori_microphone.so"));
    void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw std::runtime_error(std::string("Cannot load the microphone module: ") + ::dlerror());
    Microphone microphone{};
    resolve(module, "zelloriMicrophoneIsPresent", microphone.isPresent);
    resolve(module, "zelloriMicrophoneOpen", microphone.open);
    return microphone;
}

}  // namespace

const Microphone& Microphone::get() {
    // The module stays loaded for the life of the process; a failed load is retried next time.
    static const Microphone microphone = load();
    return microphone;
}

}  // namespace zellori
