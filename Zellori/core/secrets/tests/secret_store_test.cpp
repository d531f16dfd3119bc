// The keyring store and the chat credential against a real Secret Service: a gnome-keyring in a
// private D-Bus session that testing/with_secret_service.sh starts for this binary.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/engines/chat_host.h"
#include "Zellori/core/engines/remote_engine.h"
#include "Zellori/core/remote_access/device_keychain.h"
#include "Zellori/core/remote_access/local_enrollment.h"
#include "Zellori/core/secrets/secret_store.h"
#include "common/base64.h"
#include "testing/loopback_chat_host.h"

namespace zellori {
namespace {

using testing::claudeText;
using testing::doneLine;
using testing::LoopbackChatHost;
using testing::runToEnd;
using testing::streamPieces;
using testing::StreamResult;

// Table rows print as their names, which also keeps the test names that CTest lists stable.
template <typename Row>
requires requires(const Row& row) {
    row.name;
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// unnamed namespace as the row types it prints, such as `CredentialCase`. The constraint keeps it
// away from types that have no `name` member.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const QString service = QStringLiteral("com.brannoc.zellori.test");
const QString credentialService = QString::fromUtf8(ChatAuthentication::credentialService);
// Sixteen characters four times over make 64 lower-case hex digits. The rejected credentials in
// the table below are each built from this one by a single change.
const QString goodCredential = QStringLiteral("0123456789abcdef").repeated(4);

// Runs a keyring call to its end. The private keyring answers within moments; a hang is a fault.
template <typename T>
T finish(QCoro::Task<T> task) {
    // Shared between this function and the coroutine: after a timeout the throw below leaves this
    // scope while the coroutine may still be waiting, and its later write must land in live
    // memory.
    auto result = std::make_shared<std::optional<T>>();
    // Captures nothing and takes both values as parameters, because a coroutine copies its
    // parameters into its own frame, whereas captures would stay in the closure, which is gone
    // once `finish` returns.
    auto keep = [](QCoro::Task<T> task,
                   std::shared_ptr<std::optional<T>> result) -> QCoro::Task<void> {
        *result = co_await std::move(task);
    };
    // The returned task may be dropped: a QCoro task starts running at once, and its coroutine
    // lives on until it ends, even without a `Task` object. If the awaited task throws, `result`
    // stays empty and the failure shows up as the timeout below.
    keep(std::move(task), result);
    // Events must be processed here, since the answer comes from a worker thread and the coroutine
    // is resumed through this thread's event loop. Blocking instead would never let it finish.
    bool ended = testing::processEventsUntil([&result] { return result->has_value(); });
    if (!ended)
        throw std::runtime_error("the Secret Service did not answer in time");
    // The first dereference goes through the shared pointer and the second through the optional,
    // which is known to hold a value at this point.
    return std::move(**result);
}

class SecretServiceTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so without the private session
    // neither the removals below nor the test reach a keyring.
    void SetUp() override {
        // Never against the user's own keyring: only inside the private session.
        ASSERT_TRUE(qEnvironmentVariableIsSet("ZELLORI_INSIDE_PRIVATE_SESSION"))
            << "run this test through testing/with_secret_service.sh";
        // The tests share one keyring, so each starts by clearing the items it may use. Doing this
        // before the test rather than after it also covers leftovers of a test that stopped
        // halfway. The results are ignored because `notFound` is as good as `success` here.
        for (const QString& account : {QStringLiteral("alice"), QStringLiteral("bob")})
            finish(SecretStore::remove(service, account));
        finish(SecretStore::remove(credentialService, ChatAuthentication::defaultOrigin().host()));
    }
};

TEST_F(SecretServiceTest, ItemsAreAddedLookedUpUpdatedAndRemoved) {
    // The length is explicit because the text holds a zero byte, at which a plain C string would
    // end: 5 + 1 + 6 + 1 = 13 bytes. The zero and the final 0xff, which is not valid UTF-8, show
    // that secrets come back as raw bytes.
    const QByteArray first("first\0secret\xff", 13);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).status, SecretStatus::notFound);

    EXPECT_EQ(finish(SecretStore::add(service, "alice", first, "Alice")).status,
              SecretStatus::success);
    SecretResult found = finish(SecretStore::lookup(service, "alice"));
    EXPECT_EQ(found.status, SecretStatus::success);
    EXPECT_EQ(found.data, first);

    EXPECT_EQ(finish(SecretStore::update(service, "alice", "second")).status,
              SecretStatus::success);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).data, "second");

    EXPECT_EQ(finish(SecretStore::remove(service, "alice")).status, SecretStatus::success);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).status, SecretStatus::notFound);
    EXPECT_EQ(finish(SecretStore::remove(service, "alice")).status, SecretStatus::notFound);
}

TEST_F(SecretServiceTest, AddLeavesAnExistingItemAlone) {
    ASSERT_EQ(finish(SecretStore::add(service, "alice", "kept", "Alice")).status,
              SecretStatus::success);

    EXPECT_EQ(finish(SecretStore::add(service, "alice", "replacement", "Alice")).status,
              SecretStatus::duplicate);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).data, "kept");
}

TEST_F(SecretServiceTest, UpdateOfAMissingItemCreatesNothing) {
    EXPECT_EQ(finish(SecretStore::update(service, "alice", "value")).status,
              SecretStatus::notFound);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).status, SecretStatus::notFound);
}

TEST_F(SecretServiceTest, AccountsAndServicesAreSeparateItems) {
    ASSERT_EQ(finish(SecretStore::add(service, "alice", "a", "Alice")).status,
              SecretStatus::success);
    ASSERT_EQ(finish(SecretStore::add(service, "bob", "b", "Bob")).status, SecretStatus::success);

    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).data, "a");
    EXPECT_EQ(finish(SecretStore::lookup(service, "bob")).data, "b");
    // Same account under another service: the lookup matches on both attributes, so sharing one of
    // them is not enough.
    EXPECT_EQ(finish(SecretStore::lookup(service + ".other", "alice")).status,
              SecretStatus::notFound);
    EXPECT_EQ(finish(SecretStore::remove(service, "bob")).status, SecretStatus::success);
    EXPECT_EQ(finish(SecretStore::lookup(service, "alice")).data, "a");
}

// The chat credential

const QString noPairing = QStringLiteral(
    "This device has no saved chat pairing. Restore its existing keyring credential or "
    "complete owner-approved device setup.");
const QString unusable =
    QStringLiteral("Cannot access this device's chat credential in the keyring.");

struct CredentialCase {
    const char* name;
    // `nullopt` stores no item at all, while an empty array stores an item whose secret is empty.
    // The "missing" and "empty" rows expect different errors for the two.
    std::optional<QByteArray> stored;
    ChatToken expected;
};

// `WithParamInterface` adds only the parameter. `TestWithParam` would bring in a second
// `::testing::Test` base beside the one from `SecretServiceTest`.
class ChatCredential : public SecretServiceTest,
                       public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(ChatCredential, IsReadForTheDefaultHostAndChecked) {
    const CredentialCase& c = GetParam();
    if (c.stored) {
        ASSERT_EQ(
            finish(SecretStore::add(credentialService, ChatAuthentication::defaultOrigin().host(),
                                    *c.stored, "Chat credential"))
                .status,
            SecretStatus::success);
    }
    EXPECT_EQ(finish(ChatAuthentication::token()), c.expected);
}

// The rows "trailing_line_feed" and "not_utf8" replace the last digit, 63 + 1 = 64 bytes, so a
// check of the length alone would let them through. "one_short" has 63 characters and "one_long"
// 65.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatCredential,
    ::testing::Values(
        CredentialCase{"missing", std::nullopt, CLIEngineError(noPairing)},
        CredentialCase{"good", goodCredential.toLatin1(), goodCredential},
        CredentialCase{"upper_case_hex", goodCredential.toUpper().toLatin1(),
                       CLIEngineError(unusable)},
        CredentialCase{"one_short", goodCredential.left(63).toLatin1(), CLIEngineError(unusable)},
        CredentialCase{"one_long", (goodCredential + "a").toLatin1(), CLIEngineError(unusable)},
        CredentialCase{"trailing_line_feed", (goodCredential.left(63) + "\n").toLatin1(),
                       CLIEngineError(unusable)},
        CredentialCase{"not_utf8", goodCredential.left(63).toLatin1() + "\xff",
                       CLIEngineError(unusable)},
        CredentialCase{"empty", QByteArray(), CLIEngineError(unusable)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatAuthenticationOrigin, IsTheBuildsChatHost) {
    EXPECT_EQ(ChatAuthentication::defaultOrigin(), QUrl(QString::fromUtf8(chatHostOrigin)));
    EXPECT_FALSE(ChatAuthentication::defaultOrigin().host().isEmpty());
}

// The engine with the app's own credential reader, pointed at a loopback host that stands in for
// the default origin.
TEST_F(SecretServiceTest, EngineSendsTheSavedCredentialToTheDefaultOrigin) {
    // Saved under the build's own chat host although the engine talks to the loopback host,
    // because `ChatAuthentication::token()` takes no origin and so cannot follow
    // `settings.defaultOrigin`.
    ASSERT_EQ(finish(SecretStore::add(credentialService, ChatAuthentication::defaultOrigin().host(),
                                      goodCredential.toLatin1(), "Chat credential"))
                  .status,
              SecretStatus::success);
    LoopbackChatHost host;
    host.answer({streamPieces({claudeText("paired"), doneLine})});
    RemoteEngineConfiguration settings;
    settings.defaultOrigin = host.origin();
    settings.reasoningEffort = [] { return QStringLiteral("default"); };
    RemoteEngine engine(EngineKind::claude, QUuid::createUuid(), host.origin(), nullptr, settings);

    StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

    EXPECT_EQ(result.error, std::nullopt);
    auto requests = host.requests();
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + goodCredential.toStdString());
}

TEST_F(SecretServiceTest, EngineWithoutASavedCredentialSendsNothing) {
    LoopbackChatHost host;
    // An answer is ready although no request is expected, so the empty request list at the end is
    // not due to a host with nothing to say.
    host.answer({streamPieces({claudeText("paired"), doneLine})});
    RemoteEngineConfiguration settings;
    settings.defaultOrigin = host.origin();
    settings.reasoningEffort = [] { return QStringLiteral("default"); };
    RemoteEngine engine(EngineKind::claude, QUuid::createUuid(), host.origin(), nullptr, settings);

    StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

    EXPECT_EQ(result.error, CLIEngineError(noPairing));
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(SecretServiceTest, DeviceItemsKeepAnExistingCredentialWhenAskedTo) {
    const RemoteAccessDeviceKeychain keychain(QStringLiteral("relay.test"));
    const QString chat = QString::fromUtf8(RemoteAccessDeviceKeychain::chatService);
    const QString enrollment = QString::fromUtf8(RemoteAccessDeviceKeychain::enrollmentService);
    // `SetUp` does not clear the keychain's items, so this test removes them itself, before and
    // after use.
    finish(SecretStore::remove(chat, keychain.account()));
    finish(SecretStore::remove(enrollment, keychain.account()));
    auto read = [&](const QString& item) {
        auto result = finish(keychain.read(item));
        // `std::get` throws when the read ended in an error, which fails the test. An empty
        // optional therefore means that no item exists, not that reading failed.
        return std::get<std::optional<QByteArray>>(result);
    };
    EXPECT_EQ(read(chat), std::nullopt);

    EXPECT_EQ(finish(keychain.save("first", chat, true)), std::nullopt);
    EXPECT_EQ(finish(keychain.save("second", chat, true)), std::nullopt)
        << "keeping the existing credential is a success";
    EXPECT_EQ(read(chat), QByteArray("first"));
    // With `false` as the last argument a second save replaces the first, unlike the two saves of
    // the chat item above.
    EXPECT_EQ(finish(keychain.save("{\"user\":\"me\"}", enrollment, false)), std::nullopt);
    EXPECT_EQ(finish(keychain.save("{\"user\":\"you\"}", enrollment, false)), std::nullopt);
    EXPECT_EQ(read(enrollment), QByteArray("{\"user\":\"you\"}"));
    EXPECT_EQ(read(chat), QByteArray("first")) << "the two items are apart";

    // Another pairing's credential stays; this device's own goes.
    EXPECT_EQ(finish(keychain.removeChatIfOwned(QStringLiteral("other"))), std::nullopt);
    EXPECT_EQ(read(chat), QByteArray("first"));
    EXPECT_EQ(finish(keychain.removeChatIfOwned(QStringLiteral("first"))), std::nullopt);
    EXPECT_EQ(read(chat), std::nullopt);
    // The item is already gone by now, and removing it again still counts as no error.
    EXPECT_EQ(finish(keychain.removeChatIfOwned(QStringLiteral("first"))), std::nullopt);
    finish(SecretStore::remove(enrollment, keychain.account()));
}

TEST_F(SecretServiceTest, EnrollmentRecordIsSavedLoadedAndChecked) {
    const RemoteAccessDeviceKeychain keychain(QStringLiteral("relay.test"));
    const QString item = QString::fromUtf8(RemoteAccessDeviceKeychain::enrollmentService);
    finish(SecretStore::remove(item, keychain.account()));
    auto load = [&] { return finish(RemoteAccessLocalEnrollment::load(keychain)); };
    EXPECT_EQ(std::get<std::optional<RemoteAccessLocalEnrollment>>(load()), std::nullopt);

    RemoteAccessLocalEnrollment enrollment;
    enrollment.identity = RemoteAccessIdentity::make();
    // An SSH public key blob: a four-byte big-endian length before each field, 11 for the key type
    // and 32 for the key itself. The prefix is 4 + 11 + 4 = 19 bytes, given explicitly because it
    // contains zero bytes, and the whole blob is 51 bytes before base64.
    enrollment.hostKey =
        "ssh-ed25519 " +
        encodeBase64(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'h'));
    enrollment.name = "Studio";
    enrollment.user = RemoteAccessLocalEnrollment::currentUser();
    enrollment.enabled = true;
    EXPECT_EQ(finish(enrollment.save(keychain)), std::nullopt);
    EXPECT_EQ(std::get<std::optional<RemoteAccessLocalEnrollment>>(load()), enrollment);

    // Saving accepts a record for another user; the mismatch is reported on loading, as the text
    // alternative of the result instead of a record.
    enrollment.user = "someone-else";
    EXPECT_EQ(finish(enrollment.save(keychain)), std::nullopt) << "every save overwrites";
    EXPECT_EQ(std::get<QString>(load()), "Device enrollment belongs to another login user.");
    finish(SecretStore::remove(item, keychain.account()));
}

// A plain `TEST`, so it runs without the fixture's check for the private session.
TEST(RemoteAccessDeviceKeychainAccount, IsTheRelayHostsName) {
    EXPECT_EQ(RemoteAccessDeviceKeychain().account(), ChatAuthentication::defaultOrigin().host());
}

}  // namespace
}  // namespace zellori
