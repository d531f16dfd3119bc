// The menu of the app's tray icon: open the window, new chats, the development page, how many
// replies run, launch at login, settings, updates and quit.
#pragma once

#include <memory>
#include <optional>

#include <QMenu>
#include <QObject>
#include <QString>

#include "Zellori/ui/login_item.h"

class QAction;
class QSystemTrayIcon;

namespace zellori {

class ZelloriApp;

// "1 chat responding", "3 chats responding".
QString respondingText(int busyCount);

class ZelloriMenu : public QObject {
    Q_OBJECT

public:
    // Shows a tray icon with the menu when the desktop has a tray.
    ZelloriMenu(ZelloriApp& app, LoginItem loginItem, QObject* parent = nullptr);
    ~ZelloriMenu() override;

    QMenu& menu() { return menu_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<QString>& loginError() const { return loginError_; }
    void setLaunchAtLogin(bool on);

private:
    // Brings the items that depend on state up to date; runs each time the menu opens.
    void refresh();

    ZelloriApp& app_;
    LoginItem loginItem_;
    QMenu menu_;
    QAction* responding_;
    QAction* launchAtLoginAction_;
    QAction* loginErrorAction_;
    QAction* checkForUpdates_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool launchAtLogin_ = false;
    std::optional<QString> loginError_;
};

}  // namespace zellori
