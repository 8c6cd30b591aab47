#!/usr/bin/env bash
# Builds the corpus that index_bench is measured on: the paragraphs of the
# Linux kernel documentation as Debian ships it (linux-doc, the text
# sources of its HTML pages) and the glosses
# of the WordNet database (wordnet-base), one document per line as
# "id<TAB>text", whitespace folded to single spaces.
#
#   bench/make_index_corpus.sh <output file>
#
# Installs the two packages with apt-get when they are missing (needs root).
# The output only depends on the package versions: files are read in sorted
# order and ids are numbered in that order ("d<n>" for documentation
# paragraphs, "w<n>" for glosses). With the bookworm packages (linux-doc-6.1,
# wordnet-base 1:3.0) it gives about 238,000 lines and 33 MB.
#
# Then, for instance:
#   taskset -c 7 build/<dir>/bench/index_bench <output file> /tmp/idx 1 134217728
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <output file>" >&2
  exit 2
fi
out="$1"

missing=()
for pkg in linux-doc wordnet-base; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

# linux-doc depends on the versioned package that holds the files.
docs_pkg="$(dpkg-query -W -f='${Depends}' linux-doc | sed 's/[ ,(].*//')"
docs="/usr/share/doc/$docs_pkg/html/_sources"
wordnet=/usr/share/wordnet
[[ -d "$docs" ]] || { echo "no documentation sources in $docs" >&2; exit 1; }
[[ -f "$wordnet/data.noun" ]] || { echo "no WordNet data files in $wordnet" >&2; exit 1; }

python3 - "$docs" "$wordnet" "$out" <<'EOF'
import os, re, sys

docs, wordnet, out = sys.argv[1:4]
space = re.compile(r"\s+")
n_docs = n_words = 0

def fold(text):
    return space.sub(" ", text).strip()

with open(out, "w", encoding="utf-8", newline="\n") as f:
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

print(f"{out}: {n_docs} documentation paragraphs, {n_words} glosses, {os.path.getsize(out)} bytes",
      file=sys.stderr)
EOF
