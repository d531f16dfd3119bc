// The real zellori-host program with remote access on, on the files of a folder: its token, the
// owner's key, the relay client's key, a client script that answers every turn, and its data
// folder, so that a host started again on the same folder finds what the last one kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host::testing {

// The token the program's chat clients send.
extern const char hostToken[];

class RemoteAccessProgram {
public:
    // Starts the host on `root`, or on a folder of its own when `root` is empty; returns once it
    // listens.
    explicit RemoteAccessProgram(const OwnerKey& owner, std::filesystem::path root = {});

    HostClient client() const { return HostClient(port_); }
    int port() const { return port_; }
    int relayPort() const { return relayPort_; }
    zellori::testing::ChildProcess& process() { return *host_; }

    // The status of a chat turn taken with `bearer`, and its body.
    std::pair<int, std::string> turn(const std::string& bearer) const;

private:
    std::optional<zellori::testing::TemporaryDirectory> directory_;
    std::optional<zellori::testing::ChildProcess> host_;
    int port_ = 0;
    int relayPort_ = 0;
};

}  // namespace zellori::host::testing
