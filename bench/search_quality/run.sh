#!/usr/bin/env bash
# Search quality on real documentation, as a timed command: for each set,
# starts the whole stack with scripts/serve.sh in a run directory of its own,
# imports the set through POST /api/import, asks the questions of the set's
# file beside this script through /api/search and MCP `search`, and prints
# the top-3 hit rate, grep's rate for two key words per question, identical
# hits seen and pages with pairs (measure.py). Then it stops the stack.
#
#   bench/search_quality/run.sh [npm] [node] [markdownlint]     (default: all)
#
# The sets come from the package registries, fetched once into the cache
# by fetch_docs.sh beside this script:
#   npm       npm's own manual, npm@11.19.1 (npm pack), docs/content/**/*.md,
#             one collection per folder (commands, configuring-npm, using-npm)
#   node      Node.js API docs, Debian nodejs-doc 18.20.4 (apt-get download,
#             unpacked with dpkg-deb, never installed), usr/share/doc/nodejs/api
#   markdownlint  markdownlint@0.40.0's rule pages (npm pack), doc/*.md
#             without Rules.md, one collection
#
# With ORVO_SQ_IMPORT_FLOOR=1 it measures instead how long an import of the
# set takes against embedding its pairs alone (import_floor.py beside this
# script: ORVO_SQ_ROUNDS alternating rounds, default 3).
#
#   ORVO_SQ_DIR     work directory (default: <repo>/build/search_quality)
#   ORVO_SQ_KEEP    1: keep an earlier run directory (its index) instead of a fresh one
#   ORVO_SERVE_NO_BUILD, ORVO_BIN_DIR: passed to scripts/serve.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=${ORVO_SQ_DIR:-$repo/build/search_quality}
cache="$work/cache"
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(npm node markdownlint)
mkdir -p "$cache"

# fetch_docs.sh fetches each set once into the cache; a run copies it and
# writes the collection markers.
fetch_npm() {  # -> docs folder with .collection markers
  local docs="$work/docs/npm"
  bash "$here/fetch_docs.sh" "$cache" npm >/dev/null
  rm -rf "$docs" && mkdir -p "$docs"
  for folder in commands configuring-npm using-npm; do
    cp -R "$cache/npm/$folder" "$docs/$folder"
    printf 'name: npm_%s\n' "${folder//-/_}" >"$docs/$folder/.collection"
  done
  echo "$docs"
}

fetch_flat() {  # set collection -> docs folder of one collection
  local set=$1 collection=$2 docs="$work/docs/$1"
  bash "$here/fetch_docs.sh" "$cache" "$set" >/dev/null
  rm -rf "$docs" && mkdir -p "$docs/$collection"
  cp "$cache/$set"/*.md "$docs/$collection/"
  printf 'name: %s\n' "$collection" >"$docs/$collection/.collection"
  echo "$docs"
}

run_set() {  # name docs library questions
  local name=$1 docs=$2 library=$3 questions=$4
  local run="$work/serve-$name"
  [ "${ORVO_SQ_KEEP:-0}" = 1 ] || rm -rf "$run"
  local sock="$run/sockets/orvo_books/rpc.sock"
  rm -f "$sock"
  ORVO_SERVE_DIR="$run" setsid bash "$repo/scripts/serve.sh" >"$work/serve-$name.log" 2>&1 &
  local serve_pid=$!
  for _ in $(seq 1 1200); do
    if [ -S "$sock" ] && grep -q "is ready" "$work/serve-$name.log"; then break; fi
    kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve-$name.log" >&2; return 1; }
    sleep 0.1
  done
  echo "== $name: $(find "$docs" -name '*.md' | wc -l) pages, $(du -sh "$docs" | cut -f1), library '$library'"
  local started=$SECONDS rc=0
  if [ "${ORVO_SQ_IMPORT_FLOOR:-0}" = 1 ]; then
    local embedder_pid
    embedder_pid=$(pgrep -f -- "--socket $run/sockets/orvo_embedder/rpc.sock" | head -n 1 || true)
    python3 "$here/import_floor.py" --socket "$sock" --embedder-socket "$run/sockets/orvo_embedder/rpc.sock" \
      --db "$run/data/embedder/embedder.sqlite3" --docs "$docs" \
      --work "$work/import-floor-$name" --rounds "${ORVO_SQ_ROUNDS:-3}" \
      --embedder-pid "${embedder_pid:-0}" || rc=$?
  else
    python3 "$here/measure.py" --socket "$sock" --docs "$docs" --library "$library" --questions "$questions" || rc=$?
  fi
  echo "== $name: $((SECONDS - started)) s"
  kill -TERM "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  return $rc
}

for s in "${sets[@]}"; do
  case "$s" in
    npm) run_set npm "$(fetch_npm)" npm_manual "$here/npm-11.19.1.tsv" ;;
    node) run_set node "$(fetch_flat node nodejs_api)" nodejs_api "$here/nodejs-doc-18.20.4.tsv" ;;
    markdownlint) run_set markdownlint "$(fetch_flat markdownlint markdownlint_rules)" markdownlint "$here/markdownlint-0.40.0.tsv" ;;
    *) echo "unknown set: $s (npm, node or markdownlint)" >&2; exit 2 ;;
  esac
done
