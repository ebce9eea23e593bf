// Folders and selections downloaded as one zip from the real program, read back by four unrelated
// readers (Info-ZIP's unzip, Python's zipfile, libarchive's bsdtar, 7-Zip): names, sizes and CRCs,
// the zip64 edges (a file past 4 GiB, more than 65,535 entries), and the stream's ends on the
// wire: a client that stops reading, a file that grows while it is sent.
#include "support/checks.hpp"
#include "support/chunked_download.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace harlume::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry as Python's zipfile reads it, "name size" per line in the archive's order, after
// its own check of every CRC; "bad <name>" when one fails.
constexpr std::string_view pythonLister = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad:
        print("bad", bad)
    for i in z.infolist():
        print(i.filename, i.file_size)
)";

SaveOptions stopAfter(std::uint64_t bytes)
{
    SaveOptions options;
    options.stopAt = bytes;
    return options;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share_ = dir_.mkdir("share");
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", share_.string()});
    }

    std::string get(std::string_view target) const
    {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    std::string post(std::string_view form) const
    {
        return "POST /lanfile/archive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(form.size()) + "\r\n\r\n" + std::string(form);
    }

    // Saves the archive of `request` and checks that it came whole, as an attachment named `name`.
    fs::path fetch(const std::string& request, std::string_view name, const SaveOptions& options = {})
    {
        const fs::path file = dir_.path() / ("got-" + std::to_string(++fetched_) + ".zip");
        const SavedBody saved = saveReply(server_->port(), request, file, options);
        EXPECT_EQ(saved.head.status, 200) << saved.head.head;
        EXPECT_TRUE(saved.whole);
        EXPECT_EQ(saved.head.header("Content-Disposition"),
            "attachment; filename=\"" + asciiName(name) + "\"; filename*=UTF-8''" + pct(name));
        EXPECT_FALSE(saved.head.hasHeader("Content-Length"));
        return file;
    }

    // Each reader checks every CRC; Python's entries are returned ("name size" lines), and the
    // others must list the same names.
    std::string readBack(const fs::path& zip, std::chrono::seconds limit = 60s)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
        const Finished unzip = runTool({"unzip", "-tqq", zip.string()}, {}, ms);
        EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
        const Finished sevenZip = runTool({"7z", "t", "-bd", zip.string()}, {}, ms);
        EXPECT_EQ(sevenZip.status, 0) << sevenZip.out << sevenZip.err;
        EXPECT_NE(sevenZip.out.find("Everything is Ok"), std::string::npos) << sevenZip.out;
        // bsdtar checks the CRCs as it extracts, here to nowhere.
        const Finished bsdtar = runTool(
            {"sh", "-c", "bsdtar -xOf \"$0\" >/dev/null && bsdtar -tf \"$0\"", zip.string()}, {}, ms);
        EXPECT_EQ(bsdtar.status, 0) << bsdtar.err;
        const Finished python = runTool({"python3", "-c", std::string(pythonLister), zip.string()}, {}, ms);
        EXPECT_EQ(python.status, 0) << python.err;
        std::string names;
        for (std::size_t at = 0; at < python.out.size();) {
            const std::size_t end = python.out.find('\n', at);
            const std::string line = python.out.substr(at, end - at);
            names += line.substr(0, line.rfind(' ')) + "\n";
            at = end + 1;
        }
        EXPECT_EQ(bsdtar.out, names);
        return python.out;
    }

    static std::string asciiName(std::string_view name)
    {
        std::string out;
        for (const char c : name)
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
        return out.empty() ? "download" : out;
    }

    // The entries of a `readBack` listing, by name.
    static std::map<std::string, std::uint64_t> entries(const std::string& listing)
    {
        std::map<std::string, std::uint64_t> out;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            out[line.substr(0, line.rfind(' '))] = std::stoull(line.substr(line.rfind(' ') + 1));
        return out;
    }

    TempDir dir_;
    fs::path share_;
    std::unique_ptr<ServerProcess> server_;
    int fetched_ = 0;
};

TEST_F(ArchiveTest, FoldersAndSelectionsHoldWhatTheListingShows)
{
    dir_.write("share/Album/2024/a.jpg", pattern(300'000, 1));
    dir_.write("share/Album/2024/b.txt", "b");
    dir_.write("share/Album/zero", "");
    dir_.mkdir("share/Album/empty");
    dir_.write("share/Album/照片 1.jpg", pattern(1000, 2));
    dir_.write("share/Album/.hidden", "dot");
    dir_.write("share/Album/.harlume-upload-0123456789abcdef0123456789abcdef", "partial");
    dir_.write("share/top.txt", "top");
    dir_.write("share/outside.txt", "never");
    fs::create_symlink("/etc/hostname", share_ / "Album" / "link");
    fs::create_directory_symlink("/etc", share_ / "Album" / "dirlink");
    ASSERT_EQ(::mkfifo((share_ / "Album" / "pipe").c_str(), 0600), 0);

    const std::map<std::string, std::uint64_t> album{{"Album/", 0}, {"Album/2024/", 0},
        {"Album/2024/a.jpg", 300'000}, {"Album/2024/b.txt", 1}, {"Album/zero", 0}, {"Album/empty/", 0},
        {"Album/照片 1.jpg", 1000}};
    EXPECT_EQ(entries(readBack(fetch(get("/lanfile/archive?path=Album"), "Album.zip"))), album);

    // The top of the share is named after the share's folder; a keep-alive client takes it whole
    // and may ask again on the same connection (chunks end the body).
    auto whole = entries(readBack(fetch(get("/lanfile/archive"), "share.zip")));
    EXPECT_EQ(whole.size(), album.size() + 3);
    EXPECT_EQ(whole["share/top.txt"], 3u);
    EXPECT_EQ(whole["share/Album/照片 1.jpg"], 1000u);

    // A selection, in a form post and in a query: entries at the top under their own names.
    const std::map<std::string, std::uint64_t> selection{
        {"2024/", 0}, {"2024/a.jpg", 300'000}, {"2024/b.txt", 1}, {"照片 1.jpg", 1000}, {"zero", 0}};
    EXPECT_EQ(entries(readBack(fetch(
                  post("path=Album&entry=2024&entry=%E7%85%A7%E7%89%87+1.jpg&entry=zero"), "Selection.zip"))),
        selection);
    EXPECT_EQ(entries(readBack(fetch(get("/lanfile/archive?path=Album&entry=zero&entry=2024&entry="
                                         "%E7%85%A7%E7%89%87%201.jpg"),
                  "Selection.zip"))),
        selection);

    // The bytes are the files' own.
    const fs::path zip = fetch(get("/lanfile/archive?path=Album/2024"), "2024.zip");
    const Finished a = runTool({"unzip", "-p", zip.string(), "2024/a.jpg"}, {});
    EXPECT_TRUE(a.out == pattern(300'000, 1));

    // Refused exactly as a download is.
    const struct {
        std::string target;
        int status;
        std::string message;
    } refusals[] = {
        {"/lanfile/archive?path=..", 403, "forbidden"},
        {"/lanfile/archive?path=Album/../../elsewhere", 403, "forbidden"},
        {"/lanfile/archive?path=nothing", 404, "directory not found"},
        {"/lanfile/archive?path=top.txt", 404, "directory not found"},
        {"/lanfile/archive?path=Album&entry=nothing", 404, "file not found"},
        {"/lanfile/archive?path=Album&entry=link", 404, "file not found"},
        {"/lanfile/archive?path=Album&entry=pipe", 404, "file not found"},
        {"/lanfile/archive?path=Album&entry=../top.txt", 403, "forbidden"},
        {"/lanfile/archive?path=Album&entry=..", 403, "forbidden"},
    };
    for (const auto& r : refusals)
        expectError(request(server_->port(), "GET", r.target), r.status, r.message, r.target);
}

TEST_F(ArchiveTest, AFilePastFourGiB)
{
    {
        const int fd = ::open((share_ / "big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const off_t size = (off_t{4} << 30) + 4096; // sparse: zeros that take no disk
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ::close(fd);
    }
    dir_.write("share/after.txt", "after the big one: its header lies past 4 GiB");
    auto big = entries(readBack(fetch(get("/lanfile/archive"), "share.zip"), 150s));
    EXPECT_EQ(big["share/big.bin"], (std::uint64_t{4} << 30) + 4096);
    EXPECT_EQ(big["share/after.txt"], 45u);
}

TEST_F(ArchiveTest, MoreThanSixtyFiveThousandEntries)
{
    const fs::path many = dir_.mkdir("share/many");
    for (int folder = 0; folder < 4; ++folder) {
        const fs::path sub = many / std::to_string(folder);
        fs::create_directory(sub);
        for (int i = 0; i < 16'400; ++i)
            std::ofstream(sub / std::to_string(i));
    }
    const auto manyEntries = entries(readBack(fetch(get("/lanfile/archive?path=many"), "many.zip"), 150s));
    EXPECT_EQ(manyEntries.size(), 1u + 4u + 4u * 16'400u);
    EXPECT_TRUE(manyEntries.contains("many/3/16399"));
}

TEST_F(ArchiveTest, AClientThatStopsReadingStopsTheStream)
{
    dir_.write("share/Big/a.bin", pattern(64 * MiB, 3));
    dir_.write("share/Big/b.bin", pattern(1 * MiB, 4));
    const auto before = openDescriptors(server_->pid());
    const auto tree = fileTree(share_);
    const SavedBody cut = saveReply(
        server_->port(), get("/lanfile/archive?path=Big"), dir_.path() / "cut.zip", stopAfter(2 * MiB));
    EXPECT_EQ(cut.head.status, 200);
    EXPECT_FALSE(cut.whole);
    // The connection's thread lets go of the file and the socket, and nothing stays behind.
    EXPECT_TRUE(waitFor([&] { return openDescriptors(server_->pid()).size() <= before.size(); }, 60s))
        << openDescriptors(server_->pid()).size() << " descriptors, " << before.size() << " before";
    EXPECT_EQ(fileTree(share_), tree);
    EXPECT_EQ(request(server_->port(), "GET", "/lanfile/list?path=Big").status, 200);
}

TEST_F(ArchiveTest, AFileThatGrowsWhileItIsSentEndsTheConnection)
{
    const fs::path growing = dir_.write("share/Grow/a.bin", pattern(64 * MiB, 5));
    dir_.write("share/Grow/z.txt", "later");
    // Paused a few MiB into the file: the program is then blocked in the middle of sending it.
    const SavedBody cut
        = saveReply(server_->port(), get("/lanfile/archive?path=Grow"), dir_.path() / "grown.zip",
            {.pauseAt = 4 * MiB, .onPause = [&] { std::ofstream(growing, std::ios::app) << "more"; }});
    EXPECT_EQ(cut.head.status, 200);
    EXPECT_FALSE(cut.whole);
    EXPECT_LT(cut.bytes, 64 * MiB + 1000);
    // A reader given what arrived finds no archive in it rather than a wrong one.
    EXPECT_NE(runTool({"unzip", "-tqq", (dir_.path() / "grown.zip").string()}, {}).status, 0);
}

} // namespace
} // namespace harlume::test
