#!/usr/bin/env bash
# First start of the sample library (make serve on an empty run folder, to
# "Background initialization complete.") with the embedder stand-in's
# sentence encoder against the same start lexical only, alternated in one
# run (the order swapped from round to round). Prints each time, then each
# side's median and spread (min-max) and the median ratio. Needs a built
# tree (build/default) and the model in its cache.
# Usage: bench/embedder_first_start.sh [rounds, default 5]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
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

ratios=() lexicals=() models=()
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    lexical=$(first_start "$work/no-model")
    model=$(first_start "$model_dir")
  else
    model=$(first_start "$model_dir")
    lexical=$(first_start "$work/no-model")
  fi
  ratio=$(echo "scale=3; $model / $lexical" | bc)
  ratios+=("$ratio") lexicals+=("$lexical") models+=("$model")
  echo "round $r: lexical ${lexical}s, sentence encoder ${model}s, ratio $ratio"
done
spread() {  # label, values -> "label: median Xs (min-max)"
  local label=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v l="$label" '{a[NR]=$1} END {printf "%s: median %.2f s (%.2f-%.2f) over %d rounds\n", l, a[int((NR+1)/2)], a[1], a[NR], NR}'
}
spread "first start, lexical only" "${lexicals[@]}"
spread "first start, sentence encoder" "${models[@]}"
printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print "median ratio (encoder / lexical): " a[int((NR+1)/2)] " (" a[1] "-" a[NR] ")"}'
