#!/usr/bin/env bash
# Sets the machine up, builds the worker node and runs it.
#
#   scripts/run.sh [config.toml]    # default: ci/test-worker.toml
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
config="${1:-ci/test-worker.toml}"

"$root/scripts/setup.sh" --no-peers
cd "$root"
cmake --preset default
cmake --build --preset default --target worker_node_server
exec "$root/build/default/src/bin/worker_node_server/worker_node_server" --config "$config"
