// The HTTP/1.1 server over real loopback sockets: request limits, refusals, timeouts, and the
// exact shape of every answer.
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "zellori_fixture/tests/running_fixture.h"

namespace zellori::fixture::testing {
namespace {

// A GET of "/" whose head, final "\r\n\r\n" included, is exactly `size` bytes.
std::string headOfSize(size_t size) {
    std::string start = "GET / HTTP/1.1\r\nX-Padding: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string errorBody(std::string_view text) {
    return "{\"error\":\"" + std::string(text) + "\"}";
}

TEST(FixtureHTTPServer, RefusedRequestsGet400WithTheirReason) {
    RunningFixture fixture;
    struct Case {
        std::string request;
        std::string error;
        bool halfClose = false;
    };
    const std::string contentLength = "POST /notes HTTP/1.1\r\nContent-Length: ";
    const std::vector<Case> cases = {
        {std::string("GET / HTTP/1.1\r\n") + std::string(65537 - 16, 'x'), "headers too large"},
        {headOfSize(65537), "invalid headers"},
        {"GET /\xff HTTP/1.1\r\n\r\n", "invalid headers"},
        {"GET / HTTP/1.1\r\nX: \xed\xa0\x80\r\n\r\n", "invalid headers"},  // a surrogate
        {"GET  / HTTP/1.1\r\n\r\n", "invalid request line"},
        {"GET / HTTP/1.0\r\n\r\n", "invalid request line"},
        {"GET / HTTP/1.1 \r\n\r\n", "invalid request line"},
        {"GET * HTTP/1.1\r\n\r\n", "invalid request line"},
        {"GET /\r\n\r\n", "invalid request line"},
        {"\r\n\r\n", "invalid request line"},
        {"GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", "invalid header"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "transfer encoding is unsupported"},
        {"GET / HTTP/1.1\r\ntransfer-ENCODING:\r\n\r\n", "transfer encoding is unsupported"},
        {contentLength + "+5\r\n\r\n{}", "invalid content length"},
        {contentLength + "12582913\r\n\r\n", "invalid content length"},
        {contentLength + "99999999999999999999999\r\n\r\n", "invalid content length"},
        {contentLength + "\r\n\r\n", "invalid content length"},
        {contentLength + "-1\r\n\r\n", "invalid content length"},
        {contentLength + "1 2\r\n\r\n", "invalid content length"},
        {contentLength + "0x1\r\n\r\n", "invalid content length"},
        {contentLength + "2\r\nContent-Length: 2\r\n\r\n{}", "invalid content length"},
        // The largest announced body passes the head; the peer then gives up.
        {contentLength + "12582912\r\n\r\n", "incomplete request", true},
        {contentLength + "10\r\n\r\nhello", "incomplete request", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "incomplete request", true},
        {"", "incomplete request", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        HTTPResponse response = parseResponse(fixture.exchange(c.request, c.halfClose));
        EXPECT_EQ(response.status, 400);
        EXPECT_TRUE(response.head.starts_with("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        EXPECT_EQ(response.body, errorBody(c.error));
    }
}

TEST(FixtureHTTPServer, AnswersHaveTheExactHeadAndOneAnswerPerConnection) {
    RunningFixture fixture;
    EXPECT_EQ(fixture.exchange("GET /missing HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
              "21\r\nConnection: close\r\n\r\n{\"error\":\"not found\"}");

    // Two requests in one write: only the first is answered, then the connection closes
    // (parseResponse refuses anything after the first body).
    HTTPResponse first = parseResponse(
        fixture.exchange("GET /search?q=one HTTP/1.1\r\n\r\nGET /search?q=two HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("one appears"), std::string::npos);

    // The head may be exactly the limit, and every request line read is logged.
    HTTPResponse largest = parseResponse(fixture.exchange(headOfSize(65536)));
    EXPECT_EQ(largest.status, 200) << largest.body;
    EXPECT_EQ(largest.header("Content-Type"), "application/vnd.zellori+json");
    EXPECT_EQ(largest.header("Connection"), "close");
    parseResponse(fixture.exchange("DELETE /logged HTTP/1.1\r\nbroken\r\n\r\n"));
    EXPECT_TRUE(fixture.process().waitForStandardError(
        "\nGET /missing\nGET /search?q=one\nGET /\nDELETE /logged\n"))
        << fixture.process().standardError();
}

TEST(FixtureHTTPServer, ControlBytesInTheRequestLineAreRefusedUnlogged) {
    RunningFixture fixture;
    // A control byte in each place of the request line: logged as sent, one would write a log
    // line of the client's choosing, or an escape sequence for the terminal of whoever reads it.
    const std::vector<std::string> requestLines = {
        "GET /a\n/forged-by-a-line-feed HTTP/1.1",
        "GET /a\r/forged-by-a-carriage-return HTTP/1.1",
        "GET /a\r\n/forged-by-a-line-end HTTP/1.1",
        "\nGET /forged-in-the-method HTTP/1.1",
        std::string("GET /a\0forged-after-a-null HTTP/1.1", 35),
        "GET /\x1b[2Jforged-by-an-escape HTTP/1.1",
        "GET /a\tforged-by-a-tab HTTP/1.1",
        "G\x7f /forged-by-a-delete HTTP/1.1",
        "GET /forged-before-the-version HTTP/1.1\x0b",
    };
    for (const std::string& line : requestLines) {
        SCOPED_TRACE(line);
        HTTPResponse response = parseResponse(fixture.exchange(line + "\r\n\r\n"));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, errorBody("invalid request line"));
    }

    // A percent-encoded line feed is served and logged as the three characters it is sent as.
    // The log holds the line the service wrote and that request, nothing forged.
    EXPECT_EQ(fixture.get("/search?q=after%0Aforged").status, 200);
    ASSERT_TRUE(fixture.process().waitForStandardError("GET /search?q=after%0Aforged\n"));
    EXPECT_EQ(fixture.process().standardError(),
              "fixture listening on " + fixture.origin() + "\nGET /search?q=after%0Aforged\n");
}

TEST(FixtureHTTPServer, ConnectionsOverTheLimitGet503AndTheLimitFreesAsTheyClose) {
    RunningFixture fixture;
    const size_t limit = 16;
    // Connections that send nothing hold their places (for 15 seconds, far longer than this
    // test takes); the service accepts them in the order they were made.
    std::vector<FileDescriptor> idle;
    for (size_t i = 0; i < limit; ++i) {
        idle.push_back(connectToLoopback(fixture.port()));
    }

    FileDescriptor over = connectToLoopback(fixture.port());
    HTTPResponse refused = parseResponse(readUntilClosed(over.get()));
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_EQ(refused.body, errorBody("too many connections"));

    // One of them gives up and is answered; its place serves the next client.
    ASSERT_EQ(::shutdown(idle.back().get(), SHUT_WR), 0);
    EXPECT_EQ(parseResponse(readUntilClosed(idle.back().get())).status, 400);
    idle.pop_back();
    EXPECT_EQ(fixture.get("/search?q=freed").status, 200);
}

TEST(FixtureHTTPServer, BodyArrivingInPiecesIsReadToContentLengthOnly) {
    RunningFixture fixture;
    FileDescriptor socket = connectToLoopback(fixture.port());
    std::string body = "{\"text\":\"in pieces\"}";
    ASSERT_FALSE(sendAll(socket.get(), "POST /notes HTTP/1.1\r\nContent-"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(sendAll(
        socket.get(), "Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(sendAll(socket.get(), body.substr(5) + "ignored"));
    HTTPResponse response = parseResponse(readUntilClosed(socket.get()));
    socket.reset();
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(fixture.get("/notes").json()["markdown"], "# Notes\n\n- in pieces");
}

TEST(FixtureHTTPServer, StalledRequestsGet408AfterFifteenSecondsWithoutBlockingOthers) {
    RunningFixture fixture;
    auto stall = [&](std::string start) {
        return std::async(std::launch::async, [&fixture, start] {
            FileDescriptor socket = connectToLoopback(fixture.port());
            if (std::error_code error = sendAll(socket.get(), start)) {
                throw std::system_error(error, "send");
            }
            return readUntilClosed(socket.get());
        });
    };
    std::vector<std::future<std::string>> stalled;
    stalled.push_back(stall(""));
    stalled.push_back(stall("GET / HT"));
    stalled.push_back(stall("POST /notes HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello"));

    // While they wait, other clients are served.
    EXPECT_EQ(fixture.get("/search?q=abc").status, 200);

    for (auto& answer : stalled) {
        HTTPResponse response = parseResponse(answer.get());
        EXPECT_EQ(response.status, 408);
        EXPECT_TRUE(response.head.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
        EXPECT_EQ(response.body, errorBody("request timed out"));
    }
}

}  // namespace
}  // namespace zellori::fixture::testing
