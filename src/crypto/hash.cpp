#include "crypto/hash.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "common/log.h"

namespace korvane::crypto {
namespace {

// HMAC-SHA-256 fails only when OpenSSL cannot allocate its context. A wrong MAC
// would silently break authentication, so that is treated as fatal.
[[noreturn]] void macFailure() {
  writeLog("crypto: HMAC-SHA-256 failed inside OpenSSL");
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest hmacSha256(std::span<const uint8_t> key,
                        std::initializer_list<std::span<const uint8_t>> parts) {
  // A context with the digest already chosen is made once and duplicated per
  // call, so no provider look-up happens per MAC. Duplicating reads the
  // template only, which is safe from several threads.
  static EVP_MAC_CTX* const kTemplate = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) macFailure();
    return ctx;
  }();
  static const uint8_t kNoKey = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(kTemplate);
  if (ctx == nullptr) macFailure();
  bool ok = EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1;
  for (auto part : parts) {
    if (ok && !part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  }
  Sha256Digest out{};
  size_t len = 0;
  if (ok) ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) macFailure();
  return out;
}

Sha256Digest hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static const std::array<uint8_t, kSha256Size> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  return hmacSha256(salt, ikm);
}

Result<void> hkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                              std::span<uint8_t> out) {
  if (prk.size() < kSha256Size) return fail("hkdf: pseudorandom key too short");
  if (out.size() > 255 * kSha256Size) return fail("hkdf: entropy limit reached");
  // T(0) = empty; T(i) = HMAC(PRK, T(i-1) | info | i); OKM = T(1) | T(2) | ...
  Sha256Digest block{};
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    std::span<const uint8_t> previous;
    if (counter > 1) previous = block;
    const uint8_t counterByte[1] = {counter};
    block = hmacSha256(prk, {previous, info, counterByte});
    size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  OPENSSL_cleanse(block.data(), block.size());
  return {};
}

Result<void> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  Sha256Digest prk = hkdfSha256Extract(salt, ikm);
  auto result = hkdfSha256Expand(prk, info, out);
  OPENSSL_cleanse(prk.data(), prk.size());
  return result;
}

}  // namespace korvane::crypto
