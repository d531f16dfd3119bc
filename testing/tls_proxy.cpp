// nginx with a throwaway certificate authority, started and stopped by a test.
#include "testing/tls_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zellori::testing {
namespace {

namespace fs = std::filesystem;

// Absolute paths, used both for the check in unavailableReason() and for starting the programs, so
// PATH plays no part.
const char* const nginxProgram = "/usr/sbin/nginx";
const char* const opensslProgram = "/usr/bin/openssl";

// A file that cannot be opened reads as empty, which lets errorLog() be called before nginx has
// written anything.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the openssl command line to its end; throws with what it printed when it fails.
void openssl(const QStringList& arguments) {
    QProcess process;
    // openssl reports errors on standard error; merging the channels lets readAll() below put them
    // into the exception.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromLatin1(opensslProgram), arguments);
    // False after 60 seconds, and also when the program could not be started at all.
    const bool finished = process.waitForFinished(60'000);
    if (!finished) {
        process.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        process.waitForFinished();
    }
    // The exit code means something only after a normal exit, so a crash is checked for
    // separately.
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAll().toStdString());
}

// A socket address for an IP literal, with `port`.
struct SocketAddress {
    // Large enough for either address family. `length` tells the socket calls how much of it is in
    // use.
    sockaddr_storage storage{};
    socklen_t length = 0;
};

SocketAddress socketAddress(const std::string& address, std::uint16_t port) {
    SocketAddress result;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        result.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        result.length = sizeof(sockaddr_in6);
    } else {
        throw std::invalid_argument("not an IP address: " + address);
    }
    return result;
}

// A port nobody listens on at `address` now: the kernel's pick for port 0.
std::uint16_t freePort(const std::string& address) {
    SocketAddress where = socketAddress(address, 0);
    const int fd = ::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("no socket for a free port");
    std::uint16_t port = 0;
    // getsockname() writes the bound address back over `where`, which is how the port the kernel
    // chose becomes known.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where.storage), where.length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where.storage), &where.length) == 0) {
        port = ntohs(where.storage.ss_family == AF_INET
                         ? reinterpret_cast<sockaddr_in*>(&where.storage)->sin_port
                         : reinterpret_cast<sockaddr_in6*>(&where.storage)->sin6_port);
    }
    ::close(fd);
    // The port is still 0 when either bind() or getsockname() failed, since the kernel never
    // assigns 0.
    if (port == 0)
        throw std::runtime_error("cannot bind to " + address);
    return port;
}

// Tells whether something is listening by making a real connection and closing it at once, without
// sending anything. A failure of any kind counts as not listening.
bool accepts(const std::string& address, std::uint16_t port) {
    SocketAddress where = socketAddress(address, port);
    const int fd = ::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&where.storage), where.length) == 0;
    ::close(fd);
    return connected;
}

// How nginx and URLs write a host: IPv6 literals in brackets.
std::string hostName(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// The shipped site with this proxy's address, certificate and upstream in place of the lines an
// administrator edits. Throws when one of them is missing: the site file and this rig must agree.
std::string siteFor(const std::string& listen, const std::string& name, const fs::path& certificate,
                    const fs::path& key, const std::string& upstream) {
    const fs::path shipped = fs::path(ZELLORI_SOURCE_DIR) / "packaging/nginx/zellori-host";
    std::ifstream in(shipped);
    if (!in)
        throw std::runtime_error("cannot read " + shipped.string());
    // The key is compared with the whole first word of a line, so "ssl_certificate" does not match
    // an "ssl_certificate_key" line.
    const std::vector<std::pair<std::string, std::string>> replacements{
        {"listen", "listen " + listen + " ssl;"},
        {"server_name", "server_name " + name + ";"},
        {"ssl_certificate", "ssl_certificate " + certificate.string() + ";"},
        {"ssl_certificate_key", "ssl_certificate_key " + key.string() + ";"},
        {"proxy_pass", "proxy_pass http://" + upstream + ";"}};
    std::vector<int> seen(replacements.size(), 0);
    std::ostringstream site;
    std::string line;
    // The count bounds the loop at 10,000 lines.
    for (int count = 0; count < 10'000 && std::getline(in, line); ++count) {
        std::istringstream words(line);
        std::string directive;
        // Stays empty for a blank line, which then matches no key and is copied unchanged. A
        // commented-out directive is copied too, since its first word begins with "#".
        words >> directive;
        std::size_t i = 0;
        while (i < replacements.size() && replacements[i].first != directive)
            ++i;
        if (i == replacements.size()) {
            site << line << "\n";
            continue;
        }
        // Only one listen line: the site's IPv6 twin would listen on the machine's address.
        if (seen[i]++ == 0)
            site << line.substr(0, line.find_first_not_of(" \t")) << replacements[i].second << "\n";
    }
    for (std::size_t i = 0; i < replacements.size(); ++i) {
        // A directive that was never seen would leave the proxy running without this rig's value,
        // so it stops the test here instead.
        if (seen[i] == 0)
            throw std::runtime_error(shipped.string() + " has no " + replacements[i].first +
                                     " line");
    }
    return site.str();
}

}  // namespace

std::string TlsProxy::unavailableReason() {
    if (!fs::exists(nginxProgram))
        return "nginx is not installed (scripts/setup.sh installs it)";
    if (!fs::exists(opensslProgram))
        return "the openssl command is not installed (apt-get install openssl)";
    return {};
}

TlsProxy::TlsProxy(const std::string& address, std::uint16_t upstreamPort,
                   const std::string& upstreamAddress)
    : address_(address) {
    if (!files_.isValid())
        throw std::runtime_error("no temporary folder for nginx");
    folder_ = files_.path().toStdString();
    caFile_ = folder_ / "ca.pem";
    // Gives a file's full path as the QString that the argument lists of openssl and nginx take.
    const auto file = [&](const char* name) {
        return QString::fromStdString((folder_ / name).string());
    };

    // The authority and a server certificate for the address itself, as a client checks it.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=Zellori test authority", "-keyout", file("ca.key"), "-out",
             file("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes the server's key and a signing request. The request is not yet a certificate; the
    // authority signs it below.
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", QString::fromStdString("/CN=" + address), "-keyout", file("server.key"),
             "-out", file("server.csr")});
    // Clients check an IP address against the subjectAltName entries, so the address must stand
    // here and not just in the subject. It is written without brackets, even for IPv6. The stream
    // closes with the statement, so the file is complete when openssl reads it.
    std::ofstream(folder_ / "server.ext") << "subjectAltName=IP:" << address << "\n"
                                          << "basicConstraints=critical,CA:FALSE\n"
                                          << "keyUsage=critical,digitalSignature\n"
                                          << "extendedKeyUsage=serverAuth\n";
    // Signs the request with the authority's key. The serial number is given outright, so openssl
    // needs no serial file.
    openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
             file("ca.key"), "-set_serial", "1", "-days", "2", "-extfile", file("server.ext"),
             "-out", file("server.pem")});

    // Chosen before the site file is written, because the listen line, origin() and the wait for
    // nginx below must all use the same port.
    port_ = freePort(address);
    std::ofstream(folder_ / "site.conf") << siteFor(
        hostName(address) + ":" + std::to_string(port_), hostName(address), folder_ / "server.pem",
        folder_ / "server.key", hostName(upstreamAddress) + ":" + std::to_string(upstreamPort));
    // One process in the foreground, everything it writes in this folder. Without a master
    // process nginx never changes its user, so it runs as root too without a `user` line.
    const std::string f = folder_.string();
    // "daemon off" keeps nginx the direct child of `nginx_`, so its state and the signals sent to
    // it concern nginx itself. The temporary paths are set because the built-in ones may lie where
    // the test's user cannot write.
    std::ofstream(folder_ / "nginx.conf") << "daemon off;\n"
                                          << "master_process off;\n"
                                          << "pid " << f << "/nginx.pid;\n"
                                          << "error_log " << f << "/error.log notice;\n"
                                          << "events { worker_connections 2048; }\n"
                                          << "http {\n"
                                          << "    access_log off;\n"
                                          << "    client_body_temp_path " << f << "/body;\n"
                                          << "    proxy_temp_path " << f << "/proxy;\n"
                                          << "    fastcgi_temp_path " << f << "/fastcgi;\n"
                                          << "    uwsgi_temp_path " << f << "/uwsgi;\n"
                                          << "    scgi_temp_path " << f << "/scgi;\n"
                                          << "    include " << f << "/site.conf;\n"
                                          << "}\n";

    nginx_.setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file, so no pipe has to be emptied while nginx runs and errorLog() can read
    // it at any time.
    nginx_.setStandardOutputFile(file("output.log"));
    // The -e option names the error log for messages from before the configuration is read, such
    // as those about mistakes in it.
    nginx_.start(QString::fromLatin1(nginxProgram), {"-p", QString::fromStdString(f), "-c",
                                                     file("nginx.conf"), "-e", file("error.log")});
    // Up to 20 s for nginx to listen; a finished nginx has failed.
    bool listening = false;
    // The limit comes from 400 attempts with a wait of up to 50 ms each: 400 × 50 ms = 20 s.
    for (int attempt = 0; attempt < 400 && !listening; ++attempt) {
        // waitForFinished(50) is both the pause between attempts and the check for an early exit,
        // as it returns true once nginx has ended. The state is asked first to catch an nginx that
        // never started or is already gone.
        if (nginx_.state() == QProcess::NotRunning || nginx_.waitForFinished(50))
            break;
        listening = accepts(address, port_);
    }
    if (!listening) {
        const std::string log = errorLog();
        // The destructor does not run for an object whose constructor throws, so an nginx that
        // runs but does not listen has to be ended here.
        if (nginx_.state() != QProcess::NotRunning) {
            nginx_.kill();
            nginx_.waitForFinished();
        }
        throw std::runtime_error("nginx did not start on " + hostName(address) + ":" +
                                 std::to_string(port_) + ": " + log);
    }
}

TlsProxy::~TlsProxy() {
    // nginx may have ended on its own during the test; there is then nothing to signal.
    if (nginx_.state() == QProcess::NotRunning)
        return;
    nginx_.terminate();  // SIGTERM to its pid: nginx's fast shutdown
    // nginx gets 10 seconds to end by itself before it is killed. The wait after kill() makes sure
    // that it is gone when the destructor goes on.
    if (!nginx_.waitForFinished(10'000)) {
        nginx_.kill();
        nginx_.waitForFinished();
    }
}

QUrl TlsProxy::origin() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // The plain address is right here, without hostName(): QUrl puts the brackets around an IPv6
    // host itself when it writes the URL.
    url.setHost(QString::fromStdString(address_));
    url.setPort(port_);
    return url;
}

const std::filesystem::path& TlsProxy::caFile() const {
    return caFile_;
}

std::string TlsProxy::errorLog() const {
    // Joins nginx's own log with what it printed, because a failure at startup may show up in
    // either. A file not there yet adds nothing.
    return readWhole(folder_ / "error.log") + readWhole(folder_ / "output.log");
}

}  // namespace zellori::testing
