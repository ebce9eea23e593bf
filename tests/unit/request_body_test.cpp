// A body framed by Content-Length moved from its socket to a file: by the kernel where it can,
// through the caller's buffer where bytes came with the head or the file takes no splice. The file
// ends up with the body, counted once, either way.
#include "http/request_body.hpp"

#include "support/checks.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace harlume::http {
namespace {

TEST(RequestBodyMove, TheFileGetsTheWholeBodyWhicheverWayItGoes)
{
    const struct {
        const char* what;
        int fileFlags;
        std::size_t withHead; // body bytes that arrived together with the head
    } cases[] = {
        {"spliced", O_WRONLY, 0},
        {"bytes with the head first", O_WRONLY, 1000},
        // The kernel refuses to splice into a file open for appending, as some file systems refuse it.
        {"a file that takes no splice", O_WRONLY | O_APPEND, 0},
    };
    for (const auto& c : cases) {
        const std::string body = test::pattern(100 * 1024, 5);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const UniqueFd server(pair[0]);
        const UniqueFd client(pair[1]);
        ASSERT_EQ(::write(client.get(), body.data() + c.withHead, body.size() - c.withHead),
            static_cast<ssize_t>(body.size() - c.withHead))
            << c.what;

        RequestParser parser;
        parser.eager(false);
        boost::system::error_code ec;
        const std::string head
            = "PATCH /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        parser.put(boost::asio::buffer(head), ec);
        ASSERT_TRUE(parser.is_header_done()) << c.what << ": " << ec.message();
        boost::beast::flat_buffer buffer;
        buffer.commit(
            boost::asio::buffer_copy(buffer.prepare(c.withHead), boost::asio::buffer(body, c.withHead)));
        SocketReader reader(server.get());
        RequestBody source(reader, server.get(), buffer, parser);

        const test::TempDir dir;
        const std::string path = dir.str("body.bin");
        const UniqueFd file(::open(path.c_str(), O_CREAT | O_CLOEXEC | c.fileFlags, 0600));
        ASSERT_TRUE(file) << c.what;
        std::vector<char> scratch(16 * 1024);
        std::size_t total = 0;
        for (int calls = 0; calls < 1000; ++calls) {
            const BodySource::Moved moved = source.moveTo(file.get(), body.size(), scratch);
            ASSERT_FALSE(moved.readError) << c.what << ": " << moved.readError.message();
            ASSERT_FALSE(moved.writeError) << c.what << ": " << moved.writeError.message();
            if (moved.bytes == 0)
                break;
            total += moved.bytes;
        }
        EXPECT_EQ(total, body.size()) << c.what;
        EXPECT_TRUE(source.finished()) << c.what;
        EXPECT_TRUE(test::readFile(path) == body) << c.what;
    }
}

} // namespace
} // namespace harlume::http
