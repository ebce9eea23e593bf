// What an archive request asks for, from its query and from a form body alike.
#include "filetransfer/archive_request.hpp"

#include <gtest/gtest.h>

namespace harlume::filetransfer {
namespace {

TEST(ArchiveRequest, PathAndEntriesFromQueryAndForm)
{
    using Entries = std::vector<std::string>;
    const struct {
        std::string query, form;
        std::string path;
        Entries entries;
    } cases[] = {
        {"", "", "", {}}, {"path=Album", "", "Album", {}}, {"path=A+b%2Fc&path=later", "", "A b/c", {}},
        {"path=Album&entry=a.jpg&entry=Sub&entry=a.jpg", "", "Album", {"a.jpg", "Sub"}},
        {"", "path=Album&entry=%E5%90%8D+1&entry=x", "Album", {"名 1", "x"}},
        {"path=Q", "path=F&entry=x", "Q", {"x"}}, // the query's path comes first
        {"entry=a", "entry=b&entry=a", "", {"a", "b"}},
        {"path=%zz&path=ok&entry=%&entry=fine", "", "ok", {"fine"}}, // bad escapes count as absent
        {"&&entry&=x&entry=", "", "", {""}}, // an empty entry is kept, for the handler to refuse
    };
    for (const auto& c : cases) {
        const ArchiveRequest r = parseArchiveRequest(c.query, c.form);
        EXPECT_EQ(r.path, c.path) << c.query << " | " << c.form;
        EXPECT_EQ(r.entries, c.entries) << c.query << " | " << c.form;
    }
}

} // namespace
} // namespace harlume::filetransfer
