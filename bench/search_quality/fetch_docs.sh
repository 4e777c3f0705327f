#!/usr/bin/env bash
# Fetches the two documentation sets of the search-quality benchmark into
# DIR (default build/default/search-quality): npm's manual from the npm
# package (tarball only, nothing installed) and the Node.js API docs from
# the Debian package nodejs-doc (downloaded and unpacked, never installed:
# it conflicts with the installed nodejs). A set already in DIR is kept.
#
#   bench/search_quality/fetch_docs.sh [DIR] [npm] [node]   (default: both)
#
#   DIR/npm    npm@11.19.1's docs/content
#   DIR/node   usr/share/doc/nodejs/api/*.md, unpacked
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default/search-quality}
shift $(( $# > 0 ? 1 : 0 ))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(npm node)
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for s in "${sets[@]}"; do
  case "$s" in
    npm|node) ;;
    *) echo "unknown set: $s (npm or node)" >&2; exit 2 ;;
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
echo "$dir"
