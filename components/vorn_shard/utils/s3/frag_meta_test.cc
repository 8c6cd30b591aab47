/*
 * Checks the conversion of file names to FragMeta, the way back, and the exact error texts of
 * both. Small builders make the names of a complete segment and join such lists, so a test states
 * only how its input differs from a whole fragment. Encoded segments are compared through a map or
 * after sorting, because their order is not promised, while the decoder's list is compared in
 * order. A round trip ties the two functions together.
 */
#include "vorn_shard/utils/s3/frag_meta.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "vorn_shard/utils/s3/frag_files.h"

namespace vorn::shard::utils::s3 {
namespace {

// Both ids are 32 lowercase hex digits, as decoding demands, and kA sorts before kB, which the
// sorted expectations below rely on.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

// Gives the names in the order decoding lists them, delete file first and then the components, so
// the result can serve directly as an expected value.
std::vector<std::string> seg_files(const std::string& id, const std::string& del = "") {
  std::vector<std::string> out;
  if (!del.empty()) out.push_back("index/" + id + del);
  for (auto s : kSegmentSuffixes) out.push_back("index/" + id + std::string(s));
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The three handles differ, so a mix-up between the min, mid and max fields would show.
HandleStat stat() { return HandleStat{3, handle::Handle("a"), handle::Handle("m"), handle::Handle("z")}; }

TEST(EncodeFragMeta, DescribesSegmentsDeletesAndProperty) {
  // kB comes before kA and the deleted set before the meta file, so the test also shows that input
  // order does not matter.
  const auto names = concat({{"deleted_set", "index/meta.json"}, seg_files(kB), seg_files(kA, ".42.del")});
  auto meta = encode_frag_meta("/data/f1", "pre/f1", names, 1234, stat());
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->format_version(), 1u);
  EXPECT_EQ(meta->frag_path(), "pre/f1");
  EXPECT_TRUE(meta->has_deleted_set());
  // Needed besides the map comparison below, because a segment listed twice would collapse into
  // one map entry.
  ASSERT_EQ(meta->segs_size(), 2);
  std::map<std::string, std::string> segs;
  for (const auto& s : meta->segs()) segs[s.seg_id()] = s.del_suffix();
  EXPECT_EQ(segs, (std::map<std::string, std::string>{{kA, ".42.del"}, {kB, ""}}));
  ASSERT_TRUE(meta->has_property());
  EXPECT_EQ(meta->property().size(), 1234u);
  EXPECT_EQ(meta->property().count(), 3u);
  EXPECT_EQ(meta->property().min_handle(), "a");
  EXPECT_EQ(meta->property().mid_handle(), "m");
  EXPECT_EQ(meta->property().max_handle(), "z");
}

TEST(EncodeFragMeta, MetaJsonAloneGivesNoSegments) {
  // A fragment with no segments is valid, and its property is set even though the handle
  // statistics are all defaults.
  auto meta = encode_frag_meta("/d", "p", {"index/meta.json"}, 10, HandleStat{});
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->segs_size(), 0);
  EXPECT_FALSE(meta->has_deleted_set());
  EXPECT_TRUE(meta->has_property());
}

// The last row lacks both the meta file and five components. The missing meta file is what gets
// reported, because it is checked before any segment is examined.
TEST(EncodeFragMeta, ErrorTable) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  const std::string m = "index/meta.json";
  const Case cases[] = {
      {{m, "other/x"}, R"(Unknown file=other/x, local_frag_path=/d, relative_fnames=["index/meta.json", "other/x"])"},
      {{m, "index/nodot"}, "split '.' failed, str=nodot, fname=index/nodot"},
      {{m, "index/" + kA + ".bogus"},
       "Unknown file=index/" + kA + ".bogus, seg_id=" + kA +
           R"(, suffix=.bogus, local_frag_path=/d, relative_fnames=["index/meta.json", "index/)" + kA + R"(.bogus"])"},
      {{"index/" + kA + ".fast"}, R"(Missing index/meta.json, local_frag_path=/d, relative_fnames=["index/)" + kA + R"(.fast"])"},
  };
  for (const auto& c : cases) {
    auto r = encode_frag_meta("/d", "p", c.names, 0, HandleStat{});
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(EncodeFragMeta, IncompleteSegmentsAreRejected) {
  auto missing = seg_files(kA);
  // Without a delete file the list starts with ".fast", ".fieldnorm", ".idx", so offset 2 is the
  // third component.
  missing.erase(missing.begin() + 2);  // no .idx
  auto seventh = seg_files(kA);
  // All six components are present here, so a check for presence alone would let this set through.
  seventh.push_back("index/" + kA + ".term");  // listed twice
  // These sets have too few or too many files, yet they fail the same comparison and so share one
  // message.
  const std::vector<std::string> bad_sets[] = {
      missing,
      concat({seg_files(kA, ".1.del"), {"index/" + kA + ".2.del"}}),  // two delete files
      seventh,
  };
  for (const auto& set : bad_sets) {
    auto names = concat({{"index/meta.json"}, set});
    auto r = encode_frag_meta("/d", "p", names, 0, HandleStat{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Missing seg files for seg_id=" + kA +
                                         ", local_frag_path=/d, relative_filenames=" + format_fnames(names));
  }
}

TEST(DecodeFragMeta, ListsFilesInOrderAndRoundTrips) {
  ::vorn::FragMeta meta;
  meta.set_format_version(1);
  meta.set_frag_path("p");
  meta.set_has_deleted_set(true);
  auto* a = meta.add_segs();
  a->set_seg_id(kA);
  a->set_del_suffix(".7.del");
  // The delete suffix is left unset and reads as empty, so no delete file is listed for kB.
  meta.add_segs()->set_seg_id(kB);
  auto names = decode_frag_meta(meta);
  ASSERT_TRUE(names.ok());
  // That makes 2 + 7 + 6 = 15 names, with segments in the order they were added.
  EXPECT_EQ(*names, concat({{"index/meta.json", "deleted_set"}, seg_files(kA, ".7.del"), seg_files(kB)}));

  // Names carry neither sizes nor handles, so zeros are passed, and only the segments and the
  // deleted-set flag are compared.
  auto back = encode_frag_meta("/d", "p", *names, 0, HandleStat{});
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->has_deleted_set());
  std::vector<std::pair<std::string, std::string>> segs;
  for (const auto& s : back->segs()) segs.emplace_back(s.seg_id(), s.del_suffix());
  std::sort(segs.begin(), segs.end());
  EXPECT_EQ(segs, (std::vector<std::pair<std::string, std::string>>{{kA, ".7.del"}, {kB, ""}}));

  ::vorn::FragMeta empty;
  // A default message has no segments and no deleted set, but the meta file is still listed.
  EXPECT_EQ(*decode_frag_meta(empty), std::vector<std::string>{"index/meta.json"});
}

// The names become local paths of the download: nothing outside the shape of
// a segment file may pass.
TEST(DecodeFragMeta, RejectsEntriesThatWouldEscapeTheFolder) {
  // Each row breaks one rule. The third id is one digit too long, at 33. Of the suffixes,
  // "/../../x.del" ends correctly but does not start with a dot, "..del" has no digits between its
  // dots, and ".12.fast" has the digits but the wrong ending.
  struct Case {
    std::string seg_id, del_suffix, message;
  } cases[] = {
      {"../../../../etc/passwd", "", R"(Invalid seg_id="../../../../etc/passwd" in FragMeta of frag_path=p: not 32 lowercase hex digits)"},
      {"0123456789ABCDEF0123456789abcdef", "", R"(Invalid seg_id="0123456789ABCDEF0123456789abcdef" in FragMeta of frag_path=p: not 32 lowercase hex digits)"},
      {kA + "0", "", R"(Invalid seg_id=")" + kA + R"(0" in FragMeta of frag_path=p: not 32 lowercase hex digits)"},
      {"", "", R"(Invalid seg_id="" in FragMeta of frag_path=p: not 32 lowercase hex digits)"},
      {kA, "/../../x.del", R"(Invalid del_suffix="/../../x.del" of seg_id=)" + kA + R"( in FragMeta of frag_path=p: not .{opstamp}.del)"},
      {kA, "..del", R"(Invalid del_suffix="..del" of seg_id=)" + kA + R"( in FragMeta of frag_path=p: not .{opstamp}.del)"},
      {kA, ".12.fast", R"(Invalid del_suffix=".12.fast" of seg_id=)" + kA + R"( in FragMeta of frag_path=p: not .{opstamp}.del)"},
  };
  for (const auto& c : cases) {
    ::vorn::FragMeta meta;
    meta.set_frag_path("p");
    // A valid segment goes first, to show that a later bad entry fails the whole call instead of
    // giving the names gathered so far.
    meta.add_segs()->set_seg_id(kB);
    auto* s = meta.add_segs();
    s->set_seg_id(c.seg_id);
    s->set_del_suffix(c.del_suffix);
    auto r = decode_frag_meta(meta);
    ASSERT_FALSE(r.ok()) << c.seg_id;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace vorn::shard::utils::s3
