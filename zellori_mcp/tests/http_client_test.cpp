// The bounded HTTP client against real loopback servers: cpp-httplib for well-behaved answers, a
// raw socket server for answers that stop short, and the credential file read per request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "testing/loopback_server.h"
#include "testing/temporary_directory.h"
#include "zellori_mcp/client_error.h"
#include "zellori_mcp/http_client.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

const std::string oversize = "HTTP body exceeds 12 MiB";

// The origin has no trailing slash, the form in which the credential tests write it into the file.
// The path is appended as given and may be empty.
Address loopback(int port, const std::string& path) {
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return {origin + path, origin};
}

// The text of what request() throws, and whether it was the client's own ClientError.
struct Failure {
    std::string message;
    bool clientError = false;
};

// The order of the handlers matters: ClientError must be caught first, or the general handler
// could take it and the flag would be lost. A run that throws nothing yields a text that no test
// expects.
Failure failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const ClientError& error) {
        return {error.what(), true};
    } catch (const std::exception& error) {
        return {error.what(), false};
    }
    return {"(no failure)", false};
}

// A TCP socket on 127.0.0.1 with a port of the kernel's choosing, listening or not.
class LoopbackSocket {
public:
    // Bound but not listening, the socket keeps its port taken while connections to it are
    // refused. That gives tests a dead port that no other process can claim meanwhile.
    explicit LoopbackSocket(bool listening)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed port in the address asks the kernel to choose one, and getsockname then reads
        // it back into the same structure. The calls run in this order and stop at the first that
        // fails.
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (listening && ::listen(fd_.get(), 4) != 0) ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open a loopback socket");
        }
        port_ = ntohs(address.sin_port);
    }

    int fd() const { return fd_.get(); }
    int port() const { return port_; }
    // For a listening socket this means that a connection is waiting, even if nobody has accepted
    // it. With 0 milliseconds it only looks and does not wait.
    bool readable(int milliseconds) const {
        pollfd poller{fd_.get(), POLLIN, 0};
        return ::poll(&poller, 1, milliseconds) > 0;
    }

private:
    FileDescriptor fd_;
    int port_ = 0;
};

// Answers each connection with fixed bytes (possibly none) after the request head, then holds
// the connection open until the client closes it. A client that waited for more would run into
// its timeout, so a quick failure proves what the client decided from the bytes sent so far.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string answer)
        : answer_(std::move(answer)), thread_([this] { serve(); }) {}
    // The thread uses the other members, so it must be finished before they are destroyed. The
    // flag has to be set first, or join would wait forever.
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
    }

    int port() const { return listener_.port(); }

private:
    void serve() {
        while (!stopping_) {
            // Waiting in steps of 50 ms lets the loop notice the stop flag soon, where a plain
            // accept could block for good.
            if (!listener_.readable(50)) {
                continue;
            }
            FileDescriptor connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                converse(connection.get());
            }
        }
    }

    // Returns false once the client has closed the connection or the server is stopping.
    bool receive(int connection, std::string& received) {
        while (!stopping_) {
            pollfd poller{connection, POLLIN, 0};
            // A timeout only leads back to the check of the stop flag; it does not count as a
            // closed connection.
            if (::poll(&poller, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            received.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    void converse(int connection) {
        std::string request;
        // The head can arrive in several pieces, so the search runs over all that was received so
        // far. The empty line marks its end.
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!receive(connection, request)) {
                return;
            }
        }
        if (sendAll(connection, answer_)) {
            return;  // the client gave up reading
        }
        // Further bytes are read and dropped. The loop exists to keep the connection open until
        // the client closes it or the server stops.
        while (receive(connection, request)) {
        }
    }

    LoopbackSocket listener_{true};
    std::string answer_;
    std::atomic<bool> stopping_{false};
    // Declared last because members are initialised in this order and the thread starts at once:
    // the socket, the answer and the flag must exist before serve() runs.
    std::thread thread_;
};

// An environment variable unset for the test and restored to its outside value afterwards.
class ScopedVariable {
public:
    explicit ScopedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name_)) {
            saved_ = value;
        }
        ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly while the other is still in use.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        // A variable that was set to an empty text is restored as such; one that was absent is
        // removed again.
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// Runs the HTTP server that the fixture tests talk to. GoogleTest builds a new fixture for each
// test, so every test gets its own server, an empty directory and an unset credential variable. A
// test writes its credential file, points the variable at it and sends requests through echoed().
class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/echo", echo);
        server_.Post("/echo", echo);
        server_.Post("/length", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::to_string(request.body.size()), "text/plain");
        });
        // The target is a working route, so a client that followed the redirect would come back
        // with status 200 and the echo's JSON instead of 302 and "moved".
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/echo");
            response.set_content("moved", "text/plain");
        });
        server_.Get(
            R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
                response.status = std::stoi(request.matches[1]);
                // A 304 answer has no body by the HTTP standard.
                if (response.status != 304) {
                    response.set_content("status " + std::string(request.matches[1]), "text/plain");
                }
            });
        server_.Get("/full", [](const httplib::Request& request, httplib::Response& response) {
            std::string body(HTTPClient::maxBody, 'x');
            // The same body goes out in two ways: with its length announced, or in chunks, where
            // the client has to count for itself.
            if (!request.has_param("chunked")) {
                response.set_content(body, "text/plain");
                return;
            }
            // The body is captured by value because the provider is called after this handler has
            // returned.
            response.set_chunked_content_provider(
                "text/plain", [body](size_t offset, httplib::DataSink& sink) {
                    // The provider is called again with a growing offset until all is sent. Each
                    // call writes at most 1 MiB, so 12 MiB take twelve calls.
                    if (offset == body.size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(body.data() + offset,
                                      std::min<size_t>(1 << 20, body.size() - offset));
                });
        });
        port_ = zellori::testing::serveInBackground(server_, thread_);
    }

    void TearDown() override {
        // The server must stop before the join, because its thread runs until then. The joinable
        // check covers a setup that failed before the thread began.
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // What the echo route saw of the request.
    static void echo(const httplib::Request& request, httplib::Response& response) {
        // A missing header becomes null, so the tests can tell it from one that was sent empty.
        auto header = [&](const char* name) {
            return request.has_header(name) ? json(request.get_header_value(name)) : json();
        };
        json seen = {{"method", request.method},
                     {"accept", header("Accept")},
                     {"contentType", header("Content-Type")},
                     {"authorization", header("Authorization")},
                     {"body", request.body}};
        response.set_content(seen.dump(), "application/json");
    }

    // Sends a POST if there is a body, else a GET, with a new client each time. Exceptions from
    // the client pass through, which the failure tests rely on.
    json echoed(const std::optional<std::string>& body = std::nullopt) {
        HTTPResponse response =
            HTTPClient().request(loopback(port_, "/echo"), body ? "POST" : "GET", body);
        EXPECT_EQ(response.status, 200);
        return json::parse(response.body);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    ScopedVariable authFile_{"ZELLORI_HTTP_AUTH_FILE"};
    testing::TemporaryDirectory directory_;
};

TEST_F(HTTPClientTest, SendsTheAcceptHeaderAndAJSONBodyOnlyWhenGiven) {
    json get = echoed();
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["accept"], "application/vnd.zellori+json");
    EXPECT_TRUE(get["contentType"].is_null());
    EXPECT_TRUE(get["authorization"].is_null());
    EXPECT_EQ(get["body"], "");

    // The slash in the text would reveal a body that was parsed and written again with escapes, as
    // the bytes must arrive unchanged.
    json post = echoed(R"({"note":"a/b"})");
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["accept"], "application/vnd.zellori+json");
    EXPECT_EQ(post["contentType"], "application/json");
    EXPECT_EQ(post["body"], R"({"note":"a/b"})");
}

TEST_F(HTTPClientTest, ReturnsEveryStatusWithItsBodyAndNeverFollowsARedirect) {
    const std::tuple<std::string, long, std::string> cases[] = {
        {"/echo", 200, ""},  // body checked elsewhere
        {"/moved", 302, "moved"}, {"/status/201", 201, "status 201"},
        {"/status/304", 304, ""}, {"/status/500", 500, "status 500"},
    };
    for (const auto& [path, status, body] : cases) {
        HTTPResponse response = HTTPClient().request(loopback(port_, path), "GET");
        EXPECT_EQ(response.status, status) << path;
        // An empty expectation means that the body is not compared.
        if (!body.empty()) {
            EXPECT_EQ(response.body, body) << path;
        }
    }
}

TEST_F(HTTPClientTest, AcceptsBodiesOfExactlyTheLimit) {
    // The limit itself is still allowed, whether the length is announced or counted from chunks.
    for (const std::string path : {"/full", "/full?chunked=1"}) {
        HTTPResponse response = HTTPClient().request(loopback(port_, path), "GET");
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.body.size(), HTTPClient::maxBody) << path;
    }
    // The limit holds for request bodies too. The route answers with the number of bytes it
    // received, which shows that nothing was cut off.
    HTTPResponse post = HTTPClient().request(loopback(port_, "/length"), "POST",
                                             std::string(HTTPClient::maxBody, 'y'));
    EXPECT_EQ(post.body, std::to_string(HTTPClient::maxBody));
}

TEST_F(HTTPClientTest, IgnoresProxySettingsOfTheEnvironment) {
    // Nothing listens on this port, so a request that went through the proxy would be refused and
    // echoed() would throw.
    LoopbackSocket deadProxy(false);
    std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    ScopedVariable http("http_proxy"), all("ALL_PROXY"), none("NO_PROXY");
    http.set(proxy);
    all.set(proxy);
    EXPECT_EQ(echoed()["accept"], "application/vnd.zellori+json");
}

TEST(HTTPClient, RefusesAnOversizeRequestBodyBeforeConnecting) {
    // The socket listens but never accepts. The kernel would still complete a connection and queue
    // it, and the last check would see it.
    LoopbackSocket listener(true);
    Failure result = failure([&] {
        HTTPClient().request(loopback(listener.port(), "/"), "POST",
                             std::string(HTTPClient::maxBody + 1, 'x'));
    });
    EXPECT_EQ(result.message, oversize);
    EXPECT_TRUE(result.clientError);
    EXPECT_FALSE(listener.readable(0)) << "the client connected";
}

TEST(HTTPClient, RefusesAnOversizeResponseAsSoonAsItIsKnown) {
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk has the hexadecimal size 100000, which is 1048576 bytes, so thirteen of them make
    // 13 MiB and cross the 12 MiB limit within the last one.
    for (int i = 0; i < 13; ++i) {
        chunked += "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    }
    const std::pair<std::string, std::string> cases[] = {
        // The announced length alone decides: no body byte ever follows.
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 12582913\r\n\r\n"},
        // 13 MiB of chunks and no last chunk: the end of the body is never seen.
        {"chunked", chunked},
    };
    for (const auto& [name, answer] : cases) {
        // The server holds the connection open after its answer, so the refusal must come from the
        // client's own count and not from the end of the stream.
        ScriptedServer server(answer);
        Failure result =
            failure([&] { HTTPClient().request(loopback(server.port(), "/"), "GET"); });
        EXPECT_EQ(result.message, oversize) << name;
        EXPECT_TRUE(result.clientError) << name;
    }
}

TEST(HTTPClient, ReportsTransportFailuresInCurlsOwnWords) {
    // The port is bound without listening, so the connection is refused at once.
    LoopbackSocket closed(false);
    Failure result = failure([&] { HTTPClient().request(loopback(closed.port(), "/"), "GET"); });
    EXPECT_FALSE(result.clientError);
    // The detailed text names the port; curl's generic text for the code would not.
    EXPECT_NE(result.message.find(std::to_string(closed.port())), std::string::npos)
        << result.message;
}

TEST(HTTPClient, TimesOutWhenTheServerNeverAnswers) {
    // The request is accepted and read, but no byte comes back. The test therefore takes as long
    // as the client's real time limit.
    ScriptedServer silent("");
    Failure result = failure([&] { HTTPClient().request(loopback(silent.port(), "/"), "GET"); });
    EXPECT_EQ(result.message, "HTTP request timed out after 15 seconds");
    EXPECT_TRUE(result.clientError);
}

TEST_F(HTTPClientTest, SendsABearerTokenOnlyToTheCredentialsOrigin) {
    std::string origin = loopback(port_, "").origin;
    // Differs from the server's origin in the port alone, which shows that the port counts. It is
    // only written into the file; no request goes there.
    std::string other = loopback(port_ + 1, "").origin;
    // Each case pairs a configuration with the Authorization header the server should see, where
    // null means no header at all. Both forms occur: a list under "credentials" and a single pair
    // at the top level.
    const std::pair<json, json> cases[] = {
        {{{"credentials",
           {{{"origin", other}, {"token", "one"}}, {{"origin", origin}, {"token", "two"}}}}},
         "Bearer two"},
        {{{"credentials", {{{"origin", other}, {"token", "one"}}}}}, nullptr},
        {{{"credentials", json::array()}}, nullptr},
        {{{"origin", origin}, {"token", "solo"}, {"note", 1}}, "Bearer solo"},
        {{{"origin", other}, {"token", "solo"}}, nullptr},
        // Origins compare as written: no trailing slash, no capitals.
        {{{"origin", origin + "/"}, {"token", "solo"}}, nullptr},
        {{{"origin", "HTTP://127.0.0.1:" + std::to_string(port_)}, {"token", "solo"}}, nullptr},
        // Extra text members of an entry are ignored.
        {{{"credentials", {{{"origin", origin}, {"token", "t"}, {"scope", "all"}}}}}, "Bearer t"},
        // A list that is not all texts is no list form: the top-level pair applies.
        {{{"credentials", {{{"origin", origin}, {"token", 5}}}},
          {"origin", origin},
          {"token", "fallback"}},
         "Bearer fallback"},
    };
    std::filesystem::path file = directory_.path() / "auth.json";
    authFile_.set(file);
    // The variable keeps naming the same path while the content is replaced for each case.
    for (const auto& [configuration, authorization] : cases) {
        writeFileAtomically(file, configuration.dump());
        EXPECT_EQ(echoed()["authorization"], authorization) << configuration.dump();
    }
}

TEST_F(HTTPClientTest, FailsEveryRequestWhileTheCredentialFileIsBroken) {
    const std::string scope = "Invalid or duplicate HTTP credential scope";
    const std::string configuration = "Invalid HTTP client authentication configuration";
    std::string origin = loopback(port_, "").origin;
    std::string other = loopback(port_ + 1, "").origin;
    // Two messages are told apart: one for a bad entry in a list of texts, the other for a file
    // that has neither form. In the first case the duplicates concern an origin the request does
    // not go to, and the request must fail all the same.
    const std::pair<std::string, std::string> cases[] = {
        {json{{"credentials",
               {{{"origin", other}, {"token", "a"}}, {{"origin", other}, {"token", "b"}}}}}
             .dump(),
         scope},
        {json{{"credentials",
               {{{"origin", origin}, {"token", "a"}}, {{"origin", origin}, {"token", "b"}}}}}
             .dump(),
         scope},
        {json{{"credentials", {json::object()}}}.dump(), scope},
        {json{{"credentials", {{{"origin", origin}}}}}.dump(), scope},
        {json{{"credentials", {{{"token", "a"}}}}}.dump(), scope},
        {json{{"credentials", {{{"origin", origin}, {"token", ""}}}}}.dump(), scope},
        {"[]", configuration},
        {R"("text")", configuration},
        {"{}", configuration},
        {json{{"origin", origin}, {"token", ""}}.dump(), configuration},
        {json{{"origin", origin}}.dump(), configuration},
        {json{{"token", "a"}}.dump(), configuration},
        {json{{"origin", origin}, {"token", 7}}.dump(), configuration},
        {json{{"credentials", {{{"origin", 1}, {"token", "a"}}}}}.dump(), configuration},
    };
    std::filesystem::path file = directory_.path() / "auth.json";
    authFile_.set(file);
    for (const auto& [content, message] : cases) {
        writeFileAtomically(file, content);
        // What echoed() would return does not matter here: the client has to throw before there is
        // a response to check.
        Failure result = failure([&] { echoed(); });
        EXPECT_EQ(result.message, message) << content;
        EXPECT_TRUE(result.clientError) << content;
    }
}

TEST_F(HTTPClientTest, PassesOnReadAndParseErrorsWithoutQuotingTheFile) {
    std::filesystem::path file = directory_.path() / "auth.json";
    // The directory is there but the file is not. A path that is set but cannot be read is an
    // error, unlike an unset variable, which means no credentials.
    authFile_.set(directory_.path() / "missing.json");
    Failure missing = failure([&] { echoed(); });
    EXPECT_FALSE(missing.clientError);
    EXPECT_NE(missing.message.find("missing.json"), std::string::npos) << missing.message;

    authFile_.set(file);
    // The text breaks off inside the token. The JSON library's own message can quote the last text
    // it read, which would be the token here, so the checks want the parse error without it.
    writeFileAtomically(file, R"({"origin":"x","token":"hunter2)");
    Failure unparsable = failure([&] { echoed(); });
    EXPECT_FALSE(unparsable.clientError);
    EXPECT_NE(unparsable.message.find("parse error"), std::string::npos) << unparsable.message;
    EXPECT_EQ(unparsable.message.find("hunter2"), std::string::npos) << unparsable.message;
}

TEST_F(HTTPClientTest, ReadsTheCredentialFileForEveryRequest) {
    std::string origin = loopback(port_, "").origin;
    std::filesystem::path file = directory_.path() / "auth.json";
    authFile_.set(file);
    writeFileAtomically(file, json{{"origin", origin}, {"token", "first"}}.dump());
    EXPECT_EQ(echoed()["authorization"], "Bearer first");
    // The same path gets new content between two requests, so a token remembered from the first
    // would show up here.
    writeFileAtomically(file, json{{"origin", origin}, {"token", "second"}}.dump());
    EXPECT_EQ(echoed()["authorization"], "Bearer second");
    // A file that turns bad must fail the next request; the token that worked before is not used
    // in its place.
    writeFileAtomically(file, "[]");
    EXPECT_EQ(failure([&] { echoed(); }).message,
              "Invalid HTTP client authentication configuration");
}

}  // namespace
}  // namespace zellori::mcp
