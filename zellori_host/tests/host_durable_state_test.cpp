// The real zellori-host killed with SIGKILL and started again on the same data folder: the
// devices, their grants and chat permission are all there, and an owner's signed decision sent
// again is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::HostClient;
using testing::OwnerKey;
using testing::TestDevice;
using zellori::testing::readText;

const std::string token = "host-token-1";
const std::string list = "/mac-access/owner/pending";

// zellori-host on the files of `root`, its data folder included; started when made.
class HostOnFolder {
public:
    explicit HostOnFolder(const std::filesystem::path& root) {
        std::filesystem::remove(root / "port");
        std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                         "--port-file",
                                         (root / "port").string(),
                                         "--token-file",
                                         (root / "token").string(),
                                         "--owner-key",
                                         (root / "owner.key").string(),
                                         "--client-key",
                                         (root / "client.pub").string(),
                                         "--client-dir",
                                         (root / "client").string(),
                                         "--data-dir",
                                         (root / "data").string()};
        zellori::testing::ChildOptions options;
        options.environment["ZELLORI_DEMO"] = std::nullopt;
        host_.emplace(command, options);
        // Generous: other builds may share the machine.
        for (int i = 0; i < 2400 && readText(root / "port").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        port_ = std::stoi(readText(root / "port"));
    }

    HostClient client() const { return HostClient(port_); }
    zellori::testing::ChildProcess& process() { return *host_; }

private:
    std::optional<zellori::testing::ChildProcess> host_;
    int port_ = 0;
};

TEST(HostDurableState, AKilledHostStartsAgainWithEveryGrantAndRefusesAReplayedDecision) {
    zellori::testing::TemporaryDirectory directory;
    const auto root = directory.path();
    OwnerKey owner;
    std::ofstream(root / "token") << token << "\n";
    std::ofstream(root / "owner.key", std::ios::binary) << owner.publicKey();
    std::ofstream(root / "client.pub") << testing::clientKeyFileText;

    TestDevice chatting, waiting;
    const std::string approvePath = "/mac-access/owner/" + chatting.id + "/approve";
    std::string approveBody;
    OwnerKey::Signature approval;
    json records, ownerList;
    auto recordsOf = [&](const HostClient& client) {
        json all;
        for (const TestDevice* device : {&chatting, &waiting}) {
            all.push_back(
                client.get("/mac-access/devices/" + device->id + "/status", device->secret).body);
        }
        return all;
    };
    {
        HostOnFolder host(root);
        HostClient client = host.client();
        json pending =
            client.post("/mac-access/enroll", chatting.enrollBody(), chatting.secret).body;
        approveBody = json{{"allowChat", true},
                           {"expectedVersion", 1},
                           {"matchingCode", pending["matchingCode"]}}
                          .dump();
        approval = owner.sign(approvePath, approveBody);
        ASSERT_EQ(client.post(approvePath, approveBody, "", OwnerKey::headers(approval)).status,
                  200);
        ASSERT_EQ(
            client
                .post("/mac-access/devices/" + chatting.id + "/activate",
                      json{{"expectedVersion", 2}, {"hostKey", chatting.hostKey}}, chatting.secret)
                .status,
            200);
        ASSERT_EQ(client.post("/mac-access/enroll", waiting.enrollBody(), waiting.secret).status,
                  200);
        records = recordsOf(client);
        ownerList = client.get(list, token).body;
        ASSERT_EQ(ownerList["devices"].size(), 2u) << ownerList;

        ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
        EXPECT_EQ(host.process().wait(std::chrono::seconds(60)), 128 + SIGKILL);
    }
    // The store keeps what the secrets hash to, never the secrets: a copy of the file grants
    // nothing.
    for (const char* file : {"host.sqlite3", "host.sqlite3-wal"}) {
        const std::string bytes = readText(root / "data" / file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (const TestDevice* device : {&chatting, &waiting})
            EXPECT_EQ(bytes.find(device->secret), std::string::npos) << file;
    }

    HostOnFolder again(root);
    HostClient client = again.client();
    EXPECT_EQ(recordsOf(client), records);
    EXPECT_EQ(records[0]["status"], "active");
    EXPECT_EQ(records[1]["status"], "pending");
    EXPECT_EQ(client.get(list, token).body, ownerList);
    // The chat credential holds: an active device allowed to chat may read the list too.
    EXPECT_EQ(client.get(list, chatting.secret).status, 200);

    HostClient::Reply replayed =
        client.post(approvePath, approveBody, "", OwnerKey::headers(approval));
    EXPECT_EQ(replayed.status, 403);
    EXPECT_EQ(replayed.body, (json{{"error", "This owner signature was already used."}}));

    // The enrollment that was waiting can still be decided.
    EXPECT_EQ(client
                  .decide(owner, waiting.id, "approve",
                          {{"allowChat", false},
                           {"expectedVersion", 1},
                           {"matchingCode", records[1]["matchingCode"]}})
                  .status,
              200);
}

}  // namespace
}  // namespace zellori::host
