// Frame encryption and decryption of the link against raw OpenSSL AES-256-CFB-128 on the same
// texts, and the three password hash modes. At the end it prints the throughput ratio of our
// 1 MiB frame round trip to OpenSSL's (1.0 = as fast; the aim is 0.8 or more).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/link_crypto.h"
#include "core/login_block.h"

namespace {

std::string Text(std::size_t size) {
  std::string t(size, '\0');
  for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>(i * 131 + 7);
  return t;
}

void OurFrameRoundTrip(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  const orvik::TAesKey key = orvik::DeriveAesKey("session-key-0123");
  for (auto _ : state) {
    const std::string frame = orvik::AesCfbEncryptRawKey(text, key, 4);
    std::string plain = orvik::AesCfbDecryptRawKey(std::string_view(frame).substr(4), key);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void OurFrameEncrypt(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  const orvik::TAesKey key = orvik::DeriveAesKey("session-key-0123");
  for (auto _ : state) {
    std::string frame = orvik::AesCfbEncryptRawKey(text, key, 4);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OurFrameDecrypt(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  const orvik::TAesKey key = orvik::DeriveAesKey("session-key-0123");
  const std::string frame = orvik::AesCfbEncryptRawKey(text, key, 4);
  for (auto _ : state) {
    std::string plain = orvik::AesCfbDecryptRawKey(std::string_view(frame).substr(4), key);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work on raw EVP: pad, encrypt into a fresh buffer with the IV in front, decrypt
// into another fresh buffer.
void OpensslRoundTrip(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  const orvik::TAesKey key = orvik::DeriveAesKey("session-key-0123");
  unsigned char iv[16] = {1, 2, 3};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    const std::size_t pad = 16 - text.size() % 16;
    std::string padded = text;
    padded.append(pad, static_cast<char>(pad));
    std::string env(16 + padded.size(), '\0');
    std::copy(iv, iv + 16, env.begin());
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(env.data()) + 16, &n,
                      reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size()));
    std::string plain(padded.size(), '\0');
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                      reinterpret_cast<const unsigned char*>(env.data()) + 16,
                      static_cast<int>(padded.size()));
    plain.resize(plain.size() - static_cast<unsigned char>(plain.back()));
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void PasswordHash(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const std::string salt(36, 's');
  for (auto _ : state) {
    std::string h = orvik::HashPassword(mode, "Pa55word", salt);
    benchmark::DoNotOptimize(h.data());
  }
}

BENCHMARK(OurFrameEncrypt)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OurFrameDecrypt)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OurFrameRoundTrip)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpensslRoundTrip)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(PasswordHash)->Arg(3)->Arg(5)->Arg(6);

// Console output as usual, keeping the real time per iteration of each run by name.
class KeepTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.times.find("OurFrameRoundTrip/1048576");
  const auto ossl = reporter.times.find("OpensslRoundTrip/1048576");
  if (ours != reporter.times.end() && ossl != reporter.times.end() && ours->second > 0)
    std::printf("1 MiB frame encrypt+decrypt, throughput ours / OpenSSL: %.2f\n",
                ossl->second / ours->second);
  benchmark::Shutdown();
  return 0;
}
