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

std::chrono::milliseconds since(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

// "找尋 producer 無法索引的檔案未果（…）…": why a search or a check did not settle.
std::string why_text(std::string_view stop, std::size_t reruns, std::chrono::milliseconds elapsed,
                     const std::set<std::string>& found) {
    return fmt::format("找尋 producer 無法索引的檔案未果（{}）：已重跑 {} 次、{:.1f} 秒；找到 {} 個{}{}", stop, reruns,
                       seconds(elapsed), found.size(), found.empty() ? "" : "：",
                       found.empty() ? std::string() : common::first_three_names(found));
}

// Counts the runs against a bound that grows with what is found, in runs and in time.
class Budget {
public:
    explicit Budget(const Bound& bound) : bound_(bound), start_(Clock::now()) {}

    // One run, unless the bound or a stop forbids it (nothing, and `stop()` says why).
    template <typename F>
    std::optional<Trial> spend(std::size_t found, F&& f) {
        if (!may_rerun(found)) return std::nullopt;
        ++reruns_;
        const auto started = Clock::now();
        Trial t = f();
        longest_ = std::max(longest_, since(started));
        if (t.kind == Trial::Ended) stop_ = t.message;
        return t;
    }
    void stop_with(std::string why) { stop_ = std::move(why); }
    const std::optional<std::string>& stop() const { return stop_; }
    std::size_t reruns() const { return reruns_; }
    std::chrono::milliseconds elapsed() const { return since(start_); }

private:
    bool may_rerun(std::size_t found) {
        if (stop_) return false;
        if (common::termination_signal() != 0) {
            stop_ = "收到終止信號";
            return false;
        }
        // The bound grows with what is found, and counts time in runs of the corpus's size: a
        // run that a killing file cut short says little of what a whole run costs.
        const std::size_t allowed = bound_.reruns + bound_.per_culprit * found;
        if (reruns_ >= allowed) {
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

    Bound bound_;
    Clock::time_point start_;
    std::size_t reruns_ = 0;
    std::chrono::milliseconds longest_{0};
    std::optional<std::string> stop_;
};

// Why a leg whose every file failed by itself is not emptied on this build's word.
std::string unconfirmed_text(const std::set<std::string>& left_out, const std::set<std::string>& new_here) {
    return fmt::format(
        "此腿全部 {} 個檔案單獨執行 producer 皆失敗（例：{}），其中 {} 個非前次 build 所略過——略過它們此腿即無檔可索引："
        "本次 build 失敗、slot 保留原樣；內容未變時下次 build 單獨再試，仍失敗才略過",
        left_out.size(), common::first_three_names(left_out), new_here.size());
}

class Search {
public:
    Search(const std::vector<std::string>& prefixes, const RunPart& run, const RunProbe& probe, const RunAlone& alone,
           const Bound& bound)
        : prefixes_(prefixes), run_(run), probe_(probe), alone_(alone), budget_(bound) {}

    Found run(const std::set<std::string>& corpus, std::string_view first_failure) {
        corpus_ = &corpus;
        search(first_failure);
        found_.reruns = budget_.reruns();
        found_.elapsed = budget_.elapsed();
        if (!found_.passed)
            found_.why = why_text(budget_.stop().value_or("未知原因"), found_.reruns, found_.elapsed, found_.culprits);
        return std::move(found_);
    }

private:
    // Tries in one search are few: a failure that names good files must not spend the bound.
    static constexpr std::size_t kNamedTries = 2;

    enum class Judged { Culprit, NotToBlame, Stopped };

    void search(std::string_view first_failure) {
        // No file is to blame for what the producer does without any of them.
        auto p = budget_.spend(0, [&] { return probe_(); });
        if (!p) return;
        if (p->kind != Trial::Passed) {
            found_.probe_failed = true;
            if (p->kind == Trial::Failed)
                budget_.stop_with(fmt::format("略過全部 {} 個檔案，producer 仍失敗——失敗非任何檔案所致", corpus_->size()));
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
                // The run without it passed and is the leg's output, unless the file is not to
                // blame and the run with it passes again.
                const Judged judged = judge(named);
                if (judged == Judged::Stopped) return;
                if (judged == Judged::Culprit) {
                    found_.culprits.insert(named);
                } else if (!passes_again(with(rest.size()))) {
                    return;
                }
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
            // A failure of a run proves nothing of a file that a run by itself passes: a producer
            // that fails now and then must fail every one of them to blame it.
            const Judged judged = judge(rest[hi - 1]);
            if (judged == Judged::Stopped) return;
            const bool culprit = judged == Judged::Culprit;
            if (culprit) found_.culprits.insert(rest[hi - 1]);
            else if (!passes_again(with(hi))) return;
            for (std::size_t i = 0; i + (culprit ? 1 : 0) < hi; ++i) good.insert(rest[i]);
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

    // Whether `file` fails by itself, every time it is tried.
    Judged judge(const std::string& file) {
        for (std::size_t i = 0; i < kAloneFailures; ++i) {
            auto t = budget_.spend(found_.culprits.size(), [&] { return alone_({file}); });
            if (!t || t->kind == Trial::Ended) return Judged::Stopped;
            if (t->kind == Trial::Passed) return Judged::NotToBlame;
        }
        return Judged::Culprit;
    }

    // The run that failed with a file that passes by itself, once more: when it fails again, the
    // producer fails over the corpus though no file fails by itself, and the search ends.
    bool passes_again(const std::set<std::string>& kept) {
        auto t = rerun(kept);
        if (!t) return false;
        if (t->kind == Trial::Passed) return true;
        budget_.stop_with("producer 在整個語料上失敗，但無任何檔案單獨失敗——失敗非任何檔案所致");
        return false;
    }

    // One rerun of the producer over `kept` of the corpus, unless the bound forbids it (nothing).
    std::optional<Trial> rerun(const std::set<std::string>& kept) {
        // Without any file of the corpus the run is the probe's, which passed.
        if (kept.empty()) return Trial{Trial::Passed, {}};
        std::set<std::string> left_out;
        for (const auto& p : *corpus_)
            if (!kept.contains(p)) left_out.insert(p);
        return budget_.spend(found_.culprits.size(), [&] { return run_(kept, left_out); });
    }

    const std::vector<std::string>& prefixes_;
    const RunPart& run_;
    const RunProbe& probe_;
    const RunAlone& alone_;
    Budget budget_;
    const std::set<std::string>* corpus_ = nullptr;
    Found found_;
};

}  // namespace

Bound bound_for(std::size_t corpus_size, std::chrono::milliseconds first_run) {
    const std::size_t halvings = static_cast<std::size_t>(std::bit_width(corpus_size));
    return Bound{2 * halvings + 6, halvings + 2 + kAloneFailures - 1, std::max(first_run, std::chrono::milliseconds(5000))};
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
                    const RunAlone& alone, const Bound& bound) {
    Search search(prefixes, run, probe, alone, bound);
    return search.run(corpus, first_failure);
}

std::expected<std::filesystem::path, Trial> write_probe_file(const std::filesystem::path& dir, std::string_view name,
                                                             std::string_view source) {
    // The staging folder lies in the repository's own data folder: made through descriptors that
    // follow no link, as every folder the build owns there.
    if (auto made = common::make_owned_dirs(dir); !made)
        return std::unexpected(Trial{Trial::Ended, fmt::format("建立 {} 失敗：{}", common::path_text(dir), made.error())});
    // A tree that stands for the repository may hold a file of that name: the probe takes another.
    const auto dot = name.rfind('.');
    const std::string_view stem = name.substr(0, dot), ext = dot == std::string_view::npos ? "" : name.substr(dot);
    std::filesystem::path file = dir / std::string(name);
    std::error_code ec;
    for (int i = 1; std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found; ++i)
        file = dir / fmt::format("{}_{}{}", stem, i, ext);
    if (auto w = build::write_bytes(file, source); !w)
        return std::unexpected(Trial{Trial::Ended, fmt::format("寫入 {} 失敗：{}", common::path_text(file), w.error())});
    return file;
}

namespace {

// What a check of listed files came to.
struct Listed {
    std::set<std::string> still_failing;
    std::size_t reruns = 0;
    std::chrono::milliseconds elapsed{0};
    std::string ended;  // why it did not settle: the leg fails with this
    std::string probe_failure;  // the probe's own failure, when that is why
};

// The listed files by themselves, all in one run, a run that fails split in halves. A failing run
// keeps a file out only once the producer is known to work on something: the run over the rest of
// the corpus shows that afterwards, and where there is no rest the probe does, before the first
// split.
class ListCheck {
public:
    ListCheck(const RunAlone& alone, const RunProbe* probe, const Bound& bound)
        : alone_(alone), probe_(probe), budget_(bound) {}

    Listed check(const std::set<std::string>& listed) {
        Listed out;
        std::vector<std::string> files(listed.begin(), listed.end());
        settle(files, 0, files.size(), out);
        out.reruns = budget_.reruns();
        out.elapsed = budget_.elapsed();
        if (budget_.stop()) out.ended = why_text(*budget_.stop(), out.reruns, out.elapsed, out.still_failing);
        return out;
    }

private:
    void settle(const std::vector<std::string>& files, std::size_t from, std::size_t to, Listed& out) {
        if (from >= to || budget_.stop()) return;
        const std::set<std::string> part(files.begin() + static_cast<std::ptrdiff_t>(from),
                                         files.begin() + static_cast<std::ptrdiff_t>(to));
        auto t = budget_.spend(out.still_failing.size(), [&] { return alone_(part); });
        if (!t || t->kind == Trial::Ended) return;
        if (t->kind == Trial::Passed) return;
        if (probe_ != nullptr) {
            const RunProbe& probe = *probe_;
            probe_ = nullptr;
            auto p = budget_.spend(out.still_failing.size(), [&] { return probe(); });
            if (!p || p->kind == Trial::Ended) return;
            if (p->kind == Trial::Failed) {
                out.probe_failure = p->message;
                budget_.stop_with(fmt::format("略過全部 {} 個檔案，producer 仍失敗——失敗非任何檔案所致", files.size()));
                return;
            }
        }
        if (to - from == 1) {
            out.still_failing.insert(files[from]);
            return;
        }
        const std::size_t mid = from + (to - from) / 2;
        settle(files, from, mid, out);
        settle(files, mid, to, out);
    }

    const RunAlone& alone_;
    const RunProbe* probe_;
    Budget budget_;
};

}  // namespace

Verdict settle(const std::set<std::string>& corpus, const std::set<std::string>& listed_in, const Runs& runs) {
    Verdict v;
    std::set<std::string> listed, searched;
    for (const auto& rel : corpus) (listed_in.contains(rel) ? listed : searched).insert(rel);
    std::size_t ran = 0;
    auto finish = [&] {
        // The first of the runs is the leg's own; every other one is what the list and the search cost.
        v.reruns = ran == 0 ? 0 : ran - 1;
    };
    if (!listed.empty()) {
        // The listed files by themselves first: one that fails so stays out, and the others go
        // back into the corpus, so a remembered killer costs a small run, not the corpus again.
        ListCheck check(runs.alone, searched.empty() ? &runs.probe : nullptr,
                        bound_for(listed.size(), std::chrono::milliseconds(0)));
        Listed checked = check.check(listed);
        ran += checked.reruns;
        v.elapsed += checked.elapsed;
        if (!checked.ended.empty()) {
            v.failure = checked.probe_failure.empty() ? std::move(checked.ended)
                                                      : checked.probe_failure + "\n" + checked.ended;
            finish();
            return v;
        }
        v.listed_kept = checked.still_failing.size();
        v.left_out = std::move(checked.still_failing);
        for (const auto& rel : listed)
            if (!v.left_out.contains(rel)) searched.insert(rel);
        if (searched.empty()) {
            // Every listed file failed by itself and the probe passed: nothing is left to run.
            v.passed = true;
            v.everything_left_out = true;
            finish();
            return v;
        }
    }
    // Without a file to run, the probe stands for the first run: the producer must work for a
    // file to be kept out on its failure.
    const auto started = Clock::now();
    Trial first = searched.empty() ? runs.probe() : runs.first(searched);
    ++ran;
    const auto first_run = since(started);
    if (first.kind == Trial::Ended) {
        v.failure = std::move(first.message);
        finish();
        return v;
    }
    std::set<std::string> good = searched;
    if (first.kind == Trial::Failed) {
        if (searched.empty()) {
            v.failure = first.message + "\n" +
                        why_text(fmt::format("略過全部 {} 個檔案，producer 仍失敗——失敗非任何檔案所致", corpus.size()), 0,
                                 first_run, {});
            finish();
            return v;
        }
        const std::set<std::string> still_failing = v.left_out;
        const RunPart part = [&](const std::set<std::string>& index, const std::set<std::string>& left_out) {
            std::set<std::string> out = left_out;
            out.insert(still_failing.begin(), still_failing.end());
            return runs.part(index, out);
        };
        const Found found = find_culprits(searched, first.message, runs.prefixes, part, runs.probe, runs.alone,
                                          bound_for(searched.size(), first_run));
        ran += found.reruns;
        v.elapsed += found.elapsed;
        if (!found.passed) {
            v.failure = first.message + "\n" + found.why;
            finish();
            return v;
        }
        v.left_out.insert(found.culprits.begin(), found.culprits.end());
        for (const auto& rel : found.culprits) good.erase(rel);
    }
    v.everything_left_out = good.empty();
    finish();
    // A leg emptied on this build's word alone could be a producer that failed a few runs in a
    // row: the slot the build before published is kept, and the next build, trying these files
    // again by themselves, decides.
    std::set<std::string> new_here;
    if (v.everything_left_out)
        for (const auto& rel : v.left_out)
            if (!listed.contains(rel)) new_here.insert(rel);
    if (!new_here.empty()) {
        v.failure = first.message + "\n" + unconfirmed_text(v.left_out, new_here);
        v.to_confirm = v.left_out;
        return v;
    }
    v.passed = true;
    return v;
}

std::string left_out_note(std::string_view leg, const Verdict& verdict) {
    const auto& culprits = verdict.left_out;
    const std::size_t carried = verdict.listed_kept;
    const std::string how = carried == 0 ? std::string("producer 含它即失敗、略過它即通過")
                            : carried == culprits.size()
                                ? std::string("前次 build 已找出、內容未變，producer 仍在它上失敗")
                                : fmt::format("其中 {} 個前次 build 已找出、內容未變，producer 仍在它上失敗", carried);
    return fmt::format("[WARN] {} 腿略過 {} 個 producer 無法索引的檔案（{}——未入索引，例：{}；找尋重跑 {} 次、{:.1f} 秒）",
                       leg, culprits.size(), how, common::first_three_names(culprits), verdict.reruns,
                       seconds(verdict.elapsed));
}

}  // namespace tessary::culprits
