// Analyzer throughput on a fixed ASCII prose text of about 1 MiB.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "fulmex/src/tokenizer/tokenizer_manager.h"

namespace {

using fulmex::tokenizer::TextAnalyzer;
using fulmex::tokenizer::TokenizerManager;

// Deterministic English-like prose: mixed-case words of varied length,
// punctuation, digits now and then, one sentence per line.
std::string make_prose(std::size_t bytes) {
  static const char* const kWords[] = {
      "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "indexing", "fragments",
      "are", "uploaded", "to", "object", "storage", "and", "registered", "with", "meta", "service",
      "a", "shard", "follows", "its", "change", "log", "while", "documents", "arrive", "in",
      "order", "Compaction", "merges", "several", "into", "one", "Heartbeat", "carries", "state",
      "of", "every", "running", "import", "internationalization", "is", "not", "needed", "here"};
  constexpr std::size_t kNumWords = sizeof(kWords) / sizeof(kWords[0]);
  std::string out;
  // The last pass starts below the limit and adds at most 27 bytes: a 20-letter word, a space with
  // four digits, and a two-byte separator. The 64 spare bytes thus rule out a reallocation.
  out.reserve(bytes + 64);
  // The start value must not be zero: the shifts and xors below would keep a zero state at zero
  // for good.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::size_t in_sentence = 0;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string word = kWords[x % kNumWords];
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, 't' (0x74) into 'T'
    // (0x54), and leaves words that already start with a capital as they are.
    if (in_sentence == 0) word[0] = static_cast<char>(word[0] & ~0x20);
    out += word;
    ++in_sentence;
    if (x % 23 == 0) out += " " + std::to_string(x % 10000);
    // A sentence has at least nine words; from then on, each word ends it with a chance of about
    // one in five.
    if (in_sentence > 8 && x % 5 == 0) {
      out += ".\n";
      in_sentence = 0;
    } else if (x % 11 == 0) {
      out += ", ";
    } else {
      out += ' ';
    }
  }
  return out;
}

const std::string& prose() {
  static const std::string text = make_prose(1 << 20);
  return text;
}

// Shared body of the whole-text benchmarks. The name must be one the manager can resolve, because
// the optional is used without a test. Lookup and text creation stay outside the timed loop.
void run_analyzer(benchmark::State& state, const char* name) {
  std::optional<TextAnalyzer> analyzer = TokenizerManager().get(name);
  const std::string& text = prose();
  // Counts across all iterations, unlike sum, because the rate counter divides the total by the
  // whole measured time.
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    analyzer->token_stream(text).process([&](const fulmex::tokenizer_api::Token& t) {
      // Reading the text length and the position makes the result depend on each token, so the
      // work cannot be dropped as unused.
      sum += t.text.size() + t.position;
      ++tokens;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_DefaultAnalyzer(benchmark::State& state) { run_analyzer(state, "default"); }
void BM_EnStemAnalyzer(benchmark::State& state) { run_analyzer(state, "en_stem"); }
void BM_WhitespaceAnalyzer(benchmark::State& state) { run_analyzer(state, "whitespace"); }

// Indexing feeds many short values: one stream per row-sized text.
void BM_DefaultAnalyzerShortValues(benchmark::State& state) {
  std::optional<TextAnalyzer> analyzer = TokenizerManager().get("default");
  const std::string& text = prose();
  constexpr std::size_t kValueLen = 64;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Windows are cut every 64 bytes without regard to words, so a word may be split between two
    // values. A tail shorter than 64 bytes is left out.
    for (std::size_t off = 0; off + kValueLen <= text.size(); off += kValueLen) {
      analyzer->token_stream(std::string_view(text).substr(off, kValueLen))
          .process([&](const fulmex::tokenizer_api::Token& t) { sum += t.text.size(); });
    }
    benchmark::DoNotOptimize(sum);
  }
  // Rounds down to whole windows to match the loop: a text of 1,048,580 bytes gives 16,384 values,
  // and the last 4 bytes are not counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() / kValueLen * kValueLen)));
}

BENCHMARK(BM_DefaultAnalyzer);
BENCHMARK(BM_EnStemAnalyzer);
BENCHMARK(BM_WhitespaceAnalyzer);
BENCHMARK(BM_DefaultAnalyzerShortValues);

}  // namespace

BENCHMARK_MAIN();
