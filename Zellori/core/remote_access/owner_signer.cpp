// Owner approval signing: the job's rules, the root process that signs with the owner key, and
// the app side that runs it through the administrator prompt.
#include "Zellori/core/remote_access/owner_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/rand.h>

#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/safe_file.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/base64.h"
#include "common/ed25519.h"
#include "common/file_descriptor.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/sha256.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t bodyLimit = 4096;
constexpr std::size_t payloadLimit = 8192;
constexpr std::size_t keySize = 32;
// The root process prints three short headers; anything near this is not them.
constexpr qsizetype outputLimit = 64 * 1024;

const char* const timeHeader = "x-zellori-owner-time";
const char* const nonceHeader = "x-zellori-owner-nonce";
const char* const signatureHeader = "x-zellori-owner-signature";

[[noreturn]] void fail(const char* message) {
    throw RemoteAccessSetupFailure(QString::fromUtf8(message));
}

[[noreturn]] void invalidRequest() {
    fail("Invalid owner approval request.");
}

[[noreturn]] void cancelledOrFailed() {
    fail("Owner approval was cancelled or failed. Nothing was approved; retry when ready.");
}

bool isPositiveInteger(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() > 0 &&
               value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
    return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

bool isMatchingCode(const json& value) {
    if (!value.is_string())
        return false;
    const std::string& code = value.get_ref<const std::string&>();
    if (code.size() != 10)
        return false;
    for (char c : code) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

std::string newPrivateKey() {
    std::optional<Ed25519KeyPair> pair = generateEd25519KeyPair();
    if (!pair)
        fail("Cannot create the owner signing key.");
    return std::move(pair->privateKey);
}

std::string nonce() {
    std::string random(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), int(random.size())) != 1)
        throw RemoteAccessSetupFailure(
            RemoteAccessError(RemoteAccessError::Case::unavailable).description());
    return hexLower(random);
}

std::string timestamp() {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    return std::to_string(std::int64_t(now.count()));
}

// Resumes once the process has ended, or has failed to start (when it never finishes). Other
// errors, such as a crash, are followed by the end and wait for it.
class ProcessEnd {
public:
    explicit ProcessEnd(QProcess& process) : process_(process) {}

    bool await_ready() const { return process_.state() == QProcess::NotRunning; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto resume = [this, waiting] {
            QObject::disconnect(finished_);
            QObject::disconnect(failed_);
            waiting.resume();
        };
        finished_ = QObject::connect(&process_, &QProcess::finished, &process_, resume);
        failed_ = QObject::connect(&process_, &QProcess::errorOccurred, &process_,
                                   [resume](QProcess::ProcessError error) {
                                       if (error == QProcess::FailedToStart)
                                           resume();
                                   });
    }
    void await_resume() const {}

private:
    QProcess& process_;
    QMetaObject::Connection finished_;
    QMetaObject::Connection failed_;
};

// The task resumes inside the process's own signal, so the process is deleted from the event
// loop rather than while that signal is still being emitted. Its connections point into the
// task and go first; a process still running then (the task was dropped) is killed.
struct DeleteLater {
    void operator()(QProcess* process) const {
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        process->deleteLater();
    }
};

RemoteAccessOwnerSigner::Headers parseHeaders(const QByteArray& output) {
    const json value = parsedJSON(std::string_view(output.constData(), std::size_t(output.size())));
    if (!value.is_object())
        cancelledOrFailed();
    RemoteAccessOwnerSigner::Headers headers;
    for (const auto& [name, text] : value.items()) {
        if (!text.is_string())
            cancelledOrFailed();
        headers[name] = text.get<std::string>();
    }
    if (headers.size() != 3 || !headers.contains(timeHeader) || !headers.contains(nonceHeader) ||
        !headers.contains(signatureHeader)) {
        cancelledOrFailed();
    }
    return headers;
}

// The test build's own program, run by its tests as root without the prompt, keeps its key
// pair in a folder the tests give it. No other copy of the program (installed, packaged) looks
// at the variable; the prompt clears the environment anyway.
std::string ownerDirectory() {
#ifdef ZELLORI_TEST_EXECUTABLE
    const char* directory = std::getenv("ZELLORI_OWNER_DIR");
    std::error_code error;
    if (directory != nullptr && *directory != '\0' &&
        fs::equivalent("/proc/self/exe", ZELLORI_TEST_EXECUTABLE, error)) {
        return directory;
    }
#endif
    return RemoteAccessOwnerSigner::keyDirectory;
}

}  // namespace

void RemoteAccessOwnerJob::validate() const {
    const bool approve = action == "approve";
    if (!isHexLower(id, 16) || (!approve && action != "revoke") ||
        std::size_t(body.size()) > bodyLimit) {
        invalidRequest();
    }
    json parsed = parsedJSON(std::string_view(body.constData(), std::size_t(body.size())));
    if (!parsed.is_object() || !parsed.contains("expectedVersion") ||
        !isPositiveInteger(parsed["expectedVersion"])) {
        invalidRequest();
    }
    const std::size_t expectedKeys = approve ? 3 : 1;
    if (parsed.size() != expectedKeys ||
        (approve && (!parsed.contains("matchingCode") || !parsed.contains("allowChat")))) {
        fail("Unexpected owner approval fields.");
    }
    if (!approve)
        return;
    if (!isMatchingCode(parsed["matchingCode"]) || !parsed["allowChat"].is_boolean())
        fail("Enter the matching code displayed on the target computer.");
}

QByteArray RemoteAccessOwnerJob::message(const std::string& timestamp,
                                         const std::string& nonce) const {
    const std::string text = "ZL-MAC-OWNER-V1\nPOST\n/mac-access/owner/" + id + "/" + action +
                             "\n" + timestamp + "\n" + nonce + "\n" +
                             sha256Hex(std::string_view(body.constData(), body.size()));
    return QByteArray::fromStdString(text);
}

std::string RemoteAccessOwnerJob::encoded() const {
    return json{{"id", id},
                {"action", action},
                {"body", encodeBase64(std::string_view(body.constData(), body.size()))}}
        .dump();
}

RemoteAccessOwnerJob RemoteAccessOwnerJob::decode(const std::string& text) {
    const json value = parsedJSON(text);
    try {
        RemoteAccessOwnerJob job;
        job.id = value.at("id").get<std::string>();
        job.action = value.at("action").get<std::string>();
        const std::optional<std::string> body = decodeBase64(value.at("body").get<std::string>());
        if (!body)
            invalidRequest();
        job.body = QByteArray::fromStdString(*body);
        return job;
    } catch (const json::exception& error) {
        throw RemoteAccessSetupFailure(QString::fromUtf8(error.what()));
    }
}

namespace RemoteAccessOwnerSigner {

Headers sign(const RemoteAccessOwnerJob& job, const std::string& directory) {
    if (::geteuid() != 0)
        fail("Owner approval requires the administrator prompt.");
    job.validate();

    const bool created = ::mkdir(directory.c_str(), 0755) == 0;
    if (!created && errno != EEXIST)
        fail("Cannot create private directory.");
    // The folder is opened once, without following a link, and the key files are opened inside
    // it: a link swapped in for it later changes nothing.
    const FileDescriptor folder(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0 || status.st_uid != 0 ||
        (status.st_mode & 022) != 0) {
        throw RemoteAccessSetupFailure(QStringLiteral("Unsafe directory: ") +
                                       QString::fromStdString(directory));
    }
    // A new folder gets its mode whatever the umask took away: others must read public.key.
    if (created && ::fchmod(folder.get(), 0755) != 0)
        fail("Cannot create private directory.");

    const std::string privatePath = directory + "/private.key";
    const std::string publicPath = directory + "/public.key";
    auto readKey = [&](const std::string& path, bool privateOnly) {
        return RemoteAccessSafeFile::read(path, 0, keySize, privateOnly, folder.get());
    };
    std::optional<std::string> privateKey = readKey(privatePath, true);
    if (!privateKey) {
        // Never a new pair over an existing public key: whoever trusts it would be cut off.
        if (readKey(publicPath, false))
            fail("Owner public key exists without its private key; recovery is required.");
        RemoteAccessSafeFile::create(privatePath, newPrivateKey(), 0600, folder.get());
        privateKey = readKey(privatePath, true);
    }
    if (!privateKey || privateKey->size() != keySize)
        fail("Invalid owner signing key.");
    const std::optional<std::string> publicKey = ed25519PublicKey(*privateKey);
    if (!publicKey)
        fail("Invalid owner signing key.");
    if (const auto stored = readKey(publicPath, false)) {
        if (*stored != *publicKey)
            fail("Owner key mismatch; recovery is required.");
    } else {
        RemoteAccessSafeFile::create(publicPath, *publicKey, 0644, folder.get());
    }

    Headers headers;
    headers[timeHeader] = timestamp();
    headers[nonceHeader] = nonce();
    const QByteArray message = job.message(headers[timeHeader], headers[nonceHeader]);
    const std::optional<std::string> signature = signEd25519(
        *privateKey, std::string_view(message.constData(), std::size_t(message.size())));
    if (!signature)
        fail("Invalid owner signing key.");
    headers[signatureHeader] = encodeBase64(*signature);
    return headers;
}

int runCLI(const std::vector<std::string>& arguments) {
    try {
        if (arguments.size() != 5 || arguments[1] != signArgument ||
            arguments[4].size() >= payloadLimit) {
            fail("Invalid approval invocation.");
        }
        const std::optional<std::string> payload = decodeBase64(arguments[4]);
        if (!payload)
            fail("Invalid approval invocation.");
        const RemoteAccessOwnerJob job = RemoteAccessOwnerJob::decode(*payload);
        // The prompt showed the action and the device: only they are signed.
        if (job.action != arguments[2] || job.id != arguments[3])
            fail("Invalid approval invocation.");
        const Headers headers = sign(job, ownerDirectory());
        const std::string output = compactJSON(json(headers));
        if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() ||
            std::fflush(stdout) != 0) {
            fail("File write failed.");
        }
        return 0;
    } catch (const RemoteAccessSetupFailure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    return 1;
}

QString rootOnlyExecutable(const QString& executable) {
    std::error_code error;
    const fs::path resolved = fs::canonical(executable.toStdString(), error);
    if (executable.isEmpty() || error)
        fail("Open the installed Zellori app to approve.");
    // The path has no links left, so each name on it is checked as it is.
    for (fs::path path = resolved;; path = path.parent_path()) {
        struct stat status {};
        const bool expected =
            ::lstat(path.c_str(), &status) == 0 &&
            (path == resolved ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode));
        if (!expected || status.st_uid != 0 || (status.st_mode & 022) != 0) {
            throw RemoteAccessSetupFailure(
                QStringLiteral("Owner approval runs ") + QString::fromStdString(resolved) +
                QStringLiteral(" as root, but ") + QString::fromStdString(path) +
                QStringLiteral(" can be changed by a user other than root. Install Zellori where "
                               "only root can write, then approve again."));
        }
        if (path == path.root_path())
            return QString::fromStdString(resolved);
    }
}

QCoro::Task<Headers> request(RemoteAccessOwnerJob job) {
    std::error_code error;
    const fs::path own = fs::read_symlink("/proc/self/exe", error);
    return request(std::move(job), error ? QString() : QString::fromStdString(own));
}

QCoro::Task<Headers> request(RemoteAccessOwnerJob job, QString executable) {
    job.validate();
    const QString checked = rootOnlyExecutable(executable);
    co_return co_await launch(std::move(job), checked, QStringList(QString::fromLatin1(prompt)));
}

QCoro::Task<Headers> launch(RemoteAccessOwnerJob job, QString executable, QStringList launcher) {
    job.validate();
    const QFileInfo file(executable);
    if (executable.isEmpty() || !file.isFile())
        fail("Open the installed Zellori app to approve.");

    // An argument vector, not a shell command: no path or payload needs quoting.
    QStringList command = std::move(launcher);
    command << file.absoluteFilePath() << QString::fromLatin1(signArgument)
            << QString::fromStdString(job.action) << QString::fromStdString(job.id)
            << QString::fromStdString(encodeBase64(job.encoded()));
    const QString program = command.takeFirst();

    QByteArray output;
    bool overflowed = false;
    const std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setStandardInputFile(QProcess::nullDevice());
    // The root process's one-line reason lands in the app's own log; the user is told only
    // that nothing was approved.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    auto collect = [&output, &overflowed, process = process.get()] {
        if (overflowed)
            return;
        output += process->readAllStandardOutput();
        if (output.size() > outputLimit) {
            overflowed = true;
            process->kill();
        }
    };
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(), collect);
    process->start(program, command, QIODevice::ReadOnly);
    ProcessEnd end(*process);
    co_await end;
    if (process->error() != QProcess::FailedToStart)
        collect();

    if (overflowed || process->error() == QProcess::FailedToStart ||
        process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0 ||
        output.isEmpty()) {
        cancelledOrFailed();
    }
    co_return parseHeaders(output);
}

}  // namespace RemoteAccessOwnerSigner

}  // namespace zellori
