#!/usr/bin/env bash
# Checks that the documents point at what is there: in README.md and every
# .md file under docs/, each relative link must name an existing file (and
# its #anchor a heading of that file), and each file path named in the text
# must exist. Exits 1 and lists page:line and the target of every miss.
#
#   scripts/check_links.sh               # the tree this script lives in
#   scripts/check_links.sh --root DIR    # another tree laid out the same way
#   scripts/check_links.sh --self-test   # shows that broken links fail
#
# A file path is a word that starts with a top folder of the tree
# ("scripts/run.sh", "components/vorn_shard/cdc", "docs/formats/"), taken
# from the tree's root, or a bare "name.md", taken beside the page or else
# from the root. Words with a placeholder (<x>, {x}, *, ...) are not paths,
# and the build's own folders (build/, .peers/) are not looked at. A line
# number after a path ("upload_frag.cc:34-37") is dropped.
set -euo pipefail

script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

usage() {
  sed -n '2,16p' "$script" | sed 's/^# \{0,1\}//'
}

check_tree() {
  python3 - "$1" <<'EOF'
import os, re, subprocess, sys

root = sys.argv[1]

def top_folders():
    # Tracked top folders when the tree is a git checkout (so that build
    # folders are never taken for ours), else the folders that are there.
    try:
        out = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout
        tops = {p.split("/", 1)[0] for p in out.splitlines() if "/" in p}
        if tops:
            return tops
    except (OSError, subprocess.CalledProcessError):
        pass
    return {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))} - {"build", ".peers", ".git"}

tops = top_folders() - {"build", ".peers"}
pages = []
if os.path.isfile(os.path.join(root, "README.md")):
    pages.append("README.md")
for base, dirs, files in os.walk(os.path.join(root, "docs")):
    dirs.sort()
    for f in sorted(files):
        if f.endswith(".md"):
            pages.append(os.path.relpath(os.path.join(base, f), root))

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")

def slug(text):
    # The anchor a heading gets: lower case, markup and punctuation gone,
    # blanks to "-".
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")

anchors_of = {}
def anchors(path):
    if path not in anchors_of:
        found, seen, fenced = set(), {}, False
        with open(path, encoding="utf-8") as f:
            for line in f:
                if FENCE.match(line):
                    fenced = not fenced
                    continue
                m = None if fenced else HEADING.match(line)
                if not m:
                    continue
                s = slug(m.group(2))
                n = seen.get(s, 0)
                seen[s] = n + 1
                found.add(s if n == 0 else f"{s}-{n}")
        anchors_of[path] = found
    return anchors_of[path]

LINK = re.compile(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
PLACEHOLDER = re.compile(r"[<>{}*$…]|\.\.\.")
top_alt = "|".join(re.escape(t) for t in sorted(tops, key=len, reverse=True))
PATH = re.compile(r"(?<![\w./@:-])((?:" + top_alt + r")/[^\s`'\"()\[\],;|]*)") if tops else None
BARE_MD = re.compile(r"(?<![\w./@:-])([A-Za-z0-9_-][A-Za-z0-9_.-]*\.md)(?![\w/-])")

problems = []
def miss(page, n, text):
    problems.append(f"{page}:{n}: {text}")

def exists(rel):
    return os.path.exists(os.path.join(root, rel))

CODE_SPAN = re.compile(r"`[^`]*`")
WHOLE_LINK = re.compile(r"\[[^\]]*\]\([^)]*\)|\]\([^)]*\)")

for page in pages:
    here = os.path.dirname(page)
    with open(os.path.join(root, page), encoding="utf-8") as f:
        lines = f.read().split("\n")
    fenced = False
    for n, line in enumerate(lines, 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        # Links count outside code only: a fenced or indented block, and a
        # code span, show their text as it stands.
        in_block = fenced or line.startswith("    ") or line.startswith("\t")
        prose = "" if in_block else CODE_SPAN.sub("", line)
        for m in LINK.finditer(prose):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a URL or mailto:
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(here, path)) if path else page
            if not exists(resolved):
                miss(page, n, f"no such file: {target}")
            elif anchor and resolved.endswith(".md") and anchor not in anchors(os.path.join(root, resolved)):
                miss(page, n, f"no heading for #{anchor} in {resolved}")
        # Paths count everywhere but in a link, whose target is checked above.
        text = line if in_block else WHOLE_LINK.sub("", line)
        if PATH:
            for m in PATH.finditer(text):
                word = m.group(1)
                if PLACEHOLDER.search(word):
                    continue
                word = re.sub(r"[.:!?]+$", "", word)
                word = re.sub(r":\d+(-\d+)?$", "", word)
                if not exists(word):
                    miss(page, n, f"no such file: {word}")
        for m in BARE_MD.finditer(text):
            word = m.group(1)
            if not (exists(os.path.join(here, word)) or exists(word)):
                miss(page, n, f"no such file: {word} (beside {page}, or at the root)")

for p in problems:
    print(p, file=sys.stderr)
if problems:
    print(f"check_links: {len(problems)} problem(s) in {len(pages)} pages", file=sys.stderr)
    sys.exit(1)
print(f"check_links: {len(pages)} pages, every link and path resolves")
EOF
}

# A small tree whose pages pass, then one broken page at a time: the check
# must fail and name the page, the line and the target.
self_test() {
  # shellcheck source=script_test_lib.sh
  source "$(dirname "${BASH_SOURCE[0]}")/script_test_lib.sh"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/scripts" "$tmp/docs/formats" "$tmp/components/base"
  : >"$tmp/scripts/run.sh"
  : >"$tmp/components/base/result.h"
  printf '# Title\n\nSee [the format](docs/formats/a.md#the-bytes), `scripts/run.sh` and\ncomponents/base/result.h:12.\n' \
    >"$tmp/README.md"
  printf '# A\n\n## The bytes\n\nBeside it: `b.md`; up: [home](../../README.md#title); `build/default/x`, `scripts/<name>.sh`.\n' \
    >"$tmp/docs/formats/a.md"
  printf '# B\n\n    scripts/run.sh --help\n' >"$tmp/docs/formats/b.md"
  local out
  if ! out="$(check_tree "$tmp" 2>&1)"; then
    echo "self-test: a sound tree failed:" >&2
    echo "$out" >&2
    return 1
  fi
  # page | its text | what the failure must name
  local cases=(
    'docs/c.md|# C\n\nA [broken link](formats/nothere.md).|docs/c.md:3: no such file: formats/nothere.md'
    'docs/c.md|# C\n\n[bad anchor](formats/a.md#no-such-heading)|docs/c.md:3: no heading for #no-such-heading in docs/formats/a.md'
    'docs/c.md|# C\n\nline two\nThe script `scripts/gone.sh` is named.|docs/c.md:4: no such file: scripts/gone.sh'
    'docs/c.md|# C\n\n    components/base/missing.h\n|docs/c.md:3: no such file: components/base/missing.h'
    'docs/c.md|# C\n\nSee `other.md`.|docs/c.md:3: no such file: other.md'
  )
  expect_each_to_fail "$tmp" "${cases[@]}" || return 1
  echo "check_links self-test: a sound tree passes, ${#cases[@]} broken pages fail"
}

main() {
  case "${1:-}" in
    "") check_tree "$(cd "$(dirname "$script")/.." && pwd)" ;;
    --root)
      [ $# -eq 2 ] || { usage >&2; exit 2; }
      [ -d "$2" ] || { echo "check_links: no folder $2" >&2; exit 2; }
      check_tree "$(cd "$2" && pwd)"
      ;;
    --self-test) self_test ;;
    -h | --help) usage ;;
    *) echo "check_links: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
}

main "$@"
