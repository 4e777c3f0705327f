#!/usr/bin/env bash
# make serve: the whole system on this machine, on the sample library.
#
# Builds what is missing, then starts orvo_embedder_lite, orvo_llm_lite (the
# provider of every model, through the providers' base-URL variables and a
# local key of its own), orvo_proc_lite when it is built, and orvo_books_server.
# Everything lives below one run directory (build/serve by default): the
# sockets, the services' data, a home of their own and a copy of examples/
# as the books root, so the checkout stays clean. The copy and the
# embedder's data stay between runs, so a second start re-indexes nothing.
# Ctrl+C (or SIGTERM) stops all of them.
#
#   ORVO_SERVE_DIR        run directory (default: <repo>/build/serve)
#   ORVO_SERVE_NO_BUILD   1: use the binaries as they are
#   ORVO_BIN_DIR          where the binaries are (default: build/default/bin)
#   ORVO_SERVE_ONLY       "embedder": start only the embedder (make run-embedder)
#   ORVO_SERVE_JOBS       parallel build jobs (make serve JOBS=4 sets it; default: the build tool's)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
run=${ORVO_SERVE_DIR:-$repo/build/serve}
bin=${ORVO_BIN_DIR:-$repo/build/default/bin}
only=${ORVO_SERVE_ONLY:-}

if [ "${ORVO_SERVE_NO_BUILD:-0}" != 1 ]; then
  bash "$repo/scripts/install-deps.sh"
  (cd "$repo" && cmake --preset default >/dev/null)
  targets=(orvo_embedder_lite)
  if [ "$only" != embedder ]; then
    targets+=(orvo_books_server orvo_llm_lite)
    [ -f "$repo/peers/proc/main.cpp" ] && targets+=(orvo_proc_lite)
    [ -f "$repo/peers/docs/main.cpp" ] && targets+=(orvo_docs)
  fi
  jobs=()
  [ -n "${ORVO_SERVE_JOBS:-}" ] && jobs=(-j "$ORVO_SERVE_JOBS")
  (cd "$repo" && cmake --build --preset default "${jobs[@]}" --target "${targets[@]}")
fi

# The embedder's model is in the real user's cache, where install-deps.sh
# puts it; the run gets a home of its own below.
. "$repo/scripts/model_dir.sh"
model_dir=$(orvo_model_dir)
mkdir -p "$run/home" "$run/logs" "$run/data"
# Sockets and keys: only this user.
mkdir -p -m 0700 "$run/sockets"
export HOME="$run/home"
export ORVO_SOCKET_DIR="$run/sockets"
export ORVO_PROC_SOCKET="$run/sockets/orvo_proc/rpc.sock"
export ORVO_EMBEDDER_URL="unix://$run/sockets/orvo_embedder/rpc.sock"
books="$run/books"

pids=()
stop_all() {
  trap - INT TERM EXIT
  # Newest first: the server goes before the services it calls.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "serve: all stopped"
}
trap stop_all INT TERM EXIT

wait_for_socket() {  # path, pid, name
  for _ in $(seq 1 200); do
    [ -S "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || { echo "serve: $3 did not start (see $run/logs/$3.log)" >&2; exit 1; }
    sleep 0.05
  done
  echo "serve: $3 did not open $1" >&2
  exit 1
}

embedder_socket="$run/sockets/orvo_embedder/rpc.sock"
"$bin/orvo_embedder_lite" --socket "$embedder_socket" --data-dir "$run/data/embedder" --model-dir "$model_dir" \
  >"$run/logs/orvo_embedder_lite.log" 2>&1 &
pids+=($!)
wait_for_socket "$embedder_socket" "$!" orvo_embedder_lite
echo "serve: orvo_embedder_lite on $embedder_socket"

if [ "$only" = embedder ]; then
  echo "serve: Ctrl+C stops it"
  wait "${pids[0]}"
  exit 0
fi

: >"$run/logs/orvo_llm_lite.log"
"$bin/orvo_llm_lite" --port 0 --base-path /v1 >"$run/logs/orvo_llm_lite.port" 2>"$run/logs/orvo_llm_lite.log" &
pids+=($!)
llm_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(head -n 1 "$run/logs/orvo_llm_lite.port" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$llm_pid" 2>/dev/null || { echo "serve: orvo_llm_lite did not start" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "serve: orvo_llm_lite reported no port" >&2; exit 1; }
for provider in GROQ OPENROUTER SAMBANOVA DEEPINFRA; do
  export "${provider}_BASE_URL=http://127.0.0.1:$port/v1"
  # The local provider checks no key; the clients want one to be set.
  export "${provider}_API_KEY=orvo-llm-lite-local"
done
echo "serve: orvo_llm_lite on http://127.0.0.1:$port/v1 (every model)"

if [ -x "$bin/orvo_proc_lite" ]; then
  "$bin/orvo_proc_lite" --socket "$ORVO_PROC_SOCKET" >"$run/logs/orvo_proc_lite.log" 2>&1 &
  pids+=($!)
  wait_for_socket "$ORVO_PROC_SOCKET" "$!" orvo_proc_lite
  echo "serve: orvo_proc_lite on $ORVO_PROC_SOCKET"
fi

if [ ! -d "$books" ]; then
  cp -R "$repo/examples/library" "$books.tmp"
  mv "$books.tmp" "$books"
  echo "serve: sample library copied to $books"
fi

server_socket="$run/sockets/orvo_books/rpc.sock"
# Book files name their scan sources relative to the books root.
(cd "$books" && exec "$bin/orvo_books_server" serve --libraries-dir "$books") &
pids+=($!)
server_pid=$!
wait_for_socket "$server_socket" "$server_pid" orvo_books_server
cat <<MSG

serve: orvo_books_server is ready on $server_socket
serve: try   curl --unix-socket $server_socket http://localhost/health
serve: Ctrl+C stops all services
MSG
wait "$server_pid" || true
