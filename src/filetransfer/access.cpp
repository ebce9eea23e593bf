#include "filetransfer/access.hpp"

#include "util/percent.hpp"

namespace harlume::filetransfer {

std::shared_ptr<http::KeyGate> newKeyGate(http::AccessKey key, http::KeyGate::ClockFn clock)
{
    http::KeyRules rules{
        {"/", "/lanfile", "/theme.css", "/vue.global.js"}, std::string(keyTradePath), "harlume_access"};
    return std::make_shared<http::KeyGate>(std::move(key), std::move(rules), std::move(clock));
}

std::string cookieNameFor(int port)
{
    return "harlume_access_" + std::to_string(port);
}

std::string keyFragment(const http::AccessKey& key)
{
    // A made key is letters, digits and dashes, and stays as it is; a given one may need escapes.
    return "#key=" + percent::encode(key.text(), "-._~");
}

} // namespace harlume::filetransfer
