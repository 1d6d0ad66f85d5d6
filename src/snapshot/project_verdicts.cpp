// The projection's answers: graft surface, reverse chain, claim verdicts and the graph-revision
// check, as text or JSON.

#include <fmt/format.h>

#include "core/common.h"
#include "core/common_json.h"
#include "index/engine/engine_stamp.h"
#include "snapshot/project.h"

namespace tessary::project {

namespace {

namespace fs = std::filesystem;
using common::Json;

std::size_t site_count(const callers::CallersResult& r) { return site_map(r).size(); }

Json missing_record(std::string_view name, std::string_view module) {
    common::HeldJson j = Json::object();
    j["symbol"] = std::string(name);
    j["module"] = std::string(module);
    j["verdict"] = "MISSING";
    return j;
}

Json note_json(const std::optional<std::string>& note) { return note ? Json(*note) : Json(nullptr); }

}  // namespace

std::optional<callers::CallersResult> callers_of(const QueryFace& face, std::string_view name, std::string_view module) {
    const auto defs = engine::find_defs(face.index, engine::Query::parse(name));
    const std::string needle = fmt::format("`{}`/", module);
    engine::SymbolSet kept;
    for (const auto& [symbol, locations] : defs)
        if (symbol.find(needle) != std::string::npos) kept.insert(symbol);
    if (kept.empty()) return std::nullopt;
    const auto rows = engine::refs_rows(face.index, kept);
    return callers::attribute(rows, face.spans);
}

SiteMap site_map(const callers::CallersResult& result) {
    SiteMap map;
    for (const auto& caller : result.callers)
        for (const auto& site : caller.sites) map[site] = caller.symbol;
    for (const auto& site : result.item_level) map[site] = std::string();
    return map;
}

std::string note_suffix(const std::optional<std::string>& note) {
    return note ? fmt::format("（note: {}）", *note) : std::string();
}

std::string evaluate(const QueryFace& real, const QueryFace& projected, const Report& report, const fs::path& slot,
                     const fs::path& real_index, bool json) {
    std::string graft_text, reverse_text, claims_text;
    // Held: a tree that goes away while memory has run out must not need memory to go.
    common::HeldJson graft = Json::array(), reverse = Json::array(), claims = Json::array();

    for (const auto& t : report.touched) {
        const auto p = callers_of(projected, t.name, t.module);
        if (!p) {
            graft_text += fmt::format("[projected][MISSING] {}/{} — 不在投影 index（touched 目標無 DEF）\n", t.module, t.name);
            graft.push_back(missing_record(t.name, t.module));
            continue;
        }
        const auto r = callers_of(real, t.name, t.module);
        const SiteMap projected_sites = site_map(*p);
        const SiteMap real_sites = r ? site_map(*r) : SiteMap{};
        std::string lines;
        std::size_t only = 0;
        for (const auto& [site, caller] : projected_sites) {
            if (real_sites.contains(site)) continue;
            ++only;
            if (caller.empty())
                lines += fmt::format("  + {}:{} ← item-level\n", site.first, site.second);
            else
                lines += fmt::format("  + {}:{} ← {}\n", site.first, site.second, engine::tail(caller));
        }
        graft_text += fmt::format("[projected] {}: real {} sites → projected {} sites（+{} 投影）\n", t.name,
                                  real_sites.size(), projected_sites.size(), only);
        graft_text += lines;
        common::HeldJson j = Json::object();
        j["symbol"] = t.name;
        j["real_sites"] = real_sites.size();
        j["projected_sites"] = projected_sites.size();
        j["projected_only"] = only;
        graft.push_back(std::move(j));
    }

    reverse_text = "[projected] 新符號反向鏈（planned symbols 的投影 callers）：\n";
    for (const auto& s : report.symbols) {
        const auto p = callers_of(projected, s.name, s.module);
        if (!p) {
            reverse_text += fmt::format("[projected][MISSING] {}/{} — 投影 index 無 DEF\n", s.module, s.name);
            reverse.push_back(missing_record(s.name, s.module));
            continue;
        }
        const std::size_t sites = site_count(*p);
        reverse_text += fmt::format("[projected] {}: {} callers（{} sites）\n", s.name, p->callers.size(), sites);
        common::HeldJson j = Json::object();
        j["symbol"] = s.name;
        j["callers"] = p->callers.size();
        j["sites"] = sites;
        reverse.push_back(std::move(j));
    }

    for (const auto& c : report.claims) {
        const auto p = callers_of(projected, c.to_name, c.to_module);
        common::HeldJson j = Json::object();
        j["claim"] = c.to_name;
        if (!p) {
            claims_text += fmt::format("[projected][MISSING] {} — 不在投影 index（宣稱的符號不存在）{}\n", c.to_name,
                                       note_suffix(c.note));
            j["verdict"] = "MISSING";
            j["note"] = note_json(c.note);
        } else {
            std::size_t planned = 0;
            for (const auto& [site, caller] : site_map(*p))
                if (report.overlay_files.contains(site.first)) ++planned;
            if (planned > 0) {
                claims_text += fmt::format("[projected][WIRED] {} — 已接線（{} 個計畫檔 site）\n", c.to_name, planned);
                j["verdict"] = "WIRED";
                j["sites"] = planned;
            } else {
                claims_text += fmt::format("[projected][HOLE] {} — 有 DEF 但計畫檔零呼叫邊（整合宣稱未接線）{}\n",
                                           c.to_name, note_suffix(c.note));
                j["verdict"] = "HOLE";
                j["note"] = note_json(c.note);
            }
        }
        claims.push_back(std::move(j));
    }

    if (json) {
        common::HeldJson out = Json::object();
        out["projected"] = true;
        out["hypothetical_edges"] = report.minted_edges;
        common::put_json(out, "graft", graft);
        common::put_json(out, "reverse", reverse);
        common::put_json(out, "claims", claims);
        out["graph_rev"] = report.graph_rev;
        out["slot"] = common::path_text(slot);
        return common::to_json_indent1(out) + "\n";
    }

    std::string warning;
    const std::string stamped = engine::stamped_head(real_index);
    if (report.graph_rev != "unstamped" && report.graph_rev != stamped) {
        warning = stamped.empty()
                      ? fmt::format("[WARN] graph rev 對照不到：plan 宣告 {}，真實 index 無 stamped meta\n", report.graph_rev)
                      : fmt::format("[WARN] graph rev 不一致：plan 宣告 {}，index stamped {}——投影基準可能漂移\n",
                                    report.graph_rev, common::terminal_safe(stamped));
    }
    std::string out = fmt::format("[projected] graft surface（假想邊 {} 條——宣告，非證據）：\n", report.minted_edges);
    out += graft_text;
    out += reverse_text;
    if (!report.claims.empty()) {
        out += "[projected] 整合宣稱判定：\n";
        out += claims_text;
    }
    out += warning;
    out += fmt::format("slot: {}\n（重跑同 plan 冪等重建；舊 projections 請手動清除）\n", common::terminal_safe(slot.native()));
    return out;
}

}  // namespace tessary::project
