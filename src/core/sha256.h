#pragma once
// SHA-256 through the system's crypto library, opened on the first digest.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::common {

class Sha256 {
public:
    // A fresh digest, or why the crypto library could not be used.
    static std::expected<Sha256, std::string> start();
    void update(std::string_view bytes);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string hex_final();

private:
    struct Free {
        void operator()(void* ctx) const;
    };
    explicit Sha256(void* ctx) : ctx_(ctx) {}
    std::unique_ptr<void, Free> ctx_;
};

}  // namespace tessary::common
