#pragma once
// A change review of one committed edit: the file's first `from` replaced by `to` and committed,
// `graph_query detect_changes --base HEAD~1` asked on the graph built before it (or on the graph
// of the edit, as after a post-commit build), and the commit taken back (with the graph). For
// end-to-end tables of edits against one built repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/common_json.h"
#include "core/process.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {

struct EditReview {
    std::set<std::string> changed;  // node_label of each changed node
    std::set<std::string> gaps;     // qualified name of each test gap
    bool all_scored = true;         // every changed node's risk is above 0
    common::ProcessResult run;
};

// Which graph reviews the edit: the one built before it; the one built after it, the edit then
// taken back and the graph built again; or the one built after it, with the edit and its graph
// left in place (on a repository of the test's own, where nothing comes after).
enum class ReviewedOn { graph_before, graph_after, graph_after_kept };

inline EditReview review_edit(const std::filesystem::path& root, const std::string& file, const std::string& from,
                              const std::string& to, ReviewedOn on = ReviewedOn::graph_before) {
    const bool rebuild = on != ReviewedOn::graph_before;
    EditReview out;
    std::string text = read_text(root / file);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) return out;
    text.replace(at, from.size(), to);
    write_text(root / file, text);
    commit_all(root, "edit");
    const auto build = [&] {
        const auto built = run_tessary({"build", "--repo", root.string()}, producers());
        EXPECT_EQ(built.exit_code, 0) << built.out << built.err;
    };
    if (rebuild) build();
    out.run = run_tessary({"graph_query", "detect_changes", "--base", "HEAD~1", "--repo", root.string()});
    if (on != ReviewedOn::graph_after_kept) {
        git(root, {"reset", "--quiet", "--hard", "HEAD~1"});
        if (rebuild) build();
    }
    EXPECT_EQ(out.run.exit_code, 0) << out.run.out << out.run.err;
    const std::string head = "[OK] graph_query detect_changes\n";
    EXPECT_TRUE(out.run.out.starts_with(head)) << out.run.out;
    if (out.run.exit_code != 0 || !out.run.out.starts_with(head)) return out;
    const common::Json report = common::Json::parse(out.run.out.substr(head.size()));
    for (const auto& f : report.at("changed_functions")) {
        out.changed.insert(node_label(f));
        if (!(f.at("risk_score").get<double>() > 0)) out.all_scored = false;
    }
    for (const auto& g : report.at("test_gaps")) out.gaps.insert(g.at("qualified_name").get<std::string>());
    return out;
}

}  // namespace tessary::testing
