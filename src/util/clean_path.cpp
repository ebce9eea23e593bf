#include "util/clean_path.hpp"

namespace harlume {

namespace {

// What ".." does to the cleaned path `out`: it drops the last element, but never backs up past
// `floor`; there a relative path keeps the ".." and its floor moves past it.
void backUp(std::string& out, std::size_t& floor, bool rooted)
{
    if (out.size() > floor) {
        const std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
    } else if (!rooted) {
        if (!out.empty())
            out += '/';
        out += "..";
        floor = out.size();
    }
}

} // namespace

std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted)
        out += '/';
    // `floor` is where ".." may no longer back up: past the root, or past leading ".." of a
    // relative path.
    std::size_t floor = out.size();
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view elem = path.substr(i, end - i);
        i = end;
        if (elem == ".")
            continue;
        if (elem == "..") {
            backUp(out, floor, rooted);
            continue;
        }
        if (out.size() > (rooted ? 1u : 0u))
            out += '/';
        out += elem;
    }
    if (out.empty())
        return ".";
    return out;
}

} // namespace harlume
