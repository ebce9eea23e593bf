#include "main/options.hpp"

#include "util/ascii.hpp"

#include "util/utf8.hpp"

#include <optional>

namespace harlume {

namespace {

// `optionalText` is a switch that may carry a value after "=", never as the next argument.
enum class Kind { text, boolean, optionalText };

struct OptionDef {
    std::string_view name;
    Kind kind;
    std::string_view usage;
    std::string_view defaultValue;
};

constexpr OptionDef optionDefs[] = {
    {"addr", Kind::text, "监听地址（局域网可达，端口被占自动 +1）", "0.0.0.0:9460"},
    {"headless", Kind::boolean, "只跑引擎、不开窗口", "false"},
    {"root", Kind::text, "folder to share (remembered as if chosen in the folder dialog)", ""},
    {"key", Kind::optionalText,
        "require an access key: -key makes one at start-up, -key=<text> (or HARLUME_KEY) gives one of at "
        "least 16 characters; it keeps strangers on the network out, not someone recording the plain "
        "HTTP traffic",
        ""},
};

std::optional<bool> parseBool(std::string_view v)
{
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t)
            return true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f)
            return false;
    return std::nullopt;
}

std::string quoted(std::string_view v)
{
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

ParsedOptions failure(std::string message)
{
    ParsedOptions out;
    out.result = ParseResult::error;
    out.error = std::move(message);
    return out;
}

} // namespace

// Takes a given key; false when it is too short.
bool takeGivenKey(Options& o, std::string_view text)
{
    const std::string_view key = ascii::trimBlanksAndLineEnds(text);
    if (utf8::cutRunes(key, shortestGivenKey - 1).size() == key.size())
        return false;
    o.key = KeyMode::given;
    o.givenKey = std::string(key);
    return true;
}

std::string shortKeyMessage(std::string_view from)
{
    return std::string(from) + ": a given key needs at least " + std::to_string(shortestGivenKey)
        + " characters; use -key alone to have one made";
}

ParsedOptions parseOptions(
    std::span<const std::string_view> args, std::optional<std::string_view> keyFromEnvironment)
{
    ParsedOptions parsed;
    Options& o = parsed.options;
    bool keyOnCommandLine = false;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg.front() != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2)
                break; // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name.front() == '-' || name.front() == '=')
            return failure("bad flag syntax: " + std::string(arg));
        ++i;
        std::optional<std::string_view> value;
        if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* def = nullptr;
        for (const OptionDef& d : optionDefs)
            if (d.name == name)
                def = &d;
        if (def == nullptr) {
            if (name == "h" || name == "help") {
                parsed.result = ParseResult::help;
                return parsed;
            }
            return failure("flag provided but not defined: -" + std::string(name));
        }
        if (def->kind == Kind::boolean) {
            const auto flag = value ? parseBool(*value) : std::optional<bool>(true);
            if (!flag)
                return failure("invalid boolean value " + quoted(*value) + " for -" + std::string(name)
                    + ": parse error");
            o.headless = *flag;
            continue;
        }
        if (def->kind == Kind::optionalText) {
            keyOnCommandLine = true;
            if (!value) {
                o.key = KeyMode::make;
                o.givenKey.clear();
            } else if (!takeGivenKey(o, *value)) {
                return failure(shortKeyMessage("-key"));
            }
            continue;
        }
        if (!value) {
            if (i >= args.size())
                return failure("flag needs an argument: -" + std::string(name));
            value = args[i++];
        }
        if (name == "addr")
            o.addr = std::string(*value);
        else
            o.root = std::string(*value);
    }
    if (!keyOnCommandLine && keyFromEnvironment && !keyFromEnvironment->empty()
        && !takeGivenKey(o, *keyFromEnvironment))
        return failure(shortKeyMessage("HARLUME_KEY"));
    return parsed;
}

std::string usageText()
{
    std::string out = "Usage of harlume:\n";
    for (const OptionDef& d : optionDefs) {
        out += "  -";
        out += d.name;
        if (d.kind == Kind::text)
            out += " string";
        else if (d.kind == Kind::optionalText)
            out += "[=string]";
        out += "\n    \t";
        out += d.usage;
        if (!d.defaultValue.empty())
            out += " (default "
                + (d.kind == Kind::text ? quoted(d.defaultValue) : std::string(d.defaultValue)) + ")";
        out += '\n';
    }
    return out;
}

} // namespace harlume
