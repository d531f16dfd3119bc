// The tray icon's menu.
#include "Zellori/ui/zellori_menu.h"

#include <QIcon>
#include <QSystemTrayIcon>

#include "Zellori/ui/zellori_app.h"

namespace zellori {

// Builds the tray menu and keeps its changing items in step with the app. Items either call the
// app directly or, for launch at login, go through the login item, whose state is cached in
// launchAtLogin_. refresh() copies that cache, the last login error and the app's busy count and
// update state into the items; it runs after construction, when the menu opens, on the app's
// signals and after a login change.
QString respondingText(int busyCount) {
    return QStringLiteral("%1 chat%2 responding")
        .arg(busyCount)
        .arg(busyCount == 1 ? QString() : QStringLiteral("s"));
}

ZelloriMenu::ZelloriMenu(ZelloriApp& app, LoginItem loginItem, QObject* parent)
    : QObject(parent), app_(app), loginItem_(std::move(loginItem)) {
    // A screen reader names the menu after the app; each item reads as its text.
    menu_.setAccessibleName(QStringLiteral("Zellori"));
    menu_.addAction(QStringLiteral("Open Zellori"), &app_, &ZelloriApp::showMainWindow);
    menu_.addAction(QStringLiteral("New Claude Chat"), &app_, [this] {
        app_.newThread(QStringLiteral("claude"));
        app_.showMainWindow();
    });
    menu_.addAction(QStringLiteral("New Codex Chat"), &app_, [this] {
        app_.newThread(QStringLiteral("codex"));
        app_.showMainWindow();
    });
    menu_.addAction(QStringLiteral("Open Development Page"), &app_, [this] {
        app_.openDevelopmentPage();
        app_.showMainWindow();
    });
    responding_ = menu_.addAction(QString());
    responding_->setEnabled(false);
    menu_.addSeparator();
    launchAtLoginAction_ = menu_.addAction(QStringLiteral("Launch at Login"));
    launchAtLoginAction_->setCheckable(true);
    // triggered fires for a user's click but not for setChecked(), so refresh() can set the check
    // mark without calling setLaunchAtLogin() again.
    connect(launchAtLoginAction_, &QAction::triggered, this, &ZelloriMenu::setLaunchAtLogin);
    loginErrorAction_ = menu_.addAction(QString());
    loginErrorAction_->setEnabled(false);
    menu_.addAction(QStringLiteral("Settings\u2026"), QKeySequence(QStringLiteral("Ctrl+,")), &app_,
                    &ZelloriApp::showSettings);
    checkForUpdates_ = menu_.addAction(QStringLiteral("Check for Updates\u2026"));
    connect(checkForUpdates_, &QAction::triggered, &app_, &ZelloriApp::checkForUpdates);
    menu_.addSeparator();
    menu_.addAction(QStringLiteral("Quit Zellori"), QKeySequence(QStringLiteral("Ctrl+Q")), &app_,
                    &ZelloriApp::quit);

    connect(&menu_, &QMenu::aboutToShow, this, [this] {
        // Read again at each opening, since the registration can change outside this menu.
        launchAtLogin_ = loginItem_.isEnabled();
        refresh();
    });
    connect(&app_, &ZelloriApp::busyCountChanged, this, &ZelloriMenu::refresh);
    connect(&app_, &ZelloriApp::canCheckForUpdatesChanged, this, &ZelloriMenu::refresh);
    launchAtLogin_ = loginItem_.isEnabled();
    // Has to come after the items above are made, because refresh() uses the stored action
    // pointers unchecked.
    refresh();

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>(
            QIcon(QStringLiteral(":/qt/qml/Zellori/Ui/images/AppIcon.svg")));
        tray_->setToolTip(QStringLiteral("Zellori"));
        // The tray icon does not take ownership of the menu. tray_ is declared after menu_, so the
        // icon is destroyed first.
        tray_->setContextMenu(&menu_);
        tray_->show();
    }
}

// Defined here because the header only forward-declares QSystemTrayIcon, and destroying tray_
// needs the complete type.
ZelloriMenu::~ZelloriMenu() = default;

void ZelloriMenu::setLaunchAtLogin(bool on) {
    // Assigned on success too, so an empty result clears the error of an earlier attempt.
    loginError_ = loginItem_.setEnabled(on);
    // A change that failed snaps back to what is really registered.
    launchAtLogin_ = loginItem_.isEnabled();
    refresh();
}

void ZelloriMenu::refresh() {
    const int busy = app_.busyCount();
    // At zero the item is hidden, so its text "0 chats responding" is not seen.
    responding_->setVisible(busy > 0);
    responding_->setText(respondingText(busy));
    launchAtLoginAction_->setChecked(launchAtLogin_);
    loginErrorAction_->setVisible(loginError_.has_value());
    loginErrorAction_->setText(loginError_.value_or(QString()));
    checkForUpdates_->setEnabled(app_.canCheckForUpdates());
}

}  // namespace zellori
