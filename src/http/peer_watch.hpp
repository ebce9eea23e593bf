// Noticing a peer that vanished without closing (a phone that left the Wi-Fi or went to sleep):
// TCP keep-alive probes while nothing is owed, and a look at its last acknowledgement while our
// data waits on it. Neither cuts a peer that is there: a live peer answers every probe.
// Called by each connection's own thread, on its own socket.
#pragma once

#include <chrono>

namespace harlume::http {

// The first keep-alive probe after this much silence, then one each interval; the kernel gives up
// after `keepAliveProbes` unanswered ones.
inline constexpr std::chrono::seconds keepAliveIdle{15};
inline constexpr std::chrono::seconds keepAliveInterval{15};
inline constexpr int keepAliveProbes = 4;
// A peer that has acknowledged nothing for this long is gone: the time keep-alive takes to decide.
inline constexpr std::chrono::seconds peerSilenceLimit = keepAliveIdle + keepAliveProbes * keepAliveInterval;
// How often a thread that waits on its peer, to read or to write, wakes up to ask `peerVanished`.
inline constexpr std::chrono::seconds peerCheckPeriod{15};

// Turns on keep-alive probes and the periodic wake-up of blocked sends and splices for an
// accepted socket.
// A setting that fails is skipped: the connection works without it.
void watchPeer(int fd);

// True when the peer owes acknowledgements (data in flight, or window probes) and has sent none
// for `peerSilenceLimit`. The kernel alone retries in-flight data for a quarter of an hour, and
// probes a closed window for longer; keep-alive is not used while data is in flight.
bool peerVanished(int fd);

} // namespace harlume::http
