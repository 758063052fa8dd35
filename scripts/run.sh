#!/usr/bin/env bash
# Sets up, builds the programs (optimised) and starts a local signalling server
# on 127.0.0.1:8080, the address the clients use by default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_TESTS=OFF -DZORVA_BENCH=OFF -DZORVA_ONLY=
ninja -C build-release -j"$(nproc)" zorva_signal
echo "Starting zorva_signal on 127.0.0.1:8080 (Ctrl-C to stop)"
exec ./build-release/bin/zorva_signal -addr 127.0.0.1:8080 "$@"
