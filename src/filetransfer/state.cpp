#include "filetransfer/state.hpp"

#include "util/data_dir.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace harlume::filetransfer {

namespace {

std::string tempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Makes "lan-xfer-{random}" with owner-only access; "" when it cannot be made.
std::string makeRelayDirectory()
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string parent = tempDir();
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string dir = parent + "/lan-xfer-" + std::to_string(random() % 10000000000u);
        if (::mkdir(dir.c_str(), 0700) == 0)
            return dir;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

} // namespace

lanfileState::lanfileState(std::string initialRoot, ClockFn clock)
    : root(std::move(initialRoot)), clock_(std::move(clock))
{
}

std::string lanfileState::getRoot() const
{
    MutexLock lock(mu);
    return root;
}

void lanfileState::setRoot(const std::string& path)
{
    {
        MutexLock lock(mu);
        root = path;
    }
    writeFileAtomically(lanfileRootFile(), path, 0600);
}

std::string lanfileState::spool()
{
    MutexLock lock(mu);
    if (spoolDir.empty())
        spoolDir = makeRelayDirectory();
    return spoolDir;
}

void lanfileState::prune()
{
    const Clock::time_point t = now();
    std::vector<std::string> expired;
    {
        MutexLock lock(mu);
        std::erase_if(clients, [&](const auto& entry) { return t - entry.second.Last > deviceLifetime; });
        std::erase_if(transfers, [&](const auto& entry) {
            if (t - entry.second.TS <= transferLifetime)
                return false;
            expired.push_back(entry.second.Path);
            return true;
        });
    }
    for (const std::string& path : expired)
        ::unlink(path.c_str());
}

void lanfileState::putClient(const std::string& id, lanfileClient client)
{
    MutexLock lock(mu);
    clients.insert_or_assign(id, std::move(client));
}

lanfileState::PollView lanfileState::pollView(const std::string& deviceId) const
{
    PollView view;
    MutexLock lock(mu);
    view.devices.reserve(clients.size());
    for (const auto& [id, client] : clients)
        view.devices.emplace_back(id, client.Name);
    for (const auto& [tid, transfer] : transfers)
        if (transfer.To == deviceId)
            view.inbox.emplace_back(tid, transfer);
    return view;
}

void lanfileState::addTransfer(const std::string& tid, lanfileTransfer transfer)
{
    MutexLock lock(mu);
    transfers.insert_or_assign(tid, std::move(transfer));
}

std::optional<lanfileTransfer> lanfileState::findTransfer(const std::string& tid) const
{
    MutexLock lock(mu);
    const auto it = transfers.find(tid);
    if (it == transfers.end())
        return std::nullopt;
    return it->second;
}

void lanfileState::removeTransfer(const std::string& tid)
{
    MutexLock lock(mu);
    transfers.erase(tid);
}

std::string lanfileRootFile()
{
    return dataDir() + "/lanfile-root.txt";
}

std::unique_ptr<lanfileState> newLanfileState()
{
    auto state = std::make_unique<lanfileState>();
    std::ifstream in(lanfileRootFile(), std::ios::binary);
    if (!in)
        return state;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return state;
    const std::string path(utf8::trimSpace(content));
    struct stat info {};
    // A NUL byte would cut the path short for the system and name some other folder.
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode))
        return state;
    return std::make_unique<lanfileState>(path);
}

} // namespace harlume::filetransfer
