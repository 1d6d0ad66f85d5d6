/*
 * Computes SHA-256 through OpenSSL's EVP functions, looked up at run time. The first start() fills
 * a process-wide table of function pointers, then creates a context that the Sha256 object owns.
 * Bytes go through update() in order, and hex_final() closes the digest and turns it into text.
 * Both rely on the table being loaded, which holds because start() returns an error otherwise.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/shared_library.h"

namespace tessary::common {

namespace {

struct CryptoLibrary {
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
};

const std::expected<CryptoLibrary, std::string>& crypto() {
    // The static keeps either outcome, so a library that failed to open is not tried again. A
    // std::bad_alloc from open_library leaves it uninitialised, and the next call retries.
    static const std::expected<CryptoLibrary, std::string> lib = []() -> std::expected<CryptoLibrary, std::string> {
        auto h = open_library("libcrypto", {TESSARY_CRYPTO_SONAME, TESSARY_CRYPTO_PATH});
        if (!h) return std::unexpected(h.error());
        CryptoLibrary c{};
        std::string missing;
        bind_symbol(*h, "EVP_MD_CTX_new", c.ctx_new, missing);
        bind_symbol(*h, "EVP_MD_CTX_free", c.ctx_free, missing);
        bind_symbol(*h, "EVP_sha256", c.sha256, missing);
        bind_symbol(*h, "EVP_DigestInit_ex", c.init, missing);
        bind_symbol(*h, "EVP_DigestUpdate", c.update, missing);
        bind_symbol(*h, "EVP_DigestFinal_ex", c.final, missing);
        if (!missing.empty()) return std::unexpected(missing_symbol("libcrypto", missing));
        return c;
    }();
    return lib;
}

}  // namespace

void Sha256::Free::operator()(void* ctx) const { crypto()->ctx_free(static_cast<EVP_MD_CTX*>(ctx)); }

std::expected<Sha256, std::string> Sha256::start() {
    const auto& c = crypto();
    if (!c) return std::unexpected(c.error());
    EVP_MD_CTX* ctx = c->ctx_new();
    if (ctx == nullptr) return std::unexpected(std::string("SHA-256 初始化失敗"));
    // The object takes ownership before initialisation, so the error return below still frees the
    // context.
    Sha256 digest(ctx);
    if (c->init(ctx, c->sha256(), nullptr) != 1) return std::unexpected(std::string("SHA-256 初始化失敗"));
    return digest;
}

void Sha256::update(std::string_view bytes) {
    crypto()->update(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size());
}

std::string Sha256::hex_final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    crypto()->final(static_cast<EVP_MD_CTX*>(ctx_.get()), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first: byte 0xAF becomes "af".
        out[2 * i] = kHex[md[i] >> 4];
        out[2 * i + 1] = kHex[md[i] & 0xF];
    }
    return out;
}

}  // namespace tessary::common
