// Faults from outside the program: a disk that fills up, a process killed mid-request, idle and
// slow clients, broken requests. The program answers what it can, leaves no temporary file and no
// open descriptor behind, and keeps serving everybody else.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stored files of every relay directory under `tmpdir`, by name.
std::map<std::string, std::string> relayed(const fs::path& tmpdir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(tmpdir, ec))
        if (dir.path().filename().string().starts_with("lan-xfer-"))
            for (const auto& [name, content] : fileTree(dir.path()))
                out[name] = content;
    return out;
}

// Raises this process's soft limit on open files to `want` when the hard limit allows; a server
// started afterwards inherits it.
bool ensureFdLimit(rlim_t want, std::string& why)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (limit.rlim_cur >= want)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
        why = "hard limit on open files is " + std::to_string(limit.rlim_max);
        return false;
    }
    limit.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Sends `bytes` until all are sent or the peer answers first, as a server does that refuses a body
// midway; a client that kept writing then could lose the reply to a reset. False on a send error.
bool sendUntilAnswered(Connection& c, std::string_view bytes, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty() && Clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & POLLIN)
            return true;
        if (p.revents & (POLLERR | POLLHUP))
            return false;
        const ssize_t n = ::send(c.fd(), bytes.data(), std::min<std::size_t>(bytes.size(), 256 * 1024),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty() || Clock::now() < deadline;
}

// A tmpfs of the given size on a new folder, unmounted when it goes away.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const std::string& size)
        : path_(where)
    {
        fs::create_directories(where);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_ && ::umount(path_.c_str()) != 0)
            ::umount2(path_.c_str(), MNT_DETACH); // still busy: detach, so the folder can go
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

// Each test starts its own program. Once the test has closed all its connections, the program must
// be back at the descriptors it had when it announced its port.
class FaultTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        server_ = std::make_unique<ServerProcess>(std::move(args), std::move(env));
        // Start-up may still hold a passing descriptor just after the port line (a name look-up, a
        // sanitizer's runtime): the baseline is the set once two looks 50 ms apart agree.
        fdsAtStart_ = openDescriptors(server_->pid());
        auto lastLook = std::chrono::steady_clock::now();
        waitFor(
            [&] {
                if (std::chrono::steady_clock::now() - lastLook < std::chrono::milliseconds(50))
                    return false;
                auto now = openDescriptors(server_->pid());
                lastLook = std::chrono::steady_clock::now();
                const bool settled = now == fdsAtStart_;
                fdsAtStart_ = std::move(now);
                return settled;
            },
            std::chrono::seconds(5));
        fdBaseline_ = fdsAtStart_.size();
    }

    void TearDown() override
    {
        if (!server_ || server_->pid() <= 0)
            return;
        const int pid = server_->pid();
        EXPECT_TRUE(waitFor([&] { return openDescriptors(pid).size() == fdBaseline_; }))
            << "the program had " << fdBaseline_ << " descriptors at start:\n"
            << ::testing::PrintToString(fdsAtStart_) << "\nnow:\n"
            << ::testing::PrintToString(openDescriptors(pid));
    }

    // Mounts a small tmpfs at `where`; false (with the reason in `why`) when mounting is refused.
    bool mountSmallDisk(const fs::path& where, std::string& why)
    {
        disk_ = std::make_unique<SmallDisk>(where, "8m");
        why = "mount not permitted: " + disk_->error();
        return disk_->mounted();
    }

    int port() const { return server_->port(); }

    TempDir dir_;
    std::unique_ptr<SmallDisk> disk_; // declared between the two: unmounted after the program ends
    std::unique_ptr<ServerProcess> server_;
    std::size_t fdBaseline_ = 0;
    std::map<int, std::string> fdsAtStart_;
};

TEST_F(FaultTest, UploadThatFillsTheShareFailsAndLeavesNothing)
{
    const fs::path share = dir_.path() / "share";
    std::string why;
    if (!mountSmallDisk(share, why))
        GTEST_SKIP() << why;
    dir_.write("share/kept.txt", "kept");
    start({"-root", share.string()});

    // The first file fits; the second runs out of space halfway.
    const std::string body
        = multipartBody({filePart("first.bin", pattern(MiB, 1)), filePart("big.bin", pattern(12 * MiB, 2))});
    Connection c(port());
    ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/upload", body.size(), formType)));
    ASSERT_TRUE(sendUntilAnswered(c, body));
    const auto r = c.read();
    ASSERT_TRUE(r) << "no reply";
    expectError(*r, 500, "failed to write to disk");
    // Both temporary files went before the reply.
    EXPECT_EQ(fileTree(share), (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
    c.close();

    const Response listing = request(port(), "GET", "/lanfile/list");
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("\"name\":\"kept.txt\""), std::string::npos) << listing.body;
    // Their space is free again (a removed file still held open would keep it).
    const std::string after = pattern(6 * MiB, 3);
    EXPECT_EQ(postForm(port(), "/lanfile/upload", {filePart("after.bin", after)}).body, storedReply(1));
    EXPECT_EQ(readFile(share / "after.bin"), after);
    EXPECT_TRUE(tempUploads(share).empty());
}

TEST_F(FaultTest, RelayPartThatFillsTheDiskIsSkippedAndLaterPartsStillGo)
{
    const fs::path tmp = dir_.path() / "tmp";
    std::string why;
    if (!mountSmallDisk(tmp, why))
        GTEST_SKIP() << why;
    start({}, {{"TMPDIR", tmp.string()}});

    const std::string first = "first part\n", last = pattern(64 * 1024, 5);
    const Response r = postForm(port(), "/lanfile/send?to=bob&from=Alice",
        {filePart("first.txt", first), filePart("big.bin", pattern(12 * MiB, 6)),
            filePart("last.bin", last)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, storedReply(2));

    // The partial file of the failed part is gone; the other two are stored whole.
    const auto stored = relayed(tmp);
    ASSERT_EQ(stored.size(), 2u) << ::testing::PrintToString(stored.size());
    std::string firstTid, lastTid;
    for (const auto& [name, content] : stored) {
        if (content == first)
            firstTid = name;
        else if (content == last)
            lastTid = name;
    }
    ASSERT_FALSE(firstTid.empty());
    ASSERT_FALSE(lastTid.empty());

    const Response poll = request(port(), "POST", "/lanfile/poll", "{\"id\":\"bob\",\"name\":\"Bob\"}");
    EXPECT_NE(
        poll.body.find("{\"tid\":\"" + firstTid
            + "\",\"from\":\"Alice\",\"name\":\"first.txt\",\"size\":" + std::to_string(first.size()) + "}"),
        std::string::npos)
        << poll.body;
    EXPECT_NE(poll.body.find("{\"tid\":\"" + lastTid + "\",\"from\":\"Alice\",\"name\":\"last.bin\",\"size\":"
                  + std::to_string(last.size()) + "}"),
        std::string::npos)
        << poll.body;
    EXPECT_EQ(poll.body.find("big.bin"), std::string::npos) << poll.body;
    EXPECT_EQ(request(port(), "GET", "/lanfile/receive?tid=" + firstTid).body, first);
    EXPECT_EQ(request(port(), "GET", "/lanfile/receive?tid=" + lastTid).body, last);
    // The server removes a file once its send is complete, which may be just after the client
    // has read the last byte.
    EXPECT_TRUE(waitFor([&] { return relayed(tmp).empty(); }));
}

TEST_F(FaultTest, KilledMidUploadRestartsWithTheShareIntact)
{
    const fs::path share = dir_.mkdir("share");
    const fs::path home = dir_.mkdir("home");
    dir_.write("share/a.txt", "alpha");
    dir_.write("share/sub/b.txt", "beta");
    dir_.write("share/c.bin", pattern(256 * 1024, 9));
    const auto before = fileTree(share);
    start({"-root", share.string()}, {{"HOME", home.string()}});

    {
        Connection c(port());
        const std::string partHead = "--" + std::string(testBoundary)
            + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\n";
        ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/upload", 100 * MiB, formType) + partHead));
        ASSERT_TRUE(c.send(pattern(2 * MiB, 10)));
        ASSERT_TRUE(waitFor([&] {
            const auto temps = tempUploads(share);
            std::error_code ec;
            return temps.size() == 1 && fs::file_size(share / temps[0], ec) > 0;
        })) << "no temporary file while receiving";
        server_->stop();
    }
    const auto left = tempUploads(share);
    ASSERT_EQ(left.size(), 1u);

    // Started again with nothing but the same home: the remembered folder is shared again.
    start({}, {{"HOME", home.string()}});
    const Response listing = request(port(), "GET", "/lanfile/list");
    EXPECT_EQ(listing.status, 200);
    const std::string files
        = "[" + fileEntry("a.txt", "a.txt", 5) + "," + fileEntry("c.bin", "c.bin", 256 * 1024) + "]";
    EXPECT_EQ(
        listing.body, listReply(Listed::shareRoot, "", "[" + folderEntry("sub", "sub") + "]", files, ".."));
    auto now = fileTree(share);
    ASSERT_TRUE(now.contains(left[0])) << "nothing removes a temporary file left by a killed process";
    now.erase(left[0]);
    EXPECT_EQ(now, before);
    EXPECT_EQ(request(port(), "GET", "/lanfile/download?path=c.bin").body, before.at("c.bin"));
    EXPECT_EQ(postForm(port(), "/lanfile/upload", {filePart("a.txt", "new")}).body, storedReply(1));
    EXPECT_EQ(readFile(share / "a (1).txt"), "new");
    EXPECT_EQ(readFile(share / "a.txt"), "alpha");
}

TEST_F(FaultTest, IdleConnectionsDoNotStopServing)
{
    constexpr int idle = 200;
    std::string why;
    if (!ensureFdLimit(2 * idle + 256, why))
        GTEST_SKIP() << "cannot open enough files: " << why;
    const fs::path share = dir_.mkdir("share");
    const std::string content = pattern(MiB, 11);
    dir_.write("share/file.bin", content);
    start({"-root", share.string()});

    // Connected and silent, a request line cut short, a head without its end.
    const std::string partial[]
        = {"", "GET /lanfile/li", "GET /lanfile/list HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < idle; ++i) {
        held.push_back(std::make_unique<Connection>(port()));
        ASSERT_TRUE(held.back()->send(partial[i % 3]));
    }
    ASSERT_TRUE(waitFor([&] { return openDescriptors(server_->pid()).size() >= fdBaseline_ + idle; }))
        << "the program took up " << openDescriptors(server_->pid()).size() - fdBaseline_ << " connections";

    const Response poll = request(port(), "POST", "/lanfile/poll", "{\"id\":\"d1\",\"name\":\"One\"}");
    EXPECT_EQ(poll.body, "{\"clients\":[{\"id\":\"d1\",\"name\":\"One\"}],\"inbox\":[],\"you\":\"d1\"}\n");
    const Response listing = request(port(), "GET", "/lanfile/list");
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("\"name\":\"file.bin\""), std::string::npos);
    EXPECT_EQ(request(port(), "GET", "/lanfile/download?path=file.bin").body, content);

    // The held connections are still served once they finish their requests.
    ASSERT_TRUE(held[1]->send("st HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(held[2]->send("\r\n"));
    for (int i : {1, 2}) {
        const auto r = held[i]->read(false, 10s);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, listing.body);
    }
    held.clear();
}

TEST_F(FaultTest, SlowReaderDoesNotHoldUpOthers)
{
    const fs::path share = dir_.mkdir("share");
    const std::string content = pattern(16 * MiB, 12);
    dir_.write("share/big.bin", content);
    start({"-root", share.string()});

    // A small receive window, set before connecting so that it is the one announced.
    struct Socket {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() { ::close(fd); }
    } socket;
    const int slow = socket.fd;
    ASSERT_GE(slow, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string get
        = "GET /lanfile/download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(slow, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // Wait until the reply has started, then read nothing while the others are served.
    pollfd p{slow, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    EXPECT_EQ(request(port(), "GET", "/lanfile/download?path=big.bin").body, content);
    EXPECT_EQ(request(port(), "POST", "/lanfile/poll", "{\"id\":\"d2\"}").status, 200);
    EXPECT_EQ(request(port(), "GET", "/lanfile/list").status, 200);

    std::string received;
    std::vector<char> buf(MiB);
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(slow, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        received.append(buf.data(), static_cast<std::size_t>(n));
    }
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(received.compare(headEnd + 4, std::string::npos, content) == 0)
        << "the slow reader got " << received.size() - headEnd - 4 << " of " << content.size() << " bytes";
}

// Broken framing and bodies that end early; malformed request lines and single huge headers are in
// the route tests. Every request gets its reply, the connection ends (what follows cannot be
// trusted as a request), nothing is left on disk, and the program serves on.
TEST_F(FaultTest, MalformedFramingAndShortBodies)
{
    const fs::path share = dir_.mkdir("share");
    start({"-root", share.string()});

    const std::string b(testBoundary);
    const std::string fileHead
        = "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\n";
    const std::string form = multipartBody({filePart("a.txt", "hello")});
    const std::string contentType = "Content-Type: " + formType + "\r\n";
    const std::string chunked = contentType + "Transfer-Encoding: chunked\r\n";
    struct Case {
        std::string what;
        std::string target;
        std::string headers; // after the Host line, each ending in CRLF
        std::string body;
        bool halfClose; // the client stops sending but still reads
        int status;
        std::string reply; // the body expected, "" when the HTTP layer's own wording is not fixed
    };
    const Case cases[] = {
        // Framing the HTTP layer cannot trust, refused before any route runs.
        {"length and chunked", "/lanfile/upload", chunked + "Content-Length: 5\r\n",
            "5\r\nhello\r\n0\r\n\r\n", false, 400, ""},
        {"transfer coding not chunked", "/lanfile/poll", "Transfer-Encoding: gzip\r\n", "{\"id\":\"x\"}",
            false, 400, ""},
        {"chunked not last", "/lanfile/poll", "Transfer-Encoding: chunked, gzip\r\n", "{\"id\":\"x\"}", false,
            400, ""},
        {"chunked twice", "/lanfile/upload", chunked + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", false,
            400, ""},
        {"header without colon", "/lanfile/list", "NoColonHere\r\n", "", false, 400, ""},
        {"blank before colon", "/lanfile/list", "X-Name : v\r\n", "", false, 400, ""},
        {"request line over 1 MiB", "/lanfile/list?path=" + std::string(MiB + 1000, 'a'), "", "", false, 431,
            ""},
        {"many headers over 1 MiB", "/lanfile/list",
            [] {
                std::string many;
                for (int i = 0; many.size() <= MiB; ++i)
                    many += "X-H" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
                return many;
            }(),
            "", false, 431, ""},
        // Bad chunks inside a body: the handler reading it fails on them.
        {"chunk size not hex", "/lanfile/upload", chunked, "zz\r\n" + form + "\r\n0\r\n\r\n", false, 400,
            "parse failed\n"},
        {"chunk size overflows", "/lanfile/upload", chunked,
            "fffffffffffffffffffff\r\n" + form + "\r\n0\r\n\r\n", false, 400, "parse failed\n"},
        {"chunk longer than its size", "/lanfile/send?to=bob", chunked, "3\r\n" + form + "\r\n0\r\n\r\n",
            false, 400, "parse failed\n"},
        {"bad chunk after a whole file", "/lanfile/upload", chunked,
            [&] {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", fileHead.size() + 70000);
                return size + fileHead + std::string(70000, 'x') + "\r\nzz\r\n";
            }(),
            false, 500, "failed to write to disk\n"},
        // Bodies shorter than announced, then the client stops sending.
        {"upload cut in a file", "/lanfile/upload", contentType + "Content-Length: 1000000\r\n",
            fileHead + std::string(300000, 'x'), true, 500, "failed to write to disk\n"},
        {"chunked upload cut in a file", "/lanfile/upload", chunked,
            "100000\r\n" + fileHead + std::string(300000, 'x'), true, 500, "failed to write to disk\n"},
        {"send cut in a file", "/lanfile/send?to=bob", contentType + "Content-Length: 1000000\r\n",
            fileHead + std::string(300000, 'x'), true, 400, "parse failed\n"},
        {"poll cut short", "/lanfile/poll", "Content-Length: 100\r\n", "{\"id\":\"cut\",\"name\":", true, 200,
            "{\"clients\":[],\"inbox\":[],\"you\":\"\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn(port());
        ASSERT_TRUE(conn.send("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n"));
        ASSERT_TRUE(sendUntilAnswered(conn, c.body));
        if (c.halfClose)
            ::shutdown(conn.fd(), SHUT_WR);
        const auto r = conn.read(false, 10s);
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->status, c.status) << r->head;
        if (!c.reply.empty()) {
            EXPECT_EQ(r->body, c.reply);
        }
        EXPECT_TRUE(conn.peerClosed(5s)) << "the connection stayed open";
        EXPECT_TRUE(tempUploads(share).empty());
        EXPECT_TRUE(relayed(server_->tmpdir()).empty());
        EXPECT_EQ(request(port(), "GET", "/lanfile/list").status, 200);
    }
    EXPECT_TRUE(fileTree(share).empty());
}

} // namespace
} // namespace harlume::test
