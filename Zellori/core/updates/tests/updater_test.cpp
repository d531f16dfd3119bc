// The updater: its configuration checks, the relaunch gate, and a whole update from a signed
// feed served over HTTPS on 127.0.0.1 into a temporary install folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <thread>

#include "Zellori/core/updates/update_archive.h"
#include "Zellori/core/updates/update_feed.h"
#include "Zellori/core/updates/update_signature.h"
#include "Zellori/core/updates/updater_relaunch_gate.h"
#include "Zellori/core/updates/zellori_updater.h"
#include "common/base64.h"
#include "common/ed25519.h"
#include "testing/child_process.h"
#include "testing/loopback_chat_host.h"

namespace zellori {
namespace {

using Case = UpdaterConfiguration::ValidationError::Case;
using testing::processEventsUntil;

// Tests the updater on three levels: which settings it accepts, how the relaunch gate holds a
// relaunch back, and whole updates fetched over HTTPS into a temporary folder. In the flow tests
// makeArchive packs files, publish puts the archive and a signed feed on UpdateServer, makeUpdater
// starts an updater on them and checkAndInstall drives it. Starting can itself begin a check, so a
// test of automatic checks has to publish first. The updater's callbacks read busy_ and write
// prepared_ and relaunched_, which the tests then compare.
const QString validKey = QString::fromStdString(encodeBase64(std::string(32, 'k')));

// The accepted settings that other tests start from, altering what they need. The address is never
// contacted: makeUpdater puts the test server's in its place.
QVariantMap validInfo() {
    return {{UpdaterConfiguration::feedURLKey, QStringLiteral("https://updates.example/feed.json")},
            {UpdaterConfiguration::publicKeyKey, validKey},
            {UpdaterConfiguration::requireSignedFeedKey, true},
            {UpdaterConfiguration::verifyBeforeExtractionKey, true},
            {UpdaterConfiguration::feedFailureExpirationKey, 0}};
}

// One change to validInfo and its outcome. An empty expected means that the settings must be
// accepted.
struct ConfigurationCase {
    const char* name;
    QString key;
    QVariant value;  // invalid: the key is removed
    std::optional<Case> expected;
};

// Every case starts from a fresh valid map and alters one key, so a refusal can only come from
// that key. The types count as well as the values: the text "true" and the number 1 don't pass for
// true, and 0.0 passes for zero while false and the text "0" don't.
TEST(UpdaterConfigurationTest, ChecksEachSettingInOrder) {
    const QString feed = UpdaterConfiguration::feedURLKey;
    const QString key = UpdaterConfiguration::publicKeyKey;
    const QString signedFeed = UpdaterConfiguration::requireSignedFeedKey;
    const QString verify = UpdaterConfiguration::verifyBeforeExtractionKey;
    const QString expiration = UpdaterConfiguration::feedFailureExpirationKey;
    const std::vector<ConfigurationCase> cases = {
        {"valid", feed, QStringLiteral("https://updates.example/feed.json"), std::nullopt},
        {"capital scheme", feed, QStringLiteral("HTTPS://updates.example/feed.json"), std::nullopt},
        {"port", feed, QStringLiteral("https://updates.example:8443/feed.json"), std::nullopt},
        {"no feed", feed, QVariant(), Case::notConfigured},
        {"empty feed", feed, QString(""), Case::notConfigured},
        {"feed not text", feed, 5, Case::notConfigured},
        {"no key", key, QVariant(), Case::notConfigured},
        {"empty key", key, QString(""), Case::notConfigured},
        {"http", feed, QStringLiteral("http://updates.example/feed.json"), Case::invalidFeed},
        {"user", feed, QStringLiteral("https://me@updates.example/feed.json"), Case::invalidFeed},
        {"password", feed, QStringLiteral("https://me:pw@updates.example/f"), Case::invalidFeed},
        {"query", feed, QStringLiteral("https://updates.example/feed.json?a=1"), Case::invalidFeed},
        {"empty query", feed, QStringLiteral("https://updates.example/feed.json?"),
         Case::invalidFeed},
        {"fragment", feed, QStringLiteral("https://updates.example/feed.json#x"),
         Case::invalidFeed},
        {"port 0", feed, QStringLiteral("https://updates.example:0/feed.json"), Case::invalidFeed},
        {"port too high", feed, QStringLiteral("https://updates.example:65536/f"),
         Case::invalidFeed},
        {"no host", feed, QStringLiteral("https:///feed.json"), Case::invalidFeed},
        {"not a URL", feed, QStringLiteral("https://up dates.example/feed.json"),
         Case::invalidFeed},
        {"key of 31 bytes", key, QString::fromStdString(encodeBase64(std::string(31, 'k'))),
         Case::invalidPublicKey},
        {"key of 33 bytes", key, QString::fromStdString(encodeBase64(std::string(33, 'k'))),
         Case::invalidPublicKey},
        {"key not Base64", key, QStringLiteral("not base64 at all!!"), Case::invalidPublicKey},
        {"signed feeds off", signedFeed, false, Case::unsignedFeed},
        {"signed feeds as text", signedFeed, QStringLiteral("true"), Case::unsignedFeed},
        {"signed feeds as 1", signedFeed, 1, Case::unsignedFeed},
        {"signed feeds missing", signedFeed, QVariant(), Case::unsignedFeed},
        {"verification off", verify, false, Case::unverifiedArchive},
        {"verification missing", verify, QVariant(), Case::unverifiedArchive},
        {"expiration 0.0", expiration, 0.0, std::nullopt},
        {"expiration false", expiration, false, Case::expiringFeedTrust},
        {"expiration 1", expiration, 1, Case::expiringFeedTrust},
        {"expiration text", expiration, QStringLiteral("0"), Case::expiringFeedTrust},
        {"expiration missing", expiration, QVariant(), Case::expiringFeedTrust},
    };
    for (const ConfigurationCase& c : cases) {
        // Adds the case's name to any failure inside the loop, since the line numbers are the same
        // for all cases.
        SCOPED_TRACE(c.name);
        QVariantMap info = validInfo();
        // An empty text is still a valid QVariant, so "empty feed" inserts it, while "no feed"
        // holds QVariant() and removes the key. Both must end as notConfigured.
        if (c.value.isValid())
            info.insert(c.key, c.value);
        else
            info.remove(c.key);
        try {
            const UpdaterConfiguration configuration(info);
            // Reached only when the constructor didn't throw, so a case that expects an error
            // fails here.
            EXPECT_FALSE(c.expected.has_value());
            EXPECT_EQ(configuration.feedURL.host(), "updates.example");
            EXPECT_EQ(configuration.publicKey, validKey);
        } catch (const UpdaterConfiguration::ValidationError& error) {
            // Stops the test for a case that should have been accepted, because the next line
            // reads the expected value.
            ASSERT_TRUE(c.expected.has_value()) << error.rawValue().toStdString();
            EXPECT_EQ(error.rawValue(),
                      UpdaterConfiguration::ValidationError(*c.expected).rawValue());
        }
    }
}

// The feed address, the key and the signed-feed setting are all wrong at once, and the message
// must be the one about the feed.
TEST(UpdaterConfigurationTest, FirstFailureWins) {
    QVariantMap info = validInfo();
    info.insert(UpdaterConfiguration::feedURLKey, QStringLiteral("http://x/"));
    info.insert(UpdaterConfiguration::publicKeyKey, QStringLiteral("short"));
    info.insert(UpdaterConfiguration::requireSignedFeedKey, false);
    // The updater takes bad settings without throwing. It stays unconfigured and keeps the message
    // for display.
    const ZelloriUpdater updater(info);
    EXPECT_FALSE(updater.isConfigured());
    EXPECT_EQ(updater.configurationError(),
              "The update feed must be an HTTPS address without credentials, a query, or a "
              "fragment.");
}

// With an empty map, start must leave both started and controller as they were, so nothing could
// begin a check.
TEST(UpdaterConfigurationTest, UnconfiguredUpdaterNeverStarts) {
    ZelloriUpdater updater(QVariantMap{});
    EXPECT_EQ(updater.configurationError(), "Automatic updates are not configured in this build.");
    updater.start();
    EXPECT_FALSE(updater.started);
    EXPECT_FALSE(updater.controller);
    EXPECT_FALSE(updater.canCheckForUpdates());
    // A dash stands in for the version and another for the build when the settings hold neither.
    EXPECT_EQ(updater.versionText(), "\u2014 (\u2014)");
}

// The return values carry the contract. postpone gives true when it has kept the callback and
// false when the application is idle, in which case the caller has to relaunch by itself;
// resumeIfPossible gives true only when it ran one.
TEST(UpdaterRelaunchGateTest, PostponesWhileBusyAndResumesOnceWhenIdle) {
    UpdaterRelaunchGate gate;
    int first = 0;
    int second = 0;
    // Idle, so the callback is neither kept nor run: first is still 0 at the end.
    EXPECT_FALSE(gate.postpone(false, [&] { ++first; }));
    EXPECT_FALSE(gate.isPending());
    EXPECT_TRUE(gate.postpone(true, [&] { ++first; }));
    // A newer relaunch replaces the older one, which never runs.
    EXPECT_TRUE(gate.postpone(true, [&] { ++second; }));
    // Still busy, so the callback stays pending and is not run.
    EXPECT_FALSE(gate.resumeIfPossible(true));
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(gate.resumeIfPossible(false));
    // The callback is gone after one run, so a second idle call finds nothing to do.
    EXPECT_FALSE(gate.resumeIfPossible(false));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(gate.isPending());
}

// A callback may call postpone on the gate that is running it. The gate has to let go of the old
// callback before it runs it, since clearing afterwards would wipe out the new one.
TEST(UpdaterRelaunchGateTest, ARelaunchThatPostponesAgainIsKept) {
    UpdaterRelaunchGate gate;
    int runs = 0;
    std::function<void()> relaunch = [&] {
        ++runs;
        // Only the first run postpones again. The second one ends the chain, which gives the two
        // runs expected below.
        if (runs == 1)
            gate.postpone(true, relaunch);
    };
    gate.postpone(true, relaunch);
    EXPECT_TRUE(gate.resumeIfPossible(false));
    // The first resume ran the callback, which put itself back.
    EXPECT_TRUE(gate.isPending());
    EXPECT_TRUE(gate.resumeIfPossible(false));
    EXPECT_EQ(runs, 2);
}

// An Ed25519 key pair: raw private and public bytes.
std::pair<QByteArray, QByteArray> makeKeyPair() {
    // A failed generation marks the test as failed and returns two empty arrays, so the helper
    // never reads an empty optional.
    const std::optional<Ed25519KeyPair> pair = generateEd25519KeyPair();
    EXPECT_TRUE(pair.has_value());
    return pair ? std::pair{QByteArray::fromStdString(pair->privateKey),
                            QByteArray::fromStdString(pair->publicKey)}
                : std::pair<QByteArray, QByteArray>{};
}

// The assertions leave only this helper. The test is marked as failed but its body goes on, so
// later steps may run without the expected output.
void run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // Blocks the thread for up to 60 seconds without running the event loop, so it suits tools
    // that need nothing from this process.
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// Gives a text in place of an error for a file that can't be opened, so a comparison shows
// "<missing>" and doesn't mix it up with an empty file.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Replaces what the file held before. The executable flag adds the owner's execute bit to the
// permissions the file was created with.
void writeFile(const QString& path, const QByteArray& data, bool executable = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// Serves a feed and an archive over HTTPS on 127.0.0.1 with a certificate this process trusts.
class UpdateServer {
public:
    // Makes a self-signed certificate, has this process trust it, and only then starts to serve.
    // The folder must exist, because openssl writes the certificate and the key into it.
    explicit UpdateServer(const QString& folder) {
        const QString certificate = folder + "/server.pem";
        const QString key = folder + "/server.key";
        // The client connects by address and TLS compares that address with the certificate, so it
        // needs an IP entry in subjectAltName; the common name alone isn't enough.
        run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                        "-out", certificate});
        // Changes the default TLS settings of the whole process, so it has to happen before an
        // updater connects. Starting from the current default keeps the system's certificates and
        // those of earlier servers.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(certificate));
        QSslConfiguration::setDefaultConfiguration(tls);
        server_ = std::make_unique<httplib::SSLServer>(certificate.toStdString().c_str(),
                                                       key.toStdString().c_str());
        // Looks in endless_ first, so a name given to putEndless hides the same name in files_. An
        // unknown name gets 404.
        server_->Get("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            // Held for the lookup only. The chunk provider below runs after the handler has
            // returned, so it carries its own copy of the content and counts in an atomic.
            std::lock_guard lock(mutex_);
            const auto endless = endless_.find(request.matches[1].str());
            if (endless == endless_.end()) {
                const auto found = files_.find(request.matches[1].str());
                if (found == files_.end()) {
                    response.status = 404;
                    return;
                }
                response.set_content(found->second, "application/octet-stream");
                return;
            }
            // The file's bytes, then zeros for as long as the client reads.
            response.set_chunked_content_provider(
                "application/octet-stream",
                [this, head = endless->second](std::size_t offset, httplib::DataSink& sink) {
                    // 64 << 10 is 65,536 bytes, sent again and again, so an endless file costs no
                    // more memory than this.
                    static const std::string zeros(64 << 10, '\0');
                    // offset is what has been sent so far. For a file of 500 bytes, offset 0 sends
                    // the 500 bytes in one piece, and from offset 500 on the zeros follow.
                    const std::string& chunk = offset < head.size() ? head : zeros;
                    // Counted before the write, so the total can run one chunk ahead of what the
                    // client took.
                    streamed_ += chunk.size();
                    // Returning false ends the transfer, either at the limit or because the client
                    // has closed the connection.
                    return streamed_ < endlessLimit && sink.write(chunk.data(), chunk.size());
                });
        });
        port_ = testing::serveInBackground(*server_, thread_);
    }
    // Stopping lets the serving thread come to its end. It must be joined before the members go,
    // since the request handler uses the maps and the mutex.
    ~UpdateServer() {
        server_->stop();
        thread_.join();
    }
    // May be called while the server runs. The next request for the name gets the new content.
    void put(const std::string& name, const QByteArray& content) {
        std::lock_guard lock(mutex_);
        files_[name] = content.toStdString();
    }
    // Serves `name` as `content` followed by endless zeros (up to a bound no test reaches),
    // in place of what `put` gave it.
    void putEndless(const std::string& name, const QByteArray& content) {
        std::lock_guard lock(mutex_);
        endless_[name] = content.toStdString();
    }
    // What the endless files have sent so far.
    std::size_t streamed() const { return streamed_; }
    // 1 << 30 is 1 GiB, so a client that never hangs up can't keep the server sending forever.
    static constexpr std::size_t endlessLimit = std::size_t(1) << 30;

    // Uses the address that the certificate names. "localhost" would fail the TLS comparison.
    QString url(const QString& name) const {
        return QStringLiteral("https://127.0.0.1:%1/%2").arg(port_).arg(name);
    }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    // Guards files_ and endless_, which the test fills while server threads read them.
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> endless_;
    std::atomic<std::size_t> streamed_ = 0;
    std::thread thread_;
};

// Each test gets a new key pair, server and install folder holding an old program. The updater
// under test runs in this process and only reports a relaunch, so the test program itself is never
// replaced.
class UpdateFlowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The automatic-check setting goes to a throwaway place, never the user's own.
        static QTemporaryDir settings;
        // Has to be set before the first updater reads its settings. The folder lasts for the
        // whole suite, so a setting that one test leaves on also reaches the updaters of later
        // tests.
        qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
        QCoreApplication::setOrganizationName("zellori-updater-test");
    }

    void SetUp() override {
        ASSERT_TRUE(work_.isValid());
        // A new pair for each test, so nothing signed in another test can pass here.
        std::tie(privateKey_, publicKey_) = makeKeyPair();
        server_ = std::make_unique<UpdateServer>(work_.path());
        install_ = work_.filePath("app/Zellori.d");
        ASSERT_TRUE(QDir().mkpath(install_));
        // The old program and the install marker are the folder's two files.
        // RefusesWhatIsNotSignedAndChangesNothing counts on exactly these two, and
        // StartIsOnceAndFailsForAFolderItMayNotReplace shows that the updater won't run without
        // the marker.
        writeFile(install_ + "/Zellori", "old program", true);
        writeFile(install_ + "/" + UpdateArchive::installMarker, "");
    }

    // A signed archive of a folder holding `files` (name → content; "Zellori" is executable).
    QByteArray makeArchive(const std::map<QString, QByteArray>& files) {
        // The counter gives each archive a folder of its own (source1, source2), so files of an
        // earlier one can't slip into the next.
        const QString source = work_.filePath(QStringLiteral("source%1").arg(++archives_));
        for (const auto& [name, content] : files) {
            // Makes the folders that a nested name such as "share/notes.txt" needs.
            QDir().mkpath(QFileInfo(source + "/" + name).absolutePath());
            writeFile(source + "/" + name, content, name == "Zellori");
        }
        const QString archive = source + ".tar.gz";
        // Packing "." from inside the folder stores names like "./Zellori", with no trace of the
        // temporary path.
        run("tar", {"-czf", archive, "-C", source, "."});
        return readAll(archive);
    }

    // Publishes `archive` as build 2 ("2.0") with its signature.
    QByteArray publish(const QByteArray& archive, const QByteArray& signedArchive) {
        // The bytes served and the bytes signed are separate arguments, and a test can pass
        // different ones to get a signature that doesn't match.
        server_->put("Zellori-2.0.tar.gz", archive);
        // The length is that of the served archive, so an altered one is caught by its signature
        // and not by its size. The address is relative, and the updater has to resolve it against
        // the feed's.
        UpdateItem update{"2.0",
                          2,
                          "Faster replies.",
                          QUrl("Zellori-2.0.tar.gz"),
                          signUpdateData(signedArchive, privateKey_),
                          archive.size()};
        const QByteArray item = updateItemJSON(update);
        // The signature covers the item's exact text, which the feed carries along. The finished
        // feed is returned so that a test can alter it.
        const QByteArray feed = signUpdateFeed(item, privateKey_);
        server_->put("feed.json", feed);
        return feed;
    }

    std::unique_ptr<ZelloriUpdater> makeUpdater() { return makeUpdater(publicKey_); }
    // The running program is version 1.0, build 1, so the build 2 that publish offers counts as
    // newer. Passing another key makes an updater that trusts another publisher.
    std::unique_ptr<ZelloriUpdater> makeUpdater(const QByteArray& publicKey) {
        QVariantMap info = validInfo();
        info.insert("CFBundleShortVersionString", "1.0");
        info.insert("CFBundleVersion", "1");
        info.insert(UpdaterConfiguration::feedURLKey, server_->url("feed.json"));
        info.insert(UpdaterConfiguration::publicKeyKey,
                    QString::fromStdString(encodeBase64(publicKey.toStdString())));
        // The last member stands in for starting the program: it records the path, so a test can
        // see how often a relaunch happened and with what.
        auto updater = std::make_unique<ZelloriUpdater>(
            info, UpdaterInstallation{install_, "Zellori", [this](const QString& program) {
                                          relaunched_.push_back(program);
                                      }});
        // Both callbacks are set before start, because start may already begin an automatic check.
        updater->isApplicationBusy = [this] { return busy_; };
        updater->prepareForRelaunch = [this] { ++prepared_; };
        updater->start();
        return updater;
    }

    // Checks, and once offered chooses Install; returns when the session has ended or waits.
    void checkAndInstall(ZelloriUpdater& updater, bool expectOffer) {
        ASSERT_TRUE(updater.canCheckForUpdates());
        updater.checkForUpdates();
        // Waits for whichever comes first, an offer or the end of the session without one, so a
        // refused feed doesn't have to run into the timeout.
        ASSERT_TRUE(processEventsUntil(
            [&] { return updater.hasOffer() || !updater.isUpdateInProgress(); }));
        ASSERT_EQ(updater.hasOffer(), expectOffer) << updater.lastError().toStdString();
        if (!expectOffer)
            return;
        updater.installUpdate();
        // A busy application leaves the session waiting with the files already installed; an idle
        // one lets it end. The wait stops in both cases and also after a failed install.
        ASSERT_TRUE(processEventsUntil(
            [&] { return updater.isWaitingForIdle() || !updater.isUpdateInProgress(); }));
    }

    // Declared first and so destroyed last, after the server whose certificate files it holds. The
    // tests keep their updaters in local variables, which are gone before the members that the
    // callbacks use.
    QTemporaryDir work_;
    QByteArray privateKey_;
    QByteArray publicKey_;
    std::unique_ptr<UpdateServer> server_;
    QString install_;
    int archives_ = 0;
    // What the updater is told when it asks whether replies are still running. Tests set it
    // directly.
    bool busy_ = false;
    int prepared_ = 0;
    std::vector<QString> relaunched_;
};

// The application is busy from the start, so installing and relaunching happen apart and can be
// checked one after the other.
TEST_F(UpdateFlowTest, InstallsAVerifiedUpdateAndRelaunchesOnceWhenRepliesEnd) {
    const QByteArray archive =
        makeArchive({{"Zellori", "new program"}, {"share/notes.txt", "what is new"}});
    publish(archive, archive);
    const auto updater = makeUpdater();
    busy_ = true;
    // Records the value at each change signal. The expected {true, false} means that installing
    // began once and ended once, with no repeated signals.
    std::vector<bool> installing;
    QObject::connect(updater.get(), &ZelloriUpdater::isInstallingChanged,
                     [&] { installing.push_back(updater->isInstalling()); });
    int failures = 0;
    QObject::connect(updater.get(), &ZelloriUpdater::failed, [&] { ++failures; });
    checkAndInstall(*updater, true);
    EXPECT_EQ(updater->availableVersion(), "2.0");
    EXPECT_EQ(updater->lastError(), "");
    EXPECT_EQ(installing, (std::vector<bool>{true, false}));
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(updater->isWaitingForIdle());
    // The new files are in place while the relaunch is still waiting; only the restart is put off,
    // not the install.
    EXPECT_EQ(readAll(install_ + "/Zellori"), "new program");
    EXPECT_EQ(readAll(install_ + "/share/notes.txt"), "what is new");
    // The archive holds no marker, so the updater must put one into the new folder. Without it
    // this copy could not update itself again.
    EXPECT_TRUE(QFileInfo(install_ + "/" + UpdateArchive::installMarker).isFile());
    // Nothing but the installed folder is left beside it.
    EXPECT_EQ(QDir(work_.filePath("app"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Zellori.d"});
    EXPECT_TRUE(relaunched_.empty());

    // The application is still busy, so asking to resume must change nothing.
    updater->resumePostponedRelaunchIfPossible();
    EXPECT_TRUE(relaunched_.empty());
    busy_ = false;
    // Called twice on purpose: the first call relaunches and the second finds nothing pending,
    // which gives one entry in relaunched_ and one preparation.
    updater->resumePostponedRelaunchIfPossible();
    updater->resumePostponedRelaunchIfPossible();
    EXPECT_EQ(relaunched_, std::vector<QString>{install_ + "/Zellori"});
    EXPECT_EQ(prepared_, 1);
    EXPECT_FALSE(updater->isWaitingForIdle());
}

// busy_ is false by default, so the relaunch follows the install without any call to resume.
TEST_F(UpdateFlowTest, RelaunchesAtOnceWhenIdle) {
    const QByteArray archive = makeArchive({{"Zellori", "new program"}});
    publish(archive, archive);
    const auto updater = makeUpdater();
    checkAndInstall(*updater, true);
    EXPECT_EQ(relaunched_.size(), 1u);
    EXPECT_EQ(prepared_, 1);
    EXPECT_FALSE(updater->isWaitingForIdle());
}

// Each case leaves the old program and its folder untouched and the updater ready for another
// check.
TEST_F(UpdateFlowTest, RefusesWhatIsNotSignedAndChangesNothing) {
    const QByteArray good = makeArchive({{"Zellori", "new program"}});
    QByteArray tampered = good;
    // Flips the lowest bit of the middle byte. The length stays the same, so the signature is the
    // one thing that no longer fits.
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
    // offered tells where the refusal comes. A bad feed is refused before there is anything to
    // offer, while a bad archive shows only once the user has chosen to install it.
    struct Refusal {
        const char* name;
        std::function<void()> publishIt;
        bool offered;
        QString error;
    };
    const QString archiveError = "The update archive is not signed with Zellori's release key.";
    const std::vector<Refusal> refusals = {
        {"tampered archive", [&] { publish(tampered, good); }, true, archiveError},
        {"tampered feed",
         [&] {
             QByteArray feed = publish(good, good);
             // Kept to prove that the replacement found its text. If the format of the feed
             // changed, replace would do nothing, and the case would test a valid feed.
             const QByteArray before = feed;
             // The item is a JSON string inside the feed, so its quotes are escaped there and the
             // pattern has to contain the backslashes.
             feed.replace(R"(\"build\":2)", R"(\"build\":3)");
             ASSERT_NE(feed, before);
             server_->put("feed.json", feed);
         },
         false, "The update feed is not signed with Zellori's release key."},
        {"unsigned feed",
         [&] { server_->put("feed.json", R"({"item":"{\"version\":\"2.0\",\"build\":2}"})"); },
         false, "The update feed is not signed with Zellori's release key."},
        {"feed signed by another key",
         [&] {
             // Publishes properly first and then puts another feed over it. That feed's signature
             // is valid in itself, but its key isn't the one the updater was given.
             publish(good, good);
             server_->put("feed.json",
                          signUpdateFeed(R"({"version":"2.0","build":2})", makeKeyPair().first));
         },
         false, "The update feed is not signed with Zellori's release key."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // Has to run before the updater is made, so that the feed is in place when the updater
        // asks for it.
        refusal.publishIt();
        const auto updater = makeUpdater();
        QStringList failures;
        QObject::connect(updater.get(), &ZelloriUpdater::failed, [&](const QString& description) {
            // Notes whether installing was still true at the moment of the signal, because it is
            // false again by the time the test could ask.
            failures << description + (updater->isInstalling() ? " (installing)" : "");
        });
        checkAndInstall(*updater, refusal.offered);
        EXPECT_EQ(updater->lastError(), refusal.error);
        // The user, who asked, is told once, and whether it was the install that failed.
        EXPECT_EQ(failures, QStringList{refusal.error + (refusal.offered ? " (installing)" : "")});
        EXPECT_FALSE(updater->isInstalling());
        EXPECT_FALSE(updater->isUpdateInProgress());
        EXPECT_TRUE(updater->canCheckForUpdates());
        EXPECT_EQ(readAll(install_ + "/Zellori"), "old program");
        // The program and the marker, and nothing left over from the refused update.
        EXPECT_EQ(QDir(install_).entryList(QDir::Files | QDir::Hidden).size(), 2);
        EXPECT_TRUE(relaunched_.empty());
    }
}

// The updater knows the archive's length from the signed feed, so it can stop without waiting for
// the server to finish.
TEST_F(UpdateFlowTest, StopsDownloadingAtTheSignedLength) {
    const QByteArray archive = makeArchive({{"Zellori", "new program"}});
    publish(archive, archive);
    // The archive's true bytes come first and the zeros after them, so the transfer looks right up
    // to the signed length. The last check allows 16 << 20 bytes, 16 MiB, of the 1 GiB that the
    // server would send.
    server_->putEndless("Zellori-2.0.tar.gz", archive);
    const auto updater = makeUpdater();
    checkAndInstall(*updater, true);
    EXPECT_EQ(updater->lastError(), "The update server sent more than expected.");
    EXPECT_EQ(readAll(install_ + "/Zellori"), "old program");
    EXPECT_TRUE(relaunched_.empty());
    // The client hung up near the signed length; socket buffers hold a few chunks more.
    EXPECT_LT(server_->streamed(), std::size_t(16) << 20) << "bytes sent: " << server_->streamed();
}

// These archives are correctly signed and of the stated length, so only the look at their entries
// can refuse them.
TEST_F(UpdateFlowTest, RefusesArchivesThatReachOutsideTheirFolder) {
    const QString source = work_.filePath("unsafe");
    QDir().mkpath(source);
    // Python's tarfile writes entry names as they are given, parent and absolute paths included.
    // Each archive also holds a proper Zellori entry, so the refusal can't come from a missing
    // program.
    const std::vector<std::pair<const char*, QString>> scripts = {
        {"parent path",
         "import tarfile,io,sys\n"
         "t=tarfile.open(sys.argv[1],'w:gz')\n"
         "for n,d in (('Zellori',b'new'),('../escaped',b'x')):\n"
         "  i=tarfile.TarInfo(n); i.size=len(d); i.mode=0o755; t.addfile(i,io.BytesIO(d))\n"},
        {"link outside",
         "import tarfile,io,sys\n"
         "t=tarfile.open(sys.argv[1],'w:gz')\n"
         "i=tarfile.TarInfo('Zellori'); i.size=3; i.mode=0o755; t.addfile(i,io.BytesIO(b'new'))\n"
         "l=tarfile.TarInfo('share'); l.type=tarfile.SYMTYPE; l.linkname='../../outside'\n"
         "t.addfile(l)\n"},
        {"absolute path",
         "import tarfile,io,sys\n"
         "t=tarfile.open(sys.argv[1],'w:gz')\n"
         "for n,d in (('Zellori',b'new'),('/tmp/zellori-escaped',b'x')):\n"
         "  i=tarfile.TarInfo(n); i.size=len(d); i.mode=0o755; t.addfile(i,io.BytesIO(d))\n"},
    };
    int index = 0;
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        const QString path = source + QStringLiteral("/%1.tar.gz").arg(++index);
        run("python3", {"-c", script, path});
        const QByteArray archive = readAll(path);
        // Signed as it is, so the signature passes and the update gets as far as its paths.
        publish(archive, archive);
        const auto updater = makeUpdater();
        checkAndInstall(*updater, true);
        EXPECT_EQ(updater->lastError(), "The update archive contains unsafe paths.");
        // The good entry must not be installed either: one bad path refuses the whole archive.
        EXPECT_EQ(readAll(install_ + "/Zellori"), "old program");
        // "../escaped" would land in a different place depending on where the archive is unpacked,
        // so both the working folder and the one beside the install are checked.
        EXPECT_FALSE(QFileInfo::exists(work_.filePath("escaped")));
        EXPECT_FALSE(QFileInfo::exists(work_.filePath("app/escaped")));
        EXPECT_TRUE(relaunched_.empty());
    }
}

// Two ways of ending without an install: a feed with nothing newer, and an offer that the user
// puts off.
TEST_F(UpdateFlowTest, UpToDateAndLaterLeaveEverythingAsItWas) {
    const auto updater = makeUpdater();
    // Build 1 offered to build 1: nothing newer.
    server_->put("feed.json", signUpdateFeed(QByteArray::fromStdString(nlohmann::json{
                                                 {"version", "1.0"},
                                                 {"build", 1},
                                                 {"archive", "x.tar.gz"},
                                                 {"archiveLength", 1},
                                                 {"archiveSignature",
                                                  encodeBase64("s")}}.dump()),
                                             privateKey_));
    int upToDate = 0;
    QObject::connect(updater.get(), &ZelloriUpdater::upToDate, [&] { ++upToDate; });
    checkAndInstall(*updater, false);
    // The user asked for this check, so the answer that nothing is newer has to come once as a
    // signal of its own.
    EXPECT_EQ(upToDate, 1);
    EXPECT_EQ(updater->availableVersion(), "");

    const QByteArray archive = makeArchive({{"Zellori", "new program"}});
    publish(archive, archive);
    // Calls the updater directly, because checkAndInstall would go on to choose Install.
    updater->checkForUpdates();
    ASSERT_TRUE(processEventsUntil([&] { return updater->hasOffer(); }));
    // An open offer blocks another check until it is answered.
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_EQ(updater->offeredNotes(), "Faster replies.");
    // Putting the update off closes the offer and allows a new check, with the old program still
    // in place.
    updater->postponeUpdate();
    EXPECT_FALSE(updater->hasOffer());
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(readAll(install_ + "/Zellori"), "old program");
}

TEST_F(UpdateFlowTest, StartIsOnceAndFailsForAFolderItMayNotReplace) {
    // The marker tells the updater that it may replace this folder, so taking it away makes start
    // fail.
    QFile::remove(install_ + "/" + UpdateArchive::installMarker);
    const auto updater = makeUpdater();
    // started is true even though start failed, unlike for an unconfigured updater. It records
    // that the attempt was made.
    EXPECT_TRUE(updater->started);
    EXPECT_FALSE(updater->controller);
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_EQ(updater->lastError(),
              "This copy of Zellori was not installed in a way it can update.");
    // Configured, but not running: the automatic-check switch has nothing to change.
    EXPECT_TRUE(updater->isConfigured());
    EXPECT_FALSE(updater->isRunning());
    // Does not try again. This updater stays stopped for as long as it lives.
    updater->start();
    EXPECT_FALSE(updater->controller);
    // With the marker back, a new updater runs, so nothing but the missing marker had stopped the
    // first.
    writeFile(install_ + "/" + UpdateArchive::installMarker, "");
    EXPECT_TRUE(makeUpdater()->isRunning());
}

// The setting outlives the updater that changed it: next reads what updater stored and acts on it
// at start.
TEST_F(UpdateFlowTest, AutomaticChecksFollowTheToggle) {
    const auto updater = makeUpdater();
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    updater->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    // A new run with the setting on checks by itself, in the background.
    const QByteArray archive = makeArchive({{"Zellori", "new program"}});
    // Comes before makeUpdater, because the new updater asks for the feed as soon as it starts.
    publish(archive, archive);
    const auto next = makeUpdater();
    // No one has called checkForUpdates on this updater, so the session can only have been begun
    // by start.
    EXPECT_TRUE(next->isUpdateInProgress());
    ASSERT_TRUE(processEventsUntil([&] { return next->hasOffer(); }));
    EXPECT_EQ(next->availableVersion(), "2.0");

    // A background check that fails is noted in the settings, never put before the user.
    server_->put("feed.json", "not a feed");
    next->postponeUpdate();
    // The setting is still on, so this updater also checks by itself and meets the broken feed.
    const auto failing = makeUpdater();
    int failures = 0;
    QObject::connect(failing.get(), &ZelloriUpdater::failed, [&] { ++failures; });
    // Waits for the end of the session and not for an offer, which this feed can't produce.
    ASSERT_TRUE(processEventsUntil([&] { return !failing->isUpdateInProgress(); }));
    EXPECT_FALSE(failing->lastError().isEmpty());
    EXPECT_EQ(failures, 0);
    // The settings folder is shared by the suite, so leaving this on would have later updaters
    // check by themselves at start.
    next->setAutomaticallyChecksForUpdates(false);
}

// The publisher's side: a key and a feed made by the release tool are what the app accepts.
TEST_F(UpdateFlowTest, AReleaseMadeWithTheReleaseToolInstalls) {
    const QString tool = QString::fromStdString(testing::builtProgram("zellori-release").string());
    // Gives the exit code with the standard output, which is where the tool prints the public key
    // or the feed.
    const auto release = [&](const QStringList& arguments) {
        QProcess process;
        process.start(tool, arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), process.readAllStandardOutput()};
    };
    const QString key = work_.filePath("release.key");
    // The private key goes into the file as raw bytes, while the public key is printed as Base64,
    // the form in which the settings take it.
    const auto [made, publicKeyText] = release({"key", key});
    ASSERT_EQ(made, 0);
    const QByteArray privateKey = readAll(key);
    ASSERT_EQ(privateKey.size(), 32);
    // Reading and writing for the owner and nothing for anyone else, mode 0600. The comparison is
    // exact, so any further bit fails.
    EXPECT_EQ(std::filesystem::status(key.toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Without trimming, the line end after the printed key would be part of the text to decode.
    const std::optional<std::string> publicKey =
        decodeBase64(publicKeyText.trimmed().toStdString());
    ASSERT_TRUE(publicKey.has_value());
    // An existing key is never written over.
    EXPECT_EQ(release({"key", key}).first, 1);
    // The refusal must come before anything is written, so the old bytes are compared and not only
    // the exit code.
    EXPECT_EQ(readAll(key), privateKey);

    const QByteArray archive = makeArchive({{"Zellori", "released program"}});
    const QString archivePath = work_.filePath("release.tar.gz");
    writeFile(archivePath, archive);
    const QString notes = work_.filePath("notes.txt");
    writeFile(notes, "Voice messages.");
    // The cases below pick a position in this list: 1 key file, 2 archive, 3 version, 4 build, 5
    // archive address, 6 notes.
    const QStringList feedArguments = {"feed", key, archivePath, "2.1", "3", "Zellori-2.1.tar.gz",
                                       notes};
    // Each argument the tool checks refuses the feed on its own.
    for (const auto& [index, bad] : std::vector<std::pair<int, QString>>{{1, archivePath},
                                                                         {2, "missing.tar.gz"},
                                                                         {3, " "},
                                                                         {4, "0"},
                                                                         {4, "two"},
                                                                         {5, "http://[::1"},
                                                                         {6, "missing.txt"}}) {
        // Starts from the good list each time and replaces one entry. {4, "two"}, for example,
        // leaves everything valid except the build number.
        QStringList arguments = feedArguments;
        arguments[index] = bad;
        const auto [status, output] = release(arguments);
        EXPECT_EQ(status, 1) << arguments.join(' ').toStdString();
        // Nothing may be printed on a refusal, so output sent straight into a file can't leave
        // part of a feed there.
        EXPECT_TRUE(output.isEmpty());
    }
    // Too few arguments give 2, so a caller can tell wrong usage from a refused value, which gives
    // 1.
    EXPECT_EQ(release({"feed", key}).first, 2);

    const auto [fed, feed] = release(feedArguments);
    ASSERT_EQ(fed, 0);
    // The name must match the address passed to the tool, which the updater resolves against the
    // feed's.
    server_->put("Zellori-2.1.tar.gz", archive);
    server_->put("feed.json", feed);
    // Trusts the tool's key and not the fixture's, so the feed and the archive pass only if the
    // tool signed both in the form the updater reads. Build 3 is newer than the running build 1.
    const auto updater = makeUpdater(QByteArray::fromStdString(*publicKey));
    checkAndInstall(*updater, true);
    EXPECT_EQ(updater->lastError(), "");
    EXPECT_EQ(updater->availableVersion(), "2.1");
    EXPECT_EQ(readAll(install_ + "/Zellori"), "released program");
    EXPECT_EQ(relaunched_.size(), 1u);
}

}  // namespace
}  // namespace zellori
