/*
 * Runs one loop over the query and then the form, with the chosen path and the set of seen entries
 * shared between them, so a path in the query beats one in the form.
 */
#include "filetransfer/archive_request.hpp"

#include "util/percent.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace harlume::filetransfer {

ArchiveRequest parseArchiveRequest(std::string_view query, std::string_view form)
{
    ArchiveRequest out;
    std::optional<std::string> path;
    std::unordered_set<std::string> seen;
    for (std::string_view text : {query, form}) {
        while (!text.empty()) {
            const std::size_t amp = text.find('&');
            const std::string_view pair = text.substr(0, amp);
            text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
            const std::size_t eq = pair.find('=');
            // Decoding comes after the splitting, so "entry=a%26b" yields the single name "a&b".
            // Without "=", the whole pair is the key and its value is empty.
            const auto key = percent::decode(pair.substr(0, eq), percent::Plus::space);
            auto value
                = percent::decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                    percent::Plus::space);
            if (!key || !value)
                continue;
            // An empty first path still counts as set: "path=&path=a" gives "". The set takes a
            // copy of each entry, which leaves the value free to be moved.
            if (*key == "path" && !path)
                path = std::move(*value);
            else if (*key == "entry" && seen.insert(*value).second)
                out.entries.push_back(std::move(*value));
        }
    }
    out.path = path.value_or("");
    return out;
}

} // namespace harlume::filetransfer
