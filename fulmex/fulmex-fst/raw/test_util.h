// Helpers shared by the transducer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fulmex/fulmex-fst/raw/builder.h"
#include "fulmex/fulmex-fst/raw/fst.h"

namespace fulmex::fst::raw::testing {

// The span borrows the view's characters without copying, so the string behind it must outlive
// every use of the result.
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Entries go in exactly as listed, so any key order the builder demands is up to the caller.
inline std::vector<uint8_t> build(const std::vector<std::pair<std::string, Output>>& entries) {
  common::VecWriter w;
  auto b = Builder::new_type(w, 0);
  EXPECT_TRUE(b.ok());
  for (const auto& [k, v] : entries) {
    auto r = b->insert(bytes_of(k), v);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
  auto len = b->into_inner();
  EXPECT_TRUE(len.ok());
  // The length the builder reports must equal what reached the writer.
  EXPECT_EQ(*len, w.bytes().size());
  return std::move(w).take();
}

// The vector moves into an OwnedBytes, so the caller need not keep a buffer alive.
inline Fst open(std::vector<uint8_t> bytes) {
  auto f = Fst::create(ownedbytes::OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(f.ok()) << f.error().to_string();
  return *std::move(f);
}

inline std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace fulmex::fst::raw::testing
