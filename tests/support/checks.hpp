// Small helpers that several HTTP test files share: waiting for a condition, test data whose
// every byte tells where it came from, the exact form of the error, stored-files, listing and
// poll replies, the sample share, relay folders, leftover upload files, and a process's open
// descriptors, threads and memory.
#pragma once

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace harlume::test {

// Polls `condition` every 10 ms until it holds or `limit` passes; its last answer.
bool waitFor(
    const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

inline constexpr std::size_t MiB = 1024 * 1024;

// `size` bytes that differ at every offset (a xorshift stream from `seed`), so that a shifted or
// partial copy shows.
std::string pattern(std::size_t size, std::uint32_t seed);

// Expects the plain-text error reply: `status`, its two headers and `message` with a line feed.
// `what` names the case in failure messages.
void expectError(const Response& r, int status, std::string_view message, std::string_view what = {});

// The body of the reply to an upload or a send that stored `count` files.
std::string storedReply(int count);

// Entries of a listing as /lanfile/list writes them.
std::string folderEntry(std::string_view name, std::string_view path);
std::string fileEntry(std::string_view name, std::string_view path, std::uintmax_t size);

// Which folder a listing shows: the top of the share ("atRoot": true) or one below it.
enum class Listed { shareRoot, subfolder };

// A whole /lanfile/list reply; `dirs` and `files` are JSON arrays (or "null") as written.
std::string listReply(Listed listed, std::string_view cur, std::string_view dirs, std::string_view files,
    std::string_view parent);

// Every byte but letters, digits and -._~ as %XX, for query values.
std::string pct(std::string_view s);
// A JSON string literal, for request bodies and for expected replies (whose values hold no
// control characters and none of < > &, which replies escape differently).
std::string quoted(std::string_view s);

// Entries of a /lanfile/poll reply: an online device, and a relayed file in the inbox.
std::string device(std::string_view id, std::string_view name);
std::string inboxEntry(std::string_view tid, std::string_view from, std::string_view name, std::size_t size);
// Expects the whole poll reply: `devices` in the given order, `inbox` in any order.
void expectPoll(const Response& r, const std::vector<std::string>& devices, std::vector<std::string> inbox,
    std::string_view you);
// The error text of /lanfile/receive for a transfer it does not know.
inline const std::string notThere = "file does not exist or has already been received";

// The names of the ".upload-*" temporary files at the top of `share`.
std::vector<std::string> tempUploads(const std::filesystem::path& share);

// The sample share of the listing and download tests, as "share" in `dir` with "outside.txt"
// beside it: names that sort by case and by accent, hidden entries, nested folders, links that
// lead in, to a file and nowhere, and a named pipe.
void makeSampleShare(const TempDir& dir);

// The relay folders ("lan-xfer-...") in the temporary directory `tmpdir`.
std::vector<std::filesystem::path> relayFolders(const std::filesystem::path& tmpdir);
// The one relay folder in `tmpdir`, resolved; empty when there is none or more than one.
std::filesystem::path onlyRelayFolder(const std::filesystem::path& tmpdir);
// The size of every entry of the relay folder `dir` by name (-1 for what is not a file). A file
// that goes between the listing and the look at it is left out.
std::map<std::string, std::uintmax_t> relayedSizes(const std::filesystem::path& dir);
// The name of the file in the relay folder `dir` that holds exactly `content`; "" when none does.
std::string relayedFileHolding(const std::filesystem::path& dir, std::string_view content);

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in KiB); -1 when it cannot be read.
long processStatus(int pid, std::string_view field);

// A TCP socket of process `pid` on its local port `serverPort`, held by a descriptor, as
// /proc/<pid>/net/tcp lists it (IPv4 only).
struct HeldSocket {
    std::string peerHost; // in the table's hex form: "0100007F" is 127.0.0.1
    int peerPort = 0;
    std::string inode;
};
std::vector<HeldSocket> heldSockets(int pid, int serverPort);

// The open descriptors of process `pid`, each with what it names ("socket:[123]", a path), as
// /proc/<pid>/fd shows them; empty when the process is gone.
std::map<int, std::string> openDescriptors(int pid);

} // namespace harlume::test
