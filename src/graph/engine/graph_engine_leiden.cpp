// The Leiden search through the graph library, which is opened on first use: the library drags
// its numeric chain (BLAS, LAPACK, Fortran run-time, GLPK) along, and a command that never
// partitions a graph should not pay for loading it at start.

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <igraph/igraph.h>

#include "core/shared_library.h"
#include "graph/engine/graph_engine_communities.h"

namespace tessary::graph_engine {

namespace {

// Every entry point the search needs, typed from the library's own declarations.
struct GraphLibrary {
    decltype(&igraph_set_error_handler) set_error_handler;
    decltype(&igraph_set_warning_handler) set_warning_handler;
    igraph_error_handler_t* error_handler_ignore;
    igraph_warning_handler_t* warning_handler_ignore;
    decltype(&igraph_strerror) strerror_of;
    decltype(&igraph_vector_init) vector_init;
    decltype(&igraph_vector_destroy) vector_destroy;
    decltype(&igraph_vector_int_init) vector_int_init;
    decltype(&igraph_vector_int_destroy) vector_int_destroy;
    decltype(&igraph_vector_int_size) vector_int_size;
    decltype(&igraph_create) create;
    decltype(&igraph_destroy) destroy;
    decltype(&igraph_vss_all) vss_all;
    decltype(&igraph_strength) strength;
    decltype(&igraph_rng_default) rng_default;
    decltype(&igraph_rng_seed) rng_seed;
    decltype(&igraph_community_leiden) community_leiden;
    decltype(&igraph_modularity) modularity;
};

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (slot == nullptr && missing.empty()) missing = name;
    return slot != nullptr;
}

// The library opened once per process (never closed: its globals hold the handlers set below),
// or why it could not be.
const std::expected<GraphLibrary, std::string>& graph_library() {
    static const std::expected<GraphLibrary, std::string> lib = []() -> std::expected<GraphLibrary, std::string> {
        // Memory that ran out throws out of the initialisation, so a later call tries again.
        auto opened = common::open_first({TESSARY_IGRAPH_SONAME, TESSARY_IGRAPH_PATH});
        if (!opened) return std::unexpected(opened.error().empty() ? std::string("igraph 載入失敗") : opened.error());
        void* h = *opened;
        GraphLibrary g{};
        std::string missing;
        bind(h, "igraph_set_error_handler", g.set_error_handler, missing);
        bind(h, "igraph_set_warning_handler", g.set_warning_handler, missing);
        g.error_handler_ignore = reinterpret_cast<igraph_error_handler_t*>(::dlsym(h, "igraph_error_handler_ignore"));
        if (g.error_handler_ignore == nullptr && missing.empty()) missing = "igraph_error_handler_ignore";
        g.warning_handler_ignore =
            reinterpret_cast<igraph_warning_handler_t*>(::dlsym(h, "igraph_warning_handler_ignore"));
        if (g.warning_handler_ignore == nullptr && missing.empty()) missing = "igraph_warning_handler_ignore";
        bind(h, "igraph_strerror", g.strerror_of, missing);
        bind(h, "igraph_vector_init", g.vector_init, missing);
        bind(h, "igraph_vector_destroy", g.vector_destroy, missing);
        bind(h, "igraph_vector_int_init", g.vector_int_init, missing);
        bind(h, "igraph_vector_int_destroy", g.vector_int_destroy, missing);
        bind(h, "igraph_vector_int_size", g.vector_int_size, missing);
        bind(h, "igraph_create", g.create, missing);
        bind(h, "igraph_destroy", g.destroy, missing);
        bind(h, "igraph_vss_all", g.vss_all, missing);
        bind(h, "igraph_strength", g.strength, missing);
        bind(h, "igraph_rng_default", g.rng_default, missing);
        bind(h, "igraph_rng_seed", g.rng_seed, missing);
        bind(h, "igraph_community_leiden", g.community_leiden, missing);
        bind(h, "igraph_modularity", g.modularity, missing);
        if (!missing.empty()) return std::unexpected(fmt::format("igraph 缺少 {}", missing));
        return g;
    }();
    return lib;
}

// The library keeps its error handler, random generator and scratch state in globals: every use
// in the process goes through this lock.
std::mutex& igraph_lock() {
    static std::mutex m;
    return m;
}

std::string& igraph_last_error() {
    static std::string text;
    return text;
}

void keep_error_and_return(const char* reason, const char* file, int line, igraph_error_t err) {
    igraph_last_error() = reason != nullptr ? reason : "";
    // Frees the library's temporaries and returns the code instead of aborting.
    graph_library()->error_handler_ignore(reason, file, line, err);
}

std::string igraph_failure(const GraphLibrary& g, igraph_error_t err) {
    // The library's allocation that failed fails like every other one of the program.
    if (err == IGRAPH_ENOMEM) throw std::bad_alloc();
    std::string reason = igraph_last_error();
    std::string code = g.strerror_of(err);
    if (reason.empty()) return code;
    return fmt::format("{}（{}）", reason, code);
}

// Owns one library object and destroys it through the library's own destructor.
template <class T>
struct Owned {
    T value{};
    void (*destroy)(T*) = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (destroy != nullptr) destroy(&value);
    }
};

}  // namespace

std::expected<LeidenPartition, std::string> leiden_partition(std::int64_t vertex_count,
                                                             const std::vector<WeightedPair>& pairs, double resolution,
                                                             std::uint64_t seed) {
    std::lock_guard lock(igraph_lock());
    const auto& loaded = graph_library();
    if (!loaded) return std::unexpected(fmt::format("Leiden 圖建構失敗：{}", loaded.error()));
    const GraphLibrary& g = *loaded;
    g.set_error_handler(keep_error_and_return);
    g.set_warning_handler(g.warning_handler_ignore);
    igraph_last_error().clear();

    auto build_failed = [&](igraph_error_t err) {
        return std::unexpected(fmt::format("Leiden 圖建構失敗：{}", igraph_failure(g, err)));
    };
    auto run_failed = [&](igraph_error_t err) {
        return std::unexpected(fmt::format("Leiden 執行失敗：{}", igraph_failure(g, err)));
    };

    const auto pair_count = static_cast<igraph_integer_t>(pairs.size());
    Owned<igraph_vector_int_t> ends;
    if (auto err = g.vector_int_init(&ends.value, 2 * pair_count); err != IGRAPH_SUCCESS) return build_failed(err);
    ends.destroy = g.vector_int_destroy;
    Owned<igraph_vector_t> weights;
    if (auto err = g.vector_init(&weights.value, pair_count); err != IGRAPH_SUCCESS) return build_failed(err);
    weights.destroy = g.vector_destroy;
    Owned<igraph_vector_t> strengths;
    if (auto err = g.vector_init(&strengths.value, std::max<std::int64_t>(vertex_count, 0)); err != IGRAPH_SUCCESS)
        return build_failed(err);
    strengths.destroy = g.vector_destroy;

    double total = 0.0;
    for (igraph_integer_t i = 0; i < pair_count; ++i) {
        const auto& p = pairs[static_cast<std::size_t>(i)];
        VECTOR(ends.value)[2 * i] = p.a;
        VECTOR(ends.value)[2 * i + 1] = p.b;
        VECTOR(weights.value)[i] = p.weight;
        total += p.weight;
    }
    Owned<igraph_t> graph;
    if (auto err = g.create(&graph.value, &ends.value, vertex_count, IGRAPH_UNDIRECTED); err != IGRAPH_SUCCESS)
        return build_failed(err);
    graph.destroy = g.destroy;
    // Modularity through the library's quality function: vertex weights are the strengths and the
    // resolution is scaled by twice the total edge weight.
    if (auto err = g.strength(&graph.value, &strengths.value, g.vss_all(), IGRAPH_ALL, IGRAPH_LOOPS, &weights.value);
        err != IGRAPH_SUCCESS)
        return build_failed(err);

    Owned<igraph_vector_int_t> membership;
    if (auto err = g.vector_int_init(&membership.value, 0); err != IGRAPH_SUCCESS) return run_failed(err);
    membership.destroy = g.vector_int_destroy;
    if (auto err = g.rng_seed(g.rng_default(), static_cast<igraph_uint_t>(seed)); err != IGRAPH_SUCCESS)
        return run_failed(err);
    igraph_integer_t clusters = 0;
    igraph_real_t quality = 0.0;
    const double scaled = total > 0.0 ? resolution / (2.0 * total) : resolution;
    if (auto err = g.community_leiden(&graph.value, &weights.value, &strengths.value, scaled, 0.01, false, 2,
                                      &membership.value, &clusters, &quality);
        err != IGRAPH_SUCCESS)
        return run_failed(err);
    igraph_real_t modularity = 0.0;
    if (auto err = g.modularity(&graph.value, &membership.value, &weights.value, resolution, false, &modularity);
        err != IGRAPH_SUCCESS)
        return run_failed(err);

    LeidenPartition out;
    const auto n = g.vector_int_size(&membership.value);
    out.membership.reserve(static_cast<std::size_t>(n));
    for (igraph_integer_t i = 0; i < n; ++i) out.membership.push_back(VECTOR(membership.value)[i]);
    out.modularity = std::isnan(modularity) ? 0.0 : modularity;
    return out;
}

}  // namespace tessary::graph_engine
