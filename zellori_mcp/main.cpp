// zellori-mcp: the stdio MCP server with the one tool, zellori.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/json_text.h"
#include "zellori_mcp/browser.h"
#include "zellori_mcp/rpc_line_reader.h"
#include "zellori_mcp/tool_server.h"

namespace {

using namespace zellori;
using namespace zellori::mcp;

void writeMessage(const nlohmann::json& message) {
    // A client that stopped reading is not an error: serving goes on until its input ends.
    writeAll(1, compactJSON(message) + "\n");
}

[[noreturn]] void exitWith(const char* message) {
    std::cerr << message << std::flush;
    std::exit(1);
}

// The URI of the page the page file says was open, if any.
std::optional<std::string> restoredURI(const std::string& pageFile) {
    if (::access(pageFile.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    try {
        nlohmann::json saved = nlohmann::json::parse(readFile(pageFile));
        if (saved.is_object() && saved.contains("uri") && saved["uri"].is_string()) {
            return saved["uri"].get<std::string>();
        }
    } catch (const std::exception& error) {
        std::cerr << "Page restoration failed: " << error.what() << '\n' << std::flush;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    bool fixed = false;
    std::optional<std::string> start;
    std::optional<std::string> pageFile;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--fixed") {
            fixed = true;
        } else if (argument == "--start") {
            if (++i == argc) {
                exitWith("--start requires a URI\n");
            }
            start = argv[i];
        } else if (argument == "--page-file") {
            if (++i == argc) {
                exitWith("--page-file requires a path\n");
            }
            pageFile = argv[i];
        } else {
            exitWith("Usage: zellori-mcp [--fixed] [--start URI] [--page-file PATH]\n");
        }
    }
    // A client that closes its end early must not end the server before its input does.
    std::signal(SIGPIPE, SIG_IGN);

    Browser browser(fixed, pageFile, writeMessage);
    if (!start && pageFile) {
        start = restoredURI(*pageFile);
    }
    if (start) {
        try {
            browser.open(*start, std::nullopt);
        } catch (const std::exception& error) {
            std::cerr << "Startup navigation failed: " << error.what() << '\n' << std::flush;
        }
    }
    if (!browser.page()) {
        browser.savePage();
    }

    ToolServer server(browser, writeMessage);
    RPCLineReader reader;
    for (;;) {
        RPCLineReader::Result result = reader.next();
        if (std::holds_alternative<RPCLineReader::End>(result)) {
            return 0;
        }
        if (std::holds_alternative<RPCLineReader::Oversized>(result)) {
            server.handleOversizedLine();
        } else {
            server.handleLine(std::get<RPCLineReader::Line>(result).bytes);
        }
    }
}
