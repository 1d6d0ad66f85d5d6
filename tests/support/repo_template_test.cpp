// The repository templates that the heal and refresh tests start from: a copy must be what the
// set-up would have left at the copy's own root, or every test after it proves something else.

#include "support/repo_template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/scoped_env.h"
#include "support/slot_fixture.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

struct Made {
    std::string recorded;  // a file that names the root, as the stamp and the graph do
    fs::file_time_type source_time;
    fs::perms tool_mode;
    std::string link;
};

Made look(const fs::path& root) {
    return {read_text(root / "data" / "recorded"), fs::last_write_time(root / "a.py"),
            fs::status(root / "tool").permissions(), fs::read_symlink(root / "data" / "latest").string()};
}

TEST(RepoTemplate, ACopyIsWhatTheSetUpLeavesAtItsOwnRoot) {
    TempDir cache;
    ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
    const std::vector<std::pair<std::string, std::string>> files{{"a.py", "def foo():\n    return 1\n"},
                                                                 {"tool", "#!/bin/sh\n"}};
    int made = 0;
    auto set_up = [&](const fs::path& root) {
        return [&made, root] {
            ++made;
            write_text(root / "data" / "recorded", "root=" + root.string() + "\nfile://" + root.string() + "/a.py\n");
            fs::create_symlink(root / "a.py", root / "data" / "latest");
            fs::permissions(root / "tool", fs::perms::owner_all);
            set_mtime(root / "a.py", 1'600'000'000, 123'456'789);
        };
    };

    // A program the set-up depends on, as the producers are.
    TempDir bin;
    const fs::path program = bin / "producer";
    write_text(program, "1");

    TempDir first_tmp, second_tmp;
    const fs::path first = template_root(first_tmp.path()), second = template_root(second_tmp.path());
    ASSERT_EQ(first.string().size(), second.string().size());
    ASSERT_NE(first, second);
    from_template(first, "template-test", files, {program}, set_up(first));
    from_template(second, "template-test", files, {program}, set_up(second));
    EXPECT_EQ(made, 1) << "the second root is a copy";

    const Made a = look(first), b = look(second);
    EXPECT_EQ(b.recorded, "root=" + second.string() + "\nfile://" + second.string() + "/a.py\n");
    EXPECT_EQ(b.link, (second / "a.py").string());
    EXPECT_EQ(b.source_time, a.source_time);
    EXPECT_EQ(b.tool_mode, fs::perms::owner_all);
    EXPECT_EQ(read_text(second / "a.py"), files[0].second);

    const fs::path store = cache.path() / "tessary-test-templates";
    const auto kept = [&] {
        std::map<std::string, int> out;
        for (const auto& e : fs::directory_iterator(store)) {
            const std::string n = e.path().filename().string();
            if (!n.ends_with(".lock")) ++out[n.substr(0, n.size() - 34)];
        }
        return out;
    };
    // Other files make another template beside the first, as does another name, even one that
    // begins with this one.
    const std::vector<std::pair<std::string, std::string>> other_files{{"a.py", "def foo():\n    return 2\n"},
                                                                       {"tool", ""}};
    TempDir third_tmp, other_tmp;
    const fs::path third = template_root(third_tmp.path()), other = template_root(other_tmp.path());
    from_template(third, "template-test", other_files, {program}, set_up(third));
    from_template(other, "template-test-b", files, {program}, set_up(other));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(read_text(third / "a.py"), "def foo():\n    return 2\n");
    EXPECT_EQ(kept(), (std::map<std::string, int>{{"template-test", 2}, {"template-test-b", 1}}));

    // A changed program makes the set-up again, and the name's templates made before it go.
    write_text(program, "22");
    TempDir fourth_tmp;
    const fs::path fourth = template_root(fourth_tmp.path());
    from_template(fourth, "template-test", files, {program}, set_up(fourth));
    EXPECT_EQ(made, 4);
    EXPECT_EQ(kept(), (std::map<std::string, int>{{"template-test", 1}, {"template-test-b", 1}}));
}

}  // namespace
}  // namespace tessary::testing
