#!/usr/bin/env bash
# Storage transfer benchmark: `zorva s3 up` and `zorva s3 down` of one file of
# random bytes, on loopback, in one run:
#   - a local folder integration (tmpfs to tmpfs when /dev/shm exists);
#   - s3rver (tests/services, started here on a free port) through the object
#     store, and bonded over one and over two loopback addresses
#     (--interface 127.0.0.2 [--interface 127.0.0.3]);
# checks every download with cmp and prints a table: MiB/s, wall seconds and
# CPU seconds per GiB of the zorva process (user+sys; the server's own CPU is
# not counted). s3rver itself (node, files on disk) is the ceiling of the S3
# rows; compare rows of one run only.
#
#     bash bench/storage_bench.sh
#
# Settings (environment):
#   ZORVA_BENCH_MIB=256      file size in MiB
#   ZORVA_BENCH_BUILD=<dir>  build folder holding bin/zorva (default: build-release)
#   ZORVA_BENCH_PARALLEL=8   --parallel of every row
set -euo pipefail
# Everything runs on this machine: no NAT64 look-up (a DNS query) before dialling.
export ZORVA_NAT64_DISCOVERY="${ZORVA_NAT64_DISCOVERY:-off}"
cd "$(dirname "$0")/.."
src=$(pwd)
mib=${ZORVA_BENCH_MIB:-256}
build=${ZORVA_BENCH_BUILD:-$src/build-release}
parallel=${ZORVA_BENCH_PARALLEL:-8}
zorva=$build/bin/zorva
[ -x "$zorva" ] || { echo "no $zorva (build it first, or set ZORVA_BENCH_BUILD)" >&2; exit 1; }
base=/dev/shm
[ -d "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/zorva-storage-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export ZORVA_CONFIG_ROOT=$work/cfg HOME=$work DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zorva-bench
mkdir -p "$work/cfg" "$work/out"
head -c $((mib << 20)) /dev/urandom > "$work/file.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
node "$src/tests/services/s3.mjs" "$port" "$work/s3rver" $$ zorva-bench > "$work/s3rver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening" "$work/s3rver.log" && break; sleep 0.1; done

"$zorva" s3 add --name nas --provider local-mount --bucket "$work/nas" > /dev/null 2>&1
"$zorva" s3 add --name s3 --provider minio --bucket zorva-bench --endpoint "http://127.0.0.1:$port" \
  --access-key S3RVER --secret S3RVER --allow-http --path-style > /dev/null 2>&1

# One timed run: label, then the zorva arguments.
row() {
  local label=$1
  shift
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$zorva" "$@" > /dev/null 2> "$work/err" ||
    { echo "$label failed:" >&2; cat "$work/err" >&2; exit 1; }
  read -r wall user sys < "$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v m="$mib" \
    'BEGIN { printf "%-48s %9.1f %8.2f %10.2f\n", l, m / (w > 0 ? w : 1e-6), w, (u + s) * 1024 / m }'
}

printf "%-48s %9s %8s %10s\n" "row ($mib MiB, --parallel $parallel)" "MiB/s" "wall s" "CPU s/GiB"
for target in "nas" "s3" "s3 --interface 127.0.0.2" "s3 --interface 127.0.0.2 --interface 127.0.0.3"; do
  read -r name lanes <<< "$target"
  # shellcheck disable=SC2086
  row "up   $target" s3 up $name "$work/file.bin" --parallel "$parallel" $lanes
  rm -f "$work/out/file.bin"
  # shellcheck disable=SC2086
  row "down $target" s3 down $name file.bin "$work/out/" --parallel "$parallel" $lanes
  cmp "$work/file.bin" "$work/out/file.bin"
done
