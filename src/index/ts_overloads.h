#pragma once
// TypeScript overloads, mended from the source before the index is staged: scip-typescript
// defines an overloaded function, method or constructor at every signature, so the graph's node
// stood at the first signature and an edit in the implementation's body changed no function. Each
// overload group becomes one definition at the implementation (the declaration with a body; the
// last signature when none has one, as in a `declare` or a `.d.ts`); the other signatures leave
// the index.

#include <cstddef>
#include <filesystem>

#include "proto/scip.pb.h"

namespace tessary::ts_overloads {

struct Completed {
    std::size_t groups = 0;
    std::size_t signatures_dropped = 0;
};

// Only documents that define one function symbol more than once are read. A source that cannot
// be read or parsed, and a group holding a definition that is neither a signature nor a
// declaration with a body, are left as the producer wrote them.
Completed complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::ts_overloads
