// The chat host under load: many chat turns streaming at once from the scripted Claude stand-in
// while a device holds relay channels open, sent straight to zellori-host and through nginx
// terminating TLS in front of the same host, the two taking turns round by round in one run.
// Prints the failed turns, the turn rate, the latencies to the first record and to the end
// (median, 90th and 99th percentile) with nginx's ratio to the host alone, a keystroke's time
// through a held relay channel meanwhile, and the host's memory, threads and open files across
// the rounds.
//
// Usage: bench_host_load [TURNS] [CHANNELS] [ROUNDS] [HOST]
//   default 20 5 2 and the build's zellori-host; the full load is 200 50 3. HOST names another
//   build of zellori-host to put under the same load (the stand-ins are still this build's).
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <netinet/in.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "testing/tls_proxy.h"
#include "zellori_host/tests/remote_access_fixture.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace host = zellori::host::testing;

// The upper bounds that `argument` holds the command line to; a larger value is refused, not cut
// down.
constexpr int maximumTurns = 1000;
constexpr int maximumChannels = 64;  // the host closes relay connections beyond this at once
constexpr int maximumRounds = 10;
// Every turn ends within this or counts as failed; connecting has the same bound.
constexpr long turnTimeoutMilliseconds = 120'000;
// The scripted reply: an init line, four texts and a result, let out this many seconds apart.
constexpr const char* lineGap = "0.3";
// By that count the reply has six lines with a pause after each: at 0.3 s, about 1.5 s pass
// between the first and the last line, however fast the host is. Latencies to the end of a stream
// contain this floor, which draws their ratio towards 1.
constexpr const char* scenario =
    R"({"steps":[{"say":"Opening the page."},{"say":"The page lists three orders."},)"
    R"({"say":"The second one is late."},{"say":"Shall I write to the shop?"}]})";

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Nearest rank: the smallest value with at least `fraction` of the values at or below it.
double percentile(std::vector<double> values, double fraction) {
    // A round without one successful turn has no latencies, and its rows then show 0.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Five values at 0.5 give 2.5, rounded up to rank 3, which is index 2. The rank is at least 1,
    // so a fraction of 0 gives the smallest value, and it is capped at the number of values below.
    const auto rank = std::size_t(std::max(1.0, std::ceil(fraction * double(values.size()))));
    return values[std::min(rank, values.size()) - 1];
}

// One of the two ways to the host that are compared: where to connect and which certificate
// authority to accept.
struct Where {
    std::string name;
    std::string origin;  // scheme://host:port
    fs::path caFile;     // empty for plain HTTP
};

// One turn's stream as the app reads it: records are lines, blank lines are the host's probes.
struct Turn {
    // curl keeps a pointer to these bytes and makes no copy, so the turn has to outlive its
    // transfer and stay where it is.
    std::string body;
    // Owned by the turn and freed by hand at the end of runRound, after the handle that uses it.
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;
    // The start of the whole round, the same for all its turns, so waiting behind the others
    // counts as latency.
    Clock::time_point start;
    // Bytes received after the last line break: the beginning of a record whose rest has not come
    // yet.
    std::string pending;
    // Milliseconds since `start`; unset until a line that is not blank arrives.
    std::optional<double> firstRecord;
    // Milliseconds since `start`; set when curl reports the transfer as finished, with or without
    // an error.
    std::optional<double> end;
    // The stream said that it is complete. A connection that just ends without this counts as a
    // failure.
    bool done = false;
    // Why the turn failed; empty as long as nothing is wrong. It is also the key under which
    // failures are counted.
    std::string problem;
};

// curl's write callback. The chunks it gets follow the network and not the records, so they are
// gathered in `pending` and taken out line by line: `{"type":"do` stays there until `ne"}` and a
// line break complete it.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    Turn& turn = *static_cast<Turn*>(user);
    turn.pending.append(data, size * count);
    for (std::size_t end; (end = turn.pending.find('\n')) != std::string::npos;) {
        const std::string line = turn.pending.substr(0, end);
        turn.pending.erase(0, end + 1);
        if (line.empty())
            continue;
        // The first line that is not blank sets the time, whatever its type.
        if (!turn.firstRecord)
            turn.firstRecord = milliseconds(Clock::now() - turn.start);
        // Without exceptions: a line that is not JSON gives a discarded value, which is no object,
        // so its type stays empty and the line itself becomes the problem below.
        const json record = json::parse(line, nullptr, false);
        const std::string type = record.is_object() ? record.value("type", "") : "";
        // The types named here belong to a good reply. Any other line is kept as the turn's
        // problem, the first one alone and cut to 200 characters.
        if (type == "done")
            turn.done = true;
        else if (type != "provider" && type != "page" && type != "heartbeat" &&
                 turn.problem.empty())
            turn.problem = line.substr(0, 200);
    }
    // curl takes any other number as a failed write and ends the transfer.
    return size * count;
}

// The outcome of one round. The latencies hold the successful turns alone, so a turn that fails
// quickly does not make the host look fast.
struct Round {
    int failed = 0;
    double seconds = 0;
    std::vector<double> firstRecord, end, connected;
    // How many turns failed for the same reason, by its text.
    std::map<std::string, int> problems;
};

// The turn's number fills the last group up to 12 digits, so turn 7 ends in 000000000007. That
// makes 36 characters, which fit the buffer with the closing zero. The numbers start at 0 in each
// round, so later rounds and both sides post to the same threads.
std::string threadId(int turn) {
    char text[40];
    std::snprintf(text, sizeof text, "6b1f0e2a-93c4-4d7e-8a55-%012d", turn);
    return text;
}

// `count` turns posted at once, each on a connection of its own, read to their ends on this
// thread.
Round runRound(const Where& where, const std::string& token, int count) {
    CURLM* multi = curl_multi_init();
    // Made at its full size and not grown afterwards: curl holds pointers to the turns and to the
    // bodies inside them, which a reallocation would leave dangling.
    std::vector<Turn> turns(static_cast<std::size_t>(count));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        Turn& turn = turns[std::size_t(i)];
        turn.body = json{{"engine", "claude"}, {"threadId", threadId(i)}, {"text", "hello"}}.dump();
        // curl_slist_append copies the text, so the temporary string with the token may go at the
        // end of the line.
        turn.headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
        turn.headers = curl_slist_append(turn.headers, "Content-Type: application/json");
        turn.easy = curl_easy_init();
        curl_easy_setopt(turn.easy, CURLOPT_URL, (where.origin + "/chat/turn").c_str());
        // HTTP/1.1 cannot carry several turns at once on one connection, so each of them needs its
        // own.
        curl_easy_setopt(turn.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(turn.easy, CURLOPT_HTTPHEADER, turn.headers);
        curl_easy_setopt(turn.easy, CURLOPT_POSTFIELDS, turn.body.c_str());
        curl_easy_setopt(turn.easy, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(turn.easy, CURLOPT_WRITEDATA, &turn);
        // The way back from a finished handle to its turn, used where the messages are read below.
        curl_easy_setopt(turn.easy, CURLOPT_PRIVATE, &turn);
        // Keeps curl from using signals for its timeouts, which matters here because the relay
        // threads run beside this one.
        curl_easy_setopt(turn.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(turn.easy, CURLOPT_CONNECTTIMEOUT_MS, turnTimeoutMilliseconds);
        curl_easy_setopt(turn.easy, CURLOPT_TIMEOUT_MS, turnTimeoutMilliseconds);
        // The connection is closed after its turn and not kept for another.
        curl_easy_setopt(turn.easy, CURLOPT_FORBID_REUSE, 1L);
        if (!where.caFile.empty())
            curl_easy_setopt(turn.easy, CURLOPT_CAINFO, where.caFile.c_str());
        // The common start and not the moment this handle was added, so the time to set up the
        // handles before it is included.
        turn.start = start;
        curl_multi_add_handle(multi, turn.easy);
    }
    // Ten seconds beyond curl's own limit for a turn, 130 s in all: normally curl ends a stuck
    // turn first and reports a timeout, and this bound is the backstop for the loop.
    const Clock::time_point deadline =
        start + std::chrono::milliseconds(turnTimeoutMilliseconds) + 10s;
    int running = count;
    while (running > 0 && Clock::now() < deadline) {
        // Does what can be done without blocking for all transfers, the first call starting them,
        // and sets `running` to the number still under way.
        curl_multi_perform(multi, &running);
        int queued = 0;
        // Emptied after each step, also after the last one, so that a turn which finishes as
        // `running` falls to 0 still gets its end time.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            char* privateData = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
            Turn* turn = reinterpret_cast<Turn*>(privateData);
            turn->end = milliseconds(Clock::now() - turn->start);
            // An error of the transfer replaces a problem noted from the stream.
            if (message->data.result != CURLE_OK)
                turn->problem = curl_easy_strerror(message->data.result);
        }
        // Sleeps until there is something to do on a connection, at most 200 ms, so the deadline
        // is looked at again even when nothing arrives.
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    Round round;
    // From the common start until the last turn ended, so the slowest turn decides the turn rate
    // of the round.
    round.seconds = milliseconds(Clock::now() - start) / 1000;
    for (Turn& turn : turns) {
        long status = 0;
        curl_easy_getinfo(turn.easy, CURLINFO_RESPONSE_CODE, &status);
        // Microseconds until the TCP connection stood, without the TLS handshake; on the proxied
        // side this is the connection to nginx.
        curl_off_t connected = 0;
        curl_easy_getinfo(turn.easy, CURLINFO_CONNECT_TIME_T, &connected);
        // A turn without an end gets the round's time as its reason, unless it has one already.
        // For an ended turn, a status other than 200 replaces the reason found so far. Status 0
        // means that no answer came, and there curl's own error says more.
        if (!turn.end && turn.problem.empty())
            turn.problem = "no end within the round's time";
        else if (turn.end && status != 200 && status != 0)
            turn.problem = "status " + std::to_string(status);
        // A stream that ended normally with status 200 still fails if its closing record is
        // missing.
        if (turn.problem.empty() && !turn.done)
            turn.problem = "no done record";
        // With no problem left the turn has an end, since one without it was given a problem
        // above; reading `*turn.end` relies on that.
        if (turn.problem.empty()) {
            round.firstRecord.push_back(turn.firstRecord.value_or(*turn.end));
            round.end.push_back(*turn.end);
            round.connected.push_back(double(connected) / 1000);
        } else {
            ++round.failed;
            ++round.problems[turn.problem];
        }
        // The handle leaves the multi handle before it is cleaned up, and its headers are freed
        // after it, as it points to them. The multi handle goes last.
        curl_multi_remove_handle(multi, turn.easy);
        curl_easy_cleanup(turn.easy);
        curl_slist_free_all(turn.headers);
    }
    curl_multi_cleanup(multi);
    return round;
}

// The host's resources at one moment. Taken before the load and after each round, these show
// whether memory, threads or open files keep growing.
struct ProcessState {
    long rssKiB = 0, hwmKiB = 0, threads = 0, files = 0;
};

// Reads the kernel's view of the process under /proc. A value whose line is not there stays 0; a
// process that has gone makes the listing of its files throw.
ProcessState processState(pid_t pid) {
    ProcessState state;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Takes the number after `name` if the line starts with it. std::stol skips the blanks and
        // stops at the unit, so `VmRSS:   51200 kB` gives 51200.
        auto field = [&](const char* name, long& value) {
            if (line.rfind(name, 0) == 0)
                value = std::stol(line.substr(std::string(name).size()));
        };
        // VmRSS is the memory resident now, VmHWM its peak since the process started, so the
        // second does not fall again after a round.
        field("VmRSS:", state.rssKiB);
        field("VmHWM:", state.hwmKiB);
        field("Threads:", state.threads);
    }
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++state.files;
    return state;
}

// The real host with remote access on, in `root`, answering turns through the real client
// script with the scripted Claude stand-in paced as a streaming reply.
struct LoadedHost {
    // Writes the files that the command line names, starts the host and returns once both ports
    // are known, so that a finished object can be connected to.
    LoadedHost(const fs::path& program, const fs::path& root, const std::string& token,
               const host::OwnerKey& owner) {
        // The folder of this build even if `program` is another one: the scripted Claude and the
        // client script come from here in both cases.
        const fs::path bin = zellori::testing::builtProgram("zellori-host").parent_path();
        std::ofstream(root / "token") << token << "\n";
        std::ofstream(root / "owner.key", std::ios::binary) << owner.publicKey();
        std::ofstream(root / "client.pub") << host::clientKeyFileText;
        std::ofstream(root / "scenario.json") << scenario;
        // Nobody writes to it: a read from it waits out its timeout, without a process to sleep.
        if (::mkfifo((root / "pace").c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the pacing pipe");
        zellori::testing::writeExecutable(root / "paced-claude",
                                          "#!/bin/bash\n"
                                          "exec 3<>'" +
                                              (root / "pace").string() + "'\n'" +
                                              (bin / "scripted-claude").string() +
                                              "' \"$@\" 3<&- | while IFS= read -r line; do\n"
                                              "  printf '%s\\n' \"$line\"\n"
                                              "  read -r -t " +
                                              lineGap +
                                              " -u 3 _ || true\n"
                                              "done\n");
        zellori::testing::ChildOptions options;
        options.environment["CLAUDE"] = (root / "paced-claude").string();
        options.environment["ZELLORI_SCRIPTED_CLAUDE_SCENARIO"] = (root / "scenario.json").string();
        options.environment["ZELLORI_DEMO"] = std::nullopt;
        // Started here and not as a member initializer, because the files above have to exist
        // first. A relay request with nothing to deliver is held for 2000 ms, which sets the
        // longest waits of the poller and the probe below.
        process.emplace(
            std::vector<std::string>{program.string(), "--port-file", (root / "port").string(),
                                     "--relay-port-file", (root / "relay-port").string(),
                                     "--token-file", (root / "token").string(), "--owner-key",
                                     (root / "owner.key").string(), "--client-key",
                                     (root / "client.pub").string(), "--client-dir",
                                     (bin / "../libexec/zellori/client").string(), "--data-dir",
                                     (root / "data").string(), "--relay-hold-ms", "2000"},
            options);
        // Up to 2400 looks 25 ms apart, so one minute. Both port files have to hold something, as
        // the host may write one before the other.
        for (int i = 0; i < 2400 && (zellori::testing::readText(root / "port").empty() ||
                                     zellori::testing::readText(root / "relay-port").empty());
             ++i)
            std::this_thread::sleep_for(25ms);
        const std::string portText = zellori::testing::readText(root / "port");
        const std::string relayText = zellori::testing::readText(root / "relay-port");
        if (portText.empty() || relayText.empty())
            throw std::runtime_error("the host did not start: " + process->standardError());
        port = std::stoi(portText);
        relayPort = std::stoi(relayText);
    }
    // Waits after the signal, so the host has ended before the folder with its files is removed.
    ~LoadedHost() {
        ::kill(process->pid(), SIGTERM);
        process->wait();
    }

    std::optional<zellori::testing::ChildProcess> process;
    int port = 0;
    int relayPort = 0;
};

// Enrolls `device`, has the owner approve it without chat, and activates it.
void grant(const host::HostClient& client, const host::OwnerKey& owner,
           const host::TestDevice& device) {
    // The answer to the enrolment holds the matching code, which the owner's decision has to
    // repeat. The approval names version 1 and the activation version 2, so the steps depend on
    // this order.
    const json pending = client.post("/mac-access/enroll", device.enrollBody(), device.secret).body;
    const auto approved = client.decide(
        owner, device.id, "approve",
        {{"allowChat", false}, {"expectedVersion", 1}, {"matchingCode", pending["matchingCode"]}});
    const auto activated =
        client.post("/mac-access/devices/" + device.id + "/activate",
                    json{{"expectedVersion", 2}, {"hostKey", device.hostKey}}, device.secret);
    // Looked at after both steps, so that the message can carry the errors of either.
    if (approved.status != 200 || activated.status != 200)
        throw std::runtime_error("the device was not granted: " + approved.error() +
                                 activated.error());
}

// Connects to a port on this machine as an SSH client would at the relay. The caller owns the
// connection and holds the channel open by keeping the descriptor.
zellori::FileDescriptor connectTo(int port) {
    // Closed on exec, so a program started later does not inherit the socket and keep the
    // connection open behind this process.
    zellori::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the relay port");
    return fd;
}

// The connection is still open: nothing to read, no end of file, no error.
bool stillOpen(const zellori::FileDescriptor& fd) {
    // Asks without waiting; no event at all means open and quiet.
    pollfd readable{fd.get(), POLLIN, 0};
    if (::poll(&readable, 1, 0) == 0)
        return true;
    char byte;
    // An event can be data, an end or an error. Peeking leaves a byte in place and returns 1 for
    // data, 0 after the other side closed and -1 on an error, so data still unread counts as open.
    return ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The device's relay side: it asks for its channel list again as soon as it has an answer.
class ChannelPoller {
public:
    // The thread gets its own copy of the device but uses the counters through `this`, so the
    // object must not move or go before the thread ends.
    ChannelPoller(int port, const host::TestDevice& device)
        : thread_([this, port, device] {
              const host::HostClient client(port);
              const std::string path = "/mac-access/devices/" + device.id + "/channels";
              // Each poll is held at most the host's hold time (2 s): the bound is hours.
              for (int i = 0; i < 100'000 && !stop_; ++i) {
                  const auto listed = client.get(path, device.secret);
                  // Counts all answers, the failed ones included.
                  ++polls_;
                  if (listed.status != 200) {
                      ++failed_;
                      // A refusal comes back at once and not after the hold time, so without this
                      // pause a failing host would be flooded with polls.
                      std::this_thread::sleep_for(100ms);
                  }
              }
          }) {}
    // The request under way is not broken off, so this can take up to one hold time.
    ~ChannelPoller() {
        stop_ = true;
        thread_.join();
    }
    int polls() const { return polls_; }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> polls_ = 0, failed_ = 0;
    // Declared last because members are initialized in this order: the thread starts at once and
    // uses the flag and the counters above it.
    std::thread thread_;
};

// Keystrokes through a held relay channel while the turns run: a byte sent by the SSH client
// until the device's read returns it, the path of every keystroke of a remote session.
class RelayProbe {
public:
    // `fd` is the SSH client's end and `channel` the device's name for the same connection. The
    // descriptor is borrowed, and the caller keeps it open until `stop` has returned.
    RelayProbe(int port, const host::TestDevice& device, const std::string& channel, int fd)
        : thread_([this, port, device, channel, fd] {
              const host::HostClient client(port);
              const std::string path =
                  "/mac-access/devices/" + device.id + "/channels/" + channel + "/read";
              for (int i = 0; i < 1000 && !stop_; ++i) {
                  const Clock::time_point sent = Clock::now();
                  // With MSG_NOSIGNAL a closed connection is an error here and not a SIGPIPE that
                  // ends the bench. No further keystroke could get through, so the probe ends with
                  // one failure.
                  if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
                      ++failed_;
                      return;
                  }
                  // A read with nothing for it comes back empty after the hold time.
                  bool received = false;
                  // With a hold of 2 s, 60 empty reads make about two minutes before the keystroke
                  // counts as lost. A status other than 200 gives it up at once.
                  for (int attempt = 0; attempt < 60 && !received && !stop_; ++attempt) {
                      const auto read = client.post(path, std::string("{}"), device.secret);
                      if (read.status != 200)
                          break;
                      received = !read.body.value("data", "").empty();
                  }
                  // The time runs from before the send and includes reads that came back empty. A
                  // keystroke cut short by `stop` is neither timed nor counted as failed.
                  if (received)
                      times_.push_back(milliseconds(Clock::now() - sent));
                  else if (!stop_)
                      ++failed_;
                  // A pause between keystrokes, so that the probe measures the load of the turns
                  // and adds little of its own.
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    // Waits for the keystroke under way, at most one hold time.
    std::vector<double> stop() {
        stop_ = true;
        // `times_` has no lock: the thread writes it and it is read after this join. The call is
        // also needed before the probe is destroyed, as destroying a std::thread that was not
        // joined ends the program.
        thread_.join();
        return times_;
    }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int> failed_ = 0;
    std::vector<double> times_;
    // Last for the same reason as in ChannelPoller: it runs as soon as it is initialized.
    std::thread thread_;
};

// The sum of one side's rounds. The single latencies are kept and not the rounds' medians, so that
// the percentiles at the end are taken over all turns.
struct Totals {
    int turns = 0, failed = 0;
    double seconds = 0;
    std::vector<double> firstRecord, end, connected, keystrokes;
    int keystrokesFailed = 0;
    std::map<std::string, int> problems;

    // `count` is the number of turns posted, which the round itself does not hold.
    void add(const Round& round, int count) {
        turns += count;
        failed += round.failed;
        seconds += round.seconds;
        firstRecord.insert(firstRecord.end(), round.firstRecord.begin(), round.firstRecord.end());
        end.insert(end.end(), round.end.begin(), round.end.end());
        connected.insert(connected.end(), round.connected.begin(), round.connected.end());
        for (const auto& [problem, times] : round.problems)
            problems[problem] += times;
    }
    // Successful turns over the summed time of the rounds: 40 turns with 2 failed in 10 s give 3.8
    // per second.
    double rate() const { return seconds > 0 ? double(turns - failed) / seconds : 0; }
};

// Three lines for one measure, each with the nginx side as a multiple of the host alone: 600 ms
// and 660 ms give 1.10x. With nothing measured on the direct side the ratio is printed as 0.
void printRow(const char* what, const std::vector<double>& direct,
              const std::vector<double>& proxied) {
    for (auto [label, fraction] : {std::pair{"median", 0.5}, {"p90", 0.9}, {"p99", 0.99}}) {
        const double a = percentile(direct, fraction), b = percentile(proxied, fraction);
        std::printf("  %-22s %-6s %10.1f ms %10.1f ms %8.2fx\n", what, label, a, b,
                    a > 0 ? b / a : 0);
    }
}

void printState(const char* when, const ProcessState& state) {
    std::printf("  %-28s VmRSS %7.1f MiB  VmHWM %7.1f MiB  threads %4ld  open files %4ld\n", when,
                double(state.rssKiB) / 1024, double(state.hwmKiB) / 1024, state.threads,
                state.files);
}

// The count at `index`, or `fallback` if the command line is shorter. Text that is no number reads
// as 0 and is refused with the other values out of range.
int argument(int argc, char** argv, int index, int fallback, int maximum) {
    const int value = argc > index ? std::atoi(argv[index]) : fallback;
    if (value < 1 || value > maximum)
        throw std::invalid_argument("each count must be between 1 and " + std::to_string(maximum));
    return value;
}

// Sets up the host, a granted device, the held channels and the proxy, runs the rounds and prints
// the tables. Returns 0 if nothing failed and 1 otherwise; what cannot be set up is thrown to
// main.
int run(int argc, char** argv) {
    const int turns = argument(argc, argv, 1, 20, maximumTurns);
    const int channelCount = argument(argc, argv, 2, 5, maximumChannels);
    const int rounds = argument(argc, argv, 3, 2, maximumRounds);
    const fs::path program =
        argc > 4 ? fs::path(argv[4]) : zellori::testing::builtProgram("zellori-host");
    // Asked before the host is started, because without the proxy there is nothing to compare
    // with.
    if (const std::string reason = zellori::testing::TlsProxy::unavailableReason(); !reason.empty())
        throw std::runtime_error(reason);

    // Declared before the host, so it is destroyed after it and the host's files last as long as
    // the host.
    zellori::testing::TemporaryDirectory folder;
    const std::string token = host::randomHex(32);
    const host::OwnerKey owner;
    LoadedHost loaded(program, folder.path(), token, owner);
    const pid_t pid = loaded.process->pid();
    const host::HostClient client(loaded.port);
    const host::TestDevice device;
    // Before the channel list is asked for, as the requests for it are made in the name of this
    // device.
    grant(client, owner, device);
    std::vector<zellori::FileDescriptor> channels;
    for (int i = 0; i < channelCount; ++i)
        channels.push_back(connectTo(loaded.relayPort));
    // A starting device is answered at once, possibly before the host has taken a connection.
    std::string firstChannel;
    // Each empty answer leads to another request, up to 200 of them, until a channel is listed.
    for (int i = 0; i < 200 && firstChannel.empty(); ++i) {
        const json listed =
            client.get("/mac-access/devices/" + device.id + "/channels", device.secret).body;
        if (listed.is_object() && !listed.value("channels", json::array()).empty())
            firstChannel = listed["channels"][0];
    }
    if (firstChannel.empty())
        throw std::runtime_error("the device is given no relay channel");
    // Starts once a channel is known and runs until this function returns. It is declared after
    // the host and so ends first, without polling a host that is already gone.
    ChannelPoller poller(loaded.port, device);

    zellori::testing::TlsProxy proxy("127.0.0.1", std::uint16_t(loaded.port));
    const Where direct{"direct", "http://127.0.0.1:" + std::to_string(loaded.port), {}};
    const Where proxied{"nginx", proxy.origin().toString().toStdString(), proxy.caFile()};

    std::printf("%d concurrent streaming turns per round, %d relay channels held, %d rounds each\n",
                turns, channelCount, rounds);
    std::printf("the host alone (%s) and through nginx with TLS (%s), taking turns\n\n",
                direct.origin.c_str(), proxied.origin.c_str());
    std::vector<std::pair<std::string, ProcessState>> states{{"before", processState(pid)}};
    // Index 0 is the host alone, index 1 the way through nginx.
    Totals totals[2];
    for (int round = 1; round <= rounds; ++round) {
        // Both sides run within each round, so a slow drift of the machine or of the host's state
        // falls on both and not on the one that ran later.
        for (int side = 0; side < 2; ++side) {
            const Where& where = side == 0 ? direct : proxied;
            // A new probe for each side of a round, so its keystrokes belong to that side's turns.
            // It writes to the first connection and reads `firstChannel`, so these two must be the
            // ends of one channel.
            RelayProbe probe(loaded.port, device, firstChannel, channels.front().get());
            const Round result = runRound(where, token, turns);
            // Stopped before its failures are read below, so that the count is final.
            const std::vector<double> keystrokes = probe.stop();
            totals[side].add(result, turns);
            totals[side].keystrokes.insert(totals[side].keystrokes.end(), keystrokes.begin(),
                                           keystrokes.end());
            totals[side].keystrokesFailed += probe.failed();
            const ProcessState state = processState(pid);
            std::printf(
                "round %d %-6s  failed %3d  %6.1f turns/s  first record %7.1f ms  end %7.1f ms"
                "  (medians)  VmRSS %6.1f MiB\n",
                round, where.name.c_str(), result.failed,
                result.seconds > 0 ? double(turns - result.failed) / result.seconds : 0,
                percentile(result.firstRecord, 0.5), percentile(result.end, 0.5),
                double(state.rssKiB) / 1024);
            // Shows each line as the round ends, even when the output goes to a file or a pipe.
            std::fflush(stdout);
        }
        states.emplace_back(round == 1 ? "after round 1" : "after round " + std::to_string(round),
                            processState(pid));
    }

    // Counted after all rounds: a channel that the host dropped under load shows up here as
    // missing.
    int open = 0;
    for (const zellori::FileDescriptor& channel : channels)
        open += stillOpen(channel) ? 1 : 0;

    std::printf("\n%-31s %13s %13s %9s\n", "", "host alone", "nginx+TLS", "ratio");
    std::printf("  %-29s %13d %13d\n", "turns", totals[0].turns, totals[1].turns);
    std::printf("  %-29s %13d %13d\n", "failed", totals[0].failed, totals[1].failed);
    std::printf("  %-29s %10.1f /s %10.1f /s %8.2fx\n", "turns completed per second",
                totals[0].rate(), totals[1].rate(),
                totals[0].rate() > 0 ? totals[1].rate() / totals[0].rate() : 0);
    printRow("TCP connected", totals[0].connected, totals[1].connected);
    printRow("first record", totals[0].firstRecord, totals[1].firstRecord);
    printRow("end of the stream", totals[0].end, totals[1].end);
    // The device reaches the host directly in both halves: this is the relay beside the turns.
    printRow("relay keystroke", totals[0].keystrokes, totals[1].keystrokes);
    for (int side = 0; side < 2; ++side) {
        for (const auto& [problem, times] : totals[side].problems)
            std::printf("  %s failure x%d: %s\n", side == 0 ? "direct" : "nginx", times,
                        problem.c_str());
    }
    std::printf(
        "\nrelay: %d of %d channels still open after the run; the device's channel list"
        " answered %d polls, %d failed; keystrokes during the rounds %zu and %zu, %d failed\n",
        open, channelCount, poller.polls(), poller.failed(), totals[0].keystrokes.size(),
        totals[1].keystrokes.size(), totals[0].keystrokesFailed + totals[1].keystrokesFailed);
    std::printf("\n%s (pid %d):\n", program.c_str(), int(pid));
    for (const auto& [when, state] : states)
        printState(when.c_str(), state);
    // Adds up the failures of all kinds: turns on both sides, channels lost, polls refused and
    // keystrokes that did not arrive. A single one makes the exit status 1, while slow times alone
    // do not.
    const int problems = totals[0].failed + totals[1].failed + (channelCount - open) +
                         poller.failed() + totals[0].keystrokesFailed + totals[1].keystrokesFailed;
    return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Before `run`, because curl's global setup should be done while there are no other threads
    // using it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Stays 1 if `run` throws, so a setup that failed is reported like a failed run.
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_host_load: %s\n", error.what());
    }
    // By now `run` has returned or thrown, so its threads are joined and its handles are gone.
    curl_global_cleanup();
    return status;
}
