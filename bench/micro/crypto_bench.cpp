// Sealing and opening on the channel next to bare OpenSSL EVP ChaCha20-Poly1305
// on the same buffer sizes, in the same run: the channel's own cost (lock,
// header, counter, replay window) is the difference. Also the replay window
// alone, in order and out of order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bond/channel.h"
#include "bond/replay_window.h"

namespace korvane {
namespace {

std::array<uint8_t, 32> keyOf(uint8_t value) {
  std::array<uint8_t, 32> key{};
  key.fill(value);
  return key;
}

void BM_ChannelSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto ch = newChannel(keyOf(1), keyOf(2)).value();
  std::vector<uint8_t> payload(n, 0x5a);
  std::vector<uint8_t> out(n + kSealOverhead);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch->sealTo(3, payload, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ChannelSeal)->Arg(64)->Arg(1280);

// The same work done directly on one EVP context: nonce load, AAD, encrypt,
// final, tag.
void BM_RawEvpSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto key = keyOf(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> payload(n, 0x5a);
  std::vector<uint8_t> out(n + kSealOverhead);
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce.data() + 4, &counter, 8);
    int len = 0;
    out[0] = 3;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), 1);
    EVP_EncryptUpdate(ctx, out.data() + 9, &len, payload.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + 9 + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 9 + n);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RawEvpSeal)->Arg(64)->Arg(1280);

// Packets sealed ahead, each opened once; when the batch is used up a fresh
// receiving channel takes the same batch again (outside the timing).
struct SealedBatch {
  static constexpr size_t kCount = 4096;
  std::vector<std::vector<uint8_t>> packets;
  explicit SealedBatch(size_t n) {
    auto sender = newChannel(keyOf(1), keyOf(2)).value();
    std::vector<uint8_t> payload(n, 0x5a);
    for (size_t i = 0; i < kCount; ++i) packets.push_back(sender->seal(3, payload));
  }
};

void BM_ChannelOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SealedBatch batch(n);
  auto receiver = newChannel(keyOf(2), keyOf(1)).value();
  std::vector<uint8_t> out(n);
  size_t next = 0;
  for (auto _ : state) {
    if (next == SealedBatch::kCount) {
      state.PauseTiming();
      receiver = newChannel(keyOf(2), keyOf(1)).value();
      next = 0;
      state.ResumeTiming();
    }
    auto opened = receiver->openInto(batch.packets[next++], out);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ChannelOpen)->Arg(64)->Arg(1280);

void BM_RawEvpOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  SealedBatch batch(n);
  auto key = keyOf(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::vector<uint8_t> out(n);
  std::array<uint8_t, 12> nonce{};
  size_t next = 0;
  for (auto _ : state) {
    if (next == SealedBatch::kCount) next = 0;
    const auto& p = batch.packets[next++];
    std::memcpy(nonce.data() + 4, p.data() + 1, 8);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(p.data() + 9 + n));
    EVP_DecryptUpdate(ctx, nullptr, &len, p.data(), 1);
    EVP_DecryptUpdate(ctx, out.data(), &len, p.data() + 9, static_cast<int>(n));
    int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len);
    if (ok != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RawEvpOpen)->Arg(64)->Arg(1280);

void BM_ReplayAcceptInOrder(benchmark::State& state) {
  ReplayWindow window;
  uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(window.replayAccept(counter++));
}
BENCHMARK(BM_ReplayAcceptInOrder);

// Counters shuffled within blocks of 1024 (up to 1023 behind the front, and
// forward jumps of up to 1023): every one is new and inside the window.
void BM_ReplayAcceptOutOfOrder(benchmark::State& state) {
  std::vector<uint64_t> offsets(1024);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937_64(5));
  ReplayWindow window;
  uint64_t base = 0;
  size_t i = 0;
  for (auto _ : state) {
    if (i == offsets.size()) {
      i = 0;
      base += offsets.size();
    }
    if (!window.replayAccept(base + offsets[i++])) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_ReplayAcceptOutOfOrder);

}  // namespace
}  // namespace korvane
