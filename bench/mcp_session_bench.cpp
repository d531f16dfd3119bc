// Whole-process figures for zellori-mcp: start-up to the initialize reply, the ping round trip,
// resident memory over many tool calls, and what diffs save the model against whole pages in a
// short browsing session on the example site. Prints medians; never fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/long_page_site.h"
#include "common/atomic_file.h"
#include "common/json_text.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace {

using nlohmann::json;
using zellori::testing::builtProgram;
using zellori::testing::ChildOptions;
using zellori::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class Session {
public:
    explicit Session(std::vector<std::string> arguments = {})
        : child_(withProgram(std::move(arguments))) {}

    json request(const std::string& method, const json& params = json::object()) {
        child_.write(
            json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump() +
            "\n");
        for (;;) {
            std::optional<std::string> line = child_.readLine();
            if (!line) {
                std::fprintf(stderr, "zellori-mcp stopped answering\n");
                std::exit(1);
            }
            json message = json::parse(*line);
            if (message.contains("id")) {
                return message;
            }
        }
    }

    // The tool result of one call.
    json call(const json& arguments) {
        return request("tools/call", {{"name", "zellori"}, {"arguments", arguments}})["result"];
    }

    long residentKilobytes() const {
        std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    ChildProcess& child() { return child_; }

private:
    static std::vector<std::string> withProgram(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), builtProgram("zellori-mcp").string());
        return arguments;
    }

    ChildProcess child_;
    int id_ = 0;
};

// The example site on a free loopback port.
class ExampleService {
public:
    ExampleService()
        : portFile_(directory_.path() / "port"),
          child_({builtProgram("zellori-fixture").string(), "0", "--port-file", portFile_.string(),
                  "--state-file", (directory_.path() / "notes.json").string()}) {
        for (int attempt = 0; attempt < 500 && !std::filesystem::exists(portFile_); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        origin_ = "http://127.0.0.1:" + zellori::readFile(portFile_);
        while (!origin_.empty() && (origin_.back() == '\n' || origin_.back() == ' ')) {
            origin_.pop_back();
        }
    }
    const std::string& origin() const { return origin_; }

private:
    zellori::testing::TemporaryDirectory directory_;
    std::filesystem::path portFile_;
    ChildProcess child_;
    std::string origin_;
};

// The same exchange with /bin/cat, which echoes the request at once: what spawning a process and
// passing one line through pipes costs on this machine, measured by the same harness.
double catRoundTrip(ChildProcess& cat) {
    auto start = Clock::now();
    cat.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    cat.readLine();
    return milliseconds(Clock::now() - start);
}

void startup() {
    std::vector<double> ours;
    std::vector<double> cat;
    for (int i = 0; i < 50; ++i) {
        auto start = Clock::now();
        Session session;
        session.request("initialize");
        ours.push_back(milliseconds(Clock::now() - start));
        session.child().closeInput();
        session.child().wait();

        start = Clock::now();
        ChildProcess echo({"/bin/cat"});
        catRoundTrip(echo);
        cat.push_back(milliseconds(Clock::now() - start));
        echo.closeInput();
        echo.wait();
    }
    std::printf(
        "start-up to the initialize reply: median %.2f ms over %zu runs (/bin/cat echoing one "
        "line: %.2f ms, ratio %.2f)\n",
        median(ours), ours.size(), median(cat), median(ours) / median(cat));
}

void pingRoundTrip() {
    Session session;
    ChildProcess echo({"/bin/cat"});
    std::vector<double> ours;
    std::vector<double> cat;
    auto all = Clock::now();
    for (int i = 0; i < 10000; ++i) {
        auto start = Clock::now();
        session.request("ping");
        ours.push_back(milliseconds(Clock::now() - start) * 1000.0);
    }
    double seconds = milliseconds(Clock::now() - all) / 1000.0;
    for (int i = 0; i < 10000; ++i) {
        cat.push_back(catRoundTrip(echo) * 1000.0);
    }
    std::printf(
        "ping round trip: median %.1f us, %.0f requests/s over %zu pings (/bin/cat echo: %.1f us, "
        "ratio %.2f)\n",
        median(ours), static_cast<double>(ours.size()) / seconds, ours.size(), median(cat),
        median(ours) / median(cat));
}

void memoryOverManyCalls(const ExampleService& site) {
    Session session;
    long afterThousand = 0;
    for (int i = 1; i <= 10000; ++i) {
        // Search pages differ by their query, so every delivery is new and diffed.
        json arguments = i % 3 == 0 ? json{{"keys", ":o " + site.origin() + "/"}}
                                    : json{{"keys", ":search q" + std::to_string(i % 997)}};
        if (i % 3 == 1) {
            session.call({{"keys", ":o " + site.origin() + "/"}});
        }
        session.call(arguments);
        if (i == 1000) {
            afterThousand = session.residentKilobytes();
        }
    }
    long afterTenThousand = session.residentKilobytes();
    std::printf(
        "resident memory: %ld KiB after 1,000 tool calls, %ld KiB after 10,000 (ratio %.3f)\n",
        afterThousand, afterTenThousand,
        static_cast<double>(afterTenThousand) / static_cast<double>(afterThousand));
}

// The bytes of the tool results the model receives over `steps` (diffs against recent pages)
// against the bytes of the same pages sent whole, each opened with `full` in a second process;
// and, for comparison, a cache that sends each address whole on its first visit and nothing after.
void contextCost(const char* where, const std::vector<std::string>& steps) {
    zellori::testing::TemporaryDirectory directory;
    std::string pageFile = (directory.path() / "page.json").string();
    Session browsing({"--page-file", pageFile});
    Session whole;
    size_t diffBytes = 0;
    size_t fullBytes = 0;
    size_t firstVisitBytes = 0;
    std::set<std::string> visited;
    for (const std::string& step : steps) {
        json result = browsing.call({{"keys", step}});
        diffBytes += zellori::compactJSON(result["content"], zellori::Slashes::plain).size();
        std::string uri = json::parse(zellori::readFile(pageFile))["uri"];
        json full = whole.call({{"control", "go"}, {"uri", uri}, {"full", true}});
        const size_t pageBytes =
            zellori::compactJSON(full["content"], zellori::Slashes::plain).size();
        fullBytes += pageBytes;
        if (visited.insert(uri).second)
            firstVisitBytes += pageBytes;
    }
    std::printf(
        "context cost over %zu steps on %s: %zu bytes as diffs, %zu bytes as whole pages (ratio "
        "%.3f; each address whole once: %zu bytes, ratio %.3f)\n",
        steps.size(), where, diffBytes, fullBytes,
        static_cast<double>(diffBytes) / static_cast<double>(fullBytes), firstVisitBytes,
        static_cast<double>(firstVisitBytes) / static_cast<double>(fullBytes));
}

void contextCostOnTheExampleSite(const ExampleService& site) {
    contextCost("the example site",
                {":o " + site.origin() + "/", ":search hello world",
                 ":o " + site.origin() + "/notes", ":add_note first note", ":add_note second note",
                 ":search hello there", ":o " + site.origin() + "/", ":search hello world",
                 ":o " + site.origin() + "/notes", ":add_note third note"});
}

// Paging back and forth through a 900-order list, opening orders and changing their status,
// then seeing the change in the list.
void contextCostOnLongPages() {
    zellori::bench::LongPageSite site;
    const std::string orders = site.origin() + "/orders";
    contextCost("long pages (300-line list pages, details, a status form)",
                {":o " + orders, ":page 2", ":page 1", ":o " + orders + "/17",
                 ":set_status shipped", ":o " + orders + "?page=1", ":o " + orders + "/42",
                 ":set_status returned", ":page 1", ":page 3", ":page 2", ":o " + orders + "/650",
                 ":set_status delivered", ":page 3", ":page 1"});
}

// A task on the same site: six orders spread over the three list pages get a new status, each
// change checked in its list page, and the changes looked over again at the end.
void contextCostOfATaskOnLongPages() {
    zellori::bench::LongPageSite site;
    const std::string orders = site.origin() + "/orders";
    std::vector<std::string> steps = {":o " + orders, ":page 2", ":page 3", ":page 1"};
    const std::pair<int, const char*> changes[] = {{17, "shipped"},    {42, "returned"},
                                                   {388, "shipped"},   {455, "cancelled"},
                                                   {650, "delivered"}, {811, "returned"}};
    for (const auto& [order, status] : changes) {
        steps.push_back(":o " + orders + "/" + std::to_string(order));
        steps.push_back(std::string(":set_status ") + status);
        steps.push_back(
            ":page " +
            std::to_string(1 + (order - 1) / zellori::bench::LongPageSite::ordersPerPage));
    }
    for (const char* page : {":page 1", ":page 2", ":page 3"})
        steps.push_back(page);
    contextCost("long pages, a task of six status changes", steps);
}

}  // namespace

int main() {
    startup();
    pingRoundTrip();
    ExampleService site;
    memoryOverManyCalls(site);
    contextCostOnTheExampleSite(site);
    contextCostOnLongPages();
    contextCostOfATaskOnLongPages();
}
