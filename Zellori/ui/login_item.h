// Launch at login: an XDG autostart entry of the current user that starts this program.
#pragma once

#include <optional>

#include <QString>

namespace zellori {

class LoginItem {
public:
    // `entryPath` defaults to "zellori.desktop" in the user's autostart folder
    // ($XDG_CONFIG_HOME/autostart, or ~/.config/autostart); `program` to this executable.
    explicit LoginItem(QString entryPath = defaultEntryPath(), QString program = {});

    static QString defaultEntryPath();

    // True while the entry exists and is not hidden.
    bool isEnabled() const;
    // Adds or removes the entry; the error's description when that failed.
    std::optional<QString> setEnabled(bool enabled);

    const QString& entryPath() const { return entryPath_; }

private:
    QString entryPath_;
    QString program_;
};

}  // namespace zellori
