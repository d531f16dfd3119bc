// The one state machine behind remote access to this computer: on the computer to be reached it
// enrolls, waits for the owner, installs the approved key, activates and runs the relay, and
// disables again; on the owner's computer it lists waiting devices and sends the owner's
// decisions. Everything runs on the UI thread; waiting happens in coroutines there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantList>

#include "Zellori/core/cancellation.h"
#include "Zellori/core/mac_access_http.h"
#include "Zellori/core/mac_authorized_key.h"
#include "Zellori/core/mac_device_keychain.h"
#include "Zellori/core/mac_local_enrollment.h"
#include "Zellori/core/mac_loopback_ssh.h"
#include "Zellori/core/mac_setup_api.h"

namespace zellori {

// What the controller takes from its surroundings; the defaults are the app's, except `signing`,
// which the app entry supplies.
struct MacAccessConfiguration {
    QUrl origin;  // empty: the chat-and-relay host of this build
    MacDeviceKeychain keychain{QString()};
    QString home;  // empty: the user's home folder
    std::uint16_t sshPort = MacLoopbackSSH::sshPort;
    std::string hostKeyPath = MacAuthorizedKey::hostKeyPath;
    MacOwnerSigning signing;
    // The computer's name as the user knows it; empty when the system has none.
    std::function<QString()> computerName;
    std::chrono::milliseconds pendingInterval{3'000};
    std::chrono::milliseconds setupRetryDelay{30'000};
};

class MacAccessController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(QString matchingCode READ matchingCode NOTIFY matchingCodeChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QVariantList devices READ deviceList NOTIFY devicesChanged)
    Q_PROPERTY(bool ownerBusy READ ownerBusy NOTIFY ownerBusyChanged)
    Q_PROPERTY(QString ownerMessage READ ownerMessage NOTIFY ownerMessageChanged)

public:
    explicit MacAccessController(MacAccessConfiguration configuration = {},
                                 QObject* parent = nullptr);
    ~MacAccessController() override;

    // The app's instance, made on first use with `configuration` (later arguments are ignored).
    static MacAccessController& shared(MacAccessConfiguration configuration = {});

    // Texts are empty when absent.
    const QString& status() const { return status_; }
    bool enabled() const { return enabled_; }
    const QString& matchingCode() const { return matchingCode_; }
    const QString& error() const { return error_; }
    bool busy() const { return busy_; }
    const std::vector<MacOwnerDevice>& devices() const { return devices_; }
    QVariantList deviceList() const;
    bool ownerBusy() const { return ownerBusy_; }
    const QString& ownerMessage() const { return ownerMessage_; }
    // The live relay bridges, by channel id.
    std::size_t channelCount() const { return channels_.size(); }

    // Picks up the stored enrollment once, when the main window first shows.
    Q_INVOKABLE void resume();
    Q_INVOKABLE void enable();
    Q_INVOKABLE void disable();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void refreshOwner();
    // `action` is "approve" or "revoke" for the listed device `deviceId`.
    Q_INVOKABLE void ownerAction(const QString& deviceId, const QString& action,
                                 const QString& code, bool allowChat);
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
    void devicesChanged();
    void ownerBusyChanged();
    void ownerMessageChanged();

private:
    using Task = std::shared_ptr<Cancellation>;

    QCoro::Task<void> resumeTask(Task work);
    QCoro::Task<void> enableTask(Task work);
    QCoro::Task<void> disableTask(Task work);
    QCoro::Task<void> retryTask(Task work);
    QCoro::Task<void> refreshOwnerTask(Task work);
    QCoro::Task<void> ownerActionTask(MacOwnerDevice device, std::string action, std::string code,
                                      bool allowChat, Task work);
    QCoro::Task<void> run(MacLocalEnrollment enrollment, QUuid ticket, Task task);
    QCoro::Task<void> relayLoop(MacLocalEnrollment enrollment, QUuid ticket, Task task);
    QCoro::Task<void> bridge(std::string channel, std::shared_ptr<MacAccessHTTP> relay,
                             QUuid ticket, Task bridgeTask);
    QCoro::Task<void> cleanupLocal(MacLocalEnrollment& enrollment, Task task);
    QCoro::Task<std::optional<MacLocalEnrollment>> loadEnrollment(Task task);
    QCoro::Task<void> save(const MacLocalEnrollment& enrollment, Task task);

    void launch(const MacLocalEnrollment& enrollment);
    void stopRelay();
    void cancelTask();
    std::string currentHostKey() const;

    void setStatus(const QString& status);
    void setEnabled(bool enabled);
    void setMatchingCode(const QString& code);
    void setError(const QString& error);
    void setBusy(bool busy);
    void setOwnerBusy(bool busy);
    void setOwnerMessage(const QString& message);

    MacAccessConfiguration configuration_;
    MacSetupAPI api_;

    QString status_ = QStringLiteral("Access to this Mac is off.");
    bool enabled_ = false;
    QString matchingCode_;
    QString error_;
    bool busy_ = false;
    std::vector<MacOwnerDevice> devices_;
    bool ownerBusy_ = false;
    QString ownerMessage_;
    Task task_;
    std::map<std::string, Task> channels_;
    // Every listed channel that has had a bridge, for as long as the host lists it. A channel is
    // one client's SSH session: a fresh connection to the SSH server joined to it midway would
    // corrupt that session, so a channel is bridged once, even across reconnects.
    std::set<std::string> bridgedChannels_;
    std::shared_ptr<MacAccessHTTP> relay_;
    bool started_ = false;
    QUuid epoch_ = QUuid::createUuid();
    // Enable, disable and the owner's work: cancelled only when the controller goes.
    Task work_ = Cancellation::create();
};

}  // namespace zellori
