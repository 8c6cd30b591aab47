#!/usr/bin/env bash
# Checks the layer order of the sources: every file under components/,
# fulmex/, dwirl/ and src/ may include its own layer or a lower one, never a
# higher one, and only tests include testing/. Exits 1 and lists file:line
# and the include for every breach. The table below is the one list of the
# folders' layers; docs/layout.md describes what each folder holds and must
# have a row for every folder of the table (checked here too).
#
#   scripts/check_layers.sh               # the tree this script lives in
#   scripts/check_layers.sh --root DIR    # another tree laid out the same way
#   scripts/check_layers.sh --self-test   # shows that a bad include fails
#   scripts/check_layers.sh --table       # prints the layers and their folders
#
# Needs bash, find, grep, sed and awk (any POSIX awk) only.
set -euo pipefail

# Layers, bottom up. The runtime layer is split into ordered steps so that
# its folders cannot include each other both ways: the thread runtime sits
# below the allocator counters, which sit below quaro_util's thread wrapper,
# which sits below vorn_system.
LAYER_ORDER="
foundation
runtime-base
runtime-alloc
runtime-util
runtime-system
engine
service
node
entry
"

# Folder (from the repository root) and its layer. A file belongs to the
# longest folder that holds it; a file in no folder here is an error, so a new
# folder must be placed before it can hold code.
LAYER_TABLE="
components/base                       foundation
components/json                       foundation
components/codec                      foundation
components/text                       foundation

components/thread_runtime             runtime-base
components/error_code                 runtime-base
components/log_wrappers               runtime-base
components/quaro_alloc                runtime-alloc
components/quaro_util                 runtime-util
components/vorn_system                runtime-system
components/vorn_system/async          runtime-system

fulmex                                engine
dwirl                                 engine

components/proto_wire                 service
components/vorn_grpc                  service
components/parquet                    service
components/vorn_common                service
components/vorn_shard                 service
components/vorn_shard/utils/frag_id   service
components/vorn_import                service
components/vorn_service_discovery     service
components/plax_client                service
components/security                   service
components/plax_proto                 service
components/zedo_query_datatype        service

src/common                            node
src/worker                            node
src/meta                              node
src/status_server                     node

src/bin                               entry
"

# Test code may include testing/: tests beside the code, fuzz targets, and
# testing/ itself (not scanned: it sits above every layer).
is_test_rule='_test[.]cc$|/fuzz/'

usage() {
  sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

# The layers bottom up, each with its folders, as the table gives them.
print_table() {
  local name
  for name in $LAYER_ORDER; do
    printf '%s:' "$name"
    printf '%s\n' "$LAYER_TABLE" | awk -v l="$name" '$2 == l { printf " %s", $1 }'
    printf '\n'
  done
}

# docs/layout.md, where the tree has one: a table row ("| `folder` |") for
# every folder of the layer table, so that a folder placed here is also
# described there.
check_layout_doc() {
  local root="$1" doc="docs/layout.md" folder missing=0
  [ -f "$root/$doc" ] || return 0
  for folder in $(printf '%s\n' "$LAYER_TABLE" | awk 'NF >= 2 { print $1 }'); do
    if ! grep -qF -- "| \`$folder\` |" "$root/$doc"; then
      echo "$doc: no row for folder $folder of the layer table of scripts/check_layers.sh" >&2
      missing=1
    fi
  done
  return "$missing"
}

check_tree() {
  local root="$1" status=0
  cd "$root"
  local scan=()
  local d
  for d in components fulmex dwirl src; do
    [ -d "$d" ] && scan+=("$d")
  done
  if [ ${#scan[@]} -eq 0 ]; then
    echo "check_layers: $root holds none of components/, fulmex/, dwirl/, src/" >&2
    return 2
  fi
  # Include roots: "<x>/..." is components/<x>/... or src/<x>/...; fulmex/,
  # dwirl/ and testing/ are included from the repository root.
  local components_dirs="" src_dirs=""
  [ -d components ] && components_dirs="$(find components -mindepth 1 -maxdepth 1 -type d | sed 's|^components/||' | tr '\n' ' ')"
  [ -d src ] && src_dirs="$(find src -mindepth 1 -maxdepth 1 -type d | sed 's|^src/||' | tr '\n' ' ')"

  local files
  files="$(find "${scan[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' \) | sort)"
  {
    printf '%s\n' "$files" | sed '/^$/d; s/^/F\t/'
    # grep ends with 1 when a batch holds no include at all; that is no error.
    printf '%s\n' "$files" | sed '/^$/d' | tr '\n' '\0' |
      xargs -0 grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
      sed 's/^/I\t/' || true
  } | awk -F'\t' \
      -v order="$LAYER_ORDER" -v table="$LAYER_TABLE" -v test_rule="$is_test_rule" \
      -v components_dirs="$components_dirs" -v src_dirs="$src_dirs" '
    BEGIN {
      n = split(order, names, "\n")
      for (i = 1; i <= n; i++) if (names[i] != "") rank[names[i]] = ++ranks
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (split(rows[i], f, " ") < 2) continue
        if (!(f[2] in rank)) { print "check_layers: unknown layer " f[2] " for " f[1] > "/dev/stderr"; bad_table = 1 }
        layer[f[1]] = f[2]
      }
      if (bad_table) exit 2
      split(components_dirs, cd, " "); for (i in cd) is_component[cd[i]] = 1
      split(src_dirs, sd, " "); for (i in sd) is_src[sd[i]] = 1
      problems = 0
    }
    # The layer of a path: its longest folder in the table, or "".
    function layer_of(path,   folder, best, best_len) {
      best = ""; best_len = -1
      for (folder in layer) {
        if ((path == folder || substr(path, 1, length(folder) + 1) == folder "/") && length(folder) > best_len) {
          best = layer[folder]; best_len = length(folder)
        }
      }
      return best
    }
    # The top folder of a path, as the table would name it.
    function folder_of(path,   parts) {
      split(path, parts, "/")
      if (parts[1] == "components" || parts[1] == "src") return parts[1] "/" parts[2]
      return parts[1]
    }
    # An included path as a path from the repository root; "" when the
    # include is not ours (a library header) or names a file beside the includer.
    function resolve(inc,   slash, top) {
      slash = index(inc, "/")
      if (slash == 0) return ""
      top = substr(inc, 1, slash - 1)
      if (top == "fulmex" || top == "dwirl" || top == "testing") return inc
      if (top in is_component) return "components/" inc
      if (top in is_src) return "src/" inc
      return ""
    }
    function problem(text) { print text > "/dev/stderr"; problems++ }
    $1 == "F" {
      files++
      file_layer[$2] = layer_of($2)
      if (file_layer[$2] == "") {
        folder = folder_of($2)
        if (!(folder in unplaced)) {
          unplaced[folder] = 1
          problem($2 ": folder " folder " is not in the layer table of scripts/check_layers.sh")
        }
      }
      next
    }
    $1 == "I" {
      rest = $0; sub(/^I\t/, "", rest)
      c = index(rest, ":"); file = substr(rest, 1, c - 1); rest = substr(rest, c + 1)
      c = index(rest, ":"); line = substr(rest, 1, c - 1); text = substr(rest, c + 1)
      if (!match(text, /"[^"]*"/)) next
      inc = substr(text, RSTART + 1, RLENGTH - 2)
      includes++
      target = resolve(inc)
      if (target == "") next
      where = file ":" line ": #include \"" inc "\""
      if (substr(target, 1, 8) == "testing/") {
        if (file !~ test_rule) problem(where ": testing/ is for tests only (*_test.cc, */fuzz/, testing/)")
        next
      }
      from = file_layer[file]
      if (from == "") next
      to = layer_of(target)
      if (to == "") {
        problem(where ": " folder_of(target) " is not in the layer table of scripts/check_layers.sh")
      } else if (rank[to] > rank[from]) {
        problem(where ": the " to " layer is above this file'"'"'s " from " layer")
      }
    }
    END {
      if (bad_table) exit 2
      if (problems > 0) {
        print "check_layers: " problems " problem(s); the layers are in docs/layout.md and the table at the top of scripts/check_layers.sh" > "/dev/stderr"
        exit 1
      }
      print "check_layers: " files " files, " includes " includes: layer order holds"
    }' || status=$?
  check_layout_doc "$root" || { [ "$status" -ne 0 ] || status=1; }
  return "$status"
}

# Builds a small tree with the real table, checks that it passes, then adds one
# bad file at a time and checks that the run fails and names it.
self_test() {
  # shellcheck source=script_test_lib.sh
  source "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  put() {
    local path="$1"
    shift
    mkdir -p "$(dirname "$tmp/$path")"
    printf '%s\n' "$@" >"$tmp/$path"
  }
  put components/base/result.h '#pragma once'
  put components/quaro_util/sys/thread.h '#pragma once' '#include "thread_runtime/thread_runtime.h"'
  put components/thread_runtime/thread_runtime.h '#pragma once' '#include "base/result.h"'
  put components/vorn_grpc/lib/form.h '#pragma once' '#include "base/result.h"' '#include <string>' \
    '#include "fmt/format.h"'
  put components/vorn_grpc/lib/form_test.cc '#include "vorn_grpc/lib/form.h"' \
    '#include "testing/runtime/test_runtime.h"'
  put fulmex/sstable/fuzz/reader_fuzz.cc '#include "testing/temp_dir/temp_dir.h"'
  put testing/runtime/test_runtime.h '#pragma once' '#include "vorn_grpc/lib/form.h"'
  put src/bin/worker_node_server/main.cc '#include "vorn_grpc/lib/form.h"' '#include "common/shard/range.h"'
  put src/common/shard/range.h '#pragma once' '#include "base/result.h"'

  local out
  if ! out="$(check_tree "$tmp" 2>&1)"; then
    echo "self-test: a sound tree failed:" >&2
    echo "$out" >&2
    return 1
  fi
  # file | its lines | what the failure must name
  local cases=(
    'components/base/bad.cc|#include "base/result.h"\n#include "vorn_grpc/lib/form.h"|components/base/bad.cc:2: #include "vorn_grpc/lib/form.h": the service layer is above'
    'components/thread_runtime/bad.cc|#include "quaro_util/sys/thread.h"|components/thread_runtime/bad.cc:1: #include "quaro_util/sys/thread.h": the runtime-util layer is above'
    'fulmex/src/bad.cc|#include "common/shard/range.h"|fulmex/src/bad.cc:1: #include "common/shard/range.h": the node layer is above'
    'components/vorn_grpc/lib/helper.cc|#include "base/result.h"\n  #  include "testing/runtime/test_runtime.h"|components/vorn_grpc/lib/helper.cc:2: #include "testing/runtime/test_runtime.h": testing/ is for tests only'
    'components/newcomer/a.h|#pragma once|components/newcomer/a.h: folder components/newcomer is not in the layer table'
    'docs/layout.md|# Layout\n\nNo table yet.|docs/layout.md: no row for folder components/base of the layer table'
  )
  expect_each_to_fail "$tmp" "${cases[@]}" || return 1
  echo "check_layers self-test: a sound tree passes, ${#cases[@]} bad trees fail"
}

main() {
  case "${1:-}" in
    "") check_tree "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" ;;
    --root)
      [ $# -eq 2 ] || { usage >&2; exit 2; }
      [ -d "$2" ] || { echo "check_layers: no folder $2" >&2; exit 2; }
      check_tree "$(cd "$2" && pwd)"
      ;;
    --self-test) self_test ;;
    --table) print_table ;;
    -h | --help) usage ;;
    *) echo "check_layers: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
}

main "$@"
