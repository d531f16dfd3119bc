// The real zellori-host killed with SIGKILL and started again on the same data folder: the
// devices, their grants and chat permission are all there, and an owner's signed decision sent
// again is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/tests/remote_access_fixture.h"
#include "zellori_host/tests/remote_access_program.h"

namespace zellori::host {
namespace {

using nlohmann::json;
using testing::HostClient;
using testing::OwnerKey;
using testing::RemoteAccessProgram;
using testing::TestDevice;
using zellori::testing::readText;

const std::string list = "/mac-access/owner/pending";

TEST(HostDurableState, AKilledHostStartsAgainWithEveryGrantAndRefusesAReplayedDecision) {
    zellori::testing::TemporaryDirectory directory;
    const auto root = directory.path();
    OwnerKey owner;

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
        RemoteAccessProgram host(owner, root);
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
        ownerList = client.get(list, testing::hostToken).body;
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

    RemoteAccessProgram again(owner, root);
    HostClient client = again.client();
    EXPECT_EQ(recordsOf(client), records);
    EXPECT_EQ(records[0]["status"], "active");
    EXPECT_EQ(records[1]["status"], "pending");
    EXPECT_EQ(client.get(list, testing::hostToken).body, ownerList);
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
