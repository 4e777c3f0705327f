#!/usr/bin/env bash
# Timed scenarios of the server under an import storm, a PDF storm, a
# SIGTERM during a forced re-index and hung providers, run against the
# shipped binaries and our stand-in peers. Each prints its figures.
#
#   bench/scenarios/bounded.sh [imports] [pdf] [sigterm] [hung]   (default: all)
#
#   ORVO_BIN_DIR   where the binaries are (default: build/default/bin)
#   IMPORTS        concurrent imports (200); PAGES pages in the folder (30)
#   PDFS           concurrent prints of one book (12)
#   HUNG_TIMEOUT   what the providers' time-out is taken to be (120 s)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${ORVO_BIN_DIR:-$repo/build/default/bin}
work=$(mktemp -d /tmp/orvo_scenarios_XXXXXX)
# Read before start_system gives each run a home of its own.
. "$repo/scripts/model_dir.sh"
model_dir=$(orvo_model_dir)
pids=()

cleanup() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'cleanup; rm -rf "$work"' EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }  # pid, Threads|VmRSS

wait_for() {  # test command..., up to 60 s
  for _ in $(seq 1 1200); do "$@" && return 0; sleep 0.05; done
  return 1
}

# start_system RUN_DIR LLM_DELAY_MS SERVER_ARGS...: embedder, provider, server; sets $sock, $server_pid, $log
start_system() {
  local run=$1 delay=$2
  shift 2
  mkdir -p "$run/home" "$run/data" && mkdir -p -m 0700 "$run/sockets"
  export HOME="$run/home" ORVO_SOCKET_DIR="$run/sockets"
  export ORVO_EMBEDDER_URL="unix://$run/sockets/orvo_embedder/rpc.sock"
  "$bin/orvo_embedder_lite" --socket "$run/sockets/orvo_embedder/rpc.sock" --data-dir "$run/data/embedder" \
    --model-dir "$model_dir" >"$run/embedder.log" 2>&1 &
  pids+=($!)
  wait_for test -S "$run/sockets/orvo_embedder/rpc.sock" || { echo "embedder did not start" >&2; return 1; }
  "$bin/orvo_llm_lite" --port 0 --base-path /v1 --delay-ms "$delay" >"$run/llm.port" 2>"$run/llm.log" &
  pids+=($!)
  wait_for test -s "$run/llm.port" || { echo "provider did not start" >&2; return 1; }
  local port
  port=$(head -n 1 "$run/llm.port")
  for provider in GROQ OPENROUTER SAMBANOVA DEEPINFRA; do
    export "${provider}_BASE_URL=http://127.0.0.1:$port/v1" "${provider}_API_KEY=orvo-llm-lite-local"
  done
  log="$run/server.log"
  sock="$run/sockets/orvo_books/rpc.sock"
  (cd "$run/books" && exec "$bin/orvo_books_server" serve --libraries-dir "$run/books" "$@") >"$log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_for test -S "$sock" || { echo "server did not start (see $log)" >&2; return 1; }
}

sample_books() { mkdir -p "$1" && cp -R "$repo/examples/library" "$1/books"; }
wait_background() { wait_for grep -q "Background initialization complete." "$log"; }
post() { curl -s --unix-socket "$sock" -H 'Content-Type: application/json' -d "$2" "http://localhost$1"; }

scenario_imports() {
  local run=$work/imports n=${IMPORTS:-200} pages=${PAGES:-30}
  mkdir -p "$run/source/notes"
  sample_books "$run"
  : >"$run/source/notes/.collection"
  for i in $(seq 1 "$pages"); do
    printf '# Page %s\n\nThe starter needs feeding every %s hours at room temperature.\n' "$i" "$i" \
      >"$run/source/notes/page$i.md"
  done
  start_system "$run" 0 || return 1
  wait_background
  sleep 1
  local idle_threads idle_rss
  idle_threads=$(field "$server_pid" Threads)
  idle_rss=$(field "$server_pid" VmRSS)
  echo "imports: idle: $idle_threads threads, RSS $idle_rss kB"
  ( peak=0; while kill -0 "$server_pid" 2>/dev/null; do
      t=$(field "$server_pid" Threads); [ "${t:-0}" -gt "$peak" ] && peak=$t && echo "$peak" >"$run/peak"
      sleep 0.1
    done ) &
  local sampler=$!
  local body="{\"source_type\":\"local\",\"local_path\":\"$run/source\",\"namespace\":\"_new\",\"new_namespace\":\"storm\"}"
  local posts=()
  for i in $(seq 1 "$n"); do
    curl -s -o "$run/answer.$i" -w '%{http_code}\n' --unix-socket "$sock" -H 'Content-Type: application/json' \
      -d "$body" http://localhost/api/import >"$run/code.$i" &
    posts+=($!)
  done
  wait "${posts[@]}"
  local accepted refused
  accepted=$(cat "$run"/code.* | grep -c '^200$')
  refused=$(cat "$run"/code.* | grep -c '^429$')
  for f in "$run"/answer.*; do
    id=$(sed -n 's/.*"jobId":"\([^"]*\)".*/\1/p' "$f")
    [ -n "$id" ] || continue
    for _ in $(seq 1 6000); do
      curl -s --unix-socket "$sock" "http://localhost/api/import/log/$id" | grep -q '"done":true' && break
      sleep 0.1
    done
  done
  sleep 2
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  echo "imports: $n posted, $accepted accepted, $refused refused (429)"
  echo "imports: threads idle $idle_threads, peak $(cat "$run/peak" 2>/dev/null), after $(field "$server_pid" Threads)"
  echo "imports: RSS idle ${idle_rss} kB, after $(field "$server_pid" VmRSS) kB" \
       "(difference $(( $(field "$server_pid" VmRSS) - idle_rss )) kB)"
  cleanup
}

scenario_pdf() {
  local run=$work/pdf n=${PDFS:-12}
  sample_books "$run"
  start_system "$run" 0 || return 1
  wait_background
  local book
  book=$(post /rpc '{"jsonrpc":"2.0","method":"books.list","id":1}' | sed -n 's/.*"name":"\([^"]*\)".*/\1/p' | head -n 1)
  local before t0
  before=$(grep -c "Launching Chrome" "$log")
  t0=$(now)
  local prints=()
  for i in $(seq 1 "$n"); do
    post /rpc "{\"jsonrpc\":\"2.0\",\"method\":\"books.pdf\",\"params\":{\"name\":\"$book\"},\"id\":$i}" \
      >"$run/pdf.$i" &
    prints+=($!)
  done
  wait "${prints[@]}"
  local t1 answered
  t1=$(now)
  answered=$(grep -l '"hash"' "$run"/pdf.* | wc -l)
  echo "pdf: $n concurrent books.pdf of '$book': $answered answered with a PDF," \
       "$(( $(grep -c "Launching Chrome" "$log") - before )) browser(s) launched, $(secs "$t0" "$t1") s"
  cleanup
}

scenario_sigterm() {
  local run=$work/sigterm
  sample_books "$run"
  # A slow provider keeps the forced re-index busy for minutes.
  start_system "$run" 300 --force-reindex || return 1
  sleep 8
  echo "sigterm: at the signal: $(grep -E "Processing collections for Q&A|Indexing books for vector search|Indexing book:" "$log" | tail -n 1)"
  kill -TERM "$server_pid"
  wait_for grep -q "Server shut down cleanly." "$log"
  local t0 t1
  t0=$(now)
  while kill -0 "$server_pid" 2>/dev/null; do sleep 0.05; done
  t1=$(now)
  echo "sigterm: exit $(secs "$t0" "$t1") s after \"Server shut down cleanly.\""
  cleanup
}

scenario_hung() {
  local run=$work/hung limit=${HUNG_TIMEOUT:-120}
  sample_books "$run"
  local t0 t1
  t0=$(now)
  # Every provider is the one stand-in, which answers after ten minutes.
  start_system "$run" 600000 --force-reindex || return 1
  for _ in $(seq 1 $(( (limit * 4 + 60) * 20 ))); do
    grep -q "Background initialization complete." "$log" && break
    sleep 0.05
  done
  t1=$(now)
  echo "hung: background start with every provider hung ended after $(secs "$t0" "$t1") s" \
       "(goal: under one time-out of ${limit} s per provider address plus 30 s; one address here)"
  grep -c "skipping it for the rest of this run" "$log" | sed 's/^/hung: provider warnings: /'
  cleanup
}

scenarios=("$@")
[ ${#scenarios[@]} -eq 0 ] && scenarios=(imports pdf sigterm hung)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${scenarios[@]}"; do "scenario_$s"; done
