// The other parties of remote access, for tests of the host.
#include "zellori_host/tests/remote_access_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/rand.h>

#include <stdexcept>

#include "common/base64.h"
#include "common/ed25519.h"
#include "common/hex.h"
#include "zellori_host/remote_access/owner_signature.h"

namespace zellori::host::testing {

using nlohmann::json;

// Plays the parties that talk to the host: it makes device identities, signs owner decisions, and
// speaks HTTP and raw TCP to loopback ports. A decision runs from HostClient::decide through
// OwnerKey::sign, which builds its text with the host's own message function, into headers and
// then an ordinary post. HTTP failures come back as a Reply with status 0, whereas failed key
// making, signing, connecting or raw sending throws.
const char clientKeyFileText[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIN7YOEhg9WWnkBd1IQOagFjh4FbxtZt28fCO7octYl0d "
    "relay@client\n";
const char clientKeyFingerprint[] = "SHA256:1sDMwjgStXpQaZCNVh4dKAPJIqyg/fpcPyzpSAek/ts";

// The result has two characters per byte, so randomHex(16) gives 32 digits.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    return hexLower(raw);
}

std::string hostKeyLine(unsigned char fill) {
    // The length 19 is given because the literal starts with a zero byte, which would otherwise
    // end it at once. It counts a 4-byte length of 11, the 11 letters of ssh-ed25519 and a 4-byte
    // length of 32; with the 32 key bytes the blob is 51 bytes, or 68 base64 characters without
    // padding.
    const std::string blob =
        std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, char(fill));
    return "ssh-ed25519 " + encodeBase64(blob);
}

json TestDevice::enrollBody() const {
    return {
        {"hostKey", hostKey}, {"id", id}, {"name", "Studio"}, {"secret", secret}, {"user", "ada"}};
}

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

OwnerKey::OwnerKey() {
    std::optional<Ed25519KeyPair> pair = generateEd25519KeyPair();
    if (!pair)
        throw std::runtime_error("no Ed25519 key");
    pair_ = std::move(*pair);
}

OwnerKey::Signature OwnerKey::sign(const std::string& path, const std::string& body,
                                   std::int64_t time, const std::string& nonce) const {
    // The same text is signed and returned, so the time header matches the signed message exactly.
    const std::string timeText = std::to_string(time);
    const std::optional<std::string> signature =
        signEd25519(pair_.privateKey, OwnerSignature::message(path, timeText, nonce, body));
    if (!signature)
        throw std::runtime_error("cannot sign");
    return {timeText, nonce, encodeBase64(*signature)};
}

OwnerKey::Signature OwnerKey::sign(const std::string& path, const std::string& body) const {
    return sign(path, body, nowMilliseconds(), randomHex(16));
}

httplib::Headers OwnerKey::headers(const Signature& signature) {
    return {{"x-zellori-owner-time", signature.time},
            {"x-zellori-owner-nonce", signature.nonce},
            {"x-zellori-owner-signature", signature.signature}};
}

std::string HostClient::Reply::error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

namespace {

HostClient::Reply replyOf(const httplib::Result& result) {
    HostClient::Reply reply;
    if (!result)
        return reply;
    reply.status = result->status;
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing;
    // error() then returns an empty text, as it is no object.
    reply.body = json::parse(result->body, nullptr, false);
    return reply;
}

httplib::Client clientFor(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    return client;
}

}  // namespace

HostClient::Reply HostClient::get(const std::string& path, const std::string& bearer) const {
    httplib::Client client = clientFor(port_);
    httplib::Headers headers;
    if (!bearer.empty())
        headers.emplace("Authorization", "Bearer " + bearer);
    return replyOf(client.Get(path, headers));
}

HostClient::Reply HostClient::post(const std::string& path, const std::string& body,
                                   const std::string& bearer, httplib::Headers headers,
                                   const std::string& contentType) const {
    httplib::Client client = clientFor(port_);
    if (!bearer.empty())
        headers.emplace("Authorization", "Bearer " + bearer);
    return replyOf(client.Post(path, headers, body, contentType));
}

HostClient::Reply HostClient::post(const std::string& path, const json& body,
                                   const std::string& bearer) const {
    return post(path, body.dump(), bearer);
}

HostClient::Reply HostClient::decide(const OwnerKey& owner, const std::string& device,
                                     const std::string& action, const json& body,
                                     const std::string& bearer) const {
    const std::string path = "/mac-access/owner/" + device + "/" + action;
    // The body is serialized once, so the bytes signed are the bytes posted. Each call also draws
    // a new nonce, so repeating a decision does not replay a signature.
    const std::string bytes = body.dump();
    return post(path, bytes, bearer, OwnerKey::headers(owner.sign(path, bytes)));
}

RawClient::RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the relay port");
}

void RawClient::send(const std::string& bytes) {
    // A true result from sendAll is taken as failure.
    if (sendAll(fd_.get(), bytes))
        throw std::runtime_error("cannot send to the relay");
}

// Closes only the sending direction: the host sees end of file, while receive can still read its
// answer.
void RawClient::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

std::string RawClient::receive(std::size_t count) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        pollfd readable{fd_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 20000) != 1)
            break;
        // The request is capped at what is still missing, so later bytes stay in the socket for
        // the next call. For a count of 70000 the first read takes at most 65536 bytes; had it
        // filled the buffer, the next would take at most 4464.
        ssize_t received =
            ::recv(fd_.get(), buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (received <= 0)
            break;
        bytes.append(buffer, std::size_t(received));
    }
    return bytes;
}

// Waits up to 20 s. If data is still pending, this takes one byte of it and returns false, so read
// the expected bytes with receive first.
bool RawClient::closedByHost() {
    pollfd readable{fd_.get(), POLLIN, 0};
    if (::poll(&readable, 1, 20000) != 1)
        return false;
    char byte;
    return ::recv(fd_.get(), &byte, 1, 0) <= 0;
}

}  // namespace zellori::host::testing
