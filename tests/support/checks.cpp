#include "support/checks.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harlume::test {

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

std::string pattern(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint32_t x = seed | 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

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

std::string listReply(Listed listed, std::string_view cur, std::string_view dirs, std::string_view files,
    std::string_view parent)
{
    const std::string atRoot = listed == Listed::shareRoot ? "true" : "false";
    return "{\"atRoot\":" + atRoot + ",\"cur\":\"" + std::string(cur) + "\",\"dirs\":" + std::string(dirs)
        + ",\"files\":" + std::string(files) + ",\"ok\":true,\"parent\":\"" + std::string(parent) + "\"}\n";
}

std::vector<std::string> tempUploads(const std::filesystem::path& share)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(share, ec))
        if (e.path().filename().string().starts_with(".upload-"))
            out.push_back(e.path().filename().string());
    return out;
}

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
        std::error_code linkError;
        out[std::stoi(entry.path().filename().string())]
            = std::filesystem::read_symlink(entry.path(), linkError).string();
    }
    return out;
}

} // namespace harlume::test
