#include "filetransfer/state.hpp"

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace harlume::filetransfer {

LanfileState::LanfileState(std::string initialRoot, ClockFn clock)
    : root_(std::move(initialRoot))
    , clock_(std::move(clock))
{
}

std::string LanfileState::getRoot() const
{
    MutexLock lock(mu_);
    return root_;
}

void LanfileState::setRoot(const std::string& path)
{
    // One choice at a time from memory to disk, so that the folder shared now is the one the
    // next start finds, however two choices overlap.
    MutexLock choosing(choiceMu_);
    {
        MutexLock lock(mu_);
        root_ = path;
    }
    // Remembering is a convenience: the folder is shared for this run either way.
    if (Status saved = writeFileAtomically(lanfileRootFile(), path, 0600); !saved)
        logOneLine("[harlume] cannot remember the shared folder: " + saved.error().describe());
}

Result<std::string> LanfileState::relayDirectory()
{
    MutexLock lock(mu_);
    if (relayDir_.empty()) {
        // Owner-only: other users of the computer have no business with relayed files.
        Result<std::string> made = makeFolderWithRandomName(tempDirectory() + "/lan-xfer-", 0700);
        if (!made)
            return made.error();
        relayDir_ = std::move(made).value();
    }
    return relayDir_;
}

void LanfileState::prune()
{
    const Clock::time_point t = now();
    std::vector<std::string> expired;
    {
        MutexLock lock(mu_);
        std::erase_if(
            clients_, [&](const auto& entry) { return t - entry.second.lastSeen > deviceLifetime; });
        std::erase_if(transfers_, [&](const auto& entry) {
            if (t - entry.second.storedAt <= transferLifetime)
                return false;
            expired.push_back(entry.second.path);
            return true;
        });
    }
    for (const std::string& path : expired)
        ::unlink(path.c_str());
}

void LanfileState::putClient(const std::string& id, LanfileClient client)
{
    MutexLock lock(mu_);
    clients_.insert_or_assign(id, std::move(client));
}

LanfileState::PollView LanfileState::pollView(const std::string& deviceId) const
{
    PollView view;
    MutexLock lock(mu_);
    view.devices.reserve(clients_.size());
    for (const auto& [id, client] : clients_)
        view.devices.emplace_back(id, client.name);
    for (const auto& [tid, transfer] : transfers_)
        if (transfer.to == deviceId)
            view.inbox.emplace_back(tid, transfer);
    return view;
}

void LanfileState::addTransfer(const std::string& tid, LanfileTransfer transfer)
{
    MutexLock lock(mu_);
    transfers_.insert_or_assign(tid, std::move(transfer));
}

std::optional<LanfileTransfer> LanfileState::findTransfer(const std::string& tid) const
{
    MutexLock lock(mu_);
    const auto it = transfers_.find(tid);
    if (it == transfers_.end())
        return std::nullopt;
    return it->second;
}

void LanfileState::removeTransfer(const std::string& tid)
{
    MutexLock lock(mu_);
    transfers_.erase(tid);
}

std::string lanfileRootFile()
{
    return dataDir() + "/lanfile-root.txt";
}

std::unique_ptr<LanfileState> newLanfileState()
{
    auto state = std::make_unique<LanfileState>();
    std::ifstream in(lanfileRootFile(), std::ios::binary);
    if (!in)
        return state;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return state;
    const std::string path(utf8::trimSpace(content));
    // isDirectory refuses a NUL byte, which would cut the path short and name some other folder.
    if (!isDirectory(path))
        return state;
    return std::make_unique<LanfileState>(path);
}

} // namespace harlume::filetransfer
