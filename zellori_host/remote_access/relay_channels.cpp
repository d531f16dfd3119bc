// The relay's SSH side: the listener, its channels, and the held polls and reads.
#include "zellori_host/remote_access/relay_channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "common/hex.h"

namespace zellori::host {
namespace {

// A client that stops taking bytes holds a write request no longer than this.
constexpr timeval sendTimeout{30, 0};

std::optional<std::string> newChannelId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    return hexLower({reinterpret_cast<const char*>(bytes), sizeof bytes});
}

}  // namespace

struct RelayChannels::Channel {
    Channel(FileDescriptor socket, std::string channelId, std::string deviceId)
        : fd(std::move(socket)), id(std::move(channelId)), device(std::move(deviceId)) {}

    // Closed only when nobody uses the channel any more, so that a concurrent send or receive
    // never reaches a reused descriptor; shutdown() ends the connection before that.
    const FileDescriptor fd;
    const std::string id, device;
    // Guarded by the owner's mutex.
    std::string buffer;
    bool endOfFile = false;
    bool forgotten = false;
    // Keeps the bytes of concurrent writes apart.
    std::mutex sending;
};

RelayChannels::RelayChannels(ActiveDevice activeDevice, std::chrono::milliseconds holdTime)
    : activeDevice_(std::move(activeDevice)), holdTime_(holdTime) {}

RelayChannels::~RelayChannels() {
    // The descriptors close only after this, with the members: until the server has stopped, a
    // request may still wake the thread.
    stop();
}

bool RelayChannels::listen(const std::string& ip, std::uint16_t port) {
    sockaddr_storage address{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    socklen_t length = 0;
    if (::inet_pton(AF_INET, ip.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
    } else {
        return false;
    }
    FileDescriptor listener(
        ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return false;
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A queue as long as the system allows: SSH clients arriving together beyond a short one lose
    // their handshakes and wait a second or more to try again.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    try {
        wake_ = makePipe(O_NONBLOCK);
    } catch (const std::system_error&) {
        return false;
    }
    listener_ = std::move(listener);
    port_ = ntohs(address.ss_family == AF_INET6 ? ipv6->sin6_port : ipv4->sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void RelayChannels::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        for (const auto& channel : std::vector(channels_))
            forget(channel);
    }
    changed_.notify_all();
    wake();
    if (thread_.joinable())
        thread_.join();
}

void RelayChannels::wake() {
    if (!wake_.write)
        return;
    const char byte = 1;
    // A full pipe already wakes the thread.
    [[maybe_unused]] auto written = ::write(wake_.write.get(), &byte, 1);
}

void RelayChannels::run() {
    std::vector<char> scratch(chunkLimit);
    std::vector<pollfd> watching;
    std::vector<std::shared_ptr<Channel>> receiving;
    for (;;) {
        watching = {{listener_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        receiving.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // A channel whose buffer is full is left unread until the device takes bytes.
            for (const auto& channel : channels_) {
                if (!channel->endOfFile && channel->buffer.size() < bufferLimit) {
                    watching.push_back({channel->fd.get(), POLLIN, 0});
                    receiving.push_back(channel);
                }
            }
        }
        if (::poll(watching.data(), watching.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::cerr << "zellori-host: the relay stopped watching its connections\n";
            return;
        }
        if (watching[1].revents != 0) {
            char drained[64];
            for (int i = 0; i < 1024 && ::read(wake_.read.get(), drained, sizeof drained) > 0;
                 ++i) {
            }
        }
        if (watching[0].revents & POLLIN)
            accept();
        for (std::size_t i = 0; i < receiving.size(); ++i) {
            if (watching[i + 2].revents != 0)
                receive(receiving[i], scratch);
        }
    }
}

void RelayChannels::accept() {
    FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection)
        return;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // SSH is interactive: what the device wrote goes out at once, not when the client has
    // acknowledged the previous piece.
    const int noDelay = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Asked outside the lock: the devices have a lock of their own.
    std::optional<std::string> device = activeDevice_();
    std::optional<std::string> id = newChannelId();
    {
        std::lock_guard lock(mutex_);
        // A grant that ended since it was looked up takes no connection either.
        if (!stopping_ && device && id && !ended_.count(*device) &&
            channels_.size() < maxChannels) {
            channels_.push_back(std::make_shared<Channel>(std::move(connection), *id, *device));
            changed_.notify_all();
            return;
        }
    }
    // Turned away: the connection closes here.
}

void RelayChannels::receive(const std::shared_ptr<Channel>& channel, std::vector<char>& scratch) {
    std::size_t room;
    {
        std::lock_guard lock(mutex_);
        // Only this thread adds bytes, so the room can only grow until they are added.
        room = std::min(scratch.size(), bufferLimit - channel->buffer.size());
    }
    const ssize_t count = ::recv(channel->fd.get(), scratch.data(), room, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    {
        std::lock_guard lock(mutex_);
        if (count > 0) {
            channel->buffer.append(scratch.data(), std::size_t(count));
        } else {
            // An error ends the client's stream just as its end of file does. A client that has
            // gone and has nothing left to give ends its channel: no bridge may take it up again.
            channel->endOfFile = true;
            if (channel->buffer.empty() && !channel->forgotten) {
                forget(channel);
                // A device reading it still learns that it closed rather than that it is unknown.
                if (unreportedEnds_.size() == maxChannels)
                    unreportedEnds_.pop_front();
                unreportedEnds_.emplace_back(channel->device, channel->id);
            }
        }
    }
    changed_.notify_all();
}

std::shared_ptr<RelayChannels::Channel> RelayChannels::find(const std::string& device,
                                                            const std::string& channel) const {
    for (const auto& candidate : channels_) {
        if (candidate->id == channel && candidate->device == device)
            return candidate;
    }
    return nullptr;
}

std::vector<std::string> RelayChannels::listed(const std::string& device) const {
    std::vector<std::string> ids;
    for (const auto& channel : channels_) {
        if (channel->device == device && ids.size() < maxListed)
            ids.push_back(channel->id);
    }
    return ids;
}

bool RelayChannels::takeUnreportedEnd(const std::string& device, const std::string& channel) {
    const auto found =
        std::find(unreportedEnds_.begin(), unreportedEnds_.end(), std::pair(device, channel));
    if (found == unreportedEnds_.end())
        return false;
    unreportedEnds_.erase(found);
    return true;
}

void RelayChannels::forget(const std::shared_ptr<Channel>& channel) {
    channel->forgotten = true;
    ::shutdown(channel->fd.get(), SHUT_RDWR);
    std::erase(channels_, channel);
}

RelayChannels::Listing RelayChannels::poll(const std::string& device) {
    // Longer than a running client takes to ask again, shorter than the pause before a client
    // that failed starts again.
    constexpr auto restartGap = std::chrono::milliseconds(500);
    std::unique_lock lock(mutex_);
    Given& last = lastGiven_[device];
    // A client that starts is answered at once, even with no channel: that answer is how it
    // learns that it is connected.
    const bool starting = std::chrono::steady_clock::now() - last.answered > restartGap;
    if (starting)
        last.channels.clear();
    std::vector<std::string>& given = last.channels;
    if (!starting) {
        changed_.wait_for(lock, holdTime_, [&] {
            return stopping_ || ended_.count(device) || listed(device) != given;
        });
    }
    if (stopping_)
        return {Outcome::stopped, {}};
    if (ended_.count(device))
        return {Outcome::ended, {}};
    std::vector<std::string> now = listed(device);
    // A client that waited for a free place is listed one poll after the place was freed: by
    // then the device has had the reply to its close of the channel that held the place, so it
    // never sees the new channel while it still counts the old one among its eight.
    const auto in = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (std::any_of(given.begin(), given.end(), [&](const auto& id) { return !in(now, id); }))
        std::erase_if(now, [&](const auto& id) { return !in(given, id); });
    given = now;
    last.answered = std::chrono::steady_clock::now();
    return {Outcome::ok, given};
}

RelayChannels::Chunk RelayChannels::read(const std::string& device, const std::string& channel) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Channel> found = find(device, channel);
    if (!found) {
        if (!stopping_ && !ended_.count(device) && takeUnreportedEnd(device, channel))
            return {Outcome::ok, "", true};
        return {stopping_              ? Outcome::stopped
                : ended_.count(device) ? Outcome::ended
                                       : Outcome::unknownChannel,
                "", false};
    }
    changed_.wait_for(lock, holdTime_, [&] {
        return stopping_ || found->forgotten || !found->buffer.empty() || found->endOfFile;
    });
    if (stopping_)
        return {Outcome::stopped, "", false};
    if (ended_.count(device))
        return {Outcome::ended, "", false};
    // Closed by the device meanwhile: nothing more will come.
    if (found->forgotten)
        return {Outcome::ok, "", true};
    const std::size_t taken = std::min(chunkLimit, found->buffer.size());
    Chunk chunk{Outcome::ok, found->buffer.substr(0, taken), false};
    found->buffer.erase(0, taken);
    chunk.closed = found->endOfFile && found->buffer.empty();
    // The client's last bytes are given: the channel ends, as when the device closes it.
    if (chunk.closed)
        forget(found);
    lock.unlock();
    if (chunk.closed)
        changed_.notify_all();
    if (taken > 0)
        wake();  // the connection may have been left unread while its buffer was full
    return chunk;
}

RelayChannels::Outcome RelayChannels::write(const std::string& device, const std::string& channel,
                                            std::string_view bytes) {
    std::shared_ptr<Channel> found;
    {
        std::lock_guard lock(mutex_);
        found = find(device, channel);
        if (!found) {
            return stopping_              ? Outcome::stopped
                   : ended_.count(device) ? Outcome::ended
                                          : Outcome::unknownChannel;
        }
    }
    {
        std::lock_guard sending(found->sending);
        // Bounded by the bytes given and by the socket's send timeout.
        if (!sendAll(found->fd.get(), bytes))
            return Outcome::ok;
    }
    // A client that takes no more bytes has gone: its channel ends.
    {
        std::lock_guard lock(mutex_);
        if (!found->forgotten)
            forget(found);
    }
    changed_.notify_all();
    wake();
    return Outcome::clientGone;
}

RelayChannels::Outcome RelayChannels::close(const std::string& device, const std::string& channel) {
    {
        std::lock_guard lock(mutex_);
        std::shared_ptr<Channel> found = find(device, channel);
        if (!found) {
            if (!stopping_ && !ended_.count(device) && takeUnreportedEnd(device, channel))
                return Outcome::ok;
            return stopping_              ? Outcome::stopped
                   : ended_.count(device) ? Outcome::ended
                                          : Outcome::unknownChannel;
        }
        forget(found);
    }
    changed_.notify_all();
    wake();
    return Outcome::ok;
}

void RelayChannels::endDevice(const std::string& device) {
    {
        std::lock_guard lock(mutex_);
        ended_.insert(device);
        for (const auto& channel : std::vector(channels_)) {
            if (channel->device == device)
                forget(channel);
        }
    }
    changed_.notify_all();
    wake();
}

}  // namespace zellori::host
