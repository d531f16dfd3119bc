// Generic-password items of the desktop's Secret Service (the keyring behind libsecret), each
// identified by a service name and an account name, with the item's secret as raw bytes.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace zellori {

enum class SecretStatus {
    success,
    // No item with this service and account exists.
    notFound,
    // `add` found an item with this service and account already; nothing was written.
    duplicate,
    // The Secret Service failed or cannot be reached; see `errorDescription`.
    failure,
};

struct SecretResult {
    SecretStatus status = SecretStatus::failure;
    // The item's secret, for a successful `lookup`.
    QByteArray data;
    QString errorDescription;
};

// Every operation runs off the calling thread and resumes the caller on its own thread when the
// Secret Service has answered. Operations of this process run one at a time, so `add` and
// `update` cannot interleave with each other between their check and their write.
namespace SecretStore {

QCoro::Task<SecretResult> lookup(QString service, QString account);
// Adds the item only when none exists: `duplicate` otherwise. `label` is what keyring managers
// show for it.
QCoro::Task<SecretResult> add(QString service, QString account, QByteArray data, QString label);
// Replaces the secret of an existing item, keeping its label: `notFound` when there is none.
QCoro::Task<SecretResult> update(QString service, QString account, QByteArray data);
// Deletes the item: `notFound` when there is none.
QCoro::Task<SecretResult> remove(QString service, QString account);

}  // namespace SecretStore
}  // namespace zellori
