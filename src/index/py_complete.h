#pragma once
// What the Python producer gets wrong about `@typing.overload`, mended from the source before the
// index is staged: it defines an overloaded function at its first stub, with the stub's range, and
// reads the later stubs and the implementation as references. So the implementation's body had no
// function around it. Each overload group becomes one definition at the implementation (the `def`
// without `@overload`; the last stub when there is none) with the implementation's range; the
// other defs of the group leave the index.

#include <cstddef>
#include <filesystem>

#include "proto/scip.pb.h"

namespace tessary::py_complete {

struct Completed {
    std::size_t overload_groups = 0;
};

// Sources that cannot be read or parsed, and groups the index does not name by one symbol, are
// left as the producer wrote them.
Completed complete(scip::Index& index, const std::filesystem::path& root);

}  // namespace tessary::py_complete
