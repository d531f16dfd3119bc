// Owner approval signing: the job's rules and message, the key files of the root process, the
// app's signing mode as a process, the refusal of an executable others could change, and the
// request that runs it as an argument vector.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/owner_signer.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/base64.h"
#include "common/ed25519.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::builtProgram;
using testing::ChildProcess;
using testing::readText;
using testing::TemporaryDirectory;

// A valid id is 32 lower-case hex characters. The tests derive invalid ones from it by dropping or
// adding a character.
const std::string deviceId = "0123456789abcdef0123456789abcdef";
// The three fields an approval must have, no more and no fewer. A revocation carries
// expectedVersion alone.
const std::string approveBody =
    R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4E5"})";
// The one message for a signer process that could not start, ended badly or printed something
// other than the three headers.
const std::string cancelled =
    "Owner approval was cancelled or failed. Nothing was approved; retry when ready.";

// The body comes first among the parameters because it is what the tests vary most. The defaults
// give a valid approval.
RemoteAccessOwnerJob job(std::string body = approveBody, std::string action = "approve",
                         std::string id = deviceId) {
    return {std::move(id), std::move(action), QByteArray::fromStdString(body)};
}

// The message of the RemoteAccessSetupFailure `action` throws, or "no failure".
template <typename Action>
std::string failure(Action action) {
    // Other exception types are not caught and fail the test, so this also checks that errors
    // leave the code as RemoteAccessSetupFailure.
    try {
        action();
    } catch (const RemoteAccessSetupFailure& failure) {
        return failure.message().toStdString();
    }
    return "no failure";
}

// The rest of a parse error's text belongs to the JSON library, so the tests look for this
// fragment instead of comparing whole messages.
bool isParseError(const std::string& text) {
    return text.find("parse error") != std::string::npos;
}

// A parse error's text without the bytes the parser read last, nor the matching code or the
// signature the tests' texts hold.
bool quotesNothing(const std::string& text) {
    // "last read" is how the JSON library introduces the input it quotes. The other two strings
    // are planted in the malformed texts of these tests, so finding one means that input leaked
    // into the message.
    for (const char* quoted : {"last read", "A1B2C3D4E5", "c2lnbmF0dXJl"}) {
        if (text.find(quoted) != std::string::npos)
            return false;
    }
    return true;
}

// True when the process already runs as root. Tests that create files owned by root, or sign
// without a prompt, skip themselves when it is false.
bool requiresRoot() {
    return ::geteuid() == 0;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison or size
// check in the calling test.
std::string readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The temporary stream is closed at the end of its statement, so the data is written before the
// mode changes. Setting the mode explicitly makes it independent of the umask, which would
// otherwise clear bits from a newly created file.
void writeBytes(const fs::path& path, const std::string& data, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << data;
    fs::permissions(path, mode);
}

unsigned mode(const fs::path& path) {
    // lstat describes the path itself, so a link would not be mistaken for its target. The mask
    // keeps the permission, set-id and sticky bits and drops the file type.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The message as the host rebuilds it from what it receives.
std::string hostMessage(const std::string& path, const RemoteAccessOwnerSigner::Headers& headers,
                        const std::string& body) {
    // Time and nonce are taken from the headers, so changing either one changes the message and
    // breaks the signature. The body enters as the SHA-256 of its bytes. at() throws if a header
    // is missing.
    return "ZL-MAC-OWNER-V1\nPOST\n" + path + "\n" + headers.at("x-zellori-owner-time") + "\n" +
           headers.at("x-zellori-owner-nonce") + "\n" + sha256Hex(body);
}

// True when `headers` are a valid signature of `body` for the device's approval.
bool signedByKey(const RemoteAccessOwnerSigner::Headers& headers, const std::string& publicKey,
                 const std::string& body = approveBody) {
    // A signature that is not Base64 gives an empty optional and so a plain false. The path below
    // is fixed to approve, which is why the test of a revocation calls verifyEd25519 itself.
    const std::optional<std::string> signature =
        decodeBase64(headers.at("x-zellori-owner-signature"));
    return signature &&
           verifyEd25519(publicKey,
                         hostMessage("/mac-access/owner/" + deviceId + "/approve", headers, body),
                         *signature);
}

// A few rows break two rules at once to pin the order. "not json" with the id "x" is an invalid
// request and not a parse error, so the id is checked before the body is parsed. Version 0 beside
// an extra field is also invalid, so the version comes before the set of fields. The matching code
// is looked at last.
TEST(RemoteAccessOwnerJob, ValidateChecksEachRuleInOrder) {
    const std::string invalid = "Invalid owner approval request.";
    const std::string unexpected = "Unexpected owner approval fields.";
    const std::string code = "Enter the matching code displayed on the target computer.";
    const std::string parse = "(parse error)";
    const std::string valid = "no failure";
    const std::string revoke = R"({"expectedVersion":1})";
    // Trailing spaces are legal JSON, so only the length can decide. 4096 bytes are accepted
    // below, and one more space is refused.
    const std::string padded = revoke + std::string(4096 - revoke.size(), ' ');
    // The version must be a positive integer that fits 64 signed bits. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, and passes. 9223372036854775808 is 2^63, one above the
    // largest signed value, and is refused. Strings, fractions and booleans are refused too. The
    // code must be a string of ten upper-case hex characters, and allowChat a real boolean.
    struct Case {
        RemoteAccessOwnerJob job;
        std::string expected;
    } cases[] = {
        {job(), valid},
        {job(revoke, "revoke"), valid},
        {job(R"({"allowChat":false,"expectedVersion":9007199254740993,"matchingCode":"0000000000"})"),
         valid},
        {job(padded, "revoke"), valid},
        {job(padded + " ", "revoke"), invalid},
        {job(approveBody, "approve", "0123456789ABCDEF0123456789ABCDEF"), invalid},
        {job(approveBody, "approve", deviceId.substr(1)), invalid},
        {job(approveBody, "approve", deviceId + "0"), invalid},
        {job(approveBody, "Approve"), invalid},
        {job(revoke, "delete"), invalid},
        {job("not json", "approve", "x"), invalid},
        {job("not json"), parse},
        {job(""), parse},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4E5)"), parse},
        {job("[]"), invalid},
        {job("3", "revoke"), invalid},
        {job(R"({"expectedVersion":0})", "revoke"), invalid},
        {job(R"({"expectedVersion":-1})", "revoke"), invalid},
        {job(R"({"expectedVersion":"3"})", "revoke"), invalid},
        {job(R"({"expectedVersion":1.5})", "revoke"), invalid},
        {job(R"({"expectedVersion":true})", "revoke"), invalid},
        {job(R"({"expectedVersion":9223372036854775808})", "revoke"), invalid},
        {job(R"({"allowChat":true,"matchingCode":"A1B2C3D4E5"})"), invalid},
        {job(R"({"allowChat":true,"expectedVersion":0,"matchingCode":"A1B2C3D4E5","x":1})"),
         invalid},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4E5","note":""})"),
         unexpected},
        {job(R"({"expectedVersion":3,"matchingCode":"A1B2C3D4E5"})"), unexpected},
        {job(R"({"allowChat":true,"expectedVersion":3,"note":"A1B2C3D4E5"})"), unexpected},
        {job(R"({"expectedVersion":1,"matchingCode":"A1B2C3D4E5"})", "revoke"), unexpected},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"a1b2c3d4e5"})"), code},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4E"})"), code},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4E5F"})"), code},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":"A1B2C3D4G5"})"), code},
        {job(R"({"allowChat":true,"expectedVersion":3,"matchingCode":1234567890})"), code},
        {job(R"({"allowChat":"true","expectedVersion":3,"matchingCode":"A1B2C3D4E5"})"), code},
        {job(R"({"allowChat":null,"expectedVersion":3,"matchingCode":"A1B2C3D4E5"})"), code},
    };
    for (const Case& c : cases) {
        // validate reports by throwing, so an accepted job comes back as "no failure".
        const std::string result = failure([&] { c.job.validate(); });
        const std::string label = c.job.action + " " + c.job.id + " " + c.job.body.toStdString();
        // parse is a marker and not a message: such a result must be a parse error that does not
        // repeat the input.
        if (c.expected == parse)
            EXPECT_TRUE(isParseError(result) && quotesNothing(result)) << label << ": " << result;
        else
            EXPECT_EQ(result, c.expected) << label;
    }
}

TEST(RemoteAccessOwnerJob, MessageIsTheSixSignedLines) {
    // message() does not validate: "abc" is not a permitted body, yet it is hashed as it stands.
    // The last line is the hash of the body in hex, with no newline after it.
    EXPECT_EQ(job("abc").message("1700000000123", "00112233445566778899aabbccddeeff"),
              "ZL-MAC-OWNER-V1\nPOST\n/mac-access/owner/0123456789abcdef0123456789abcdef/approve"
              "\n1700000000123\n00112233445566778899aabbccddeeff\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty body still has a hash, and the time and nonce are inserted as given, even a
    // negative time or a nonce of one letter.
    EXPECT_EQ(job("", "revoke").message("-5", "n"),
              "ZL-MAC-OWNER-V1\nPOST\n/mac-access/owner/0123456789abcdef0123456789abcdef/revoke"
              "\n-5\nn\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RemoteAccessOwnerJob, DecodesWhatItEncodes) {
    // The explicit length of 4 keeps the zero byte and what follows it. The body is not JSON, yet
    // decode gives it back, so checking the contents is left to validate.
    const RemoteAccessOwnerJob binary{deviceId, "revoke", QByteArray("\xff\x00/+", 4)};
    // JSON strings cannot carry arbitrary bytes, so the body travels as Base64. Here the four
    // bytes become eight characters, two of them padding.
    EXPECT_EQ(json::parse(binary.encoded()),
              json({{"id", deviceId}, {"action", "revoke"}, {"body", "/wAvKw=="}}));
    EXPECT_EQ(RemoteAccessOwnerJob::decode(binary.encoded()), binary);

    // Well-formed JSON whose body is not Base64 gets the request's own message, unlike the texts
    // below.
    EXPECT_EQ(
        failure([] { RemoteAccessOwnerJob::decode(R"({"id":"a","action":"revoke","body":"#"})"); }),
        "Invalid owner approval request.");
    // A missing key, a value of the wrong type, an array and two cut-off texts. For these the JSON
    // library's message is passed on inside a RemoteAccessSetupFailure, but without the input it
    // quotes.
    for (const char* text :
         {R"({"id":"a","action":"revoke"})", R"({"id":1,"action":"x","body":""})", "[]", "{",
          R"({"body":"c2lnbmF0dXJl)"}) {
        const std::string result = failure([&] { RemoteAccessOwnerJob::decode(text); });
        EXPECT_NE(result, "no failure") << text;
        EXPECT_NE(result.find("json.exception"), std::string::npos) << text << ": " << result;
        EXPECT_TRUE(quotesNothing(result)) << text << ": " << result;
    }
}

// Signs in the test's own process with a key folder under a temporary root. The folder is not
// created here, because creating it is part of what sign() does.
class RemoteAccessOwnerSignerKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requiresRoot())
            GTEST_SKIP() << "the key files must be owned by root";
    }

    RemoteAccessOwnerSigner::Headers sign(const RemoteAccessOwnerJob& signed_ = job()) {
        return RemoteAccessOwnerSigner::sign(signed_, directory.string());
    }
    // Uses the directory member as it is at the moment of the call, so a test can point it
    // elsewhere and ask again.
    std::string signFailure() {
        return failure([&] { sign(); });
    }

    TemporaryDirectory root;
    // These paths derive from root, which therefore has to be declared before them. privateKey and
    // publicKey keep their values if a test later reassigns directory.
    fs::path directory = root.path() / "owner";
    fs::path privateKey = directory / "private.key";
    fs::path publicKey = directory / "public.key";
};

TEST_F(RemoteAccessOwnerSignerKeys, FirstSigningCreatesTheKeyPairAndSignsTheBody) {
    using namespace std::chrono;
    // The clock is read in milliseconds, the unit of the time header, before and after signing.
    // The header must lie between the two readings.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    // The modes are the files' own, whatever the umask of the process.
    const mode_t previous = ::umask(077);
    const RemoteAccessOwnerSigner::Headers headers = sign();
    ::umask(previous);
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch());

    // With a umask of 077 a plain creation would leave 0700 on the directory and 0600 on the
    // public key, so these modes show that they are set explicitly.
    EXPECT_EQ(mode(directory), 0755u);
    EXPECT_EQ(mode(privateKey), 0600u);
    EXPECT_EQ(mode(publicKey), 0644u);
    // The private key file is the bare 32-byte seed, with no header or newline, and the public key
    // file is exactly what derives from it.
    const std::string seed = readBytes(privateKey);
    ASSERT_EQ(seed.size(), 32u);
    EXPECT_EQ(readBytes(publicKey), ed25519PublicKey(seed));

    ASSERT_EQ(headers.size(), 3u);
    const std::string& time = headers.at("x-zellori-owner-time");
    // Parsing and printing again gives the same text only for a plain decimal number, without
    // leading zeros, a plus sign or trailing characters.
    EXPECT_EQ(std::to_string(std::stoll(time)), time);
    EXPECT_GE(std::stoll(time), before.count());
    EXPECT_LE(std::stoll(time), after.count());
    EXPECT_TRUE(isHexLower(headers.at("x-zellori-owner-nonce"), 16));
    // An Ed25519 signature has 64 bytes. Base64 takes them in 22 groups of up to three, which
    // makes 88 characters with padding.
    EXPECT_EQ(headers.at("x-zellori-owner-signature").size(), 88u);
    EXPECT_TRUE(signedByKey(headers, readBytes(publicKey)));
    // The signature covers the bytes of the body, not its JSON value, so one added space is enough
    // to invalidate it.
    EXPECT_FALSE(signedByKey(headers, readBytes(publicKey), approveBody + " "));
}

TEST_F(RemoteAccessOwnerSignerKeys, LaterSigningsReuseTheKeyWithANewNonce) {
    const RemoteAccessOwnerSigner::Headers first = sign();
    const std::string seed = readBytes(privateKey);
    const std::string revokeBody = R"({"expectedVersion":4})";
    const RemoteAccessOwnerSigner::Headers second = sign(job(revokeBody, "revoke"));

    // The key is created once and then kept. A new one would make the public key read from this
    // folder earlier useless for later signatures.
    EXPECT_EQ(readBytes(privateKey), seed);
    EXPECT_NE(first.at("x-zellori-owner-nonce"), second.at("x-zellori-owner-nonce"));
    const std::optional<std::string> signature =
        decodeBase64(second.at("x-zellori-owner-signature"));
    ASSERT_TRUE(signature);
    // The action is part of the signed path, so this signature is checked against the path ending
    // in revoke.
    EXPECT_TRUE(verifyEd25519(
        readBytes(publicKey),
        hostMessage("/mac-access/owner/" + deviceId + "/revoke", second, revokeBody), *signature));
}

TEST_F(RemoteAccessOwnerSignerKeys, RefusesADirectoryOthersCouldChange) {
    const std::string unsafe = "Unsafe directory: " + directory.string();
    fs::create_directory(directory);
    // 0775 lets the group write and 0757 lets everyone else write. Either is enough to refuse the
    // directory, although root owns it.
    fs::permissions(directory, fs::perms(0775));
    EXPECT_EQ(signFailure(), unsafe);
    fs::permissions(directory, fs::perms(0757));
    EXPECT_EQ(signFailure(), unsafe);
    // The refusal comes before any key is written.
    EXPECT_FALSE(fs::exists(privateKey));

    // The mode is put right first, so that the owner is the only reason left for the next refusal.
    fs::permissions(directory, fs::perms(0755));
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    EXPECT_EQ(signFailure(), unsafe);

    fs::remove(directory);
    fs::create_directory(root.path() / "real");
    // The target is a directory of root's, so what is refused is the link itself. Following it
    // would let the link decide where the keys go.
    fs::create_directory_symlink(root.path() / "real", directory);
    EXPECT_EQ(signFailure(), unsafe);
    fs::remove(directory);
    // A regular file with a directory's mode is refused as well, so the type counts and not just
    // the owner and mode.
    writeBytes(directory, "", fs::perms(0755));
    EXPECT_EQ(signFailure(), unsafe);

    // Only the last level of the path is created. With its parent missing, creation fails and has
    // its own message.
    directory = root.path() / "missing" / "owner";
    EXPECT_EQ(signFailure(), "Cannot create private directory.");
}

TEST_F(RemoteAccessOwnerSignerKeys, ChecksTheJobBeforeTouchingTheDirectory) {
    EXPECT_EQ(failure([&] { sign(job(R"({"expectedVersion":0})", "revoke")); }),
              "Invalid owner approval request.");
    // If the folder existed now, a refused job would already have created it and perhaps a key
    // pair.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(RemoteAccessOwnerSignerKeys, RefusesToRepairKeyFilesThatDoNotBelongTogether) {
    sign();
    const std::string seed = readBytes(privateKey);
    const std::string publicBytes = readBytes(publicKey);

    // Only the public key gone: it is derived again.
    fs::remove(publicKey);
    // The new signature is checked against the public key saved before the deletion, which shows
    // that the old seed was used again and no new pair was made.
    EXPECT_TRUE(signedByKey(sign(), publicBytes));
    EXPECT_EQ(readBytes(publicKey), publicBytes);
    EXPECT_EQ(mode(publicKey), 0644u);

    // The replacement has the right length and mode, so only comparing it with the key derived
    // from the seed can reveal it.
    writeBytes(publicKey, std::string(32, 'p'), fs::perms(0644));
    EXPECT_EQ(signFailure(), "Owner key mismatch; recovery is required.");
    // The mismatched file is left as found. Overwriting it would hide the conflict that the
    // message asks someone to resolve.
    EXPECT_EQ(readBytes(publicKey), std::string(32, 'p'));

    // Only the private key gone: no new pair over the old public key.
    fs::remove(privateKey);
    EXPECT_EQ(signFailure(),
              "Owner public key exists without its private key; recovery is required.");
    EXPECT_FALSE(fs::exists(privateKey));

    // The public key on disk is still the mismatched one, yet the message is about the private
    // key, so the seed's length is checked before the pair is compared.
    writeBytes(privateKey, seed.substr(0, 31), fs::perms(0600));
    EXPECT_EQ(signFailure(), "Invalid owner signing key.");
    fs::remove(privateKey);
    // An empty private key file counts as present but invalid. Treating it as absent would give
    // the message about a missing private key instead.
    writeBytes(privateKey, "", fs::perms(0600));
    EXPECT_EQ(signFailure(), "Invalid owner signing key.");
}

TEST_F(RemoteAccessOwnerSignerKeys, PassesOnTheSafeFileRefusals) {
    sign();
    const std::string seed = readBytes(privateKey);
    const std::string unsafe = "Unsafe file ownership, size or permissions: ";

    // The private key is refused as soon as the group can read it. The public key may be read by
    // anyone, as its normal 0644 shows, but is refused below once the group can write it.
    fs::permissions(privateKey, fs::perms(0640));
    EXPECT_EQ(signFailure(), unsafe + privateKey.string());
    fs::permissions(privateKey, fs::perms(0600));

    // Too long is caught by the size limit of the safe read, before the length check.
    fs::remove(privateKey);
    // 33 bytes is one over the limit, while the 31 bytes of the test above pass the read and fail
    // the length check with another message.
    writeBytes(privateKey, seed + "x", fs::perms(0600));
    EXPECT_EQ(signFailure(), unsafe + privateKey.string());
    fs::remove(privateKey);
    writeBytes(privateKey, seed, fs::perms(0600));

    fs::permissions(publicKey, fs::perms(0664));
    EXPECT_EQ(signFailure(), unsafe + publicKey.string());
    fs::permissions(publicKey, fs::perms(0644));

    // The real file keeps its contents, owner and mode, so the link in its place is the only thing
    // wrong.
    fs::rename(publicKey, directory / "elsewhere");
    fs::create_symlink(directory / "elsewhere", publicKey);
    EXPECT_EQ(signFailure(), "Cannot safely read " + publicKey.string() + ".");
}

// The app's executable in its signing mode, as the prompt would run it.
struct Invocation {
    std::optional<int> status;
    std::string output;
    std::string error;
};

// Runs the built app once to its end. The key folder is redirected through the environment, and
// the variables that name a display or a Qt platform are passed without a value, since the signing
// mode has to work where there is no desktop session.
Invocation invoke(const std::vector<std::string>& arguments, const std::string& ownerDirectory,
                  bool asRoot = true) {
    std::vector<std::string> command = {builtProgram("Zellori").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Wraps the command so that the app runs without root even when the tests themselves run as
    // root.
    if (!asRoot)
        command = testing::withoutRoot(std::move(command));
    testing::ChildOptions options;
    options.environment = {{"ZELLORI_OWNER_DIR", ownerDirectory},
                           {"QT_QPA_PLATFORM", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}};
    ChildProcess process(command, options);
    Invocation result;
    // Output is read to its end before waiting. A child blocked on a full pipe would otherwise
    // never exit, and wait() would never return.
    result.output = process.readRemainingOutput();
    result.status = process.wait();
    result.error = process.standardError();
    return result;
}

// Base64 turns the job's JSON into one argument without quotes or spaces. The body inside that
// JSON is already Base64, so it is encoded twice.
std::string payload(const RemoteAccessOwnerJob& signed_ = job()) {
    return encodeBase64(signed_.encoded());
}

// The arguments the app gives its executable for the job.
std::vector<std::string> signing(const RemoteAccessOwnerJob& signed_ = job()) {
    // Action and id appear in clear as well as inside the payload, because the prompt shows the
    // command line. The signer refuses the call when the two disagree.
    return {"--mac-owner-sign", signed_.action, signed_.id, payload(signed_)};
}

TEST(RemoteAccessOwnerSignerCLI, RefusesAnyOtherInvocation) {
    TemporaryDirectory root;
    const std::string directory = (root.path() / "owner").string();
    const std::string invocation = "Invalid approval invocation.\n";
    const std::string otherDevice(32, 'e');
    // Wrong argument counts, payloads that are too long or not Base64, and payloads that disagree
    // with the clear arguments. 8192 characters is a whole number of Base64 groups, so that
    // payload is refused for its length. Dropping the first character of a valid payload breaks
    // the grouping.
    const std::vector<std::string> refused[] = {
        {"--mac-owner-sign"},
        {"--mac-owner-sign", payload()},
        {"--mac-owner-sign", "approve", deviceId},
        {"--mac-owner-sign", "approve", deviceId, payload(), "extra"},
        {"--mac-owner-sign", "approve", deviceId, std::string(8192, 'A')},
        {"--mac-owner-sign", "approve", deviceId, "not Base64"},
        {"--mac-owner-sign", "approve", deviceId, payload().substr(1)},
        // The prompt would show another decision or device than the one signed.
        {"--mac-owner-sign", "revoke", deviceId, payload()},
        {"--mac-owner-sign", "approve", otherDevice, payload()},
        {"--mac-owner-sign", "approve", "", payload()},
    };
    for (const auto& arguments : refused) {
        // This test does not skip without root, and an ordinary user must get the same message, so
        // the arguments are checked before the root requirement.
        const Invocation result = invoke(arguments, directory);
        EXPECT_EQ(result.status, 1) << arguments.size();
        EXPECT_EQ(result.error, invocation);
        EXPECT_EQ(result.output, "");
    }
    // Just under the limit, the payload is decoded, and its zero bytes are not JSON.
    const Invocation nearLimit =
        invoke({"--mac-owner-sign", "approve", deviceId, std::string(8188, 'A')}, directory);
    EXPECT_EQ(nearLimit.status, 1);
    EXPECT_TRUE(isParseError(nearLimit.error)) << nearLimit.error;
    EXPECT_TRUE(quotesNothing(nearLimit.error)) << nearLimit.error;

    // This payload is valid Base64 and valid JSON but lacks the other keys. It fails while the job
    // is decoded, before its id could be compared with the argument.
    const Invocation noBody =
        invoke({"--mac-owner-sign", "approve", deviceId, encodeBase64(R"({"id":"x"})")}, directory);
    EXPECT_EQ(noBody.status, 1);
    EXPECT_NE(noBody.error.find("json.exception"), std::string::npos) << noBody.error;
    EXPECT_EQ(noBody.error.back(), '\n');
    // None of the refused calls got as far as creating the key folder.
    EXPECT_FALSE(fs::exists(directory));
}

TEST(RemoteAccessOwnerSignerCLI, WithoutRootItAsksForThePrompt) {
    TemporaryDirectory root;
    // The invocation itself is valid, so the missing root rights are the only reason to refuse.
    const Invocation result = invoke(signing(), (root.path() / "owner").string(), false);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "Owner approval requires the administrator prompt.\n");
    EXPECT_EQ(result.output, "");
}

TEST(RemoteAccessOwnerSignerCLI, PrintsTheHeadersAsSortedCompactJSON) {
    if (!requiresRoot())
        GTEST_SKIP() << "signs as root";
    TemporaryDirectory root;
    const fs::path directory = root.path() / "owner";
    const Invocation result = invoke(signing(), directory.string());
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.error, "");
    const json headers = json::parse(result.output);
    // Printing the parsed headers again in compact form must give the same bytes, so the output
    // has no extra spaces and no newline at the end.
    EXPECT_EQ(compactJSON(headers), result.output);
    // Position 1 is right after the opening brace: the nonce sorts before the signature and the
    // time.
    EXPECT_EQ(result.output.find("\"x-zellori-owner-nonce\""), 1u);
    EXPECT_TRUE(signedByKey(headers.get<RemoteAccessOwnerSigner::Headers>(),
                            readBytes(directory / "public.key")));

    // A revocation's body inside an approval. The invocation is consistent, so the refusal comes
    // from validating the job. The message goes to standard error and standard output stays empty,
    // so a caller cannot take it for headers.
    const Invocation invalid = invoke(signing(job(R"({"expectedVersion":1})")), directory.string());
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.error, "Unexpected owner approval fields.\n");
    EXPECT_EQ(invalid.output, "");
}

// The failure's message, or "no failure" with the headers in `headers`. The failure is caught
// inside a coroutine: QCoro::waitFor would wait for ever on a task that throws.
QCoro::Task<std::string> outcome(QCoro::Task<RemoteAccessOwnerSigner::Headers> task,
                                 RemoteAccessOwnerSigner::Headers& headers) {
    try {
        // On failure the assignment does not happen and headers keeps its earlier contents. It is
        // a reference, so the caller's object must outlive the coroutine; the callers ensure that
        // by blocking in waitFor.
        headers = co_await std::move(task);
    } catch (const RemoteAccessSetupFailure& failure) {
        co_return failure.message().toStdString();
    }
    co_return "no failure";
}

std::string requested(const RemoteAccessOwnerJob& signed_, const QString& executable,
                      const QStringList& launcher, RemoteAccessOwnerSigner::Headers& headers) {
    // waitFor runs the event loop until the task ends, which the child process needs to report its
    // output and exit. With an empty launcher the executable is started directly, without a
    // prompt.
    return QCoro::waitFor(
        outcome(RemoteAccessOwnerSigner::launch(signed_, executable, launcher), headers));
}

std::string requestFailure(const RemoteAccessOwnerJob& signed_, const QString& executable) {
    RemoteAccessOwnerSigner::Headers headers;
    return requested(signed_, executable, {}, headers);
}

TEST(RemoteAccessOwnerSignerRequest, NeedsAValidJobAndAnExecutable) {
    TemporaryDirectory root;
    // Both the job and the executable are unusable here, and the job's message wins, so the job is
    // checked first.
    EXPECT_EQ(requestFailure(job("{}"), QString()), "Invalid owner approval request.");
    // An empty path, a path with nothing there and a directory all count as having no executable.
    for (const fs::path& path : {fs::path(), root.path() / "missing", root.path()}) {
        EXPECT_EQ(requestFailure(job(), QString::fromStdString(path.string())),
                  "Open the installed Zellori app to approve.")
            << path;
    }
}

// What asking for the prompt with `executable` ends in, before any prompt in these tests.
std::string checkedRequest(const fs::path& executable) {
    RemoteAccessOwnerSigner::Headers headers;
    // Goes through request(), which checks who could change the executable, and not through
    // launch(), which the other helper uses to run programs from temporary folders.
    return QCoro::waitFor(outcome(
        RemoteAccessOwnerSigner::request(job(), QString::fromStdString(executable.string())),
        headers));
}

// The program that would run and the path that makes it unacceptable are named separately, because
// the reason may be the folder.
std::string refusal(const fs::path& executable, const fs::path& named) {
    return "Owner approval runs " + executable.string() + " as root, but " + named.string() +
           " can be changed by a user other than root. Install Zellori where only root can "
           "write, then approve again.";
}

// A program that another user could replace would run as root at the next approval: it is
// refused before the prompt, and never runs.
TEST(RemoteAccessOwnerSignerRequest, RefusesAnExecutableAnyoneButRootCouldChange) {
    if (!requiresRoot())
        GTEST_SKIP() << "gives the files to root and to another user";
    TemporaryDirectory root;
    // The refusal names resolved paths, so the expected ones are resolved too. The temporary
    // folder may itself be reached through a link.
    const fs::path folder = fs::canonical(root.path()) / "bin";
    const fs::path program = folder / "Zellori";
    // The program creates this file when it runs. It lies outside the folder because prepare()
    // deletes that.
    const fs::path mark = root.path() / "ran";
    // Builds the folder and program afresh, since the previous case may have changed an owner or a
    // mode. The modes are set explicitly so that the umask cannot influence the result.
    auto prepare = [&] {
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        testing::writeExecutable(program, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
        fs::permissions(program, fs::perms(0755));
    };
    const auto giveAway = [](const fs::path& path) {
        // ASSERT_EQ leaves only this lambda when it fails, and it needs a function that returns
        // void.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    // named is the path the refusal must blame: the program when its own owner or mode is wrong,
    // the folder when someone could replace the program through it.
    const struct Case {
        const char* name;
        std::function<void()> change;
        fs::path named;
    } cases[] = {
        {"the program belongs to another user", [&] { giveAway(program); }, program},
        {"the program is group-writable", [&] { fs::permissions(program, fs::perms(0775)); },
         program},
        {"the program is writable by all", [&] { fs::permissions(program, fs::perms(0757)); },
         program},
        {"its folder belongs to another user", [&] { giveAway(folder); }, folder},
        {"its folder is group-writable", [&] { fs::permissions(folder, fs::perms(0775)); }, folder},
        {"its folder is writable by all", [&] { fs::permissions(folder, fs::perms(0777)); },
         folder},
        // The sticky bit keeps others from replacing files they do not own, not from adding one.
        {"its folder is shared like /tmp", [&] { fs::permissions(folder, fs::perms(01777)); },
         folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        c.change();
        // The message is compared in full, so blaming the wrong path fails the case even though
        // the request was refused.
        EXPECT_EQ(checkedRequest(program), refusal(program, c.named));
        EXPECT_FALSE(fs::exists(mark));
    }

    // A link is followed to the program that would run, and that is what is checked and named.
    prepare();
    giveAway(program);
    fs::create_symlink(program, root.path() / "link");
    // The link itself is never named: both places in the message hold the program it leads to.
    EXPECT_EQ(checkedRequest(root.path() / "link"), refusal(program, program));
    EXPECT_FALSE(fs::exists(mark));

    EXPECT_EQ(checkedRequest(root.path() / "missing"),
              "Open the installed Zellori app to approve.");
    // A program of the system passes; the path given to the prompt has no links.
    EXPECT_EQ(RemoteAccessOwnerSigner::rootOnlyExecutable(QStringLiteral("/usr/bin/env")),
              QString::fromStdString(fs::canonical("/usr/bin/env").string()));
}

TEST(RemoteAccessOwnerSignerRequest, SignsThroughTheRealExecutable) {
    if (!requiresRoot())
        GTEST_SKIP() << "signs as root without a prompt";
    TemporaryDirectory root;
    const fs::path directory = root.path() / "owner";
    // The child inherits this variable, and the build tree's app takes its key folder from it. The
    // job therefore does not use the system's keys.
    qputenv("ZELLORI_OWNER_DIR", QByteArray::fromStdString(directory.string()));
    RemoteAccessOwnerSigner::Headers headers;
    const std::string result =
        requested(job(), QString::fromStdString(builtProgram("Zellori").string()), {}, headers);
    // Unset before the assertions, because a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    qunsetenv("ZELLORI_OWNER_DIR");
    ASSERT_EQ(result, "no failure");
    EXPECT_TRUE(signedByKey(headers, readBytes(directory / "public.key")));
}

// The real administrator prompt, in the sandbox of with_polkit.sh: a private system bus and
// polkitd that knows the app's action (naming the build tree's app), and an empty /var/lib.
class RemoteAccessOwnerPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requiresRoot())
            GTEST_SKIP() << "pkexec runs the signer without a password for root only";
        if (qEnvironmentVariableIsEmpty("ZELLORI_POLKIT_SANDBOX"))
            GTEST_SKIP() << "needs the sandbox of with_polkit.sh (ctest runs the tests in it): "
                            "root, mount namespaces, pkexec, polkitd and dbus-daemon";
    }

    const fs::path program = builtProgram("Zellori");
};

TEST_F(RemoteAccessOwnerPrompt, TheAppsActionAsksForTheAdministratorForItsSigningMode) {
    ChildProcess pkaction(
        {"/usr/bin/pkaction", "--verbose", "--action-id", "com.brannoc.zellori.owner-sign"});
    const std::string description = pkaction.readRemainingOutput();
    ASSERT_EQ(pkaction.wait(), 0) << pkaction.standardError();
    // The first three lines demand an administrator for any, inactive and active sessions. The
    // newline at their end matters: it rules out auth_admin_keep, which would remember the
    // authorisation for a while. The next two tie the action to this program and this first
    // argument. The last checks that the prompt's text includes the command line, which is why the
    // action and id are passed in clear.
    const std::string lines[] = {
        "implicit any:      auth_admin\n",
        "implicit inactive: auth_admin\n",
        "implicit active:   auth_admin\n",
        "org.freedesktop.policykit.exec.path -> " + program.string() + "\n",
        "org.freedesktop.policykit.exec.argv1 -> --mac-owner-sign\n",
        "the decision (approve or revoke) and the device's ID: $(command_line)",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(description.find(line), std::string::npos) << line << "\n" << description;
    }
}

// pkexec by its own path runs the app as root with an environment of its own: the folder a test
// build would take from ZELLORI_OWNER_DIR is never used, and the key is the system's.
TEST_F(RemoteAccessOwnerPrompt, RunsTheAppAsRootWithTheSystemsOwnerKey) {
    // Runs the same check request() will make. A build tree that others can write to is a property
    // of the machine, so it skips the test instead of failing it.
    try {
        RemoteAccessOwnerSigner::rootOnlyExecutable(QString::fromStdString(program.string()));
    } catch (const RemoteAccessSetupFailure& failure) {
        GTEST_SKIP() << "the build tree is not root's alone: " << failure.what();
    }
    TemporaryDirectory root;
    const fs::path ignored = root.path() / "owner";
    // A program called pkexec first in PATH is not the prompt.
    const fs::path impostor = root.path() / "pkexec";
    // The impostor leaves a file named after itself when run and then fails, so being picked up
    // from PATH would show both in the result and on disk.
    testing::writeExecutable(impostor, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
    const QByteArray path = qgetenv("PATH");
    // Its folder goes in front of the old PATH, so a lookup by name would find the impostor before
    // the system's pkexec.
    qputenv("PATH", QByteArray::fromStdString(root.path().string()) + ':' + path);
    qputenv("ZELLORI_OWNER_DIR", QByteArray::fromStdString(ignored.string()));
    RemoteAccessOwnerSigner::Headers headers;
    const std::string result = QCoro::waitFor(
        outcome(RemoteAccessOwnerSigner::request(job(), QString::fromStdString(program.string())),
                headers));
    // Both variables are restored before the first assertion, which may return early.
    qunsetenv("ZELLORI_OWNER_DIR");
    qputenv("PATH", path);
    ASSERT_EQ(result, "no failure");
    EXPECT_FALSE(fs::exists(root.path() / "pkexec.ran"));
    // The variable was set in the app's environment, so a folder here would mean that it had
    // reached the signer through pkexec.
    EXPECT_FALSE(fs::exists(ignored));
    const fs::path system = RemoteAccessOwnerSigner::keyDirectory;
    EXPECT_EQ(mode(system / "private.key"), 0600u);
    EXPECT_TRUE(signedByKey(headers, readBytes(system / "public.key")));
}

// Only the build tree's own app takes the key folder from the environment: a copy of it, as an
// installation makes, signs with the system's folder (here the sandbox's empty /var/lib).
TEST_F(RemoteAccessOwnerPrompt, AnInstalledCopyIgnoresTheTestFolder) {
    TemporaryDirectory root;
    const fs::path copy = root.path() / "Zellori";
    // Only the path differs from the build tree's app; the contents are the same. The copy is
    // started directly, without pkexec, so here the variable does reach the process and must be
    // ignored by it.
    fs::copy_file(program, copy);
    const fs::path ignored = root.path() / "owner";
    testing::ChildOptions options;
    options.environment = {{"ZELLORI_OWNER_DIR", ignored.string()}};
    std::vector<std::string> command = {copy.string()};
    for (const std::string& argument : signing())
        command.push_back(argument);
    ChildProcess process(command, options);
    const std::string output = process.readRemainingOutput();
    ASSERT_EQ(process.wait(), 0) << process.standardError();
    EXPECT_FALSE(fs::exists(ignored));
    // Verifying against the system folder's public key shows which key signed, beyond the fact
    // that the test folder was not created.
    EXPECT_TRUE(
        signedByKey(json::parse(output).get<RemoteAccessOwnerSigner::Headers>(),
                    readBytes(fs::path(RemoteAccessOwnerSigner::keyDirectory) / "public.key")));
}

// A stand-in for the app's executable, in a folder whose name has a single quote: it records
// its arguments and prints what the test gives it. A successful one is a single process, so
// that killing it for too much output leaves nothing behind.
class RemoteAccessOwnerSignerStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The first recorded line is the value of ZELLORI_LAUNCHED, or "direct" when no launcher
        // set it. Then come the program's path and its arguments, one per line. The file "end"
        // chooses the ending: 0 replaces the shell with cat, "crash" prints the output and kills
        // the shell with a signal, and any other value becomes the exit status after printing.
        testing::writeExecutable(program, R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "${ZELLORI_LAUNCHED:-direct}" "$0" "$@" > "$here/arguments"
end=$(cat "$here/end")
case $end in
  0) exec cat "$here/output" ;;
  crash) cat "$here/output"; kill -KILL $$ ;;
  *) cat "$here/output"; exit "$end" ;;
esac
)");
    }

    std::string answer(const std::string& output, const std::string& end,
                       const QStringList& launcher = {}) {
        // The script reads these files, so they must be complete before it starts. Each temporary
        // stream is closed at the end of its statement.
        std::ofstream(folder / "output", std::ios::binary) << output;
        std::ofstream(folder / "end") << end;
        // Removing the old record means that a file found afterwards was written by this run, and
        // a missing one shows that the program never started.
        fs::remove(folder / "arguments");
        return requested(job(), QString::fromStdString(program.string()), launcher, headers);
    }

    TemporaryDirectory root;
    fs::path folder = root.path() / "it's here";
    fs::path program = folder / "Zellori";
    // Filled by a successful answer() and not cleared in between, so after a failure it may still
    // hold the headers of an earlier call.
    RemoteAccessOwnerSigner::Headers headers;
};

const std::string headersJSON =
    R"({"x-zellori-owner-nonce":"n","x-zellori-owner-signature":"s","x-zellori-owner-time":"1"})";

TEST_F(RemoteAccessOwnerSignerStandIn, PassesThePathAndPayloadIntact) {
    ASSERT_EQ(answer(headersJSON, "0"), "no failure");
    EXPECT_EQ(headers, (RemoteAccessOwnerSigner::Headers{{"x-zellori-owner-nonce", "n"},
                                                         {"x-zellori-owner-signature", "s"},
                                                         {"x-zellori-owner-time", "1"}}));
    const std::string arguments =
        "\n--mac-owner-sign\napprove\n" + deviceId + "\n" + payload() + "\n";
    // The folder's name has a space and a single quote. The path arrives unchanged because it is
    // passed as one element of an argument vector and no shell parses it.
    EXPECT_EQ(readText(folder / "arguments"), "direct\n" + program.string() + arguments);
    // The payload the program received leads back to the same job once both layers are undone.
    EXPECT_EQ(RemoteAccessOwnerJob::decode(*decodeBase64(payload())), job());

    // The launcher comes first and is given the same vector.
    ASSERT_EQ(answer(headersJSON, "0", {"/usr/bin/env", "ZELLORI_LAUNCHED=launcher"}),
              "no failure");
    // env sets the variable and then runs the rest of its arguments. The first line changes to
    // "launcher" and the others stay the same.
    EXPECT_EQ(readText(folder / "arguments"), "launcher\n" + program.string() + arguments);
}

TEST_F(RemoteAccessOwnerSignerStandIn, RefusesAnythingButTheThreeHeaders) {
    const std::string parse = "(parse error)";
    // A bad ending outweighs good output: with status 1, 126, 127 or a crash the printed headers
    // are ignored. With status 0, empty output counts as cancelled, while other malformed text is
    // a parse error. Valid JSON must be an object with exactly the three names and string values,
    // so the number 1, a missing name, a misspelt one and an additional "a" are refused. A newline
    // after the object is accepted.
    struct Case {
        std::string output;
        std::string end;
        std::string expected;
    } cases[] = {
        {headersJSON + "\n", "0", "no failure"},
        {headersJSON, "1", cancelled},
        {headersJSON, "126", cancelled},  // the prompt was dismissed
        {headersJSON, "127", cancelled},  // not authorised
        {headersJSON, "crash", cancelled},
        {"", "0", cancelled},
        {"not JSON", "0", parse},
        {headersJSON + "}", "0", parse},
        {R"({"x-zellori-owner-signature":"c2lnbmF0dXJl)", "0", parse},
        {"[]", "0", cancelled},
        {"\"x-zellori-owner-time\"", "0", cancelled},
        {R"({"x-zellori-owner-nonce":"n","x-zellori-owner-signature":"s","x-zellori-owner-time":1})",
         "0", cancelled},
        {R"({"x-zellori-owner-nonce":"n","x-zellori-owner-signature":"s"})", "0", cancelled},
        {R"({"x-zellori-owner-nonce":"n","x-zellori-owner-signature":"s","x-zellori-owner-tim":"1"})",
         "0", cancelled},
        {R"({"a":"","x-zellori-owner-nonce":"n","x-zellori-owner-signature":"s","x-zellori-owner-time":"1"})",
         "0", cancelled},
        // Valid JSON, but far more than three headers can take.
        {std::string(70 * 1024, ' ') + headersJSON, "0", cancelled},
    };
    for (const Case& c : cases) {
        const std::string result = answer(c.output, c.end);
        // Cut to 80 characters because one of the outputs is more than 70 KB long.
        const std::string label = c.output.substr(0, 80) + " / " + c.end;
        if (c.expected == parse)
            EXPECT_TRUE(isParseError(result) && quotesNothing(result)) << label << ": " << result;
        else
            EXPECT_EQ(result, c.expected) << label;
    }
}

TEST_F(RemoteAccessOwnerSignerStandIn, ALauncherThatCannotStartFails) {
    EXPECT_EQ(answer(headersJSON, "0", {QString::fromStdString((root.path() / "none").string())}),
              cancelled);
    // The launcher does not exist, and the program must not be run directly in its place: that
    // would skip the prompt the launcher stands for.
    EXPECT_FALSE(fs::exists(folder / "arguments"));
}

}  // namespace
}  // namespace zellori
