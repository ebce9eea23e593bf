#include "http/socket_io.hpp"

#include "http/peer_watch.hpp"
#include "util/files.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h> // splice
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace harlume::http {

namespace asio = boost::asio;

namespace {

// A send that returned without progress: EINTR, or the socket's send time-out, which is only
// there to ask whether the peer still exists. True when it is worth trying again.
bool sendMayGoOn(int fd)
{
    if (errno == EINTR)
        return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    if (peerVanished(fd)) {
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

} // namespace

void SocketReader::limit(Clock::duration total, Clock::duration idle)
{
    const auto now = Clock::now();
    limit_ = Limit{now + total, idle, now};
}

template <class Attempt, class Wait>
std::size_t SocketReader::takeSome(Attempt attempt, Wait wait, boost::system::error_code& ec)
{
    ec = {};
    for (;;) {
        // Checked before each read as well, so that a client sending without a pause meets it too.
        if (limit_ && Clock::now() >= limit_->deadline()) {
            ec = asio::error::timed_out;
            return 0;
        }
        const ssize_t n = attempt();
        if (n > 0) {
            if (limit_)
                limit_->lastData = Clock::now();
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = lastError();
            return 0;
        }
        if (!wait(ec))
            return 0;
    }
}

std::size_t SocketReader::readSome(char* data, std::size_t size, boost::system::error_code& ec)
{
    if (size == 0) {
        ec = {};
        return 0;
    }
    // Whatever has arrived is taken without a poll first: the common case on a busy upload.
    const auto attempt = [&] { return ::recv(fd_, data, size, MSG_DONTWAIT); };
    const auto wait = [&](boost::system::error_code& error) {
        auto period = std::chrono::duration_cast<Clock::duration>(peerCheckPeriod);
        if (limit_)
            period = std::min(period, limit_->deadline() - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(period).count();
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
        if (ready < 0 && errno != EINTR) {
            error = lastError();
            return false;
        }
        if (ready == 0 && !limit_ && peerVanished(fd_)) {
            error = asio::error::timed_out;
            return false;
        }
        return true;
    };
    return takeSome(attempt, wait, ec);
}

std::size_t SocketReader::spliceSome(int pipe, std::size_t size, boost::system::error_code& ec)
{
    if (size == 0) {
        ec = {};
        return 0;
    }
    // splice(2) waits on a blocking socket whatever its flags say: the socket's receive time-out
    // (watchPeer) wakes it to ask whether the peer is still there, as sends are woken.
    const auto attempt
        = [&] { return ::splice(fd_, nullptr, pipe, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); };
    const auto wait = [&](boost::system::error_code& error) {
        if (!peerVanished(fd_))
            return true;
        error = asio::error::timed_out;
        return false;
    };
    return takeSome(attempt, wait, ec);
}

std::error_code sendAll(int fd, std::string_view data, int flags)
{
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL);
        if (n >= 0)
            data.remove_prefix(static_cast<std::size_t>(n));
        else if (!sendMayGoOn(fd))
            return lastError();
    }
    return {};
}

bool SocketSink::write(std::string_view head, std::string_view body)
{
    std::array<iovec, 2> parts{
        {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}}};
    std::size_t first = 0;
    while (first < parts.size() && parts[first].iov_len == 0)
        ++first;
    while (first < parts.size()) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        msg.msg_iovlen = parts.size() - first;
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (!sendMayGoOn(fd_))
                return false;
            continue;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

std::int64_t SocketSink::writeFile(std::string_view head, int fd, std::int64_t length, std::error_code& ec)
{
    // MSG_MORE keeps the head in the same segment as the first file bytes.
    if ((ec = sendAll(fd_, head, length > 0 ? MSG_MORE : 0)))
        return 0;
    std::int64_t sent = 0;
    while (sent < length) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, 1 << 30));
        const ssize_t n = ::sendfile(fd_, fd, nullptr, chunk);
        if (n == 0)
            break; // the file is shorter than announced
        if (n > 0) {
            sent += n;
        } else if (!sendMayGoOn(fd_)) {
            ec = lastError();
            break;
        }
    }
    return sent;
}

} // namespace harlume::http
