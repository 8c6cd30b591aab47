/*
 * Renders small hand-made stacks and checks the SVG as text, with regular expressions for frame
 * widths and colours and plain searches for titles and forbidden bytes.
 */
#include "status_server/profile/flamegraph.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace vorn::status_server::profile {
namespace {

// The width of the rectangle drawn for the frame titled `name`.
std::string width_of(const std::string& svg, const std::string& name) {
  std::smatch m;
  // The name enters the pattern unquoted, so callers pass it as escaped in the document and
  // without regex operators. An absent frame gives an empty string, which fails the comparison in
  // the caller.
  std::regex re("<title>" + name + R"re( \([^<]*</title><rect x="[0-9.]+" y="[0-9.]+" width="([0-9.]+)")re");
  if (!std::regex_search(svg, m, re)) return "";
  return m[1];
}

TEST(FlameGraph, WidthsFollowSampleSharesAndNamesAreEscaped) {
  std::vector<FoldedStack> stacks = {
      {{"busy-worker", "main_loop", "parse<op&>"}, 3},
      {{"busy-worker", "main_loop", "write"}, 1},
      {{"timer", "tick"}, 0},  // no sample: not drawn
  };
  std::string svg = render_flamegraph(stacks);
  // 1,180 px of frames for 4 samples.
  EXPECT_EQ(width_of(svg, "busy-worker"), "1180.0");
  EXPECT_EQ(width_of(svg, "main_loop"), "1180.0");
  // One sample is 1180 / 4 = 295 px wide, so three take 885.
  EXPECT_EQ(width_of(svg, "parse&lt;op&amp;&gt;"), "885.0");
  EXPECT_EQ(width_of(svg, "write"), "295.0");
  EXPECT_EQ(svg.find(">timer"), std::string::npos);
  EXPECT_NE(svg.find(R"(<title>parse&lt;op&amp;&gt; (3 samples, 75.00%)</title>)"), std::string::npos);
  std::regex fill(R"re(fill="rgb\(\d+,\d+,\d+\)")re");
  EXPECT_EQ(std::distance(std::sregex_iterator(svg.begin(), svg.end(), fill), std::sregex_iterator()), 5)
      << "background and four frames, each a plain rgb colour";
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

TEST(FlameGraph, NoSampleGivesNoDocument) {
  EXPECT_EQ(render_flamegraph({}), "");
  // A stack with a zero count is skipped, leaving the same total of zero as no stacks.
  EXPECT_EQ(render_flamegraph({{{"idle"}, 0}}), "");
}

TEST(FlameGraph, ControlBytesNeverReachTheDocument) {
  std::string svg = render_flamegraph({{{std::string("t\x01x"), "f\x1b"}, 1}});
  EXPECT_EQ(svg.find('\x01'), std::string::npos);
  EXPECT_EQ(svg.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vorn::status_server::profile
