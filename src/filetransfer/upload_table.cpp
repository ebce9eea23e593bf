#include "filetransfer/upload_table.hpp"

#include "filetransfer/resumable_headers.hpp"
#include "util/files.hpp"
#include "util/percent.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <vector>

namespace harlume::filetransfer {

namespace {

// Hidden names at the top of the share: listings skip them, and completion is a rename within
// one file system.
constexpr std::string_view dataPrefix = ".harlume-upload-";
constexpr std::string_view recordSuffix = ".info";
constexpr std::size_t idLength = 32;
constexpr std::size_t recordLimit = std::size_t{64} * 1024;

bool isUploadId(std::string_view id)
{
    return id.size() == idLength
        && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 128 bits from the kernel's generator: with no sign-in, an id is all that stands between an
// upload and everybody else.
Result<std::string> newUploadId()
{
    std::array<unsigned char, idLength / 2> bytes{};
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (n > 0)
            have += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            return Error::fromErrno("getrandom");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0xF];
    }
    return id;
}

std::string dataPathIn(const std::string& dir, const std::string& id)
{
    return dir + "/" + std::string(dataPrefix) + id;
}

// The record: one "key value" line each, values percent-encoded so that any byte of a name
// survives.
std::string recordText(const UploadPlan& plan)
{
    return "length " + std::to_string(plan.length) + "\nfilename " + percent::encode(plan.fileName, "-._")
        + "\nfolder " + percent::encode(plan.folder, "-._/") + "\n"
        + (plan.tree.empty() ? "" : "tree " + percent::encode(plan.tree, "-._/") + "\n");
}

std::optional<UploadPlan> parseRecord(std::string_view text, const std::string& root)
{
    UploadPlan plan;
    plan.root = root;
    bool haveLength = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, blank);
        const std::string_view value = line.substr(blank + 1);
        if (key == "length") {
            const auto length = parseByteCount(value);
            if (!length)
                return std::nullopt;
            plan.length = *length;
            haveLength = true;
        } else if (key == "filename" || key == "folder" || key == "tree") {
            auto decoded = percent::decode(value);
            if (!decoded)
                return std::nullopt;
            std::string& field = key == "filename" ? plan.fileName
                : key == "folder"                  ? plan.folder
                                                   : plan.tree;
            field = std::move(*decoded);
        }
    }
    if (!haveLength)
        return std::nullopt;
    return plan;
}

std::optional<std::string> readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(recordLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > recordLimit)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

WallClock::time_point modifiedAt(const struct stat& info)
{
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The ids of the records at the top of `root`.
std::vector<std::string> recordIds(const std::string& root)
{
    std::vector<std::string> ids;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(dataPrefix))
            continue;
        std::string_view id = name.substr(dataPrefix.size());
        if (id.ends_with(recordSuffix))
            id.remove_suffix(recordSuffix.size());
        if (isUploadId(id))
            ids.emplace_back(id);
    }
    ::closedir(dir);
    return ids;
}

} // namespace

void removeUploadFiles(const ResumableUpload& upload)
{
    ::unlink(upload.dataPath().c_str());
    if (!upload.recordPath().empty())
        ::unlink(upload.recordPath().c_str());
}

UploadTable::UploadTable(WallClockFn clock)
    : clock_(std::move(clock))
{
}

void UploadTable::recover(const std::string& root)
{
    sweep();
    if (root.empty())
        return;
    // Finding an upload takes it into the table, or removes its files when it has expired.
    for (const std::string& id : recordIds(root))
        (void)find(id, root);
}

Result<std::shared_ptr<ResumableUpload>> UploadTable::create(const UploadPlan& plan, const std::string& dir)
{
    const Result<std::string> newId = newUploadId();
    if (!newId)
        return newId.error();
    const std::string& id = *newId;
    const std::string dataPath = dataPathIn(dir, id);
    const std::string recordPath
        = plan.kind == UploadKind::share ? dataPath + std::string(recordSuffix) : std::string();
    auto upload = std::make_shared<ResumableUpload>(id, plan, dataPath, recordPath, 0, now());
    {
        // Listed before its files exist, so that a scan of the folder meanwhile finds it here
        // rather than loading a second copy from disk.
        MutexLock lock(mu_);
        uploads_.emplace(id, upload);
    }
    // The bytes first: a record without bytes is dropped as damaged by the next scan, while bytes
    // without a record wait a day.
    UniqueFd fd(::open(dataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        const Error failed = Error::fromErrno("open " + dataPath);
        forget(id);
        return failed;
    }
    if (!recordPath.empty()) {
        if (Status written = writeFileAtomically(recordPath, recordText(plan), 0600); !written) {
            forget(id);
            ::unlink(dataPath.c_str());
            return written.error();
        }
    }
    return upload;
}

std::shared_ptr<ResumableUpload> UploadTable::find(const std::string& id, const std::string& root)
{
    if (!isUploadId(id))
        return nullptr;
    std::shared_ptr<ResumableUpload> upload;
    {
        MutexLock lock(mu_);
        if (const auto it = uploads_.find(id); it != uploads_.end())
            upload = it->second;
    }
    if (!upload) {
        upload = load(id, root);
        if (!upload)
            return nullptr;
        MutexLock lock(mu_);
        upload = uploads_.emplace(id, upload).first->second; // another request may have been first
    }
    if (upload->expired(now())) {
        forget(id);
        removeUploadFiles(*upload);
        return nullptr;
    }
    return upload;
}

void UploadTable::forget(const std::string& id)
{
    MutexLock lock(mu_);
    uploads_.erase(id);
}

std::shared_ptr<ResumableUpload> UploadTable::load(const std::string& id, const std::string& root) const
{
    if (root.empty() || root.find('\0') != std::string::npos)
        return nullptr;
    const std::string dataPath = dataPathIn(root, id);
    const std::string recordPath = dataPath + std::string(recordSuffix);
    const auto text = readSmallFile(recordPath);
    struct stat data { };
    struct stat record { };
    const bool haveData = ::stat(dataPath.c_str(), &data) == 0 && S_ISREG(data.st_mode);
    const bool haveRecord = text && ::stat(recordPath.c_str(), &record) == 0;
    const auto plan = text ? parseRecord(*text, root) : std::nullopt;
    if (!haveData || !haveRecord || !plan || data.st_size > plan->length) {
        // Half an upload (a crash between its two files) or a damaged one: nothing to resume. Bytes
        // without their record stay until they are a day old, in case the record is still coming.
        if (haveRecord)
            ::unlink(recordPath.c_str());
        if (haveData && (haveRecord || now() - modifiedAt(data) > uploadLifetime))
            ::unlink(dataPath.c_str());
        return nullptr;
    }
    const WallClock::time_point touched = std::max(modifiedAt(data), modifiedAt(record));
    return std::make_shared<ResumableUpload>(id, *plan, dataPath, recordPath, data.st_size, touched);
}

void UploadTable::sweep()
{
    const WallClock::time_point t = now();
    std::vector<std::shared_ptr<ResumableUpload>> expired;
    {
        MutexLock lock(mu_);
        std::erase_if(uploads_, [&](const auto& entry) {
            if (!entry.second->expired(t))
                return false;
            expired.push_back(entry.second);
            return true;
        });
    }
    for (const auto& upload : expired)
        if (upload->phase() == ResumableUpload::Phase::receiving)
            removeUploadFiles(*upload);
}

} // namespace harlume::filetransfer
