/*
 * Checks the helpers of core/common.h against real files, SQLite databases, symbolic links, shell
 * scripts and git repositories rather than mocks. They cover making text fit for UTF-8 or a
 * terminal, opening a database read-only and noticing that it changed, finding and questioning
 * outside programs, and resolving paths. A few local functions build the inputs and read results
 * back, and the tests compare whole values and error messages. The environment and the current
 * directory belong to the whole process, so tests that change them do so through scoped objects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/common.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Returns bare names as a set, so two listings can be compared whatever order the directory is
// read in. A side file such as -wal or -shm shows up as a difference.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Creates a database whose single row says which file it is, so a reader can tell the right file
// from a decoy. ASSERT_* needs a void function and returns from this one only; the calling test
// goes on after a failure here.
void make_db(const fs::path& path, const std::string& label) {
    auto db = Db::open_rw(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT)").has_value());
    auto st = db->prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, label).run().has_value());
}

// Reads the rows in insertion order. As it returns a value it cannot use ASSERT_*, so on an error
// it records the failure and returns what it has read so far.
std::vector<std::string> labels(Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT v FROM t ORDER BY rowid");
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (!st) return out;
    while (true) {
        auto row = st->step();
        EXPECT_TRUE(row.has_value()) << (row ? "" : row.error());
        // The loop ends on an error, already recorded above, or on a false step, which means there
        // are no more rows.
        if (!row || !*row) break;
        out.push_back(st->text(0));
    }
    return out;
}

// The first line lets the file be run directly, so an empty body is a program that prints nothing
// and succeeds.
void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms(0755)) {
    write_text(path, "#!/bin/sh\n" + body);
    // The mode replaces the old one instead of adding to it, so 0644 leaves no execute bit
    // whatever the file was created with.
    fs::permissions(path, perms);
}

using testing::ScopedCwd;

// One U+FFFD stands for the longest run that could begin a valid sequence, or for a single byte
// that could not. E4 B8 before "z" is one run and gives one. In ED A0 80, A0 may not follow ED, so
// each of the three bytes is replaced by itself.
TEST(LossyUtf8, ReplacesEachMaximalInvalidRun) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // The entry with a NUL passes its length explicitly, since a plain literal would end at the
    // NUL; the character must come through unchanged.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + R + "z"},
        {"a\xE4\xB8z", "a" + R + "z"},            // truncated three-byte sequence: one replacement
        {"\xC0\xAF", R + R},                       // overlong lead and a lone continuation
        {"\xED\xA0\x80", R + R + R},               // a UTF-16 surrogate is not UTF-8
        {"\xF0\x9F\x98", R},                       // cut off at the end
        {"\xF5\x80", R + R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(TerminalSafe, EscapesEveryControlAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text/路徑.py", "plain text/路徑.py"},
        {std::string("a\nb\r\tc\0d", 8), "a\\nb\\r\\tc\\0d"},
        {"\x1b[31mred\x07", "\\u{1b}[31mred\\u{7}"},
        {"del\x7f", "del\\u{7f}"},
        // C1 controls in UTF-8, CSI among them; U+00A0 after them is printable.
        {"\xc2\x80\xc2\x9b" "2J\xc2\xa0", "\\u{80}\\u{9b}2J\xc2\xa0"},
        // Invalid UTF-8 is replaced first: a lone 0x9b byte is no CSI either.
        {"x\x9by", "x\xef\xbf\xbdy"},
        {"quotes \" and \\ stay", "quotes \" and \\ stay"},
        // Bidirectional embeddings, overrides and isolates reorder what follows; their neighbours
        // (U+2029, U+202F, U+2065, U+206A) and marks (U+200F) are left alone.
        {"a\xe2\x80\xaa\xe2\x80\xae" "b\xe2\x81\xa6\xe2\x81\xa9" "c",
         "a\\u{202a}\\u{202e}b\\u{2066}\\u{2069}c"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f"},
    };
    // The input is quoted in the failure message so that its raw controls do not reach the
    // terminal running the tests.
    for (const auto& [in, out] : cases) EXPECT_EQ(terminal_safe(in), out) << debug_quote(in);
    // debug_quote also adds the surrounding quotes and puts a backslash before an inner quote,
    // which terminal_safe does not.
    EXPECT_EQ(debug_quote("\xc2\x9b\"\n"), "\"\\u{9b}\\\"\\n\"") << "one escaper serves both";
    // What a program said over several lines keeps its lines, and nothing else.
    EXPECT_EQ(terminal_safe("one\r\n\ttwo\x1b[K\n", true), "one\\r\n\ttwo\\u{1b}[K\n");
}

// A note names up to three of the files it counts, in their order, and no name drives the terminal.
TEST(FirstThreeNames, NamesUpToThreeInOrderFitForATerminal) {
    EXPECT_EQ(first_three_names(std::vector<std::string>{}), "");
    EXPECT_EQ(first_three_names(std::vector<std::string>{"a.ts"}), "a.ts");
    EXPECT_EQ(first_three_names(std::vector<std::string>{"b.ts", "a.ts"}), "b.ts、a.ts");
    // The order is the container's own: the set iterates sorted, so "d.py" is the one left out
    // although it was listed first.
    EXPECT_EQ(first_three_names(std::set<std::string>{"d.py", "c.py", "b.py", "a.py"}), "a.py、b.py、c.py");
    EXPECT_EQ(first_three_names(std::vector<std::string>{"x\x1b[2J.ts", "bad\xfe.js", "y.ts", "z.ts"}),
              "x\\u{1b}[2J.ts、bad\xef\xbf\xbd.js、y.ts");
}

// With no -wal file beside it, the database is opened as immutable, and reading must not create
// side files. The listing is therefore compared while the connection is open and again after it is
// gone.
TEST(ConnectRo, ImmutableWithoutWalLeavesDirectoryAlone) {
    TempDir tmp;
    make_db(tmp / "g.db", "one");
    const auto before = listing(tmp.path());
    {
        auto db = connect_ro(tmp / "g.db");
        ASSERT_TRUE(db.has_value()) << db.error();
        EXPECT_EQ(labels(*db), std::vector<std::string>{"one"});
        EXPECT_FALSE(db->exec("INSERT INTO t VALUES ('x')").has_value());  // read-only
        EXPECT_EQ(listing(tmp.path()), before);
    }
    EXPECT_EQ(listing(tmp.path()), before);

    auto missing = connect_ro(tmp / "none.db");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), ::testing::StartsWith("none.db 開啟失敗（immutable）："));
    // A failed open must not leave a new empty database behind.
    EXPECT_FALSE(fs::exists(tmp / "none.db"));
}

TEST(ConnectRo, WalCompanionSelectsModeRo) {
    TempDir tmp;
    const auto path = tmp / "g.db";
    // A writer that keeps its rows in the -wal file: only a mode=ro reader sees them, an
    // immutable one would read the main file alone.
    auto writer = Db::open_rw(path);
    ASSERT_TRUE(writer.has_value());
    // With wal_autocheckpoint=0, commits do not move the rows into the main file. The writer also
    // has to stay open until the read is done, because closing the last connection would
    // checkpoint the rows and delete the -wal file.
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                             "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('in-wal');")
                    .has_value());
    ASSERT_TRUE(fs::exists(tmp / "g.db-wal"));
    auto db = connect_ro(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(labels(*db), std::vector<std::string>{"in-wal"});
}

// The companion's name has to be built from the path's raw bytes. If 0xff were replaced by U+FFFD
// on the way, the -wal file would not be found and the row in it would be missed.
TEST(ConnectRo, WalCompanionOfANameThatIsNotUtf8) {
    TempDir tmp;
    const auto path = tmp / "g\xff.db";
    auto writer = Db::open_rw(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                             "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('in-wal');")
                    .has_value());
    ASSERT_TRUE(fs::exists(tmp / "g\xff.db-wal"));
    auto db = connect_ro(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(labels(*db), std::vector<std::string>{"in-wal"});
}

TEST(ConnectRo, ModeRoFailureNamesBothFiles) {
    TempDir tmp;
    // Only the companion exists, not g.db. That is enough to select mode=ro, which then fails
    // because a read-only open does not create the database.
    write_text(tmp / "g.db-wal", "");
    const std::string want =
        "g.db 有 g.db-wal 但 mode=ro 開啟失敗（writer crash 後 hot-WAL-無-shm）——先 `tessary graph_db build --repo` "
        "重跑（或移除殘留 -wal/-shm）";
    auto db = connect_ro(tmp / "g.db");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), want);
    // A bare file name looks for its companion in the current directory.
    ScopedCwd cwd(tmp.path());
    auto bare = connect_ro("g.db");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error(), want);
}

// The path travels inside an SQLite URI, where "?" starts the query, "#" the fragment, and %41
// stands for "A". Cut at the "?", it would name the directory tmp/a, which exists too, so a wrong
// reading has somewhere to land.
TEST(ConnectRo, UriCharactersInPathOpenTheRightFile) {
    TempDir tmp;
    const auto dir = tmp / "a?b#c%41 d";
    fs::create_directories(dir);
    fs::create_directories(tmp / "a");
    make_db(dir / "x%41.db", "right");
    make_db(dir / "xA.db", "decoy");  // what an unescaped %41 would decode to
    make_db(tmp / "a" / "x.db", "decoy");
    // Two rounds, so that both the immutable and the mode=ro form of the URI are checked.
    for (bool with_wal : {false, true}) {
        if (with_wal) {
            auto w = Db::open_rw(dir / "x%41.db");
            ASSERT_TRUE(w.has_value());
            ASSERT_TRUE(w->exec("PRAGMA journal_mode=WAL").has_value());
            // Closing the last connection removes the -wal file, so an empty one is written
            // afterwards to select mode=ro. The WAL journal mode itself is stored in the database
            // file and survives the close.
            w->close();
            write_text(dir / "x%41.db-wal", "");
        }
        auto db = connect_ro(dir / "x%41.db");
        ASSERT_TRUE(db.has_value()) << db.error();
        EXPECT_EQ(labels(*db), std::vector<std::string>{"right"}) << with_wal;
    }
}

TEST(DbMtime, TornReadGuard) {
    TempDir tmp;
    const auto path = tmp / "g.db";
    write_text(path, "x");
    // The first entry sets the access time and the second the modification time, which is the one
    // read. Seconds and nanoseconds join into a single count, 1700000000123456789.
    struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    auto t = db_mtime_ns(path);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, 1700000000123456789LL);
    // Through a symbolic link, the target's time.
    fs::create_symlink(path, tmp / "link.db");
    EXPECT_EQ(db_mtime_ns(tmp / "link.db").value_or(0), *t);

    EXPECT_TRUE(assert_db_unchanged(path, *t).has_value());
    // A single nanosecond has to count as a change; a comparison in whole seconds would miss a
    // rewrite within the same second.
    ts[1].tv_nsec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    auto changed = assert_db_unchanged(path, *t);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "g.db 在讀取期間被改寫（build/update 併發）——快照可能撕裂，重跑本工具");

    fs::remove(path);
    auto gone = assert_db_unchanged(path, *t);
    ASSERT_FALSE(gone.has_value());
    // A file that has vanished is reported as a stat failure and not as a rewrite, with the same
    // text that db_mtime_ns gives.
    EXPECT_EQ(gone.error(), "stat 失敗 " + path.string() + ": No such file or directory");
    EXPECT_EQ(db_mtime_ns(path).error(), gone.error());
}

TEST(ResolveBin, AcceptsOnlyExecutableRegularFiles) {
    TempDir tmp;
    fs::create_directories(tmp / "d_dir" / "prog");             // a directory
    write_script(tmp / "d_noexec" / "prog", "", fs::perms(0644));  // no execute bit
    fs::create_directories(tmp / "d_missing");
    write_script(tmp / "target" / "real", "");
    fs::create_directories(tmp / "d_link");
    fs::create_symlink(tmp / "target" / "real", tmp / "d_link" / "prog");
    write_script(tmp / "d_a" / "prog", "");
    write_script(tmp / "d_b" / "prog", "", fs::perms(0100));  // owner execute alone is enough

    // The directories are tried in order. The first three offer a directory, a file without an
    // execute bit and nothing at all, and each is passed over without ending the search.
    auto r = resolve_bin("prog", {tmp / "d_dir", tmp / "d_noexec", tmp / "d_missing", tmp / "d_link", tmp / "d_a"}, "h");
    ASSERT_TRUE(r.has_value()) << r.error();
    // The result is the path of the link, not of the file it points to.
    EXPECT_EQ(*r, tmp / "d_link" / "prog");
    // Both directories hold a usable program, so the order of the list alone decides, as the
    // swapped call below confirms.
    EXPECT_EQ(resolve_bin("prog", {tmp / "d_a", tmp / "d_b"}, "").value_or(""), tmp / "d_a" / "prog");
    EXPECT_EQ(resolve_bin("prog", {tmp / "d_b", tmp / "d_a"}, "").value_or(""), tmp / "d_b" / "prog");

    auto none = resolve_bin("prog", {tmp / "d_dir", tmp / "d_noexec", tmp / "d_missing"}, "裝一下");
    ASSERT_FALSE(none.has_value());
    // The error lists every path tried, in order, and ends with the caller's hint; with no
    // directories the list is simply empty.
    EXPECT_EQ(none.error(), "prog 找不到（已試：" + (tmp / "d_dir" / "prog").string() + "、" +
                                (tmp / "d_noexec" / "prog").string() + "、" + (tmp / "d_missing" / "prog").string() +
                                "）——裝一下");
    EXPECT_EQ(resolve_bin("prog", {}, "hint").error(), "prog 找不到（已試：）——hint");
}

TEST(FirstOutputLine, FirstLineOnlyAndOnlyOnSuccess) {
    TempDir tmp;
    struct Case {
        std::string name, body;
        std::optional<std::string> want;
    };
    // The first line is trimmed at both ends, so "  v3 \t" gives "v3". If nothing is left, the
    // result is nullopt and the second line is not used instead. Output from a program that exits
    // with 1 is dropped even though a line was printed.
    const std::vector<Case> cases = {
        {"plain", "echo 'tool 1.2.0'\necho more\n", "tool 1.2.0"},
        {"crlf", "printf '1.2.0\\r\\nmore'\n", "1.2.0"},
        {"nolf", "printf '  v3 \\t'\n", "v3"},
        {"empty_first", "printf '\\nsecond\\n'\n", std::nullopt},
        {"blank_first", "printf '   \\r\\nsecond\\n'\n", std::nullopt},
        {"silent", "", std::nullopt},
        {"fails", "echo 1.0.0\nexit 1\n", std::nullopt},
        {"badutf8", "printf 'v\\377\\n'\n", "v\xEF\xBF\xBD"},
        {"args", "echo \"$1|$2\"\n", "a b|c"},
    };
    for (const auto& c : cases) {
        write_script(tmp / c.name, c.body);
        // Every script receives the same two arguments, but only "args" prints them. Its "a b|c"
        // shows that an argument with a space arrives whole.
        EXPECT_EQ(first_output_line((tmp / c.name).string(), {"a b", "c"}), c.want) << c.name;
    }
    EXPECT_EQ(first_output_line("sh", {"-c", "echo from-path"}), "from-path");  // bare name: PATH lookup
    // A program that cannot be started gives nullopt, just like one that fails.
    EXPECT_EQ(first_output_line((tmp / "absent").string(), {}), std::nullopt);
    write_script(tmp / "noexec", "echo x\n", fs::perms(0644));
    EXPECT_EQ(first_output_line((tmp / "noexec").string(), {}), std::nullopt);
}

TEST(ProducerVersion, AsksTheResolvedProgram) {
    TempDir tmp;
    // The script exits with 3 unless its first argument is --version, so getting the line back
    // shows which question was asked.
    write_script(tmp / "bin" / "tool", "[ \"$1\" = --version ] && echo 'tool 4.5.6' || exit 3\n");
    EXPECT_EQ(producer_version("tool", {tmp / "nowhere", tmp / "bin"}), "tool 4.5.6");
    // When no directory holds the program, the answer is nullopt, without the error text of
    // resolve_bin.
    EXPECT_EQ(producer_version("tool", {tmp / "nowhere"}), std::nullopt);
}

// The producers' bound on a run without progress: five minutes unless set, none when set to 0, and
// the default with a warning for a value that does not parse.
TEST(ProducerStallBound, ReadsTheSettingWithItsDefault) {
    using namespace std::chrono_literals;
    {
        // Unset and empty are different cases: the empty value in the table below does not parse
        // and brings a warning. The variable is therefore removed by hand once the scoped object
        // is in place.
        testing::ScopedEnv unset("TESSARY_PRODUCER_STALL_SECS", "");
        ::unsetenv("TESSARY_PRODUCER_STALL_SECS");
        EXPECT_EQ(producer_stall_bound(), std::optional<std::chrono::milliseconds>(300s));
    }
    // "0" means no bound at all, not a bound of zero. A plus sign is accepted, while a unit, a
    // minus sign or an empty value falls back to 300 seconds.
    const struct {
        const char* value;
        std::optional<std::chrono::milliseconds> bound;
        bool warned;
    } cases[] = {
        {"0", std::nullopt, false},  {"+30", 30s, false},   {"7", 7s, false},
        {"30s", 300s, true},         {"-5", 300s, true},    {"", 300s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testing::ScopedEnv set("TESSARY_PRODUCER_STALL_SECS", c.value);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(producer_stall_bound(), c.bound);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, c.warned ? "[WARN] TESSARY_PRODUCER_STALL_SECS 無法解析（" + std::string(c.value) +
                                       "）——採用預設 300s\n"
                                 : "");
    }
}

// A path that does not exist is normalised as text only, and stays relative if it was. In
// "nonexistent-a/../../b" the first ".." cancels the name and the second has nothing left to
// cancel, so it is dropped and "b" remains.
TEST(Resolve, CanonicalOrLexical) {
    EXPECT_EQ(resolve("/x-tessary-missing/./y/../z"), "/x-tessary-missing/z");
    EXPECT_EQ(resolve("nonexistent-a/../../b"), "b");
    EXPECT_EQ(resolve("/nonexistent-a/../../.."), "/");
    EXPECT_EQ(resolve("nonexistent-a/./b/"), "nonexistent-a/b");

    TempDir tmp;
    fs::create_directories(tmp / "real" / "sub");
    fs::create_symlink(tmp / "real", tmp / "link");
    // This comparison holds only while the temporary directory's own path contains no link, since
    // resolving follows every one.
    EXPECT_EQ(resolve(tmp / "link"), tmp / "real");
    EXPECT_EQ(resolve(tmp / "link" / "sub" / ".." / "sub"), tmp / "real" / "sub");
    // A missing file under a link is normalised lexically, link kept.
    EXPECT_EQ(resolve(tmp / "link" / "." / "gone"), tmp / "link" / "gone");
}

// An empty string means the root itself and nullopt means outside it. Whole components are
// compared, so "/repo-tq-missingx" is not inside "/repo-tq-missing" although the text begins the
// same way.
TEST(RepoRelative, ComponentPrefix) {
    EXPECT_EQ(repo_relative("/repo-tq-missing/src/a.py", "/repo-tq-missing"), "src/a.py");
    EXPECT_EQ(repo_relative("/repo-tq-missing", "/repo-tq-missing"), "");
    EXPECT_EQ(repo_relative("/repo-tq-missing/", "/repo-tq-missing/"), "");
    EXPECT_EQ(repo_relative("/repo-tq-missing/src/a.py", "/repo-tq-missing/x/.."), "src/a.py");
    EXPECT_EQ(repo_relative("/repo-tq-missingx/a.py", "/repo-tq-missing"), std::nullopt);
    EXPECT_EQ(repo_relative("/other/a.py", "/repo-tq-missing"), std::nullopt);
    EXPECT_EQ(repo_relative("src/a.py", "/repo-tq-missing"), std::nullopt);
    EXPECT_EQ(repo_relative("/repo-tq-missing/\xFF.py", "/repo-tq-missing"), "\xEF\xBF\xBD.py");

    TempDir tmp;
    fs::create_directories(tmp / "real" / "src");
    fs::create_symlink(tmp / "real", tmp / "link");
    EXPECT_EQ(repo_relative(tmp / "real" / "src" / "a.py", tmp / "link"), "src/a.py");
    // The root resolves to the real directory while the path still goes through the link, so they
    // share no prefix. A caller has to pass paths in their resolved form.
    EXPECT_EQ(repo_relative(tmp / "link" / "src" / "a.py", tmp / "link"), std::nullopt);
}

// The error carries git's own message without its final line feed, so it can be placed inside a
// longer line.
TEST(GitRevParseHead, InsideAndOutsideARepository) {
    TempDir tmp;
    auto outside = git_rev_parse_head(tmp.path());
    ASSERT_FALSE(outside.has_value());
    EXPECT_THAT(outside.error(), ::testing::StartsWith("git rev-parse HEAD 失敗：fatal: not a git repository"));
    EXPECT_FALSE(outside.error().ends_with("\n"));

    write_text(tmp / "r" / "f.txt", "x\n");
    testing::init_git_repo(tmp / "r");
    auto head = git_rev_parse_head(tmp / "r");
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(*head + "\n", testing::git(tmp / "r", {"rev-parse", "HEAD"}));
    // Forty hex digits are the length of a SHA-1 name, git's default object format.
    EXPECT_EQ(head->size(), 40u);
}

}  // namespace
}  // namespace tessary::common
