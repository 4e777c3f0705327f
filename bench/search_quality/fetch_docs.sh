#!/usr/bin/env bash
# Fetches the documentation sets of the search-quality benchmark into
# DIR (default build/default/search-quality): npm's manual and markdownlint's
# rule pages from their npm packages (tarballs only, nothing installed) and
# the Node.js API docs from the Debian package nodejs-doc (downloaded and
# unpacked, never installed: it conflicts with the installed nodejs). A set
# already in DIR is kept.
#
#   bench/search_quality/fetch_docs.sh [DIR] [npm] [node] [markdownlint]   (default: all)
#
#   DIR/npm           npm@11.19.1's docs/content
#   DIR/node          usr/share/doc/nodejs/api/*.md, unpacked
#   DIR/markdownlint  markdownlint@0.40.0's doc/*.md without Rules.md (every
#                     rule page again in one file)
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default/search-quality}
shift $(( $# > 0 ? 1 : 0 ))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(npm node markdownlint)
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for s in "${sets[@]}"; do
  case "$s" in
    npm|node|markdownlint) ;;
    *) echo "unknown set: $s (npm, node or markdownlint)" >&2; exit 2 ;;
  esac
done
if [[ " ${sets[*]} " == *" npm "* && ! -d "$dir/npm" ]]; then
  (cd "$work" && npm pack --silent npm@11.19.1 >/dev/null)
  tar -xzf "$work"/npm-11.19.1.tgz -C "$work" package/docs/content
  mv "$work/package/docs/content" "$dir/npm"
fi
if [[ " ${sets[*]} " == *" node "* && ! -d "$dir/node" ]]; then
  (cd "$work" && apt-get download nodejs-doc >/dev/null 2>&1)
  dpkg-deb -x "$work"/nodejs-doc_*.deb "$work/x"
  mkdir -p "$work/node"
  for f in "$work"/x/usr/share/doc/nodejs/api/*.md.gz; do
    [ -e "$f" ] && gunzip -c "$f" >"$work/node/$(basename "${f%.gz}")"
  done
  for f in "$work"/x/usr/share/doc/nodejs/api/*.md; do
    [ -e "$f" ] && cp "$f" "$work/node/"
  done
  mv "$work/node" "$dir/node"
fi
if [[ " ${sets[*]} " == *" markdownlint "* && ! -d "$dir/markdownlint" ]]; then
  (cd "$work" && npm pack --silent markdownlint@0.40.0 >/dev/null)
  tar -xzf "$work"/markdownlint-0.40.0.tgz -C "$work" package/doc
  rm "$work/package/doc/Rules.md"
  mv "$work/package/doc" "$dir/markdownlint"
fi
echo "$dir"
