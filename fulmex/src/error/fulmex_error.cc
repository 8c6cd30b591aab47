/*
 * Builds the engine's single error value, prints it and reduces it to the base library's error for
 * outside callers. Each constructor and factory stores a kind together with the one payload
 * alternative that fits it, and all later code relies on that pairing. The printed form switches
 * on the kind and fetches the matching payload unchecked, while the debug form visits the payload
 * and takes only the name from the kind. A new kind therefore needs a matching payload, a printed
 * text, a name and a base classification.
 */
#include "fulmex/src/error/fulmex_error.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex {

namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings every
// inherited call operator into one overload set; without it the call would be ambiguous between
// the bases.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the lambdas in the braces, which C++17 does not do for an aggregate
// by itself.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Applied when a shared I/O error enters a FulmexError, so a kIoError payload is non-null and both
// text functions can dereference it.
SharedIoError non_null(SharedIoError io) {
  if (io) return io;
  return share_io_error(common::IoError(common::IoError::Kind::kOther, "unknown I/O error"));
}

// Keeps a missing text apart from an empty one: no value gives None, while a present value, even
// an empty string, is wrapped in Some(...).
std::string optional_text_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quoted(*text)) : std::string("None");
}

}  // namespace

// ---- ErrorSource ----

std::string ErrorSource::to_string() const {
  // One generic lambda serves the three pointer types, so any type added to the variant needs its
  // own to_string(). The pointers are taken from references and are not null.
  return std::visit([](const auto* e) { return e->to_string(); }, e_);
}

std::string ErrorSource::debug_string() const {
  return std::visit([](const auto* e) { return e->debug_string(); }, e_);
}

// The variant stores pointers, so get_if returns a pointer to a pointer: null means another type
// is held, and otherwise one dereference gives the borrowed error.
const OpenDirectoryError* ErrorSource::open_directory_error() const {
  auto* p = std::get_if<const OpenDirectoryError*>(&e_);
  return p ? *p : nullptr;
}
const OpenReadError* ErrorSource::open_read_error() const {
  auto* p = std::get_if<const OpenReadError*>(&e_);
  return p ? *p : nullptr;
}
const OpenWriteError* ErrorSource::open_write_error() const {
  auto* p = std::get_if<const OpenWriteError*>(&e_);
  return p ? *p : nullptr;
}

// ---- FulmexError: construction ----

FulmexError::FulmexError(OpenDirectoryError e) : FulmexError(Kind::kOpenDirectoryError, std::move(e)) {}
FulmexError::FulmexError(OpenReadError e) : FulmexError(Kind::kOpenReadError, std::move(e)) {}
FulmexError::FulmexError(OpenWriteError e) : FulmexError(Kind::kOpenWriteError, std::move(e)) {}
// Wraps the error and delegates to the shared constructor, so both ways in end with the same kind
// and payload type.
FulmexError::FulmexError(common::IoError e) : FulmexError(share_io_error(std::move(e))) {}
FulmexError::FulmexError(SharedIoError e) : FulmexError(Kind::kIoError, non_null(std::move(e))) {}
FulmexError::FulmexError(DataCorruption e) : FulmexError(Kind::kDataCorruption, std::move(e)) {}
FulmexError::FulmexError(DeserializeError e) : FulmexError(Kind::kDeserializeError, std::move(e)) {}

// The empty braces build a default Payload, which holds std::monostate because that is the first
// alternative. Kinds without data are stored this way.
FulmexError FulmexError::index_already_exists() { return {Kind::kIndexAlreadyExists, {}}; }
FulmexError FulmexError::lock_failure(LockError error, std::optional<std::string> explanation) {
  // The payload struct is named explicitly to keep the lock error and its optional explanation
  // together in one variant alternative.
  return {Kind::kLockFailure, LockFailurePayload{std::move(error), std::move(explanation)}};
}
FulmexError FulmexError::poisoned() { return {Kind::kPoisoned, {}}; }
// The kinds that carry only a text share the std::string alternative, so the kind alone tells a
// field name from a message.
FulmexError FulmexError::field_not_found(std::string field_name) {
  return {Kind::kFieldNotFound, std::move(field_name)};
}
FulmexError FulmexError::invalid_argument(std::string text) {
  return {Kind::kInvalidArgument, std::move(text)};
}
FulmexError FulmexError::error_in_thread(std::string text) {
  return {Kind::kErrorInThread, std::move(text)};
}
FulmexError FulmexError::index_builder_missing_argument(std::string_view argument_name) {
  // Copies the name into an owned string, so the caller's view need not outlive the error.
  return {Kind::kIndexBuilderMissingArgument, std::string(argument_name)};
}
FulmexError FulmexError::schema_error(std::string text) { return {Kind::kSchemaError, std::move(text)}; }
FulmexError FulmexError::system_error(std::string text) { return {Kind::kSystemError, std::move(text)}; }
// Holds the record directly, unlike an OpenReadError that wraps one. This form has no source() and
// is classified differently by to_base_error.
FulmexError FulmexError::incompatible_index(Incompatibility incompatibility) {
  return {Kind::kIncompatibleIndex, std::move(incompatibility)};
}
FulmexError FulmexError::internal_error(std::string text) {
  return {Kind::kInternalError, std::move(text)};
}

// ---- FulmexError: access ----

const LockError* FulmexError::lock_error() const {
  const auto* p = get<LockFailurePayload>();
  return p ? &p->error : nullptr;
}

// Absence has two levels: a null pointer means the error is not a lock failure, while a pointer to
// an empty optional means a lock failure reported without an explanation.
const std::optional<std::string>* FulmexError::lock_explanation() const {
  const auto* p = get<LockFailurePayload>();
  return p ? &p->explanation : nullptr;
}

// Finds only the I/O error of kIoError. One nested in an open or lock error is reached through
// that error's own io_error().
const common::IoError* FulmexError::io_error() const {
  const auto* p = get<SharedIoError>();
  return p ? p->get() : nullptr;
}

// An empty view can mean either a kind without text or a text that is itself empty; check kind()
// to tell them apart.
std::string_view FulmexError::text() const {
  const auto* p = get<std::string>();
  return p ? std::string_view(*p) : std::string_view();
}

// The variant holds one alternative, so at most one of these tests succeeds. The result points
// into this object's payload and owns nothing.
std::optional<ErrorSource> FulmexError::source() const {
  if (const auto* e = open_directory_error()) return ErrorSource(*e);
  if (const auto* e = open_read_error()) return ErrorSource(*e);
  if (const auto* e = open_write_error()) return ErrorSource(*e);
  return std::nullopt;
}

// ---- FulmexError: texts ----

std::string FulmexError::to_string() const {
  // Fetched once for all the text kinds; for the others it is an empty view that their cases do
  // not use.
  const std::string_view txt = text();
  switch (kind_) {
    case Kind::kOpenDirectoryError:
      // get() would return null if kind and payload disagreed, and this dereference depends on the
      // constructors keeping them matched. The same holds for the other cases that call get().
      return fmt::format("Failed to open the directory: '{}'", get<OpenDirectoryError>()->debug_string());
    case Kind::kOpenReadError:
      return fmt::format("Failed to open file for read: '{}'", get<OpenReadError>()->debug_string());
    case Kind::kOpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", get<OpenWriteError>()->debug_string());
    case Kind::kIndexAlreadyExists: return "Index already exists";
    case Kind::kLockFailure: {
      const auto* p = get<LockFailurePayload>();
      // The explanation is shown in its optional debug form, so a busy lock without one prints
      // "Failed to acquire Lockfile: LockBusy. None".
      return fmt::format("Failed to acquire Lockfile: {}. {}", p->error.debug_string(),
                         optional_text_debug(p->explanation));
    }
    // Uses the I/O error's printed form, whereas the open and lock kinds embed debug forms.
    case Kind::kIoError: return fmt::format("An IO error occurred: '{}'", io_error()->to_string());
    case Kind::kDataCorruption:
      return fmt::format("Data corrupted: '{}'", get<DataCorruption>()->debug_string());
    case Kind::kPoisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::kFieldNotFound: return fmt::format("The field does not exist: '{}'", txt);
    case Kind::kInvalidArgument: return fmt::format("An invalid argument was passed: '{}'", txt);
    case Kind::kErrorInThread: return fmt::format("An error occurred in a thread: '{}'", txt);
    case Kind::kIndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", txt);
    case Kind::kSchemaError: return fmt::format("Schema error: '{}'", txt);
    case Kind::kSystemError: return fmt::format("System error.'{}'", txt);
    // The record's sentence stands alone with no prefix. When the same record arrives inside an
    // OpenReadError, it is nested in that error's debug form and the "Failed to open file for
    // read" text.
    case Kind::kIncompatibleIndex: return get<Incompatibility>()->debug_string();
    case Kind::kInternalError: return fmt::format("Internal error: '{}'", txt);
    case Kind::kDeserializeError:
      // Embeds the printed form, for example "Deserialize error: Type Mismatch: Expected String
      // but found U64".
      return fmt::format("Deserialize error: {}", get<DeserializeError>()->to_string());
  }
  return {};
}

// Chooses the layout by payload type, so a new kind that reuses an existing payload needs only a
// name. Poisoned has no payload and prints as its bare name. Shared I/O errors need their own
// lambda because a shared_ptr has no debug_string(); the last, generic lambda takes the remaining
// records, which do. An exact non-template match wins over the generic one.
std::string FulmexError::debug_string() const {
  const std::string_view name = fulmex_error_kind_name(kind_);
  return std::visit(
      Overloaded{
          [&](const std::monostate&) { return std::string(name); },
          [&](const std::string& s) { return fmt::format("{}({})", name, debug_quoted(s)); },
          [&](const LockFailurePayload& p) {
            return fmt::format("{}({}, {})", name, p.error.debug_string(),
                               optional_text_debug(p.explanation));
          },
          [&](const SharedIoError& io) { return fmt::format("{}({})", name, io->debug_string()); },
          [&](const auto& record) { return fmt::format("{}({})", name, record.debug_string()); },
      },
      payload_);
}

std::string_view fulmex_error_kind_name(FulmexError::Kind kind) {
  using K = FulmexError::Kind;
  switch (kind) {
    case K::kOpenDirectoryError: return "OpenDirectoryError";
    case K::kOpenReadError: return "OpenReadError";
    case K::kOpenWriteError: return "OpenWriteError";
    case K::kIndexAlreadyExists: return "IndexAlreadyExists";
    case K::kLockFailure: return "LockFailure";
    case K::kIoError: return "IoError";
    case K::kDataCorruption: return "DataCorruption";
    case K::kPoisoned: return "Poisoned";
    case K::kFieldNotFound: return "FieldNotFound";
    case K::kInvalidArgument: return "InvalidArgument";
    case K::kErrorInThread: return "ErrorInThread";
    case K::kIndexBuilderMissingArgument: return "IndexBuilderMissingArgument";
    case K::kSchemaError: return "SchemaError";
    case K::kSystemError: return "SystemError";
    case K::kIncompatibleIndex: return "IncompatibleIndex";
    case K::kInternalError: return "InternalError";
    case K::kDeserializeError: return "DeserializeError";
  }
  // Reached only for a value outside the enum, since each declared kind returns above.
  return "InternalError";
}

// Keeps only a coarse kind and the printed text; the payload and source() are not carried over, so
// code that needs them must look at the FulmexError first.
vorn::base::Error to_base_error(const FulmexError& error) {
  using K = FulmexError::Kind;
  using vorn::base::ErrorKind;
  ErrorKind kind = ErrorKind::kOther;
  switch (error.kind()) {
    // The wrapped cause is not examined: an open-read error counts as I/O even when it holds an
    // incompatibility record, while kIncompatibleIndex itself counts as data corruption.
    case K::kOpenDirectoryError:
    case K::kOpenReadError:
    case K::kOpenWriteError:
    case K::kLockFailure:
    case K::kIoError: kind = ErrorKind::kIo; break;
    case K::kDataCorruption:
    case K::kIncompatibleIndex:
    case K::kDeserializeError: kind = ErrorKind::kDataCorruption; break;
    case K::kFieldNotFound:
    case K::kInvalidArgument:
    case K::kIndexBuilderMissingArgument:
    case K::kSchemaError: kind = ErrorKind::kInvalidInput; break;
    case K::kPoisoned:
    case K::kErrorInThread:
    case K::kInternalError: kind = ErrorKind::kInternal; break;
    // An existing index is reported as kOther, not as invalid input, so outside callers can
    // recognise it only by its message.
    case K::kIndexAlreadyExists:
    case K::kSystemError: kind = ErrorKind::kOther; break;
  }
  return vorn::base::Error(kind, error.to_string());
}

}  // namespace fulmex
