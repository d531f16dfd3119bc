// What remote access takes from its surroundings, and the app's defaults for it.
#include "Zellori/core/remote_access/access_configuration.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include "Zellori/core/engines/chat_authentication.h"

namespace zellori {
namespace {

// The computer's "pretty" name when the system has one, else its host name.
QString systemComputerName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            QString value = QString::fromUtf8(line.mid(16)).trimmed();
            if (value.size() >= 2 && value.front() == value.back() &&
                (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return value;
        }
    }
    return QSysInfo::machineHostName();
}

}  // namespace

RemoteAccessConfiguration RemoteAccessConfiguration::completed() const {
    RemoteAccessConfiguration configuration = *this;
    if (configuration.origin.isEmpty())
        configuration.origin = ChatAuthentication::defaultOrigin();
    if (configuration.home.isEmpty())
        configuration.home = QDir::homePath();
    if (!configuration.computerName)
        configuration.computerName = &systemComputerName;
    return configuration;
}

}  // namespace zellori
