// The fake_plax binary as the local stack runs it.
#include <signal.h>

#include <gtest/gtest.h>

#include "testing/etcd/child_process.h"
#include "testing/fake_plax/fake_plax.h"
#include "testing/fake_plax/plax_codec.h"
#include "testing/fake_plax/raw_stream.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing {
namespace {

// The binary's output is captured in dir/out, so the test learns the port by polling that file,
// then proves the server answers on it.
TEST(FakePlaxBinaryTest, PrintsItsPortServesAndStopsOnSigterm) {
  TempDir dir("fake-plax-binary");
  auto child = ChildProcess::spawn({FAKE_PLAX_BINARY, "--cluster-id", "42"}, dir / "out");
  ASSERT_TRUE(child.ok());
  std::string out;
  // Waits for the newline rather than for any text, since a partly written port such as "412" of
  // "41234" would also parse.
  for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {  // at most 10 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = read_file(dir / "out");
  }
  ASSERT_NE(out.find('\n'), std::string::npos) << out;
  const int port = std::stoi(out);
  // Empty bytes are a valid protobuf message with every field at its default, so no request needs
  // encoding.
  auto answer = raw_unary(local_channel(port), std::string(kGetMembersPath), "");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  plaxpb::GetMembersResponse members;
  ASSERT_TRUE(plax_codec::decode(answer.message.value_or(""), members).ok());
  EXPECT_EQ(members.header().cluster_id(), 42u);
  EXPECT_EQ(child->stop(), 0);
}

TEST(FakePlaxBinaryTest, RefusesBadFlags) {
  TempDir dir("fake-plax-binary");
  // 70000 lies outside the 0 to 65535 range check, so parsing fails before a server starts and the
  // message names the option.
  auto run = run_command({FAKE_PLAX_BINARY, "--port", "70000"}, dir.path());
  ASSERT_TRUE(run.ok());
  EXPECT_NE(run->exit_code, 0);
  EXPECT_NE(run->output.find("--port"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace vorn::testing
