// Known-answer tests from the RFCs and the failure paths of the primitives.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/compare.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace korvane::crypto {
namespace {

// Reads two digits per byte, so "0a1b" gives 0x0a and 0x1b. The loop needs a full pair, and an odd
// last digit is left out.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A view without a copy: the text must outlive the returned span.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The length check reports a mistyped vector, while the copy stops at the shorter of the two
// lengths and so stays in bounds; bytes not covered remain zero.
template <size_t N>
std::array<uint8_t, N> hexArray(std::string_view text) {
  auto v = hex(text);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// RFC 8439 section 2.8.2.
struct AeadVector {
  std::vector<uint8_t> key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 12> nonce = hexArray<12>("070000004041424344454647");
  std::vector<uint8_t> aad = hex("50515253c0c1c2c3c4c5c6c7");
  // 114 bytes, one full 64-byte ChaCha20 block and 50 bytes of a second, so a partial last block
  // is covered too.
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::vector<uint8_t> ciphertext = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  std::array<uint8_t, 16> tag = hexArray<16>("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaCha20Poly1305Test, SealsAndOpensTheRfc8439Vector) {
  AeadVector v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead.has_value()) << aead.error().text();

  // Twice with the same context: the second run proves the nonce re-load
  // resets the cipher and the MAC.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> out(v.plaintext.size());
    std::array<uint8_t, 16> tag{};
    // The first dereference unwraps the result and the arrow reaches the cipher it holds, which is
    // why creation is asserted beforehand.
    ASSERT_TRUE((*aead)->seal(v.nonce, v.aad, bytes(v.plaintext), out.data(), tag));
    EXPECT_EQ(out, v.ciphertext);
    EXPECT_EQ(tag, v.tag);

    std::vector<uint8_t> back(out.size());
    ASSERT_TRUE((*aead)->open(v.nonce, v.aad, out, back.data(), tag));
    EXPECT_EQ(std::string(back.begin(), back.end()), v.plaintext);
  }
}

// Input and output are the same memory. The ciphertext is as long as the plaintext and the tag is
// stored apart, so the buffer needs no extra room.
TEST(ChaCha20Poly1305Test, SealsInPlace) {
  AeadVector v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead.has_value());
  std::vector<uint8_t> buffer(v.plaintext.begin(), v.plaintext.end());
  std::array<uint8_t, 16> tag{};
  ASSERT_TRUE((*aead)->seal(v.nonce, v.aad, buffer, buffer.data(), tag));
  EXPECT_EQ(buffer, v.ciphertext);
  ASSERT_TRUE((*aead)->open(v.nonce, v.aad, buffer, buffer.data(), tag));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), v.plaintext);
}

TEST(ChaCha20Poly1305Test, RefusesAnyChangeAndLeavesNoPlaintext) {
  AeadVector v;
  auto aead = ChaCha20Poly1305::create(v.key);
  ASSERT_TRUE(aead.has_value());

  struct Case {
    const char* name;
    // SIZE_MAX means "leave this input alone", since 0 is a valid index. Each row below sets one
    // index, so a refusal can be traced to that single input.
    size_t ciphertextByte = SIZE_MAX, tagByte = SIZE_MAX, aadByte = SIZE_MAX, nonceByte = SIZE_MAX;
  };
  const Case cases[] = {
      {"ciphertext", 0},
      {"ciphertext end", v.ciphertext.size() - 1},
      {"tag", SIZE_MAX, 15},
      {"aad", SIZE_MAX, SIZE_MAX, 3},
      {"nonce", SIZE_MAX, SIZE_MAX, SIZE_MAX, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ct = v.ciphertext;
    auto tag = v.tag;
    auto aad = v.aad;
    auto nonce = v.nonce;
    if (c.ciphertextByte != SIZE_MAX) ct[c.ciphertextByte] ^= 0x01;
    // A one-bit change; the tag row hits the top bit of byte 15, the last one, which a comparison
    // that stops short would miss.
    if (c.tagByte != SIZE_MAX) tag[c.tagByte] ^= 0x80;
    if (c.aadByte != SIZE_MAX) aad[c.aadByte] ^= 0x10;
    if (c.nonceByte != SIZE_MAX) nonce[c.nonceByte] ^= 0x01;
    // Prefilled with a non-zero value, so zeros after the refusal prove that open() wiped the
    // buffer and did not merely leave it untouched.
    std::vector<uint8_t> out(ct.size(), 0xAA);
    EXPECT_FALSE((*aead)->open(nonce, aad, ct, out.data(), tag));
    EXPECT_TRUE(isAllZero(out));
  }
  // The context is still usable after refusals.
  std::vector<uint8_t> out(v.ciphertext.size());
  EXPECT_TRUE((*aead)->open(v.nonce, v.aad, v.ciphertext, out.data(), v.tag));
}

TEST(ChaCha20Poly1305Test, KeyMustBe32Bytes) {
  // 31 and 33 sit directly on either side of the accepted length, so neither truncation nor
  // padding of a key can pass.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> key(size, 1);
    EXPECT_FALSE(ChaCha20Poly1305::create(key).has_value());
  }
}

TEST(X25519Test, Rfc7748DiffieHellman) {
  auto alicePriv = hexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = hexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = x25519Base(alicePriv);
  auto bobPub = x25519Base(bobPriv);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(*alicePub, hexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*bobPub, hexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto shared = hexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  auto a = x25519(alicePriv, *bobPub);
  auto b = x25519(bobPriv, *alicePub);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, shared);
  EXPECT_EQ(*b, shared);
}

TEST(X25519Test, LowOrderPointsGiveAnError) {
  auto priv = hexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0 and u = 1 have small order: the shared secret would be all zero.
  std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> one{};
  one[0] = 1;
  for (const auto& point : {zero, one}) {
    auto result = x25519(priv, point);
    ASSERT_FALSE(result.has_value());
    // The text is checked as well, so a failure for some unrelated reason does not pass as the
    // all-zero refusal.
    EXPECT_NE(result.error().text().find("all-zero"), std::string::npos) << result.error().text();
  }
}

TEST(HashTest, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(sha256(bytes("abc")),
            hexArray<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test case 2, also fed in two parts.
  auto want = hexArray<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmacSha256(bytes("Jefe"), bytes("what do ya want for nothing?")), want);
  // The parts count as one continuous message: where it is split makes no difference, and the
  // empty part adds nothing.
  EXPECT_EQ(hmacSha256(bytes("Jefe"), {bytes("what do ya "), bytes(""), bytes("want for nothing?")}), want);
}

TEST(HashTest, HkdfRfc5869Case1) {
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  // The extract step is checked alone first, so a mismatch in the full derivation below can be
  // narrowed to the expand step.
  EXPECT_EQ(hkdfSha256Extract(salt, ikm),
            hexArray<32>("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // The size of the output span sets how much is derived. 42 bytes take a full 32-byte SHA-256
  // block and 10 bytes of a second, so chaining and cutting are both exercised.
  std::vector<uint8_t> okm(42);
  ASSERT_TRUE(hkdfSha256(ikm, salt, info, okm).has_value());
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(HashTest, HkdfExpandLimits) {
  std::array<uint8_t, 32> prk{};
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
  // all, is the most it can give. One byte more must be refused.
  std::vector<uint8_t> out(255 * 32);
  EXPECT_TRUE(hkdfSha256Expand(prk, {}, out).has_value());
  out.resize(255 * 32 + 1);
  EXPECT_FALSE(hkdfSha256Expand(prk, {}, out).has_value());
  // The pseudorandom key must be at least as long as the hash output; 31 bytes is one short.
  std::array<uint8_t, 31> shortPrk{};
  std::vector<uint8_t> small(32);
  EXPECT_FALSE(hkdfSha256Expand(shortPrk, {}, small).has_value());
}

TEST(CompareTest, ConstantTimeEqual) {
  std::array<uint8_t, 32> a{};
  // Gives 0, 7, 14 up to 217, so all bytes differ and none wraps.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(constantTimeEqual(a, a));
  // Changes one bit at each position in turn, so a comparison that skips any byte is caught.
  for (size_t i = 0; i < a.size(); ++i) {
    auto b = a;
    b[i] ^= 0x40;
    EXPECT_FALSE(constantTimeEqual(a, b)) << "byte " << i;
  }
  // The first 31 bytes agree, so only the length makes these unequal.
  EXPECT_FALSE(constantTimeEqual(std::span(a).first(31), a));
  EXPECT_TRUE(constantTimeEqual({}, {}));
}

TEST(RandomTest, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(secureRandom(a).has_value());
  ASSERT_TRUE(secureRandom(b).has_value());
  // Two 32-byte draws match by chance once in 2^256, so a failure here points to a real fault.
  // Both arrays start as zeros, so a fill that does nothing would fail as well.
  EXPECT_NE(a, b);
  EXPECT_FALSE(isAllZero(a));
}

}  // namespace
}  // namespace korvane::crypto
