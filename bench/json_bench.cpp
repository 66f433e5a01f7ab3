// Throughput of the JSON writer and of the two readers on an envelope whose text member holds
// a 1 MiB prompt, the size where the engine's per-byte cost is all that counts.
//
// Two prompts: prose (ASCII words with line breaks, quotes and some non-ASCII letters, as a
// user's prompt has) and base64 (the cipher text an envelope carries, nothing to escape).

#include "platform/json/json.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct Envelope {
  std::string filetype;
  std::string communication;
  std::string hash;
};

}  // namespace

template <>
struct platform::json::Describe<Envelope> {
  static constexpr auto fields = std::make_tuple(field("filetype", &Envelope::filetype),
                                                 field("communication", &Envelope::communication),
                                                 field("hash", &Envelope::hash));
};

namespace {

constexpr std::size_t kPromptSize = 1 << 20;

// A fixed pseudo-random sequence, so that every run reads the same text.
std::uint32_t nextRandom(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::string prosePrompt() {
  static constexpr std::string_view kWords[] = {
      "the",     "model", "answer", "please", "explain", "why",     "a",     "function",
      "returns", "value", "when",   "called", "with",    "café",    "naïve", "context",
      "and",     "then",  "list",   "steps",  "for",     "über",    "tests", "in",
      "order",   "of",    "cost",   "—",      "résumé",  "quickly", "data",  "is"};
  std::uint32_t state = 1;
  std::string text;
  text.reserve(kPromptSize + 64);
  while (text.size() < kPromptSize) {
    const std::uint32_t r = nextRandom(state);
    text.append(kWords[r % std::size(kWords)]);
    switch (r % 29) {
      case 0:
        text.append(".\n");
        break;
      case 1:
        text.append(", \"");
        text.append(kWords[(r >> 5) % std::size(kWords)]);
        text.append("\" ");
        break;
      case 2:
        text.append("\t");
        break;
      default:
        text.push_back(' ');
    }
  }
  text.resize(kPromptSize);
  // Cutting may split a multi-byte letter; end on an ASCII byte instead.
  while (static_cast<unsigned char>(text.back()) >= 0x80) text.back() = '.';
  return text;
}

std::string base64Prompt() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t state = 7;
  std::string text(kPromptSize, '=');
  for (std::size_t i = 0; i + 2 < text.size(); ++i) text[i] = kAlphabet[nextRandom(state) % 64];
  return text;
}

Envelope envelopeOf(std::string prompt) {
  return Envelope{"txt", std::move(prompt), "3f1c9e0a7b2d4c6e8f00112233445566"};
}

const Envelope& envelope(bool prose) {
  static const Envelope kProse = envelopeOf(prosePrompt());
  static const Envelope kBase64 = envelopeOf(base64Prompt());
  return prose ? kProse : kBase64;
}

const std::string& written(bool prose) {
  static const std::string kProse = platform::json::write(envelope(true));
  static const std::string kBase64 = platform::json::write(envelope(false));
  return prose ? kProse : kBase64;
}

void setLabel(benchmark::State& state, bool prose) {
  state.SetLabel(prose ? "prose" : "base64");
}

// Bytes of JSON produced per second.
void writer(benchmark::State& state) {
  const bool prose = state.range(0) != 0;
  const Envelope& input = envelope(prose);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = platform::json::write(input);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  setLabel(state, prose);
}

// Bytes of JSON read per second, into a fresh record each time.
void wholeReader(benchmark::State& state) {
  const bool prose = state.range(0) != 0;
  const std::string& text = written(prose);
  for (auto _ : state) {
    Envelope record;
    if (platform::json::read(text, record)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(record.communication.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  setLabel(state, prose);
}

// The same, fed in pieces of range(1) bytes as a reply body arrives (the client delivers
// 16 KiB pieces).
void streamReader(benchmark::State& state) {
  const bool prose = state.range(0) != 0;
  const auto pieceSize = static_cast<std::size_t>(state.range(1));
  const std::string& text = written(prose);
  const std::string_view all = text;
  for (auto _ : state) {
    Envelope record;
    platform::json::StreamReader<Envelope> reader(record);
    bool complete = false;
    for (std::size_t at = 0; at < all.size() && !complete; at += pieceSize) {
      complete = reader.feed(all.substr(at, pieceSize));
    }
    if (reader.finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(record.communication.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  setLabel(state, prose);
}

BENCHMARK(writer)->ArgName("prose")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(wholeReader)->ArgName("prose")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(streamReader)
    ->ArgNames({"prose", "piece"})
    ->Args({1, 16 * 1024})
    ->Args({0, 16 * 1024})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
