/*
 * Builds the explanation tree and prints it as JSON. to_pretty_json() owns the writer, and a
 * recursive helper emits each node's value and description before it descends into the details.
 */
#include "fulmex/src/query/explanation.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json/writer.h"

namespace fulmex::query {
namespace {

// The writer prints doubles in their shortest form; going through the
// float's own shortest digits keeps 0.2876821 from becoming
// 0.28768208622932434.
double as_shortest_double(float v) {
  // Infinities and NaN skip the digit round trip and reach the writer unchanged.
  if (!std::isfinite(v)) return v;
  char buf[32];
  // to_chars writes no terminator, so one byte is held back for the one strtod needs.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

void write(vorn::json::Writer& w, const Explanation& e) {
  w.begin_object();
  w.key("value").f64(as_shortest_double(e.value()));
  w.key("description").string(e.description());
  // A list that was never created leaves its key out instead of printing an empty array.
  if (e.details()) {
    w.key("details").begin_array();
    for (const Explanation& d : *e.details()) write(w, d);
    w.end_array();
  }
  if (e.context()) {
    w.key("context").begin_array();
    for (const std::string& c : *e.context()) w.string(c);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string context) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(context));
}

std::string Explanation::to_pretty_json() const {
  vorn::json::Writer w(vorn::json::Style::kPretty);
  write(w, *this);
  return std::move(w).take();
}

}  // namespace fulmex::query
