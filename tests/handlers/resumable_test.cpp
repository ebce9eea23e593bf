// /lanfile/uploads in-process: the protocol's answers, where finished uploads land, what survives
// a restart, and when an upload left alone expires.
#include "support/checks.hpp"
#include "support/handler_fixture.hpp"
#include "support/resumable_requests.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Visible entries of a folder, by name.
std::set<std::string> visibleNames(const fs::path& dir)
{
    // The iterator does not descend into sub-folders, so a folder counts by its own name and its
    // contents do not. Names that begin with a dot are skipped, which lets a test say that an
    // unfinished upload shows nothing to a user even while its bytes are on the disk.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().front() != '.')
            names.insert(entry.path().filename().string());
    return names;
}

class ResumableTest : public ::testing::Test, protected HandlerFixture {
protected:
    // Creates an upload and returns its Location.
    std::string create(std::int64_t length, const std::vector<std::pair<std::string, std::string>>& meta)
    {
        // The creation request has no body, so the upload starts at offset 0 and its bytes come
        // later through patch().
        return createdLocation(request("POST", "/lanfile/uploads", {}, creationHeaders(length, meta)));
    }
    Response patch(const std::string& location, std::int64_t offset, std::string_view bytes,
        const std::string& type = chunkType)
    {
        // The offset is the client's claim of where the bytes go, which the server compares with
        // what it holds. The reply is returned unchecked, so that callers can test refusals too.
        return request("PATCH", location, bytes, patchHeaders(offset, type));
    }
    Response head(const std::string& location) { return request("HEAD", location, {}, {protocol}); }
};

TEST_F(ResumableTest, ProtocolAnswers)
{
    // OPTIONS goes out without the protocol header and still succeeds, whereas the table below
    // expects 412 when HEAD or POST leaves it out.
    const Response options = request("OPTIONS", "/lanfile/uploads");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(options.header("Tus-Version"), "1.0.0");
    EXPECT_EQ(options.header("Tus-Extension"), "creation,creation-with-upload,termination,expiration");
    const std::string maxSize = options.header("Tus-Max-Size");
    // A fatal check, because std::stoll reads this value below and would throw on anything that is
    // not a number.
    ASSERT_TRUE(std::regex_match(maxSize, std::regex("[0-9]+"))) << maxSize;

    // Ten bytes are announced and five sent, so the table runs against an upload that is half
    // done: its right offset is 5, and 5 more bytes are allowed.
    const std::string location = create(10, {{"filename", "a.txt"}});
    // Taken while the upload is unfinished. The end of the test uses the same path to see that the
    // hidden file has gone.
    const std::string data = hiddenData(share(), location);
    ASSERT_EQ(patch(location, 0, "01234").status, 204);

    // Each row is refused for one reason and the rest of its request is in order. "past the
    // length", for instance, has the right offset 5 but brings 7 bytes, and 5 + 7 = 12 is more
    // than the announced 10. The rows share one upload, so a request that was wrongly accepted
    // would also upset the rows after it and the checks below the loop.
    const struct {
        std::string what;
        std::string method;
        std::string target;
        std::vector<std::string> headers;
        std::string body;
        int status;
    } cases[] = {
        {"no protocol header", "HEAD", location, {}, {}, 412},
        {"another protocol version", "HEAD", location, {"Tus-Resumable: 0.2.2"}, {}, 412},
        {"creation without it", "POST", "/lanfile/uploads", {"Upload-Length: 1"}, {}, 412},
        {"unknown id", "HEAD", "/lanfile/uploads/0123456789abcdef0123456789abcdef", {protocol}, {}, 404},
        {"malformed id", "PATCH", "/lanfile/uploads/zz", {protocol, chunkType, "Upload-Offset: 0"}, "x", 404},
        {"no id", "HEAD", "/lanfile/uploads/", {protocol}, {}, 404},
        {"below an id", "HEAD", location + "/x", {protocol}, {}, 404},
        {"stale offset", "PATCH", location, {protocol, chunkType, "Upload-Offset: 0"}, "xxxxx", 409},
        {"offset ahead", "PATCH", location, {protocol, chunkType, "Upload-Offset: 7"}, "x", 409},
        {"no offset", "PATCH", location, {protocol, chunkType}, "x", 400},
        {"form body", "PATCH", location, {protocol, "Content-Type: text/plain", "Upload-Offset: 5"}, "x",
            415},
        {"no content type", "PATCH", location, {protocol, "Upload-Offset: 5"}, "x", 415},
        {"past the length", "PATCH", location, {protocol, chunkType, "Upload-Offset: 5"}, "0123456", 413},
        {"bad length", "POST", "/lanfile/uploads", {protocol, "Upload-Length: -1"}, {}, 400},
        {"no length", "POST", "/lanfile/uploads", {protocol}, {}, 400},
        {"deferred length", "POST", "/lanfile/uploads", {protocol, "Upload-Defer-Length: 1"}, {}, 400},
        {"bad metadata", "POST", "/lanfile/uploads", {protocol, "Upload-Length: 1", "Upload-Metadata: a !"},
            {}, 400},
        // Far past it: tests that run beside this one free space on the same disk meanwhile.
        {"more than the disk holds", "POST", "/lanfile/uploads",
            {protocol, "Upload-Length: " + std::to_string(std::stoll(maxSize) + (std::int64_t{1} << 40))}, {},
            413},
        {"a read", "GET", location, {protocol}, {}, 405},
        {"a page elsewhere", "PATCH", location,
            {protocol, chunkType, "Upload-Offset: 5", "Origin: http://elsewhere.example"}, "x", 403},
        {"creation on an upload", "POST", location, {protocol}, {}, 405},
    };
    for (const auto& c : cases) {
        const Response r = request(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << r.body;
        // The version header belongs on refusals as well, including the 412 for a request that did
        // not name the protocol and the 403 for a foreign origin.
        EXPECT_EQ(r.header("Tus-Resumable"), "1.0.0") << c.what;
    }
    // None of them changed a byte.
    EXPECT_EQ(readFile(data), "01234");
    // The server's own count must agree with the file: still 5, although several rows sent bytes.
    EXPECT_EQ(head(location).header("Upload-Offset"), "5");
    EXPECT_EQ(visibleNames(share()), std::set<std::string>{});

    const Response status = head(location);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("Upload-Length"), "10");
    // The offset changes with each accepted PATCH, so a cached answer would make a client resume
    // at the wrong place.
    EXPECT_EQ(status.header("Cache-Control"), "no-store");
    EXPECT_FALSE(status.header("Upload-Expires").empty());

    // These five bytes bring the offset to the announced length, 5 + 5 = 10, and that finishes the
    // upload. No further request is needed: a.txt is expected in the share as soon as this reply
    // is back.
    const Response done = patch(location, 5, "56789");
    EXPECT_EQ(done.status, 204);
    EXPECT_EQ(done.header("Upload-Offset"), "10");
    // HTTP does not allow Content-Length on a 204 reply.
    EXPECT_FALSE(done.hasHeader("Content-Length"));
    EXPECT_EQ(readFile(share() / "a.txt"), "0123456789");
    // The last reply may be lost on the way: asking again tells that the upload is whole.
    EXPECT_EQ(head(location).header("Upload-Offset"), "10");
    // An empty PATCH at the final offset is accepted, so a client that repeats its last step gets
    // a success and not an error.
    EXPECT_EQ(patch(location, 10, "").status, 204);
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(ResumableTest, TerminationRemovesTheBytes)
{
    const std::string location = create(10, {{"filename", "gone.txt"}});
    ASSERT_EQ(patch(location, 0, "0123").status, 204);
    const Response removed = request("DELETE", location, {}, {protocol});
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(head(location).status, 404);
    EXPECT_EQ(patch(location, 4, "x").status, 404);
    // fileTree also lists names that begin with a dot, unlike visibleNames, so an empty tree means
    // that no hidden file was left either.
    EXPECT_TRUE(fileTree(share()).empty());
}

TEST_F(ResumableTest, AFailedWriteIsLoggedWithItsCauseAndWithoutTheId)
{
    const std::string location = create(10, {{"filename", "a.txt"}});
    ASSERT_EQ(patch(location, 0, "0123").status, 204);
    // Taking the file away behind the server's back makes the next write fail. The server has to
    // report this and must not quietly start a new file, which would lack the first four bytes.
    fs::remove(hiddenData(share(), location));

    ::testing::internal::CaptureStderr();
    const Response failed = patch(location, 4, "456");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 500);
    // The client gets only the general message. The cause, with the name of the upload, goes to
    // the log.
    EXPECT_EQ(failed.body, "failed to write to disk\n");
    EXPECT_NE(
        log.find(
            "[harlume] resumable upload of \"a.txt\": cannot write its bytes: No such file or directory\n"),
        std::string::npos)
        << log;
    // The id is what follows the last slash of the location. With the protocol header it is enough
    // to continue or delete the upload, so it must stay out of the log.
    EXPECT_EQ(log.find(location.substr(location.rfind('/') + 1)), std::string::npos) << log;
}

TEST_F(ResumableTest, FinishedUploadsLandAsMultipartUploadsDo)
{
    dir().mkdir("share/sub");
    dir().write("share/taken.txt", "older");
    // Occupies the name that "../../a:b.txt" is cleaned to. That row therefore needs both steps in
    // order: cleaning gives a_b.txt, and the search for a free name then gives "a_b (1).txt".
    dir().write("share/a_b.txt", "older");
    const struct {
        std::string what;
        std::vector<std::pair<std::string, std::string>> meta;
        std::string lands; // relative to the share
    } cases[] = {
        {"a sub-folder", {{"filename", "x.txt"}, {"path", "sub"}}, "sub/x.txt"},
        {"a taken name gets a number", {{"filename", "taken.txt"}}, "taken (1).txt"},
        {"an unsafe name", {{"filename", "../../a:b.txt"}}, "a_b (1).txt"},
        {"outside the share", {{"filename", "out.txt"}, {"path", "../elsewhere"}}, "out.txt"},
        {"a missing folder", {{"filename", "miss.txt"}, {"path", "no/such"}}, "miss.txt"},
        {"no name", {{"path", "sub"}}, "sub/upload"},
    };
    // The three bytes of "new" are the whole announced length, so one PATCH finishes each upload.
    // A path that leaves the share or names no folder is not an error: the file lands at the top
    // of the share.
    for (const auto& c : cases) {
        const std::string location = create(3, c.meta);
        EXPECT_EQ(patch(location, 0, "new").status, 204) << c.what;
        EXPECT_EQ(readFile(share() / c.lands), "new") << c.what;
    }
    EXPECT_EQ(readFile(share() / "taken.txt"), "older");

    // Creation with the bytes in the same request, and an empty file, finish at once.
    const Response whole = request("POST", "/lanfile/uploads", "all of it",
        {protocol, chunkType, "Upload-Length: 9",
            "Upload-Metadata: " + metadata({{"filename", "whole.txt"}})});
    EXPECT_EQ(whole.status, 201);
    // "all of it" is nine bytes, equal to Upload-Length, so the creation reply already reports the
    // final offset.
    EXPECT_EQ(whole.header("Upload-Offset"), "9");
    EXPECT_EQ(readFile(share() / "whole.txt"), "all of it");
    // With a length of 0 there is nothing to wait for: the file must exist without any PATCH.
    const Response empty = request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 0", "Upload-Metadata: " + metadata({{"filename", "empty.txt"}})});
    EXPECT_EQ(empty.status, 201);
    EXPECT_TRUE(fs::exists(share() / "empty.txt"));
}

TEST_F(ResumableTest, TwoUploadsOfOneNameFinishingTogetherKeepBothFiles)
{
    // Both uploads exist before either has finished, so the second name cannot be settled by
    // looking at the share at creation. It has to be chosen when the bytes are complete.
    const std::string first = create(4, {{"filename", "same.txt"}});
    const std::string second = create(4, {{"filename", "same.txt"}});
    std::thread other([&] { EXPECT_EQ(patch(second, 0, "two!").status, 204); });
    EXPECT_EQ(patch(first, 0, "one!").status, 204);
    // Both requests must be over before the files are read, and a thread that is still joinable
    // when destroyed would end the program.
    other.join();
    // Which upload gets the plain name depends on timing, so the contents are compared as a set.
    // If one file had replaced the other, a text would be missing.
    std::set<std::string> contents{readFile(share() / "same.txt"), readFile(share() / "same (1).txt")};
    EXPECT_EQ(contents, (std::set<std::string>{"one!", "two!"}));
}

TEST_F(ResumableTest, ASendIsRelayedToItsDevice)
{
    // The "to" field turns the upload into a send to a device. The poll below shows what is made
    // of the values: " phone1 " and " Laptop " lose their spaces, and "dir/photo.jpg" keeps only
    // its last part.
    const std::string location
        = create(6, {{"filename", "dir/photo.jpg"}, {"to", " phone1 "}, {"from", " Laptop "}});
    ASSERT_EQ(patch(location, 0, "abc").status, 204);
    ASSERT_EQ(patch(location, 3, "def").status, 204);
    // Polling as phone1 is how the receiving device learns of the file. Its inbox must hold one
    // entry, with the size of both pieces together, 3 + 3 = 6.
    const Response poll = request(
        "POST", "/lanfile/poll", R"({"id":"phone1","name":"Phone"})", {"Content-Type: application/json"});
    std::smatch tid;
    // Fatal on a mismatch, because the captured tid is needed to fetch the file.
    ASSERT_TRUE(std::regex_search(poll.body, tid,
        std::regex(
            R"re("inbox":\[\{"tid":"(xfer-[0-9]+\.bin)","from":"Laptop","name":"photo.jpg","size":6\}\])re")))
        << poll.body;
    const Response received = request("GET", "/lanfile/receive?tid=" + tid[1].str());
    EXPECT_EQ(received.status, 200);
    EXPECT_EQ(received.body, "abcdef");

    // A target of blanks is empty once trimmed. It is refused and not treated as an upload into
    // the share.
    const Response noTarget = request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 1", "Upload-Metadata: " + metadata({{"filename", "a"}, {"to", "  "}})});
    expectError(noTarget, 400, "missing target device");
}

TEST(ResumableNoShare, CreationNeedsASharedFolder)
{
    // Built by hand, because the fixture class above always starts with a shared folder.
    const HandlerFixture app(HandlerFixture::Share::none);
    const Response r = app.request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 1", "Upload-Metadata: " + metadata({{"filename", "a"}})});
    expectError(r, 400, "no shared folder selected");
    EXPECT_EQ(r.header("Tus-Resumable"), "1.0.0");
}

TEST_F(ResumableTest, AnUnwritableShareIsRefusedAtCreation)
{
    // Permission bits do not hold root back, so the creation would succeed and the test would fail
    // for no good reason.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    fs::permissions(share(), fs::perms::owner_read | fs::perms::owner_exec);
    const Response r = request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 1", "Upload-Metadata: " + metadata({{"filename", "a"}})});
    // Restored before the check, so the folder is writable again whatever the outcome.
    fs::permissions(share(), fs::perms::owner_all);
    expectError(r, 500, "cannot write to target directory");
}

TEST_F(ResumableTest, AnUploadIntoTheShareOutlivesARestart)
{
    const std::string location = create(10, {{"filename", "later.txt"}, {"path", "sub"}});
    // Made only after the upload was created with path "sub". The file still lands there, so the
    // target folder must be looked up later than creation; a folder missing at the end would mean
    // the top of the share.
    dir().mkdir("share/sub");
    ASSERT_EQ(patch(location, 0, "01234").status, 204);
    restart();

    // The new start must find the upload under its old location and with the five bytes it already
    // had.
    EXPECT_EQ(head(location).header("Upload-Offset"), "5");
    ASSERT_EQ(patch(location, 5, "56789").status, 204);
    EXPECT_EQ(readFile(share() / "sub/later.txt"), "0123456789");
}

TEST_F(ResumableTest, AnExpiredUploadIsGoneWithItsFilesAfterAStart)
{
    const std::string location = create(10, {{"filename", "old.txt"}});
    ASSERT_EQ(patch(location, 0, "01234").status, 204);
    advance(25h);
    restart();
    // Checked before any request names the upload, so the start itself has to clear the files and
    // not a later lookup.
    EXPECT_TRUE(fileTree(share()).empty());
    EXPECT_EQ(head(location).status, 404);
}

TEST_F(ResumableTest, AnUploadLeftForADayIsGoneWithItsFiles)
{
    const std::string location = create(10, {{"filename", "old.txt"}});
    ASSERT_EQ(patch(location, 0, "01234").status, 204);
    advance(24h);
    // At exactly 24 hours the upload is still alive. This HEAD must not extend its life, or the
    // 404 one millisecond later would not come.
    EXPECT_EQ(head(location).header("Upload-Offset"), "5");
    advance(1ms);
    EXPECT_EQ(head(location).status, 404);
    // No restart here: a running server has to remove the files as well.
    EXPECT_TRUE(fileTree(share()).empty());
    EXPECT_EQ(patch(location, 5, "56789").status, 404);
}

} // namespace
} // namespace harlume::test
