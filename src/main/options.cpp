/*
 * Turns the command line into Options, or into a help or error result. The loop in parseOptions
 * reads one argument as a flag, looks its name up in the option table and lets applyFlag store the
 * value, which may use up the next argument as well. The first refusal ends parsing with its
 * message. The key from the environment is looked at last, since it counts only when the command
 * line has no key option. The same table feeds the usage text.
 */
#include "main/options.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace harlume {

namespace {

// `optionalText` is a switch that may carry a value after "=", never as the next argument.
enum class Kind { text, boolean, optionalText };

struct OptionDef {
    std::string_view name;
    Kind kind;
    std::string_view usage;
    // Only printed by usageText; parsing never reads it, so changing it here does not change what
    // an option left out yields.
    std::string_view defaultValue;
};

// A new entry needs its own branch in applyFlag: there a boolean sets headless, an optionalText
// sets the key, and a text option not named "addr" sets root.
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

// Only these exact spellings count; "yes" or "tRUE" gives nothing, which applyFlag reports as an
// error.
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
        // Escapes quotes and backslashes, so that a"b is shown as "a\"b" and the end of the value
        // stays clear.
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

// Takes a given key; false when it is too short.
bool takeGivenKey(Options& o, std::string_view text)
{
    const std::string_view key = ascii::trimBlanksAndLineEnds(text);
    // If cutting to one character less than the minimum removes nothing, the key is too short.
    // Blanks at the ends are trimmed first and do not count, and a refused key leaves the options
    // untouched.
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

// One argument read as a flag: "-name", "--name", either with "=value".
struct Flag {
    std::string_view name;
    // Absent and empty differ: "-key" has no value and asks for a made key, while "-key=" has an
    // empty one and is refused as too short. Both fields are views into the argument, which must
    // outlive them.
    std::optional<std::string_view> value;
};

enum class ArgKind { flag, end, malformed };

// What `arg` is: a flag (then in `flag`), the end of the options (an argument that is no flag,
// or "--"), or a malformed flag.
ArgKind readFlag(std::string_view arg, Flag& flag)
{
    // A lone "-" ends the options too, as does a plain word.
    if (arg.size() < 2 || arg.front() != '-')
        return ArgKind::end;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--")
        return ArgKind::end;
    std::string_view name = arg.substr(dashes);
    // Refuses "---x", "-=x" and "--=x", which leave no usable name after the dashes.
    if (name.empty() || name.front() == '-' || name.front() == '=')
        return ArgKind::malformed;
    flag.value.reset();
    // Only the first "=" separates, so "-root=a=b" has the value "a=b".
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
        flag.value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    flag.name = name;
    return ArgKind::flag;
}

const OptionDef* findOption(std::string_view name)
{
    const auto* def = std::ranges::find(optionDefs, name, &OptionDef::name);
    return def == std::end(optionDefs) ? nullptr : def;
}

// Sets what `flag` of the option `def` says, taking its value from `args[next]` (and moving `next`
// on) when it needs one and has none after "=". The error text when it is refused.
std::optional<std::string> applyFlag(const OptionDef& def, const Flag& flag,
    std::span<const std::string_view> args, std::size_t& next, Options& o)
{
    const std::string name(flag.name);
    switch (def.kind) {
    case Kind::boolean: {
        // A bare switch means true. Its value must follow "=": in "-headless false" the second
        // word is no flag and ends the options.
        const auto on = flag.value ? parseBool(*flag.value) : std::optional<bool>(true);
        if (!on)
            return "invalid boolean value " + quoted(*flag.value) + " for -" + name + ": parse error";
        o.headless = *on;
        return std::nullopt;
    }
    case Kind::optionalText:
        if (!flag.value) {
            o.key = KeyMode::make;
            // The last key option wins, so a bare "-key" also drops the text of an earlier
            // "-key=<text>".
            o.givenKey.clear();
        } else if (!takeGivenKey(o, *flag.value)) {
            return shortKeyMessage("-key");
        }
        return std::nullopt;
    case Kind::text: break;
    }
    // The next argument is taken whatever it looks like: "-root -headless" makes "-headless" the
    // folder.
    std::string_view value;
    if (flag.value)
        value = *flag.value;
    else if (next < args.size())
        value = args[next++];
    else
        return "flag needs an argument: -" + name;
    (name == "addr" ? o.addr : o.root) = std::string(value);
    return std::nullopt;
}

} // namespace

ParsedOptions parseOptions(
    std::span<const std::string_view> args, std::optional<std::string_view> keyFromEnvironment)
{
    ParsedOptions parsed;
    Options& o = parsed.options;
    bool keyOnCommandLine = false;
    std::size_t i = 0;
    while (i < args.size()) {
        Flag flag;
        const ArgKind kind = readFlag(args[i], flag);
        // What follows the end of the options is left unread and raises no error.
        if (kind == ArgKind::end)
            break;
        if (kind == ArgKind::malformed)
            return failure("bad flag syntax: " + std::string(args[i]));
        // Moves past the flag before applyFlag runs, so that `i` already points at the argument
        // that may be its value.
        ++i;
        const OptionDef* def = findOption(flag.name);
        if (def == nullptr) {
            // Help returns at once, so later arguments are not checked, but a mistake before it
            // has already been reported.
            if (flag.name == "h" || flag.name == "help") {
                parsed.result = ParseResult::help;
                return parsed;
            }
            return failure("flag provided but not defined: -" + std::string(flag.name));
        }
        keyOnCommandLine = keyOnCommandLine || def->kind == Kind::optionalText;
        if (std::optional<std::string> refused = applyFlag(*def, flag, args, i, o))
            return failure(std::move(*refused));
    }
    // An empty variable counts as unset; one that is set but too short stops start-up, unless a
    // key option on the command line overrides it.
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
