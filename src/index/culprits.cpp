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

    // One rerun of the producer over `part` of `whole`, unless the bound forbids it (nothing).
    std::optional<Trial> rerun(const std::set<std::string>& part, const std::set<std::string>& whole) {
        if (!may_rerun()) return std::nullopt;
        std::set<std::string> left_out = found_.culprits;
        for (const auto& p : whole)
            if (!part.contains(p)) left_out.insert(p);
        ++found_.reruns;
        Trial t = run_(part, left_out);
        if (t.kind == Trial::Ended) stop_ = t.message;
        return t;
    }

    // The probe, a rerun like the others as far as the bound goes.
    std::optional<Trial> probe() {
        if (!may_rerun()) return std::nullopt;
        ++found_.reruns;
        Trial t = probe_();
        if (t.kind == Trial::Ended) stop_ = t.message;
        return t;
    }

    // A culprit of `rest`, over which the producer failed with `failure`; nothing when the
    // search stops.
    std::optional<std::string> one_culprit(const std::set<std::string>& rest, std::string_view failure) {
        for (const auto& named : named_paths(failure, prefixes_, rest)) {
            auto t = rerun({named}, rest);
            if (!t) return std::nullopt;
            if (t->kind == Trial::Failed) return named;
        }
        // Halving: the failing part shrinks by half each rerun. A half that passes leaves the
        // other as the suspect without a run of its own; the last file is run alone to confirm.
        std::vector<std::string> suspects(rest.begin(), rest.end());
        bool known_to_fail = true;
        while (suspects.size() > 1) {
            const auto mid = suspects.begin() + static_cast<std::ptrdiff_t>(suspects.size() / 2);
            std::set<std::string> first(suspects.begin(), mid);
            auto t = rerun(first, rest);
            if (!t) return std::nullopt;
            if (t->kind == Trial::Failed) {
                suspects.erase(mid, suspects.end());
                known_to_fail = true;
            } else {
                suspects.erase(suspects.begin(), mid);
                known_to_fail = false;
            }
        }
        if (suspects.empty()) return std::nullopt;
        if (!known_to_fail) {
            auto t = rerun({suspects.front()}, rest);
            if (!t) return std::nullopt;
            if (t->kind != Trial::Failed) {
                stop_ = "沒有一部分單獨失敗——失敗來自語料整體（例如 producer 記憶體不足）";
                return std::nullopt;
            }
        }
        return suspects.front();
    }

    Found run(const std::set<std::string>& corpus, std::string_view first_failure) {
        std::string failure(first_failure);
        std::set<std::string> rest = corpus;
        for (;;) {
            auto culprit = one_culprit(rest, failure);
            if (!culprit) break;
            found_.culprits.insert(*culprit);
            rest.erase(*culprit);
            if (rest.empty()) {
                auto t = probe();
                if (!t) break;
                if (t->kind == Trial::Passed) {
                    found_.passed = true;
                    found_.everything_left_out = true;
                } else {
                    stop_ = "每個檔案單獨執行皆失敗，producer 跑自備的小檔也失敗——producer 無法索引任何檔案";
                }
                break;
            }
            auto t = rerun(rest, rest);
            if (!t) break;
            if (t->kind == Trial::Passed) {
                found_.passed = true;
                break;
            }
            failure = t->message;
        }
        found_.elapsed = elapsed();
        if (!found_.passed)
            found_.why = fmt::format("找尋 producer 無法索引的檔案未果（{}）：已重跑 {} 次、{:.1f} 秒；找到 {} 個{}{}",
                                     stop_.value_or("未知原因"), found_.reruns, seconds(found_.elapsed),
                                     found_.culprits.size(), found_.culprits.empty() ? "" : "：",
                                     found_.culprits.empty() ? std::string() : common::first_three_names(found_.culprits));
        return std::move(found_);
    }

private:
    bool may_rerun() {
        if (stop_) return false;
        if (common::termination_signal() != 0) {
            stop_ = "收到終止信號";
            return false;
        }
        if (found_.reruns >= bound_.reruns) {
            stop_ = fmt::format("重跑次數達上限 {} 次", bound_.reruns);
            return false;
        }
        if (elapsed() >= bound_.time) {
            stop_ = fmt::format("時間達上限 {:.1f} 秒", seconds(bound_.time));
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
    Found found_;
    std::optional<std::string> stop_;
};

}  // namespace

Bound bound_for(std::size_t corpus_size, std::chrono::milliseconds first_run) {
    const std::size_t halvings = static_cast<std::size_t>(std::bit_width(corpus_size));
    const std::size_t reruns = 2 * halvings + 6;
    const auto unit = std::max(first_run, std::chrono::milliseconds(5000));
    return Bound{reruns, unit * static_cast<long>(reruns)};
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

std::string left_out_note(std::string_view leg, const std::set<std::string>& culprits, const Found& found) {
    return fmt::format(
        "[WARN] {} 腿略過 {} 個 producer 無法索引的檔案（producer 單獨跑它即失敗——未入索引，例：{}；找尋重跑 {} 次、{:.1f} 秒）",
        leg, culprits.size(), common::first_three_names(culprits), found.reruns, seconds(found.elapsed));
}

}  // namespace tessary::culprits
