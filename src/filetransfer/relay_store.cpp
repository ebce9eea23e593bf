#include "filetransfer/relay_store.hpp"

#include "filetransfer/paths.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <cstdio>

namespace harlume::filetransfer {

namespace {

constexpr std::size_t senderNameLimit = 40;

} // namespace

std::string relaySenderName(std::string_view raw)
{
    std::string name(utf8::cutRunes(utf8::trimSpace(raw), senderNameLimit));
    return name.empty() ? "A device" : name;
}

void listRelayedFile(
    LanfileState& state, const std::string& dir, const std::string& path, const RelayEntry& entry)
{
    state.addTransfer(path.substr(dir.size() + 1),
        {.to = entry.to,
            .fromName = entry.fromName,
            .name = safeName(entry.fileName),
            .size = entry.size,
            .path = path,
            .storedAt = state.now()});
}

Status publishRelayedFile(
    LanfileState& state, const std::string& dir, const std::string& path, const RelayEntry& entry)
{
    // The empty file reserves a transfer id that no other relayed file holds; the rename then
    // puts the bytes under it in one step.
    Result<TempFile> reserved = TempFile::create(dir + "/xfer-", ".bin", 0600);
    if (!reserved)
        return reserved.error();
    (void)reserved->close(); // nothing was written to it that a failed close could lose
    if (::rename(path.c_str(), reserved->path().c_str()) != 0)
        return Error::fromErrno("rename " + path + " to " + reserved->path());
    listRelayedFile(state, dir, reserved->path(), entry);
    reserved->keep();
    return {};
}

} // namespace harlume::filetransfer
