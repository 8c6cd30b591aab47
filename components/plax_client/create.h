// The one way the worker node builds its placement client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dwirl/future/task.h"
#include "plax_client/client.h"
#include "plax_client/config.h"

namespace plax_client {

// `addr` without one leading, case-sensitive "http://" (anything else as it
// stands).
std::string endpoint_from_addr(std::string_view addr);

// Builds the client for the configured `plax_addr`: waits, without end,
// until the service answers and its leader is connected. Logs on the "vorn"
// facade when it starts waiting, every tenth failed attempt and once
// connected. Fails with "Failed to create plax client, addr=<addr>" (addr as
// passed in) whose cause is the client's own error.
dwirl::future::Task<vorn::base::Result<std::unique_ptr<PlaxClient>>> create_plax_client(
    std::string addr);

// The same with a given configuration (tests: bounded attempts, short pauses).
dwirl::future::Task<vorn::base::Result<std::unique_ptr<PlaxClient>>> create_plax_client(
    std::string addr, Config config);

}  // namespace plax_client
