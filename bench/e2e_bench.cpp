// End-to-end encryption's costs: the record stream both ways over 64 MiB
// (fed in 1 MiB pieces, as a transfer reads a file, and the decryption in
// 16 KiB pieces too, as the network hands a body over; each record handed to a
// sink that only counts it, as a transfer hands it to its file or socket),
// beside AES-128-GCM alone on the same records (what the stream's framing
// adds on top of the cipher), a whole key exchange (both sides, as one
// device would do half), and the typed parked key's Argon2id with the
// document's parameters.
//   e2e_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <array>

#include "e2e/AesGcm.h"
#include "e2e/Cpace.h"
#include "e2e/KeySchedule.h"
#include "e2e/RecordStream.h"

namespace {

using fv::e2e::Secret;
using platform::Bytes;
using platform::ByteView;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kPiece = 1u << 20;

const Bytes& plaintext() {
  static const Bytes data = [] {
    Bytes out(kTotal);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    return out;
  }();
  return data;
}

Secret transferSecret() { return Secret(Bytes(fv::e2e::kTransferSecretSize, 0x11)); }

fv::e2e::StreamHeader header() {
  fv::e2e::StreamHeader h;
  h.salt.fill(0x22);
  return h;
}

Bytes encrypted() {
  Bytes out = header().encode();
  out.reserve(fv::e2e::StreamLayout{}.ciphertextSize(kTotal));
  fv::e2e::RecordEncryptor encryptor(transferSecret(), fv::e2e::Part::file(0), header());
  encryptor.update(plaintext(), out);
  encryptor.finish(out);
  return out;
}

void BM_StreamEncrypt64MiB(benchmark::State& state) {
  const Bytes& data = plaintext();
  Secret ts = transferSecret();
  std::size_t written = 0;
  fv::e2e::RecordSink sink = [&written](ByteView record) {
    benchmark::DoNotOptimize(record.data());
    written += record.size();
  };
  for (auto _ : state) {
    fv::e2e::RecordEncryptor encryptor(ts, fv::e2e::Part::file(0), header());
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      encryptor.update(ByteView(data.data() + at, kPiece), sink);
    }
    encryptor.finish(sink);
  }
  if (written != state.iterations() * fv::e2e::StreamLayout{}.ciphertextSize(kTotal) - state.iterations() * 21) {
    state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_StreamEncrypt64MiB)->Unit(benchmark::kMillisecond);

void BM_StreamDecrypt64MiB(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  const Bytes stream = encrypted();
  Secret ts = transferSecret();
  std::size_t verified = 0;
  fv::e2e::RecordSink sink = [&verified](ByteView content) {
    benchmark::DoNotOptimize(content.data());
    verified += content.size();
  };
  for (auto _ : state) {
    fv::e2e::RecordDecryptor decryptor(ts, fv::e2e::Part::file(0));
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      std::size_t n = std::min(piece, stream.size() - at);
      if (!decryptor.update(ByteView(stream.data() + at, n), sink).ok()) state.SkipWithError("refused");
    }
    if (!decryptor.finish(sink).ok()) state.SkipWithError("refused");
  }
  if (verified != state.iterations() * kTotal) state.SkipWithError("wrong size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
// Fed 1 MiB at a time (whole records, from a file), and 16 KiB at a time
// (as libcurl hands a body over: every record then arrives in pieces).
BENCHMARK(BM_StreamDecrypt64MiB)->Arg(kPiece)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

// The peer: AES-128-GCM alone over the same 64 KiB records, no framing,
// each sealed into one reused buffer as the stream does.
void BM_AesGcmAlone64MiB(benchmark::State& state) {
  const Bytes& data = plaintext();
  fv::e2e::AesGcm cipher(Bytes(16, 0x33));
  std::array<std::uint8_t, 12> nonce{};
  Bytes out(65536 + 16);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += 65536) {
      nonce[11] = static_cast<std::uint8_t>(at >> 16);
      cipher.seal(ByteView(nonce.data(), nonce.size()), ByteView(data.data() + at, 65536), {}, {}, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_AesGcmAlone64MiB)->Unit(benchmark::kMillisecond);

// Both sides of an exchange in one thread: the sender's and the
// receiver's work together, without the network between them.
void BM_CpaceRoundBothSides(benchmark::State& state) {
  Secret words(Bytes{0xbc, 0xac});
  fv::e2e::CpaceChannel channel{"https://files.example.org", "964126"};
  for (auto _ : state) {
    auto sender = fv::e2e::CpaceSender::start(words, channel);
    auto receiver = fv::e2e::CpaceReceiver::answer(words, channel, sender->firstMessage());
    auto third = sender->receive(receiver->secondMessage());
    if (!third.ok() || !receiver->confirm(*third).ok()) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(receiver->transferSecret());
  }
}
BENCHMARK(BM_CpaceRoundBothSides)->Unit(benchmark::kMicrosecond);

void BM_TypedParkedKeyArgon2id(benchmark::State& state) {
  Secret words(Bytes{0xbc, 0xac, 0x00, 0xff, 0xd3, 0x99});
  for (auto _ : state) {
    auto key = fv::e2e::slotKey(words, "https://files.example.org", "964126");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_TypedParkedKeyArgon2id)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
