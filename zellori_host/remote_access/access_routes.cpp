// The remote-access endpoints of zellori-host.
#include "zellori_host/remote_access/access_routes.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "common/base64.h"
#include "common/json_members.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "common/ssh_public_key.h"

namespace zellori::host {
namespace {

using nlohmann::json;

// The parentheses make the id the first capture group, so a handler reads it from matches[1] and
// any group its route adds follows from matches[2]. An id with capitals or of another length
// matches no route here.
constexpr char deviceId[] = "([0-9a-f]{32})";
constexpr std::streamsize keyFileLimit = 16384;

// Refusals and relay outcomes end here as well, so a device gets JSON whatever the status.
void reply(httplib::Response& response, const HostReply& answer) {
    response.status = answer.status;
    response.set_content(compactJSON(answer.body, Slashes::plain), "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& message) {
    reply(response, {status, json{{"error", message}}});
}

// The body as a JSON object; answers 400 and gives nothing otherwise.
std::optional<json> objectBody(const httplib::Request& request, httplib::Response& response) {
    // When this gives nothing the 400 is already in `response`, so a caller just returns and must
    // not answer again.
    std::optional<json> body = parseObject(request.body);
    if (!body)
        refuse(response, 400, "The request body must be a JSON object.");
    return body;
}

// Write and close pass their outcome straight here, and success is an empty object. Poll and read
// have data to return, so they answer ok themselves and come here with the other outcomes.
void answerOutcome(httplib::Response& response, RelayChannels::Outcome outcome) {
    switch (outcome) {
        case RelayChannels::Outcome::ok:
            reply(response, {200, json::object()});
            break;
        case RelayChannels::Outcome::unknownChannel:
            refuse(response, 404, "This device has no open channel with this id.");
            break;
        case RelayChannels::Outcome::ended:
            refuse(response, 403, "Access for this device was revoked.");
            break;
        case RelayChannels::Outcome::stopped:
            refuse(response, 503, "The host is shutting down.");
            break;
        case RelayChannels::Outcome::clientGone:
            refuse(response, 410, "The SSH client of this channel has gone.");
            break;
    }
}

}  // namespace

// Members are built in the order the class declares them: settings_ comes first, and the later
// ones read it because the parameter has been moved from. devices_ and relay_ call each other
// through `this`, so neither may use its callback before construction is done. endDevice runs
// under the devices' lock here and must not ask for the active device.
RemoteAccessRoutes::RemoteAccessRoutes(RemoteAccessSettings settings,
                                       std::function<bool(const httplib::Request&)> mayList)
    : settings_(std::move(settings)),
      mayList_(std::move(mayList)),
      // The relay is told at once when an account's removal ended a device's grant.
      devices_(settings_.enrollmentWindow, settings_.store, {},
               [this](const std::string& id) { relay_.endDevice(id); }),
      ownerSignature_(settings_.ownerKeyFile, settings_.store),
      relay_([this] { return devices_.activeDevice(); }, settings_.holdTime) {}

std::string RemoteAccessRoutes::bearer(const httplib::Request& request) {
    static const std::string scheme = "Bearer ";
    const std::string header = request.get_header_value("Authorization");
    // The scheme must match exactly: "Bearer abc" gives "abc", while "bearer abc" gives an empty
    // token. A header shorter than the scheme compares unequal, so substr never starts past its
    // end.
    return header.compare(0, scheme.size(), scheme) == 0 ? header.substr(scheme.size()) : "";
}

std::optional<AccountRecord> RemoteAccessRoutes::bearerAccount(const httplib::Request& request) {
    const std::string token = bearer(request);
    // Without a token there is nothing to look up, so such a request never reaches the store.
    if (!settings_.store || token.empty())
        return std::nullopt;
    try {
        // The lookup goes by the hex SHA-256 of the token, so the token itself is not handed to
        // the store.
        return settings_.store->accountWithCredential(sha256Hex(token));
    } catch (const AccessStoreError& error) {
        // An account that cannot be read is no account: its requests are refused.
        std::cerr << "zellori-host: the access store failed: " << error.what() << "\n";
        return std::nullopt;
    }
}

// Tries the account credential first, then a device's secret, then mayList_. The result has three
// meanings: a name is that account's list, an empty string is the host's own, and nothing is a
// refusal. Callers must therefore test the optional and not the string.
std::optional<std::string> RemoteAccessRoutes::listScope(const httplib::Request& request) {
    if (std::optional<AccountRecord> account = bearerAccount(request))
        return account->name;
    // A device of an account that may chat reads its account's list, as the host's own
    // owner's devices read the host's.
    std::optional<std::string> device = devices_.chatAccount(bearer(request));
    // An empty name stands for a device of the host's own owner. It does not settle the matter
    // here; mayList_ decides on that request.
    if (device && !device->empty())
        return device;
    if (mayList_(request))
        return std::string();
    return std::nullopt;
}

bool RemoteAccessRoutes::listenRelay(const std::string& ip, std::uint16_t port) {
    return relay_.listen(ip, port);
}

// The file is read anew at each approval, so a replaced key takes effect without a restart. An
// empty result goes with a filled `problem`.
std::string RemoteAccessRoutes::clientKey(std::string& problem) const {
    if (settings_.clientKeyFile.empty()) {
        problem = "This host has no relay client key (--client-key), so it approves no device.";
        return "";
    }
    std::ifstream file(settings_.clientKeyFile);
    std::string text(std::size_t(keyFileLimit), '\0');
    // A file shorter than the limit ends this read in a failed state, which is expected. gcount
    // still tells how much arrived, so a file of 100 bytes cuts the text from 16384 characters to
    // 100; one that did not open leaves it empty.
    file.read(text.data(), keyFileLimit);
    text.resize(std::size_t(file.gcount()));
    std::istringstream words(text);
    std::string type, key;
    // Two words are taken, the type and the Base64, which drops a trailing comment such as a user
    // and host name.
    words >> type >> key;
    if (std::optional<std::string> canonical = canonicalSSHPublicKey(type + " " + key))
        return *canonical;
    problem =
        "The relay client key " + settings_.clientKeyFile + " is not an Ed25519 SSH public key.";
    return "";
}

// The handlers keep `this`, so this object must outlive the server's use of them.
void RemoteAccessRoutes::install(httplib::Server& server) {
    const std::string devicePath = std::string("/mac-access/devices/") + deviceId;

    server.Post("/mac-access/enroll",
                [this](const httplib::Request& request, httplib::Response& response) {
                    if (auto body = objectBody(request, response))
                        reply(response, devices_.enroll(bearer(request), *body));
                });
    server.Get(devicePath + "/status",
               [this](const httplib::Request& request, httplib::Response& response) {
                   reply(response, devices_.status(request.matches[1], bearer(request)));
               });
    server.Post(devicePath + "/activate", [this](const httplib::Request& request,
                                                 httplib::Response& response) {
        if (auto body = objectBody(request, response))
            reply(response, devices_.activate(request.matches[1], bearer(request), *body));
    });
    server.Post(devicePath + "/disable",
                [this](const httplib::Request& request, httplib::Response& response) {
                    auto body = objectBody(request, response);
                    if (!body)
                        return;
                    const std::string id = request.matches[1];
                    HostReply answer = devices_.disable(id, bearer(request), *body);
                    // Channels are ended once the devices have recorded the change, and before the
                    // device is answered. Any other status, such as 503 when the store fails,
                    // leaves the relay as it was.
                    if (answer.status == 200)
                        relay_.endDevice(id);
                    reply(response, answer);
                });

    server.Get("/mac-access/owner/pending",
               [this](const httplib::Request& request, httplib::Response& response) {
                   std::optional<std::string> scope = listScope(request);
                   if (!scope) {
                       refuse(response, 401,
                              "Send this host's bearer token, or an account's chat credential, "
                              "to list devices.");
                       return;
                   }
                   reply(response, {200, devices_.ownerList(*scope)});
               });
    server.Post(std::string("/mac-access/owner/") + deviceId + "/(approve|revoke)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    ownerDecision(request, response);
                });

    server.Get(devicePath + "/channels",
               [this](const httplib::Request& request, httplib::Response& response) {
                   channelRequest(request, response);
               });
    // These routes have three groups, so matches holds four entries with the whole path, against
    // two for the plain channels route. channelRequest tells them apart by that count.
    server.Post(devicePath + "/channels/([0-9a-f]{32})/(read|write|close)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    channelRequest(request, response);
                });
}

// The signature is checked over the body exactly as received, before it is parsed, since JSON
// written out again could differ in its bytes. Nothing is decided until it holds.
void RemoteAccessRoutes::ownerDecision(const httplib::Request& request,
                                       httplib::Response& response) {
    const std::string id = request.matches[1];
    const std::string action = request.matches[2];
    // Rebuilt from the captures, so the signature is checked for this device and this action.
    const std::string path = "/mac-access/owner/" + id + "/" + action;
    const std::string time = request.get_header_value("x-zellori-owner-time");
    const std::string nonce = request.get_header_value("x-zellori-owner-nonce");
    const std::string signature = request.get_header_value("x-zellori-owner-signature");
    // With an account's credential the account's owner decides, with the account's key;
    // otherwise the host's own owner, with the host's.
    const std::optional<AccountRecord> account = bearerAccount(request);
    std::optional<std::string> refusal;
    if (!account) {
        // An account without a key of the right size is refused here and does not fall back on the
        // host's key.
        refusal = ownerSignature_.verify(path, request.body, time, nonce, signature);
    } else if (account->ownerKey.size() != ownerKeyBytes) {
        refusal = "The account " + account->name +
                  " has no owner key; register one with: zellori-host user owner-key " +
                  account->name + " FILE";
    } else {
        refusal = ownerSignature_.verifyWithKey(account->ownerKey, path, request.body, time, nonce,
                                                signature);
    }
    if (refusal) {
        refuse(response, 403, *refusal);
        return;
    }
    auto body = objectBody(request, response);
    if (!body)
        return;
    const std::string scope = account ? account->name : std::string();
    // Revoking comes before the client key is read, so a host without one can still withdraw a
    // grant.
    if (action == "revoke") {
        HostReply answer = devices_.revoke(id, *body, scope);
        if (answer.status == 200)
            relay_.endDevice(id);
        reply(response, answer);
        return;
    }
    std::string problem;
    // Without a key the devices are not asked at all, so the device stays as it was and the owner
    // can approve it later.
    const std::string key = clientKey(problem);
    if (key.empty()) {
        refuse(response, 503, problem);
        return;
    }
    reply(response, devices_.approve(id, *body, key, scope));
}

void RemoteAccessRoutes::channelRequest(const httplib::Request& request,
                                        httplib::Response& response) {
    const std::string device = request.matches[1];
    // Access is checked anew on each request, so a device whose grant has ended is turned away at
    // its next one.
    switch (devices_.relayAccess(device, bearer(request))) {
        case RemoteAccessDevices::Access::unknownDevice:
            refuse(response, 404, "No device is enrolled with this id.");
            return;
        case RemoteAccessDevices::Access::wrongSecret:
            refuse(response, 401, "Send this device's secret as its bearer token.");
            return;
        case RemoteAccessDevices::Access::notActive:
            refuse(response, 403, "This device is not approved for access, or no longer is.");
            return;
        case RemoteAccessDevices::Access::active:
            break;
    }
    if (request.matches.size() < 4) {
        // The access check is already past when the relay is asked, so a grant that ends in
        // between shows in the outcome, as 403.
        RelayChannels::Listing listing = relay_.poll(device);
        if (listing.outcome == RelayChannels::Outcome::ok)
            reply(response, {200, json{{"channels", listing.channels}}});
        else
            answerOutcome(response, listing.outcome);
        return;
    }
    const std::string channel = request.matches[2];
    const std::string action = request.matches[3];
    if (action == "read") {
        // The bytes read are arbitrary and a JSON string must be valid UTF-8, hence the Base64:
        // the bytes 00 FF 10 travel as "AP8Q".
        RelayChannels::Chunk chunk = relay_.read(device, channel);
        if (chunk.outcome == RelayChannels::Outcome::ok)
            reply(response,
                  {200, json{{"data", encodeBase64(chunk.data)}, {"closed", chunk.closed}}});
        else
            answerOutcome(response, chunk.outcome);
    } else if (action == "write") {
        // The body goes to the channel as it came, raw and not as JSON, unlike the data of a read.
        answerOutcome(response, relay_.write(device, channel, request.body));
    } else {
        // The route's pattern admits read, write and close, so what is left here is close.
        answerOutcome(response, relay_.close(device, channel));
    }
}

}  // namespace zellori::host
