// zellori-host listening where it is told: another loopback address, IPv6, an address other
// computers reach, and HTTPS with a certificate of its own, as a real process on real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/tests/running_host.h"

namespace zellori::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zellori::testing::ChildOptions;
using zellori::testing::ChildProcess;
using zellori::testing::readText;

const std::string answerLine =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";

// A certificate authority made for one test with the openssl command, a server certificate for
// 127.0.0.3 it signed directly and one it signed through an intermediate authority, another
// authority, and the keys a host must refuse.
class TestCertificates {
public:
    TestCertificates() {
        // openssl reads this configuration only, whatever the machine's says.
        std::ofstream(path("openssl.cnf")) << "[req]\n"
                                              "distinguished_name = name\n"
                                              "prompt = no\n"
                                              "[name]\n"
                                              "CN = zellori-host\n"
                                              "[authority]\n"
                                              "basicConstraints = critical, CA:TRUE\n"
                                              "keyUsage = critical, keyCertSign\n"
                                              "[server]\n"
                                              "basicConstraints = CA:FALSE\n"
                                              "keyUsage = critical, digitalSignature\n"
                                              "extendedKeyUsage = serverAuth\n"
                                              "subjectAltName = IP:127.0.0.3\n";
        const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes"};
        for (const char* authority : {"ca", "other-ca"}) {
            openssl({"req", "-x509", "-new", "-keyout", std::string(authority) + ".key", "-out",
                     std::string(authority) + ".pem", "-days", "2", "-subj",
                     std::string("/CN=") + authority, "-extensions", "authority"},
                    newKey);
        }
        openssl({"req", "-new", "-keyout", "server.key", "-out", "server.csr"}, newKey);
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", "2", "-days", "2", "-extfile", "openssl.cnf", "-extensions",
                 "server", "-out", "server.pem"});
        // The same key certified through an intermediate authority, which the host must send.
        openssl({"req", "-new", "-keyout", "intermediate.key", "-out", "intermediate.csr"}, newKey);
        openssl({"x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", "3", "-days", "2", "-extfile", "openssl.cnf", "-extensions",
                 "authority", "-out", "intermediate.pem"});
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "intermediate.pem", "-CAkey",
                 "intermediate.key", "-set_serial", "4", "-days", "2", "-extfile", "openssl.cnf",
                 "-extensions", "server", "-out", "leaf.pem"});
        std::ofstream(path("chain.pem"))
            << readText(path("leaf.pem")) << readText(path("intermediate.pem"));
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 "stranger.key"});
        openssl({"pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out",
                 "locked.key"});
        for (const char* key : {"server.key", "stranger.key", "locked.key"})
            fs::permissions(path(key), fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string path(const std::string& name) const { return (directory_.path() / name).string(); }

    // The base64 lines of every private key here, which no message may show.
    std::vector<std::string> secretLines() const {
        std::vector<std::string> lines;
        for (const char* key :
             {"ca.key", "other-ca.key", "intermediate.key", "server.key", "stranger.key"}) {
            std::istringstream text(readText(path(key)));
            for (std::string line; std::getline(text, line);) {
                if (line.rfind("-----", 0) != 0)
                    lines.push_back(line);
            }
        }
        return lines;
    }

private:
    void openssl(std::vector<std::string> arguments, const std::vector<std::string>& more = {}) {
        std::vector<std::string> command = {"/bin/sh", "-c", "exec openssl \"$@\"", "openssl"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.insert(command.end(), more.begin(), more.end());
        ChildOptions options;
        options.workingDirectory = directory_.path();
        options.environment["OPENSSL_CONF"] = path("openssl.cnf");
        ChildProcess process(command, options);
        const std::optional<int> status = process.wait();
        if (status != 0)
            throw std::runtime_error("openssl " + arguments.front() +
                                     " failed: " + process.standardError());
    }

    zellori::testing::TemporaryDirectory directory_;
};

// The client script of these hosts: it notes each turn it runs and answers at once.
const std::string countingScript =
    "echo ran >> \"$ZELLORI_WORK_DIR/../ran\"\necho '" + answerLine + "'\n";

// How many turns a host's client script ran.
std::size_t turnsRun(const RunningHost& host) {
    const std::string ran = readText(host.root() / "data/sessions" / threadA / "ran");
    return std::size_t(std::count(ran.begin(), ran.end(), '\n'));
}

struct Answer {
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::string body;
    std::string lastType() const {
        std::istringstream lines(body);
        std::string type;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty())
                type = json::parse(line).value("type", "");
        }
        return type;
    }
};

// Posts a turn as the app does, with `headers` added (a Host among them replaces the client's).
Answer postTurn(httplib::ClientImpl& client, const RunningHost& host,
                const httplib::Headers& headers, const std::string& type = "application/json") {
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(30, 0);
    httplib::Headers all = headers;
    all.emplace("Authorization", "Bearer " + host.token());
    httplib::Result result = client.Post("/chat/turn", all, turnBody().dump(), type.c_str());
    if (!result)
        return {result.error(), 0, ""};
    return {httplib::Error::Success, result->status, result->body};
}

// Whether ::1 can be had here (a container may have no IPv6 at all).
bool hasIPv6Loopback() {
    FileDescriptor socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return socket &&
           ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The first IPv4 address of this machine that is not a loopback one, or "".
std::string nonLoopbackIPv4() {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return "";
    std::string found;
    for (ifaddrs* i = interfaces; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN];
        if ((ntohl(address.s_addr) >> 24) != 127 &&
            ::inet_ntop(AF_INET, &address, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(interfaces);
    return found;
}

// A host on loopback address `ip` serves there, to requests naming that address only (a page
// that rebound its name to it is refused), and nothing of it answers on 127.0.0.1.
void servesOnlyOn(const std::string& ip, const std::string& listen) {
    RunningHost host(countingScript, {"--listen", listen});
    ASSERT_TRUE(host.listening()) << host.standardError();
    const std::string authority = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                                  std::to_string(host.port());
    EXPECT_EQ(host.url(), "http://" + authority + "/");

    httplib::ClientImpl client(ip, host.port());
    for (const std::string& name : {"127.0.0.1:" + std::to_string(host.port()),
                                    "rebound.example:" + std::to_string(host.port())}) {
        Answer refused = postTurn(client, host, {{"Host", name}});
        EXPECT_EQ(refused.status, 403) << name;
        EXPECT_EQ(json::parse(refused.body)["error"],
                  "This host answers requests for " + authority + " only.");
    }
    Answer served = postTurn(client, host, {{"Host", authority}});
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.lastType(), "done");
    EXPECT_EQ(turnsRun(host), 1u);

    httplib::ClientImpl elsewhere("127.0.0.1", host.port());
    EXPECT_EQ(postTurn(elsewhere, host, {}).error, httplib::Error::Connection);
}

TEST(HostListen, ServesOnAnotherLoopbackAddressOnly) {
    servesOnlyOn("127.0.0.2", "127.0.0.2:0");
}

TEST(HostListen, ServesOnIPv6LoopbackOnly) {
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no ::1";
    servesOnlyOn("::1", "[::1]:0");
}

// Makes `client` check the host's certificate against the authority in `authorityFile`.
void trustOnly(httplib::SSLClient& client, const std::string& authorityFile) {
    client.enable_server_certificate_verification(true);
    client.set_ca_cert_path(authorityFile);
}

// With a certificate and key the host speaks HTTPS only: a client that trusts the certificate's
// authority runs a turn, one that does not and one speaking plain HTTP get nothing. A certificate
// file with intermediate certificates after the server's gives clients the whole chain.
TEST(HostListen, SpeaksHTTPSWithItsCertificate) {
    TestCertificates certificates;
    for (const char* certificate : {"server.pem", "chain.pem"}) {
        RunningHost host(countingScript, {"--listen", "127.0.0.3:0", "--tls-certificate",
                                          certificates.path(certificate), "--tls-key",
                                          certificates.path("server.key")});
        ASSERT_TRUE(host.listening()) << host.standardError();
        EXPECT_EQ(host.url(), "https://127.0.0.3:" + std::to_string(host.port()) + "/");

        httplib::SSLClient trusting("127.0.0.3", host.port());
        trustOnly(trusting, certificates.path("ca.pem"));
        Answer served = postTurn(trusting, host, {});
        EXPECT_EQ(served.error, httplib::Error::Success) << certificate;
        EXPECT_EQ(served.status, 200) << certificate;
        EXPECT_EQ(served.lastType(), "done") << certificate;

        httplib::SSLClient stranger("127.0.0.3", host.port());
        trustOnly(stranger, certificates.path("other-ca.pem"));
        EXPECT_EQ(postTurn(stranger, host, {}).error, httplib::Error::SSLServerVerification)
            << certificate;

        httplib::ClientImpl plain("127.0.0.3", host.port());
        Answer clear = postTurn(plain, host, {});
        EXPECT_NE(clear.error, httplib::Error::Success) << certificate;
        EXPECT_EQ(clear.status, 0) << certificate;

        EXPECT_EQ(turnsRun(host), 1u) << certificate;
    }
}

// Each refusal comes before the host listens or writes its port file, says what to change, and
// shows nothing of a key.
TEST(HostListen, RefusesToStartWithWhatItCannotUse) {
    TestCertificates certificates;
    const std::string certificate = certificates.path("server.pem");
    const std::string key = certificates.path("server.key");
    const std::string shared = certificates.path("shared.key");
    fs::copy_file(key, shared);
    fs::permissions(shared, fs::perms(0640));
    const std::string open = certificates.path("open.key");
    fs::copy_file(key, open);
    fs::permissions(open, fs::perms(0604));
    const std::string notAKey = certificates.path("certificate.key");
    fs::copy_file(certificate, notAKey);
    fs::permissions(notAKey, fs::perms(0600));
    const std::string missing = certificates.path("missing.key");
    const std::string nonLoopback =
        "--listen 0.0.0.0:0 is reachable from other computers: add --tls-certificate FILE "
        "--tls-key FILE for HTTPS, or --behind-tls-proxy when a TLS proxy such as nginx is in "
        "front\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;  // what standard error starts with
    } cases[] = {
        {{"--listen", "0.0.0.0:0"}, 2, "zellori-host: " + nonLoopback},
        {{"--listen", "0.0.0.0:0", "--tls-key", key},
         2,
         "zellori-host: --tls-key needs --tls-certificate, its certificate\n"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate},
         2,
         "zellori-host: --tls-certificate needs --tls-key, its private key\n"},
        {{"--port", "0", "--listen", "127.0.0.2:0"},
         2,
         "zellori-host: give --listen or --port, not both\n"},
        {{"--listen", "localhost:0"},
         2,
         "zellori-host: --listen: localhost in localhost:0 is not an IP address"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key", shared},
         1,
         "zellori-host: the TLS key " + shared +
             " is open to others (mode 0640); make it its owner's alone: chmod 600 " + shared +
             "\n"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key", open},
         1,
         "zellori-host: the TLS key " + open +
             " is open to others (mode 0604); make it its owner's alone: chmod 600 " + open + "\n"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key",
          certificates.path("stranger.key")},
         1,
         "zellori-host: the TLS key " + certificates.path("stranger.key") +
             " is not the key of the certificate " + certificate + ": key values mismatch\n"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", key, "--tls-key", key},
         1,
         "zellori-host: cannot load the TLS certificate " + key + ": no start line\n"},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key", notAKey},
         1,
         "zellori-host: cannot load the TLS key " + notAKey + ": "},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key",
          certificates.path("locked.key")},
         1,
         "zellori-host: cannot load the TLS key " + certificates.path("locked.key") + ": "},
        {{"--listen", "127.0.0.3:0", "--tls-certificate", certificate, "--tls-key", missing},
         1,
         "zellori-host: cannot read the TLS key " + missing + ": "},
    };
    const std::vector<std::string> secrets = certificates.secretLines();
    ASSERT_GE(secrets.size(), 8u);
    for (const Case& c : cases) {
        RunningHost host(countingScript, c.arguments);
        EXPECT_FALSE(host.listening()) << c.message;
        EXPECT_EQ(host.exitStatus(), c.status) << c.message;
        const std::string error = host.standardError();
        EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
        EXPECT_FALSE(fs::exists(host.root() / "port")) << c.message;
        for (const std::string& secret : secrets)
            EXPECT_EQ(error.find(secret), std::string::npos) << "a key shown: " << error;
    }
}

// A second host on the port of a running one (a second start of the same service) does not share
// the port and take part of the first one's connections: it cannot listen and says so.
TEST(HostListen, ASecondHostOnATakenPortDoesNotStart) {
    RunningHost first(countingScript, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(first.listening()) << first.standardError();
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    RunningHost second(countingScript, {"--listen", taken});
    EXPECT_FALSE(second.listening());
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_EQ(second.standardError(), "zellori-host: cannot listen on " + taken + "\n");
}

// An address other computers reach: refused in plain HTTP unless a TLS proxy is said to be in
// front. Then the proxy (or a client) names the server as it likes, and every route still needs
// the credential and refuses web pages.
TEST(HostListen, AnAddressOtherComputersReachNeedsTLSOrAProxy) {
    const std::string ip = nonLoopbackIPv4();
    if (ip.empty())
        GTEST_SKIP() << "this machine has no IPv4 address but loopback ones";

    RunningHost refused(countingScript, {"--listen", ip + ":0"});
    EXPECT_EQ(refused.exitStatus(), 2);
    EXPECT_EQ(refused.standardError().substr(0, refused.standardError().find('\n')),
              "zellori-host: --listen " + ip +
                  ":0 is reachable from other computers: add --tls-certificate FILE --tls-key "
                  "FILE for HTTPS, or --behind-tls-proxy when a TLS proxy such as nginx is in "
                  "front");

    RunningHost host(countingScript, {"--listen", ip + ":0", "--behind-tls-proxy"});
    ASSERT_TRUE(host.listening()) << host.standardError();
    EXPECT_EQ(host.url(), "http://" + ip + ":" + std::to_string(host.port()) + "/");
    const std::string proxyName = "127.0.0.1:" + std::to_string(host.port());
    struct Case {
        const char* request;
        httplib::Headers headers;
        std::string type;
        int status;
    } cases[] = {
        {"a web page's origin",
         {{"Host", "chat.example"}, {"Origin", "https://evil.example"}},
         "application/json",
         403},
        {"a form's body", {{"Host", "chat.example"}}, "application/x-www-form-urlencoded", 415},
        {"the server's own name", {{"Host", "chat.example"}}, "application/json", 200},
        {"the name nginx sends by default", {{"Host", proxyName}}, "application/json", 200},
    };
    httplib::ClientImpl client(ip, host.port());
    std::size_t turns = 0;
    for (const Case& c : cases) {
        Answer answer = postTurn(client, host, c.headers, c.type);
        EXPECT_EQ(answer.status, c.status) << c.request << ": " << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.lastType(), "done") << c.request;
            ++turns;
        }
        EXPECT_EQ(turnsRun(host), turns) << c.request;
    }
    httplib::ClientImpl anonymous(ip, host.port());
    httplib::Result unauthorized = anonymous.Post("/chat/turn", {{"Host", "chat.example"}},
                                                  turnBody().dump(), "application/json");
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->status, 401);
}

// Whether something accepts TCP connections on IPv4 address `ip` at `port`.
bool acceptsConnections(const std::string& ip, int port) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    return socket && ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1 &&
           ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The SSH relay binds the address it is given, and only that one.
TEST(HostListen, TheRelayListensWhereItIsTold) {
    RunningHost host(countingScript, {"--relay-listen", "127.0.0.2:0"});
    ASSERT_TRUE(host.listening()) << host.standardError();
    const std::string line = host.process().readLine().value_or("");
    const std::string prefix = "zellori-host: relaying SSH from 127.0.0.2:";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    const int port = std::stoi(line.substr(prefix.size()));
    EXPECT_TRUE(acceptsConnections("127.0.0.2", port));
    EXPECT_FALSE(acceptsConnections("127.0.0.1", port));
}

}  // namespace
}  // namespace zellori::host
