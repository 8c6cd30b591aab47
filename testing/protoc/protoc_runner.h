// Runs protobuf's own compiler on bytes or text, for tests that check our
// codecs against it (protoc --decode_raw, --encode, --decode).
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vorn::testing {

// Runs `protoc` (the build's path to it) with `args`, `input` on its
// standard input, files in `dir`; gives its standard output. A failed run
// fails the calling test with the command and protoc's message; its standard
// error never mixes into the output, which may be binary.
inline std::string run_protoc(const std::string& protoc, const std::string& args,
                              const std::string& input, const std::filesystem::path& dir) {
  const auto in = dir / "protoc.in";
  const auto out = dir / "protoc.out";
  const auto err = dir / "protoc.err";
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = "'" + protoc + "' " + args + " < '" + in.string() + "' > '" +
                          out.string() + "' 2> '" + err.string() + "'";
  const int rc = std::system(cmd.c_str());
  auto read = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << "\n" << read(err);
  return read(out);
}

}  // namespace vorn::testing
