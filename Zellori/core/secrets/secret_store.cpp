// Generic-password items of the Secret Service through libsecret.
#include "Zellori/core/secrets/secret_store.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "Zellori/core/secrets/secret_library.h"

namespace zellori::SecretStore {
namespace {

// The loaded library; throws when it cannot be loaded (see `guarded`).
const SecretLibrary& secret() {
    return SecretLibrary::get();
}

// One schema for every item: the two attributes are the whole identity of an item, as the
// service and account of a generic password are.
const SecretSchema* schema() {
    static const SecretSchema* const shared = secret().schemaNew(
        "com.brannoc.zellori.GenericPassword", SECRET_SCHEMA_NONE, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return shared;
}

// The Secret Service answers one question at a time for this process; `add` relies on this to
// make its check and its write one step as far as this process is concerned.
std::mutex serviceMutex;

struct GErrorFree {
    void operator()(GError* error) const { secret().errorFree(error); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret().valueUnref(value); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { secret().objectUnref(object); }
};
struct ItemListFree {
    void operator()(GList* items) const { secret().listFreeFull(items, secret().objectUnref); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { secret().hashTableUnref(table); }
};

using ErrorHolder = std::unique_ptr<GError, GErrorFree>;

SecretResult failure(GError* error) {
    ErrorHolder holder(error);
    return {SecretStatus::failure,
            {},
            holder ? QString::fromUtf8(holder->message)
                   : QStringLiteral("The Secret Service did not answer.")};
}

// The items' secrets are text (credentials, JSON records), so keyring managers may show them.
std::unique_ptr<SecretValue, SecretValueUnref> secretValue(const QByteArray& data) {
    return std::unique_ptr<SecretValue, SecretValueUnref>(
        secret().valueNew(data.constData(), data.size(), "text/plain"));
}

SecretResult lookupNow(const QByteArray& service, const QByteArray& account) {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret().passwordLookupBinarySync(schema(), nullptr, &error, "service", service.constData(),
                                          "account", account.constData(), nullptr));
    if (error)
        return failure(error);
    if (!value)
        return {SecretStatus::notFound, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret().valueGet(value.get(), &length);
    return {SecretStatus::success, QByteArray(bytes, static_cast<qsizetype>(length)), {}};
}

SecretResult addNow(const QByteArray& service, const QByteArray& account, const QByteArray& data,
                    const QByteArray& label) {
    std::lock_guard lock(serviceMutex);
    SecretResult existing = lookupNow(service, account);
    if (existing.status == SecretStatus::success)
        return {SecretStatus::duplicate, {}, {}};
    if (existing.status != SecretStatus::notFound)
        return existing;
    GError* error = nullptr;
    auto value = secretValue(data);
    bool stored = secret().passwordStoreBinarySync(
        schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr, &error,
        "service", service.constData(), "account", account.constData(), nullptr);
    if (!stored || error)
        return failure(error);
    return {SecretStatus::success, {}, {}};
}

SecretResult updateNow(const QByteArray& service, const QByteArray& account,
                       const QByteArray& data) {
    std::lock_guard lock(serviceMutex);
    GError* error = nullptr;
    // Through the item itself rather than storing anew, so that its label and collection stay.
    std::unique_ptr<SecretService, ObjectUnref> secretService(
        secret().serviceGetSync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!secretService)
        return failure(error);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(secret().attributesBuild(
        schema(), "service", service.constData(), "account", account.constData(), nullptr));
    std::unique_ptr<GList, ItemListFree> items(secret().serviceSearchSync(
        secretService.get(), schema(), attributes.get(), SECRET_SEARCH_UNLOCK, nullptr, &error));
    if (error)
        return failure(error);
    if (!items)
        return {SecretStatus::notFound, {}, {}};
    auto value = secretValue(data);
    if (!secret().itemSetSecretSync(static_cast<SecretItem*>(items->data), value.get(), nullptr,
                                    &error)) {
        return failure(error);
    }
    return {SecretStatus::success, {}, {}};
}

SecretResult removeNow(const QByteArray& service, const QByteArray& account) {
    std::lock_guard lock(serviceMutex);
    GError* error = nullptr;
    bool removed =
        secret().passwordClearSync(schema(), nullptr, &error, "service", service.constData(),
                                   "account", account.constData(), nullptr);
    if (error)
        return failure(error);
    return {removed ? SecretStatus::success : SecretStatus::notFound, {}, {}};
}

SecretResult lookupLocked(const QByteArray& service, const QByteArray& account) {
    std::lock_guard lock(serviceMutex);
    return lookupNow(service, account);
}

// `operation` as the workers run it: libsecret that cannot be loaded is the operation's failure.
template <typename Operation>
auto guarded(Operation operation) {
    return [operation](const auto&... arguments) -> SecretResult {
        try {
            return operation(arguments...);
        } catch (const std::runtime_error& unloadable) {
            return {SecretStatus::failure, {}, QString::fromLocal8Bit(unloadable.what())};
        }
    };
}

}  // namespace

// libsecret's synchronous calls on the thread pool rather than its asynchronous API: the
// asynchronous API completes through a GLib main loop, which the app's Qt event loop only runs
// when Qt happens to use the GLib dispatcher; a worker thread answers under either dispatcher,
// and the caller still only waits in a co_await. The futures are made before the co_await, as
// named values: GCC 12 destroys temporaries of a co_await operand twice.
QCoro::Task<SecretResult> lookup(QString service, QString account) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(guarded(&lookupLocked), service.toUtf8(), account.toUtf8());
    co_return co_await answer;
}

QCoro::Task<SecretResult> add(QString service, QString account, QByteArray data, QString label) {
    QFuture<SecretResult> answer = QtConcurrent::run(guarded(&addNow), service.toUtf8(),
                                                     account.toUtf8(), data, label.toUtf8());
    co_return co_await answer;
}

QCoro::Task<SecretResult> update(QString service, QString account, QByteArray data) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(guarded(&updateNow), service.toUtf8(), account.toUtf8(), data);
    co_return co_await answer;
}

QCoro::Task<SecretResult> remove(QString service, QString account) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(guarded(&removeNow), service.toUtf8(), account.toUtf8());
    co_return co_await answer;
}

}  // namespace zellori::SecretStore
