// A fuzz target's entry point run over saved inputs, without libFuzzer.
//
// The test suite builds every fuzz target with this main and runs it over the
// target's seed folder, so a target cannot stop building, and no seed (every
// input a fuzzer once found is kept as a seed) can start failing, unseen
// between fuzzing runs; the fuzzing itself is scripts/fuzz.sh.
//
//   <target> [file-or-folder ...]
//
// Folders are read in name order; the empty input always runs first. Each
// input sits in a buffer of exactly its size, so a sanitizer build catches a
// read past its end. A failing input aborts the program, as under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "fuzz replay: %s is neither a file nor a folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());

  static const uint8_t kNothing[1] = {0};
  LLVMFuzzerTestOneInput(kNothing, 0);
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      return 2;
    }
    auto exact = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  }
  std::printf("fuzz replay: %zu inputs passed\n", inputs.size() + 1);
  return 0;
}
