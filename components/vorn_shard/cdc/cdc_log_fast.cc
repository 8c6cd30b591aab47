#include "vorn_shard/cdc/cdc_log_fast.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/base64.h"
#include "text/utf8.h"

namespace vorn::shard::cdc {

namespace {

// Whether any of the eight bytes of `x` is a quote, a backslash, a control
// character or (unless `checked`, a text known to be UTF-8) not ASCII:
// those need a byte-by-byte look. False positives only cost that look;
// there are no false negatives (the lowest byte below a space borrows from
// nothing beneath it, so its own flag is exact).
inline bool needs_care(std::uint64_t x, bool checked) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t not_ascii = checked ? 0 : (x & kHigh);
  return (not_ascii | below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) != 0;
}

// A cursor over one line. Every method answers false where the strict
// reader might answer anything but the plain reading, and the whole decode
// then declines.
class Scan {
 public:
  Scan(std::string_view text, LineBytes bytes) : text_(text), checked_(bytes == LineBytes::kValidUtf8) {}

  // Steps over the character that starts with byte `c` (neither a quote, a
  // backslash nor a control byte): false when it is ill-formed UTF-8. In a
  // checked text every byte from 0x80 up belongs to a well-formed character
  // and is stepped over on its own, as plain.
  bool step_char(unsigned char c) {
    if (c < 0x80 || checked_) {
      ++pos_;
      return true;
    }
    const system::text::Utf8Char ch = system::text::decode_utf8(text_, pos_);
    if (!ch.valid) return false;
    pos_ += ch.length;
    return true;
  }

  // Steps over plain bytes, many at a time: with SSE2 to the first byte that
  // is a quote, a backslash, a control character or (in an unchecked text)
  // not ASCII, and then (or without SSE2) over whole eight-byte words that
  // hold nothing `needs_care` flags.
  void skip_plain_words() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (text_.size() - pos_ >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + pos_));
      // Compared as signed bytes, every byte from 0x80 up is below a space
      // too; compared unsigned (x == min(x, 0x1F)), control bytes only.
      const __m128i low = checked_ ? _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x) : _mm_cmplt_epi8(x, space);
      const __m128i flagged = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(flagged));
      if (mask != 0) {
        pos_ += static_cast<std::size_t>(__builtin_ctz(mask));
        return;
      }
      pos_ += 16;
    }
#endif
    while (text_.size() - pos_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, text_.data() + pos_, 8);
      if (needs_care(x, checked_)) return;
      pos_ += 8;
    }
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // Consumes `c` (after white space) when it is next.
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }
  bool null_literal() {
    skip_ws();
    if (text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // A string value into `out`; escapes other than \u are decoded.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    std::size_t run = pos_;
    for (;;) {
      skip_plain_words();
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        out.append(text_.data() + run, pos_ - run);
        if (++pos_ >= text_.size()) return false;
        switch (text_[pos_++]) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;  // \u and invalid escapes
        }
        run = pos_;
        continue;
      }
      if (c < 0x20) return false;
      if (!step_char(c)) return false;
    }
  }

  // A key, or any string that must have no escape at all: a view into the line.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t start = pos_;
    for (;;) {
      skip_plain_words();
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (!step_char(c)) return false;
    }
  }

  // A key and its colon.
  bool key(std::string_view& out) { return plain_string(out) && eat(':'); }

  // Plain integer digits (no sign): "0" or no leading zero, and at most
  // `max_digits` of them so that no range check is needed; no fraction or
  // exponent may follow.
  bool digits(std::uint64_t& out, std::size_t max_digits) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
    const std::size_t n = pos_ - start;
    if (n == 0 || n > max_digits || (n > 1 && text_[start] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    out = v;
    return true;
  }
  bool i64(std::int64_t& out) {
    skip_ws();
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    std::uint64_t v = 0;
    if (!digits(v, 18)) return false;
    if (negative && v == 0) return false;  // "-0" reads as a float
    out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  }
  bool u64(std::uint64_t& out) {
    skip_ws();
    return digits(out, 19);
  }

  bool peek_is(char c) {
    skip_ws();
    return pos_ < text_.size() && text_[pos_] == c;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool checked_;  // the text is known to be well-formed UTF-8
};

// A row object: string or null values, the later of two equal keys wins.
bool read_row(Scan& s, Row& row) {
  if (!s.eat('{')) return false;
  if (s.eat('}')) return true;
  std::string value;
  for (;;) {
    std::string_view name;
    if (!s.key(name)) return false;
    if (s.null_literal()) {
      row.set(std::string(name), std::nullopt);
    } else {
      if (!s.string(value)) return false;
      row.set(std::string(name), std::optional<std::string>(std::move(value)));
    }
    if (s.eat(',')) continue;
    return s.eat('}');
  }
}

bool read_data(Scan& s, std::optional<std::vector<Row>>& data) {
  if (s.null_literal()) return true;
  if (!s.eat('[')) return false;
  data.emplace();
  if (s.eat(']')) return true;
  for (;;) {
    Row& row = data->emplace_back();
    if (!read_row(s, row)) return false;
    if (s.eat(',')) continue;
    return s.eat(']');
  }
}

bool read_zedo(Scan& s, ZedoExt& zedo) {
  if (!s.eat('{')) return false;
  if (s.eat('}')) return true;
  bool seen_ts = false, seen_key = false;
  for (;;) {
    std::string_view key;
    if (!s.key(key)) return false;
    if (key == "commitTs") {
      if (seen_ts) return false;
      seen_ts = true;
      if (!s.null_literal()) {
        std::uint64_t ts = 0;
        if (!s.u64(ts)) return false;
        zedo.commit_ts = ts;
      }
    } else if (key == "rowkey") {
      if (seen_key) return false;
      seen_key = true;
      if (!s.null_literal()) {
        std::string_view text;
        if (!s.plain_string(text)) return false;
        auto bytes = codec::base64_decode(text);
        if (!bytes.ok()) return false;
        zedo.rowkey.emplace(std::move(bytes).value());
      }
    } else {
      return false;
    }
    if (s.eat(',')) continue;
    return s.eat('}');
  }
}

}  // namespace

std::optional<CDCEvent> decode_common_cdc_event(std::string_view line, LineBytes bytes) {
  std::optional<CDCEvent> event(std::in_place);
  if (!decode_common_cdc_event_into(line, *event, bytes)) return std::nullopt;
  return event;
}

bool decode_common_cdc_event_into(std::string_view line, CDCEvent& event, LineBytes bytes) {
  enum : unsigned { kId = 1, kDatabase = 2, kTable = 4, kType = 8, kData = 16, kZedo = 32 };
  constexpr unsigned kRequired = kId | kDatabase | kTable | kType | kZedo;
  Scan s(line, bytes);
  if (!s.eat('{')) return false;
  unsigned seen = 0;
  const auto first = [&seen](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  if (s.peek_is('}')) return false;  // the required keys are missing
  for (;;) {
    std::string_view key;
    if (!s.key(key)) return false;
    bool ok = false;
    if (key == "id") {
      ok = first(kId) && s.i64(event.id);
    } else if (key == "database") {
      ok = first(kDatabase) && s.string(event.database);
    } else if (key == "table") {
      ok = first(kTable) && s.string(event.table);
    } else if (key == "type") {
      ok = first(kType) && s.string(event.type);
    } else if (key == "data") {
      ok = first(kData) && read_data(s, event.data);
    } else if (key == "_zedo") {
      ok = first(kZedo) && read_zedo(s, event.zedo);
    }
    if (!ok) return false;
    if (s.eat(',')) continue;
    if (!s.eat('}')) return false;
    break;
  }
  return (seen & kRequired) == kRequired && s.at_end();
}

}  // namespace vorn::shard::cdc
