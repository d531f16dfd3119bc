/*
 * Exercises descriptor ownership, pipes and complete writes on real kernel objects: /dev/null,
 * pipes and Unix socket pairs. Ownership is checked from outside, by asking the kernel whether a
 * number is still open. The large transfers send patterned bytes between threads and close the
 * writing end afterwards, because the reading side goes on until end of file. One test counts
 * signals in a global that its handler raises.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/file_descriptor.h"

namespace zellori {
namespace {

bool isOpen(int fd) {
    // F_GETFD changes nothing and fails on a number that isn't open. Success says only that the
    // number is in use, not that it still means the same file.
    return ::fcntl(fd, F_GETFD) != -1;
}

FileDescriptor openNull() {
    FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Throwing here means that a caller gets an open descriptor and can use its number without a
    // check.
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "open /dev/null");
    }
    return fd;
}

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The pattern repeats every 251 bytes, a prime, so a block of a power-of-two size that is
        // lost, doubled or swapped shows up as a difference. Byte 9, for example, is 279 % 251 =
        // 28.
        bytes[i] = static_cast<char>(i * 31 % 251);
    }
    return bytes;
}

std::string readUntilEnd(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error other than EINTR ends the loop just as end of file does, so a failure shows as
        // a short result. On a pipe, end of file comes only once the last writing end is closed.
        if (n <= 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

TEST(FileDescriptor, ClosesExactlyOnceWhicheverWayItIsHandedOver) {
    struct Case {
        const char* name;
        // Takes the descriptor out of the source and returns its new owner; the source must be
        // left holding -1.
        std::function<FileDescriptor(FileDescriptor&)> handOver;
    } cases[] = {{"move construction",
                  [](FileDescriptor& source) { return FileDescriptor(std::move(source)); }},
                 {"move assignment over an open owner",
                  [](FileDescriptor& source) {
                      FileDescriptor target = openNull();
                      const int previous = target.get();
                      target = std::move(source);
                      EXPECT_FALSE(isOpen(previous)) << "the target's own descriptor is closed";
                      return target;
                  }},
                 {"release and adopt",
                  [](FileDescriptor& source) { return FileDescriptor(source.release()); }},
                 {"reset to the released descriptor",
                  [](FileDescriptor& source) {
                      FileDescriptor target;
                      target.reset(source.release());
                      return target;
                  }},
                 {"swap", [](FileDescriptor& source) {
                      FileDescriptor target;
                      std::swap(target, source);
                      return target;
                  }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals let the test choose the moment at which each owner is destroyed.
        std::optional<FileDescriptor> source(openNull());
        const int fd = source->get();
        std::optional<FileDescriptor> taken(c.handOver(*source));
        EXPECT_EQ(taken->get(), fd);
        EXPECT_EQ(source->get(), -1);
        EXPECT_FALSE(*source);
        EXPECT_TRUE(isOpen(fd));
        taken.reset();
        EXPECT_FALSE(isOpen(fd)) << "the last owner closes it";
        // Someone else now holds the number; the emptied source must leave it alone.
        FileDescriptor other = openNull();
        ASSERT_EQ(::dup2(other.get(), fd), fd);
        source.reset();
        EXPECT_TRUE(isOpen(fd)) << "closed a second time";
        ::close(fd);
    }
}

TEST(FileDescriptor, ResetClosesTheOldDescriptorAndSelfMoveKeepsIt) {
    FileDescriptor owner = openNull();
    const int first = owner.get();
    FileDescriptor second = openNull();
    // Releasing gives up ownership without closing, so the number is still open when reset adopts
    // it below.
    const int next = second.release();
    owner.reset(next);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(owner.get(), next);
    // Moving through the reference makes source and target one object. An assignment that closed
    // its old descriptor before taking the new one would lose it here.
    FileDescriptor& alias = owner;
    owner = std::move(alias);
    EXPECT_EQ(owner.get(), next);
    EXPECT_TRUE(isOpen(next));
    owner.reset();
    EXPECT_FALSE(isOpen(next));
    EXPECT_FALSE(owner);
}

TEST(FileDescriptor, PipesAreClosedOnExecAndTakeExtraFlags) {
    for (int flags : {0, O_NONBLOCK}) {
        SCOPED_TRACE(flags);
        Pipe pipe = makePipe(flags);
        for (const FileDescriptor* end : {&pipe.read, &pipe.write}) {
            EXPECT_EQ(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // The loop's flags are either 0 or O_NONBLOCK, so the masked bit can be compared with
            // them directly.
            EXPECT_EQ(::fcntl(end->get(), F_GETFL) & O_NONBLOCK, flags);
        }
        ASSERT_FALSE(writeAll(pipe.write.get(), "ping"));
        // While a writer exists, the read below would not see end of file; on the blocking pipe it
        // would wait for good.
        pipe.write.reset();
        EXPECT_EQ(readUntilEnd(pipe.read.get()), "ping");
    }
}

TEST(FileDescriptor, WriteAllDeliversALargeBufferToAConcurrentReader) {
    // This is far more than a pipe holds by default, so the write can finish only while the reader
    // drains it, and the extra 17 bytes keep the length off a block boundary.
    const std::string bytes = patterned(8 * 1024 * 1024 + 17);
    Pipe pipe = makePipe();
    std::string received;
    std::thread reader([&] { received = readUntilEnd(pipe.read.get()); });
    std::error_code error = writeAll(pipe.write.get(), bytes);
    // The reader returns only after this close, so it has to come before the join.
    pipe.write.reset();
    reader.join();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// Raised inside a signal handler while another thread reads it, hence an atomic and not a plain
// int.
std::atomic<int> interruptions{0};

void countInterruption(int) {
    ++interruptions;
}

// Sends SIGUSR1 to `thread` every millisecond until `done` (at most ten seconds of it).
void interruptUntil(std::thread& thread, const std::atomic<bool>& done) {
    // One signal wouldn't do: if it lands before the thread blocks in its call, the handler uses
    // it up and nothing is interrupted.
    for (int i = 0; i < 10000 && !done; ++i) {
        ::pthread_kill(thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(FileDescriptor, WriteAllGoesOnAfterSignalsInterruptIt) {
    // Without SA_RESTART a signal ends a blocked write with EINTR, or early when part went out.
    struct sigaction action {
    }, previous{};
    // The empty braces leave sa_flags at 0, which is what keeps SA_RESTART out.
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe = makePipe();
    // The kernel may round the size up and returns what it set, so the filler takes its length
    // from the result and not from 4096.
    const int capacity = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const std::string filler = patterned(static_cast<size_t>(capacity));
    ASSERT_EQ(::write(pipe.write.get(), filler.data(), filler.size()), capacity);

    // A plain write into the full pipe shows that the signal does interrupt it.
    std::atomic<bool> done{false};
    int plainError = 0;
    std::thread plain([&] {
        if (::write(pipe.write.get(), "x", 1) < 0) {
            // errno belongs to the thread, so it must be copied here to be seen by the test.
            plainError = errno;
        }
        done = true;
    });
    interruptUntil(plain, done);
    plain.join();
    // The interrupted write put nothing into the pipe; the comparison at the end relies on that,
    // as it expects no "x" between filler and payload.
    ASSERT_EQ(plainError, EINTR);

    const std::string payload = patterned(1024 * 1024);
    // The signals spent on the plain write must not count towards the twenty wanted during
    // writeAll.
    interruptions = 0;
    done = false;
    std::error_code error;
    // The pipe still holds the filler, so writeAll blocks at its first byte until the test starts
    // to read.
    std::thread writer([&] {
        error = writeAll(pipe.write.get(), payload);
        pipe.write.reset();
        done = true;
    });
    // Interrupted while the pipe is full, then while a reader drains it.
    for (int i = 0; i < 10000 && interruptions < 20; ++i) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread signaller([&] { interruptUntil(writer, done); });
    const std::string received = readUntilEnd(pipe.read.get());
    writer.join();
    signaller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(error) << error.message();
    EXPECT_GE(interruptions, 20);
    // The filler comes out first, then the payload, whole and in order: no byte was lost or sent
    // twice around an interruption.
    EXPECT_TRUE(received == filler + payload);
}

TEST(FileDescriptor, WritesReportWhatStoppedThem) {
    struct Case {
        const char* name;
        std::function<std::error_code()> write;
        std::errc expected;
    } cases[] = {
        {"a pipe without a reader",
         [] {
             Pipe pipe = makePipe();
             pipe.read.reset();
             // By default SIGPIPE would end the test process; when it is ignored, the write fails
             // with EPIPE instead.
             auto previous = ::signal(SIGPIPE, SIG_IGN);
             std::error_code error = writeAll(pipe.write.get(), "lost");
             ::signal(SIGPIPE, previous);
             return error;
         },
         std::errc::broken_pipe},
        {"no descriptor", [] { return writeAll(-1, "lost"); }, std::errc::bad_file_descriptor},
        {"a read end",
         [] {
             Pipe pipe = makePipe();
             return writeAll(pipe.read.get(), "lost");
         },
         std::errc::bad_file_descriptor},
        // SIGPIPE keeps its default action here: only the error may tell.
        {"a socket whose peer has gone",
         [] {
             int ends[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
             FileDescriptor mine(ends[0]);
             ::close(ends[1]);
             return sendAll(mine.get(), "lost");
         },
         std::errc::broken_pipe},
        {"send on a pipe",
         [] {
             Pipe pipe = makePipe();
             return sendAll(pipe.write.get(), "lost");
         },
         std::errc::not_a_socket},
    };
    for (const Case& c : cases) {
        // Error codes are equal only if both number and category match, so the writes must report
        // in the generic category, the one make_error_code gives for std::errc.
        EXPECT_EQ(c.write(), std::make_error_code(c.expected)) << c.name;
    }
}

TEST(FileDescriptor, SendAllDeliversEverythingOnASocket) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    FileDescriptor sending(ends[0]), receiving(ends[1]);
    const std::string bytes = patterned(2 * 1024 * 1024);
    std::string received;
    std::thread reader([&] { received = readUntilEnd(receiving.get()); });
    std::error_code error = sendAll(sending.get(), bytes);
    sending.reset();
    reader.join();
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(received == bytes);
}

}  // namespace
}  // namespace zellori
