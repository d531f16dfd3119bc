// The owner's signature on a decision, checked with a real Ed25519 key pair made by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/temporary_directory.h"
#include "zellori_host/remote_access/owner_signature.h"
#include "zellori_host/remote_access/sqlite_access_store.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace zellori::host {
namespace {

using testing::OwnerKey;

// Checks which owner signatures are accepted and what refusal the others get. The fixture writes a
// public key to a temporary file and hands its path to the verifier. A test signs a path and body
// with the matching private key and passes the result to verify, where no value means accepted and
// a text is the reason for refusal. Used signatures are remembered, so the order of calls within a
// test matters.
const std::string path = "/mac-access/owner/0123456789abcdef0123456789abcdef/approve";
// Kept as text because the signature covers the exact bytes: one added space is refused below.
const std::string body = R"({"allowChat":false,"expectedVersion":3,"matchingCode":"0A1B2C3D4E"})";

class OwnerSignatures : public ::testing::Test {
protected:
    zellori::testing::TemporaryDirectory directory;
    std::string keyFile = (directory.path() / "public.key").string();
    OwnerKey owner;
    // Members are built in the order declared, so the folder and keyFile are ready before this
    // line uses them. The key itself is written later, in SetUp.
    OwnerSignature signatures{keyFile};

    void SetUp() override { write(owner.publicKey()); }
    // The temporary stream empties the file on opening and closes at the end of the statement, so
    // a verify that follows reads the complete new bytes.
    void write(const std::string& bytes) { std::ofstream(keyFile, std::ios::binary) << bytes; }
    std::optional<std::string> verify(const OwnerKey::Signature& s,
                                      const std::string& signedPath = path,
                                      const std::string& signedBody = body) {
        return signatures.verify(signedPath, signedBody, s.time, s.nonce, s.signature);
    }
};

// The expected text is spelled out because OwnerKey::sign builds its message with this same
// function, so the other tests would still pass if the format changed. The last line is the
// SHA-256 of the two bytes {}, with no newline after it.
TEST_F(OwnerSignatures, TheMessageIsSixLinesEndingInTheBodysDigest) {
    EXPECT_EQ(OwnerSignature::message("/mac-access/owner/ab/revoke", "1700000000000",
                                      "00112233445566778899aabbccddeeff", "{}"),
              "ZL-MAC-OWNER-V1\nPOST\n/mac-access/owner/ab/revoke\n1700000000000\n"
              "00112233445566778899aabbccddeeff\n"
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST_F(OwnerSignatures, AcceptsTheOwnersSignatureOnce) {
    OwnerKey::Signature signature = owner.sign(path, body);
    EXPECT_EQ(verify(signature), std::nullopt);
    EXPECT_EQ(verify(signature), "This owner signature was already used.");
}

TEST_F(OwnerSignatures, RefusesWhatTheOwnerDidNotSignJustNow) {
    OwnerKey stranger;
    const std::int64_t now = testing::nowMilliseconds();
    const std::int64_t sixMinutes = 6 * 60 * 1000;
    const std::string nonce = testing::randomHex(16);
    const std::string doesNotVerify = "The owner signature does not verify.";
    const std::string malformed = "The owner signature headers are missing or malformed.";
    const std::string outOfWindow =
        "The owner signature's time is more than 5 minutes from this host's.";
    auto changed = [&](auto change) {
        OwnerKey::Signature signature = owner.sign(path, body, now, nonce);
        change(signature);
        return signature;
    };
    // Each row aims at one reason for refusal. Six minutes is 360000 ms against a limit of 300000,
    // signed for that very time, while now + 1 stays inside the window and fails only because the
    // signed text differs. A 64-byte signature takes 88 base64 characters ending in two padding
    // signs, so cutting two leaves 86; AAAA is well-formed but holds just 3 bytes.
    struct Case {
        const char* what;
        OwnerKey::Signature signature;
        std::string path, body, refusal;
    } cases[] = {
        {"another key", stranger.sign(path, body, now, nonce), path, body, doesNotVerify},
        {"another body", owner.sign(path, body, now, nonce), path, body + " ", doesNotVerify},
        {"another action", owner.sign(path, body, now, nonce),
         path.substr(0, path.size() - 7) + "revoke", body, doesNotVerify},
        {"another time", changed([&](auto& s) { s.time = std::to_string(now + 1); }), path, body,
         doesNotVerify},
        {"six minutes old", owner.sign(path, body, now - sixMinutes, nonce), path, body,
         outOfWindow},
        {"six minutes ahead", owner.sign(path, body, now + sixMinutes, nonce), path, body,
         outOfWindow},
        {"no headers", {"", "", ""}, path, body, malformed},
        {"time not a number", changed([](auto& s) { s.time = "soon"; }), path, body, malformed},
        {"upper-case nonce", owner.sign(path, body, now, "00112233445566778899AABBCCDDEEFF"), path,
         body, malformed},
        {"signature without padding",
         changed([](auto& s) { s.signature.resize(s.signature.size() - 2); }), path, body,
         malformed},
        {"signature too short", changed([](auto& s) { s.signature = "AAAA"; }), path, body,
         malformed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify(c.signature, c.path, c.body), c.refusal) << c.what;
    // None of them used the nonce up.
    EXPECT_EQ(verify(owner.sign(path, body, now, nonce)), std::nullopt);
}

TEST_F(OwnerSignatures, ASignatureUsedBeforeARestartIsRefusedAfterIt) {
    const auto storePath = directory.path() / "host.sqlite3";
    const OwnerKey::Signature used = owner.sign(path, body);
    auto verifyWith = [&](OwnerSignature& signatures, const OwnerKey::Signature& s) {
        return signatures.verify(path, body, s.time, s.nonce, s.signature);
    };
    {
        // This verifier and its store are gone at the end of the block, so the next one can know
        // the used signature only from the database file.
        OwnerSignature before(keyFile, std::make_shared<SqliteAccessStore>(storePath));
        EXPECT_EQ(verifyWith(before, used), std::nullopt);
    }
    OwnerSignature after(keyFile, std::make_shared<SqliteAccessStore>(storePath));
    EXPECT_EQ(verifyWith(after, used), "This owner signature was already used.");
    EXPECT_EQ(verifyWith(after, owner.sign(path, body)), std::nullopt);
}

TEST_F(OwnerSignatures, ReadsTheKeyForEveryRequest) {
    std::filesystem::remove(keyFile);
    EXPECT_EQ(verify(owner.sign(path, body)),
              "The owner has not made a key yet: " + keyFile + " cannot be read.");
    // The newline makes the file 33 bytes long; the verifier refuses it instead of trimming it.
    write(owner.publicKey() + "\n");
    EXPECT_EQ(verify(owner.sign(path, body)),
              "The owner key file " + keyFile + " does not hold a 32-byte Ed25519 key.");
    write(owner.publicKey());
    EXPECT_EQ(verify(owner.sign(path, body)), std::nullopt);

    OwnerSignature none("");
    OwnerKey::Signature signature = owner.sign(path, body);
    EXPECT_EQ(none.verify(path, body, signature.time, signature.nonce, signature.signature),
              "This host has no owner key, so it accepts no owner decision.");
}

}  // namespace
}  // namespace zellori::host
