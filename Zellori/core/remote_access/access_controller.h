// The state machine behind remote access to this computer, the computer to be reached: it
// enrolls, waits for the owner, installs the approved key, activates and runs the relay, and
// disables again. Everything runs on the UI thread; waiting happens in coroutines there.
#pragma once

#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/access_configuration.h"
#include "Zellori/core/remote_access/local_enrollment.h"
#include "Zellori/core/remote_access/relay.h"
#include "Zellori/core/remote_access/setup_api.h"

namespace zellori {

class RemoteAccessController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged FINAL)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged FINAL)
    Q_PROPERTY(QString matchingCode READ matchingCode NOTIFY matchingCodeChanged FINAL)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged FINAL)

public:
    explicit RemoteAccessController(RemoteAccessConfiguration configuration = {},
                                    QObject* parent = nullptr);
    ~RemoteAccessController() override;

    // Texts are empty when absent.
    const QString& status() const { return status_; }
    bool enabled() const { return enabled_; }
    const QString& matchingCode() const { return matchingCode_; }
    const QString& error() const { return error_; }
    bool busy() const { return busy_; }
    const RemoteAccessRelay& relay() const { return relay_; }

    // Picks up the stored enrollment once, when the main window has first drawn.
    Q_INVOKABLE void resume();
    Q_INVOKABLE void enable();
    Q_INVOKABLE void disable();
    Q_INVOKABLE void retry();
    // The app is quitting: the running work stops and the relay with it.
    void terminate();

    // The computer's name as it is enrolled: without control and format characters, at most 100
    // characters, "Mac" when nothing is left.
    static std::string enrolledName(const QString& computerName);

signals:
    void statusChanged();
    void enabledChanged();
    void matchingCodeChanged();
    void errorChanged();
    void busyChanged();

private:
    QCoro::Task<void> resumeTask(CancellationToken work);
    QCoro::Task<void> enableTask(CancellationToken work);
    QCoro::Task<void> disableTask(CancellationToken work);
    QCoro::Task<void> retryTask(CancellationToken work);
    QCoro::Task<void> run(RemoteAccessLocalEnrollment enrollment, QUuid ticket,
                          CancellationToken task);
    QCoro::Task<void> cleanupLocal(RemoteAccessLocalEnrollment& enrollment, CancellationToken task);
    QCoro::Task<std::optional<RemoteAccessLocalEnrollment>> loadEnrollment(CancellationToken task);
    QCoro::Task<void> save(const RemoteAccessLocalEnrollment& enrollment, CancellationToken task);

    void launch(const RemoteAccessLocalEnrollment& enrollment);
    void cancelTask();
    std::string currentHostKey() const;

    void setStatus(const QString& status);
    void setEnabled(bool enabled);
    void setMatchingCode(const QString& code);
    void setError(const QString& error);
    void setBusy(bool busy);

    RemoteAccessConfiguration configuration_;
    RemoteAccessSetupAPI api_;

    QString status_ = QStringLiteral("Access to this computer is off.");
    bool enabled_ = false;
    QString matchingCode_;
    QString error_;
    bool busy_ = false;
    // The current run; cancelled whenever the epoch is replaced.
    CancellationToken task_;
    bool started_ = false;
    QUuid epoch_ = QUuid::createUuid();
    // Enable, disable and retry: cancelled only when the controller goes.
    CancellationToken work_ = Cancellation::create();
    // Runs under the current run's ticket; stopped whenever the epoch is replaced.
    RemoteAccessRelay relay_;
};

}  // namespace zellori
