// Generic-password items of the Secret Service through libsecret.
#include "Zellori/core/secrets/secret_store.h"

#include <memory>
#include <mutex>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

// GLib's headers name struct members `signals`, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace zellori::SecretStore {
namespace {

// One schema for every item: the two attributes are the whole identity of an item, as the
// service and account of a generic password are.
const SecretSchema* schema() {
    static const SecretSchema* const shared = secret_schema_new(
        "com.brannoc.zellori.GenericPassword", SECRET_SCHEMA_NONE, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return shared;
}

// The Secret Service answers one question at a time for this process; `add` relies on this to
// make its check and its write one step as far as this process is concerned.
std::mutex serviceMutex;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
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
        secret_value_new(data.constData(), data.size(), "text/plain"));
}

SecretResult lookupNow(const QByteArray& service, const QByteArray& account) {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.constData(), "account", account.constData(),
        nullptr));
    if (error)
        return failure(error);
    if (!value)
        return {SecretStatus::notFound, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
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
    bool stored = secret_password_store_binary_sync(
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
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!secretService)
        return failure(error);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(
        schema(), "service", service.constData(), "account", account.constData(), nullptr));
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        secretService.get(), schema(), attributes.get(), SECRET_SEARCH_UNLOCK, nullptr, &error));
    if (error)
        return failure(error);
    if (!items)
        return {SecretStatus::notFound, {}, {}};
    auto value = secretValue(data);
    if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), nullptr,
                                     &error)) {
        return failure(error);
    }
    return {SecretStatus::success, {}, {}};
}

SecretResult removeNow(const QByteArray& service, const QByteArray& account) {
    std::lock_guard lock(serviceMutex);
    GError* error = nullptr;
    bool removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.constData(),
                                   "account", account.constData(), nullptr);
    if (error)
        return failure(error);
    return {removed ? SecretStatus::success : SecretStatus::notFound, {}, {}};
}

SecretResult lookupLocked(const QByteArray& service, const QByteArray& account) {
    std::lock_guard lock(serviceMutex);
    return lookupNow(service, account);
}

}  // namespace

// libsecret's synchronous calls on the thread pool rather than its asynchronous API: the
// asynchronous API completes through a GLib main loop, which the app's Qt event loop only runs
// when Qt happens to use the GLib dispatcher; a worker thread answers under either dispatcher,
// and the caller still only waits in a co_await. The futures are made before the co_await, as
// named values: GCC 12 destroys temporaries of a co_await operand twice.
QCoro::Task<SecretResult> lookup(QString service, QString account) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(&lookupLocked, service.toUtf8(), account.toUtf8());
    co_return co_await answer;
}

QCoro::Task<SecretResult> add(QString service, QString account, QByteArray data, QString label) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(&addNow, service.toUtf8(), account.toUtf8(), data, label.toUtf8());
    co_return co_await answer;
}

QCoro::Task<SecretResult> update(QString service, QString account, QByteArray data) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(&updateNow, service.toUtf8(), account.toUtf8(), data);
    co_return co_await answer;
}

QCoro::Task<SecretResult> remove(QString service, QString account) {
    QFuture<SecretResult> answer =
        QtConcurrent::run(&removeNow, service.toUtf8(), account.toUtf8());
    co_return co_await answer;
}

}  // namespace zellori::SecretStore
