// A file whose poll says readable while its read answers EAGAIN, as a FUSE
// file does whose server has no poll. No file on a local file system does
// that, so this binary puts its own read() in front of the C library's, for
// one descriptor; every other read goes to the system as usual.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "mock_stream.hpp"

namespace {
std::atomic<int> eagain_fd{-1};
std::atomic<long> eagain_reads{0};
}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    if (fd >= 0 && fd == eagain_fd.load()) {
        eagain_reads.fetch_add(1);
        errno = EAGAIN;
        return -1;
    }
    return syscall(SYS_read, fd, buffer, count);
}

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(LogFileTest, AFileThatPollsReadableButHasNothingIsReadOnceASlice) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    LogFile log(UniqueFd(fd), true);
    eagain_reads = 0;
    eagain_fd = fd;

    std::atomic<bool> stop{false};
    std::optional<std::size_t> got;
    std::thread reading([&] {
        std::uint8_t buffer[64];
        auto r = log.read_some(buffer, stop);
        EXPECT_TRUE(r.ok());
        if (r.ok()) got = *r;
    });
    std::this_thread::sleep_for(300ms);
    const long reads = eagain_reads.load();
    stop = true;
    reading.join();
    eagain_fd = -1;
    std::fclose(file);

    // One read a 10 ms slice and the two before the first, or fewer when the
    // machine is busy; a retry without pause makes thousands.
    EXPECT_GE(reads, 2);
    EXPECT_LE(reads, 40);
    EXPECT_FALSE(got.has_value());  // stopped, nothing read
}

}  // namespace
}  // namespace zelk
