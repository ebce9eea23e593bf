// Folder trees in-process: where a resumable upload's relativePath puts its file (or why it is
// refused, before any byte and again at completion), and the top folder and empty folders that
// /lanfile/folders makes.
#include "support/checks.hpp"
#include "support/handler_fixture.hpp"
#include "support/resumable_requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;

// The share holds Album/ with a.txt, a file "taken" where a folder may be wanted, and "out", a link
// to a folder beside the share.
class FolderTreeTest : public ::testing::Test, protected HandlerFixture {
protected:
    FolderTreeTest()
    {
        dir().write("share/Album/a.txt", "older");
        dir().write("share/Album/taken", "a file");
        dir().mkdir("outside");
        fs::create_directory_symlink(dir().path() / "outside", share() / "Album" / "out");
    }

    // Creates an upload of `bytes` in the creating request itself.
    Response upload(
        const std::string& relativePath, const std::string& path = "", std::string_view bytes = "new")
    {
        return request("POST", "/lanfile/uploads", bytes,
            {protocol, chunkType, "Upload-Length: " + std::to_string(bytes.size()),
                "Upload-Metadata: "
                    + metadata(
                        {{"filename", "ignored.txt"}, {"path", path}, {"relativePath", relativePath}})});
    }
    Response patch(const std::string& location, std::int64_t offset, std::string_view bytes)
    {
        return request("PATCH", location, bytes, patchHeaders(offset));
    }
    Response folders(std::string_view body, std::string_view target = "/lanfile/folders")
    {
        return request("POST", target, body, {"Content-Type: application/json"});
    }
    // The hidden files of partial uploads at the top of the share.
    std::size_t partials() const
    {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(share()))
            n += entry.path().filename().string().starts_with(".harlume-upload-") ? 1 : 0;
        return n;
    }
};

TEST_F(FolderTreeTest, RelativePathsArePlacedOrRefusedBeforeAnyByte)
{
    const std::string longest(255, 's');
    const struct {
        std::string relativePath;
        std::string path; // the upload's target folder
        int status;
        std::string lands; // relative to the share, for a 201
    } cases[] = {
        {"Album/2024/a.jpg", "", 201, "Album/2024/a.jpg"},
        {"Album/a.txt", "", 201, "Album/a (1).txt"},
        {"New/deep/er/f.txt", "", 201, "New/deep/er/f.txt"},
        {"f.txt", "Album", 201, "Album/f.txt"},
        {"T/x.txt", "Album", 201, "Album/T/x.txt"},
        {"T/x.txt", "../elsewhere", 201, "T/x.txt"}, // a refused target is the top, as for uploads
        {"a<b/c:d.txt", "", 201, "a_b/c_d.txt"},
        {" .dot/x.txt", "", 201, "dot/x.txt"}, // folder segments get the file names' safe form
        {"Album/taken", "", 201, "Album/taken (1)"}, // a file's own name is numbered, never refused
        {"数码/照片.jpg", "", 201, "数码/照片.jpg"},
        {longest + "/f", "", 201, longest + "/f"},
        {"", "", 201, "ignored.txt"}, // an empty path is no tree
        {"/abs/x", "", 400, ""},
        {"a//b", "", 400, ""},
        {"a/", "", 400, ""},
        {"./a", "", 400, ""},
        {"a/../b", "", 400, ""},
        {"..", "", 400, ""},
        {"a\\b", "", 400, ""},
        {"a/\tb", "", 400, ""},
        {std::string("a/b\0c", 5), "", 400, ""},
        {"a/\x7f", "", 400, ""},
        {"C:/x", "", 400, ""},
        {"c:x", "", 400, ""},
        {std::string(256, 's') + "/f", "", 400, ""},
        {std::string(2049, 'a') + "/" + std::string(2047, 'b'), "", 400, ""}, // 4097 bytes
        {"Album/taken/x", "", 409, ""},
        {"Album/out/x", "", 403, ""},
        {"out/x", "Album", 403, ""},
    };
    for (const auto& c : cases) {
        const std::string what = "relativePath '" + c.relativePath.substr(0, 40) + "' into '" + c.path + "'";
        const Response r = upload(c.relativePath, c.path);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
        if (c.status == 201) {
            EXPECT_EQ(readFile(share() / c.lands), "new") << what;
        }
    }
    // The refused ones cost nothing: no partial upload waits, nothing reached the link's folder.
    EXPECT_EQ(partials(), 0u);
    EXPECT_TRUE(fs::is_empty(dir().path() / "outside"));
    EXPECT_EQ(readFile(share() / "Album/taken"), "a file");
}

TEST_F(FolderTreeTest, ATreeBlockedWhileTheBytesCameIsRefusedAndKeepsThemForAnotherTry)
{
    const Response created = request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 6",
            "Upload-Metadata: " + metadata({{"relativePath", "Later/sub/f.txt"}})});
    const std::string location = createdLocation(created);
    ASSERT_EQ(patch(location, 0, "abc").status, 204);

    // A file takes the folder's name, then a link does, before the last bytes arrive.
    dir().write("share/Later", "in the way");
    expectError(patch(location, 3, "def"), 409, "not a folder: Later");
    EXPECT_EQ(partials(), 2u); // the bytes and their record
    fs::remove(share() / "Later");
    fs::create_directory_symlink(dir().path() / "outside", share() / "Later");
    expectError(patch(location, 6, ""), 403, "symbolic link in the folder path: Later");
    EXPECT_TRUE(fs::is_empty(dir().path() / "outside"));

    // Cleared, an empty request at the end delivers the file.
    fs::remove(share() / "Later");
    EXPECT_EQ(patch(location, 6, "").status, 204);
    EXPECT_EQ(readFile(share() / "Later/sub/f.txt"), "abcdef");
    EXPECT_EQ(partials(), 0u);
}

TEST_F(FolderTreeTest, TheTreeSurvivesARestart)
{
    const Response created = request("POST", "/lanfile/uploads", {},
        {protocol, "Upload-Length: 4",
            "Upload-Metadata: " + metadata({{"path", "Album"}, {"relativePath", "R/s/f.bin"}})});
    const std::string location = createdLocation(created);
    ASSERT_EQ(patch(location, 0, "ab").status, 204);
    restart();
    EXPECT_EQ(patch(location, 2, "cd").status, 204);
    EXPECT_EQ(readFile(share() / "Album/R/s/f.bin"), "abcd");
}

TEST_F(FolderTreeTest, ASendToADeviceIgnoresTheTree)
{
    const Response sent = request("POST", "/lanfile/uploads", "hi",
        {protocol, chunkType, "Upload-Length: 2",
            "Upload-Metadata: "
                + metadata({{"filename", "f.txt"}, {"to", "phone"}, {"relativePath", "../x/f.txt"}})});
    EXPECT_EQ(sent.status, 201) << sent.body;
    const Response poll = request(
        "POST", "/lanfile/poll", R"({"id":"phone","name":"Phone"})", {"Content-Type: application/json"});
    EXPECT_NE(poll.body.find(R"("name":"f.txt","size":2)"), std::string::npos) << poll.body;
}

TEST_F(FolderTreeTest, TheFoldersEndpointMakesANumberedTopAndItsEmptyFolders)
{
    const struct {
        std::string body;
        std::string target;
        std::string name; // the reply's name
    } cases[] = {
        {R"({"name":"Album"})", "/lanfile/folders", "Album (1)"},
        {R"({"name":"Album"})", "/lanfile/folders", "Album (2)"},
        {R"({"name":"New","empty":["New/x","New/y/z","New/y"]})", "/lanfile/folders", "New"},
        {R"({"name":"Album.v2"})", "/lanfile/folders", "Album.v2"},
        {R"({"name":"Album.v2"})", "/lanfile/folders", "Album (1).v2"},
        {R"({"name":"out","empty":["out/in"]})", "/lanfile/folders?path=Album",
            "out (1)"}, // a link is a taken name
        {R"({"name":"a?b","empty":["a?b/c:d"]})", "/lanfile/folders?path=Album", "a_b"},
        {R"({"name":"T","empty":null})", "/lanfile/folders?path=../x", "T"},
    };
    for (const auto& c : cases) {
        const Response r = folders(c.body, c.target);
        EXPECT_EQ(r.status, 200) << c.body << "\n" << r.body;
        EXPECT_EQ(r.body, R"({"name":)" + test::quoted(c.name) + R"(,"ok":true})" + "\n") << c.body;
    }
    const auto tree = fileTree(share());
    for (const std::string folder : {"Album (1)/", "Album (2)/", "New/x/", "New/y/z/", "Album (1).v2/",
             "Album/out (1)/in/", "Album/a_b/c_d/", "T/"})
        EXPECT_TRUE(tree.contains(folder)) << folder;
    EXPECT_TRUE(fs::is_empty(dir().path() / "outside"));
}

TEST_F(FolderTreeTest, TheFoldersEndpointRefusesBadRequestsBeforeMakingAnything)
{
    const auto before = fileTree(share());
    const struct {
        std::string what;
        std::string method;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"not JSON", "POST", "{name", 400, "invalid JSON"},
        {"no name", "POST", R"({"empty":[]})", 400, "invalid JSON"},
        {"a name that is no text", "POST", R"({"name":7})", 400, "invalid JSON"},
        {"empty folders that are no list", "POST", R"({"name":"A","empty":"A/x"})", 400, "invalid JSON"},
        {"a name of two segments", "POST", R"({"name":"A/B"})", 400, "name must be one segment"},
        {"a dot-dot name", "POST", R"({"name":".."})", 400, "dot segment in relativePath"},
        {"an empty folder elsewhere", "POST", R"({"name":"A","empty":["B/x"]})", 400,
            "empty folder outside the tree: B/x"},
        {"an empty folder going up", "POST", R"({"name":"A","empty":["A/../x"]})", 400,
            "dot segment in relativePath"},
        {"a read", "GET", "", 405, "method not allowed"},
        {"a body over the limit", "POST", R"({"name":"A","empty":[")" + std::string(1 << 20, 'x') + R"("]})",
            413, "folder list too large"},
    };
    for (const auto& c : cases)
        expectError(request(c.method, "/lanfile/folders", c.body), c.status, c.message, c.what);
    EXPECT_EQ(fileTree(share()), before);

    const Response foreign
        = request("POST", "/lanfile/folders", R"({"name":"A"})", {"Origin: http://elsewhere.example"});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(fileTree(share()), before);
}

} // namespace
} // namespace harlume::test
