// Uses OpenSSL's EVP interface directly; the project's crypto library offers the
// same AEAD and can take this over.
#include "engine/psk_protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/file_owner.h"

namespace korvane {

namespace {

// Seals the PSK for storage in the settings and opens it again, using ChaCha20-Poly1305 and a
// random key kept in a file in the given folder. A sealed value is the prefix followed by base64
// of nonce, ciphertext and tag, in that order. protectPsk creates the key file when needed, while
// unprotectPsk only reads it, so a value opens only as long as the key file it was sealed with is
// still there. Both pass the same kAad; changing it, the sizes or the layout makes stored values
// unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds a sealed value to its purpose, so no other sealed blob of ours opens as a PSK.
constexpr std::string_view kAad = "korvane config psk v1";

using Key = std::array<uint8_t, kKeySize>;

// Clears the key on every way out of a scope. It holds a reference, so declare it after the key it
// guards; it is then destroyed first.
struct KeyWiper {
  Key& key;
  ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

Result<Key> readKeyFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failf("PSK key file {}: {}", file.string(), std::strerror(errno));
  Key key{};
  // One byte larger than a key, so that a file that is too long shows: 33 bytes read is refused
  // just like 31.
  std::array<uint8_t, kKeySize + 1> buffer{};
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    // A read interrupted by a signal is repeated; end of file or another error ends the loop, and
    // the length check below decides.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return failf("PSK key file {} is damaged", file.string());
  }
  std::memcpy(key.data(), buffer.data(), kKeySize);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return key;
}

// Creates the key file exclusively; when another process won the race, its
// key is the one to use.
Result<Key> loadOrCreateKey(const std::filesystem::path& folder) {
  const auto file = folder / kPskKeyFileName;
  // Any read failure leads on to creation, not only a missing file. A damaged key file is still
  // not replaced: link() below leaves it in place and the last read reports the damage.
  if (auto existing = readKeyFile(file)) return existing;
  std::error_code ec;
  createFoldersOwnedLikeParent(folder, ec);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("secure random source failed");
  }
  KeyWiper wipe{key};
  // The key is written in full under a temporary name in the same folder, since a hard link cannot
  // cross file systems. A leftover from an interrupted run is removed first, because O_EXCL would
  // fail on it.
  const auto temp = folder / (std::string(kPskKeyFileName) + ".new");
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("cannot create PSK key file: {}", std::strerror(errno));
  giveToFolderOwner(fd, folder);
  // A short write counts as failure. The sync comes before link(), so the final name does not
  // appear before the key's bytes have been flushed.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses to replace an existing file, so a key made meanwhile wins.
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  if (!ok) return fail("cannot write PSK key file");
  // Read back instead of returning the local key: if link() found an existing file, that file
  // holds a different key, and sealing with ours would give a value nobody can open.
  return readKeyFile(file);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<uint8_t>& data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes remain. The single byte 0x4D becomes v = 0x4D0000, whose top two groups are
  // 19 and 16, giving "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard base64 with padding; nullopt on anything else.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. Anywhere else '=' has no value in the
    // lookup, so the text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as zero bits, and pad then tells how many bytes to leave out: "TQ=="
      // gives v = 0x4D0000 with pad 2, so only 0x4D is stored.
      int d = j >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + j]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace

bool isProtectedPsk(std::string_view stored) { return stored.starts_with(kProtectedPskPrefix); }

Result<std::string> protectPsk(std::string_view plain, const std::filesystem::path& folder) {
  // An empty PSK stays empty and creates no key file.
  if (plain.empty()) return std::string();
  auto key = loadOrCreateKey(folder);
  if (!key) return wrapFail("protect PSK: %w", key.error());
  KeyWiper wipe{*key};

  // Nonce, ciphertext and tag share one buffer. The ciphertext is as long as the plain text, so a
  // PSK of 5 bytes takes 12 + 5 + 16 = 33 bytes, or 44 base64 characters.
  std::vector<uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
  // A fresh nonce for each call, as the cipher must not see the same nonce twice under one key.
  // Sealing the same PSK again therefore gives a different text.
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) {
    return fail("protect PSK: secure random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  uint8_t* body = sealed.data() + kNonceSize;
  // The order matters: key and nonce, then the associated data (null output, so it is
  // authenticated but not stored), then the PSK, and the tag only after the final step. The chain
  // stops at the first failure, including a context that could not be allocated.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->data(),
                               sealed.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &outLen,
                              reinterpret_cast<const uint8_t*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &outLen,
                              reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + outLen, &outLen) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                                body + plain.size()) == 1;
  if (!ok) return fail("protect PSK: cipher failed");
  return std::string(kProtectedPskPrefix) + base64Encode(sealed);
}

Result<std::string> unprotectPsk(std::string_view stored, const std::filesystem::path& folder) {
  // A value without the prefix is returned unchanged, so a PSK stored in plain form still loads
  // and needs no key file.
  if (!isProtectedPsk(stored)) return std::string(stored);
  auto sealed = base64Decode(stored.substr(kProtectedPskPrefix.size()));
  // Checked before the subtraction below, which would wrap around for anything shorter than 28
  // bytes.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) {
    return fail("protected PSK is malformed");
  }
  // No key is created here, since a new one could not open a value sealed earlier.
  auto key = readKeyFile(folder / kPskKeyFileName);
  if (!key) return fail(key.error());
  KeyWiper wipe{*key};

  const size_t bodySize = sealed->size() - kNonceSize - kTagSize;
  const uint8_t* body = sealed->data() + kNonceSize;
  std::string plain(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  // Mirrors the sealing steps, except that the stored tag is set before the final call, which is
  // where it is compared. Until that call succeeds, the decrypted bytes are unverified and must
  // not be used.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->data(),
                         sealed->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &outLen, reinterpret_cast<const uint8_t*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &outLen, body,
                        static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(body + bodySize)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + outLen, &outLen) ==
          1;
  // A wrong key, an altered value and different associated data all end here, and the unverified
  // text is wiped.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("protected PSK does not open with this user's key");
  }
  return plain;
}

}  // namespace korvane
