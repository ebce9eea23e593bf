// How many connections each peer address holds at once, so that one device cannot take every
// thread and descriptor. The accept loop admits each connection; the connection's thread drops
// its slot when it ends. Any thread may hold or drop slots.
#pragma once

#include "util/mutex.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

namespace harlume::http {

// Browsers open at most six connections to one server; this leaves room for many tabs and
// devices behind one address (a NAT, a proxy) while keeping one peer far from the process's limit.
inline constexpr std::size_t connectionsPerPeer = 256;

class PeerLimit : public std::enable_shared_from_this<PeerLimit> {
public:
    // One admitted connection; its end frees the place. Keeps the limit alive.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class PeerLimit;
        using Key = std::array<unsigned char, 16>;
        Slot(std::shared_ptr<PeerLimit> owner, Key key);
        std::shared_ptr<PeerLimit> owner_;
        Key key_;
    };

    // Use `create`: slots refer back to the limit through a shared pointer.
    static std::shared_ptr<PeerLimit> create(std::size_t perPeer = connectionsPerPeer);

    // A place for one more connection from `peer`; nothing when it holds `perPeer` already. An
    // IPv4 address and its IPv4-mapped IPv6 form count as one peer.
    std::optional<Slot> admit(const boost::asio::ip::address& peer);

    // The connections `peer` holds now.
    std::size_t held(const boost::asio::ip::address& peer) const;

private:
    explicit PeerLimit(std::size_t perPeer)
        : perPeer_(perPeer)
    {
    }
    static Slot::Key keyOf(const boost::asio::ip::address& peer);
    void release(const Slot::Key& key);

    const std::size_t perPeer_;
    mutable Mutex mutex_;
    // Only peers that hold a connection have an entry, so the map stays as small as the peers.
    std::map<Slot::Key, std::size_t> held_ HARLUME_GUARDED_BY(mutex_);
};

} // namespace harlume::http
