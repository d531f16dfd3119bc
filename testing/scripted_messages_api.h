// A stand-in for the Messages API that the real Claude command-line tool talks to: an HTTP server
// on 127.0.0.1 in a thread of the test process that answers each message request with the next
// scripted reply, streamed or whole as asked, and records every request it gets.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zellori::testing {

struct MessagesAPIRequest {
    std::string method;
    std::string path;
    std::string body;
};

class ScriptedMessagesAPI {
public:
    // Each reply is the content of one assistant message, a JSON array of blocks ({"type":"text",
    // "text":...} or {"type":"tool_use","name":...,"input":...}). A reply with a tool use stops
    // for the tool; any other ends the turn, as does the text "Done." once the replies run out.
    explicit ScriptedMessagesAPI(std::vector<nlohmann::json> replies);
    ScriptedMessagesAPI(const ScriptedMessagesAPI&) = delete;
    ScriptedMessagesAPI& operator=(const ScriptedMessagesAPI&) = delete;
    ~ScriptedMessagesAPI();

    // What ANTHROPIC_BASE_URL must be.
    std::string origin() const;
    std::vector<MessagesAPIRequest> requests() const;
    // The bodies of the message requests (POST /v1/messages), in order.
    std::vector<nlohmann::json> messageRequests() const;

private:
    void record(const httplib::Request& request);
    void answerMessage(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> replies_;
    size_t answered_ = 0;
    std::vector<MessagesAPIRequest> requests_;
    std::thread thread_;
};

}  // namespace zellori::testing
