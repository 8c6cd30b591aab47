/*
 * Fixes the exact wording and structure of the engine's errors. A parameterised table compares
 * kind, printed form and debug form of sample errors with literal strings, so a changed word,
 * quote or blank fails here. The tests after it cover what the strings can't show: which errors
 * expose a source, what the payload accessors return, that copies share their I/O payload, and how
 * errors are lifted from the byte layer and turned into base errors. The tests share only
 * constants and can run in any order.
 */
#include "fulmex/src/error/fulmex_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace fulmex {
namespace {

using common::IoError;
using Kind = FulmexError::Kind;

// Debug form of an I/O error made from ENOENT, which is code 2. The open-for-write row and the I/O
// row both embed it, so they must change together. The message is the system's own text for that
// code.
const std::string kEnoentDebug =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

// Expected text for Version{0, 30, 1, 8}. The 7 is the format in VERSION, both 8s come from the
// record's fourth number, and 0.30 is its major and minor; the patch number 1 is not printed, as
// "x" takes its place.
const std::string kFormat8Text =
    "Library version: 7, index version: 8. Change fulmex to a version compatible with index "
    "format 8 (e.g. 0.30.x) and rebuild your project.";

// One table row: an error and the three things expected of it. Aggregate initialisation follows
// the field order, so reordering the fields means reordering every row.
struct KindCase {
  // Becomes the suffix of the generated test name, so googletest needs it to be unique within the
  // table and to hold only letters, digits and underscores.
  const char* name;
  // Rows pass OpenReadError, IoError, DataCorruption and similar values here directly, so building
  // the table also checks that they convert implicitly to FulmexError.
  FulmexError error;
  Kind kind;
  std::string printed;
  std::string debug;
};

class FulmexErrorKindTest : public testing::TestWithParam<KindCase> {};

// Runs once per row. EXPECT is used instead of ASSERT so that a wrong kind doesn't hide a wrong
// text in the same row.
TEST_P(FulmexErrorKindTest, KindPrintedAndDebugForms) {
  const KindCase& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.to_string(), c.printed);
  EXPECT_EQ(c.error.debug_string(), c.debug);
}

// One row per kind, in declaration order.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, FulmexErrorKindTest,
    testing::Values(
        KindCase{"OpenDirectoryError", OpenDirectoryError::does_not_exist("/data/idx"),
                 Kind::kOpenDirectoryError,
                 "Failed to open the directory: 'DoesNotExist(\"/data/idx\")'",
                 "OpenDirectoryError(DoesNotExist(\"/data/idx\"))"},
        // A missing file opened for reading: kind name with the quoted path, in quotes.
        KindCase{"OpenReadError", OpenReadError::file_does_not_exist("meta.json"),
                 Kind::kOpenReadError,
                 "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'",
                 "OpenReadError(FileDoesNotExist(\"meta.json\"))"},
        KindCase{"OpenWriteError", OpenWriteError::from_io(IoError::from_errno(ENOENT), "a.idx"),
                 Kind::kOpenWriteError,
                 "Failed to open file for write: 'IoError { io_error: " + kEnoentDebug +
                     ", filepath: \"a.idx\" }'",
                 "OpenWriteError(IoError { io_error: " + kEnoentDebug +
                     ", filepath: \"a.idx\" })"},
        KindCase{"IndexAlreadyExists", FulmexError::index_already_exists(),
                 Kind::kIndexAlreadyExists, "Index already exists", "IndexAlreadyExists"},
        KindCase{"LockFailureWithoutText",
                 FulmexError::lock_failure(LockError::lock_busy(), std::nullopt),
                 Kind::kLockFailure, "Failed to acquire Lockfile: LockBusy. None",
                 "LockFailure(LockBusy, None)"},
        KindCase{"LockFailureWithText",
                 FulmexError::lock_failure(LockError::lock_busy(),
                                           "Failed to acquire index lock. \"x\""),
                 Kind::kLockFailure,
                 "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. "
                 "\\\"x\\\"\")",
                 "LockFailure(LockBusy, Some(\"Failed to acquire index lock. \\\"x\\\"\"))"},
        // The I/O error's plain text, in single quotes.
        KindCase{"IoError", IoError::from_errno(ENOENT), Kind::kIoError,
                 "An IO error occurred: 'No such file or directory (os error 2)'",
                 "IoError(" + kEnoentDebug + ")"},
        KindCase{"DataCorruptionWithPath",
                 DataCorruption::in_file("meta.json", "Meta file cannot be deserialized"),
                 Kind::kDataCorruption,
                 "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
                 "deserialized.'",
                 "DataCorruption(Data corruption (in file `\"meta.json\"`): Meta file cannot be "
                 "deserialized.)"},
        KindCase{"DataCorruptionWithoutPath", DataCorruption::comment_only("bad doc"),
                 Kind::kDataCorruption, "Data corrupted: 'Data corruption: bad doc.'",
                 "DataCorruption(Data corruption: bad doc.)"},
        KindCase{"Poisoned", FulmexError::poisoned(), Kind::kPoisoned,
                 "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
        KindCase{"FieldNotFound", FulmexError::field_not_found("title"), Kind::kFieldNotFound,
                 "The field does not exist: 'title'", "FieldNotFound(\"title\")"},
        KindCase{"InvalidArgument", FulmexError::invalid_argument("bad"), Kind::kInvalidArgument,
                 "An invalid argument was passed: 'bad'", "InvalidArgument(\"bad\")"},
        KindCase{"ErrorInThread", FulmexError::error_in_thread("died"), Kind::kErrorInThread,
                 "An error occurred in a thread: 'died'", "ErrorInThread(\"died\")"},
        KindCase{"IndexBuilderMissingArgument",
                 FulmexError::index_builder_missing_argument("schema"),
                 Kind::kIndexBuilderMissingArgument,
                 "Missing required index builder argument when open/create index: 'schema'",
                 "IndexBuilderMissingArgument(\"schema\")"},
        KindCase{"SchemaError", FulmexError::schema_error("dup"), Kind::kSchemaError,
                 "Schema error: 'dup'", "SchemaError(\"dup\")"},
        // No blank between the period and the quote.
        KindCase{"SystemError", FulmexError::system_error("One of the callback panicked."),
                 Kind::kSystemError, "System error.'One of the callback panicked.'",
                 "SystemError(\"One of the callback panicked.\")"},
        KindCase{"IncompatibleIndex",
                 FulmexError::incompatible_index(
                     Incompatibility::version_mismatch(Version{0, 30, 1, 8})),
                 Kind::kIncompatibleIndex, kFormat8Text, "IncompatibleIndex(" + kFormat8Text + ")"},
        KindCase{"InternalError", FulmexError::internal_error("oops"), Kind::kInternalError,
                 "Internal error: 'oops'", "InternalError(\"oops\")"},
        KindCase{"DeserializeError",
                 DeserializeError::type_mismatch(ValueType::kString, ValueType::kU64),
                 Kind::kDeserializeError,
                 "Deserialize error: Type Mismatch: Expected String but found U64",
                 "DeserializeError(TypeMismatch { expected: String, actual: U64 })"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses an index older than the engine, where the table row for IncompatibleIndex uses a newer one.
// version_mismatch does not judge the version; it only pairs it with VERSION.
TEST(IncompatibilityTest, NamesLibraryFormatAndIndexVersion) {
  const Incompatibility old_index = Incompatibility::version_mismatch(Version{0, 19, 2, 3});
  EXPECT_EQ(old_index.library_version, VERSION);
  // 7 comes from VERSION, 3 from the index's format number, and 0.19 from its major and minor;
  // patch 2 is dropped.
  EXPECT_EQ(old_index.debug_string(),
            "Library version: 7, index version: 3. Change fulmex to a version compatible with "
            "index format 3 (e.g. 0.19.x) and rebuild your project.");
}

TEST(VersionTest, EngineVersionAndReadableRange) {
  // The parentheses around the braced Version are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(VERSION, (Version{0, 25, 0, 7}));
  // Formats 3 and 8 lie just outside the readable range on either side, 0 is what a
  // default-constructed Version holds, and the last is the largest value the field can take.
  for (std::uint32_t format : {0u, 3u, 8u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(is_readable_index_format(format)) << format;
  }
  // Covers the entire readable range, both inclusive ends among them. Raising the engine's format
  // means changing this list, the one above and the format texts together.
  for (std::uint32_t format : {4u, 5u, 6u, 7u}) EXPECT_TRUE(is_readable_index_format(format)) << format;
}

// An error wrapping an open error hands that error out as its source, for all three open kinds.
TEST(FulmexErrorTest, SourceIsTheWrappedOpenError) {
  const FulmexError read = OpenReadError::file_does_not_exist("meta.json");
  const auto source = read.source();
  // ASSERT stops the test here, because the following lines dereference the optional and then the
  // pointer.
  ASSERT_TRUE(source.has_value());
  ASSERT_NE(source->open_read_error(), nullptr);
  EXPECT_EQ(source->open_directory_error(), nullptr);
  // The source prints its own sentence, without the "Failed to open file for read" prefix. The
  // outer error's printed form embeds the source's debug form instead, as the OpenReadError row in
  // the table shows.
  EXPECT_EQ(source->to_string(), "Files does not exist: \"meta.json\"");
  EXPECT_EQ(source->debug_string(), "FileDoesNotExist(\"meta.json\")");

  const FulmexError dir = OpenDirectoryError::not_a_directory("/x");
  ASSERT_TRUE(dir.source().has_value());
  EXPECT_EQ(dir.source()->to_string(), "Path exists but is not a directory: '/x'.");

  const FulmexError write = OpenWriteError::file_already_exists("a");
  ASSERT_TRUE(write.source().has_value());
  EXPECT_NE(write.source()->open_write_error(), nullptr);
}

// Carrying a typed payload is not enough to have a source: the I/O, lock, incompatibility and
// corruption errors here carry one, yet source() stays empty.
TEST(FulmexErrorTest, OtherKindsHaveNoSource) {
  // The loop deduces its element type from the braced list, which works only if every element has
  // the same type. Hence the explicit FulmexError(...) around the IoError and the DataCorruption.
  for (const FulmexError& e :
       {FulmexError(IoError::from_errno(EACCES)),
        FulmexError::lock_failure(LockError::lock_busy(), std::nullopt),
        FulmexError::incompatible_index(Incompatibility::version_mismatch(Version{0, 1, 0, 3})),
        FulmexError(DataCorruption::comment_only("c")), FulmexError::system_error("s")}) {
    EXPECT_FALSE(e.source().has_value()) << e.debug_string();
  }
}

// Accessors answer only for the matching kind: a typed one gives null for another kind, and text()
// gives an empty string when the error holds no free text.
TEST(FulmexErrorTest, PayloadAccessors) {
  const FulmexError io = IoError::from_errno(EACCES);
  ASSERT_NE(io.io_error(), nullptr);
  // Also checks the errno translation: EACCES must arrive as kPermissionDenied.
  EXPECT_EQ(io.io_error()->kind(), IoError::Kind::kPermissionDenied);
  EXPECT_EQ(io.open_read_error(), nullptr);
  EXPECT_TRUE(io.text().empty());

  const FulmexError lock = FulmexError::lock_failure(LockError::lock_busy(), "why");
  ASSERT_NE(lock.lock_error(), nullptr);
  EXPECT_EQ(lock.lock_error()->kind(), LockError::Kind::kLockBusy);
  ASSERT_NE(lock.lock_explanation(), nullptr);
  // The accessor returns a pointer to the optional that was given to lock_failure, so one
  // dereference yields an optional, which is compared with an optional.
  EXPECT_EQ(*lock.lock_explanation(), std::optional<std::string>("why"));

  EXPECT_EQ(FulmexError::field_not_found("body").text(), "body");
  const FulmexError corrupt = DataCorruption::in_file("meta.json", "c");
  ASSERT_NE(corrupt.data_corruption(), nullptr);
  // The path is compared as a filesystem path, not through its quoted form in the message.
  EXPECT_EQ(corrupt.data_corruption()->filepath, std::filesystem::path("meta.json"));
}

// Copying an error must not duplicate its I/O payload.
TEST(FulmexErrorTest, CopiesShareTheIoError) {
  const FulmexError original = IoError::from_errno(EIO);
  const FulmexError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // Compares addresses, not contents: a deep copy with an equal IoError would fail here.
  EXPECT_EQ(copy.io_error(), original.io_error());
}

// lift_io has to pass a success through unchanged and wrap a failure, both for results with a
// value and for void ones.
TEST(FulmexErrorTest, LiftIoTurnsByteLayerErrorsIntoIoError) {
  const Result<int> ok = lift_io(common::IoResult<int>(5));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);

  const Result<void> failed =
      lift_io(common::IoResult<void>(IoError(IoError::Kind::kUnexpectedEof, "short read")));
  ASSERT_FALSE(failed.ok());
  // An IoError built from a kind and a message prints just that message, with no "(os error N)"
  // suffix like the one an errno-based error gets in the table.
  EXPECT_EQ(failed.error().to_string(), "An IO error occurred: 'short read'");
}

// Converting to the base library's error maps the kind onto a coarser set but must keep the whole
// printed text.
TEST(FulmexErrorTest, BaseErrorCarriesThePrintedForm) {
  struct Row {
    FulmexError error;
    vorn::base::ErrorKind kind;
  };
  // An open error counts as I/O, corruption keeps a kind of its own, a schema error counts as
  // invalid input, and an internal error stays internal.
  const Row rows[] = {
      {OpenReadError::file_does_not_exist("meta.json"), vorn::base::ErrorKind::kIo},
      {DataCorruption::comment_only("x"), vorn::base::ErrorKind::kDataCorruption},
      {FulmexError::schema_error("s"), vorn::base::ErrorKind::kInvalidInput},
      {FulmexError::internal_error("i"), vorn::base::ErrorKind::kInternal},
  };
  for (const Row& row : rows) {
    const vorn::base::Error base = to_base_error(row.error);
    EXPECT_EQ(base.kind(), row.kind);
    // The expected text is taken from the original error, since its exact wording is already
    // checked by the table above.
    EXPECT_EQ(base.to_string(), row.error.to_string());
  }
}

// Covers the display text for users and the structured debug text of each factory used below.
TEST(DeserializeErrorTest, DisplayAndDebugOfEveryVariant) {
  struct Row {
    DeserializeError error;
    std::string display;
    std::string debug;
  };
  // A corrupted value shows the I/O error's display text in one form and its debug text in the
  // other, and a custom error prints its message without a prefix. For unsupported_version(3, 2),
  // 3 is the version found and 2 the highest supported, so swapped arguments would show up in both
  // texts.
  const Row rows[] = {
      {DeserializeError::unsupported_type(ValueType::kJSONObject),
       "Unsupported Type: JSONObject cannot be deserialized from the given visitor",
       "UnsupportedType(JSONObject)"},
      {DeserializeError::type_mismatch(ValueType::kPreTokStr, ValueType::kIpAddr),
       "Type Mismatch: Expected PreTokStr but found IpAddr",
       "TypeMismatch { expected: PreTokStr, actual: IpAddr }"},
      {DeserializeError::corrupted_value(IoError(IoError::Kind::kUnexpectedEof, "eof")),
       "The value could not be read: eof",
       "CorruptedValue(Custom { kind: UnexpectedEof, error: \"eof\" })"},
      {DeserializeError::custom("free text"), "free text", "Custom(\"free text\")"},
      {DeserializeError::unsupported_version(3, 2), "Version 3, Max version supported: 2",
       "UnsupportedVersion(3, 2)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
}

}  // namespace
}  // namespace fulmex
