// One app at a time per chat archive: the first start holds a lock in the archive's folder and
// listens beside it; a later start asks that app to show its main window and leaves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include "common/file_descriptor.h"

class QLocalServer;
class QLocalSocket;

namespace zellori {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        // This process holds the lock: it is the one app on the folder and listens for later
        // starts.
        first,
        // Another app holds the lock and has shown its main window.
        handedOver,
        // Another app holds the lock and this process was not to ask it, or it did not show its
        // window in time; see error().
        elsewhere,
        // The lock could not be made (the folder is unusable); see error(). Nothing else can be
        // written there either.
        unlocked,
    };

    // The lock file and the socket in the archive's folder.
    static constexpr const char* lockName = "instance.lock";
    static constexpr const char* socketName = "instance.socket";

    // `dataDirectory` is the folder of the chat archive; start() creates it (0700) when missing.
    explicit SingleInstance(QString dataDirectory);
    ~SingleInstance() override;

    // Takes the folder's lock. When another app holds it and `handOver` is set, asks that app to
    // show its main window, trying again until `patience` has passed (it may be starting, or
    // quitting and about to leave the lock free).
    Outcome start(bool handOver, std::chrono::milliseconds patience = std::chrono::seconds(10));

    // Why the outcome is `elsewhere` or `unlocked`.
    const QString& error() const { return error_; }

    // In the app that holds the lock: shows its main window for a later start; whether the window
    // is shown now.
    std::function<bool()> showWindow;

private:
    void listen();
    void answer(QLocalSocket* connection);
    // The other app's answer: whether its window is shown; nothing when none came before
    // `deadline` or the app went away.
    std::optional<bool> askToShow(const QDeadlineTimer& deadline) const;

    QString directory_;
    QString error_;
    FileDescriptor lock_;
    // Declared after the lock so that the socket file goes away while the lock is still held.
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace zellori
