#!/usr/bin/env bash
# Fetches the two documentation sets of the search-quality benchmark into
# DIR (default build/default/search-quality): npm's manual from the npm
# package (tarball only, nothing installed) and the Node.js API docs from
# the Debian package nodejs-doc (downloaded and unpacked, never installed:
# it conflicts with the installed nodejs).
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build/default/search-quality}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -d "$dir/npm" ]; then
  (cd "$work" && npm pack --silent npm@11.19.1 >/dev/null)
  tar -xzf "$work"/npm-11.19.1.tgz -C "$work" package/docs/content
  mv "$work/package/docs/content" "$dir/npm"
fi
if [ ! -d "$dir/node" ]; then
  (cd "$work" && apt-get download nodejs-doc >/dev/null 2>&1)
  dpkg-deb -x "$work"/nodejs-doc_*.deb "$work/x"
  mkdir -p "$dir/node"
  for f in "$work"/x/usr/share/doc/nodejs/api/*.md.gz; do
    gunzip -c "$f" >"$dir/node/$(basename "${f%.gz}")"
  done
  for f in "$work"/x/usr/share/doc/nodejs/api/*.md; do
    [ -e "$f" ] && cp "$f" "$dir/node/"
  done
fi
echo "$dir"
