/*
 * Removes from a SCIP index the surplus definitions that TypeScript overload signatures give a
 * function. complete() first picks the .ts and .tsx documents that define a function symbol more
 * than once, then parses just those in parallel, and last rewrites their occurrence lists. scan()
 * tells signatures from bodies and records where each name begins, which is the link between
 * syntax tree and occurrences. The occurrence indices gathered at the start stay valid because a
 * document is rewritten once, after its whole drop list is known.
 */
#include "index/ts_overloads.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/keyed_hash.h"
#include "core/parallel.h"
#include "core/repo_fs.h"
#include "core/source_positions.h"
#include "core/ts_grammars.h"
#include "syntax/js_ts_calls.h"
#include "syntax/py_calls.h"
#include "index/engine/engine.h"

namespace tessary::ts_overloads {

namespace fs = std::filesystem;
using common::SourcePos;
using py_calls::is_kind;
using py_calls::kind_ids;

namespace {

constexpr std::int32_t kDefinitionRole = 0x1;

// Two tables of node kinds, declarations without a body and those with one. The ids belong to a
// single grammar, so the table must come from the language of the tree being walked.
struct Kinds {
    std::vector<bool> signature, body;
    TSFieldId name = 0;

    explicit Kinds(const TSLanguage* l) {
        signature = kind_ids(l, "function_signature");
        // Methods are folded into the same table as functions, as both kinds of overload are
        // treated alike. The loop stops at the shorter table.
        for (const char* k : {"method_signature", "abstract_method_signature"}) {
            const std::vector<bool> more = kind_ids(l, k);
            for (std::size_t i = 0; i < signature.size() && i < more.size(); ++i) signature[i] = signature[i] || more[i];
        }
        body = kind_ids(l, "function_declaration");
        for (const char* k : {"generator_function_declaration", "method_definition"}) {
            const std::vector<bool> more = kind_ids(l, k);
            for (std::size_t i = 0; i < body.size() && i < more.size(); ++i) body[i] = body[i] || more[i];
        }
        name = ts_language_field_id_for_name(l, "name", 4);
    }
};

enum class Form { Signature, Body };

// Where each declaration's name begins, and whether it has a body.
struct Scanned {
    // Keyed by line and UTF-16 column as SCIP counts them, so an occurrence's start can be looked
    // up directly.
    std::map<SourcePos, Form> forms;
};

// Only TypeScript declares overload signatures.
const TSLanguage* language_for(std::string_view path) {
    const TSLanguage* language = js_ts_calls::language_of_path(path);
    return language == tree_sitter_typescript() || language == tree_sitter_tsx() ? language : nullptr;
}

std::optional<Scanned> scan(const fs::path& root, std::string_view path) {
    const TSLanguage* language = language_for(path);
    if (language == nullptr) return std::nullopt;
    auto text = common::read_repo_file(root, path, common::kSourceLimit);
    // Invalid UTF-8 gives no result, and complete() then leaves the document unchanged.
    if (!text || common::lossy_utf8(*text) != *text) return std::nullopt;
    const common::TsTree tree = common::ts_parse(language, *text);
    if (!tree) return std::nullopt;
    const TSNode root_node = tree.root();
    const Kinds& k = common::js_family_kinds<Kinds>(ts_node_language(root_node));
    std::vector<std::pair<std::uint32_t, Form>> found;
    common::for_each_node(root_node, [&](TSNode n) {
        const bool signature = is_kind(k.signature, n);
        // Other declarations are not recorded. A definition at such a place counts as unknown in
        // signatures_to_drop() and keeps its group whole.
        if (!signature && !is_kind(k.body, n)) return;
        const TSNode name = ts_node_child_by_field_id(n, k.name);
        if (!ts_node_is_null(name)) found.emplace_back(ts_node_start_byte(name), signature ? Form::Signature : Form::Body);
    });
    if (found.empty()) return std::nullopt;
    common::SourcePositions pos;
    // The offsets are registered first, then measured in one go, and only then read with at().
    for (const auto& [at, form] : found) pos.want(at);
    pos.measure(*text);
    Scanned out;
    for (const auto& [at, form] : found) out.forms.emplace(pos.at(at), form);
    return out;
}

SourcePos start_of(const scip::Occurrence& occ) {
    return occ.range_size() >= 2 ? SourcePos{occ.range(0), occ.range(1)} : SourcePos{-1, -1};
}

// The definitions of each function symbol that the document defines more than once, in order.
std::vector<std::vector<int>> repeated_definitions(const scip::Document& doc) {
    // The keys are views into the document's own symbol strings, so the document must not change
    // while this runs. `order` keeps the groups in order of first appearance, whatever order the
    // map has.
    common::ViewMap<std::vector<int>> by_symbol;
    std::vector<std::string_view> order;
    for (int i = 0; i < doc.occurrences_size(); ++i) {
        const auto& occ = doc.occurrences(i);
        if ((occ.symbol_roles() & kDefinitionRole) == 0 || occ.symbol().starts_with("local ") ||
            !engine::fn_tail_name(occ.symbol()))
            continue;
        auto [it, fresh] = by_symbol.try_emplace(occ.symbol());
        if (fresh) order.push_back(occ.symbol());
        it->second.push_back(i);
    }
    std::vector<std::vector<int>> out;
    for (std::string_view s : order)
        if (auto& list = by_symbol.find(s)->second; list.size() >= 2) out.push_back(std::move(list));
    return out;
}

// The signatures of each group that leave the index.
std::vector<int> signatures_to_drop(const scip::Document& doc, const std::vector<std::vector<int>>& groups,
                                    const Scanned& scanned, std::size_t& merged) {
    // For two signatures and a body of `f`, both signatures are dropped and the body stays. A
    // group with an unrecognised position is left alone, since it cannot be told what that
    // definition is.
    std::vector<int> out;
    for (const auto& group : groups) {
        std::vector<int> signatures;
        bool body = false, unknown = false;
        for (int i : group) {
            auto it = scanned.forms.find(start_of(doc.occurrences(i)));
            if (it == scanned.forms.end()) unknown = true;
            else if (it->second == Form::Body) body = true;
            else signatures.push_back(i);
        }
        if (unknown || signatures.empty()) continue;
        // Without an implementation the last signature stands for the function.
        if (!body) signatures.pop_back();
        if (signatures.empty()) continue;
        out.insert(out.end(), signatures.begin(), signatures.end());
        ++merged;
    }
    return out;
}

}  // namespace

Completed complete(scip::Index& index, const fs::path& root) {
    Completed done;
    auto* docs = index.mutable_documents();
    // `groups` holds occurrence indices into document `doc`; `scanned` stays empty until a worker
    // fills it, and also if the source gives nothing.
    struct Candidate {
        int doc;
        std::vector<std::vector<int>> groups;
        std::optional<Scanned> scanned;
    };
    std::vector<Candidate> candidates;
    for (int d = 0; d < docs->size(); ++d) {
        const scip::Document& doc = docs->Get(d);
        if (!doc.relative_path().ends_with(".ts") && !doc.relative_path().ends_with(".tsx")) continue;
        // Looking for repeats needs only the index, so files without them are never read.
        auto groups = repeated_definitions(doc);
        if (!groups.empty()) candidates.push_back(Candidate{d, std::move(groups), std::nullopt});
    }
    if (candidates.empty()) return done;

    const unsigned workers = common::worker_count();
    // Each worker writes to its own candidate and only reads the index. Changes to the documents
    // begin after this step.
    common::parallel_for(candidates.size(), workers, [&](std::size_t i, unsigned) {
        candidates[i].scanned = scan(root, docs->Get(candidates[i].doc).relative_path());
    });

    for (const Candidate& c : candidates) {
        if (!c.scanned) continue;
        scip::Document& doc = *docs->Mutable(c.doc);
        std::vector<int> drop = signatures_to_drop(doc, c.groups, *c.scanned, done.groups);
        if (drop.empty()) continue;
        // Groups can interleave in the source, giving a list such as 1, 4, 2. The binary search
        // below needs it ascending.
        std::sort(drop.begin(), drop.end());
        done.signatures_dropped += drop.size();
        google::protobuf::RepeatedPtrField<scip::Occurrence> kept;
        auto* occs = doc.mutable_occurrences();
        // Moves what stays into a new list in its old order. Only the listed definitions go;
        // references to the function remain.
        for (int i = 0; i < occs->size(); ++i)
            if (!std::binary_search(drop.begin(), drop.end(), i)) *kept.Add() = std::move(*occs->Mutable(i));
        occs->Swap(&kept);
    }
    return done;
}

}  // namespace tessary::ts_overloads
