#!/usr/bin/env bash
# First start of the sample library (make serve on an empty run folder, to
# "Background initialization complete.") with the embedder stand-in's
# sentence encoder against the same start lexical only, alternated in one
# run. Prints each time and the median ratio. Needs a built tree
# (build/default) and the model in its cache.
# Usage: bench/embedder_first_start.sh [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
. "$repo/scripts/model_dir.sh"
model_dir=$(orvo_model_dir)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

first_start() {  # model folder -> seconds to the end of the background initialisation
  local run="$work/run" log="$work/serve.log"
  rm -rf "$run"
  local start end
  start=$(date +%s.%N)
  ORVO_SERVE_DIR="$run" ORVO_SERVE_NO_BUILD=1 ORVO_EMBEDDER_MODEL_DIR="$1" setsid bash "$repo/scripts/serve.sh" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 6000); do
    grep -q "Background initialization complete." "$log" && break
    kill -0 "$pid" 2>/dev/null || { echo "serve ended early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.02
  done
  end=$(date +%s.%N)
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$end - $start" | bc
}

ratios=()
for r in $(seq 1 "$rounds"); do
  lexical=$(first_start "$work/no-model")
  model=$(first_start "$model_dir")
  ratio=$(echo "scale=3; $model / $lexical" | bc)
  ratios+=("$ratio")
  echo "round $r: lexical ${lexical}s, sentence encoder ${model}s, ratio $ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print "median ratio (encoder / lexical): " a[int((NR+1)/2)]}'
