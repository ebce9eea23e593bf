// Browsing the shared folder in-process: /lanfile/list and /lanfile/download against a real
// folder tree.
#include "support/checks.hpp"
#include "support/handler_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;

// The share is a folder inside the fixture's folder, so that '..' names a real folder.
class ShareTest : public ::testing::Test, protected HandlerFixture {
protected:
    // gtest builds a new fixture object for each test and calls this before the body, so the
    // sample tree exists before the first request goes out.
    void SetUp() override { makeSampleShare(dir()); }

    // The query comes with its own '?' and with its escapes already written. Nothing is encoded
    // here, which lets a test send a malformed escape such as %zz; an empty query asks for the
    // bare path.
    Response list(std::string_view query) const
    {
        return request("GET", "/lanfile/list" + std::string(query));
    }
    Response download(std::string_view query, std::string_view method = "GET") const
    {
        return request(method, "/lanfile/download" + std::string(query));
    }
};

TEST_F(ShareTest, TopOfShareListsSortedFoldersAndFilesOnly)
{
    const Response r = list("?path=");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The expected order ignores case: apps, Docs, dots. Plain byte order would put Docs first,
    // since 'D' sorts before 'a'.
    const std::string dirs = "[" + folderEntry("apps", "apps") + "," + folderEntry("Docs", "Docs") + ","
        + folderEntry("dots", "dots") + "," + folderEntry("my folder", "my folder") + "]";
    const std::string files = "[" + fileEntry("\\u003c\\u0026\\u003e.txt", "\\u003c\\u0026\\u003e.txt", 1)
        + "," + fileEntry("a.txt", "a.txt", 1) + "," + fileEntry("B.txt", "B.txt", 2) + ","
        + fileEntry("C.txt", "C.txt", 3) + "," + fileEntry("z.txt", "z.txt", 2) + ","
        + fileEntry("\xc3\xa9"
                    "a.txt",
            "\xc3\xa9"
            "a.txt",
            0)
        + ","
        + fileEntry("\xc3\x89"
                    "b.txt",
            "\xc3\x89"
            "b.txt",
            5)
        + "]";
    // At the top the parent is "..", a path that the handlers refuse with 403, whereas a folder
    // directly below the top has the parent "", which names the share itself.
    EXPECT_EQ(r.body, listReply(Listed::shareRoot, "", dirs, files, ".."));
    // No parameter at all, other parameters, and any method: the same listing.
    EXPECT_EQ(list("").body, r.body);
    EXPECT_EQ(list("?x=1").body, r.body);
    EXPECT_EQ(request("POST", "/lanfile/list?path=").body, r.body);
}

TEST_F(ShareTest, SubfolderListingAndClientPaths)
{
    // Entry paths are relative to the share, not to the listed folder, so a client can send one
    // back unchanged as the next path.
    EXPECT_EQ(list("?path=Docs").body,
        listReply(Listed::subfolder, "Docs", "[" + folderEntry("sub", "Docs/sub") + "]",
            "[" + fileEntry("inner.txt", "Docs/inner.txt", 2) + "]", ""));
    // cur is echoed as sent; entry paths and parent are clean.
    const std::string deep = "[" + fileEntry("deep.txt", "Docs/sub/deep.txt", 4) + "]";
    // A folder without subfolders has null for its dirs, not an empty array.
    EXPECT_EQ(
        list("?path=Docs//sub/").body, listReply(Listed::subfolder, "Docs//sub/", "null", deep, "Docs"));
    // %5C decodes to a backslash, which separates folders just as '/' does, and the leading one is
    // ignored. The expected cur is JSON text, so each backslash sent appears there doubled.
    EXPECT_EQ(list("?path=%5CDocs%5Csub").body,
        listReply(Listed::subfolder, "\\\\Docs\\\\sub", "null", deep, "Docs"));
    // A '..' that stays inside the share is resolved, not refused: Docs/.. is the top, and
    // Docs/sub follows from there.
    EXPECT_EQ(list("?path=Docs/../Docs/sub").body,
        listReply(Listed::subfolder, "Docs/../Docs/sub", "null", deep, "Docs"));
    // A typed path through a linked folder still lists; its entries keep the link in their paths.
    EXPECT_EQ(list("?path=link-to-docs").body,
        listReply(Listed::subfolder, "link-to-docs", "[" + folderEntry("sub", "link-to-docs/sub") + "]",
            "[" + fileEntry("inner.txt", "link-to-docs/inner.txt", 2) + "]", ""));
}

TEST_F(ShareTest, QueryDecoding)
{
    const std::string empty = listReply(Listed::subfolder, "my folder", "null", "null", "");
    EXPECT_EQ(list("?path=my+folder").body, empty);
    EXPECT_EQ(list("?path=my%20folder").body, empty);
    // A bad escape spoils only its own pair; the path after it is still read.
    EXPECT_EQ(list("?x=%zz&path=my+folder").body, empty);
    // The first value counts; a pair with a bad escape counts as missing.
    EXPECT_EQ(list("?path=my+folder&path=Docs").body, empty);
    EXPECT_EQ(list("?path=%zz&path=my+folder").body, empty);
    // With its only path pair dropped, the request equals one without a path, so it gets the
    // listing of the top and no error.
    const Response top = list("?path=%zz");
    EXPECT_EQ(top.status, 200);
    EXPECT_TRUE(top.body.starts_with("{\"atRoot\":true,\"cur\":\"\",\"dirs\":[")) << top.body;
    EXPECT_EQ(list("?path=%4").body, top.body);
}

TEST_F(ShareTest, EmptyAndDotOnlyFoldersListAsNull)
{
    EXPECT_EQ(list("?path=apps").body, listReply(Listed::subfolder, "apps", "null", "null", ""));
    EXPECT_EQ(list("?path=dots").body, listReply(Listed::subfolder, "dots", "null", "null", ""));
}

TEST_F(ShareTest, UnreadableFolderListsAsEmpty)
{
    // Root passes permission checks regardless of the mode bits, so the expectations below could
    // not hold for it.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    fs::permissions(share() / "Docs", fs::perms::none);
    // The two handlers differ on missing permission: a listing hides it behind an empty folder,
    // while a download reports a 500.
    EXPECT_EQ(list("?path=Docs").body, listReply(Listed::subfolder, "Docs", "null", "null", ""));
    fs::permissions(share() / "a.txt", fs::perms::none);
    expectError(download("?path=a.txt"), 500, "failed to open", "unreadable file");
}

TEST_F(ShareTest, RefusedAndMissingPaths)
{
    // These leave the share by plain, encoded and backslash separators and by encoded dots.
    // Docs/../../outside.txt climbs once more than it descends, so looking only at the start of a
    // path would not catch it. Both handlers must refuse alike.
    for (const char* path : {"..", "../", "../x", "../outside.txt", "Docs/../../outside.txt", "..%2F..%2Fetc",
             "%2E%2E", "..%5Coutside.txt"}) {
        const std::string query = "?path=" + std::string(path);
        expectError(list(query), 403, "forbidden", std::string("list ") + path);
        expectError(download(query), 403, "forbidden", std::string("download ") + path);
    }
    // Inside the share the answer is 404, not 403, both for names that do not exist and for names
    // that are not folders.
    for (const char* path : {"a.txt", "nope", "Docs/nope", "link-to-a", "dangling", "pipe"})
        expectError(list("?path=" + std::string(path)), 404, "directory not found", path);
    // The empty path names the share folder itself, which is no file, so it fails here although
    // the listing accepts it.
    for (const char* path : {"", "Docs", "link-to-docs", "nope.txt", "dangling", "pipe"})
        expectError(download("?path=" + std::string(path)), 404, "file not found", path);
    expectError(download(""), 404, "file not found", "no parameter");
}

TEST(NoShareTest, ListSaysSoAndDownloadRefuses)
{
    // Without a share the listing still answers 200 and tells the client through ok and error in
    // the body; the download uses a plain 403.
    const HandlerFixture app(HandlerFixture::Share::none);
    const Response r = app.request("GET", "/lanfile/list?path=");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"no shared folder selected\",\"ok\":false}\n");
    expectError(app.request("GET", "/lanfile/download?path=a.txt"), 403, "forbidden", "download");
}

TEST_F(ShareTest, DownloadHeadersAndBytes)
{
    struct Case {
        std::string query;
        std::string disposition;
        std::string body;
    };
    // The quoted filename leaves out non-ASCII characters, so Éb.txt becomes "b.txt", while
    // filename* carries the full name as percent-encoded UTF-8. There '<' and '>' are encoded but
    // '&' stays as it is.
    const Case cases[] = {
        {"a.txt", "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt", "a"},
        {"Docs/sub/deep.txt", "attachment; filename=\"deep.txt\"; filename*=UTF-8''deep.txt", "deep"},
        {"%C3%89b.txt", "attachment; filename=\"b.txt\"; filename*=UTF-8''%C3%89b.txt", "12345"},
        {"%3C%26%3E.txt", "attachment; filename=\"<&>.txt\"; filename*=UTF-8''%3C&%3E.txt", "x"},
        // Hidden names are not skipped by the download.
        {".DS_Store", "attachment; filename=\".DS_Store\"; filename*=UTF-8''.DS_Store", "x"},
        {".upload-123", "attachment; filename=\".upload-123\"; filename*=UTF-8''.upload-123", "partial"},
        // Through links, and with separators the client path allows.
        {"link-to-docs/inner.txt", "attachment; filename=\"inner.txt\"; filename*=UTF-8''inner.txt", "in"},
        {"%5CDocs%5Cinner.txt", "attachment; filename=\"inner.txt\"; filename*=UTF-8''inner.txt", "in"},
        {"/Docs//inner.txt", "attachment; filename=\"inner.txt\"; filename*=UTF-8''inner.txt", "in"},
    };
    for (const Case& c : cases) {
        const Response r = download("?path=" + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << c.query;
        EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.query;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    EXPECT_EQ(download("?path=a.txt", "POST").body, "a");
}

// A file replaced while downloads run (as an editor or a sync tool replaces files: a new file
// renamed over the old one) goes out whole, as the file that was opened, never with the length of
// the other one.
TEST_F(ShareTest, FileReplacedDuringDownloadsGoesOutUnderItsOwnLength)
{
    // The lengths are 11 and 200000 bytes, so the length of one file with bytes of the other can
    // match neither string.
    const std::string shorter = "short file\n", longer = std::string(200000, 'L');
    const fs::path shortSource = dir().write("short.src", shorter);
    const fs::path longSource = dir().write("long.src", longer);
    // The new link is prepared in the same folder as the target, because rename replaces a file
    // atomically only within one file system.
    const fs::path swap = share() / ".swap", target = share() / "swapped.bin";
    ASSERT_EQ(::link(shortSource.c_str(), target.c_str()), 0);

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        // Clearing the swap name first matters: when both names are links to the same file, rename
        // does nothing and leaves the swap name behind, and the next link would then fail.
        for (bool useLong = true; !stop; useLong = !useLong) {
            ::unlink(swap.c_str());
            if (::link((useLong ? longSource : shortSource).c_str(), swap.c_str()) == 0)
                ::rename(swap.c_str(), target.c_str());
        }
    });
    // Anything but a 200 with one complete body counts as mixed, a refused or missing file
    // included, since the target exists at every moment of the swapping.
    int mixed = 0, whole = 0;
    // The deadline ends the loop on a slow machine before all 300 downloads are done; the last
    // check makes sure that at least one came whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
        const Response r = download("?path=swapped.bin");
        if (r.status == 200 && (r.body == shorter || r.body == longer))
            ++whole;
        else
            ++mixed;
    }
    // The thread uses locals of this test by reference, and destroying a joinable std::thread ends
    // the process, so it is stopped and joined before the results are checked.
    stop = true;
    swapper.join();
    EXPECT_EQ(mixed, 0) << whole << " downloads came whole";
    EXPECT_GT(whole, 0);
}

} // namespace
} // namespace harlume::test
