# Shared by the A/B benchmarks (sourced, not run): their scratch folder in
# tmpfs, removed with every process they started; the zorva_signal both
# builds meet through; and the median of a column of numbers.

# Sets `work` and `pids`; on exit ends what `pids` holds and removes `work`.
ab_scratch() {
  work=$(mktemp -d /dev/shm/zorva-ab.XXXXXX)
  pids=()
  trap ab_cleanup EXIT
  trap 'exit 130' INT TERM
}
ab_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts "$signal_bin" on a free loopback port with the relay unlimited;
# sets `signal_url`, and `stun_url` at a random loopback port.
ab_start_hub() {
  env ZORVA_RELAY_TCP_BYTES_PER_SEC=0 "$signal_bin" -addr 127.0.0.1:0 >"$work/signal.out" 2>"$work/signal.err" &
  pids+=($!)
  local port="" _
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*zorva-signal listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/signal.err" \
      "$work/signal.out" 2>/dev/null | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "zorva_signal did not start" >&2; exit 1; }
  signal_url="ws://127.0.0.1:$port/ws"
  stun_url="stun:127.0.0.1:$(( 20000 + RANDOM % 40000 ))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
