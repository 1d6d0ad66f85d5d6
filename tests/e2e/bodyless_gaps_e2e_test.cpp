// A function without a body is never a test gap, on a repository built by `tessary build` with
// the real producers: the method signatures and function-typed members of an interface, a class's
// properties of a function type, the methods of an object type and the functions of a declaration
// file are changed nodes where a
// review names their file or a diff line falls on them, and no review counts them as untested.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common_json.h"
#include "support/built_repo.h"
#include "support/edit_review.h"
#include "support/node_text.h"
#include "support/test_util.h"

namespace tessary::testing {
namespace {

using common::Json;

const std::string kTransport =
    "export interface Transport {\n"
    "  send(message: string): void;\n"
    "  close(): Promise<void>;\n"
    "  onMessage: (text: string) => void;\n"
    "  onClose?: () => void;\n"
    "  name: string;\n"
    "}\n"
    "\n"
    "export type Codec = {\n"
    "  encode(value: unknown): string;\n"
    "};\n"
    "\n"
    "export class Socket implements Transport {\n"
    "  name = \"socket\";\n"
    "  onMessage = (text: string) => {};\n"
    "  onReady?: (() => void) | null;\n"
    "  private onChunk!: (b: number) => void;\n"
    "\n"
    "  send(message: string): void {\n"
    "    this.onMessage(message);\n"
    "    this.onChunk(message.length);\n"
    "  }\n"
    "\n"
    "  async close(): Promise<void> {\n"
    "    return;\n"
    "  }\n"
    "}\n"
    "\n"
    "export function open(): Transport {\n"
    "  return new Socket();\n"
    "}\n"
    "\n"
    "export function relay(t: Transport, c: Codec, v: unknown): void {\n"
    "  t.send(c.encode(v));\n"
    "}\n";
const std::string kEnv =
    "declare function hostName(): string;\n"
    "declare function hostPort(): number;\n";

class BodylessGapsE2E : public BuiltRepoTest<BodylessGapsE2E> {
public:
    static RepoFiles files() {
        return {
            {"web/transport.ts", kTransport},
            {"web/env.d.ts", kEnv},
            {"package.json", "{\"name\": \"fixture\", \"version\": \"0.0.0\"}\n"},
            {"tsconfig.json", "{\"compilerOptions\": {\"strict\": true, \"target\": \"ES2022\"}, \"include\": [\"web\"]}\n"},
        };
    }
};

std::set<std::string> labels(const Json& nodes) {
    std::set<std::string> out;
    for (const auto& n : nodes) out.insert(node_label(n));
    return out;
}

std::set<std::string> gap_labels(const Json& gaps) {
    std::set<std::string> out;
    for (const auto& g : gaps) out.insert(gap_label(g));
    return out;
}

// Whole files: the members are changed nodes of their file, the functions with bodies alone are
// untested, in the report, its summary, the minimal context and the review context.
TEST_F(BodylessGapsE2E, WholeFilesCountOnlyFunctionsWithBodiesAsUntested) {
    // A class's arrow-function field has a body.
    const std::set<std::string> bodied = {"transport.ts::Socket.onMessage", "transport.ts::Socket.send",
                                          "transport.ts::Socket.close", "transport.ts::open", "transport.ts::relay"};
    const Json whole = graph_query_answer("detect_changes", {"--files", "web/transport.ts,web/env.d.ts"});
    const std::set<std::string> changed = labels(whole.at("changed_functions"));
    for (const std::string member : {"transport.ts::Transport.send", "transport.ts::Transport.close",
                                     "transport.ts::Transport.onMessage", "transport.ts::Transport.onClose",
                                     "transport.ts::Codec.encode", "env.d.ts::hostName", "env.d.ts::hostPort",
                                     "transport.ts::Socket.onReady", "transport.ts::Socket.onChunk"})
        EXPECT_TRUE(changed.contains(member)) << member << "\n" << whole.dump(1);
    EXPECT_EQ(gap_labels(whole.at("test_gaps")), bodied) << whole.dump(1);
    const std::string summary = whole.at("summary").get<std::string>();
    EXPECT_NE(summary.find("  - 5 test gap(s)\n"), std::string::npos) << summary;
    const std::string untested = summary.substr(summary.find("  - Untested: "));
    for (const std::string member : {"Transport.", "encode", "hostName", "hostPort", "onReady", "onChunk"})
        EXPECT_EQ(untested.find(member), std::string::npos) << member << ": " << untested;

    const Json context = graph_query_answer("minimal_context", {"--task", "review", "--files", "web/transport.ts,web/env.d.ts"});
    EXPECT_TRUE(context.at("summary").get<std::string>().ends_with(" 5 test gaps.")) << context.at("summary");
    const Json review = graph_query_answer("review_context", {"--files", "web/transport.ts,web/env.d.ts"});
    EXPECT_EQ(gap_labels(review.at("context").at("test_gaps")), bodied) << review.dump(1);
    EXPECT_TRUE(review.at("context").at("review_guidance").get<std::string>().starts_with("5 changed/impacted"));
}

// A diff line on a member's line makes the member a changed node and no test gap (the interface or
// type alias, whose lines hold it, is changed as well, and no gap either; a class, whose fields are
// its own lines, is changed and a gap, as it can be made); one in a body makes its function both.
TEST_F(BodylessGapsE2E, AnEditOfAMembersLineIsAChangeAndNoGap) {
    struct Case {
        const char* what;
        std::string file, from, to;
        std::set<std::string> changed, gaps;
    };
    const std::vector<Case> cases = {
        {"a method signature", "web/transport.ts", "send(message: string): void;", "send(message: string): boolean;",
         {"transport.ts::Transport", "transport.ts::Transport.send"}, {}},
        {"a function-typed member", "web/transport.ts", "onMessage: (text: string) => void;",
         "onMessage: (text: string) => boolean;", {"transport.ts::Transport", "transport.ts::Transport.onMessage"}, {}},
        {"an object type's method", "web/transport.ts", "encode(value: unknown): string;",
         "encode(value: unknown): String;", {"transport.ts::Codec", "transport.ts::Codec.encode"}, {}},
        {"a class's function-typed property", "web/transport.ts", "private onChunk!: (b: number) => void;",
         "private onChunk!: (b: number) => boolean;", {"transport.ts::Socket", "transport.ts::Socket.onChunk"},
         {"transport.ts::Socket"}},
        {"a declared function", "web/env.d.ts", "hostPort(): number;", "hostPort(): bigint;", {"env.d.ts::hostPort"},
         {}},
        {"a method's body", "web/transport.ts", "this.onMessage(message);", "this.onMessage(message + \"\");",
         {"transport.ts::Socket.send"}, {"transport.ts::Socket.send"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EditReview review = review_edit(root_, c.file, c.from, c.to);
        EXPECT_EQ(review.changed, c.changed) << review.run.out;
        std::set<std::string> gaps;
        const std::string head = "[OK] graph_query detect_changes\n";
        if (review.run.out.starts_with(head))
            gaps = gap_labels(Json::parse(review.run.out.substr(head.size())).at("test_gaps"));
        EXPECT_EQ(gaps, c.gaps) << review.run.out;
    }
}

}  // namespace
}  // namespace tessary::testing
