// The scripted Messages API: the events of a streamed message, in the order the real API sends
// them, and errors in its shape.
#include "testing/scripted_messages_api.h"

#include <utility>

#include "testing/loopback_server.h"

namespace zellori::testing {
namespace {

using nlohmann::json;

// Shared by the routes and by the filter in messageRequests(), so the two cannot drift apart.
const std::string messagesPath = "/v1/messages";

json errorBody(const std::string& type, const std::string& message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// The content blocks with an identifier for each tool use.
json identifiedContent(const json& content, size_t replyIndex) {
    json blocks = content;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].value("type", "") == "tool_use") {
            // The identifier is built from the reply's and the block's position: the block at
            // index 1 of reply 2 becomes "toolu_scripted_2_1". No two blocks of one server share
            // an identifier, and one given in the script is replaced.
            blocks[i]["id"] =
                "toolu_scripted_" + std::to_string(replyIndex) + "_" + std::to_string(i);
        }
    }
    return blocks;
}

// A single tool use anywhere in the content is enough for "tool_use". Content without one, an
// empty array included, gives "end_turn".
std::string stopReason(const json& content) {
    for (const json& block : content) {
        if (block.value("type", "") == "tool_use") {
            return "tool_use";
        }
    }
    return "end_turn";
}

// The message as the whole answer, or as a stream begins it: no content, no stop reason yet.
json message(const std::string& model, const json& content, const json& stopReason,
             size_t replyIndex) {
    return {{"id", "msg_scripted_" + std::to_string(replyIndex)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", content},
            {"stop_reason", stopReason},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
}

std::string event(const std::string& name, const json& data) {
    // The blank line ends a server-sent event. dump() without indentation escapes line breaks
    // inside strings, so the data always fits on its one line.
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// The whole stream at once: the tool reads events as they come, however they are cut.
std::string eventStream(const std::string& model, const json& content, size_t replyIndex) {
    std::string stream =
        event("message_start", {{"type", "message_start"},
                                {"message", message(model, json::array(), nullptr, replyIndex)}});
    // Each block becomes a start, one delta and a stop, all with the same index, and a block is
    // closed before the next one opens.
    for (size_t i = 0; i < content.size(); ++i) {
        const json& block = content[i];
        // The start event carries the block with its payload emptied, and the delta then brings
        // the whole payload. {"type":"text","text":"Hi"} starts with the text "" and gets "Hi" in
        // its delta.
        json start = block;
        json delta;
        // Every block needs a "type". One that is not a tool use is sent as text and so needs a
        // "text" as well.
        if (block["type"] == "tool_use") {
            start["input"] = json::object();
            // The input travels as a string holding JSON, not as an object, so it is dumped here
            // and escaped again when the event itself is dumped.
            delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
        } else {
            start["text"] = "";
            delta = {{"type", "text_delta"}, {"text", block["text"]}};
        }
        stream += event("content_block_start",
                        {{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
        stream += event("content_block_delta",
                        {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
        stream += event("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
    }
    // The stop reason can only come here: message_start went out with a null one, before any
    // content.
    stream += event("message_delta",
                    {{"type", "message_delta"},
                     {"delta", {{"stop_reason", stopReason(content)}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", 1}}}});
    stream += event("message_stop", {{"type", "message_stop"}});
    return stream;
}

}  // namespace

ScriptedMessagesAPI::ScriptedMessagesAPI(std::vector<json> replies) : replies_(std::move(replies)) {
    // Each handler records its request: only they see the body, read after routing.
    server_.Post(messagesPath,
                 [this](const httplib::Request& request, httplib::Response& response) {
                     record(request);
                     answerMessage(request, response);
                 });
    server_.Post(messagesPath + "/count_tokens",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     // Token counting is recorded like any request but takes no scripted reply, so
                     // it does not shift the answers to the messages.
                     record(request);
                     response.set_content(json{{"input_tokens", 1}}.dump(), "application/json");
                 });
    server_.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
        // Called for every error answer: those of the handlers above already have their body.
        if (!response.body.empty()) {
            // This is the 400 of answerMessage(), whose request its handler has already recorded.
            // Going on would record it twice and replace its body.
            return;
        }
        record(request);
        response.set_content(
            errorBody("not_found_error", "not scripted: " + request.method + " " + request.path)
                .dump(),
            "application/json");
    });
    // Serving begins last, when all handlers are in place, because requests may arrive on other
    // threads from here on.
    port_ = serveInBackground(server_, thread_);
}

ScriptedMessagesAPI::~ScriptedMessagesAPI() {
    // stop() makes the serving thread return, and without it join() would wait forever. The join
    // must happen before the members that the handlers use are destroyed.
    server_.stop();
    thread_.join();
}

std::string ScriptedMessagesAPI::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<MessagesAPIRequest> ScriptedMessagesAPI::requests() const {
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // recording.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<json> ScriptedMessagesAPI::messageRequests() const {
    std::vector<json> bodies;
    for (const MessagesAPIRequest& request : requests()) {
        if (request.method == "POST" && request.path == messagesPath) {
            // Parsing does not throw. A body that is not JSON gives a discarded value, which stays
            // in the list so that positions still match the requests.
            bodies.push_back(json::parse(request.body, nullptr, false));
        }
    }
    return bodies;
}

void ScriptedMessagesAPI::record(const httplib::Request& request) {
    // Handlers run on the server's threads and may overlap, so the list is changed only under the
    // lock.
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.body});
}

void ScriptedMessagesAPI::answerMessage(const httplib::Request& request,
                                        httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    // A body that failed to parse is not an object either, so it ends here. The check comes before
    // a reply is taken, so a bad request does not use one up.
    if (!body.is_object() || !body.contains("model")) {
        response.status = 400;
        response.set_content(errorBody("invalid_request_error", "not a message request").dump(),
                             "application/json");
        return;
    }
    size_t index;
    json content;
    {
        std::lock_guard lock(mutex_);
        // Index and reply are taken under one lock, so simultaneous requests get different
        // replies. With two scripted replies, the third request gets index 2 and the text "Done.".
        index = answered_++;
        content = index < replies_.size() ? replies_[index]
                                          : json::array({{{"type", "text"}, {"text", "Done."}}});
    }
    content = identifiedContent(content, index);
    // The model's name is echoed back; a value that is not a string is answered with an empty name
    // instead of an exception.
    std::string model = body["model"].is_string() ? body["model"].get<std::string>() : "";
    // A request without "stream" is answered whole.
    if (body.value("stream", false)) {
        response.set_content(eventStream(model, content, index), "text/event-stream");
    } else {
        response.set_content(message(model, content, stopReason(content), index).dump(),
                             "application/json");
    }
}

}  // namespace zellori::testing
