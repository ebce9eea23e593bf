// Presence poll and relay between devices in-process: exact reply bytes, what lands in the relay
// directory, when devices and relayed files expire, and what odd requests leave behind.
#include "support/checks.hpp"
#include "support/handler_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The count is of repetitions, not of characters or bytes: "aé" taken 35 times is 70 characters in
// 105 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class PollRelayTest : public ::testing::Test, protected HandlerFixture {
protected:
    // The body goes out as given, so a test can post broken JSON under a JSON content type.
    Response poll(std::string_view body) const
    {
        return request("POST", "/lanfile/poll", body, {"Content-Type: application/json"});
    }
    // A poll both registers the device and returns its inbox, so tests use this to bring a device
    // online as well as to look at its state.
    Response pollAs(std::string_view id, std::string_view name) const { return poll(device(id, name)); }

    Response send(std::string_view query, const std::vector<FormPart>& parts) const
    {
        return postForm("/lanfile/send" + std::string(query), parts);
    }
    // Unlike send, this builds no form: body and content type may contradict each other, and an
    // empty content type leaves the header out altogether.
    Response sendRaw(std::string_view query, std::string_view body, std::string_view contentType) const
    {
        std::vector<std::string> headers;
        if (!contentType.empty())
            headers.push_back("Content-Type: " + std::string(contentType));
        return request("POST", "/lanfile/send" + std::string(query), body, headers);
    }
    // The id is percent-encoded here, so this suits well-formed ids; tests of odd queries write
    // the target themselves. A GET that succeeds uses the file up, a HEAD does not.
    Response receive(std::string_view tid, std::string_view method = "GET") const
    {
        return request(method, "/lanfile/receive?tid=" + pct(tid));
    }

    // Every folder the handlers made in the temporary directory for relaying.
    std::vector<fs::path> relayDirs() const { return relayFolders(tmpdir()); }
    fs::path relayDir() const { return onlyRelayFolder(tmpdir()); }
    std::map<std::string, std::uintmax_t> storedSizes() const { return relayedSizes(relayDir()); }
    // The reply to a send gives only a count, so the transfer id, which is also the name of the
    // stored file, is looked up by content. Files waiting at the same time therefore need
    // different contents.
    std::string tidOf(std::string_view content) const { return relayedFileHolding(relayDir(), content); }
    // Sends one file to `to` from "Alice" and returns its transfer id.
    std::string relay(std::string_view to, const std::string& name, const std::string& content) const
    {
        const Response r = send("?to=" + pct(to) + "&from=Alice", {{"files", name, content}});
        // This has to be an EXPECT: a failing ASSERT returns without a value, which a function
        // returning a string does not allow. Callers that depend on the id check that it is not
        // empty.
        EXPECT_EQ(r.body, storedReply(1));
        return tidOf(content);
    }
};

TEST_F(PollRelayTest, PollRegistersTheTrimmedAndCutDevice)
{
    const std::string fffd = "\xef\xbf\xbd";
    // 70 characters, to be cut to the id limit of 64, which is 32 repetitions. A limit counted in
    // bytes would end elsewhere, as 'é' takes two.
    const std::string id70 = repeat("a\u00e9", 35);
    // 45 characters of two, three and four bytes in turn. The name limit of 40 characters keeps 13
    // whole triples, which make 39, and one more 'ü'; no character is split.
    const std::string name45 = repeat("\u00fc\u20ac\U0001F600", 15);
    struct Case {
        std::string body;
        std::string id; // "" for an anonymous poll
        std::string name; // as listed
    };
    // Ids and names are trimmed first, Unicode spaces included, and cut afterwards: ten leading
    // spaces do not count against the 64 characters of an id. A missing, blank or non-string name
    // becomes "Device", while a missing or blank id makes the poll anonymous whatever the name.
    // Keys match in any case, text after the object is ignored, and an invalid byte turns into
    // U+FFFD.
    const Case cases[] = {
        {device("c1", " Pixel "), "c1", "Pixel"},
        {device(" \t c1 \u00a0", "\u3000Pixel\n"), "c1", "Pixel"},
        {device(id70, "n"), repeat("a\u00e9", 32), "n"},
        {device(std::string(10, ' ') + repeat("0123456789abcdef", 4) + "  ", "n"),
            repeat("0123456789abcdef", 4), "n"},
        {device("c1", name45), "c1", repeat("\u00fc\u20ac\U0001F600", 13) + "\u00fc"},
        // The cut name is not trimmed again.
        {device("c1", std::string(39, 'a') + " bcdef"), "c1", std::string(39, 'a') + " "},
        {device("c1", "   "), "c1", "Device"},
        {device("c1", "\u00a0\u2003\t"), "c1", "Device"},
        {R"({"id":"c1"})", "c1", "Device"},
        {R"({"id":"c1","name":7})", "c1", "Device"},
        {R"({"ID":"c1","NAME":"Pixel"})", "c1", "Pixel"},
        {R"({"id":"c1","name":"Pixel"} and then some)", "c1", "Pixel"},
        {"{\"id\":\"c\xff\",\"name\":\"P\xc3\"}", "c" + fffd, "P" + fffd},
        {device("   ", "Pixel"), "", ""},
        {device("\u00a0\u2003", "Pixel"), "", ""},
        {R"({"name":"Pixel"})", "", ""},
        {"id=c1&name=Pixel", "", ""},
    };
    for (const Case& c : cases) {
        // A new application for each case keeps the device list down to the one device that the
        // case registers.
        const HandlerFixture fresh;
        const Response r = fresh.request("POST", "/lanfile/poll", c.body, {"Content-Type: application/json"});
        SCOPED_TRACE(c.body);
        if (c.id.empty())
            expectPoll(r, {}, {}, "");
        else
            expectPoll(r, {device(c.id, c.name)}, {}, c.id);
    }
}

TEST(PollPiecesTest, ABodyReadInPiecesRegistersTheSame)
{
    for (const std::string& body : {device(" c1 ", "Pixel"), std::string(R"({"id":"c1","name":7})")}) {
        // Two applications, so that the device registered by the whole body cannot already be
        // known to the one that gets the pieces.
        const HandlerFixture whole, pieces;
        const Response expected
            = whole.request("POST", "/lanfile/poll", body, {"Content-Type: application/json"});
        // The second body has a number for its name, so falling back to the default name must also
        // work when the body arrives bit by bit.
        const Response r
            = pieces.serve({"POST", "/lanfile/poll", body, {"Content-Type: application/json"}, {1, 2, 3}});
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, expected.body) << body;
    }
}

TEST_F(PollRelayTest, JsonEscapingOfIdsAndNames)
{
    const Response r = pollAs("<a&b>", "x\u2028y");
    EXPECT_EQ(r.body,
        R"({"clients":[{"id":"\u003ca\u0026b\u003e","name":"x\u2028y"}],"inbox":[],"you":"\u003ca\u0026b\u003e"})"
        "\n");
}

TEST_F(PollRelayTest, AnonymousPollsRegisterNothing)
{
    // Empty lists are [] in a poll reply, unlike the null of a folder listing.
    const std::string empty = "{\"clients\":[],\"inbox\":[],\"you\":\"\"}\n";
    EXPECT_EQ(request("GET", "/lanfile/poll").body, empty);
    EXPECT_EQ(request("POST", "/lanfile/poll").body, empty);
    EXPECT_EQ(poll("not json").body, empty);

    // With a device online and a file waiting for it, an anonymous poll lists the device only.
    pollAs("c1", "Pixel");
    // The file waits for c1, so an inbox shown to a poll without an id would give away what
    // belongs to that device.
    relay("c1", "a.txt", "abc");
    const Response r = request("GET", "/lanfile/poll");
    expectPoll(r, {device("c1", "Pixel")}, {}, "");
    // An array is valid JSON but holds no id, so it counts as anonymous, as a body that is no JSON
    // does; PUT is handled like POST.
    expectPoll(request("PUT", "/lanfile/poll", "[1,2]"), {device("c1", "Pixel")}, {}, "");
}

TEST_F(PollRelayTest, DevicesSeeEachOtherAndTheLastNameWins)
{
    expectPoll(pollAs("phone", "Phone"), {device("phone", "Phone")}, {}, "phone");
    // The reply includes the polling device itself and is ordered by name: Laptop comes first
    // although Phone polled earlier.
    expectPoll(
        pollAs("laptop", "Laptop"), {device("laptop", "Laptop"), device("phone", "Phone")}, {}, "laptop");
    expectPoll(pollAs("phone", "Phone"), {device("laptop", "Laptop"), device("phone", "Phone")}, {}, "phone");
    // A second tab with the same device id is the same device.
    expectPoll(
        pollAs("phone", "Tablet"), {device("laptop", "Laptop"), device("phone", "Tablet")}, {}, "phone");
}

TEST_F(PollRelayTest, DevicesAreSortedByNameBytes)
{
    // Names compare byte by byte, so capitals come before small letters and 'É', which starts with
    // 0xc3, after all of ASCII. The ids follow neither this order nor a case-blind one, so sorting
    // by id, by arrival or without regard to case would show.
    const std::pair<const char*, const char*> devices[] = {
        {"d1", "bob"},
        {"d2", "\u00c9mile"},
        {"d3", "alice"},
        {"d4", "Zoe"},
        {"d5", "Alice"},
        {"d6", "anna"},
    };
    Response last;
    // Only the reply to the last poll is kept, as by then all the devices are registered.
    for (const auto& [id, name] : devices)
        last = pollAs(id, name);
    expectPoll(last,
        {device("d5", "Alice"), device("d4", "Zoe"), device("d3", "alice"), device("d6", "anna"),
            device("d1", "bob"), device("d2", "\u00c9mile")},
        {}, "d6");
}

TEST_F(PollRelayTest, SilentDeviceDropsOutAfter15SecondsAndItsFilesWait)
{
    pollAs("sleeper", "Sleeper");
    const std::string tid = relay("sleeper", "later.txt", "for later");

    // The limit is inclusive: at exactly 15 seconds of silence the device is still listed, and one
    // millisecond later it is gone. The polls of the watcher renew the watcher alone.
    advance(15s);
    expectPoll(pollAs("watcher", "Watcher"), {device("sleeper", "Sleeper"), device("watcher", "Watcher")}, {},
        "watcher");
    advance(1ms);
    expectPoll(pollAs("watcher", "Watcher"), {device("watcher", "Watcher")}, {}, "watcher");

    // Back with the same id, it finds its file still waiting.
    expectPoll(pollAs("sleeper", "Sleeper"), {device("sleeper", "Sleeper"), device("watcher", "Watcher")},
        {inboxEntry(tid, "Alice", "later.txt", 9)}, "sleeper");
}

TEST_F(PollRelayTest, RelayedFileIsDroppedAfterAnHourWithItsBytes)
{
    // Bob has not polled yet; a send accepts a recipient that is not online and keeps the file for
    // that id.
    const std::string tid = relay("bob", "stale.txt", "an hour old");
    ASSERT_FALSE(tid.empty());
    const fs::path stored = relayDir() / tid;

    // At exactly one hour the file is still offered, and being listed neither uses it up nor
    // renews its time, as the next millisecond shows.
    advance(1h);
    expectPoll(
        pollAs("bob", "Bob"), {device("bob", "Bob")}, {inboxEntry(tid, "Alice", "stale.txt", 11)}, "bob");
    advance(1ms);
    // This poll comes before the look at the disk, so the stored bytes must be gone by the time a
    // poll stops listing the file.
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {}, "bob");
    EXPECT_FALSE(fs::exists(stored));
    expectError(receive(tid), 404, notThere);
}

TEST_F(PollRelayTest, ThreeFilesAreStoredApartAndListedForTheRecipient)
{
    pollAs("bob", "Bob");
    // The length of 14 is given because the literal holds a NUL, where a plain C string would end.
    // The CRLF and "--" inside resemble the start of a delimiter and must come through as content.
    const std::string a = "first\n", b = std::string("bin\0ary\r\n--x\r\n", 14), c = "third, same name";
    // Four parts go out but three files are counted, because the comment part has no file name.
    const Response r = send("?to=bob&from=Alice",
        {{"files", "notes.txt", a}, {"comment", std::nullopt, "not a file"}, {"files", "a:b*.txt", b},
            {"files", "notes.txt", c}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, storedReply(3));

    // One relay directory, owner-only, holding one owner-only file per relayed file.
    const auto dirs = relayDirs();
    // An ASSERT, because the lines below index the first element.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(std::regex_match(dirs[0].filename().string(), std::regex("lan-xfer-[0-9]+"))) << dirs[0];
    struct stat st { };
    ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray special bit fails
    // the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto stored = storedSizes();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& [name, size] : stored) {
        std::smatch m;
        // The number in a stored name is decimal without leading zeros and, by the next check,
        // fits in 32 bits.
        ASSERT_TRUE(std::regex_match(name, m, std::regex("xfer-(0|[1-9][0-9]*)\\.bin"))) << name;
        EXPECT_LE(std::stoull(m[1]), 4294967295ull) << name;
        ASSERT_EQ(::stat((relayDir() / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    // Two of the files are both called notes.txt, so the ids have to differ without help from the
    // name.
    const std::string ta = tidOf(a), tb = tidOf(b), tc = tidOf(c);
    EXPECT_EQ(std::set<std::string>({ta, tb, tc}).size(), 3u);

    // The inbox keeps the order in which the parts were sent, and characters such as ':' and '*'
    // in a name are replaced by '_'.
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")},
        {inboxEntry(ta, "Alice", "notes.txt", a.size()), inboxEntry(tb, "Alice", "a_b_.txt", b.size()),
            inboxEntry(tc, "Alice", "notes.txt", c.size())},
        "bob");
    // Nobody else sees them.
    expectPoll(pollAs("carol", "Carol"), {device("bob", "Bob"), device("carol", "Carol")}, {}, "carol");

    // A later send reuses the same relay directory.
    relay("bob", "more.txt", "more");
    EXPECT_EQ(relayDirs().size(), 1u);
}

TEST_F(PollRelayTest, SenderAndFileNamesAsListed)
{
    // 50 characters in 75 bytes. The sender limit of 40 characters leaves all 25 'é' and 15 of the
    // 'x'.
    const std::string from50 = repeat("\u00e9", 25) + std::string(25, 'x');
    struct Case {
        std::string query;
        std::string filename;
        std::string recipient;
        std::string from;
        std::string name;
    };
    // A missing, empty or blank sender becomes "A device"; sender and recipient are both trimmed.
    // For file names the folders are dropped, reserved characters each become '_', and dots and
    // spaces at the ends are stripped: "<x>|y?.txt" gives "_x__y_.txt", and "..." has nothing
    // left, so it becomes "upload".
    const Case cases[] = {
        {"?to=r1", "a.txt", "r1", "A device", "a.txt"},
        {"?to=r2&from=", "a.txt", "r2", "A device", "a.txt"},
        {"?to=r3&from=%20%09%C2%A0", "a.txt", "r3", "A device", "a.txt"},
        {"?to=r4&from=%20Bob%20", "a.txt", "r4", "Bob", "a.txt"},
        {"?to=r5&from=" + pct(from50), "a.txt", "r5", repeat("\u00e9", 25) + std::string(15, 'x'), "a.txt"},
        {"?to=r6&from=" + std::string(50, 'f'), "a.txt", "r6", std::string(40, 'f'), "a.txt"},
        {"?to=%20r7%09&from=Bob", "a.txt", "r7", "Bob", "a.txt"},
        {"?to=r8&from=Bob", "a:b*.txt", "r8", "Bob", "a_b_.txt"},
        {"?to=r9&from=Bob", "<x>|y?.txt", "r9", "Bob", "_x__y_.txt"},
        {"?to=r10&from=Bob", "../../etc/passwd", "r10", "Bob", "passwd"},
        {"?to=r11&from=Bob", " .hidden. ", "r11", "Bob", "hidden"},
        {"?to=r12&from=Bob", "...", "r12", "Bob", "upload"},
        {"?to=r13&from=Bob", "r\u00e9sum\u00e9.pdf", "r13", "Bob", "r\u00e9sum\u00e9.pdf"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " " + c.filename);
        // The running number makes each content unique, which the lookup of the transfer id relies
        // on.
        const std::string content = "content " + std::to_string(++n);
        EXPECT_EQ(send(c.query, {{"files", c.filename, content}}).body, storedReply(1));
        const std::string tid = tidOf(content);
        ASSERT_FALSE(tid.empty());
        // Each case has its own recipient, so this inbox holds one entry. Only the inbox part of
        // the reply is compared, because the device list grows from case to case.
        const Response r = poll(device(c.recipient, "R"));
        EXPECT_NE(r.body.find("\"inbox\":[" + inboxEntry(tid, c.from, c.name, content.size()) + "]"),
            std::string::npos)
            << r.body;
    }
}

TEST_F(PollRelayTest, SendRefusals)
{
    const std::string oneFile = multipartBody({{"files", "a.txt", "abc"}});
    struct Case {
        std::string query;
        std::string contentType;
        std::string body;
        std::string message;
    };
    // The text/plain case has an unusable form as well, yet the missing recipient is what gets
    // reported. Names in the query are case-sensitive, so To does not count as to, unlike the keys
    // of a poll body.
    const Case missingTarget[] = {
        {"", formType, oneFile, "missing target device"},
        {"?to=", formType, oneFile, "missing target device"},
        {"?to=%20%09%C2%A0&from=bob", formType, oneFile, "missing target device"},
        {"?from=bob", "text/plain", "x", "missing target device"},
        {"?To=bob", formType, oneFile, "missing target device"},
    };
    for (const Case& c : missingTarget)
        expectError(sendRaw(c.query, c.body, c.contentType), 400, c.message, c.query);
    // Without a recipient the relay directory is not even made.
    EXPECT_TRUE(relayDirs().empty());

    // A form needs both a multipart type and a boundary parameter; either one alone is refused
    // before the body is parsed. With a proper type, an empty body or one without the boundary
    // fails in parsing instead.
    const Case refused[] = {
        {"?to=bob", "", oneFile, "multipart form required"},
        {"?to=bob", "application/x-www-form-urlencoded", "a=b", "multipart form required"},
        {"?to=bob", "text/plain; boundary=" + std::string(testBoundary), oneFile, "multipart form required"},
        {"?to=bob", "multipart/form-data", oneFile, "multipart form required"},
        {"?to=bob", formType, "", "parse failed"},
        {"?to=bob", formType, "no boundary anywhere", "parse failed"},
    };
    for (const Case& c : refused)
        expectError(sendRaw(c.query, c.body, c.contentType), 400, c.message, c.contentType + " " + c.body);
    // By now the relay directory exists, as it is made before the form is checked, but no refused
    // send may leave a file in it or an entry in the inbox.
    EXPECT_TRUE(storedSizes().empty());
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {}, "bob");
}

TEST(RelayDirectoryTest, SendWithoutARelayDirectory)
{
    const HandlerFixture app;
    const fs::path tmp = app.tmpdir();
    // With the temporary directory gone, the relay directory has no parent to be made in, which
    // forces the failure.
    fs::remove_all(tmp);
    const std::string oneFile = multipartBody({{"files", "a.txt", "abc"}});
    const auto send = [&](const std::string& query, std::string_view body, const std::string& contentType) {
        return app.request("POST", "/lanfile/send" + query, body, {"Content-Type: " + contentType});
    };
    // The recipient is checked first, then the relay directory, then the form of the body.
    expectError(send("?from=bob", oneFile, formType), 400, "missing target device");
    expectError(send("?to=bob", oneFile, formType), 500, "failed to create relay directory");
    // The body is no form at all here, yet the answer is the 500: the directory is dealt with
    // before the content type is looked at.
    expectError(send("?to=bob", "x", "text/plain"), 500, "failed to create relay directory");
    // Each send tries again: once the temporary directory exists, the relay directory is made.
    ASSERT_TRUE(fs::create_directory(tmp));
    EXPECT_EQ(send("?to=bob", oneFile, formType).body, storedReply(1));
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(tmp))
        made.push_back(e.path().filename().string());
    // The failed sends and the one that worked leave a single directory between them.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("lan-xfer-")) << made[0];
}

TEST_F(PollRelayTest, SendCountsOnlyPartsWithAFileName)
{
    const std::string boundary(testBoundary);
    struct Case {
        std::string contentType;
        std::string body;
        int count;
    };
    // A form without files is a success with a count of zero, even one that consists of the
    // closing delimiter alone, and an empty file name counts as none. Any multipart subtype is
    // accepted, the field name of a part does not matter, and the type and the word boundary match
    // in any case.
    const Case cases[] = {
        {formType, multipartBody({{"note", std::nullopt, "hello"}, {"files", std::nullopt, "no name"}}), 0},
        {formType, "--" + boundary + "--\r\n", 0},
        {formType,
            "--" + boundary
                + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"\"\r\n\r\nx\r\n--"
                + boundary + "--\r\n",
            0},
        {"multipart/mixed; boundary=" + boundary, multipartBody({{"files", "m.txt", "mixed"}}), 1},
        {"Multipart/Form-Data; Boundary=" + boundary, multipartBody({{"any", "u.txt", "upper"}}), 1},
    };
    int total = 0;
    for (const Case& c : cases) {
        const Response r = sendRaw("?to=bob", c.body, c.contentType);
        EXPECT_EQ(r.status, 200) << c.contentType << "\n" << c.body;
        EXPECT_EQ(r.body, storedReply(c.count)) << c.contentType << "\n" << c.body;
        total += c.count;
    }
    // All cases share one relay directory and nothing is fetched in between, so the stored files
    // add up over the loop: the two cases with one file each make 2.
    EXPECT_EQ(storedSizes().size(), static_cast<std::size_t>(total));
}

TEST_F(PollRelayTest, ParseFailureKeepsFilesAlreadyRelayed)
{
    // A complete first part, then a stream that ends without its closing boundary: in the next
    // part's head, or right after the delimiter that ends the first part.
    const std::string body = multipartBody({{"files", "kept.txt", "kept"}, {"files", "lost.txt", "lost"}});
    // The CRLF before the dashes belongs to the delimiter and not to the content, so the stored
    // file is just "kept".
    const std::string delimiter = "\r\n--" + std::string(testBoundary);
    // Searching for "kept" together with the delimiter passes over the "kept" in the file name.
    // Adding the 4 bytes of the content and the delimiter length gives the position just behind
    // the delimiter.
    const std::size_t afterDelimiter = body.find("kept" + delimiter) + 4 + delimiter.size();
    const std::string cuts[] = {
        body.substr(0, body.find("lost.txt")), body.substr(0, afterDelimiter),
        body.substr(0, afterDelimiter) + " ", body.substr(0, afterDelimiter + 1), // the "\r" of its line end
    };
    for (const std::string& cut : cuts) {
        SCOPED_TRACE(cut.substr(cut.size() - 12));
        // The reply is an error even though the first file has been stored and stays available;
        // the sender is not told about it.
        expectError(sendRaw("?to=bob", cut, formType), 400, "parse failed");
        ASSERT_EQ(storedSizes().size(), 1u);
        const std::string tid = tidOf("kept");
        ASSERT_FALSE(tid.empty());
        expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {inboxEntry(tid, "A device", "kept.txt", 4)},
            "bob");
        // Fetching the file empties the store, so the next round again starts from nothing and can
        // expect exactly one file.
        EXPECT_EQ(receive(tid).body, "kept");
        ASSERT_TRUE(storedSizes().empty());
    }
}

TEST_F(PollRelayTest, ReceiveDeliversOnceThenForgets)
{
    // The content starts with a NUL and with bytes that resemble a form delimiter, followed by
    // 100000 more, so stopping at a NUL or delivering only a first block would be noticed.
    const std::string content = std::string("\0\r\n--", 5) + pattern(100000, 3);
    const std::string tid = relay("bob", "r\u00e9sum\u00e9.pdf", content);
    ASSERT_FALSE(tid.empty());
    const fs::path stored = relayDir() / tid;

    const Response first = receive(tid);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
    // The quoted name drops both 'é', giving rsum.pdf, and filename* keeps them percent-encoded.
    EXPECT_EQ(first.header("Content-Disposition"),
        "attachment; filename=\"rsum.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
    EXPECT_EQ(first.header("Content-Length"), std::to_string(content.size()));
    // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print both bodies of 100005
    // bytes.
    EXPECT_TRUE(first.body == content) << "body differs";

    expectError(receive(tid), 404, notThere);
    EXPECT_FALSE(fs::exists(stored));
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {}, "bob");
}

TEST_F(PollRelayTest, ReceiveNeedsTheExactTransferId)
{
    const std::string tid = relay("bob", "a.txt", "exact");
    ASSERT_FALSE(tid.empty());
    // Takes the number out of the id: 5 characters of "xfer-" in front and 4 of ".bin" behind make
    // the 9. For xfer-42.bin, 11 characters long, it is 2 characters from position 5, "42".
    const std::string digits = tid.substr(5, tid.size() - 9);
    // Unlike device ids, a transfer id is not trimmed: a space or tab at either end, or a '+' that
    // decodes to a space, makes it unknown. The case of the id and of the parameter name counts,
    // and neither the bare number nor an id without its ending is completed.
    const std::string targets[] = {
        "/lanfile/receive",
        "/lanfile/receive?tid=",
        "/lanfile/receive?tid=%20" + tid,
        "/lanfile/receive?tid=" + tid + "%20",
        "/lanfile/receive?tid=" + tid + "+",
        "/lanfile/receive?tid=%09" + tid,
        "/lanfile/receive?tid=" + digits,
        "/lanfile/receive?tid=xfer-" + digits,
        "/lanfile/receive?tid=XFER-" + digits + ".BIN",
        "/lanfile/receive?TID=" + tid,
        "/lanfile/receive?tid=../" + tid,
    };
    for (const auto& target : targets)
        expectError(request("GET", target), 404, notThere, target);
    // None of those touched the file.
    const Response r = receive(tid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "exact");
}

TEST_F(PollRelayTest, HeadReceiveLeavesTheFile)
{
    const std::string tid = relay("bob", "data.bin", "some bytes");
    // An empty file is stored and gets an id like any other. It can be found by its content
    // because the other file is not empty.
    const std::string emptyTid = relay("bob", "empty.bin", "");
    ASSERT_FALSE(tid.empty());
    ASSERT_FALSE(emptyTid.empty());
    for (const auto& [id, content] :
        {std::pair{tid, std::string("some bytes")}, std::pair{emptyTid, std::string()}}) {
        // HEAD comes first on purpose: it must report the length without a body and leave the file
        // for the GET that follows, and only that GET uses it up.
        const Response head = receive(id, "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(head.body, "");
        const Response get = receive(id);
        EXPECT_EQ(get.status, 200) << id;
        EXPECT_EQ(get.header("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(get.body, content);
        expectError(receive(id), 404, notThere, id);
    }
}

TEST_F(PollRelayTest, StoredFileRemovedBySomeoneElse)
{
    const std::string tid = relay("bob", "a.txt", "vanishing");
    ASSERT_FALSE(tid.empty());
    // The file is deleted behind the back of the handlers, so the entry for it is still there when
    // the next request comes.
    ASSERT_TRUE(fs::remove(relayDir() / tid));
    // The first request finds the entry but no file and drops the entry. The second therefore gets
    // the answer for an unknown id, and the inbox is empty.
    expectError(receive(tid), 404, "file is no longer available");
    expectError(receive(tid), 404, notThere);
    expectPoll(pollAs("bob", "Bob"), {device("bob", "Bob")}, {}, "bob");
}

} // namespace
} // namespace harlume::test
