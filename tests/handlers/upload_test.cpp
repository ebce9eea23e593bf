// /lanfile/upload in-process against a real shared folder: where files land, under which names,
// and what a failed request leaves behind.
#include "support/checks.hpp"
#include "support/handler_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;

// A part with a Content-Disposition written by hand, for parameters multipartBody cannot express.
struct RawPart {
    // Written into the header as it stands, so a test can give any parameters, quoting or
    // disposition type.
    std::string disposition;
    std::string content;
};

std::string rawBody(const std::vector<RawPart>& parts, bool closed = true)
{
    std::string body;
    for (const RawPart& p : parts)
        body += "--" + std::string(testBoundary) + "\r\nContent-Disposition: " + p.disposition + "\r\n\r\n"
            + p.content + "\r\n";
    // With closed set to false the body stops after the last part's line break, as if the sender
    // had gone away between two parts.
    if (closed)
        body += "--" + std::string(testBoundary) + "--\r\n";
    return body;
}

FormPart pathField(std::string content)
{
    // The missing file name is what makes this part a form field and not a file.
    return {"path", std::nullopt, std::move(content)};
}

// Lets requests on several threads go on together once all of them have arrived, or after 20 s.
class Gate {
public:
    // Has to equal the number of threads that will arrive. With fewer arrivals each waiter sits
    // out the full 20 seconds.
    explicit Gate(int expected)
        : expected_(expected)
    {
    }
    void arriveAndWait()
    {
        // The count rises under the lock and the waiters are woken at once. The last thread to
        // arrive finds the condition already true and does not sleep; with 4 expected, the first
        // three wait for the fourth.
        std::unique_lock lock(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
    }
    bool opened()
    {
        // Tells a real meeting from a wait that merely ran out, which arriveAndWait() does not
        // report.
        std::lock_guard lock(mu_);
        return arrived_ >= expected_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_ and never reset, so a gate serves for one meeting only.
    int arrived_ = 0;
    const int expected_;
};

// Hands out a body but for its last `heldBack` bytes, then waits at `gate` before the rest.
class HeldBackSource final : public http::BodySource {
public:
    // The body is viewed and not copied, and the gate is held by reference, so both must outlive
    // the source. heldBack must not exceed the body's size, because the unsigned subtraction in
    // read() would wrap.
    HeldBackSource(std::string_view body, std::size_t heldBack, Gate& gate)
        : body_(body)
        , heldBack_(heldBack)
        , gate_(gate)
    {
    }
    std::size_t read(std::span<char> buf, std::error_code&) override
    {
        // Reached on the first read after everything but the tail has been handed out. The wait
        // happens once, since released_ then stays true.
        if (!released_ && pos_ == body_.size() - heldBack_) {
            gate_.arriveAndWait();
            released_ = true;
        }
        // Until the release, a read is cut off at the start of the tail, however large the buffer
        // is. With a body of 100 bytes and 4 held back, reads stop at 96, the next one waits, and
        // the last 4 follow. After that n is 0, which marks the end of the body.
        const std::size_t end = released_ ? body_.size() : body_.size() - heldBack_;
        const std::size_t n = std::min(buf.size(), end - pos_);
        std::copy_n(body_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    void interrupt() override { }

private:
    std::string_view body_;
    std::size_t heldBack_;
    Gate& gate_;
    std::size_t pos_ = 0;
    bool released_ = false;
};

class UploadTest : public ::testing::Test, protected HandlerFixture {
protected:
    Response upload(const std::vector<FormPart>& parts) const { return postForm("/lanfile/upload", parts); }
    Response uploadRaw(std::string_view body, std::string contentType = formType) const
    {
        return request("POST", "/lanfile/upload", body, {"Content-Type: " + contentType});
    }
};

TEST_F(UploadTest, ReplyAndStoredFile)
{
    std::string binary;
    // Bytes that resemble the delimiter must come through untouched.
    for (int i = 0; i < 200000; ++i)
        binary += static_cast<char>(i * 7 % 256);
    // Starts like a real delimiter and then breaks off, so a parser that has begun to match must
    // give these bytes back to the content.
    binary += "\r\n--" + std::string(testBoundary).substr(0, 10) + "\r\n--\r\n";
    const Response r = upload({filePart("hello.txt", "hi"), filePart("data.bin", binary)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, storedReply(2));
    // The whole tree is compared, so a temporary file left behind would show up here too.
    EXPECT_EQ(
        fileTree(share()), (std::map<std::string, std::string>{{"hello.txt", "hi"}, {"data.bin", binary}}));
    struct stat info { };
    ASSERT_EQ(::stat((share() / "hello.txt").c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// However the body comes in, the same files land: a byte at a time, in odd sizes, or whole.
TEST_F(UploadTest, BodyPiecesDoNotMatter)
{
    const std::string second = pattern(70000, 5);
    // The content of a.txt ends in a line break and two dashes, just ahead of the real delimiter.
    // A parser that gives up its false match must still notice the true one right after it.
    const std::string body
        = multipartBody({pathField("sub"), filePart("a.txt", "first\r\n--"), filePart("b.txt", second)});
    const std::vector<std::size_t> splits[] = {{1}, {2, 3, 5, 7}, {4095, 1, 65536}, {}};
    for (const auto& split : splits) {
        // Emptied for each way of splitting, or the second round would store "a (1).txt" and the
        // comparison would fail.
        fs::remove_all(share() / "sub");
        fs::create_directory(share() / "sub");
        const Response r = serve({"POST", "/lanfile/upload", body, {"Content-Type: " + formType}, split});
        EXPECT_EQ(r.body, storedReply(2)) << split.size();
        // Folders appear in the tree with a trailing slash and empty content.
        EXPECT_EQ(fileTree(share()),
            (std::map<std::string, std::string>{
                {"sub/", ""}, {"sub/a.txt", "first\r\n--"}, {"sub/b.txt", second}}))
            << split.size();
    }
}

TEST_F(UploadTest, AcceptedFormsOfTheRequest)
{
    const std::string body = multipartBody({filePart("x.txt", "x")});
    const std::string b(testBoundary);
    struct Case {
        std::string method;
        std::string contentType;
    };
    // PUT works like POST, and any multipart subtype will do. The type and the parameter name may
    // be in any letter case, the boundary may be quoted, and other parameters may come before it.
    const Case cases[] = {
        {"POST", "multipart/form-data; boundary=" + b},
        {"PUT", "multipart/form-data; boundary=" + b},
        {"POST", "multipart/form-data; boundary=\"" + b + "\""},
        {"POST", "Multipart/Form-Data; charset=utf-8; BOUNDARY=" + b},
        {"POST", "multipart/mixed; boundary=" + b},
    };
    // The same name is sent each time, so the files pile up: the first request stores x.txt and
    // the fifth "x (4).txt".
    int n = 0;
    for (const Case& c : cases) {
        const Response r = request(c.method, "/lanfile/upload", body, {"Content-Type: " + c.contentType});
        EXPECT_EQ(r.body, storedReply(1)) << c.method << " " << c.contentType;
        EXPECT_EQ(
            readFile(share() / (n == 0 ? std::string("x.txt") : "x (" + std::to_string(n) + ").txt")), "x")
            << c.contentType;
        ++n;
    }
}

TEST_F(UploadTest, TargetFolderField)
{
    fs::create_directories(share() / "sub" / "deep");
    fs::create_directory(share() / "other");
    dir().write("share/plain.txt", "p");
    // A folder beside the share. It really exists, so "../outside" is refused for where it leads
    // and not for being missing.
    dir().write("outside/keep.txt", "k");
    struct Case {
        std::vector<FormPart> parts;
        fs::path landsIn;
    };
    // The target is known only at the end of the body: a path field may follow the file, and the
    // last one counts. Surrounding white space is dropped and backslashes separate folders like
    // slashes. In the last row an empty path overrides the earlier "sub".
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
        // Each row has exactly one part with a file name, so the search finds something and its
        // result can be dereferenced.
        const std::string name = *std::ranges::find_if(c.parts, [](const FormPart& p) {
            return p.filename.has_value();
        })->filename;
        const Response r = upload(c.parts);
        EXPECT_EQ(r.body, storedReply(1)) << name;
        // The content is the file name without its "f", so "f10" must hold "10". An empty landsIn
        // leaves the path at the top of the share.
        EXPECT_EQ(readFile(share() / c.landsIn / name), name.substr(1)) << name;
    }
    EXPECT_EQ(fileTree(dir().path() / "outside"), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
    EXPECT_TRUE(tempUploads(share()).empty());
}

TEST_F(UploadTest, PathFieldCountsWithItsFirst4096Bytes)
{
    fs::create_directories(share() / "sub" / "deep");
    // Exactly 4096 bytes that name sub/deep once trimmed, then one byte more: reading one byte
    // less or more, or not trimming, names a folder that does not exist.
    std::string field = "  sub";
    // The sum: 5 characters so far, 2043 times 2 for the "/." pairs, and 5 for "/deep" make 4096.
    // Each "/." stays in the same folder, so the length grows but the meaning does not.
    for (int i = 0; i < 2043; ++i)
        field += "/.";
    field += "/deep";
    ASSERT_EQ(field.size(), 4096u);
    // If this byte were read, the path would end in "deepZ", which does not exist, and the file
    // would land at the top.
    field += "Z";
    EXPECT_EQ(upload({pathField(field), filePart("long.txt", "L")}).body, storedReply(1));
    EXPECT_EQ(readFile(share() / "sub" / "deep" / "long.txt"), "L");

    // The other way round: the first 4096 bytes are only separators, so the top of the share.
    EXPECT_EQ(
        upload({pathField(std::string(4096, '/') + "sub"), filePart("top.txt", "T")}).body, storedReply(1));
    EXPECT_EQ(readFile(share() / "top.txt"), "T");
    // Reading past the limit would have found "sub" after the slashes and put the file here.
    EXPECT_FALSE(fs::exists(share() / "sub" / "top.txt"));
}

TEST_F(UploadTest, NumberedNamesOnCollision)
{
    // Two files of one name in a single request collide just as two requests do, and both count in
    // the reply.
    EXPECT_EQ(upload({filePart("a.txt", "first"), filePart("a.txt", "second"), filePart("b", "b1")}).body,
        storedReply(3));
    EXPECT_EQ(fileTree(share()),
        (std::map<std::string, std::string>{{"a.txt", "first"}, {"a (1).txt", "second"}, {"b", "b1"}}));
    // A later request goes on with the next free number, 2, and the files stored before keep their
    // content.
    EXPECT_EQ(upload({filePart("a.txt", "third")}).body, storedReply(1));
    EXPECT_EQ(readFile(share() / "a (2).txt"), "third");
    EXPECT_EQ(readFile(share() / "a.txt"), "first");
    EXPECT_EQ(readFile(share() / "a (1).txt"), "second");
    // A folder takes a name as well as a file does.
    fs::create_directory(share() / "c.txt");
    EXPECT_EQ(upload({filePart("c.txt", "c")}).body, storedReply(1));
    EXPECT_EQ(readFile(share() / "c (1).txt"), "c");
}

TEST_F(UploadTest, LinksTakeANameOnlyWhenTheyLeadSomewhere)
{
    dir().write("share/target.txt", "t");
    // The link's target is relative and is resolved from the share itself, so this link leads to
    // target.txt and the next one to nothing.
    fs::create_symlink("target.txt", share() / "link.txt");
    fs::create_symlink("nowhere.txt", share() / "dangling.txt");
    EXPECT_EQ(upload({filePart("link.txt", "l"), filePart("dangling.txt", "d")}).body, storedReply(2));
    EXPECT_EQ(readFile(share() / "link (1).txt"), "l");
    // The upload must not be written through the link into the file it points to.
    EXPECT_EQ(readFile(share() / "target.txt"), "t");
    // A dangling link counts as free: the file takes its place, and the link's target stays absent.
    EXPECT_FALSE(fs::is_symlink(share() / "dangling.txt"));
    EXPECT_EQ(readFile(share() / "dangling.txt"), "d");
    EXPECT_FALSE(fs::exists(share() / "nowhere.txt"));
    EXPECT_TRUE(tempUploads(share()).empty());
}

TEST_F(UploadTest, FileWithoutAUsableNameStaysInItsTemporaryFile)
{
    // No free path exists for a name longer than the file system allows: that file stays hidden in
    // its temporary upload file, still counted, and the files after it still land. The log says
    // where it is and why.
    const std::string longName = std::string(300, 'n') + ".txt";
    testing::internal::CaptureStderr();
    EXPECT_EQ(upload({filePart(longName, "kept"), filePart("next.txt", "next")}).body, storedReply(2));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::vector<std::string> temps = tempUploads(share());
    // Fatal, because temps[0] is used from here on.
    ASSERT_EQ(temps.size(), 1u);
    // Only the end of the line is compared, as the text before the program's tag is not fixed. The
    // message names the file wanted, the hidden file that holds the bytes, and the system call
    // that failed with its reason.
    EXPECT_TRUE(
        log.ends_with(" [harlume] upload: " + longName + " stays hidden as " + (share() / temps[0]).string()
            + ": stat " + (share() / longName).string() + ": File name too long\n"))
        << log;
    // One line for the one file that failed: next.txt must log nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(std::regex_match(temps[0], std::regex("\\.upload-[0-9]+"))) << temps[0];
    EXPECT_EQ(readFile(share() / temps[0]), "kept");
    struct stat info { };
    ASSERT_EQ(::stat((share() / temps[0]).c_str(), &info), 0);
    // The hidden file has the same owner-only mode as a file that landed.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(
        fileTree(share()), (std::map<std::string, std::string>{{temps[0], "kept"}, {"next.txt", "next"}}));
}

TEST_F(UploadTest, ConcurrentUploadsOfOneNameLoseNothing)
{
    fs::create_directory(share() / "sub");
    // Each round, several requests with many files of the same name. All bodies are held back by
    // their last bytes and then completed together, so that the requests choose and move names
    // at the same moment.
    constexpr int rounds = 20, requests = 4, filesPerRequest = 10;
    std::set<std::string> expected;
    for (int round = 0; round < rounds; ++round) {
        // A new gate for each round, because the old one stays open once it has let its threads
        // through.
        Gate together(requests);
        std::vector<std::string> bodies;
        for (int side = 0; side < requests; ++side) {
            std::vector<FormPart> parts{pathField("sub")};
            for (int i = 0; i < filesPerRequest; ++i) {
                // Round, request and file number make each content unique, such as "3-1-7", so a
                // lost or overwritten file can be noticed.
                parts.push_back(filePart("same.txt",
                    std::to_string(round) + "-" + std::to_string(side) + "-" + std::to_string(i)));
                expected.insert(parts.back().content);
            }
            bodies.push_back(multipartBody(parts));
        }
        // Sized before the threads start, so each thread writes to its own element and the vector
        // never moves.
        std::vector<Response> replies(requests);
        std::vector<std::thread> threads;
        for (int side = 0; side < requests; ++side) {
            // The loop variable is captured by value because it changes while the threads run. The
            // rest is captured by reference, which holds because the threads are joined before the
            // round ends.
            threads.emplace_back([&, side] {
                // Without its last four bytes no body is complete, so no request can finish before
                // all of them have arrived at the gate.
                HeldBackSource source(bodies[side], 4, together);
                replies[side] = serve(
                    {"POST", "/lanfile/upload", bodies[side], {"Content-Type: " + formType}, {}}, source);
            });
        }
        for (std::thread& t : threads)
            t.join();
        // If the gate timed out, the requests did not run together and the round proves nothing.
        // The check stands after the joins, since leaving the test with threads still running
        // would end the program.
        ASSERT_TRUE(together.opened()) << "round " << round;
        for (const Response& r : replies)
            EXPECT_EQ(r.body, storedReply(filesPerRequest)) << "round " << round;
    }

    std::set<std::string> names, got;
    for (const auto& [name, content] : fileTree(share() / "sub")) {
        names.insert(name);
        got.insert(content);
    }
    // Equal sets mean that no upload was lost to another that took its name.
    EXPECT_EQ(got, expected);
    // The names must be same.txt and then "same (1).txt" up to "same (799).txt" without a gap. A
    // gap would mean that a number was taken and not used.
    std::set<std::string> numbered{"same.txt"};
    for (std::size_t n = 1; n < expected.size(); ++n)
        numbered.insert("same (" + std::to_string(n) + ").txt");
    EXPECT_EQ(names, numbered);
    EXPECT_TRUE(tempUploads(share()).empty());
}

TEST_F(UploadTest, ReceivedNamesAreMadeSafe)
{
    // Only the part after the last slash or backslash counts, with trailing slashes ignored. Outer
    // spaces and leading dots go, and if nothing is left, as with "...", the name is "upload".
    // Each forbidden character becomes one underscore, so "|c?*" turns into "_c__". Letters beyond
    // ASCII stay as they are.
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
    // All names go in one request. The stored names differ from each other, so no number is added
    // and the table can be compared directly.
    std::vector<FormPart> parts;
    std::map<std::string, std::string> expected;
    // Each file holds the name it was sent under, so the tree shows which sent name became which
    // stored one.
    for (const auto& [sent, stored] : cases) {
        parts.push_back(filePart(sent, sent));
        expected[stored] = sent;
    }
    EXPECT_EQ(upload(parts).body, storedReply(static_cast<int>(std::size(cases))));
    EXPECT_EQ(fileTree(share()), expected);
    // Looks at the fixture's whole folder, one level above the share, to see that names like
    // "../../etc/passwd" created nothing beside it.
    for (const auto& [path, content] : fileTree(dir().path()))
        EXPECT_TRUE(path.starts_with("share/") || path == "tmp/") << path << " is beside the share";
}

TEST_F(UploadTest, WhichPartsAreFiles)
{
    fs::create_directory(share() / "sub");
    const auto form = [](std::string rest) { return "form-data; name=\"files\"; " + rest; };
    // The folder "other" does not exist. If one of the later parts with that content were taken as
    // the target, the files would land at the top and not in "sub".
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
    // Three parts count as files: the two with an extended name and p.txt. The part with an empty
    // file name does not.
    EXPECT_EQ(uploadRaw(rawBody(parts)).body, storedReply(3));
    EXPECT_EQ(fileTree(share()),
        (std::map<std::string, std::string>{{"sub/", ""}, {"sub/\xc3\xa9t\xc3\xa9.txt", "ext"},
            {"sub/r\xc3\xa9sum\xc3\xa9.pdf", "ext-only"}, {"sub/p.txt", "other"}}));
}

TEST_F(UploadTest, OnlyAPathFieldCreatesNothing)
{
    fs::create_directory(share() / "sub");
    const Response r = upload({pathField("sub")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A form without files is a success with a count of zero, not an error.
    EXPECT_EQ(r.body, storedReply(0));
    EXPECT_EQ(fileTree(share()), (std::map<std::string, std::string>{{"sub/", ""}}));
}

TEST(UploadNoShareTest, RefusedWithoutSharedFolder)
{
    const HandlerFixture app(HandlerFixture::Share::none);
    expectError(app.postForm("/lanfile/upload", {filePart("a.txt", "a")}), 400, "no shared folder selected");
}

TEST_F(UploadTest, BrokenRequestsLeaveNothingBehind)
{
    const std::string b(testBoundary);
    // Stops in the middle of the file's content, with no line break or delimiter after it. The
    // table uses it as it is for a cut inside a file and adds different endings for the other
    // cases.
    const std::string unfinishedFile = "--" + b
        + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\n"
        + std::string(300000, 'a');
    struct Case {
        std::string what;
        // No value means that the header is not sent, which differs from sending a type that is
        // not multipart.
        std::optional<std::string> contentType;
        std::string body;
        int status;
        std::string message;
    };
    // The answer depends on where the body breaks. An unusable content type or a fault between
    // parts is a 400, while a body that ends inside a file's content is a 500, since that surfaces
    // while the file is being stored.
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
        // Captured for each case separately, so a stray log line is reported with the case that
        // caused it.
        testing::internal::CaptureStderr();
        const Response r = request("POST", "/lanfile/upload", c.body, headers);
        // Each is the client's doing, which the server's log has no use for.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        expectError(r, c.status, c.message, c.what);
        // Hidden names are in the tree too, so this also shows that the temporary file was
        // removed.
        EXPECT_TRUE(fileTree(share()).empty()) << c.what;
    }
}

TEST_F(UploadTest, UnwritableTopLevelFailsEvenForAWritableTarget)
{
    // Root may write regardless of the permission bits, so the refusal would never come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into every folder";
    fs::create_directory(share() / "sub");
    // Takes away write permission from the top of the share only; "sub" itself stays writable.
    fs::permissions(share(),
        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    // Refused although the target would accept the file, because an upload needs to write at the
    // top of the share before it reaches its target.
    expectError(upload({pathField("sub"), filePart("a.txt", "a")}), 500, "cannot write to target directory");
    // Adds the owner's rights back to the share before its content is examined.
    fs::permissions(share(), fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(fileTree(share()), (std::map<std::string, std::string>{{"sub/", ""}}));
}

} // namespace
} // namespace harlume::test
