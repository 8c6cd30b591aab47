#!/usr/bin/env bash
# Builds the corpus that index_bench is measured on: the paragraphs of the
# Linux kernel documentation as Debian ships it (linux-doc, the text
# sources of its HTML pages) and the glosses
# of the WordNet database (wordnet-base), one document per line as
# "id<TAB>text", whitespace folded to single spaces.
#
#   bench/make_index_corpus.sh <output file>
#   bench/make_index_corpus.sh --rows-of <bytes> [--rows <count>] <output file>
#
# The two packages are the "bench:" group of scripts/packages.txt: when one
# is missing, `scripts/setup.sh --no-peers --bench` installs it (as root, or
# through sudo; with whatever else of that list is missing).
# The output only depends on the package versions: files are read in sorted
# order and ids are numbered in that order ("d<n>" for documentation
# paragraphs, "w<n>" for glosses). With the bookworm packages (linux-doc-6.1,
# wordnet-base 1:3.0) it gives about 238,000 lines and 33 MB.
#
# With --rows-of it gives the large-row corpus instead: the same texts, in
# the same order and joined by single spaces, cut into rows of at most
# <bytes> bytes (at the last space that fits, so no word or UTF-8 sequence
# is split), going round the texts again until there are <count> rows
# (default 5928). Ids are "x" and a six-digit number, so they sort inside
# the range "a".."z" that pipeline_bench's shard covers. With 65536 and the
# bookworm packages: 5,928 rows, 388.5 MB, every row 65,194 to 65,536 bytes.
#
# Then, for instance:
#   taskset -c 7 build/<dir>/bench/index_bench <output file> /tmp/idx 1 134217728
#   taskset -c 4-7 build/<dir>/bench/pipeline_bench --s3 fast <large-row corpus> 1 1 0 64
# (every row, 64 rows or about 4 MiB per change-log object; with the
# default 10,000 rows per object the whole corpus is one 390 MB object,
# which the worker holds whole while it reads it).
set -euo pipefail

usage="usage: $0 [--rows-of <bytes> [--rows <count>]] <output file>"
row_bytes=0
row_count=5928
while [[ $# -gt 1 ]]; do
  case "$1" in
    --rows-of) row_bytes="$2"; shift 2 ;;
    --rows) row_count="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [[ $# -ne 1 || ! "$row_bytes" =~ ^[0-9]+$ || ! "$row_count" =~ ^[0-9]+$ ]]; then
  echo "$usage" >&2
  exit 2
fi
if [[ "$row_bytes" -ne 0 && "$row_bytes" -lt 1024 ]]; then
  echo "--rows-of must be at least 1024 bytes" >&2
  exit 2
fi
out="$1"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
missing=()
for pkg in linux-doc wordnet-base; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ "$(id -u)" -ne 0 ]] && ! command -v sudo >/dev/null 2>&1; then
    echo "${missing[*]} missing: installing needs root; run scripts/setup.sh --no-peers --bench as root" >&2
    exit 1
  fi
  echo "${missing[*]} missing: installing with scripts/setup.sh --no-peers --bench (needs root, or sudo)" >&2
  "$root/scripts/setup.sh" --no-peers --bench >&2
fi

# linux-doc depends on the versioned package that holds the files.
docs_pkg="$(dpkg-query -W -f='${Depends}' linux-doc | sed 's/[ ,(].*//')"
docs="/usr/share/doc/$docs_pkg/html/_sources"
wordnet=/usr/share/wordnet
[[ -d "$docs" ]] || { echo "no documentation sources in $docs" >&2; exit 1; }
[[ -f "$wordnet/data.noun" ]] || { echo "no WordNet data files in $wordnet" >&2; exit 1; }

python3 - "$docs" "$wordnet" "$out" "$row_bytes" "$row_count" <<'EOF'
import os, re, sys

docs, wordnet, out = sys.argv[1:4]
row_bytes, row_count = int(sys.argv[4]), int(sys.argv[5])
space = re.compile(r"\s+")
n_docs = n_words = 0

def fold(text):
    return space.sub(" ", text).strip()

class Prose:
    """The prose corpus's lines, written out or kept for joining."""
    def __init__(self, f):
        self.f, self.texts = f, []
    def write(self, line):
        if self.f:
            self.f.write(line)
        else:
            self.texts.append(line[line.index("\t") + 1:-1])

def join_rows(texts, f):
    """Rows of at most row_bytes bytes of the texts joined by spaces, round
    the texts as often as it takes."""
    if not texts:
        sys.exit("no texts to join")
    rows = 0
    pending = bytearray()
    while rows < row_count:
        for text in texts:
            if pending:
                pending += b" "
            pending += text.encode("utf-8")
            while len(pending) > row_bytes and rows < row_count:
                cut = pending.rfind(b" ", 0, row_bytes + 1)
                if cut <= 0:
                    cut = row_bytes
                    while cut > 0 and (pending[cut] & 0xC0) == 0x80:
                        cut -= 1  # not inside a UTF-8 sequence
                f.write(b"x%06d\t" % rows + pending[:cut] + b"\n")
                rows += 1
                del pending[:cut + (1 if pending[cut:cut + 1] == b" " else 0)]
            if rows == row_count:
                break
    return rows

with open(out, "w", encoding="utf-8", newline="\n") as out_file:
    f = Prose(None if row_bytes else out_file)
    # Documentation: the text sources of the HTML pages, split at blank
    # lines; paragraphs under 32 characters (headings, rules, labels) are
    # left out.
    paths = []
    for root, dirs, files in os.walk(docs):
        dirs.sort()
        paths.extend(os.path.join(root, name) for name in sorted(files) if name.endswith(".txt"))
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as g:
            text = g.read()
        for para in re.split(r"\n\s*\n", text):
            para = fold(para)
            if len(para) < 32:
                continue
            f.write(f"d{n_docs}\t{para}\n")
            n_docs += 1
    # WordNet: the gloss of every synset (after " | " on its data line).
    for part in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(wordnet, "data." + part), encoding="utf-8", errors="replace") as g:
            for line in g:
                if line.startswith("  "):
                    continue  # the licence header
                bar = line.find(" | ")
                if bar < 0:
                    continue
                gloss = fold(line[bar + 3:])
                if gloss:
                    f.write(f"w{n_words}\t{gloss}\n")
                    n_words += 1

    if row_bytes:
        out_file.flush()
        rows = join_rows(f.texts, out_file.buffer)

if row_bytes:
    print(f"{out}: {rows} rows of at most {row_bytes} bytes from {n_docs} documentation paragraphs and "
          f"{n_words} glosses, {os.path.getsize(out)} bytes", file=sys.stderr)
else:
    print(f"{out}: {n_docs} documentation paragraphs, {n_words} glosses, {os.path.getsize(out)} bytes",
          file=sys.stderr)
EOF
