/*
 * Tests the leg that indexes a repository's TypeScript and JavaScript with scip-typescript, using
 * a scripted runner in place of the real indexing. A fixture lays out a repository of three
 * sources, a stub binary that prints a version and a held stage folder. The tests of the leg
 * script the runner's steps and run the leg. They then check its answer against the configurations
 * the runner was handed, in order, and the files left in the stage or the part. The remaining
 * tests call the helpers directly: the choice and text of configurations, the reading of a
 * finished process, the size limit, the tool roots and the Node hint.
 */
#include "index/ts_producer.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fresh_dir.h"
#include "core/fsutil.h"
#include "core/repo_fs.h"
#include "support/scip_fixtures.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace tessary::ts_producer {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A runner that answers from a script: each call gets the configuration it was handed and either
// writes an index holding the listed documents or fails with the message.
struct ScriptedRunner final : IndexerRunner {
    // One scripted answer, filled in by position in the tests. A non-empty failure wins: the
    // documents are then ignored and no index is written. With an empty failure the three flags
    // have no effect.
    struct Step {
        std::vector<std::string> documents;
        std::string failure;
        bool signaled = false;
        bool blames = false;   // RunFailure::blames_corpus
        bool nothing = false;  // RunFailure::selects_nothing
    };
    std::vector<Step> steps;
    // Holds the configuration of each call in order, and its size also says which step comes next.
    std::vector<fs::path> configs;
    std::vector<std::string> limits;

    std::expected<void, RunFailure> run(const fs::path&, const fs::path&, const fs::path& config,
                                         const fs::path& candidate, const std::string& limit) override {
        configs.push_back(config);
        limits.push_back(limit);
        // This call is already in configs, so the first run reads steps[0]. A run beyond the
        // script makes at() throw instead of getting an invented answer.
        const Step step = steps.at(configs.size() - 1);
        if (!step.failure.empty())
            return std::unexpected(RunFailure{step.failure, step.signaled, step.blames, step.nothing});
        std::vector<testing::DocSpec> docs;
        // The path is part of the symbol, so documents with different paths never define the same
        // symbol.
        for (const auto& d : step.documents) docs.push_back({d, {testing::def_occ("scip-typescript npm x 1 `" + d + "`/f().", 0, 1)}});
        // The index goes to the candidate path of this call, not to the part the tests read back,
        // so part_docs sees what the leg made of it.
        testing::write_index(candidate, testing::make_index(docs));
        return {};
    }
};

// Made and held as the build makes its stage: inside the opened data folder, by name there.
common::HeldDir held_stage(const fs::path& dir) {
    // Only the parent is created by path; the stage itself is made from the parent's descriptor
    // and its last name. For `.tessary/scip/.stage-1-0` those are `.tessary/scip` and
    // `.stage-1-0`.
    fs::create_directories(dir.parent_path());
    const common::UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto held = common::make_held_dir(parent.get(), dir.parent_path(), dir.filename().native());
    EXPECT_TRUE(held) << held.error();
    return std::move(*held);
}

// The members depend on their order: root needs tmp, held needs root and stage needs held, so
// moving one up would read a member not yet built. Being first, tmp is also destroyed last, after
// held.
struct Fixture {
    TempDir tmp;
    fs::path root = tmp / "repo";
    fs::path bin = tmp / "bin";
    // The part lies beside the stage, not in it, so checks on the stage's files never meet it.
    fs::path part = root / ".tessary/scip/.part-1-0-typescript.scip";
    // The build makes the stage and holds it before its legs run.
    common::HeldDir held = held_stage(root / ".tessary/scip/.stage-1-0");
    // The path the producer is handed for it.
    fs::path stage = held.path();

    Fixture() {
        // The stub only prints a version, the one expected in Staged::version; the indexing itself
        // is the scripted runner's.
        write_text(bin / "scip-typescript", "#!/bin/sh\necho 0.4.0\n");
        // The script needs the execute bit to be started at all.
        fs::permissions(bin / "scip-typescript", fs::perms::owner_all);
        // These three files are the governed corpus. Adding one here changes the counts, file
        // lists and messages that the tests below expect.
        write_text(root / "a.ts", "export const a = 1;\n");
        write_text(root / "b.js", "exports.b = 2;\n");
        write_text(root / "c.tsx", "export const c = <div/>;\n");
    }
    // The stage and the part are the same at every call, so a second run on one fixture meets what
    // the first left there.
    LegAnswer run(ScriptedRunner& runner) { return stage_typescript_leg_with(runner, root, held, part, {bin}); }
};

// Gives the paths as stored and in file order, neither sorted nor normalized, so a leading `./`
// stays visible to the test.
std::vector<std::string> part_docs(const fs::path& part) {
    auto bytes = common::read_file(part);
    scip::Index idx;
    EXPECT_TRUE(bytes && idx.ParseFromString(*bytes));
    std::vector<std::string> out;
    for (const auto& d : idx.documents()) out.push_back(d.relative_path());
    return out;
}

TEST(TsProducer, ExistingConfigCoveringTheCorpusRunsOnce) {
    Fixture f;
    write_text(f.root / "tsconfig.json", "{}");
    // Both configurations exist, and the single run expected below is handed tsconfig.json: it
    // goes before jsconfig.json.
    write_text(f.root / "jsconfig.json", "{}");
    ScriptedRunner runner;
    // The producer also indexes a file outside the corpus; it is trimmed away.
    runner.steps = {{{"./a.ts", "b.js", "c.tsx", "node_modules/x/index.ts"}, ""}};
    auto answer = f.run(runner);
    ASSERT_TRUE(std::holds_alternative<Staged>(answer)) << std::get<Failed>(answer).message;
    const auto& staged = std::get<Staged>(answer);
    EXPECT_EQ(staged.version, "0.4.0");
    EXPECT_EQ(staged.kind, ConfigKind::Existing);
    // Four documents were written and one was trimmed, which leaves three. `./a.ts` counts as
    // a.ts; otherwise the corpus would look incomplete and a second run would follow.
    EXPECT_EQ(staged.documents, 3u);
    EXPECT_EQ(runner.configs, std::vector<fs::path>{f.root / "tsconfig.json"});
    // Matching ignores the `./`, but the part keeps the producer's own spelling.
    EXPECT_EQ(part_docs(f.part), (std::vector<std::string>{"./a.ts", "b.js", "c.tsx"}));
}

TEST(TsProducer, FallsBackToDerivedConfigWhenTheExistingOneMissesFiles) {
    struct Case {
        std::string name;
        ScriptedRunner::Step first;
    };
    // Each first step must lead to a second run: one of three files covered, none covered, or a
    // failure flagged as selecting nothing. The last sets signaled to false, then blames and
    // nothing to true.
    const std::vector<Case> cases{
        {"misses a file", {{"a.ts"}, ""}},
        {"indexes nothing governed", {{"other.ts"}, ""}},
        {"no files got indexed", {{}, "error: no files got indexed. To fix this problem...", false, true, true}},
    };
    for (const auto& c : cases) {
        Fixture f;
        write_text(f.root / "jsconfig.json", "{}");
        ScriptedRunner runner;
        runner.steps = {c.first, {{"a.ts", "b.js", "c.tsx"}, ""}};
        auto answer = f.run(runner);
        ASSERT_TRUE(std::holds_alternative<Staged>(answer)) << c.name;
        EXPECT_EQ(std::get<Staged>(answer).kind, ConfigKind::Derived) << c.name;
        ASSERT_EQ(runner.configs.size(), 2u) << c.name;
        EXPECT_EQ(runner.configs[0], f.root / "jsconfig.json");
        EXPECT_EQ(runner.configs[1], f.stage / "tq-tsconfig.json");
        auto config = nlohmann::ordered_json::parse(testing::read_text(f.stage / "tq-tsconfig.json"));
        // The files are named by absolute path, since the configuration lies in the stage and not
        // at the repository's root.
        EXPECT_EQ(config["files"], nlohmann::ordered_json::array({(f.root / "a.ts").string(), (f.root / "b.js").string(),
                                                                 (f.root / "c.tsx").string()}));
        // The fallback must leave the repository's own file as it was.
        EXPECT_EQ(testing::read_text(f.root / "jsconfig.json"), "{}");
    }
}

// A file left out of the run (here for its name) keeps the repository's configuration for the
// others: the run gets one that extends it and names them alone; a run whose files it misses still
// falls back to the derived one.
TEST(TsProducer, LeavingAFileOutExtendsTheRepositorysConfiguration) {
    for (const std::string name : {"tsconfig.json", "jsconfig.json"}) {
        SCOPED_TRACE(name);
        Fixture f;
        write_text(f.root / name, "{}");
        // The byte 0xFE cannot occur in UTF-8, which makes this the name that is left out. The
        // escape ends at the dot only because a dot is no hex digit; a letter from a to f there
        // would be read as part of it.
        write_text(f.root / "bad\xfe.ts", "export const bad = 1;\n");
        ScriptedRunner runner;
        runner.steps = {{{"a.ts", "b.js", "c.tsx"}, ""}};
        auto answer = f.run(runner);
        ASSERT_TRUE(std::holds_alternative<Staged>(answer)) << std::get<Failed>(answer).message;
        EXPECT_EQ(std::get<Staged>(answer).kind, ConfigKind::Existing);
        // The extending configuration is the first and only one run: the repository's own is not
        // tried whole beforehand.
        EXPECT_EQ(runner.configs, std::vector<fs::path>{f.stage / "tq-extends.json"});
        EXPECT_EQ(testing::read_text(f.stage / "tq-extends.json"),
                  extending_config_text(f.root, f.root / name, {"a.ts", "b.js", "c.tsx"}));
        EXPECT_EQ(testing::read_text(f.root / name), "{}");

        // A new runner also empties configs; with the old one the next leg would start at
        // steps[1].
        runner = ScriptedRunner{};
        runner.steps = {{{"a.ts"}, ""}, {{"a.ts", "b.js", "c.tsx"}, ""}};
        answer = f.run(runner);
        ASSERT_TRUE(std::holds_alternative<Staged>(answer));
        EXPECT_EQ(std::get<Staged>(answer).kind, ConfigKind::Derived);
        EXPECT_EQ(runner.configs, (std::vector<fs::path>{f.stage / "tq-extends.json", f.stage / "tq-tsconfig.json"}));
    }
}

// A configuration that is a link is handed over whole as before, but never extended: a run that
// leaves files out reads none it names.
TEST(TsProducer, AConfigurationThatIsALinkIsNeverExtended) {
    Fixture f;
    write_text(f.tmp / "elsewhere.json", "{}");
    fs::create_symlink(f.tmp / "elsewhere.json", f.root / "tsconfig.json");
    {
        // With nothing left out, the runner gets the link's own path, not that of its target.
        ScriptedRunner runner;
        runner.steps = {{{"a.ts", "b.js", "c.tsx"}, ""}};
        ASSERT_TRUE(std::holds_alternative<Staged>(f.run(runner)));
        EXPECT_EQ(runner.configs, std::vector<fs::path>{f.root / "tsconfig.json"});
    }
    // This name has to be left out, so the configuration can no longer be handed over whole.
    // Extending is ruled out for a link, which leaves the derived one for the first run.
    write_text(f.root / "bad\xfe.ts", "export const bad = 1;\n");
    ScriptedRunner runner;
    runner.steps = {{{"a.ts", "b.js", "c.tsx"}, ""}};
    auto answer = f.run(runner);
    ASSERT_TRUE(std::holds_alternative<Staged>(answer));
    EXPECT_EQ(std::get<Staged>(answer).kind, ConfigKind::Derived);
    EXPECT_EQ(runner.configs, std::vector<fs::path>{f.stage / "tq-tsconfig.json"});
    EXPECT_FALSE(fs::exists(f.stage / "tq-extends.json"));
}

// The one choice of configuration, asked for a part of the corpus as for the whole.
TEST(TsProducer, ProjectConfigForAPartOfTheCorpus) {
    Fixture f;
    const std::set<std::string> part{"b.js"};
    // The repository has no configuration yet, so asking for Existing still gives a derived one.
    auto derived = project_config(f.root, f.held, part, false, ConfigKind::Existing);
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(derived->kind, ConfigKind::Derived);
    EXPECT_EQ(testing::read_text(derived->path), derived_config_text(f.root, part));

    write_text(f.root / "tsconfig.json", "{}");
    // With true as the fourth argument the repository's file is used as it stands; with false,
    // below, a file extending it is written to the stage.
    auto whole = project_config(f.root, f.held, {"a.ts", "b.js", "c.tsx"}, true, ConfigKind::Existing);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->path, f.root / "tsconfig.json");
    auto extending = project_config(f.root, f.held, part, false, ConfigKind::Existing);
    ASSERT_TRUE(extending);
    // The kind stays Existing although the file is a generated one: its options still come from
    // the repository.
    EXPECT_EQ(extending->kind, ConfigKind::Existing);
    EXPECT_EQ(testing::read_text(extending->path), extending_config_text(f.root, f.root / "tsconfig.json", part));
    // Asking for Derived is followed even though a tsconfig.json exists by now.
    auto asked_derived = project_config(f.root, f.held, part, true, ConfigKind::Derived);
    ASSERT_TRUE(asked_derived);
    EXPECT_EQ(asked_derived->path, f.stage / "tq-tsconfig.json");

    // A stage that cannot be written to is said.
    fs::remove(f.held.shown() / "tq-extends.json");
    fs::create_directories(f.held.shown() / "tq-extends.json");
    auto unwritable = project_config(f.root, f.held, part, false, ConfigKind::Existing);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("寫入 extends config 失敗（")) << unwritable.error();
}

// scip-typescript prints "no files got indexed" also as it crashes: only the way it ended tells.
TEST(TsProducer, OnlyAnEmptySelectionEndsAsOne) {
    const std::string nothing =
        "error: no files got indexed. To fix this problem, make sure that the TypeScript projects [\"tsconfig.json\"] "
        "contain input files or reference other projects.\n";
    struct Case {
        std::string name;
        common::ProcessResult run;
        bool selects_nothing;
    };
    // Builds the result of a process that ended by itself; note that err comes before out.
    auto ended = [&](int code, std::string err, std::string out) {
        common::ProcessResult r;
        r.exit_code = code;
        r.err = std::move(err);
        r.out = std::move(out);
        return r;
    };
    // Carries the same line on standard output as the empty selection, so the signal has to be
    // what turns the answer to false.
    common::ProcessResult killed = ended(-1, "", nothing);
    killed.signaled = true;
    killed.term_signal = 6;
    // The line on standard output is the same in all but the last case, so the exit status, the
    // signal and standard error must decide. Two cases report the same TS1005: thrown for
    // tsconfig.json while it is loaded it still counts as selecting nothing, thrown for src/a.ts
    // it does not.
    const std::vector<Case> cases{
        {"an empty selection", ended(1, "", nothing), true},
        {"an empty selection with diagnostics",
         ended(1, "", "error TS18002: The 'files' list in config file 'tsconfig.json' is empty.\n\n" + nothing), true},
        {"a stack overflow",
         ended(1,
               "/x/typescript.js:12190\n  function codePointUnchecked(pos2) {\n                             ^\n\n"
               "RangeError: Maximum call stack size exceeded\n    at codePointUnchecked (/x/typescript.js:12190:30)\n"
               "    at Object.scan (/x/typescript.js:12802:18)\n\nNode.js v20.20.2\n",
               nothing),
         false},
        {"a thrown value without frames",
         ended(1, "\n/x/main.js:9\n    throw 'x';\n    ^\nx\n(Use `node --trace-uncaught ...`)\n\nNode.js v20.20.2\n",
               nothing),
         false},
        {"a configuration that does not parse",
         ended(1,
               "/x/main.js:166\n        throw new Error(ts.formatDiagnostics([readResult.error], host));\n        ^\n\n"
               "Error: ../r/tsconfig.json(2,1): error TS1005: '}' expected.\n\n"
               "    at loadConfigFile (/x/main.js:166:15)\n\nNode.js v20.20.2\n",
               nothing),
         true},
        {"a source's diagnostic thrown", ended(1, "Error: src/a.ts(2,1): error TS1005: '}' expected.\n    at f (/x/main.js:1:1)\n", nothing),
         false},
        {"a heap that ran out, reported", ended(1, "FATAL ERROR: Reached heap limit Allocation failed\n", nothing), false},
        {"a signal", killed, false},
        {"another exit status", ended(134, "", nothing), false},
        {"no such line", ended(1, "", "done\n"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(selects_nothing(c.run), c.selects_nothing) << c.name;
}

// A crash under the repository's own configuration is no empty selection: the leg never falls
// back to its derived configuration for it. The same options over the governed corpus alone
// (a file the configuration selects beyond it may be what the producer died on) keep the
// repository's compiler options where they pass.
TEST(TsProducer, ACrashKeepsTheRepositorysOptions) {
    Fixture f;
    write_text(f.root / "tsconfig.json", "{\"compilerOptions\": {\"baseUrl\": \".\"}}");
    // The text holds the words of an empty selection on purpose: a leg that went by the words and
    // not by the flags would fall back to the derived configuration.
    const std::string crash = "error: no files got indexed.\nRangeError: Maximum call stack size exceeded\n";
    ScriptedRunner runner;
    // By position the first step has signaled false, blames true and nothing false: the corpus is
    // blamed, but the selection was not empty.
    runner.steps = {{{}, crash, false, true, false}, {{"a.ts", "b.js", "c.tsx"}, ""}};
    auto answer = f.run(runner);
    ASSERT_TRUE(std::holds_alternative<Staged>(answer)) << std::get<Failed>(answer).message;
    EXPECT_EQ(std::get<Staged>(answer).kind, ConfigKind::Existing);
    ASSERT_EQ(runner.configs.size(), 2u);
    EXPECT_EQ(runner.configs[0], f.root / "tsconfig.json");
    EXPECT_EQ(runner.configs[1], f.stage / "tq-extends.json");
    auto config = nlohmann::ordered_json::parse(testing::read_text(f.stage / "tq-extends.json"));
    // The compiler options, baseUrl among them, reach the second run through this reference and
    // are not copied.
    EXPECT_EQ(config["extends"], (f.root / "tsconfig.json").string());
    EXPECT_EQ(config["files"].size(), 3u);
    EXPECT_FALSE(fs::exists(f.stage / "tq-tsconfig.json"));
}

TEST(TsProducer, FailuresOfTheLeg) {
    struct Case {
        std::string name;
        bool existing;
        std::vector<ScriptedRunner::Step> steps;
        std::string message;
    };
    // One step means the first failure is final. Of the derived runs, x.ts alone gives 0 governed
    // of 3, and a.ts alone gives 1 of 3 with b.js and c.tsx named as missing. The last case sets
    // no flag, so its wording alone starts no second run, while a derived run that selects nothing
    // has no further fallback.
    const std::vector<Case> cases{
        {"other failure of existing is final", true, {{{}, "boom"}}, "boom"},
        {"missing node gets the hint", false, {{{}, "env: node: No such file or directory\n"}},
         "env: node: No such file or directory\nscip-typescript 需要 Node >= 18 執行環境（npm 套件）——請先安裝 Node\n"},
        {"a producer a signal ended gets no hint", false,
         {{{}, "scip-typescript 失敗（signal: 6 (SIGABRT)）：\n 1: 0xb7a940 node::Abort() [node]\n", true}},
         "scip-typescript 失敗（signal: 6 (SIGABRT)）：\n 1: 0xb7a940 node::Abort() [node]\n"},
        {"derived with nothing governed", false, {{{"x.ts"}, ""}},
         "scip-typescript derived config 索引 0 個 governed 文檔（語料 3 檔）"},
        {"derived missing files", false, {{{"a.ts"}, ""}}, "derived 語料集不符：indexed 1 ≠ governed 3（例缺：b.js、c.tsx）"},
        {"fallback run fails too", true, {{{"a.ts"}, ""}, {{}, "no files got indexed", false, false, true}},
         "no files got indexed"},
        {"a crash that says no files got indexed falls back to nothing", true,
         {{{}, "error: no files got indexed.\nNode.js v20.20.2\n"}}, "error: no files got indexed.\nNode.js v20.20.2\n"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Without a configuration in the repository the first run is already the derived one.
        if (c.existing) write_text(f.root / "tsconfig.json", "{}");
        ScriptedRunner runner;
        runner.steps = c.steps;
        auto answer = f.run(runner);
        ASSERT_TRUE(std::holds_alternative<Failed>(answer)) << c.name;
        EXPECT_EQ(std::get<Failed>(answer).message, c.message) << c.name;
        // Shows that no scripted step was left over, so a leg that gave up before its fallback
        // fails here.
        EXPECT_EQ(runner.configs.size(), c.steps.size()) << c.name;
    }
}

TEST(TsProducer, EmptyCorpusIsSkippedWithoutLookingForTheProducer) {
    TempDir tmp;
    write_text(tmp / "a.py", "x = 1\n");
    // A source under node_modules does not count towards the corpus, so with only a Python file
    // beside it there is nothing to index.
    write_text(tmp / "node_modules/lib/index.ts", "export {};\n");
    ScriptedRunner runner;
    const common::HeldDir stage = held_stage(tmp / "stage");
    // No folder to search is given, yet the answer is Skipped and not Failed: the corpus is looked
    // at before the producer.
    auto answer = stage_typescript_leg_with(runner, tmp.path(), stage, tmp / "part.scip", {});
    EXPECT_TRUE(std::holds_alternative<Skipped>(answer));
    EXPECT_TRUE(fs::is_empty(tmp / "stage"));
}

TEST(TsProducer, MissingProducerNamesEveryRoot) {
    Fixture f;
    ScriptedRunner runner;
    // The checkout's node_modules/.bin is searched ahead of the folders passed in, and the message
    // lists the two in that order.
    const testing::ScopedEnv checkout("TQ_REPO", (f.tmp / "checkout").string());
    auto answer = stage_typescript_leg_with(runner, f.root, f.held, f.part, {f.tmp / "nowhere"});
    ASSERT_TRUE(std::holds_alternative<Failed>(answer));
    const std::string& m = std::get<Failed>(answer).message;
    EXPECT_TRUE(m.starts_with("scip-typescript 找不到（已試：" + (f.tmp / "checkout/node_modules/.bin/scip-typescript").string() +
                              "、" + (f.tmp / "nowhere/scip-typescript").string() + "）——安裝：npm install"))
        << m;
    EXPECT_TRUE(m.ends_with("\n"));
    // The search fails before anything is run.
    EXPECT_TRUE(runner.configs.empty());
}

TEST(TsProducer, SizeLimitFollowsTheLargestFile) {
    // The producer reads "{n}mb" as n * 10^6 bytes; no file up to the cap may fall outside it.
    struct Case { std::uint64_t largest; const char* text; };
    // The limit has to suffice, not to be the smallest: 1048577 bytes would fit 2mb, read as
    // 2000000, yet 3mb is expected. From the cap on it stays the same: 1024 MiB is 1073741824
    // bytes, just under the 1074000000 of 1074mb, and 5000 MiB gets that text too.
    const Case cases[] = {{0, "2mb"},          {1, "2mb"},           {1048576, "2mb"},
                          {1048577, "3mb"},    {9112572, "10mb"},    {9000000, "10mb"},
                          {1024ull * 1048576, "1074mb"}, {5000ull * 1048576, "1074mb"}};
    for (const auto& c : cases) {
        const std::string text = size_limit_text(c.largest);
        EXPECT_EQ(text, c.text) << c.largest;
        // stoull stops at the first letter, so "3mb" is read as 3 and becomes 3000000.
        const std::uint64_t read_as = std::stoull(text) * 1000000ull;
        // The size is cut to the cap first, since a larger file is not promised to fit.
        EXPECT_GE(read_as, std::min<std::uint64_t>(c.largest, 1024ull * 1048576)) << text;
    }

    Fixture f;
    // One byte over 1 MiB, which moves the limit from 2mb to 3mb; the fixture's small sources
    // alone would leave it at 2mb.
    write_text(f.root / "big.ts", std::string(1048577, ' '));
    ScriptedRunner runner;
    runner.steps = {{{"a.ts", "b.js", "big.ts", "c.tsx"}, ""}};
    ASSERT_TRUE(std::holds_alternative<Staged>(f.run(runner)));
    EXPECT_EQ(runner.limits, std::vector<std::string>{"3mb"});
}

TEST(TsProducer, DerivedConfigText) {
    // Compared byte for byte, so key order, indentation and the final newline all count.
    EXPECT_EQ(derived_config_text("/r", {"a.ts", "d/b.js"}),
              "{\n  \"compilerOptions\": {\n    \"allowJs\": true,\n    \"checkJs\": false,\n    \"module\": \"ESNext\",\n"
              "    \"moduleResolution\": \"Bundler\",\n    \"target\": \"ES2022\",\n    \"jsx\": \"preserve\",\n"
              "    \"noEmit\": true\n  },\n  \"files\": [\n    \"/r/a.ts\",\n    \"/r/d/b.js\"\n  ]\n}\n");
}

TEST(TsProducer, ExtendingConfigText) {
    // The empty include matters: a configuration inherits the include of the one it extends unless
    // it sets its own, and the inherited patterns would select files beyond those listed.
    EXPECT_EQ(extending_config_text("/r", "/r/tsconfig.json", {"a.ts", "d/b.js"}),
              "{\n  \"extends\": \"/r/tsconfig.json\",\n  \"files\": [\n    \"/r/a.ts\",\n    \"/r/d/b.js\"\n  ],\n"
              "  \"include\": []\n}\n");
}

TEST(TsProducer, NodeToolRootsAndHint) {
    // The checkout's pinned tools first; nothing of the repository, nothing relative.
    {
        // From the variable, /r/tools is dropped as inside the repository and bin as relative.
        // From the list below it, the second /usr/bin is a duplicate, "." and "" are not absolute,
        // and /r and the folder under it belong to the repository, so only /bin is added.
        const testing::ScopedEnv env{{"TQ_REPO", "/ck"}, {"TESSARY_NODE_BIN_DIR", "/opt/node/bin:/usr/bin:/r/tools:bin"}};
        EXPECT_EQ(node_tool_roots("/r", {"/usr/bin", ".", "", "/bin", "/r/node_modules/.bin", "/r"}),
                  (std::vector<fs::path>{"/ck/node_modules/.bin", "/opt/node/bin", "/usr/bin", "/bin"}));
        // Takes away only the folder list; TQ_REPO is still set by the outer guard, so the
        // checkout's tools stay first.
        const testing::ScopedEnv unset("TESSARY_NODE_BIN_DIR", std::nullopt);
        EXPECT_EQ(node_tool_roots("/r", {"/bin"}), (std::vector<fs::path>{"/ck/node_modules/.bin", "/bin"}));
    }

    const std::string hint = "scip-typescript 需要 Node >= 18 執行環境（npm 套件）——請先安裝 Node\n";
    // The hint is joined on directly, with no newline put between, so a message that should stand
    // on its own line has to end in one.
    EXPECT_EQ(augment_node_hint("x node: not found"), "x node: not found" + hint);
    EXPECT_EQ(augment_node_hint("env: node"), "env: node" + hint);
    EXPECT_EQ(augment_node_hint("No such file"), "No such file" + hint);
    EXPECT_EQ(augment_node_hint("type error"), "type error");
}

}  // namespace
}  // namespace tessary::ts_producer
