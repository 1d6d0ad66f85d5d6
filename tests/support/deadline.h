#pragma once
// A time limit for the tests' hang guards that follows the machine's load while it runs.

#include <chrono>

#include "support/test_util.h"

namespace tessary::testing {

// A limit that starts when it is made and is scaled to the machine as it is at each look: a
// load that rises while a test waits lengthens the wait. For hang guards, never for a bound that
// a test asserts to be short.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : start_(std::chrono::steady_clock::now()), limit_(limit) {}
    bool passed() const { return left() == std::chrono::milliseconds::zero(); }
    // What is left of it now, nothing once it has passed.
    std::chrono::milliseconds left() const {
        const auto gone =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        const auto limit = scaled(limit_);
        return gone >= limit ? std::chrono::milliseconds::zero() : limit - gone;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds limit_;
};

}  // namespace tessary::testing
