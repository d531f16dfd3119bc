// The real zellori-host program with remote access on, on the files of a folder.
#include "zellori_host/tests/remote_access_program.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_files.h"

namespace zellori::host::testing {

using nlohmann::json;
using zellori::testing::readText;
using zellori::testing::writeExecutable;

const char hostToken[] = "host-token-1";

RemoteAccessProgram::RemoteAccessProgram(const OwnerKey& owner, std::filesystem::path root) {
    // The folder made here is held by the object and declared before host_, so the process object
    // is destroyed before the folder object. A root from the caller is not held, which lets a
    // second host use it after this one.
    if (root.empty())
        root = directory_.emplace().path();
    // A started host writes them anew; until then, none of a host before it may be read.
    std::filesystem::remove(root / "port");
    std::filesystem::remove(root / "relay-port");
    std::ofstream(root / "token") << hostToken << "\n";
    // Raw key bytes with no newline, since the key file must hold exactly 32 bytes.
    std::ofstream(root / "owner.key", std::ios::binary) << owner.publicKey();
    std::ofstream(root / "client.pub") << clientKeyFileText;
    writeExecutable(root / "tools/claude", "#!/bin/sh\n");
    // Prints the same single assistant record, with the text hi, at every run, so a turn needs no
    // real engine.
    writeExecutable(root / "client/bin/run-claude.sh",
                    "#!/bin/bash\necho "
                    "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
                    "\"text\":\"hi\"}]}}'\n");
    std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                     "--port-file",
                                     (root / "port").string(),
                                     "--relay-port-file",
                                     (root / "relay-port").string(),
                                     "--token-file",
                                     (root / "token").string(),
                                     "--owner-key",
                                     (root / "owner.key").string(),
                                     "--client-key",
                                     (root / "client.pub").string(),
                                     "--client-dir",
                                     (root / "client").string(),
                                     "--data-dir",
                                     (root / "data").string(),
                                     "--relay-hold-ms",
                                     "60000"};
    zellori::testing::ChildOptions options;
    options.environment["CLAUDE"] = (root / "tools/claude").string();
    options.environment["ZELLORI_DEMO"] = std::nullopt;
    host_.emplace(command, options);
    // Generous: other builds may share the machine.
    for (int i = 0; i < 2400 && readText(root / "port").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = std::stoi(readText(root / "port"));
    // Read without a wait of its own, so this relies on the host having written it by the time the
    // port file has content.
    relayPort_ = std::stoi(readText(root / "relay-port"));
}

// A missing reply gives status 0 and an empty body. The thread id is fixed, so repeated turns go
// to the same thread.
std::pair<int, std::string> RemoteAccessProgram::turn(const std::string& bearer) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto result = client.Post("/chat/turn", {{"Authorization", "Bearer " + bearer}},
                              json{{"engine", "claude"},
                                   {"threadId", "6b1f0e2a-93c4-4d7e-8a55-0123456789ab"},
                                   {"text", "hello"}}
                                  .dump(),
                              "application/json");
    return result ? std::pair(result->status, result->body) : std::pair(0, std::string());
}

}  // namespace zellori::host::testing
