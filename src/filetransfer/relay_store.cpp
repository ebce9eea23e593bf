#include "filetransfer/relay_store.hpp"

#include "filetransfer/paths.hpp"
#include "util/system_error.hpp"
#include "util/unique_name.hpp"
#include "util/utf8.hpp"

#include <stdio.h>
#include <unistd.h>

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

std::error_code publishRelayedFile(
    LanfileState& state, const std::string& dir, const std::string& path, const RelayEntry& entry)
{
    std::string stored;
    std::error_code ec;
    // The empty file reserves a transfer id that no other relayed file holds; the rename then
    // puts the bytes under it in one step.
    UniqueFd reserved = createFileWithRandomName(dir + "/xfer-", ".bin", 0600, stored, ec);
    if (!reserved)
        return ec;
    reserved.close();
    if (::rename(path.c_str(), stored.c_str()) != 0) {
        ec = lastError();
        ::unlink(stored.c_str());
        return ec;
    }
    listRelayedFile(state, dir, stored, entry);
    return {};
}

} // namespace harlume::filetransfer
