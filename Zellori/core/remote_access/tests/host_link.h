// The app's line to the relay host in the end-to-end tests: a loopback port that passes every
// connection on to the host (naming the host's own address in each request, as the host
// requires), which a test cuts to play an outage between the two machines.
#pragma once

#include <cstdint>

#include <QObject>
#include <QTcpServer>
#include <QUrl>

namespace zellori::testing {

class HostLink : public QObject {
public:
    explicit HostLink(std::uint16_t hostPort);

    // The origin the app reaches the host through.
    QUrl origin() const;
    // Drops every connection and turns new ones away until restored.
    void cut();
    void restore() { cut_ = false; }

private:
    void accept();

    const std::uint16_t hostPort_;
    QTcpServer server_;
    bool cut_ = false;
};

}  // namespace zellori::testing
