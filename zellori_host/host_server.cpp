// The HTTP side of zellori-host.
#include "zellori_host/host_server.h"

#include <sys/socket.h>

#include <QMetaObject>
#include <nlohmann/json.hpp>

#include "Zellori/core/voice/recording_limit.h"
#include "common/json_members.h"
#include "common/json_text.h"
#include "common/same_secret.h"
#include "zellori_host/chat/chat_turns.h"
#include "zellori_host/chat/voice_transcriber.h"
#include "zellori_host/connection_pool.h"
#include "zellori_host/request_screen.h"
#include "zellori_host/tls_identity.h"

namespace zellori::host {
namespace {

using nlohmann::json;

// While a turn is quiet, a blank line (which readers skip) goes out this often, so that a client
// that went away is noticed within two of them and its turn stopped.
constexpr std::chrono::milliseconds probeInterval{250};

void replyError(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(compactJSON({{"error", message}}, Slashes::plain), "application/json");
}

std::optional<TurnRequest> readTurnRequest(const std::string& body, std::string& problem) {
    std::optional<json> object = parseObject(body);
    if (!object) {
        problem = "The turn request must be a JSON object.";
        return std::nullopt;
    }
    auto text = [&](const char* key) -> std::optional<QString> {
        std::optional<std::string> value = stringMember(*object, key);
        if (!value)
            return std::nullopt;
        return QString::fromStdString(*value);
    };
    TurnRequest request;
    auto engine = text("engine");
    auto kind = engine ? engineKindFromRawValue(*engine) : std::nullopt;
    auto threadId = text("threadId");
    auto prompt = text("text");
    if (!kind) {
        problem = "The turn request needs \"engine\": \"claude\" or \"codex\".";
        return std::nullopt;
    }
    request.engine = *kind;
    request.threadId = threadId ? QUuid::fromString(*threadId) : QUuid();
    if (request.threadId.isNull()) {
        problem = "The turn request needs \"threadId\", a UUID.";
        return std::nullopt;
    }
    if (!prompt) {
        problem = "The turn request needs \"text\", a string.";
        return std::nullopt;
    }
    request.text = *prompt;
    if (object->contains("reasoningEffort")) {
        request.reasoningEffort = text("reasoningEffort");
        if (!request.reasoningEffort) {
            problem = "\"reasoningEffort\" must be a string.";
            return std::nullopt;
        }
    }
    return request;
}

}  // namespace

HostServer::HostServer(ChatTurns& turns, std::string token,
                       std::chrono::milliseconds heartbeatInterval,
                       RemoteAccessSettings remoteAccess, const TlsIdentity* tls)
    : turns_(turns),
      token_(std::move(token)),
      heartbeatInterval_(heartbeatInterval),
      remoteAccess_(std::move(remoteAccess),
                    [this](const httplib::Request& request) { return authorized(request); }),
      tls_(tls != nullptr) {
    if (tls) {
        server_ = std::make_unique<httplib::SSLServer>(
            [tls](SSL_CTX& context) { return tls->install(context); });
        if (!server_->is_valid())
            throw std::runtime_error("OpenSSL cannot set up TLS with the certificate and key");
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Every streaming turn holds a thread for as long as it runs, and relay polls and reads are
    // held open too (eight channels with a read and a write each, the poll and the closes): 200
    // turns at once beside a device's relay need about 220. The same number caps the
    // connections held at once; the rest wait in the listen queue.
    server_->new_task_queue = [] { return new ConnectionPool(connectionThreads); };
    // The listener is kept so that its queue can be lengthened once bound (the library listens
    // with a queue of 5, and a burst of connections beyond that lost its handshakes: they waited
    // a second or more, or were reset). Only SO_REUSEADDR: the library's SO_REUSEPORT would let
    // another process of the same user bind the same port and take part of its connections.
    server_->set_socket_options([this](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listener_ = socket;
    });
    // A sender that goes quiet this long loses its connection and its thread.
    server_->set_read_timeout(std::chrono::seconds(5));
    server_->set_payload_max_length(maximumRecordingBytes);
    server_->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            std::optional<Refusal> refusal = screenRequest(request, address_);
            if (!refusal)
                return httplib::Server::HandlerResponse::Unhandled;
            replyError(response, refusal->status, refusal->message);
            // The body, if one was announced, is left unread: the connection ends with the answer.
            response.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
    server_->Post("/chat/turn",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      handleTurn(request, response);
                  });
    server_->Post("/chat/transcribe",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      handleTranscribe(request, response);
                  });
    remoteAccess_.install(*server_);
    // Small replies go out at once instead of waiting for the client to acknowledge the head.
    server_->set_tcp_nodelay(true);
    server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            replyError(response, response.status, "Not found.");
    });
}

bool HostServer::bind(const ListenAddress& address) {
    address_ = address;
    if (address.port == 0) {
        const int bound = server_->bind_to_any_port(address.ip);
        if (bound <= 0)
            return false;
        address_.port = static_cast<std::uint16_t>(bound);
    } else if (!server_->bind_to_port(address.ip, address.port)) {
        return false;
    }
    return ::listen(listener_, SOMAXCONN) == 0;
}

std::string HostServer::url() const {
    return (tls_ ? "https://" : "http://") + address_.authority() + "/";
}

bool HostServer::bindRelay(const ListenAddress& address) {
    return remoteAccess_.listenRelay(address.ip, address.port);
}

void HostServer::serve() {
    server_->listen_after_bind();
}

void HostServer::stop() {
    remoteAccess_.stop();
    server_->stop();
}

bool HostServer::authorized(const httplib::Request& request) {
    return sameSecret(request.get_header_value("Authorization"), "Bearer " + token_) ||
           remoteAccess_.chatAllowed(RemoteAccessRoutes::bearer(request));
}

bool HostServer::chatAuthorized(const httplib::Request& request) {
    return authorized(request) || remoteAccess_.bearerAccount(request).has_value();
}

void HostServer::handleTranscribe(const httplib::Request& request, httplib::Response& response) {
    if (!chatAuthorized(request)) {
        replyError(response, 401, "This chat host needs its bearer token.");
        return;
    }
    // The app never sends more (larger bodies are refused before they are read); a larger body
    // is not a recording of this system.
    if (request.body.empty() || request.body.size() > maximumRecordingBytes) {
        replyError(response, 413, "The recording is empty or too large.");
        return;
    }
    auto result = transcribeSpeech(request.body);
    if (auto* failure = std::get_if<TranscriptionFailure>(&result)) {
        replyError(response, failure->status, failure->message);
        return;
    }
    response.set_content(compactJSON({{"text", std::get<std::string>(result)}}, Slashes::plain),
                         "application/json");
}

void HostServer::handleTurn(const httplib::Request& request, httplib::Response& response) {
    if (!chatAuthorized(request)) {
        replyError(response, 401, "This chat host needs its bearer token.");
        return;
    }
    std::string problem;
    std::optional<TurnRequest> turn = readTurnRequest(request.body, problem);
    if (!turn) {
        replyError(response, 400, problem);
        return;
    }
    std::shared_ptr<RecordQueue> records;
    QMetaObject::invokeMethod(
        &turns_, [&] { records = turns_.startTurn(*turn); }, Qt::BlockingQueuedConnection);
    if (!records) {
        replyError(response, 409, "A turn of this chat is still running.");
        return;
    }

    auto lastWrite =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [this, records, lastWrite](std::size_t, httplib::DataSink& sink) {
            if (auto record = records->pop(probeInterval)) {
                *record += '\n';
                *lastWrite = std::chrono::steady_clock::now();
                return sink.write(record->data(), record->size());
            }
            if (records->finished()) {
                sink.done();
                return true;
            }
            if (std::chrono::steady_clock::now() - *lastWrite >= heartbeatInterval_) {
                *lastWrite = std::chrono::steady_clock::now();
                static const std::string heartbeat = "{\"type\":\"heartbeat\"}\n";
                return sink.write(heartbeat.data(), heartbeat.size());
            }
            return sink.write("\n", 1);
        },
        [this, records](bool success) {
            if (success)
                return;
            QMetaObject::invokeMethod(
                &turns_, [this, records] { turns_.abandon(records); }, Qt::QueuedConnection);
        });
}

}  // namespace zellori::host
