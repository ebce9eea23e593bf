/*
 * Pins down how client-supplied names and paths are turned into places on disk: confining a path
 * to a shared folder, expressing a place relative to that folder, cleaning an upload's name and
 * finding a free name for it. Tables fix single cases, real temporary folders cover whatever
 * depends on the file system or the working directory, and seeded random input checks rules that
 * must hold for combinations no table lists. The random tests also tie the functions together: a
 * path accepted by resolveWithin goes through relToRoot and must resolve to the same place again.
 */
#include "filetransfer/paths.hpp"

#include "support/temp_dir.hpp"
#include "util/clean_path.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace harlume::filetransfer {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Moves the process into `dir` and back to where it was at the end of the scope.
class ChangeDir {
public:
    // Keeps the old directory as an open descriptor instead of a path, so going back needs no path
    // lookup. If opening it fails, the process does not move at all, because there would be no way
    // back.
    explicit ChangeDir(const std::string& dir)
        : saved_(::open(".", O_RDONLY | O_DIRECTORY))
    {
        ok_ = saved_ >= 0 && ::chdir(dir.c_str()) == 0;
    }
    ~ChangeDir()
    {
        // A negative descriptor means the process never moved, so there is nothing to restore or
        // close.
        if (saved_ >= 0) {
            // A destructor has no way to report a failed return, so the result is only held to
            // keep the compiler quiet.
            [[maybe_unused]] const int rc = ::fchdir(saved_);
            ::close(saved_);
        }
    }
    // A copy would go back twice and close the same descriptor twice.
    ChangeDir(const ChangeDir&) = delete;
    ChangeDir& operator=(const ChangeDir&) = delete;

    // Tests assert this first; otherwise relative paths would be resolved against whatever
    // directory the test run started in.
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_ = false;
};

void touch(const std::string& path)
{
    // The temporary stream is closed at the end of the statement, so the file is on disk when the
    // function returns.
    std::ofstream(path) << "x";
}

// ---------------------------------------------------------------------------------------------
// resolveWithin

struct ResolveCase {
    std::string root;
    std::string rel;
    // Empty means refused; an accepted path is never empty, since even the shared folder itself
    // yields its full path.
    std::string want;
};

TEST(ResolveWithin, Table)
{
    // The path is joined to the folder, cleaned, then compared. For "a/../../share/x" the steps
    // are /srv/share/a, /srv/share, /srv, /srv/share and finally /srv/share/x, which is inside. A
    // backslash separates like a slash, while "%2e%2e" is an ordinary name because nothing is
    // percent-decoded. The s suffix keeps the NUL byte, which a plain literal would lose on
    // conversion to a string.
    const std::vector<ResolveCase> cases = {
        // The shared folder itself.
        {"/srv/share", "", "/srv/share"},
        {"/srv/share", "/", "/srv/share"},
        {"/srv/share", "//", "/srv/share"},
        {"/srv/share", "\\", "/srv/share"},
        {"/srv/share", ".", "/srv/share"},
        {"/srv/share", "a/..", "/srv/share"},
        // Leading separators carry no meaning: an absolute client path stays inside.
        {"/srv/share", "/etc/hosts", "/srv/share/etc/hosts"},
        {"/srv/share", "\\sub\\f.txt", "/srv/share/sub/f.txt"},
        {"/srv/share", "a/../b", "/srv/share/b"},
        {"/srv/share", "./a//b/", "/srv/share/a/b"},
        {"/srv/share", "...", "/srv/share/..."},
        {"/srv/share", "%2e%2e", "/srv/share/%2e%2e"},
        // Refused: outside the shared folder.
        {"/srv/share", "..", ""},
        {"/srv/share", "../x", ""},
        {"/srv/share", "a/../../x", ""},
        {"/srv/share", "..\\x", ""},
        {"/srv/share", "/../x", ""},
        {"/srv/share", "../../../..", ""},
        // A sibling that merely starts with the shared folder's name is outside.
        {"/srv/share", "../share2", ""},
        {"/srv/share", "../share2/x", ""},
        {"/srv/share", "../shar", ""},
        // Only the cleaned result counts, not the route to it.
        {"/srv/share", "../share/x", "/srv/share/x"},
        {"/srv/share", "a/../../share/x", "/srv/share/x"},
        // A stored shared folder that is not clean behaves like its clean form.
        {"/srv/share/", "", "/srv/share"},
        {"/srv/share/", "x", "/srv/share/x"},
        {"/srv/share/", "../share2", ""},
        {"/srv/./x/../share//", "f", "/srv/share/f"},
        // The file-system root as the shared folder accepts every path.
        {"/", "", "/"},
        {"/", "Users", "/Users"},
        {"/", "..", "/"},
        {"/", "../etc/passwd", "/etc/passwd"},
        {"//", "tmp", "/tmp"},
        // No shared folder: everything is refused.
        {"", "", ""},
        {"", "a", ""},
        {"", "/etc", ""},
        // Text only: a NUL byte stays in the result for the caller to refuse.
        {"/srv/share", "..\0"s, "/srv/share/..\0"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveWithin(c.root, c.rel), c.want) << "root '" << c.root << "' rel '" << c.rel << "'";
    }
}

TEST(ResolveWithin, RelativeShareUsesWorkingDirectory)
{
    const test::TempDir tmp;
    // Declared after the temporary folder and so destroyed before it: the process has left the
    // folder by the time tmp is destroyed.
    ChangeDir cd(tmp.str());
    ASSERT_TRUE(cd.ok());

    // The wanted paths are built from tmp, so they only match if resolveWithin sees the working
    // directory under that same path. The last case climbs out of the folder and comes back in by
    // name, which is accepted because only the cleaned result is compared.
    const std::vector<ResolveCase> cases = {
        {"share", "", tmp.str("share")},
        {"share", "x/y", tmp.str("share/x/y")},
        {"share/", "x", tmp.str("share/x")},
        {"share", "../share2", ""},
        {"share", "..", ""},
        {".", "f", tmp.str("f")},
        {".", "", tmp.str()},
        {".", "..", ""},
        {"../" + tmp.path().filename().string(), "f", tmp.str("f")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveWithin(c.root, c.rel), c.want) << "root '" << c.root << "' rel '" << c.rel << "'";
    }
    EXPECT_EQ(absolutePath("a/../b"), tmp.str("b"));
    EXPECT_EQ(absolutePath("/x/./y/"), "/x/y");
}

TEST(ResolveWithin, UnreadableWorkingDirectoryRefusesOnlyRelativeShares)
{
    const test::TempDir tmp;
    const std::string gone = tmp.str("gone");
    ASSERT_TRUE(fs::create_directory(gone));
    ChangeDir cd(gone);
    ASSERT_TRUE(cd.ok());
    // The process must enter the folder before it is removed. Its working directory then still
    // exists for the process but no longer has a path, which makes the lookup fail.
    ASSERT_TRUE(fs::remove(gone));

    // resolveWithin reports the failed lookup like any refusal, with an empty string; absolutePath
    // has an empty optional for it.
    EXPECT_EQ(resolveWithin("share", "x"), "");
    EXPECT_EQ(resolveWithin(".", ""), "");
    EXPECT_EQ(absolutePath("x"), std::nullopt);
    // An absolute folder needs no working directory, so the failure must not spread to it.
    EXPECT_EQ(resolveWithin("/srv/share", "x"), "/srv/share/x");
    EXPECT_EQ(absolutePath("/x"), "/x");
}

// ---------------------------------------------------------------------------------------------
// relToRoot

struct RelCase {
    std::string root;
    std::string target;
    // Empty has two meanings here: the target is the root itself, or no relative path exists.
    std::string want;
};

TEST(RelToRoot, Table)
{
    // Shared leading elements are dropped, each one left in the root becomes "..", and the rest of
    // the target follows. From /srv/share/a/b to /srv/share/c, a and b give "../..", then c is
    // added. From "../a" to "b" there is no answer, because the way back down would need the
    // working directory's own name, which the text does not hold.
    const std::vector<RelCase> cases = {
        {"/srv/share", "/srv/share", ""},
        {"/srv/share/", "/srv/share", ""},
        {"/srv/share", "/srv/share/", ""},
        {"/srv/share", "/srv/share/docs", "docs"},
        {"/srv/share", "/srv/share/a/b.txt", "a/b.txt"},
        {"/srv/share", "/srv/share//a/./c/../b.txt", "a/b.txt"},
        {"/srv/share", "/srv", ".."},
        {"/srv/share", "/", "../.."},
        {"/srv/share", "/srv/share2/x", "../share2/x"},
        // Elements are compared whole, not as byte prefixes.
        {"/srv/share", "/srv/shared", "../shared"},
        {"/srv/shared", "/srv/share", "../share"},
        {"/srv/share/a/b", "/srv/share/c", "../../c"},
        {"/", "/", ""},
        {"/", "/Users", "Users"},
        {"/", "//Users/me", "Users/me"},
        // Relative on both sides.
        {"share", "share/x", "x"},
        {".", "a", "a"},
        {"", "a", "a"},
        {"a", ".", ".."},
        {"a", "../b", "../../b"},
        {"../a", "../a/b", "b"},
        // No relative path exists.
        {"share", "/srv/share/x", ""},
        {"/srv/share", "share/x", ""},
        {"../a", "b", ""},
        {"../../a", "../b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relToRoot(c.root, c.target), c.want)
            << "root '" << c.root << "' target '" << c.target << "'";
    }
}

// ---------------------------------------------------------------------------------------------
// safeName

struct NameCase {
    std::string in;
    std::string want;
};

TEST(SafeName, Table)
{
    // Only the part after the last slash or backslash counts, so "dir/" leaves nothing and falls
    // back to "upload". Each forbidden character becomes one underscore: "a<b>:c?.txt" gives
    // "a_b__c_.txt". In ".\tname" the dot shields the tab from the first trim, and the second
    // removes only the dot, so the tab stays. The control character is written in octal because a
    // hexadecimal escape would swallow the "b" after it.
    const std::vector<NameCase> cases = {
        {"photo.jpg", "photo.jpg"},
        {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"a\\b/c\\d.txt", "d.txt"},
        {"a<b>:c?.txt", "a_b__c_.txt"},
        {"q\"u|o*te", "q_u_o_te"},
        {".env", "env"},
        {" name.txt ", "name.txt"},
        {"file.", "file"},
        {". .x. .", "x"},
        {"inner  blanks.txt", "inner  blanks.txt"},
        // Nothing usable left.
        {"...", "upload"},
        {".", "upload"},
        {"..", "upload"},
        {"", "upload"},
        {" ", "upload"},
        {". . .", "upload"},
        {"dir/", "upload"},
        {"dir\\", "upload"},
        {"\0"s, "upload"},
        {"\t\n", "upload"},
        // White space is trimmed first, dots and blanks after, each once.
        {".\tname", "\tname"},
        {"name\t.", "name\t"},
        {"\t.name. \t", "name"},
        {"\xC2\xA0name\xC2\xA0", "name"},
        {"\xE3\x80\x80name\xE2\x80\xA8", "name"},
        {"\xC2\xA0.name", "name"},
        // NUL bytes go wherever they stand; other control characters stay.
        {"na\0me.txt"s, "name.txt"},
        {"\0.a\0"s, "a"},
        {"a\001b", "a\001b"},
        // Non-ASCII text stays, and invalid UTF-8 stops the trim without harm.
        {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"\xFF name\xFF", "\xFF name\xFF"},
        {"\xC2 x", "\xC2 x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeName(c.in), c.want) << "name '" << c.in << "'";
    }
}

// ---------------------------------------------------------------------------------------------
// uniquePath

// The path found, or the failure's description, so that a mismatch shows the cause.
std::string found(const Result<std::string>& path)
{
    return path ? *path : "failed: " + path.error().describe();
}

std::error_code failure(const Result<std::string>& path)
{
    // Success gives a zero code, which equals none of the expected errors, so a path found by
    // mistake fails the comparison.
    return path ? std::error_code() : path.error().code();
}

TEST(UniquePath, NumbersTakenNames)
{
    const test::TempDir tmp;

    EXPECT_EQ(found(uniquePath(tmp.str(), "report.pdf")), tmp.str("report.pdf"));
    // Taking the name just returned forces the next call to move on to the next number.
    touch(tmp.str("report.pdf"));
    EXPECT_EQ(found(uniquePath(tmp.str(), "report.pdf")), tmp.str("report (1).pdf"));
    touch(tmp.str("report (1).pdf"));
    EXPECT_EQ(found(uniquePath(tmp.str(), "report.pdf")), tmp.str("report (2).pdf"));
    // The first gap is reused.
    touch(tmp.str("report (3).pdf"));
    // Now only the plain name and number 3 are taken. Both 1 and 2 are free and the lower one must
    // win, so the count cannot continue from the highest number present.
    fs::remove(tmp.str("report (1).pdf"));
    EXPECT_EQ(found(uniquePath(tmp.str(), "report.pdf")), tmp.str("report (1).pdf"));

    struct Case {
        std::string existing;
        std::string want;
    };
    // The number goes before the last dot, so "archive.tar.gz" is split into "archive.tar" and
    // ".gz", and in "x." the lone dot is the extension. A number already in the name is plain
    // text: "photo (1)" gets a second one instead of being raised to 2.
    const std::vector<Case> cases = {
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README (1)"},
        {"photo (1).jpg", "photo (1) (1).jpg"},
        {"x.", "x (1)."},
    };
    for (const auto& c : cases) {
        touch(tmp.str(c.existing));
        EXPECT_EQ(found(uniquePath(tmp.str(), c.existing)), tmp.str(c.want)) << c.existing;
    }
}

TEST(UniquePath, WhatTakesAName)
{
    const test::TempDir tmp;
    fs::create_directory(tmp.str("folder"));
    touch(tmp.str("target.txt"));
    fs::create_symlink(tmp.str("target.txt"), tmp.str("link.txt"));
    // Existence is judged through the link. This one has no target, so its name counts as free,
    // whereas the link to a real file counts as taken.
    fs::create_symlink(tmp.str("nowhere"), tmp.str("dangling.txt"));

    // A file never replaces a folder.
    EXPECT_EQ(found(uniquePath(tmp.str(), "folder")), tmp.str("folder (1)"));
    EXPECT_EQ(found(uniquePath(tmp.str(), "link.txt")), tmp.str("link (1).txt"));
    EXPECT_EQ(found(uniquePath(tmp.str(), "dangling.txt")), tmp.str("dangling.txt"));
    // The folder is joined and cleaned.
    EXPECT_EQ(found(uniquePath(tmp.str() + "//", "target.txt")), tmp.str("target (1).txt"));
    EXPECT_EQ(found(uniquePath(tmp.str() + "/folder/..", "new.txt")), tmp.str("new.txt"));
}

TEST(UniquePath, FailedQueriesEndTheSearchWithTheirCause)
{
    const test::TempDir tmp;
    touch(tmp.str("file"));
    // The target is relative to the link's own folder, so the link points at itself.
    fs::create_symlink("loop", tmp.str("loop"));

    const auto start = std::chrono::steady_clock::now();
    // Numbered candidates would be longer still, so no later query could succeed. The error has to
    // end the search at once instead of counting as a taken name.
    EXPECT_EQ(failure(uniquePath(tmp.str(), std::string(NAME_MAX + 1, 'a'))), std::errc::filename_too_long);
    EXPECT_EQ(failure(uniquePath(tmp.str(), std::string(NAME_MAX + 1, 'a') + ".txt")),
        std::errc::filename_too_long);
    // A generous bound that still catches a search that keeps trying numbers after the error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // `dir` is a file: nothing can ever be created in it.
    EXPECT_EQ(failure(uniquePath(tmp.str("file"), "x.txt")), std::errc::not_a_directory);
    // A link to itself is neither free nor an entry that a query can see through.
    EXPECT_EQ(failure(uniquePath(tmp.str(), "loop")), std::errc::too_many_symbolic_link_levels);
    // The system would see only the part before the NUL.
    EXPECT_EQ(failure(uniquePath(tmp.str() + "\0/elsewhere"s, "x")), std::errc::invalid_argument);
}

TEST(UniquePath, LimitsBoundTheSearch)
{
    // The plain name uses up the first query. With three, a.txt and numbers 1 and 2 are all found
    // taken and the search gives up; a fourth reaches number 3. With none, even the free b.txt is
    // not reported. The ten-second allowance keeps time out of these cases, so only the query
    // limit decides.
    const test::TempDir tmp;
    touch(tmp.str("a.txt"));
    touch(tmp.str("a (1).txt"));
    touch(tmp.str("a (2).txt"));

    EXPECT_EQ(failure(uniquePath(tmp.str(), "a.txt", {.maxQueries = 3, .maxMillis = 10'000})),
        std::errc::file_exists);
    EXPECT_EQ(
        found(uniquePath(tmp.str(), "a.txt", {.maxQueries = 4, .maxMillis = 10'000})), tmp.str("a (3).txt"));
    EXPECT_EQ(
        found(uniquePath(tmp.str(), "b.txt", {.maxQueries = 1, .maxMillis = 10'000})), tmp.str("b.txt"));
    EXPECT_EQ(failure(uniquePath(tmp.str(), "b.txt", {.maxQueries = 0, .maxMillis = 10'000})),
        std::errc::file_exists);
    // Out of time before the first numbered candidate.
    EXPECT_EQ(
        failure(uniquePath(tmp.str(), "a.txt", {.maxQueries = 100, .maxMillis = 0})), std::errc::timed_out);
}

// ---------------------------------------------------------------------------------------------
// Properties over generated input

std::string randomText(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t maxPieces)
{
    // Both bounds are inclusive, so empty text can come out. The list of pieces must not be empty,
    // because its size minus one would wrap around.
    std::uniform_int_distribution<std::size_t> count(0, maxPieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    const std::size_t n = count(rng);
    for (std::size_t i = 0; i < n; ++i)
        out += pieces[pick(rng)];
    return out;
}

TEST(PathProperties, ConfinedPathsStayInsideAndRoundTrip)
{
    // The pieces are chosen to collide with the rules: both separators, climbing elements, names
    // that extend the folder's name or look like "..", and a NUL byte.
    const std::vector<std::string> pieces
        = {"..", "\\", "/", ".", "a", "%2e", "b", "share", "share2", "...", " ", "\0"s, "\xC3\xA9"};
    // Includes roots that are not clean; "/srv/./share/.." stands for /srv.
    const std::vector<std::string> roots = {"/srv/share", "/srv/share/", "/", "/srv/./share/..", "/a/b/c"};
    // A fixed seed makes a failure repeatable with the same standard library; another library may
    // draw different text from it.
    std::mt19937 rng(20240611);
    std::size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string& root = roots[static_cast<std::size_t>(i) % roots.size()];
        const std::string rel = randomText(rng, pieces, 12);
        const std::string got = resolveWithin(root, rel);
        // Empty is a refusal, so there is no path to check.
        if (got.empty())
            continue;
        ++accepted;
        const std::string absRoot = cleanPath(root);
        // The closing slash keeps /srv/share2 from passing as a path inside /srv/share. The root
        // "/" already ends in one, and a second would match no cleaned path.
        const std::string prefix = absRoot == "/" ? "/" : absRoot + "/";
        ASSERT_TRUE(got == absRoot || got.starts_with(prefix))
            << "root '" << root << "' rel '" << rel << "' gave '" << got << "'";
        ASSERT_EQ(cleanPath(got), got) << "rel '" << rel << "'";
        // The client path that the listing hands out leads back to the same place.
        const std::string client = relToRoot(root, got);
        // Holds for the folder itself too: its client path is empty, and an empty path resolves to
        // the folder.
        ASSERT_EQ(resolveWithin(root, client), got)
            << "root '" << root << "' rel '" << rel << "' client '" << client << "'";
        // Tests for ".." as a whole element, since names such as "..." begin with two dots and are
        // allowed.
        ASSERT_TRUE(client != ".." && !client.starts_with("../")) << "rel '" << rel << "'";
    }
    // The generator must reach both outcomes for the check to mean anything.
    EXPECT_GT(accepted, 1000u);
    // The root "/" accepts every path, so refusals have to come from the other roots.
    EXPECT_LT(accepted, 20000u);
}

bool isSafeName(const std::string& s)
{
    // The empty check must come first, because front() and back() below need at least one
    // character.
    if (s.empty() || s == "." || s == "..")
        return false;
    // The NUL is appended to a string object because inside a plain literal it would end the set
    // early.
    if (s.find_first_of("/\\<>:\"|?*"s + '\0') != std::string::npos)
        return false;
    // Only dots and blanks are barred at the ends. A tab may stand there, as it does once the dot
    // of ".\tname" is gone.
    return s.front() != '.' && s.front() != ' ' && s.back() != '.' && s.back() != ' ';
}

TEST(PathProperties, SafeNamesFollowTheRules)
{
    // Cut-off UTF-8 sequences sit next to whole ones, so trimming meets broken text at both ends.
    // Text that is empty or made only of separators must still yield a usable name.
    const std::vector<std::string> pieces = {"..", "\\", "/", ".", " ", "a", "%2e", "\t", "\xC2\xA0", "\0"s,
        "<", ":", "*", "\xC3\xA9", "\xFF", "\xC2", "\xE2\x80", "x.txt"};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string name = randomText(rng, pieces, 10);
        const std::string got = safeName(name);
        ASSERT_TRUE(isSafeName(got)) << "name '" << name << "' gave '" << got << "'";
    }
}

} // namespace
} // namespace harlume::filetransfer
