/*
 * Checks the symbolizer against the test's own process: a marker function of known name and file
 * must be found, addresses in no loaded file must give nothing, and one instance must serve four
 * threads at once. Each of those tests builds its own instance with for_current_process and stops
 * there if that fails. The last test covers demangle alone, which needs no instance.
 */
#include "status_server/profile/symbolizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace vorn::status_server::profile {
namespace {

// Kept out of line so that the function has code of its own at the address the tests look up.
__attribute__((noinline)) int symbolized_marker_function(int x) { return x * 3 + 1; }

uintptr_t marker_address() { return reinterpret_cast<uintptr_t>(&symbolized_marker_function); }

TEST(Symbolizer, NamesOurFunctionsAndTheirFiles) {
  auto s = Symbolizer::for_current_process();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // One byte past the entry, so the lookup has to match the function's range and not just its
  // start.
  auto name = (*s)->function_name(marker_address() + 1);
  ASSERT_TRUE(name.has_value());
  EXPECT_NE(name->find("symbolized_marker_function(int)"), std::string::npos) << *name;
  auto frames = (*s)->frames(marker_address() + 1);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().function.find("symbolized_marker_function"), std::string::npos);
  EXPECT_TRUE(frames.back().file.ends_with("symbolizer_test.cc")) << frames.back().file;
  EXPECT_GT(frames.back().line, 0);

  auto module = (*s)->module_index(marker_address());
  ASSERT_TRUE(module.has_value());
  const LoadedModule& m = (*s)->modules()[*module];
  // The expected name is that of the test binary, so renaming the build target breaks this line.
  EXPECT_EQ(std::filesystem::path(m.path).filename(), "vorn_status_profile_test");
  EXPECT_EQ(m.build_id.size(), 40u) << "a 20-byte GNU build id in hex";
}

TEST(Symbolizer, AddressesOutsideEveryFileAreUnknownAndNeverRead) {
  auto s = Symbolizer::for_current_process();
  ASSERT_TRUE(s.ok());
  // Client-chosen addresses: unmapped, kernel space, the top of the range.
  for (uintptr_t a : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0xdeadbeef}, uintptr_t{0xffffffffff600000},
                      UINTPTR_MAX}) {
    EXPECT_FALSE((*s)->function_name(a).has_value()) << std::hex << a;
    EXPECT_TRUE((*s)->frames(a).empty()) << std::hex << a;
    EXPECT_FALSE((*s)->module_index(a).has_value()) << std::hex << a;
  }
}

TEST(Symbolizer, OneSymbolizerServesManyThreads) {
  auto s = Symbolizer::for_current_process();
  ASSERT_TRUE(s.ok());
  Symbolizer* sym = s->get();
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sym, &found, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread counts in its own element, so no lock is needed; the counts are read after
        // the joins.
        if (!sym->frames(marker_address() + static_cast<uintptr_t>(i % 4)).empty()) ++found[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : found) EXPECT_EQ(f, 200);
}

TEST(Demangle, NamesAndNonNames) {
  EXPECT_EQ(demangle("_ZN4vorn3fooEi"), "vorn::foo(int)");
  EXPECT_EQ(demangle("main"), "main");
  // A bare mangling prefix is no complete name, so it comes back as it was sent.
  EXPECT_EQ(demangle("_Z"), "_Z");
  EXPECT_EQ(demangle(nullptr), "");
}

}  // namespace
}  // namespace vorn::status_server::profile
