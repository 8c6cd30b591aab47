#!/usr/bin/env bash
# Refuses a `co_await` inside the condition of an `if` or a `switch`, and a
# closure with a copying or moving capture written inside a co_await.
#
# g++ 12 miscompiles it: a dwirl Task that does `if (co_await leaf)` never
# starts its body (its first poll hangs), and an Asio awaitable that does the
# same dies on an illegal instruction. The same await bound first works:
#
#   bool ready = co_await leaf;            // or: if (bool ready = co_await leaf; ready)
#   if (ready) ...
#
# It also destroys an aggregate temporary of a co_await expression twice: a
# lambda like `co_await run(pool, [s = std::move(s)] { ... })` frees `s` twice.
# Name the closure (`auto job = [...]{...}; co_await run(pool, std::move(job));`).
# The check sees the usual forms: the closure opening on the co_await's line
# or on a line of the same statement before its first ";".
#
# Exits 1 and lists file:line for every such condition.
#
#   scripts/check_coroutines.sh               # the tree this script lives in
#   scripts/check_coroutines.sh FILE...       # just these files
#   scripts/check_coroutines.sh --self-test   # shows that a bad condition fails
#
# Needs bash, find and awk (any POSIX awk) only.
set -euo pipefail

# Reads C++ sources and prints "file:line" for each if/switch whose condition
# (the part after the last top-level ';' inside its parentheses, so an init
# statement may await) holds co_await. Comments and literals are skipped.
scan() {
  awk '
    function flush_cond() {
      n = split(cond, parts, ";")
      if (parts[n] ~ /(^|[^A-Za-z0-9_])co_await([^A-Za-z0-9_]|$)/) {
        print FILENAME ":" start_line ": co_await in the condition of " kw
        bad = 1
      }
    }
    FNR == 1 { in_block = 0; state = 0; await_open = 0 }
    {
      line = $0
      out = ""
      i = 1
      # Blank out comments, strings and character literals.
      while (i <= length(line)) {
        c = substr(line, i, 1)
        two = substr(line, i, 2)
        if (in_block) {
          if (two == "*/") { in_block = 0; i += 2 } else { i++ }
          continue
        }
        if (two == "//") break
        if (two == "/*") { in_block = 1; i += 2; continue }
        if (c == "\"" || c == "\047") {
          q = c; i++
          while (i <= length(line)) {
            d = substr(line, i, 1)
            if (d == "\\") { i += 2; continue }
            i++
            if (d == q) break
          }
          out = out " "
          continue
        }
        out = out c
        i++
      }
      # A closure that copies or moves what it captures ("[x = ...]", "[=]"),
      # written inside a co_await on the same line: g++ 12 destroys such a
      # closure temporary twice. Name it first and move it in.
      # A co_await whose statement goes on past its line is followed up to
      # the line holding the next ";" (a closure opens before the semicolons of its body).
      after = ""
      if (await_open) {
        after = out
        if (index(after, ";")) { after = substr(after, 1, index(after, ";")); await_open = 0 }
      }
      if (match(out, /(^|[^A-Za-z0-9_])co_await([^A-Za-z0-9_]|$)/)) {
        after = after " " substr(out, RSTART)
        await_open = (index(substr(out, RSTART), ";") == 0)
      }
      if (after ~ /\[([^][]*[^][=!<>])?=([^]=[][^][]*)?\][ \t]*(\(|\{|mutable|->|$)/) {
        print FILENAME ":" FNR ": owning closure written inside a co_await"
        bad = 1
      }
      # state 0: looking for if/switch; 1: seen keyword, waiting for "(";
      # 2: inside the parentheses (depth counts nesting).
      j = 1
      while (j <= length(out)) {
        if (state == 0) {
          rest = substr(out, j)
          if (match(rest, /(^|[^A-Za-z0-9_])(if|switch)[ \t]*(\(|$)/)) {
            seg = substr(rest, RSTART, RLENGTH)
            kw = (seg ~ /switch/) ? "switch" : "if"
            start_line = FNR
            j += RSTART + RLENGTH - 1
            if (substr(seg, length(seg), 1) == "(") { state = 2; depth = 1; cond = "" }
            else { state = 1 }
            continue
          }
          break
        }
        c = substr(out, j, 1)
        if (state == 1) {
          if (c == "(") { state = 2; depth = 1; cond = "" }
          else if (c != " " && c != "\t") { state = 0 }  # "if constexpr" and the like
          j++
          continue
        }
        if (c == "(") depth++
        if (c == ")") {
          depth--
          if (depth == 0) { flush_cond(); state = 0; j++; continue }
        }
        # Semicolons inside nested parentheses (lambdas) are not top level.
        if (c == ";" && depth > 1) c = ","
        cond = cond c
        j++
      }
      if (state == 2) cond = cond " "
    }
    END { exit bad }
  ' "$@"
}

check_tree() {
  local root="$1"
  local files=()
  while IFS= read -r f; do files+=("$f"); done < <(
    cd "$root" && find components fulmex dwirl src testing bench -type f \
      \( -name '*.cc' -o -name '*.h' \) 2>/dev/null | sort)
  if [ ${#files[@]} -eq 0 ]; then return 0; fi
  (cd "$root" && scan "${files[@]}") || {
    echo "check_coroutines: bind the awaited value, or name the closure, first (see scripts/check_coroutines.sh)" >&2
    return 1
  }
  echo "check_coroutines: ${#files[@]} files, no co_await in a condition, no owning closure in one"
}

self_test() {
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  cat >"$tmp/bad.cc" <<'EOF'
Task<int> a() { if (co_await leaf()) co_return 1; co_return 2; }
Task<int> b() {
  if (ok &&
      !co_await leaf()) {
    co_return 1;
  }
  switch (co_await kind()) { default: co_return 0; }
}
awaitable<int> d() { co_return co_await run(pool, [s = std::move(s)]() mutable { return 1; }); }
awaitable<int> e() { auto r = co_await run(pool, [=] {
  return 1; }); co_return r; }
awaitable<int> g() {
  std::optional<int> out = co_await co_spawn(
      pool, [f = std::move(f)]() mutable -> awaitable<int> { co_return f(); }, use_awaitable);
}
EOF
  cat >"$tmp/good.cc" <<'EOF'
// if (co_await leaf()) in a comment is fine
Task<int> c() {
  bool ready = co_await leaf();
  if (ready) co_return 1;
  if (bool b = co_await leaf(); b) co_return 2;
  const char* s = "if (co_await x)";
  if constexpr (true) co_return 4;
  while (co_await leaf()) {}
  co_return (co_await leaf()) ? 5 : 6;
}
awaitable<int> f() {
  auto job = [s = std::move(s)] { return 1; };
  int r = co_await run(pool, std::move(job));
  r += co_await run(pool, [&s, p, n] { return 2; });
  r += co_await get(v[i == 0], w[j <= 1]);
  co_return r;
}
EOF
  local out
  if out="$(scan "$tmp/bad.cc" 2>&1)"; then
    echo "self-test: a co_await condition passed" >&2; return 1
  fi
  local hits
  hits="$(printf '%s\n' "$out" | grep -c 'co_await in the condition')"
  if [ "$hits" -ne 3 ]; then
    echo "self-test: expected 3 findings, got $hits:" >&2; printf '%s\n' "$out" >&2; return 1
  fi
  hits="$(printf '%s\n' "$out" | grep -c 'owning closure')"
  if [ "$hits" -ne 3 ]; then
    echo "self-test: expected 3 closure findings, got $hits:" >&2; printf '%s\n' "$out" >&2; return 1
  fi
  if ! out="$(scan "$tmp/good.cc" 2>&1)"; then
    echo "self-test: a sound file was refused:" >&2; printf '%s\n' "$out" >&2; return 1
  fi
  echo "check_coroutines self-test: passed"
}

case "${1:-}" in
  --self-test) self_test ;;
  "") check_tree "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" ;;
  -*) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  *) scan "$@" ;;
esac
