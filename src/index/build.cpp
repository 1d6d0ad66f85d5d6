#include "index/build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/command_scope.h"
#include "core/common.h"
#include "core/exit_status.h"
#include "core/fresh_dir.h"
#include "core/private_dir.h"
#include "core/fsutil.h"
#include "core/common_json.h"
#include "core/process.h"
#include "core/profile.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "index/build_io.h"
#include "index/cache.h"
#include "index/py_producer.h"
#include "index/engine/engine.h"
#include "index/engine/engine_staleness.h"
#include "index/engine/engine_stamp.h"
#include "index/engine/engine_walk.h"
#include "index/fndefs.h"
#include "index/git_lines.h"
#include "index/identity.h"
#include "index/js_ts_corpus.h"
#include "index/ts_producer.h"
#include "index/version_memo.h"
#include "proto/scip.pb.h"
#include "syntax/known_calls.h"

namespace tessary::build {

namespace fs = std::filesystem;

namespace {

using common::path_text;

using engine::kMinIndexBytes;

std::string errno_text() { return std::strerror(errno); }


void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

struct Attempt {
    fs::path root;
    fs::path scip_dir;
    fs::path slot;
    const common::HeldDir& stage;
    std::string tag;
    const std::vector<fs::path>& roots;  // as given: each leg sorts them for the repository
    common::ToolDirs tools;               // `roots` sorted for the repository
    Report& report;
    std::vector<StagedLeg> staged;
    const engine::SourceWalk* walk = nullptr;  // the build's one walk, when it succeeded
    // Files the legs left out (JavaScript/TypeScript ones for their names too): an empty build
    // with some is no work of the profile.
    std::size_t js_ts_left_out = 0;
    std::size_t python_left_out = 0;
    std::set<std::string> left_out;             // governed files a producer could not index
    // Files the last build left out whose content has not changed since: each leg checks them
    // before its first run.
    std::set<std::string> carried;
    known_calls::Store* calls = nullptr;        // what the completion read for the graph
    // Every file of a leg that failed because its producer failed on each by itself: the next
    // build tries them by themselves first.
    std::set<std::string> to_confirm = {};
    // Governed files a producer passed over without failing: the stamp says the slot lacks them.
    std::set<std::string> not_indexed = {};
};

using LegResult = std::expected<void, std::string>;

fs::path part_path(const Attempt& a, ProducerFamily family) {
    return a.scip_dir / fmt::format(".part-{}-{}.scip", a.tag, family.name());
}

LegResult python_leg(Attempt& a) {
    const fs::path part = part_path(a, ProducerFamily::Python);
    auto answer = py_producer::stage_python_leg(a.root, a.stage, part, a.tools, a.walk, a.carried, a.calls);
    if (auto* failed = std::get_if<py_producer::Failed>(&answer)) {
        a.to_confirm = std::move(failed->to_confirm);
        return std::unexpected(std::move(failed->message));
    }
    if (auto* skipped = std::get_if<py_producer::Skipped>(&answer)) {
        if (skipped->left_out.empty()) {
            a.report.notes.push_back("python 語言面：governed 語料為空（profile exclude）——略過此腿");
            return {};
        }
        a.report.notes.push_back(skipped->left_out_note);
        a.report.left_out_notes.push_back(skipped->left_out_note);
        a.left_out.insert(skipped->left_out.begin(), skipped->left_out.end());
        a.python_left_out += skipped->left_out.size();
        return {};
    }
    auto& staged = std::get<py_producer::Staged>(answer);
    if (staged.version) a.report.producers.push_back(fmt::format("pyloom-index {}", *staged.version));
    a.report.notes.push_back(fmt::format("python 腿：{} governed 文檔", staged.documents));
    if (!staged.left_out.empty()) {
        a.report.notes.push_back(staged.left_out_note);
        a.report.left_out_notes.push_back(staged.left_out_note);
        a.left_out.insert(staged.left_out.begin(), staged.left_out.end());
    }
    if (!staged.missing.empty()) {
        const auto& missing = staged.missing;
        a.not_indexed.insert(missing.begin(), missing.end());
        std::vector<std::string> first(missing.begin(), missing.begin() + std::min<std::size_t>(3, missing.size()));
        a.report.notes.push_back(
            fmt::format("[WARN] python 腿未索引 {} 個 governed 文檔（producer 漏產——本次發佈成功但語料不全，例：{}）",
                        missing.size(), fmt::join(first, "、")));
    }
    a.staged.push_back({part, ProducerFamily::Python});
    return {};
}

// Rewrites `part` without the documents `leads_outside` names; a partial holding none is left as
// the producer wrote it.
LegResult drop_linked_out(const fs::path& part, const fs::path& root) {
    auto bytes = common::read_file(part);
    if (!bytes) return std::unexpected(fmt::format("讀 {} 失敗：{}", path_text(part), bytes.error()));
    scip::Index index;
    // An undecodable partial is judged where every partial is decoded.
    if (!index.ParseFromString(*bytes)) return {};
    const fs::path resolved_root = common::resolve(root);
    auto* docs = index.mutable_documents();
    int w = 0;
    for (int i = 0; i < docs->size(); ++i) {
        if (leads_outside(resolved_root, js_ts_corpus::normalize_rel(docs->Get(i).relative_path()))) continue;
        if (i != w) docs->SwapElements(i, w);
        ++w;
    }
    if (w == docs->size()) return {};
    docs->DeleteSubrange(w, docs->size() - w);
    std::string encoded;
    if (!index.SerializeToString(&encoded)) return std::unexpected(fmt::format("SCIP 序列化失敗：{}", kEncodeError));
    if (auto written = write_bytes(part, encoded); !written)
        return std::unexpected(fmt::format("寫 {} 失敗：{}", path_text(part), written.error()));
    return {};
}

LegResult rust_leg(Attempt& a) {
    const fs::path part = part_path(a, ProducerFamily::Rust);
    auto producer = common::resolve_tool("rust-analyzer", a.tools, "安裝：rustup component add rust-analyzer");
    if (!producer) return std::unexpected(producer.error() + "\n");
    const auto asked_version = common::version_line_async(*producer, a.root);

    common::ProcessOptions opts = producer_options(a.root);
    opts.cwd = a.root;
    auto ran = common::run_process(producer->string(), {"scip", a.root.string(), "--output", part.string()}, opts);
    const auto version = leg_version(asked_version, *producer);
    if (!ran)
        return std::unexpected(
            fmt::format("spawn {} 失敗：{}——rustup component add rust-analyzer", path_text(*producer), ran.error()));
    if (ran->untraced) say_untraced("rust-analyzer scip");
    if (ran->stalled) return std::unexpected(stalled_message("rust-analyzer scip", *opts.stall, ran->err));
    if (ran->guard_lost) return std::unexpected(guard_lost_message("rust-analyzer scip"));
    if (!ran->success())
        return std::unexpected(fmt::format("rust-analyzer scip 失敗（{}）：\n{}", common::describe_exit(*ran),
                                           common::terminal_safe(ran->err, true)));
    if (auto sized = check_min_size(part); !sized) return std::unexpected(sized.error());
    if (auto trimmed = drop_linked_out(part, a.root); !trimmed) return trimmed;
    if (version) a.report.producers.push_back(*version);
    a.staged.push_back({part, ProducerFamily::Rust});
    return {};
}

LegResult typescript_leg(Attempt& a) {
    const fs::path part = part_path(a, ProducerFamily::TypeScript);
    auto answer = ts_producer::stage_typescript_leg(a.root, a.stage, part, a.roots, a.walk, a.carried, a.calls);
    // A file the producer cannot name costs that file, never the build.
    auto note_unnamed = [&](const std::vector<std::string>& unnamed) {
        if (unnamed.empty()) return;
        a.report.notes.push_back(fmt::format(
            "[WARN] typescript 腿略過 {} 個檔名非 UTF-8 的檔案（producer 以路徑文字指名檔案——未入索引，例：{}）",
            unnamed.size(), common::first_three_names(unnamed)));
    };
    if (auto* skipped = std::get_if<ts_producer::Skipped>(&answer)) {
        a.js_ts_left_out += skipped->unnamed.size() + skipped->left_out.size();
        if (skipped->unnamed.empty() && skipped->left_out.empty())
            a.report.notes.push_back("typescript 語言面：governed 語料為空（profile exclude）——略過此腿");
        note_unnamed(skipped->unnamed);
        if (!skipped->left_out.empty()) {
            a.report.notes.push_back(skipped->left_out_note);
            a.report.left_out_notes.push_back(skipped->left_out_note);
        }
        a.left_out.insert(skipped->left_out.begin(), skipped->left_out.end());
        return {};
    }
    if (auto* failed = std::get_if<ts_producer::Failed>(&answer)) {
        a.to_confirm = std::move(failed->to_confirm);
        return std::unexpected(failed->message);
    }
    const auto& staged = std::get<ts_producer::Staged>(answer);
    if (staged.version) a.report.producers.push_back(fmt::format("scip-typescript {}", *staged.version));
    a.report.notes.push_back(fmt::format("typescript 腿：{} config、{} governed 文檔",
                                         ts_producer::config_kind_name(staged.kind), staged.documents));
    note_unnamed(staged.unnamed);
    if (!staged.left_out.empty()) {
        a.report.notes.push_back(staged.left_out_note);
        a.report.left_out_notes.push_back(staged.left_out_note);
    }
    a.left_out.insert(staged.left_out.begin(), staged.left_out.end());
    a.staged.push_back({part, ProducerFamily::TypeScript});
    return {};
}

// Only a candidate that decodes with at least one document is ever renamed onto the slot. The
// decoded candidate is the published index: the stamp and the graph read it from here.
std::expected<engine::LoadedIndex, BuildError> merge_and_publish(const std::vector<StagedLeg>& legs,
                                                                 const fs::path& slot, std::string_view tag) {
    if (legs.size() == 1) {
        const fs::path& part = legs.front().part;
        auto ok = engine::load_index(part);
        if (!ok) return std::unexpected(BuildError{fmt::format("partial 驗證失敗：{}", ok.error()), false});
        if (auto r = common::publish_rename(part, slot); !r)
            return std::unexpected(BuildError{
                fmt::format("rename {} → {} 失敗：{}", path_text(part), path_text(slot), r.error()),
                true});
        return std::move(*ok);
    }
    std::string buffer;
    for (ProducerFamily family : {ProducerFamily::Python, ProducerFamily::Rust, ProducerFamily::TypeScript}) {
        for (const auto& leg : legs) {
            if (leg.family != family) continue;
            auto bytes = common::read_file(leg.part);
            if (!bytes)
                return std::unexpected(BuildError{fmt::format("讀 {} 失敗：{}", path_text(leg.part), bytes.error()), true});
            buffer += *bytes;
            break;
        }
    }
    const fs::path candidate = slot.parent_path() / fmt::format(".publish-{}.scip", tag);
    if (auto w = write_bytes(candidate, buffer); !w)
        return std::unexpected(BuildError{fmt::format("寫 {} 失敗：{}", path_text(candidate), w.error()), true});
    auto ok = engine::load_index(candidate);
    if (!ok) {
        remove_quietly(candidate);
        return std::unexpected(BuildError{fmt::format("merged candidate 驗證失敗：{}", ok.error()), false});
    }
    if (auto r = common::publish_rename(candidate, slot); !r)
        return std::unexpected(BuildError{
            fmt::format("rename {} → {} 失敗：{}", path_text(candidate), path_text(slot), r.error()),
            true});
    return std::move(*ok);
}

std::string face_label(const std::vector<StagedLeg>& legs) {
    std::vector<std::string_view> names;
    for (ProducerFamily family : {ProducerFamily::Python, ProducerFamily::Rust, ProducerFamily::TypeScript})
        for (const auto& leg : legs)
            if (leg.family == family) {
                names.push_back(family.name());
                break;
            }
    if (names.size() == 1) return fmt::format("{}-face", names.front());
    return fmt::format("mixed({})", fmt::join(names, "+"));
}

// What the build's work said through common::build_note so far, after the notes the build added
// itself.
void take_said_notes(Report& report) {
    for (auto& note : common::take_build_notes()) report.notes.push_back(std::move(note));
}

std::string exclude_note(const profile::Profile* prof) {
    std::vector<std::string> parts;
    for (const auto& [prefix, source] : profile::effective_excludes(prof))
        parts.push_back(fmt::format("{}（{}）", prefix, source));
    return fmt::format("排除集：{}", fmt::join(parts, "、"));
}

}  // namespace

std::expected<SourceCounts, std::string> count_sources(const fs::path& root) {
    SourceCounts counts;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return std::unexpected(fmt::format("讀取 {} 失敗：{}", path_text(dir), errno_text()));
        const int dfd = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (name.starts_with(".") || name == "__pycache__" || name == "venv" || name == "node_modules" ||
                    name == "target")
                    continue;
                stack.push_back(dir / std::string(name));
            } else if (type == DT_REG) {
                auto face = language::LanguageFace::from_path(fs::path(std::string(name)));
                if (!face) continue;
                switch (face->value) {
                    case language::LanguageFace::Python: ++counts.python; break;
                    case language::LanguageFace::Rust: ++counts.rust; break;
                    default: ++counts.js_ts; break;
                }
            }
        }
        ::closedir(d);
    }
    return counts;
}

namespace {

// The pid that a staging name of an attempt carries, for the names a build or the Python adapter
// leaves in the slot directory: ".stage-{pid}-{n}", ".part-{pid}-{n}-{face}.scip",
// ".publish-{pid}-{n}.scip", "<anything>.pyloom-{pid}.tmp" and ".<file>.{pid}-{n}.tmp".
std::optional<long> staging_pid(std::string_view name) {
    auto number_at = [](std::string_view text) -> std::optional<long> {
        long pid = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (ec != std::errc() || p == text.data() || pid <= 0) return std::nullopt;
        if (p != text.data() + text.size() && *p != '-' && *p != '.') return std::nullopt;
        return pid;
    };
    for (std::string_view prefix : {".stage-", ".part-", ".publish-"})
        if (name.starts_with(prefix)) return number_at(name.substr(prefix.size()));
    if (name.ends_with(".tmp")) {
        if (auto at = name.rfind(".pyloom-"); at != std::string_view::npos)
            return number_at(name.substr(at + 8, name.size() - 4 - (at + 8)));
        // unique_sibling names: ".<file>.<pid>-<counter>.tmp"
        const std::string_view stem = name.substr(0, name.size() - 4);
        const auto dot = stem.rfind('.');
        if (name.starts_with('.') && dot != std::string_view::npos && dot > 0) {
            const std::string_view tail = stem.substr(dot + 1);
            if (tail.find('-') != std::string_view::npos) return number_at(tail);
        }
    }
    return std::nullopt;
}

// The files the slot's stamp lists as left out whose content is as the build that left them out
// read it; a file without a recorded digest, or one the walk cannot read now, is tried again.
// A build that published nothing since every file was left out keeps what it left out here, as
// the stamp would, and so does one that failed since a leg's every file failed by itself for the
// first time: the next build then pays a small run for them, not a search.
fs::path left_out_memory(const fs::path& slot) { return slot.parent_path() / "left-out.json"; }

std::optional<common::HeldJson> load_left_out_memory(const fs::path& slot) {
    auto bytes = common::read_unlinked_file(left_out_memory(slot));
    // A list of paths and digests: anything larger is no memory of this build's.
    if (!bytes || bytes->size() > (16u << 20)) return std::nullopt;
    common::Json parsed = common::Json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return common::HeldJson(std::move(parsed));
}

void keep_left_out_memory(const fs::path& slot, const std::set<std::string>& left_out,
                          const engine::SourceObservation* observed) {
    common::Json memory = common::Json::object();
    common::Json list = common::Json::array();
    common::Json hashes = common::Json::object();
    for (const auto& rel : left_out) {
        list.push_back(rel);
        if (observed == nullptr) continue;
        if (const auto d = observed->digests.find(rel); d != observed->digests.end()) hashes[rel] = d->second.hash;
    }
    memory["left_out"] = std::move(list);
    memory["left_out_hashes"] = std::move(hashes);
    // Without it the next build searches again: nothing is lost but time.
    (void)write_bytes(left_out_memory(slot), memory.dump(1, ' ', false, common::Json::error_handler_t::replace) + "\n");
}

std::set<std::string> carried_left_out(const fs::path& slot, const engine::SourceObservation* observed) {
    std::set<std::string> out;
    if (observed == nullptr) return out;
    auto take = [&](const std::optional<common::HeldJson>& meta) {
        if (!meta) return;
        const auto hashes = engine::stamped_left_out_hashes(*meta);
        for (const auto& rel : engine::stamped_left_out(*meta)) {
            const auto h = hashes.find(rel);
            const auto d = observed->digests.find(rel);
            if (h != hashes.end() && d != observed->digests.end() && d->second.hash == h->second) out.insert(rel);
        }
    };
    // The stamp's list, and what a build since then that published nothing remembered.
    take(engine::load_meta(slot).meta);
    take(load_left_out_memory(slot));
    return out;
}

}  // namespace

void sweep_dead_staging(const fs::path& scip_dir) {
    std::vector<fs::path> doomed;
    if (auto listed = common::list_dir(scip_dir))
        for (auto& entry : *listed)
            if (auto pid = staging_pid(entry.name); pid && common::process_gone(*pid)) doomed.push_back(std::move(entry.path));
    for (const auto& p : doomed) (void)common::remove_owned(p);
}

void cleanup_staged(const fs::path& scip_dir, std::string_view tag) {
    const std::string part_prefix = fmt::format(".part-{}-", tag);
    // The Python adapter's temporaries beside a part (".<part>.pyloom-<pid>….tmp"), which a
    // producer killed outright leaves behind.
    const std::string beside_part = "." + part_prefix;
    const std::string candidate = fmt::format(".publish-{}.scip", tag);
    const std::string stage = fmt::format(".stage-{}", tag);
    std::vector<fs::path> doomed;
    if (auto listed = common::list_dir(scip_dir))
        for (auto& entry : *listed)
            if (entry.name.starts_with(part_prefix) || entry.name.starts_with(beside_part) || entry.name == candidate ||
                entry.name == stage)
                doomed.push_back(std::move(entry.path));
    // Through descriptors that follow no link: a link among them goes, never what it leads to.
    for (const auto& p : doomed) (void)common::remove_owned(p);
}

std::expected<Report, BuildError> build_repo(std::string_view repo, std::optional<ProducerFamily> choice,
                                             const std::vector<fs::path>& roots, const GraphStep& graph_step) {
    // A stop asked for while producers run ends them; the attempt then removes what it staged
    // and leaves the slot as it was.
    common::DeferTermination stop_here;
    const fs::path root = engine::resolve_repo(repo);
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return std::unexpected(BuildError{fmt::format("--repo {} 不是目錄——請確認路徑（不建立目錄）", repo), false});

    auto counts = count_sources(root);
    if (!counts) return std::unexpected(BuildError{counts.error(), true});
    std::vector<ProducerFamily> detected;
    if (counts->python > 0) detected.push_back(ProducerFamily::Python);
    if (counts->rust > 0) detected.push_back(ProducerFamily::Rust);
    if (counts->js_ts > 0) detected.push_back(ProducerFamily::TypeScript);
    std::vector<ProducerFamily> families;
    if (choice) {
        families.push_back(*choice);
    } else {
        if (detected.empty())
            return std::unexpected(BuildError{
                "找不到可索引原始碼（.py／.rs／.js/.jsx/.mjs/.cjs/.ts/.tsx）——build 需要至少一種語言面", false});
        families = detected;
    }

    if (auto links = engine::check_data_plane_links(root); !links)
        return std::unexpected(BuildError{links.error(), false});
    const fs::path scip_dir = root / ".tessary" / "scip";
    if (auto made = common::make_owned_dirs(root, scip_dir); !made)
        return std::unexpected(BuildError{fmt::format("建立 {} 失敗：{}", path_text(scip_dir), made.error()), false});
    // The folder the stage is made in, held and judged as it is now: another account that could
    // write it could move the stage and put its own in its place.
    auto scip_fd = common::open_owned_dir(root, scip_dir);
    if (!scip_fd) return std::unexpected(BuildError{fmt::format("開啟 {} 失敗：{}", path_text(scip_dir), scip_fd.error()), false});
    if (auto own = common::check_private_dir(scip_fd->get(), scip_dir); !own)
        return std::unexpected(BuildError{own.error(), false});
    if (auto g = engine::write_data_dir_gitignore(root / ".tessary"); !g)
        return std::unexpected(BuildError{g.error(), false});
    sweep_dead_staging(scip_dir);

    const fs::path slot = engine::default_index_path(root.native());
    const bool slot_existed = path_exists(slot);
    const std::uint64_t n = ATTEMPT.fetch_add(1, std::memory_order_seq_cst);
    const std::string tag = fmt::format("{}-{}", static_cast<long>(::getpid()), n);
    // The producers write to this attempt's names by path: whatever the repository holds there
    // already (a committed link above all) goes first, as itself and never what it leads to.
    cleanup_staged(scip_dir, tag);
    // A second signal ends the process at once: what this attempt staged goes with it.
    const common::RemoveOnStop unstage([&scip_dir, &tag] { cleanup_staged(scip_dir, tag); });
    // The attempt's scratch folder is one it made itself and holds from then on: whatever stands
    // at the name now (put there since the clean-up above) fails the build rather than taking the
    // legs' files, and whatever is moved or put at the name later reaches none of them.
    auto stage = common::make_held_dir(scip_fd->get(), scip_dir, fmt::format(".stage-{}", tag));
    if (!stage) return std::unexpected(BuildError{std::move(stage.error()), false});
    const bool graph_existed = path_exists(graph_step.db_path(root));

    Report report;
    report.repo = root;
    report.index = slot;

    if (auto loaded = profile::load_profile(root); loaded)
        report.notes.push_back(exclude_note(loaded->has_value() ? &**loaded : nullptr));

    // The stamp records the sources as the producers found them, not as they are once the slot is
    // published: an edit made meanwhile must leave the slot stale.
    // Every leg restates its producer's lines as git counts them before the index is staged.
    engine::StampSources observed{.current = false,
                                  .observed = engine::observe_sources(root.native(), slot),
                                  .index_format = engine::kIndexFormat};

    // Kept from the legs' completion to the graph step, so that no source is parsed twice.
    known_calls::Store calls;
    // Producers come from the system, never from the repository being read.
    Attempt attempt{root,
                    scip_dir,
                    slot,
                    *stage,
                    tag,
                    roots,
                    common::sort_tool_dirs(root, roots),
                    report,
                    {},
                    observed.observed ? &observed.observed->walk : nullptr,
                    0,
                    0,
                    {},
                    carried_left_out(slot, observed.observed ? &*observed.observed : nullptr),
                    &calls};
    for (ProducerFamily family : families) {
        // A stop that came while the sources or an earlier leg were read starts no producer.
        if (common::termination_signal() != 0) break;
        LegResult leg = family == ProducerFamily::Python ? python_leg(attempt)
                        : family == ProducerFamily::Rust ? rust_leg(attempt)
                                                         : typescript_leg(attempt);
        if (!leg) {
            cleanup_staged(scip_dir, tag);
            // The slot stays as it was; what the leg's producer failed on is remembered beside it.
            if (!attempt.to_confirm.empty()) {
                std::set<std::string> remembered = attempt.carried;
                remembered.insert(attempt.to_confirm.begin(), attempt.to_confirm.end());
                keep_left_out_memory(slot, remembered, observed.observed ? &*observed.observed : nullptr);
            }
            return std::unexpected(BuildError{leg.error(), false});
        }
        take_said_notes(report);
    }
    // From here on the slot changes. A stop asked for before this point leaves it as it was; one
    // asked for later waits until the index, its stamp and its graph belong together again. A
    // second one ends the build; once the index is out it leaves what a graph step that fails
    // leaves: the new index beside the graph of an older one, which is older than the index and so
    // stale, or beside none.
    common::FinishBeforeStop finish("index 未發布——slot 未變");
    if (!finish.held()) {
        cleanup_staged(scip_dir, tag);
        return std::unexpected(BuildError{"收到終止信號——producer 已停止、暫存已清除，slot 未變", true});
    }

    if (attempt.staged.empty()) {
        cleanup_staged(scip_dir, tag);
        if (choice)
            return std::unexpected(
                BuildError{"選定的語言面均未產出索引（governed 語料為空或 producer 略過）", false});
        remove_quietly(cache::sqlite_path(slot));
        remove_quietly(engine::meta_path(slot));
        remove_quietly(fndefs::fndefs_path(slot));
        remove_quietly(identity::cache_path_for_slot(slot));
        remove_quietly(identity::binary_cache_path(identity::cache_path_for_slot(slot)));
        remove_quietly(slot);
        remove_quietly(graph_step.db_path(root));
        remove_quietly(left_out_memory(slot));
        report.graph_rebuilt = false;
        if (!attempt.left_out.empty())
            keep_left_out_memory(slot, attempt.left_out, observed.observed ? &*observed.observed : nullptr);
        if (attempt.js_ts_left_out == 0 && attempt.python_left_out == 0) {
            report.face = "empty(profile-excluded)";
            report.notes.push_back("governed 語料全數被 profile 排除——收斂為空（index 與 graph 已移除）");
        } else {
            report.face = "empty(left-out)";
            std::string which;
            if (attempt.js_ts_left_out > 0)
                which = fmt::format("JavaScript/TypeScript 檔全數被略過（{} 檔：檔名非 UTF-8 或 producer 無法索引）",
                                    attempt.js_ts_left_out);
            if (attempt.python_left_out > 0)
                which += fmt::format("{}Python 檔全數被略過（{} 檔：producer 無法索引）", which.empty() ? "" : "、",
                                     attempt.python_left_out);
            report.notes.push_back(
                fmt::format("{}、無其他 governed 語料——收斂為空（index 與 graph 已移除）", which));
        }
        take_said_notes(report);
        remove_quietly(churn_marker(slot));
        return report;
    }

    auto published = merge_and_publish(attempt.staged, slot, tag);
    if (!published) {
        cleanup_staged(scip_dir, tag);
        return std::unexpected(published.error());
    }
    finish.now_leaves(graph_existed
                          ? "index 已發布、graph 未重建——留下的舊 graph.db 早於 index，標為過期（freshness：torn-plane），"
                            "下次 build 或 heal 重建"
                          : "index 已發布、graph 未建——graph.db 缺，下次 build 或 graph_db build 補建");
    observed.index = &*published;
    observed.left_out = attempt.left_out;
    observed.not_indexed = attempt.not_indexed;
    // The stamp remembers from here on.
    remove_quietly(left_out_memory(slot));
    cleanup_staged(scip_dir, tag);
    report.face = face_label(attempt.staged);

    remove_quietly(cache::sqlite_path(slot));
    remove_quietly(fndefs::fndefs_path(slot));
    if (slot_existed) report.notes.push_back("覆蓋既有 index.scip（slot 單檔——先前面目已取代）");

    // Without any version line the stamp chooses its own producer text.
    std::optional<std::string> producer_text;
    if (!report.producers.empty()) producer_text = fmt::format("{}", fmt::join(report.producers, "; "));
    auto stamped = engine::stamp_meta_core(root.native(), slot, roots, producer_text,
                                           std::string(choice ? "explicit" : "auto"), observed);
    // Without a readable HEAD (no git repository, or no commit yet) a later --stamp-meta fails the
    // same way: the way out is a commit and another build.
    if (!stamped && stamped.error().kind == engine::StampError::Head)
        report.notes.push_back(fmt::format(
            "stamp-meta 失敗（{}）——{} 沒有可讀的 git HEAD：在 git 倉庫內提交後重跑 tessary build --repo {}",
            stamped.error().display(), path_text(root), path_text(root)));
    else if (!stamped)
        report.notes.push_back(fmt::format("stamp-meta 失敗（{}）——手動補：tessary scip_refs --repo {} --stamp-meta",
                                           stamped.error().display(), path_text(root)));
    if (auto meta = engine::load_meta(slot).meta; meta && meta->is_object()) {
        auto it = meta->find("source_identity");
        if (it != meta->end() && it->is_string()) report.source_identity = it->get<std::string>();
    }

    if (choice) {
        std::vector<std::string_view> skipped;
        for (ProducerFamily family : detected)
            if (family != *choice) skipped.push_back(family.name());
        if (!skipped.empty()) report.notes.push_back(fmt::format("未索引：{}（--producer 切換）", fmt::join(skipped, "、")));
    }
    report.notes.push_back("全量重產：producer 每次重建（冪等）");

    auto graph = graph_step.rebuild(root, slot, *published, calls);
    if (!graph) return std::unexpected(BuildError{graph.error(), true});
    if (graph->built) {
        report.nodes = graph->nodes;
        report.edges = graph->edges;
        report.indexes_created = graph->indexes_created;
        report.indexes_skipped = graph->indexes_skipped;
        report.graph_rebuilt = graph_existed;
        report.notes.insert(report.notes.end(), graph->notes.begin(), graph->notes.end());
    }
    // A file whose parse did not fit in memory cost its own completion and call sites, not the build.
    if (const auto starved = common::take_starved_files(); !starved.empty()) {
        report.notes.push_back(fmt::format(
            "[WARN] {} 個檔案剖析時記憶體不足——略過其補全與 call site（文檔保留 producer 原樣、refs 全標 REFERENCES，例：{}）",
            starved.size(), common::first_three_names(starved)));
    }
    take_said_notes(report);

    remove_quietly(churn_marker(slot));
    return report;
}

std::vector<fs::path> producer_roots() {
    std::vector<fs::path> out;
    if (const char* path = std::getenv("PATH")) out = common::split_search_path(path);
    if (const char* home = std::getenv("HOME")) {
        out.push_back(fs::path(home) / ".local/bin");
        out.push_back(fs::path(home) / ".cargo/bin");
    }
    return out;
}

std::expected<void, std::string> concat_scip(const fs::path& base, const fs::path& overlay) {
    auto a = common::read_file(base);
    if (!a) return std::unexpected(fmt::format("讀 {} 失敗：{}", path_text(base), a.error()));
    auto b = common::read_file(overlay);
    if (!b) return std::unexpected(fmt::format("讀 {} 失敗：{}", path_text(overlay), b.error()));
    // A name private to this call: two concatenations beside one base never share a temporary.
    const fs::path tmp = common::unique_sibling(base, "merge-tmp.scip");
    const common::RemoveOnStop on_stop(tmp);
    if (auto w = write_bytes(tmp, *a + *b); !w) {
        remove_quietly(tmp);
        return std::unexpected(fmt::format("寫 {} 失敗：{}", path_text(tmp), w.error()));
    }
    if (auto r = common::publish_rename(tmp, base); !r) {
        remove_quietly(tmp);
        return std::unexpected(
            fmt::format("rename {} → {} 失敗：{}", path_text(tmp), path_text(base), r.error()));
    }
    return {};
}

fs::path churn_marker(const fs::path& slot) { return slot.parent_path() / ".heal-churn"; }

std::vector<std::string> producer_drift_notes(std::string_view repo, const fs::path& slot,
                                              const std::vector<fs::path>& roots) {
    std::vector<std::string> lines;
    auto meta = engine::load_meta(slot).meta;
    if (!meta || !meta->is_object()) return lines;
    auto it = meta->find("producer");
    if (it == meta->end() || !it->is_string()) return lines;
    const std::string producer = it->get<std::string>();
    if (producer.empty() || producer == "<unresolved>") return lines;

    std::vector<std::string_view> pieces;
    for (std::string_view rest(producer);;) {
        auto sep = rest.find("; ");
        pieces.push_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 2);
    }
    auto recorded = [&](std::string_view prefix) -> std::optional<std::string_view> {
        for (auto piece : pieces)
            if (piece.starts_with(prefix)) return piece.substr(prefix.size());
        return std::nullopt;
    };
    if (auto rec = recorded("pyloom-index ")) {
        auto installed = common::producer_version("pyloom-index",
                                                  common::system_tool_dirs(engine::resolve_repo(repo), roots));
        if (installed && *installed != *rec)
            lines.push_back(fmt::format(
                "[WARN] producer 版本錯配（stamp pyloom-index {} ≠ 現裝 {}）——升級：uv tool install -U pyloom\n",
                common::terminal_safe(*rec), common::terminal_safe(*installed)));
    }
    if (auto rec = recorded("scip-typescript ")) {
        const fs::path root = engine::resolve_repo(repo);
        std::optional<std::string> installed;
        if (auto found = common::resolve_bin("scip-typescript", ts_producer::node_tool_roots(root, roots), ""))
            installed = version_memo::version_line(*found, root).get().line;
        if (installed && *installed != *rec)
            lines.push_back(fmt::format("[WARN] producer 版本錯配（stamp scip-typescript {} ≠ 現裝 {}）——升級：{}\n",
                                        common::terminal_safe(*rec), common::terminal_safe(*installed),
                                        ts_producer::kInstallPlace));
    }
    return lines;
}

}  // namespace tessary::build
