/*
 * Exercises a channel from make_channel, which returns one sending end and one receiving end;
 * sending ends can be copied, and each test destroys an end at a chosen point by moving it into a
 * scoped local named gone. The tests check delivery order, that queued messages stay receivable
 * after every sender is destroyed, and that Disconnected is reported only once the queue is
 * drained and no sender remains. They also check that send hands the message back after the
 * receiver is gone, and that timed receives behave correctly at zero, ordinary and maximal
 * durations. A multi-producer run checks that each producer's own order survives interleaving.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"

namespace zelk {
namespace {

// After 100 sends the receiver must yield 0..99 in order; try_recv then reports Empty, not
// Disconnected, because tx is still alive.
TEST(Channel, DeliversInSendOrder) {
    auto [tx, rx] = make_channel<int>();
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(tx.send(k).ok());
    for (int k = 0; k < 100; ++k) {
        auto got = rx.recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, k);
    }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, QueuedMessagesOutliveTheLastSender) {
    auto [tx, rx] = make_channel<std::string>();
    {
        // copy is a second sending end; together with tx, which is moved into gone, it is
        // destroyed at block exit, so no sender remains while two messages are still queued.
        Sender<std::string> copy = tx;
        ASSERT_TRUE(tx.send("a").ok());
        ASSERT_TRUE(copy.send("b").ok());
        auto gone = std::move(tx);
    }
    // Every sending end is gone, yet both messages come first.
    EXPECT_EQ(rx.recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    // Once the queue is drained with no sender left, every receive form, including the timed one,
    // reports Disconnected rather than Empty or Timeout.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(Duration::from_secs(10)).error(), RecvError::Disconnected);
}

TEST(Channel, OneRemainingSenderKeepsItConnected) {
    auto [tx, rx] = make_channel<int>();
    // copy keeps the channel connected after tx is destroyed, so try_recv sees Empty.
    Sender<int> copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    ASSERT_TRUE(copy.send(5).ok());
    EXPECT_EQ(rx.recv().value(), 5);
    // Assignment replaces one end with another: still one end left.
    Sender<int> other = copy;
    copy = other;
    { auto gone = std::move(other); }
    // With other destroyed, copy is the only sender left, so the channel still reports Empty; only
    // when copy goes too does it turn Disconnected.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    { auto gone = std::move(copy); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndReturnsTheMessage) {
    // A move-only payload shows that a rejected send returns the same message it was given: after
    // rx is gone, the error holds the pointer to 42.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    // This first message is queued before rx is destroyed and is discarded along with it.
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());
    { auto gone = std::move(rx); }
    auto result = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(result.ok());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(*result.error(), 42);
}

TEST(Channel, DroppingReceiverDestroysQueuedMessages) {
    auto counter = std::make_shared<int>(0);
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(counter).ok());
    ASSERT_TRUE(tx.send(counter).ok());
    // Three owners: counter itself plus the two queued copies; destroying rx must destroy both
    // queued copies, leaving 1.
    EXPECT_EQ(counter.use_count(), 3);
    { auto gone = std::move(rx); }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(Channel, DeadlineWithoutMessageTimesOut) {
    auto [tx, rx] = make_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    // checked_add yields an optional, and the test requires a value for a 30 ms offset.
    auto deadline = Instant::now().checked_add(Duration::from_millis(30));
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(rx.recv_until(*deadline).error(), RecvError::Timeout);
    // The receive must actually wait out the deadline; the check allows it to end as early as 29
    // ms after start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

    EXPECT_EQ(rx.recv_timeout(Duration::from_millis(20)).error(), RecvError::Timeout);
    // A zero Duration with nothing queued times out, but once a message is queued the same zero
    // wait returns it.
    EXPECT_EQ(rx.recv_timeout(Duration{}).error(), RecvError::Timeout);
    // A deadline already past still takes what is queued.
    ASSERT_TRUE(tx.send(3).ok());
    EXPECT_EQ(rx.recv_timeout(Duration{}).value(), 3);
}

TEST(Channel, ReceiveWithDeadlineWakesForMessageAndForDisconnection) {
    auto [tx, rx] = make_channel<int>();
    // The thread owns the only sender; mutable lets the lambda move its captured tx into gone,
    // destroying the last sender while the receiver waits.
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)tx.send(7);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv_timeout(Duration::from_secs(30)).value(), 7);
    const auto start = std::chrono::steady_clock::now();
    // The second wait must end because the sender was destroyed, well within its 30 s timeout; the
    // 10 s bound checks that.
    EXPECT_EQ(rx.recv_timeout(Duration::from_secs(30)).error(), RecvError::Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    sender.join();
}

TEST(Channel, TimeoutBeyondTheClockWaitsLikeBlockingReceive) {
    auto [tx, rx] = make_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)tx.send(9);
    });
    // The largest Duration, all-ones seconds plus 999999999 ns, cannot be reached from the clock;
    // recv_timeout must still wait like recv and deliver 9 instead of failing at once.
    EXPECT_EQ(rx.recv_timeout(Duration{~0ull, 999'999'999}).value(), 9);
    sender.join();
}

TEST(Channel, BlockingReceiveWakesWhenLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto gone = std::move(tx);
    });
    // A plain recv must wake and report Disconnected when the thread destroys the last sender.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    sender.join();
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 5000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Sender(tx) gives each producer its own copy, and the original tx is destroyed right
        // after the loop, so Disconnected arrives only once every producer's copy is gone.
        producers.emplace_back([p, tx = Sender(tx)]() {
            for (int k = 0; k < kPerProducer; ++k) (void)tx.send({p, k});
        });
    }
    { auto gone = std::move(tx); }
    // next[p] is the sequence number expected next from producer p; producers may interleave
    // freely, but each producer's k must rise by one.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
        auto got = rx.recv();
        if (!got) {
            EXPECT_EQ(got.error(), RecvError::Disconnected);
            break;
        }
        auto [p, k] = *got;
        ASSERT_EQ(k, next[static_cast<std::size_t>(p)]) << "producer " << p;
        ++next[static_cast<std::size_t>(p)];
        ++total;
    }
    for (auto& t : producers) t.join();
    // All 8 × 5000 messages must arrive before Disconnected ends the loop.
    EXPECT_EQ(total, kProducers * kPerProducer);
}

TEST(Channel, ErrorTexts) {
    // Each RecvError value maps to a fixed human-readable message.
    EXPECT_EQ(recv_error_text(RecvError::Timeout), "timed out waiting on channel");
    EXPECT_EQ(recv_error_text(RecvError::Disconnected), "channel is empty and sending half is closed");
    EXPECT_EQ(recv_error_text(RecvError::Empty), "receiving on an empty channel");
}

}  // namespace
}  // namespace zelk
