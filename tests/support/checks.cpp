/*
 * Builds the exact reply texts the tests compare against, checks replies, fills a sample share,
 * and reads from disk and /proc what the server process leaves behind or holds open. The small
 * JSON builders feed the larger ones: entries from device and inboxEntry go into expectPoll, which
 * joins them into a whole reply. The functions keep no state between calls, so those that look at
 * a folder or a process return a snapshot, and a test waiting for a change calls them repeatedly
 * through waitFor. A folder or process that cannot be opened gives an empty result, or -1 for a
 * status number, not a failure.
 */
#include "support/checks.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harlume::test {

// Tries the condition about every 10 ms. The last try after the deadline means a zero limit still
// checks once, and a change during the final pause still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        ::poll(nullptr, 0, 10);
    }
    return condition();
}

// A xorshift generator, so the same size and seed give the same bytes on every run. Seed 1 moves
// the state from 1 to 0x2001 and then 0x42021, whose low byte makes the first character 0x21.
std::string pattern(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    // A zero state would stay zero for good, so the lowest bit is forced on; seeds 2 and 3
    // therefore give the same bytes.
    std::uint32_t x = seed | 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The checks are non-fatal, so one call reports every mismatch, each labelled with `what`. The
// message is passed without the newline that ends the body.
void expectError(const Response& r, int status, std::string_view message, std::string_view what)
{
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.body, std::string(message) + "\n") << what;
}

std::string storedReply(int count)
{
    return "{\"count\":" + std::to_string(count) + ",\"ok\":true}\n";
}

namespace {

// Name and path go in as they are, so a caller must pass them already escaped the way the reply
// has them. `dir` is the bare JSON word true or false.
std::string listEntry(std::string_view name, std::string_view path, std::string_view dir, std::uintmax_t size)
{
    return "{\"name\":\"" + std::string(name) + "\",\"path\":\"" + std::string(path)
        + "\",\"dir\":" + std::string(dir) + ",\"size\":" + std::to_string(size) + "}";
}

} // namespace

std::string folderEntry(std::string_view name, std::string_view path)
{
    return listEntry(name, path, "true", 0);
}

std::string fileEntry(std::string_view name, std::string_view path, std::uintmax_t size)
{
    return listEntry(name, path, "false", size);
}

// `dirs` and `files` are finished JSON values, brackets included, and `cur` and `parent` are not
// escaped here.
std::string listReply(Listed listed, std::string_view cur, std::string_view dirs, std::string_view files,
    std::string_view parent)
{
    const std::string atRoot = listed == Listed::shareRoot ? "true" : "false";
    return "{\"atRoot\":" + atRoot + ",\"cur\":\"" + std::string(cur) + "\",\"dirs\":" + std::string(dirs)
        + ",\"files\":" + std::string(files) + ",\"ok\":true,\"parent\":\"" + std::string(parent) + "\"}\n";
}

// Every byte but letters, digits and -._~ as %XX, for query values.
std::string pct(std::string_view s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index before the
    // hex table. Byte 0xC3 becomes %C3.
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A JSON string literal, for request bodies and for expected replies (whose values here hold no
// control characters and none of < > &, which replies escape differently).
std::string quoted(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string device(std::string_view id, std::string_view name)
{
    return "{\"id\":" + quoted(id) + ",\"name\":" + quoted(name) + "}";
}

std::string inboxEntry(std::string_view tid, std::string_view from, std::string_view name, std::size_t size)
{
    return "{\"tid\":" + quoted(tid) + ",\"from\":" + quoted(from) + ",\"name\":" + quoted(name)
        + ",\"size\":" + std::to_string(size) + "}";
}

namespace {

// An empty list gives an empty string, so the caller's brackets close up to [].
std::string join(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

} // namespace

// The whole poll reply: devices in the given order, the inbox in any order.
void expectPoll(const Response& r, const std::vector<std::string>& devices, std::vector<std::string> inbox,
    std::string_view you)
{
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const std::string head = "{\"clients\":[" + join(devices) + "],\"inbox\":[";
    const std::string tail = "],\"you\":" + quoted(you) + "}\n";
    // next_permutation reports the end when it wraps round to ascending order, so only a sorted
    // start visits every order. The comparisons grow as the factorial of the inbox size: 3 entries
    // need up to 6, so keep the lists short.
    std::ranges::sort(inbox);
    do {
        if (r.body == head + join(inbox) + tail)
            return;
    } while (std::ranges::next_permutation(inbox).found);
    ADD_FAILURE() << "poll reply " << r.body << "\nexpected " << head << join(inbox) << tail
                  << " (inbox in any order)";
}

// Looks only at the top level of the share, not in its subfolders.
std::vector<std::string> tempUploads(const std::filesystem::path& share)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(share, ec))
        if (e.path().filename().string().starts_with(".upload-"))
            out.push_back(e.path().filename().string());
    return out;
}

// Returns void because ASSERT_EQ needs it; a failure there leaves only this function, and the
// calling test goes on.
void makeSampleShare(const TempDir& dir)
{
    namespace fs = std::filesystem;
    const fs::path share = dir.mkdir("share");
    // Lies beside the share, not in it, to tell whether something reaches above the root.
    dir.write("outside.txt", "secret");
    const auto put = [&dir](std::string_view relative, std::string_view content) {
        dir.write("share/" + std::string(relative), content);
    };
    put("B.txt", "bb");
    put("a.txt", "a");
    put("C.txt", "ccc");
    // Lower-cased, "\xc3\xa9a" sorts before "\xc3\xa9b"; compared before lower-casing, the
    // capital "\xc3\x89" would come first.
    put("\xc3\x89"
        "b.txt",
        "12345");
    // The literal is split because a hex escape takes in every hex digit that follows, and the a
    // of the name is one.
    put("\xc3\xa9"
        "a.txt",
        "");
    put("z.txt", "zz");
    put("<&>.txt", "x");
    put(".DS_Store", "x");
    // Has the prefix tempUploads looks for, so that function already finds one entry in a fresh
    // sample share.
    put(".upload-123", "partial");
    put("Docs/inner.txt", "in");
    put("Docs/.hidden", "h");
    put("Docs/sub/deep.txt", "deep");
    put("dots/.a", "");
    put("dots/.b", "");
    fs::create_directory(share / "apps");
    fs::create_directory(share / "my folder");
    // Link targets are relative to the folder holding the link, so this one means share/Docs
    // whatever the working directory is.
    fs::create_directory_symlink("Docs", share / "link-to-docs");
    fs::create_symlink("a.txt", share / "link-to-a");
    fs::create_symlink("missing", share / "dangling");
    // A named pipe is neither a file nor a folder, and a plain open for reading would block until
    // a writer came.
    ASSERT_EQ(::mkfifo((share / "pipe").c_str(), 0600), 0);
}

std::vector<std::filesystem::path> relayFolders(const std::filesystem::path& tmpdir)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmpdir, ec))
        if (e.path().filename().string().starts_with("lan-xfer-"))
            out.push_back(e.path());
    return out;
}

// Gives an empty path when there is no relay folder or more than one. Otherwise symbolic links in
// the path are resolved.
std::filesystem::path onlyRelayFolder(const std::filesystem::path& tmpdir)
{
    const auto folders = relayFolders(tmpdir);
    return folders.size() == 1 ? std::filesystem::canonical(folders[0]) : std::filesystem::path();
}

std::map<std::string, std::uintmax_t> relayedSizes(const std::filesystem::path& dir)
{
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code gone;
        const bool regular = e.is_regular_file(gone);
        // Anything but a regular file gets the largest possible value as its size, which no real
        // content matches. An entry that vanishes after being listed sets `gone` and is left out.
        const std::uintmax_t size = regular ? e.file_size(gone) : std::uintmax_t(-1);
        if (!gone)
            out[e.path().filename().string()] = size;
    }
    return out;
}

std::string relayedFileHolding(const std::filesystem::path& dir, std::string_view content)
{
    // Comparing sizes first means only files of the right length are read. With several matches
    // the first by name wins.
    for (const auto& [name, size] : relayedSizes(dir))
        if (size == content.size() && readFile(dir / name) == content)
            return name;
    return {};
}

// The table covers the IPv4 sockets of the process's whole network namespace, chosen here by local
// port alone. A listening socket is included too, with peer port 0.
std::vector<HeldSocket> heldSockets(int pid, int serverPort)
{
    std::vector<HeldSocket> held;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
            >> inode;
        const std::size_t colon = remote.find(':');
        // Ports are in hexadecimal after the colon: 1F90 is 8080. Inode 0 marks a socket that no
        // descriptor holds any more, such as one in TIME_WAIT.
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != serverPort || inode == "0"
            || colon == std::string::npos)
            continue;
        held.push_back({remote.substr(0, colon), std::stoi(remote.substr(colon + 1), nullptr, 16), inode});
    }
    return held;
}

long processStatus(int pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(prefix))
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

std::map<int, std::string> openDescriptors(int pid)
{
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor closed since the listing keeps its number in the map with an empty target.
        // For a socket the target reads socket:[inode], which ties it to an entry of heldSockets.
        std::error_code linkError;
        out[std::stoi(entry.path().filename().string())]
            = std::filesystem::read_symlink(entry.path(), linkError).string();
    }
    return out;
}

} // namespace harlume::test
