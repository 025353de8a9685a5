#include "crypto/x25519.h"

#include <openssl/evp.h>

#include "crypto/compare.h"

namespace korvane::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

Result<X25519Key> x25519(std::span<const uint8_t, kX25519Size> scalar,
                         std::span<const uint8_t, kX25519Size> point) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) return fail("x25519: cannot load key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return fail("x25519: cannot set up key agreement");
  // Peer validation is left off here: the all-zero check below is the one
  // RFC 7748 asks for, and it must report its own error.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return fail("x25519: cannot use peer key");
  }
  X25519Key out{};
  size_t outLen = out.size();
  int ok = EVP_PKEY_derive(ctx.get(), out.data(), &outLen);
  if (ok != 1 || outLen != out.size() || isAllZero(out)) {
    // OpenSSL refuses an all-zero shared secret itself; either way the cause
    // is a low-order peer point.
    return fail("x25519: all-zero shared secret (low-order public key)");
  }
  return out;
}

Result<X25519Key> x25519Base(std::span<const uint8_t, kX25519Size> scalar) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return fail("x25519: cannot load key");
  X25519Key out{};
  size_t outLen = out.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &outLen) != 1 || outLen != out.size()) {
    return fail("x25519: cannot compute public key");
  }
  return out;
}

}  // namespace korvane::crypto
