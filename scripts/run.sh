#!/usr/bin/env bash
# Sets up, builds the programs (optimised) and shows a transfer on this
# machine: a local signalling server on loopback, `zorva send` of a sample
# folder and `zorva recv` of it, with the SAS of both sides, the throughput
# and a byte-for-byte comparison. With `--serve`, only starts the signalling
# server on 127.0.0.1:8080 (the clients' default) and keeps it running.
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF -DZORVA_BENCH=OFF -DZORVA_ONLY= >/dev/null
ninja -C build-release -j"$(nproc)" zorva_signal zorva
bin=./build-release/bin

if [[ "${1:-}" == "--serve" ]]; then
  shift
  echo "Starting zorva_signal on 127.0.0.1:8080 (Ctrl-C to stop)"
  exec "$bin/zorva_signal" -addr 127.0.0.1:8080 "$@"
fi

work=$(mktemp -d /tmp/zorva-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A sample folder: nested folders, an empty folder, an empty file, 256 MiB of
# random data and a small text file.
mkdir -p "$work/demo/photos/2026" "$work/demo/empty" "$work/out"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/demo/photos/2026/big.raw"
echo "hello from zorva" > "$work/demo/readme.txt"
: > "$work/demo/photos/empty.bin"

"$bin/zorva_signal" -addr 127.0.0.1:0 > "$work/signal.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/signal.log" | head -1)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { cat "$work/signal.log"; echo "zorva_signal did not start"; exit 1; }
url="ws://127.0.0.1:$port/ws"
# Keep the demo on this machine: no public STUN server is asked.
export ZORVA_STUN_URL="${ZORVA_STUN_URL:-stun:127.0.0.1:3478}"
code=$(ZORVA_CONFIG_ROOT="$work/cfg-send" "$bin/zorva" code 2>/dev/null)
echo "signalling server: $url"
echo "room code: $code"

# Both sides confirm the SAS themselves (--yes) so the demo runs unattended;
# compare the two "verification code (SAS)" lines below.
start=$(date +%s.%N)
ZORVA_CONFIG_ROOT="$work/cfg-recv" "$bin/zorva" --yes recv --signal "$url" --code "$code" --out "$work/out" \
  > "$work/recv.out" 2> "$work/recv.err" &
recv_pid=$!
pids+=($recv_pid)
ZORVA_CONFIG_ROOT="$work/cfg-send" "$bin/zorva" --yes send --signal "$url" --code "$code" "$work/demo" \
  > "$work/send.out" 2> "$work/send.err" &
send_pid=$!
pids+=($send_pid)
recv_status=0
wait "$recv_pid" || recv_status=$?
end=$(date +%s.%N)
# The sender ends once the receiver has closed the session.
for _ in $(seq 150); do kill -0 "$send_pid" 2>/dev/null || break; sleep 0.1; done
send_note=""
if kill -0 "$send_pid" 2>/dev/null; then
  kill "$send_pid"
  send_note="the sender did not exit within 15 s of the receiver's end and was stopped"
else
  wait "$send_pid" || send_note="the sender ended with status $?"
fi

echo "--- sender"
grep -v 'Secret Service' "$work/send.err" | tr '\r' '\n' | grep -v '^Sending' || true
cat "$work/send.out"
echo "--- receiver"
grep -v 'Secret Service' "$work/recv.err" | tr '\r' '\n' | grep -v '^Receiving' || true
cat "$work/recv.out"
echo "---"
[[ -n "$send_note" ]] && echo "note: $send_note"
[[ "$recv_status" == 0 ]] || { echo "zorva recv failed with status $recv_status"; exit 1; }
bytes=$(du -sb "$work/demo" | cut -f1)
# In the programs' own units (1 MB = 1,048,576 bytes), as their lists show.
awk -v b="$bytes" -v s="$start" -v e="$end" \
  'BEGIN { t = e - s; printf "moved %.1f MB in %.2f s: %.1f MB/s (including connection set-up and hashing)\n", b/1048576, t, b/1048576/t }'
if diff -r "$work/demo" "$work/out/demo" > /dev/null; then
  echo "received tree is byte-identical to the sent one"
else
  echo "received tree differs from the sent one"
  exit 1
fi
