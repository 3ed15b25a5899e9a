# Sourced by the speed benchmarks: their figures against the stored ones,
# and a load of the benchmark's own beside them.
#
#   figure KEY VALUE lower|higher   notes a figure (a ratio), which way is better
#   figures_verdict                  prints each against bench/stored-figures;
#                                    exits 1 when one is more than 10% worse
#   STORE_FIGURES=1                  writes the figures noted as the stored ones
#   LOAD=N                           N busy loops run beside the benchmark (the
#                                    machine loaded as a user's busy machine is);
#                                    the figures are then noted as KEY@loadN
#   LOAD=half                        a busy loop on half the cores
stored_figures=${STORED_FIGURES:-$(dirname "${BASH_SOURCE[0]}")/stored-figures}
noted_figures=()
load_pids=()
load_loops=${LOAD:-0}
[ "$load_loops" = half ] && load_loops=$(($(nproc) / 2))
case $load_loops in
  '' | *[!0-9]*) echo "LOAD must be a number of busy loops or half, not '$LOAD'" >&2; exit 2 ;;
esac

start_load() {
  local n=$load_loops i
  for ((i = 0; i < n; ++i)); do
    (while :; do :; done) &
    load_pids+=($!)
  done
  [ "$n" -gt 0 ] && echo "loaded with $n busy loops beside the benchmark ($(nproc) cores)"
  return 0
}
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  load_pids=()
}

figure() {  # key, value, lower|higher
  local key=$1
  [ "$load_loops" -gt 0 ] && key="$key@load${load_loops}"
  noted_figures+=("$key|$2|$3")
}

figures_verdict() {
  local entry key value better stored worse=0 limit
  echo
  echo "== against the stored figures ($stored_figures; more than 10% worse fails)"
  for entry in "${noted_figures[@]}"; do
    IFS='|' read -r key value better <<<"$entry"
    stored=$(awk -F'\t' -v k="$key" '$1 == k { print $2 }' "$stored_figures" 2>/dev/null | tail -1)
    if [ -z "$stored" ]; then
      printf '%-44s %8s (%s is better), none stored\n' "$key" "$value" "$better"
      continue
    fi
    limit=$(awk -v s="$stored" -v b="$better" 'BEGIN { printf "%.4f", b == "lower" ? s * 1.10 : s / 1.10 }')
    if awk -v v="$value" -v l="$limit" -v b="$better" 'BEGIN { exit !(b == "lower" ? v > l : v < l) }'; then
      printf '%-44s %8s against %s: WORSE by more than 10%%\n' "$key" "$value" "$stored"
      worse=1
    else
      printf '%-44s %8s against %s: ok\n' "$key" "$value" "$stored"
    fi
  done
  if [ "${STORE_FIGURES:-0}" = 1 ]; then
    for entry in "${noted_figures[@]}"; do
      IFS='|' read -r key value better <<<"$entry"
      { [ -f "$stored_figures" ] && awk -F'\t' -v k="$key" '$1 != k' "$stored_figures"; printf '%s\t%s\t%s\n' "$key" "$value" "$better"; } \
        >"$stored_figures.new"
      mv "$stored_figures.new" "$stored_figures"
    done
    echo "stored in $stored_figures"
  fi
  return $worse
}
