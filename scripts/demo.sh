#!/usr/bin/env bash
# Runs the demo: the system's main job on the built-in simulated readers and cards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/rel -j "$(nproc)" --target ctdemo
exec build/rel/demo/ctdemo "$@"
