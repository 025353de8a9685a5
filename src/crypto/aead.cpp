#include "crypto/aead.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/task.h"

namespace korvane::crypto {
namespace {

// The cipher is fetched once; contexts keyed from it keep a reference.
const EVP_CIPHER* chachaPoly() {
  static const EVP_CIPHER* cipher = EVP_chacha20_poly1305();
  return cipher;
}

EVP_CIPHER_CTX* keyedContext(std::span<const uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  int ok = EVP_CipherInit_ex(ctx, chachaPoly(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool fitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

Result<std::unique_ptr<ChaCha20Poly1305>> ChaCha20Poly1305::create(std::span<const uint8_t> key) {
  // A datagram that fails to open leaves an error on its thread's OpenSSL
  // error queue, which OpenSSL allocates per thread; task threads are
  // detached, so they free it themselves before announcing their end.
  static const bool registered = (addTaskThreadCleanup(OPENSSL_thread_stop), true);
  (void)registered;
  if (key.size() != kAeadKeySize) {
    return failf("chacha20poly1305: bad key length {} (want {})", key.size(), kAeadKeySize);
  }
  EVP_CIPHER_CTX* enc = keyedContext(key, true);
  EVP_CIPHER_CTX* dec = enc ? keyedContext(key, false) : nullptr;
  if (dec == nullptr) {
    EVP_CIPHER_CTX_free(enc);
    return fail("chacha20poly1305: cannot create cipher context");
  }
  return std::unique_ptr<ChaCha20Poly1305>(new ChaCha20Poly1305(enc, dec));
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  // Freeing a context also cleanses its key schedule.
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

bool ChaCha20Poly1305::seal(std::span<const uint8_t, kAeadNonceSize> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> in,
                            uint8_t* out, std::span<uint8_t, kAeadTagSize> tag) {
  if (!fitsInt(in.size()) || !fitsInt(aad.size())) return false;
  int len = 0;
  // Cipher and key stay; only the nonce is loaded, which also resets the MAC.
  if (EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() &&
      EVP_EncryptUpdate(encrypt_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!in.empty() &&
      EVP_EncryptUpdate(encrypt_, out, &len, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(encrypt_, out + in.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                             tag.data()) == 1;
}

bool ChaCha20Poly1305::open(std::span<const uint8_t, kAeadNonceSize> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> in,
                            uint8_t* out, std::span<const uint8_t, kAeadTagSize> tag) {
  if (!fitsInt(in.size()) || !fitsInt(aad.size())) return false;
  int len = 0;
  bool wrote = false;  // plaintext may stand in `out` from here on
  bool ok = EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                                const_cast<uint8_t*>(tag.data())) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(decrypt_, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1) &&
            (in.empty() || (wrote = true, EVP_DecryptUpdate(decrypt_, out, &len, in.data(),
                                                            static_cast<int>(in.size())) == 1)) &&
            EVP_DecryptFinal_ex(decrypt_, out + in.size(), &len) == 1;
  // Unverified plaintext must not be left behind; only what was written needs wiping.
  if (!ok && wrote) std::memset(out, 0, in.size());
  return ok;
}

}  // namespace korvane::crypto
