#include "http/peer_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace harlume::http {

namespace {

void setInt(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

int seconds(std::chrono::seconds s)
{
    return static_cast<int>(s.count());
}

} // namespace

void watchPeer(int fd)
{
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds(keepAliveIdle));
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds(keepAliveInterval));
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
    // Not TCP_USER_TIMEOUT: it also ends a live peer whose receive window stays closed that long
    // (a download the browser paused), which would be a write time-out for a client that is there.
    // A blocked send wakes up instead, and peerVanished decides.
    // Reads wait in poll(2) for as long, but a splice(2) from the socket waits in the socket.
    const timeval period{static_cast<time_t>(peerCheckPeriod.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &period, sizeof period);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &period, sizeof period);
}

bool peerVanished(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    const auto silentFor = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    // A live peer behind a closed window answers each window probe, which resets the count of
    // unanswered ones; two in a row, with nothing heard for so long, are a peer that is gone.
    const bool owed = info.tcpi_unacked > 0 || info.tcpi_probes >= 2;
    return owed && silentFor >= peerSilenceLimit;
}

} // namespace harlume::http
