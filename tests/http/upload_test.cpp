// /lanfile/upload against a real shared folder: where files land, under which names, and what a
// failed request leaves behind.
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A part with a Content-Disposition written by hand, for parameters multipartBody cannot express.
struct RawPart {
    std::string disposition;
    std::string content;
};

std::string rawBody(const std::vector<RawPart>& parts, bool closed = true)
{
    std::string body;
    for (const RawPart& p : parts)
        body += "--" + std::string(testBoundary) + "\r\nContent-Disposition: " + p.disposition + "\r\n\r\n"
            + p.content + "\r\n";
    if (closed)
        body += "--" + std::string(testBoundary) + "--\r\n";
    return body;
}

FormPart pathField(std::string content)
{
    return {"path", std::nullopt, std::move(content)};
}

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
    Response uploadRaw(std::string_view body, std::string contentType = formType) const
    {
        return request(port(), "POST", "/lanfile/upload", body, {"Content-Type: " + contentType});
    }

    TempDir dir_;
    fs::path share_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(UploadTest, ReplyAndStoredFile)
{
    std::string binary;
    // Bytes that resemble the delimiter must come through untouched.
    for (int i = 0; i < 200000; ++i)
        binary += static_cast<char>(i * 7 % 256);
    binary += "\r\n--" + std::string(testBoundary).substr(0, 10) + "\r\n--\r\n";
    const Response r = upload({filePart("hello.txt", "hi"), filePart("data.bin", binary)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, storedReply(2));
    EXPECT_EQ(
        fileTree(share_), (std::map<std::string, std::string>{{"hello.txt", "hi"}, {"data.bin", binary}}));
    struct stat info { };
    ASSERT_EQ(::stat((share_ / "hello.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(UploadTest, AcceptedFormsOfTheRequest)
{
    const std::string body = multipartBody({filePart("x.txt", "x")});
    const std::string b(testBoundary);
    struct Case {
        std::string method;
        std::string contentType;
    };
    const Case cases[] = {
        {"POST", "multipart/form-data; boundary=" + b},
        {"PUT", "multipart/form-data; boundary=" + b},
        {"POST", "multipart/form-data; boundary=\"" + b + "\""},
        {"POST", "Multipart/Form-Data; charset=utf-8; BOUNDARY=" + b},
        {"POST", "multipart/mixed; boundary=" + b},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Response r
            = request(port(), c.method, "/lanfile/upload", body, {"Content-Type: " + c.contentType});
        EXPECT_EQ(r.body, storedReply(1)) << c.method << " " << c.contentType;
        EXPECT_EQ(
            readFile(share_ / (n == 0 ? std::string("x.txt") : "x (" + std::to_string(n) + ").txt")), "x")
            << c.contentType;
        ++n;
    }
}

TEST_F(UploadTest, TargetFolderField)
{
    fs::create_directories(share_ / "sub" / "deep");
    fs::create_directory(share_ / "other");
    dir_.write("share/plain.txt", "p");
    dir_.write("outside/keep.txt", "k");
    struct Case {
        std::vector<FormPart> parts;
        fs::path landsIn;
    };
    const Case cases[] = {
        {{pathField("sub"), filePart("f1", "1")}, "sub"},
        {{filePart("f2", "2"), pathField("sub")}, "sub"},
        {{pathField("other"), filePart("f3", "3"), pathField("sub")}, "sub"},
        {{pathField("sub"), filePart("f4", "4"), pathField("other")}, "other"},
        {{pathField(" \tsub/deep\r\n "), filePart("f5", "5")}, "sub/deep"},
        {{pathField("\\sub\\deep\\"), filePart("f6", "6")}, "sub/deep"},
        {{pathField("sub/../other"), filePart("f7", "7")}, "other"},
        // Refused, missing or not a folder: the top of the share, still ok.
        {{pathField("../outside"), filePart("f8", "8")}, ""},
        {{pathField(".."), filePart("f9", "9")}, ""},
        {{pathField("missing"), filePart("f10", "10")}, ""},
        {{pathField("plain.txt"), filePart("f11", "11")}, ""},
        {{pathField("sub"), pathField(""), filePart("f12", "12")}, ""},
    };
    for (const Case& c : cases) {
        const std::string name = *std::ranges::find_if(c.parts, [](const FormPart& p) {
            return p.filename.has_value();
        })->filename;
        const Response r = upload(c.parts);
        EXPECT_EQ(r.body, storedReply(1)) << name;
        EXPECT_EQ(readFile(share_ / c.landsIn / name), name.substr(1)) << name;
    }
    EXPECT_EQ(fileTree(dir_.path() / "outside"), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
    EXPECT_TRUE(tempUploads(share_).empty());
}

TEST_F(UploadTest, PathFieldCountsWithItsFirst4096Bytes)
{
    fs::create_directories(share_ / "sub" / "deep");
    // Exactly 4096 bytes that name sub/deep once trimmed, then one byte more: reading one byte
    // less or more, or not trimming, names a folder that does not exist.
    std::string field = "  sub";
    for (int i = 0; i < 2043; ++i)
        field += "/.";
    field += "/deep";
    ASSERT_EQ(field.size(), 4096u);
    field += "Z";
    EXPECT_EQ(upload({pathField(field), filePart("long.txt", "L")}).body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "sub" / "deep" / "long.txt"), "L");

    // The other way round: the first 4096 bytes are only separators, so the top of the share.
    EXPECT_EQ(
        upload({pathField(std::string(4096, '/') + "sub"), filePart("top.txt", "T")}).body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "top.txt"), "T");
    EXPECT_FALSE(fs::exists(share_ / "sub" / "top.txt"));
}

TEST_F(UploadTest, NumberedNamesOnCollision)
{
    EXPECT_EQ(upload({filePart("a.txt", "first"), filePart("a.txt", "second"), filePart("b", "b1")}).body,
        storedReply(3));
    EXPECT_EQ(fileTree(share_),
        (std::map<std::string, std::string>{{"a.txt", "first"}, {"a (1).txt", "second"}, {"b", "b1"}}));
    EXPECT_EQ(upload({filePart("a.txt", "third")}).body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "a (2).txt"), "third");
    EXPECT_EQ(readFile(share_ / "a.txt"), "first");
    EXPECT_EQ(readFile(share_ / "a (1).txt"), "second");
    // A folder takes a name as well as a file does.
    fs::create_directory(share_ / "c.txt");
    EXPECT_EQ(upload({filePart("c.txt", "c")}).body, storedReply(1));
    EXPECT_EQ(readFile(share_ / "c (1).txt"), "c");
}

TEST_F(UploadTest, LinksTakeANameOnlyWhenTheyLeadSomewhere)
{
    dir_.write("share/target.txt", "t");
    fs::create_symlink("target.txt", share_ / "link.txt");
    fs::create_symlink("nowhere.txt", share_ / "dangling.txt");
    EXPECT_EQ(upload({filePart("link.txt", "l"), filePart("dangling.txt", "d")}).body, storedReply(2));
    EXPECT_EQ(readFile(share_ / "link (1).txt"), "l");
    EXPECT_EQ(readFile(share_ / "target.txt"), "t");
    // A dangling link counts as free: the file takes its place, and the link's target stays absent.
    EXPECT_FALSE(fs::is_symlink(share_ / "dangling.txt"));
    EXPECT_EQ(readFile(share_ / "dangling.txt"), "d");
    EXPECT_FALSE(fs::exists(share_ / "nowhere.txt"));
    EXPECT_TRUE(tempUploads(share_).empty());
}

TEST_F(UploadTest, FileWithoutAUsableNameStaysInItsTemporaryFile)
{
    // No free path exists for a name longer than the file system allows: that file stays hidden in
    // its temporary upload file, still counted, and the files after it still land.
    EXPECT_EQ(upload({filePart(std::string(300, 'n') + ".txt", "kept"), filePart("next.txt", "next")}).body,
        storedReply(2));
    const std::vector<std::string> temps = tempUploads(share_);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(std::regex_match(temps[0], std::regex("\\.upload-[0-9]+"))) << temps[0];
    EXPECT_EQ(readFile(share_ / temps[0]), "kept");
    struct stat info { };
    ASSERT_EQ(::stat((share_ / temps[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(
        fileTree(share_), (std::map<std::string, std::string>{{temps[0], "kept"}, {"next.txt", "next"}}));
}

TEST_F(UploadTest, ConcurrentUploadsOfOneNameLoseNothing)
{
    fs::create_directory(share_ / "sub");
    // Each round, several requests with many files of the same name. All bodies are held back by
    // their last bytes and then completed together, so that the requests choose and move names
    // at the same moment.
    constexpr int rounds = 20, requests = 4, filesPerRequest = 10;
    std::set<std::string> expected;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> wire;
        std::vector<std::unique_ptr<Connection>> connections;
        for (int side = 0; side < requests; ++side) {
            std::vector<FormPart> parts{pathField("sub")};
            for (int i = 0; i < filesPerRequest; ++i) {
                parts.push_back(filePart("same.txt",
                    std::to_string(round) + "-" + std::to_string(side) + "-" + std::to_string(i)));
                expected.insert(parts.back().content);
            }
            const std::string body = multipartBody(parts);
            wire.push_back(requestHead("POST", "/lanfile/upload", body.size(), formType) + body);
            connections.push_back(std::make_unique<Connection>(port()));
            ASSERT_TRUE(
                connections.back()->send(std::string_view(wire.back()).substr(0, wire.back().size() - 4)));
        }
        for (int side = 0; side < requests; ++side)
            ASSERT_TRUE(connections[side]->send(std::string_view(wire[side]).substr(wire[side].size() - 4)));
        for (const auto& c : connections) {
            const auto r = c->read();
            ASSERT_TRUE(r) << "round " << round;
            EXPECT_EQ(r->body, storedReply(filesPerRequest)) << "round " << round;
        }
    }

    std::set<std::string> names, got;
    for (const auto& [name, content] : fileTree(share_ / "sub")) {
        names.insert(name);
        got.insert(content);
    }
    EXPECT_EQ(got, expected);
    std::set<std::string> numbered{"same.txt"};
    for (std::size_t n = 1; n < expected.size(); ++n)
        numbered.insert("same (" + std::to_string(n) + ").txt");
    EXPECT_EQ(names, numbered);
    EXPECT_TRUE(tempUploads(share_).empty());
}

TEST_F(UploadTest, ReceivedNamesAreMadeSafe)
{
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {".env", "env"},
        {"...", "upload"},
        {"a:b.txt", "a_b.txt"},
        {" name.txt ", "name.txt"},
        {"docs/", "docs"},
        {"a<b>|c?*.txt", "a_b__c__.txt"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
    };
    std::vector<FormPart> parts;
    std::map<std::string, std::string> expected;
    for (const auto& [sent, stored] : cases) {
        parts.push_back(filePart(sent, sent));
        expected[stored] = sent;
    }
    EXPECT_EQ(upload(parts).body, storedReply(static_cast<int>(std::size(cases))));
    EXPECT_EQ(fileTree(share_), expected);
    for (const auto& [path, content] : fileTree(dir_.path()))
        EXPECT_TRUE(path.starts_with("share/")) << path << " is beside the share";
}

TEST_F(UploadTest, WhichPartsAreFiles)
{
    fs::create_directory(share_ / "sub");
    const auto form = [](std::string rest) { return "form-data; name=\"files\"; " + rest; };
    const std::vector<RawPart> parts = {
        // The extended name takes the place of the plain one, or stands alone.
        {form("filename=\"fallback.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt"), "ext"},
        {form("filename*=utf-8'en'r%C3%A9sum%C3%A9.pdf"), "ext-only"},
        // A part named "path" with a file name is a file, not the target.
        {"form-data; name=\"path\"; filename=\"p.txt\"", "other"},
        // An empty file name makes no file; named "path", it is the target.
        {form("filename=\"\""), "ignored"},
        {"form-data; name=\"path\"; filename=\"\"", "sub"},
        // Neither file nor path field.
        {"form-data; name=\"note\"", "other"},
        {"attachment; name=\"path\"", "other"},
    };
    EXPECT_EQ(uploadRaw(rawBody(parts)).body, storedReply(3));
    EXPECT_EQ(fileTree(share_),
        (std::map<std::string, std::string>{{"sub/", ""}, {"sub/\xc3\xa9t\xc3\xa9.txt", "ext"},
            {"sub/r\xc3\xa9sum\xc3\xa9.pdf", "ext-only"}, {"sub/p.txt", "other"}}));
}

TEST_F(UploadTest, OnlyAPathFieldCreatesNothing)
{
    fs::create_directory(share_ / "sub");
    const Response r = upload({pathField("sub")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, storedReply(0));
    EXPECT_EQ(fileTree(share_), (std::map<std::string, std::string>{{"sub/", ""}}));
}

TEST(UploadNoShareTest, RefusedWithoutSharedFolder)
{
    ServerProcess server;
    expectError(postForm(server.port(), "/lanfile/upload", {filePart("a.txt", "a")}), 400,
        "no shared folder selected");
}

TEST_F(UploadTest, BrokenRequestsLeaveNothingBehind)
{
    const std::string b(testBoundary);
    const std::string unfinishedFile = "--" + b
        + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\n"
        + std::string(300000, 'a');
    struct Case {
        std::string what;
        std::optional<std::string> contentType;
        std::string body;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"no content type", std::nullopt, multipartBody({filePart("a.txt", "a")}), 400,
            "multipart form required"},
        {"url-encoded form", "application/x-www-form-urlencoded", "path=sub", 400, "multipart form required"},
        {"no boundary", "multipart/form-data", multipartBody({filePart("a.txt", "a")}), 400,
            "multipart form required"},
        {"empty boundary", "multipart/form-data; boundary=", multipartBody({filePart("a.txt", "a")}), 400,
            "multipart form required"},
        {"empty body", formType, "", 400, "parse failed"},
        {"garbage", formType, "hello, this is not a multipart body\r\n", 400, "parse failed"},
        {"other boundary", formType,
            "--elsewhere\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--elsewhere--\r\n", 400,
            "parse failed"},
        // A whole file part, then the body ends between parts: the spooled file goes too.
        {"no closing boundary", formType, unfinishedFile + "\r\n--" + b + "\r\n", 400, "parse failed"},
        {"ends right after a delimiter", formType, unfinishedFile + "\r\n--" + b, 400, "parse failed"},
        {"ends after a delimiter and a dash", formType, unfinishedFile + "\r\n--" + b + "-", 400,
            "parse failed"},
        {"cut inside a field", formType,
            rawBody(
                {{"form-data; name=\"files\"; filename=\"b.txt\"", "b"}, {"form-data; name=\"note\"", "n"}},
                false),
            400, "parse failed"},
        // The body ends inside the file's content.
        {"cut inside a file", formType, unfinishedFile, 500, "failed to write to disk"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.contentType)
            headers.push_back("Content-Type: " + *c.contentType);
        const Response r = request(port(), "POST", "/lanfile/upload", c.body, headers);
        expectError(r, c.status, c.message, c.what);
        EXPECT_TRUE(fileTree(share_).empty()) << c.what;
    }
}

TEST_F(UploadTest, ClientLeavingMidFileLeavesNoTemporaryFile)
{
    {
        Connection c(port());
        const std::string head = "--" + std::string(testBoundary)
            + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n";
        ASSERT_TRUE(c.send(requestHead("POST", "/lanfile/upload", 100000000, formType) + head));
        ASSERT_TRUE(c.send(std::string(1 << 20, 'x')));
        ASSERT_TRUE(waitFor([&] { return !tempUploads(share_).empty(); }))
            << "no temporary file while receiving";
        EXPECT_TRUE(fileTree(share_).size() == 1);
    }
    EXPECT_TRUE(waitFor([&] { return fileTree(share_).empty(); }))
        << "left behind: " << (tempUploads(share_).empty() ? "" : tempUploads(share_).front());
    EXPECT_EQ(upload({filePart("after.txt", "ok")}).body, storedReply(1));
}

TEST_F(UploadTest, UnwritableTopLevelFailsEvenForAWritableTarget)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into every folder";
    fs::create_directory(share_ / "sub");
    fs::permissions(share_,
        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    expectError(upload({pathField("sub"), filePart("a.txt", "a")}), 500, "cannot write to target directory");
    fs::permissions(share_, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(fileTree(share_), (std::map<std::string, std::string>{{"sub/", ""}}));
}

TEST_F(UploadTest, ChunkedBody)
{
    const std::string body
        = multipartBody({pathField(""), filePart("chunked.txt", std::string(70000, 'c') + "end")});
    std::string wire
        = "POST /lanfile/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        + formType + "\r\n\r\n";
    char size[32];
    for (std::size_t pos = 0, step = 1; pos < body.size(); pos += step, step = step * 5 + 3) {
        const std::string piece = body.substr(pos, step);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire += size + piece + "\r\n";
    }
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
