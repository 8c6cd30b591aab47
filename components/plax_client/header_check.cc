/*
 * Maps the error type in a response header to the client's error kind, filling it from the
 * header's cluster id or the error's message where the kind has such a field.
 */
#include "plax_client/header_check.h"

namespace plax_client {

vorn::base::Result<void, Error> check_resp_header(const plaxpb::ResponseHeader& header) {
  if (!header.has_error()) return {};
  const plaxpb::Error& err = header.error();
  switch (err.type()) {
    case plaxpb::Ok:
      return {};
    case plaxpb::NotBootstrapped:
      // The id comes from the header, as the error part holds only a type and a message.
      return Error(Error::ClusterNotBootstrapped{header.cluster_id()});
    case plaxpb::AlreadyBootstrapped:
      return Error(Error::ClusterBootstrapped{header.cluster_id()});
    case plaxpb::StoreTombstone:
      return Error(Error::StoreTombstone{err.message()});
    case plaxpb::IncompatibleVersion:
      return Error(Error::Incompatible{});
    case plaxpb::RegionNotFound:
      // The key stays empty here; the header does not say which key was asked for.
      return Error(Error::RegionNotFound{});
    case plaxpb::DataCompacted:
      return Error(Error::DataCompacted{err.message()});
    // The location put into the message is this file's, not the caller's.
    default:
      // Unknown, GlobalConfigNotFound, DuplicatedEntry, EntryNotFound,
      // InvalidValue, RegionsNotContainAllKeyRange.
      return PLAX_OTHER_ERROR(err.message());
  }
}

}  // namespace plax_client
