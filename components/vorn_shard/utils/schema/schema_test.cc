/*
 * Checks the schema built from column lists, the validation order of IndexMeta, the shard and
 * fragment path texts, and the opening of the engine's writer. Most tests run tables of cases and
 * compare whole error texts, so a changed message fails here too. The schema tests pass their
 * lists straight to the IndexMeta constructor, which checks nothing, so a refusal there comes from
 * build_index_schema itself. The writer tests build a real index in a temporary directory and
 * depend on when each writer is dropped, because a live writer holds the index lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fulmex/src/index/index.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/schema/frag_index.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::utils::schema {
namespace {

using fulmex::schema::BytesOptions;
using fulmex::schema::FieldEntry;
using fulmex::schema::NumericOptions;
using fulmex::schema::TextOptions;

using namespace test_columns;

// Spelled out here rather than taken from the code under test, so a change of tokenizer, record
// option or field norms there makes the comparison fail.
TextOptions index_text(bool stored) {
  using namespace fulmex::schema;
  return TextOptions()
      .set_indexing(TextFieldIndexing()
                        .set_tokenizer("default")
                        .set_record(IndexRecordOption::kWithFreqsAndPositions)
                        .set_fieldnorms(true))
      .set_stored(stored);
}

// Their order matters: they take field ids 0, 1 and 2, and the expected entries of a case are
// appended after them.
std::vector<FieldEntry> fixed_fields() {
  using namespace fulmex::schema;
  return {FieldEntry::new_bytes("handle", BytesOptions().set_indexed().set_fieldnorms().set_stored()),
          FieldEntry::new_text("handle_fast", TextOptions().set_fast(FastFieldTextOptions::is_enabled(true))),
          FieldEntry::new_u64("column_-1024", NumericOptions().set_stored())};
}

struct SchemaCase {
  const char* name;
  std::vector<vorn::ColumnInfo> index_columns;
  std::vector<vorn::ColumnInfo> pk_columns;
  std::vector<FieldEntry> extra;  // after the three fixed fields, in field-id order
};

TEST(BuildIndexSchema, FieldsIdsAndOptionsFollowTheColumns) {
  const auto stored_num = NumericOptions().set_stored();
  // In the first case ids 7 and 3 are deliberately not in numeric order: column_7 must get field
  // id 3, column_3 id 4 and the key column_1 id 5, which shows that nothing sorts by column id. In
  // the second, one column is in both lists and must give a single field, so the schema has four
  // fields, not five.
  const std::vector<SchemaCase> cases = {
      {"index columns keep index order, pk after",
       {col(7, kVarchar), col(3, kBlob)},
       {col(1, kLongLong, 0, true)},
       {FieldEntry::new_text("column_7", index_text(false)), FieldEntry::new_text("column_3", index_text(false)),
        FieldEntry::new_i64("column_1", stored_num)}},
      {"pk that is an index column is one stored text field",
       {col(4, kVarchar, 0, true)},
       {col(4, kVarchar, 0, true)},
       {FieldEntry::new_text("column_4", index_text(true))}},
      {"unsigned big integer pk",
       {col(2, kVarchar)},
       {col(1, kLongLong, kUnsigned, true)},
       {FieldEntry::new_text("column_2", index_text(false)), FieldEntry::new_u64("column_1", stored_num)}},
      {"unsigned binary integer pk is still u64",
       {col(2, kVarchar)},
       {col(1, kLong, kUnsigned | kBinary, true)},
       {FieldEntry::new_text("column_2", index_text(false)), FieldEntry::new_u64("column_1", stored_num)}},
      {"varchar pk is bytes; negative ids keep their sign",
       {col(-5, kVarchar)},
       {col(-6, kVarchar, 0, true), col(9, kLong, 0, true)},
       {FieldEntry::new_text("column_-5", index_text(false)),
        FieldEntry::new_bytes("column_-6", BytesOptions().set_stored()), FieldEntry::new_i64("column_9", stored_num)}},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = IndexMeta(c.index_columns, c.pk_columns).build_index_schema();
    ASSERT_TRUE(schema.ok()) << schema.error().to_string();
    std::vector<FieldEntry> want = fixed_fields();
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // Must stop the test on a mismatch, since the loop below indexes the schema's fields up to the
    // expected count.
    ASSERT_EQ(schema->num_fields(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(schema->fields()[i], want[i]) << schema->fields()[i].debug_string();
      // Looks the field up by name as well, so that the position in the list and the id the engine
      // hands out are shown to agree.
      auto id = schema->get_field(want[i].name());
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(id->field_id(), i);
    }
  }
}

TEST(BuildIndexSchema, RefusesUnsupportedPkAndRepeatedNames) {
  struct Case {
    std::vector<vorn::ColumnInfo> index_columns, pk_columns;
    std::string want;
  };
  // Has the same type code as a supported string key; the binary bit alone makes it unsupported.
  // The double below fails for another reason: code 5 is in neither list of supported types.
  const vorn::ColumnInfo varbinary = col(1, kVarchar, kBinary, true);
  const vorn::ColumnInfo dbl = col(1, kDouble, 0, true);
  // Field names depend on the column id and not on the type, so a varchar and a blob that both
  // have id 2 collide. Id -1024 collides with the version field, once from the index columns and
  // once from the key columns, as both are added after the fixed fields.
  const std::vector<Case> cases = {
      {{col(2, kVarchar)}, {varbinary}, fmt::format("Unsupported PK column={}", grpc::debug(varbinary))},
      {{col(2, kVarchar)}, {dbl}, fmt::format("Unsupported PK column={}", grpc::debug(dbl))},
      {{col(2, kVarchar), col(2, kBlob)}, {col(1, kLong)}, "Field already exists in schema column_2"},
      {{col(-1024, kVarchar)}, {col(1, kLong)}, "Field already exists in schema column_-1024"},
      {{col(2, kVarchar)}, {col(-1024, kLong)}, "Field already exists in schema column_-1024"},
  };
  for (const Case& c : cases) {
    auto schema = IndexMeta(c.index_columns, c.pk_columns).build_index_schema();
    ASSERT_FALSE(schema.ok()) << c.want;
    EXPECT_EQ(schema.error().to_string(), c.want);
  }
  // The expected texts above are built with the same debug helper as the error, so this compares
  // the start of a column's debug text with a literal.
  EXPECT_THAT(grpc::debug_string(varbinary), ::testing::StartsWith("ColumnInfo { column_id: 1,"));
}

// One valid pair comes first; each later call then breaks the table or the index and names the
// check that must answer.
TEST(IndexMetaCreate, ChecksTheTableFirstThenTheIndex) {
  vorn::TableInfo table;
  table.set_is_clustered(true);
  *table.add_columns() = col(1, kLong, 0, false);
  *table.add_columns() = col(2, kLongLong, 0, true);
  *table.add_columns() = col(3, kVarchar, 0, true);
  vorn::IndexInfo index;
  *index.add_columns() = col(5, kVarchar);

  auto meta = IndexMeta::create(table, index);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  // Column 1 is not part of the primary key and must be left out, while columns 2 and 3 keep their
  // table order.
  ASSERT_EQ(meta->pk_columns().size(), 2u);
  EXPECT_EQ(meta->pk_columns()[0].column_id(), 2);
  EXPECT_EQ(meta->pk_columns()[1].column_id(), 3);
  ASSERT_EQ(meta->index_columns().size(), 1u);

  vorn::IndexInfo bad_index;
  *bad_index.add_columns() = col(5, kVarchar, kBinary);
  EXPECT_EQ(IndexMeta::create(table, bad_index).error().to_string(), "Index columns type not supported");
  EXPECT_EQ(IndexMeta::create(table, vorn::IndexInfo()).error().to_string(), "Index columns must not be empty");

  vorn::TableInfo unclustered = table;
  unclustered.set_is_clustered(false);
  // Both arguments are bad here. Getting the table's message shows that the table is checked
  // before the index.
  EXPECT_EQ(IndexMeta::create(unclustered, bad_index).error().to_string(), "Only clustered index is supported");
  vorn::TableInfo no_pk;
  // Needed to get past the clustering check, so that the missing primary key is what gets
  // reported.
  no_pk.set_is_clustered(true);
  *no_pk.add_columns() = col(1, kLong);
  EXPECT_EQ(IndexMeta::create(no_pk, index).error().to_string(), "Primary key must not be empty");
}

TEST(ShardTracingId, SignedTableAndIndexUnsignedShard) {
  EXPECT_EQ(s3::shard_tracing_id(1, 2, 3), "t_1/i_2/s_3");
  EXPECT_EQ(s3::shard_tracing_id(-5, 2, 3), "t_-5/i_2/s_3");
  // The extreme values show the signedness of each part: the table and index ids keep a minus
  // sign, while the largest shard id prints as a full unsigned number and not as -1.
  EXPECT_EQ(s3::shard_tracing_id(INT64_MIN, -1, UINT64_MAX), "t_-9223372036854775808/i_-1/s_18446744073709551615");
}

// The slash is part of the format text, so it is added whatever the path holds.
TEST(FragIndexPaths, JoinWithSlash) {
  EXPECT_EQ(frag_index_path("/data/t_1/i_2/f_3"), "/data/t_1/i_2/f_3/index");
  EXPECT_EQ(frag_index_meta_path("/data/t_1/i_2/f_3"), "/data/t_1/i_2/f_3/index/meta.json");
  EXPECT_EQ(frag_index_path(""), "/index");
}

class CreateIndexWriterTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  fulmex::index::Index make_index() {
    auto schema = IndexMeta({col(2, kVarchar)}, {col(1, kLong, 0, true)}).build_index_schema();
    EXPECT_TRUE(schema.ok());
    auto index = fulmex::index::Index::create_in_dir(dir_.path(), *schema);
    EXPECT_TRUE(index.ok());
    return *index;
  }
  // GoogleTest makes a new fixture for each test, so each gets its own directory. As a member it
  // also outlives the indexes and writers local to the test body.
  vorn::testing::TempDir dir_;
};

TEST_F(CreateIndexWriterTest, BudgetPerThreadBoundaries) {
  constexpr uint64_t k128MiB = 134'217'728;
  struct Case {
    size_t threads;
    uint64_t budget;
    bool ok;
    const char* root;
  };
  // The limits apply to each thread's share, not to the total. 134,217,728 over 9 threads is
  // 14,913,080, just under the minimum, and the last case splits 8,587,934,590 into two shares of
  // 4,293,967,295, one byte above the largest accepted.
  const Case cases[] = {
      {8, k128MiB, true, ""},  // 16,777,216 per thread
      {9, k128MiB, false, "The memory arena in bytes per thread needs to be at least 15000000."},
      {1, 15'000'000, true, ""},
      {1, 14'999'999, false, "The memory arena in bytes per thread needs to be at least 15000000."},
      {1, 4'293'967'294, true, ""},
      {1, 4'293'967'295, false, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {2, 2 * uint64_t{4'293'967'295}, false, "The memory arena in bytes per thread cannot exceed 4293967295"},
  };
  fulmex::index::Index index = make_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, {} bytes", c.threads, c.budget));
    // Passes a copy of the index, since the function takes it by value and later cases need it
    // again. Copies still compete for the same lock.
    auto writer = create_index_writer(index, c.threads, c.budget, "/f/1");
    ASSERT_EQ(writer.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*writer)->memory_budget_per_thread(), c.budget / c.threads);
      EXPECT_EQ((*writer)->worker_thread_names().size(), c.threads);
    } else {
      // The message is the context added by create_index_writer; the engine's own reason lies
      // beneath it and is read through root_cause.
      EXPECT_EQ(writer.error().message(), "create_index_writer failed. frag_path=/f/1");
      EXPECT_THAT(writer.error().root_cause(), ::testing::HasSubstr(c.root));
    }
    // Each writer is dropped (or never built) before the next case, so every
    // refusal must have left the lock free for it.
  }
}

TEST_F(CreateIndexWriterTest, ZeroThreadsIsRefusedBeforeTheLockAndHeldLockIsReported) {
  fulmex::index::Index index = make_index();
  // Stays alive through the next two attempts, which is what keeps the lock held.
  auto first = create_index_writer(index, 1, 134'217'728, "/f/2");
  ASSERT_TRUE(first.ok()) << first.error().to_string();

  // With the lock held, 0 threads still gets its own refusal, not the lock's.
  auto zero = create_index_writer(index, 0, 134'217'728, "/f/2");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(), "index_num_threads must be at least 1, frag_path=/f/2");

  auto second = create_index_writer(index, 1, 134'217'728, "/f/2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "create_index_writer failed. frag_path=/f/2");
  EXPECT_THAT(second.error().root_cause(),
              ::testing::HasSubstr("Failed to acquire index lock. If you are using a regular directory, this "
                                   "means there is already an `IndexWriter` working on this `Directory`, in "
                                   "this process or in a different process."));
  // Destroys the writer inside the result and so releases the lock. The open that follows also
  // shows that the two refused attempts left nothing locked.
  first->reset();
  EXPECT_TRUE(create_index_writer(index, 1, 134'217'728, "/f/2").ok());
}

}  // namespace
}  // namespace vorn::shard::utils::schema
