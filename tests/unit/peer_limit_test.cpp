// The per-address share of connections: who is refused, when a place frees up, and that the count
// stays exact when many threads admit and release at once.
#include "http/peer_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace harlume::http {
namespace {

using boost::asio::ip::make_address;

TEST(PeerLimit, AnAddressOverItsShareIsRefusedOthersAreNot)
{
    const auto limit = PeerLimit::create(3);
    const auto phone = make_address("192.168.1.20");
    std::vector<PeerLimit::Slot> held;
    for (int i = 0; i < 3; ++i) {
        auto slot = limit->admit(phone);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(limit->admit(phone));
    // The same peer written as an IPv4-mapped IPv6 address is no way around the share.
    EXPECT_FALSE(limit->admit(make_address("::ffff:192.168.1.20")));
    EXPECT_EQ(limit->held(phone), 3u);

    // Other devices are counted on their own.
    for (const char* other : {"192.168.1.21", "10.0.0.5", "fe80::1", "::1"}) {
        const auto slot = limit->admit(make_address(other));
        EXPECT_TRUE(slot) << other;
        EXPECT_EQ(limit->held(make_address(other)), 1u) << other;
    }
    EXPECT_EQ(limit->held(make_address("10.0.0.5")), 0u) << "a dropped slot still counts";

    // A connection that ends makes room for exactly one more.
    held.pop_back();
    EXPECT_EQ(limit->held(phone), 2u);
    auto again = limit->admit(phone);
    EXPECT_TRUE(again);
    EXPECT_FALSE(limit->admit(phone));
    held.clear();
    again.reset();
    EXPECT_EQ(limit->held(phone), 0u);
}

TEST(PeerLimit, AMovedSlotIsReleasedOnceAndKeepsItsLimitAlive)
{
    std::optional<PeerLimit::Slot> outlives;
    const auto peer = make_address("127.0.0.1");
    std::weak_ptr<PeerLimit> watch;
    {
        const auto limit = PeerLimit::create(1);
        watch = limit;
        auto slot = limit->admit(peer);
        ASSERT_TRUE(slot);
        PeerLimit::Slot moved(std::move(*slot));
        slot.reset(); // the moved-from slot releases nothing
        EXPECT_EQ(limit->held(peer), 1u);
        outlives.emplace(std::move(moved));
    }
    // As a connection's thread may outlive the accept loop that admitted it.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.lock()->held(peer), 1u);
    outlives.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(PeerLimit, ConcurrentAdmitsNeverExceedTheShare)
{
    constexpr std::size_t share = 8;
    const auto limit = PeerLimit::create(share);
    const auto peer = make_address("192.168.1.30");
    std::atomic<std::size_t> inside = 0, most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const auto slot = limit->admit(peer);
                if (!slot)
                    continue;
                const std::size_t now = ++inside;
                std::size_t seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) { }
                --inside;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_LE(most.load(), share);
    EXPECT_EQ(limit->held(peer), 0u);
    EXPECT_TRUE(limit->admit(peer));
}

} // namespace
} // namespace harlume::http
