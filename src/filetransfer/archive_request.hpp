// What an archive request asks for: the folder, and the entries of it to take when only some are
// wanted. Read from the query and from an urlencoded form body alike, so that a plain HTML form can
// post a long selection. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace harlume::filetransfer {

struct ArchiveRequest {
    std::string path; // the first "path" value; "" (the top of the share) when there is none
    std::vector<std::string> entries; // every "entry" value, first occurrences in order
};

// Takes the pairs of `query`, then those of `form` (both "key=value&..." with "+" a blank, and a
// pair with a bad escape left out, as query values are read).
ArchiveRequest parseArchiveRequest(std::string_view query, std::string_view form);

} // namespace harlume::filetransfer
