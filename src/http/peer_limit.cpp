/*
 * Counts the connections each peer address holds in a mutex-guarded map, and hands every admitted
 * one a Slot. admit raises the peer's count and the Slot's destructor lowers it through release,
 * so a place stays taken for as long as its Slot lives.
 */
#include "http/peer_limit.hpp"

#include <utility>

namespace harlume::http {

PeerLimit::Slot::Slot(std::shared_ptr<PeerLimit> owner, Key key)
    : owner_(std::move(owner))
    , key_(key)
{
}

// The moved-from slot is left with a null owner, so its destructor releases nothing and the place
// is given back once.
PeerLimit::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_))
    , key_(other.key_)
{
}

PeerLimit::Slot::~Slot()
{
    if (owner_)
        owner_->release(key_);
}

std::shared_ptr<PeerLimit> PeerLimit::create(std::size_t perPeer)
{
    return std::shared_ptr<PeerLimit>(new PeerLimit(perPeer));
}

PeerLimit::Slot::Key PeerLimit::keyOf(const boost::asio::ip::address& peer)
{
    if (peer.is_v4())
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer.to_v4()).to_bytes();
    return peer.to_v6().to_bytes();
}

std::optional<PeerLimit::Slot> PeerLimit::admit(const boost::asio::ip::address& peer)
{
    const Slot::Key key = keyOf(peer);
    {
        MutexLock lock(mutex_);
        const auto it = held_.find(key);
        if (it == held_.end()) {
            // A peer without an entry never reaches the comparison below, so a limit of 0 has to
            // be refused here.
            if (perPeer_ == 0)
                return std::nullopt;
            held_.emplace(key, 1);
        } else if (it->second >= perPeer_) {
            return std::nullopt;
        } else {
            ++it->second;
        }
    }
    return Slot(shared_from_this(), key);
}

std::size_t PeerLimit::held(const boost::asio::ip::address& peer) const
{
    MutexLock lock(mutex_);
    const auto it = held_.find(keyOf(peer));
    return it == held_.end() ? 0 : it->second;
}

void PeerLimit::release(const Slot::Key& key)
{
    MutexLock lock(mutex_);
    const auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0)
        held_.erase(it);
}

} // namespace harlume::http
