// Fuzz target for lexical path cleaning and the router's clean request paths: results agree with
// a plain element-stack model, hold no empty, "." or ".." element where none may be, and
// cleaning a clean path changes nothing. Input: the path.
#include "fuzz_support.hpp"
#include "http/router.hpp"
#include "util/clean_path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> split(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// What cleaning means, written the other way round: resolve element by element on a stack.
std::string modelClean(std::string_view path)
{
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> stack;
    for (const std::string_view elem : split(path)) {
        if (elem.empty() || elem == ".")
            continue;
        if (elem == "..") {
            if (!stack.empty() && stack.back() != "..")
                stack.pop_back();
            else if (!rooted)
                stack.push_back(elem);
            continue;
        }
        stack.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i > 0)
            out += '/';
        out += stack[i];
    }
    return out.empty() ? "." : out;
}

// Shape of a clean path: no empty or "." element; ".." only as a leading run of a relative path.
void checkCleanShape(const std::string& clean)
{
    CHECK(!clean.empty());
    if (clean == "." || clean == "/")
        return;
    const bool rooted = clean.front() == '/';
    const std::vector<std::string_view> elems = split(std::string_view(clean).substr(rooted ? 1 : 0));
    bool leading = !rooted;
    for (const std::string_view elem : elems) {
        CHECK(!elem.empty() && elem != ".");
        if (elem == "..")
            CHECK(leading);
        else
            leading = false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string clean = harlume::cleanPath(in);
    CHECK(clean == modelClean(in));
    checkCleanShape(clean);
    CHECK((clean.front() == '/') == (!in.empty() && in.front() == '/'));
    CHECK(harlume::cleanPath(clean) == clean);

    const std::string request = harlume::http::cleanRequestPath(in);
    CHECK(!request.empty() && request.front() == '/');
    CHECK(request.find("//") == std::string::npos);
    // Without its kept trailing "/", the request path is the cleaned rooted path.
    const bool trailing = request.size() > 1 && request.back() == '/';
    CHECK(trailing == (request != "/" && !in.empty() && in.back() == '/'));
    const std::string body = trailing ? request.substr(0, request.size() - 1) : request;
    std::string rooted = "/";
    rooted += in;
    CHECK(body == harlume::cleanPath(rooted));
    for (const std::string_view elem : split(std::string_view(body).substr(1)))
        CHECK(body == "/" || (!elem.empty() && elem != "." && elem != ".."));
    CHECK(harlume::http::cleanRequestPath(request) == request);
    return 0;
}
