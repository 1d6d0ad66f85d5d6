#include "index/culprits.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "core/common.h"
#include "core/repo_fs.h"
#include "core/termination.h"
#include "index/build_io.h"

namespace tessary::culprits {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

class Search {
public:
    Search(const std::vector<std::string>& prefixes, const RunPart& run, const RunProbe& probe, const Bound& bound)
        : prefixes_(prefixes), run_(run), probe_(probe), bound_(bound), start_(Clock::now()) {}

    Found run(const std::set<std::string>& corpus, std::string_view first_failure) {
        corpus_ = &corpus;
        search(first_failure);
        found_.elapsed = elapsed();
        if (!found_.passed)
            found_.why = fmt::format("找尋 producer 無法索引的檔案未果（{}）：已重跑 {} 次、{:.1f} 秒；找到 {} 個{}{}",
                                     stop_.value_or("未知原因"), found_.reruns, seconds(found_.elapsed),
                                     found_.culprits.size(), found_.culprits.empty() ? "" : "：",
                                     found_.culprits.empty() ? std::string() : common::first_three_names(found_.culprits));
        return std::move(found_);
    }

private:
    // Tries in one search are few: a failure that names good files must not spend the bound.
    static constexpr std::size_t kNamedTries = 2;

    void search(std::string_view first_failure) {
        // No file is to blame for what the producer does without any of them.
        auto p = timed([&] { return probe_(); });
        if (!p) return;
        if (p->kind != Trial::Passed) {
            found_.probe_failed = true;
            if (p->kind == Trial::Failed)
                stop_ = fmt::format("略過全部 {} 個檔案，producer 仍失敗——失敗非任何檔案所致", corpus_->size());
            return;
        }
        // `good` were in the last run that passed (the probe while it is empty); the run over
        // `good` and `rest` failed with `failure`.
        std::set<std::string> good;
        std::vector<std::string> rest(corpus_->begin(), corpus_->end());
        std::string failure(first_failure);
        std::size_t named_left = kNamedTries;
        auto with = [&](std::size_t count, const std::string* without = nullptr) {
            std::set<std::string> kept = good;
            for (std::size_t i = 0; i < count; ++i)
                if (without == nullptr || rest[i] != *without) kept.insert(rest[i]);
            return kept;
        };
        for (;;) {
            // A file the failure names is tried by leaving it out.
            const std::set<std::string> rest_set(rest.begin(), rest.end());
            for (const auto& named : named_paths(failure, prefixes_, rest_set)) {
                if (named_left == 0) break;
                --named_left;
                auto t = rerun(with(rest.size(), &named));
                if (!t) return;
                if (t->kind != Trial::Passed) continue;
                // The run without it passed and is the leg's output; the failure with it must
                // repeat before the file is left out.
                auto again = rerun(with(rest.size()));
                if (!again) return;
                if (again->kind == Trial::Failed) found_.culprits.insert(named);
                // Either way the last run that passed holds every other file: the search is done.
                found_.passed = true;
                found_.everything_left_out = found_.culprits.size() == corpus_->size();
                return;
            }
            // The first file whose addition fails: runs over ever longer starts of `rest`.
            std::size_t lo = 0, hi = rest.size();
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                auto t = rerun(with(mid));
                if (!t) return;
                if (t->kind == Trial::Failed) {
                    hi = mid;
                    failure = t->message;
                } else {
                    lo = mid;
                }
            }
            // Its failure must repeat: a producer that fails now and then leaves no file out.
            auto again = rerun(with(hi));
            if (!again) return;
            const bool repeated = again->kind == Trial::Failed;
            if (repeated) found_.culprits.insert(rest[hi - 1]);
            for (std::size_t i = 0; i + (repeated ? 1 : 0) < hi; ++i) good.insert(rest[i]);
            rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(hi));
            if (rest.empty()) {
                // The last run that passed was over `good`: the corpus without the culprits.
                found_.passed = true;
                found_.everything_left_out = good.empty();
                return;
            }
            auto t = rerun(with(rest.size()));
            if (!t) return;
            if (t->kind == Trial::Passed) {
                found_.passed = true;
                return;
            }
            failure = t->message;
        }
    }

    // One rerun of the producer over `kept` of the corpus, unless the bound forbids it (nothing).
    std::optional<Trial> rerun(const std::set<std::string>& kept) {
        // Without any file of the corpus the run is the probe's, which passed.
        if (kept.empty()) return Trial{Trial::Passed, {}};
        std::set<std::string> left_out;
        for (const auto& p : *corpus_)
            if (!kept.contains(p)) left_out.insert(p);
        return timed([&] { return run_(kept, left_out); });
    }

    template <typename F>
    std::optional<Trial> timed(F&& f) {
        if (!may_rerun()) return std::nullopt;
        ++found_.reruns;
        const auto started = Clock::now();
        Trial t = f();
        longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        if (t.kind == Trial::Ended) stop_ = t.message;
        return t;
    }

    bool may_rerun() {
        if (stop_) return false;
        if (common::termination_signal() != 0) {
            stop_ = "收到終止信號";
            return false;
        }
        // The bound grows with what is found, and counts time in runs of the corpus's size: a
        // run that a killing file cut short says little of what a whole run costs.
        const std::size_t allowed = bound_.reruns + bound_.per_culprit * found_.culprits.size();
        if (found_.reruns >= allowed) {
            stop_ = fmt::format("重跑次數達上限 {} 次", allowed);
            return false;
        }
        const auto limit = std::max(bound_.unit, longest_) * static_cast<long>(allowed);
        if (elapsed() >= limit) {
            stop_ = fmt::format("時間達上限 {:.1f} 秒", seconds(limit));
            return false;
        }
        return true;
    }

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    }

    const std::vector<std::string>& prefixes_;
    const RunPart& run_;
    const RunProbe& probe_;
    Bound bound_;
    Clock::time_point start_;
    const std::set<std::string>* corpus_ = nullptr;
    std::chrono::milliseconds longest_{0};
    Found found_;
    std::optional<std::string> stop_;
};

}  // namespace

Bound bound_for(std::size_t corpus_size, std::chrono::milliseconds first_run) {
    const std::size_t halvings = static_cast<std::size_t>(std::bit_width(corpus_size));
    return Bound{2 * halvings + 6, halvings + 2, std::max(first_run, std::chrono::milliseconds(5000))};
}

std::vector<std::string> named_paths(std::string_view message, const std::vector<std::string>& prefixes,
                                     const std::set<std::string>& corpus) {
    std::vector<std::string> out;
    for (const auto& prefix : prefixes) {
        if (prefix.empty()) continue;
        for (std::size_t at = message.find(prefix); at != std::string_view::npos;
             at = message.find(prefix, at + 1)) {
            const std::size_t from = at + prefix.size();
            std::size_t to = from;
            // Where the producers end a path they quote: a quote, a blank, a line end, the ":"
            // of a line number or the parenthesis of a stack frame.
            while (to < message.size() && std::string_view("'\"` \t\r\n:()[],").find(message[to]) == std::string_view::npos)
                ++to;
            std::string rel(message.substr(from, to - from));
            if (corpus.contains(rel) && std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
        }
    }
    return out;
}

Found find_culprits(const std::set<std::string>& corpus, std::string_view first_failure,
                    const std::vector<std::string>& prefixes, const RunPart& run, const RunProbe& probe,
                    const Bound& bound) {
    Search search(prefixes, run, probe, bound);
    return search.run(corpus, first_failure);
}

std::expected<std::filesystem::path, Trial> write_probe_file(const std::filesystem::path& dir, std::string_view name,
                                                             std::string_view source) {
    // The staging folder lies in the repository's own data folder: made through descriptors that
    // follow no link, as every folder the build owns there.
    if (auto made = common::make_owned_dirs(dir); !made)
        return std::unexpected(Trial{Trial::Ended, fmt::format("建立 {} 失敗：{}", common::path_text(dir), made.error())});
    const std::filesystem::path file = dir / name;
    if (auto w = build::write_bytes(file, source); !w)
        return std::unexpected(Trial{Trial::Ended, fmt::format("寫入 {} 失敗：{}", common::path_text(file), w.error())});
    return file;
}

Carried check_carried(const std::set<std::string>& earlier,
                      const std::function<Trial(const std::string& file)>& run_alone) {
    Carried out;
    const auto started = Clock::now();
    for (const auto& file : earlier) {
        if (common::termination_signal() != 0) {
            out.ended = "收到終止信號";
            break;
        }
        ++out.reruns;
        Trial t = run_alone(file);
        if (t.kind == Trial::Ended) {
            out.ended = std::move(t.message);
            break;
        }
        if (t.kind == Trial::Failed) out.still_failing.insert(file);
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return out;
}

std::string left_out_note(std::string_view leg, const std::set<std::string>& culprits, std::size_t carried,
                          std::size_t reruns, std::chrono::milliseconds elapsed) {
    const std::string how = carried == 0 ? std::string("producer 含它即失敗、略過它即通過")
                            : carried == culprits.size()
                                ? std::string("前次 build 已找出、內容未變，producer 仍在它上失敗")
                                : fmt::format("其中 {} 個前次 build 已找出、內容未變，producer 仍在它上失敗", carried);
    return fmt::format("[WARN] {} 腿略過 {} 個 producer 無法索引的檔案（{}——未入索引，例：{}；找尋重跑 {} 次、{:.1f} 秒）",
                       leg, culprits.size(), how, common::first_three_names(culprits), reruns, seconds(elapsed));
}

}  // namespace tessary::culprits
