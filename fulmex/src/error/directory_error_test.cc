/*
 * Pins the exact texts of the directory errors and the behaviour of their accessors. A table of
 * cases drives one parameterized test that compares printed and debug forms with literal strings,
 * and type-erased callables let different error classes share that table. Separate tests check
 * which payload each kind exposes, that copies share one I/O error, and that a null shared error
 * is replaced. Any change of wording, quoting or punctuation in the texts fails here.
 */
#include "fulmex/src/error/directory_error.h"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

namespace fulmex {
namespace {

using common::IoError;

// The expected debug form of an error made from an errno value. The code and message are those the
// platform gives for ENOENT, and the same string is reused inside each expected text that wraps
// enoent().
const std::string kEnoentDebug =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";
// An error built from a kind and a message prints as Custom and has no OS code, so the cases cover
// both shapes of I/O error.
const std::string kCustomDebug = "Custom { kind: InvalidData, error: \"bad footer\" }";

IoError enoent() { return IoError::from_errno(ENOENT); }
IoError custom() { return IoError(IoError::Kind::kInvalidData, "bad footer"); }

// One row of the table. The callables hide the error's type, so rows for unrelated classes fit in
// the same struct.
struct Case {
  const char* name;
  std::function<std::string()> printed;  // empty for types without a printed form
  std::function<std::string()> debug;
  std::string want_printed;
  std::string want_debug;
};

class DirectoryErrorTextTest : public testing::TestWithParam<Case> {};

TEST_P(DirectoryErrorTextTest, PrintedAndDebugForms) {
  const Case& c = GetParam();
  // An empty std::function tests false, and calling it would throw std::bad_function_call;
  // want_printed is ignored for such rows.
  if (c.printed) {
    EXPECT_EQ(c.printed(), c.want_printed);
  }
  EXPECT_EQ(c.debug(), c.want_debug);
}

// Each lambda keeps its own copy of the error, so the row stays usable after the temporary passed
// in is gone.
template <typename E>
Case both(const char* name, E e, std::string printed, std::string debug) {
  return Case{name, [e] { return e.to_string(); }, [e] { return e.debug_string(); },
              std::move(printed), std::move(debug)};
}

// DeleteError and LockError have no to_string(), so both() would not compile for them. The nullptr
// gives an empty callable, which makes the test skip the printed form.
template <typename E>
Case debug_only(const char* name, E e, std::string debug) {
  return Case{name, nullptr, [e] { return e.debug_string(); }, "", std::move(debug)};
}

// The last number, 3, shows up in the text as the index format, and 0 and 19 as "0.19.x"; the 2
// does not appear. The 7 is not passed in here, so the expected text has to follow the library's
// own value.
const Incompatibility kFormat3 = Incompatibility::version_mismatch(Version{0, 19, 2, 3});
const std::string kFormat3Text =
    "Library version: 7, index version: 3. Change fulmex to a version compatible with index "
    "format 3 (e.g. 0.19.x) and rebuild your project.";

// The name of each row becomes the test's suffix, so names must be unique and use only letters,
// digits and underscores, as GoogleTest requires. The write_exists row uses a path with quotes in
// it to separate the two path forms: the printed text keeps a "b".idx as it is, while the debug
// form escapes the inner quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryErrorTextTest,
    testing::Values(
        both("dir_does_not_exist", OpenDirectoryError::does_not_exist("/idx/a"),
             "Directory does not exist: '/idx/a'.", "DoesNotExist(\"/idx/a\")"),
        both("dir_not_a_directory", OpenDirectoryError::not_a_directory("/idx/f"),
             "Path exists but is not a directory: '/idx/f'.", "NotADirectory(\"/idx/f\")"),
        both("dir_io", OpenDirectoryError::from_io(enoent(), "/idx"),
             "IoError '" + kEnoentDebug + "' while create directory in: '\"/idx\"'.",
             "IoError { io_error: " + kEnoentDebug + ", directory_path: \"/idx\" }"),
        // The missing-file text shows the path in its debug form, no closing period.
        both("read_missing", OpenReadError::file_does_not_exist("meta.json"),
             "Files does not exist: \"meta.json\"", "FileDoesNotExist(\"meta.json\")"),
        both("read_io", OpenReadError::from_io(custom(), "a.idx"),
             "IoError: '" + kCustomDebug +
                 "' happened while opening the following file for Read: a.idx.",
             "IoError { io_error: " + kCustomDebug + ", filepath: \"a.idx\" }"),
        both("read_incompatible", OpenReadError::incompatible_index(kFormat3),
             "Index version unsupported: " + kFormat3Text,
             "IncompatibleIndex(" + kFormat3Text + ")"),
        // The existing-file text shows the plain path in single quotes, no period.
        both("write_exists", OpenWriteError::file_already_exists("a \"b\".idx"),
             "File already exists: 'a \"b\".idx'", "FileAlreadyExists(\"a \\\"b\\\".idx\")"),
        both("write_io", OpenWriteError::from_io(enoent(), "x/y.pos"),
             "IoError '" + kEnoentDebug + "' while opening file for write: 'x/y.pos'.",
             "IoError { io_error: " + kEnoentDebug + ", filepath: \"x/y.pos\" }"),
        debug_only("delete_missing", DeleteError::file_does_not_exist("gone.del"),
                   "FileDoesNotExist(\"gone.del\")"),
        debug_only("delete_io", DeleteError::from_io(enoent(), "gone.del"),
                   "IoError { io_error: " + kEnoentDebug + ", filepath: \"gone.del\" }"),
        debug_only("lock_busy", LockError::lock_busy(), "LockBusy"),
        debug_only("lock_io", LockError::from_io(custom()), "IoError(" + kCustomDebug + ")")),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that a payload pointer is set only when the kind carries that payload. The ASSERT lines
// stop the test before a null pointer would be dereferenced.
TEST(DirectoryErrorTest, AccessorsMatchTheKind) {
  const OpenReadError missing = OpenReadError::file_does_not_exist("meta.json");
  EXPECT_EQ(missing.kind(), OpenReadError::Kind::kFileDoesNotExist);
  EXPECT_EQ(missing.path(), "meta.json");
  EXPECT_EQ(missing.io_error(), nullptr);
  EXPECT_EQ(missing.incompatibility(), nullptr);

  const OpenReadError incompatible = OpenReadError::incompatible_index(kFormat3);
  ASSERT_NE(incompatible.incompatibility(), nullptr);
  EXPECT_EQ(*incompatible.incompatibility(), kFormat3);

  const LockError lock = LockError::from_io(enoent());
  ASSERT_NE(lock.io_error(), nullptr);
  EXPECT_EQ(lock.io_error()->os_code(), ENOENT);
}

// Compares addresses, not contents: a copy that cloned the I/O error would print the same text but
// fail here.
TEST(DirectoryErrorTest, CopiesShareTheIoError) {
  const OpenWriteError original = OpenWriteError::from_io(custom(), "f");
  const OpenWriteError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.io_error(), original.io_error());
}

// An empty SharedIoError selects the shared overload of from_io, which passes it through non_null.
// The expected text shows the placeholder as a Custom error of kind Other, with the path kept.
TEST(DirectoryErrorTest, NullSharedIoErrorIsReplacedNotDereferenced) {
  const OpenReadError e = OpenReadError::from_io(SharedIoError{}, "f");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.debug_string(),
            "IoError { io_error: Custom { kind: Other, error: \"unknown I/O error\" }, filepath: \"f\" }");
}

}  // namespace
}  // namespace fulmex
