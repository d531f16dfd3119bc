// The relay's SSH side: a listener where SSH clients connect, each connection one
// channel of the active device, whose bytes the device fetches and answers through held
// requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"

namespace zellori::host {

class RelayChannels {
public:
    // Names the device a new connection belongs to, or nothing to turn it away.
    using ActiveDevice = std::function<std::optional<std::string>()>;

    // Polls and reads wait at most `holdTime` for something to return.
    RelayChannels(ActiveDevice activeDevice, std::chrono::milliseconds holdTime);
    ~RelayChannels();
    RelayChannels(const RelayChannels&) = delete;
    RelayChannels& operator=(const RelayChannels&) = delete;

    // Listens on `ip` (an IPv4 or IPv6 address) at `port` (0 for any free port) and starts
    // accepting on a thread of its own; false when the address cannot be had.
    bool listen(const std::string& ip, std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Answers every held request, closes every connection and stops accepting.
    void stop();

    enum class Outcome { ok, unknownChannel, ended, stopped, clientGone };

    struct Listing {
        Outcome outcome = Outcome::ok;
        std::vector<std::string> channels;
    };
    // The device's open channels, oldest first and at most `maxListed`, once they differ from
    // the list the device was last given (or the hold time has passed). A running relay client
    // asks again as soon as it has an answer, so a poll that comes later than that is from a
    // client that is starting and knows no channel yet: it is answered at once.
    Listing poll(const std::string& device);

    struct Chunk {
        Outcome outcome = Outcome::ok;
        std::string data;     // at most `chunkLimit` bytes from the SSH client, each given once
        bool closed = false;  // the client has closed and every byte has been given
    };
    // A channel ends, and is never listed again, when the device closes it, when its client's
    // last bytes have been read after the client closed, and when a write finds the client gone.
    // A client that closes once the device has read all its bytes ends its channel too; the
    // device's next read of it, or its close, is still answered as for an open channel, once.
    Chunk read(const std::string& device, const std::string& channel);
    Outcome write(const std::string& device, const std::string& channel, std::string_view bytes);
    Outcome close(const std::string& device, const std::string& channel);

    // The device's grant has ended: its connections are closed, its held requests answered, and
    // no connection is given to it again.
    void endDevice(const std::string& device);

    static constexpr std::size_t maxListed = 8;
    // Connections beyond this are closed at once, so that they cannot pile up buffers.
    static constexpr std::size_t maxChannels = 64;
    // A client's bytes are not read further while this many wait for the device.
    static constexpr std::size_t bufferLimit = 1 << 20;
    static constexpr std::size_t chunkLimit = 65536;

private:
    struct Channel;

    void run();
    void accept();
    void receive(const std::shared_ptr<Channel>& channel, std::vector<char>& scratch);
    void wake();
    // Called with `mutex_` held.
    std::shared_ptr<Channel> find(const std::string& device, const std::string& channel) const;
    std::vector<std::string> listed(const std::string& device) const;
    void forget(const std::shared_ptr<Channel>& channel);
    // Takes the channel from those whose client ended after the device had every byte; true
    // when it was there.
    bool takeUnreportedEnd(const std::string& device, const std::string& channel);

    const ActiveDevice activeDevice_;
    const std::chrono::milliseconds holdTime_;
    FileDescriptor listener_;
    Pipe wake_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Channel>> channels_;  // in the order they connected
    std::set<std::string> ended_;
    // Channels whose client closed when the device already had all its bytes, as (device, id),
    // oldest first and at most `maxChannels`: the device's next read of one is told it closed.
    std::deque<std::pair<std::string, std::string>> unreportedEnds_;
    struct Given {
        std::chrono::steady_clock::time_point answered;
        std::vector<std::string> channels;
    };
    std::map<std::string, Given> lastGiven_;
};

}  // namespace zellori::host
