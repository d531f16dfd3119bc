// The command that gives an account's first computer its chat credential: the real secret-tool,
// reading it from standard input (not its command line, which ps shows), stores what the app reads.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/secrets/secret_store.h"
#include "testing/scripted_relay_host.h"

namespace zellori {
namespace {

// Exactly the line the README gives, HOST standing for the chat host's name.
const QString storeCommand = QStringLiteral(
    "head -n 1 | tr -d '\\r\\n' | secret-tool store --label='Zellori chat credential' "
    "xdg:schema com.brannoc.zellori.GenericPassword "
    "service com.brannoc.zellori.chat-device account HOST");

const QString credential = QStringLiteral("0123456789abcdef").repeated(4);

struct Typed {
    const char* name;
    QByteArray input;  // what reaches the command's standard input
};

void PrintTo(const Typed& typed, std::ostream* os) {
    *os << typed.name;
}

class ChatCredentialCommand : public ::testing::TestWithParam<Typed> {};

TEST_P(ChatCredentialCommand, StoresTheCredentialTheAppReads) {
    // Never against the user's own keyring: only inside the private session.
    ASSERT_TRUE(qEnvironmentVariableIsSet("ZELLORI_INSIDE_PRIVATE_SESSION"))
        << "run this test through testing/with_secret_service.sh";
    const QString service = QString::fromUtf8(ChatAuthentication::credentialService);
    const QString host = ChatAuthentication::defaultOrigin().host();
    ASSERT_TRUE(testing::finish(SecretStore::remove(service, host)).value.has_value());

    QProcess shell;
    shell.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QString(storeCommand).replace(QStringLiteral("HOST"), host)});
    ASSERT_TRUE(shell.waitForStarted(30000)) << shell.errorString().toStdString();
    shell.write(GetParam().input);
    shell.closeWriteChannel();
    ASSERT_TRUE(shell.waitForFinished(60000));
    ASSERT_EQ(shell.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();

    const std::optional<ChatToken> token = testing::finish(ChatAuthentication::token()).value;
    ASSERT_TRUE(token.has_value());
    const QString* read = std::get_if<QString>(&*token);
    ASSERT_NE(read, nullptr) << std::get<EngineError>(*token).description.toStdString();
    EXPECT_EQ(*read, credential);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, ChatCredentialCommand,
    ::testing::Values(Typed{"pasted_and_enter", credential.toLatin1() + "\n"},
                      Typed{"pasted_from_a_crlf_text", credential.toLatin1() + "\r\n"},
                      Typed{"piped_without_a_line_end", credential.toLatin1()},
                      Typed{"only_the_first_line", credential.toLatin1() + "\nmore\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zellori
