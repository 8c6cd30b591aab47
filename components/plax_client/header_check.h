// The common check of a PLAX response header: the error it carries becomes
// a client error.
#pragma once

#include "base/result.h"
#include "plax_client/error.h"
#include "plax_proto/plaxpb.pb.h"

namespace plax_client {

// Success when the header carries no error or one of type Ok; otherwise the
// client error for the error's type.
vorn::base::Result<void, Error> check_resp_header(const plaxpb::ResponseHeader& header);

}  // namespace plax_client
