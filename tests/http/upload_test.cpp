// /lanfile/upload on the real program: what only the wire shows (a chunked body, 100-continue)
// and a client that leaves mid-file. The handler's tables of cases run in-process, in
// tests/handlers.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The second member stays empty, so the part is sent as a bare field with only a name and content.
FormPart pathField(std::string content)
{
    return {"path", std::nullopt, std::move(content)};
}

// GoogleTest builds a new fixture for each test, so each one has its own process and its own share
// folder, and whatever turns up in the share came from that test.
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share_ = dir_.mkdir("share");
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", share_.string()});
    }

    int port() const { return server_->port(); }
    Response upload(const std::vector<FormPart>& parts) const
    {
        return postForm(port(), "/lanfile/upload", parts);
    }

    // Members are destroyed in reverse order, so the process object goes before the folder it was
    // serving.
    TempDir dir_;
    fs::path share_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(UploadTest, ClientLeavingMidFileLeavesNoTemporaryFile)
{
    {
        // The inner scope is what makes the client leave: its end destroys the connection with
        // most of the body unsent.
        Connection c(port());
        const std::string head = "--" + std::string(testBoundary)
            + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n";
        // Announces 100000000 bytes while little more than 1 MiB follows, so the request is still
        // incomplete when the connection goes.
        ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/upload", 100000000, formType) + head));
        ASSERT_TRUE(c.send(std::string(1 << 20, 'x')));
        // Without this wait the client could leave before the temporary file exists, and the later
        // check for an empty share would prove nothing.
        ASSERT_TRUE(waitFor([&] { return !tempUploads(share_).empty(); }))
            << "no temporary file while receiving";
        EXPECT_TRUE(fileTree(share_).size() == 1);
    }
    // Another process does the cleaning up, some time after the connection ends, hence a wait and
    // not a single look.
    EXPECT_TRUE(waitFor([&] { return fileTree(share_).empty(); }))
        << "left behind: " << (tempUploads(share_).empty() ? "" : tempUploads(share_).front());
    EXPECT_EQ(upload({filePart("after.txt", "ok")}).body, storedReply(1));
}

TEST_F(UploadTest, ChunkedBody)
{
    const std::string body
        = multipartBody({pathField(""), filePart("chunked.txt", std::string(70000, 'c') + "end")});
    std::string wire
        = "POST /lanfile/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        + formType + "\r\n\r\n";
    char size[32];
    // Chunk sizes grow as 1, 8, 43, 218, 1093, 5468, 27343; the first cut falls inside the opening
    // boundary line. The eighth step is 136718, more than is left, so substr shortens that piece
    // and the size line must count the piece, not the step.
    for (std::size_t pos = 0, step = 1; pos < body.size(); pos += step, step = step * 5 + 3) {
        const std::string piece = body.substr(pos, step);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire += size + piece + "\r\n";
    }
    // The zero-size chunk is the only end mark, as this request carries no Content-Length.
    wire += "0\r\n\r\n";
    Connection c(port());
    ASSERT_TRUE(c.send(wire));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "chunked.txt"), std::string(70000, 'c') + "end");
}

TEST_F(UploadTest, ExpectContinueIsHonoured)
{
    const std::string body = multipartBody({filePart("continued.txt", "after the interim reply")});
    Connection c(port());
    ASSERT_TRUE(
        c.send("POST /lanfile/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: "
            + formType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The interim reply has to come before any of the body is sent.
    std::string interim;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (interim.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // Reading byte by byte takes nothing beyond the blank line, so the final reply is still
        // whole for c.read() below.
        char byte;
        if (::recv(c.fd(), &byte, 1, 0) != 1)
            break;
        interim += byte;
    }
    ASSERT_TRUE(interim.starts_with("HTTP/1.1 100")) << interim;
    ASSERT_TRUE(c.send(body));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "continued.txt"), "after the interim reply");
}

} // namespace
} // namespace harlume::test
