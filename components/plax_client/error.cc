/*
 * Turns each kind of client error into its display text, debug form, stable code, wrapped text and
 * retry decision. Both text forms visit the variant with one lambda per kind, while the code is
 * looked up by the kind's position in the variant, so the table and the variant must keep the same
 * order. An error raised through PLAX_OTHER_ERROR first passes through the location helper at the
 * end, and its message then holds the location in every form printed later.
 */
#include "plax_client/error.h"

#include <fmt/format.h>

#include "log_wrappers/value.h"
#include "text/debug_str.h"

namespace plax_client {

namespace {

using vorn::system::text::debug_quote;

// Joins the lambdas into one object whose call operator is overloaded, so std::visit picks by the
// held type. A kind left without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its base classes from the lambdas given.
template <class... F>
Overload(F...) -> Overload<F...>;

// Entry i is the code of the variant's alternative i. The strings are compared literally in
// error_test.cc, spelling included.
constexpr error_code::ErrorCode kCodes[] = {
    {"Mox:Plax:ClusterBootstraped", "", ""},  {"Mox:Plax:ClusterNotBootstraped", "", ""},
    {"Mox:Plax:Imcompatible", "", ""},        {"Mox:Plax:Grpc", "", ""},
    {"Mox:Plax:StreamDisconnect", "", ""},    {"Mox:Plax:Unknown", "", ""},
    {"Mox:Plax:RegionNotFound", "", ""},      {"Mox:Plax:StoreTombstone", "", ""},
    {"Mox:Plax:DataCompacted", "", ""},       {"Mox:Plax:StaleServiceGcSafePoint", "", ""},
};
// Catches a kind added without a code, or the reverse. It compares the counts only; two swapped
// entries would still compile.
static_assert(std::size(kCodes) == std::variant_size_v<Error::Kind>);

// Decimal list of the bytes: 01 ab gives "[1, 171]" and no bytes give "[]". The cast to uint8_t
// matters where char is signed, since ab would otherwise print as -85.
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::string SendError::to_string() const {
  return kind == SendErrorKind::kFull ? "send failed because channel is full"
                                      : "send failed because receiver is gone";
}

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const ClusterBootstrapped& k) {
            return fmt::format("cluster {} is already bootstrapped", k.cluster_id);
          },
          [](const ClusterNotBootstrapped& k) {
            return fmt::format("cluster {} is not bootstrapped", k.cluster_id);
          },
          [](const Incompatible&) {
            return std::string("feature is not supported in other cluster components");
          },
          [](const Grpc& k) { return k.to_string(); },
          [](const StreamDisconnect& k) { return k.to_string(); },
          [](const Other& k) { return "unknown error " + debug_quote(k.message); },
          [](const RegionNotFound& k) {
            // The key is binary, so it goes through log_wrappers::Value: the bytes 01 ab show as
            // 01AB.
            return fmt::format("region is not found for key {}", log_wrappers::Value(k.key));
          },
          [](const StoreTombstone& k) { return "store is tombstone " + debug_quote(k.message); },
          [](const DataCompacted& k) {
            return "required watch revision is smaller than current compact/min revision. " +
                   debug_quote(k.message);
          },
          [](const UnsafeServiceGcSafePoint& k) {
            return fmt::format(
                "the requested service gc safe point({}) isn't safe(safe point now is {})",
                k.requested, k.current_minimal);
          },
      },
      kind_);
}

std::string Error::debug() const {
  return std::visit(
      Overload{
          [](const ClusterBootstrapped& k) {
            return fmt::format("ClusterBootstrapped({})", k.cluster_id);
          },
          [](const ClusterNotBootstrapped& k) {
            return fmt::format("ClusterNotBootstrapped({})", k.cluster_id);
          },
          [](const Incompatible&) { return std::string("Incompatible"); },
          [](const Grpc& k) { return "Grpc(" + k.to_string() + ")"; },
          [](const StreamDisconnect& k) {
            return std::string(k.kind == SendErrorKind::kFull ? "StreamDisconnect(Full)"
                                                              : "StreamDisconnect(Disconnected)");
          },
          [](const Other& k) { return "Other(" + debug_quote(k.message) + ")"; },
          [](const RegionNotFound& k) { return "RegionNotFound(" + byte_list(k.key) + ")"; },
          [](const StoreTombstone& k) { return "StoreTombstone(" + debug_quote(k.message) + ")"; },
          [](const DataCompacted& k) { return "DataCompacted(" + debug_quote(k.message) + ")"; },
          [](const UnsafeServiceGcSafePoint& k) {
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("UnsafeServiceGcSafePoint {{ requested: {}, current_minimal: {} }}",
                               k.requested, k.current_minimal);
          },
      },
      kind_);
}

// Gives the inner error's own text. For Other that is the bare message, without the "unknown
// error" prefix and the quotes that to_string adds.
std::optional<std::string> Error::source() const {
  if (auto* g = get_if<Grpc>()) return g->to_string();
  if (auto* s = get_if<StreamDisconnect>()) return s->to_string();
  if (auto* o = get_if<Other>()) return o->message;
  return std::nullopt;
}

error_code::ErrorCode Error::error_code() const { return kCodes[kind_.index()]; }

// Incompatible, tombstone and region-not-found errors are among those left out, so a retrying
// caller returns them after the first answer.
bool Error::is_retryable() const {
  return is<ClusterNotBootstrapped>() || is<Grpc>() || is<StreamDisconnect>() ||
         is<DataCompacted>();
}

namespace detail {
// Cuts the path to what follows its last slash, so the text does not depend on the build
// directory: "a/b/f.cc", 3 and "x" give "[f.cc:3]: x". A name without a slash stays whole.
std::string located(std::string_view file, int line, std::string_view message) {
  const auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("[{}:{}]: {}", file, line, message);
}
}  // namespace detail

}  // namespace plax_client
