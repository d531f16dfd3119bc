/*
 * Runs Ed25519 key derivation, signing and verification on raw byte strings, first against fixed
 * vectors kept as hexadecimal and then on freshly generated pairs. Signing is deterministic, so a
 * signature can be compared byte for byte with its vector. The remaining cases spoil a key,
 * message or signature and expect a refusal: false from verification, an empty optional from
 * derivation and signing.
 */
#include <gtest/gtest.h>

#include "common/ed25519.h"
#include "common/hex.h"

namespace zellori {
namespace {

std::string fromHex(std::string_view hex) {
    // Takes two digits at a time, so an odd last digit is dropped, and std::stoi throws on a pair
    // in which it finds no number. "72" becomes one byte, and an empty text stays empty.
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    const char* privateKey;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Vector vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesTheKnownVectors) {
    for (const Vector& vector : vectors) {
        const std::string privateKey = fromHex(vector.privateKey);
        const std::string message = fromHex(vector.message);
        EXPECT_EQ(hexLower(ed25519PublicKey(privateKey).value()), vector.publicKey);
        EXPECT_EQ(hexLower(signEd25519(privateKey, message).value()), vector.signature);
        EXPECT_TRUE(verifyEd25519(fromHex(vector.publicKey), message, fromHex(vector.signature)));
    }
}

TEST(Ed25519, AFreshPairSignsAndOnlyTheExactMessageVerifies) {
    const std::optional<Ed25519KeyPair> pair = generateEd25519KeyPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(ed25519PublicKey(pair->privateKey), pair->publicKey);
    const std::string signature = signEd25519(pair->privateKey, "release 2.0").value();
    EXPECT_TRUE(verifyEd25519(pair->publicKey, "release 2.0", signature));

    std::string flipped = signature;
    // Flipping one bit keeps the signature at 64 bytes, so its length can't be what gets it
    // refused.
    flipped[10] = char(flipped[10] ^ 1);
    const std::optional<Ed25519KeyPair> other = generateEd25519KeyPair();
    ASSERT_TRUE(other);
    struct Case {
        const char* name;
        std::string publicKey;
        std::string message;
        std::string signature;
    };
    // The first three rows keep every size right and change only content; the short ones lack a
    // single byte, 63 of 64 and 31 of 32.
    const Case refused[] = {
        {"other message", pair->publicKey, "release 2.1", signature},
        {"changed signature", pair->publicKey, "release 2.0", flipped},
        {"other key", other->publicKey, "release 2.0", signature},
        {"short signature", pair->publicKey, "release 2.0", signature.substr(0, 63)},
        {"short key", pair->publicKey.substr(0, 31), "release 2.0", signature},
        {"empty", "", "", ""},
    };
    for (const Case& each : refused)
        EXPECT_FALSE(verifyEd25519(each.publicKey, each.message, each.signature)) << each.name;
}

TEST(Ed25519, APrivateKeyOfTheWrongSizeIsRefused) {
    // A private key is 32 bytes, so 31 and 33 are the nearest wrong sizes on either side.
    EXPECT_FALSE(ed25519PublicKey(std::string(31, 'k')));
    EXPECT_FALSE(signEd25519(std::string(33, 'k'), "message"));
}

}  // namespace
}  // namespace zellori
