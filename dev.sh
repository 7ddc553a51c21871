#!/usr/bin/env bash
# Set up, build and run on a fresh Debian machine.
#   ./dev.sh test   install what is missing, build the test build, run every test
#   ./dev.sh run    install what is missing, build the release build, run the main job
#   ./dev.sh bench  also install the benchmark peers, build the release build, run
#                   every benchmark program once and print one table
#   ./dev.sh tsan   install what is missing, build under ThreadSanitizer, run the
#                   race-prone tests
#   ./dev.sh fuzz [SECONDS]
#                   also install clang, build the fuzzers (build/fuzz) and run
#                   each for SECONDS (default 300) with its seeds; one line each
#   ./dev.sh soak [SECONDS]
#                   install what is missing, build the programs the soak run needs
#                   in the release build, run real clients, servers and peers
#                   killed and stopped for SECONDS (default 180), print one table
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
# A fresh clone reuses the compiler cache of any other clone on this machine.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true

packages=(
  cmake g++ ninja-build ccache python3 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libloki-dev libssl-dev libicu-dev libcli11-dev
  libdcmtk-dev dcmtk libjpeg62-turbo-dev libopenjp2-7-dev zlib1g-dev libpng-dev
)
# Peers the benchmarks compare with; only ./dev.sh bench installs them.
bench_packages=(libspdlog-dev libvtk9-dev libarchive-tools nlohmann-json3-dev)
# The fuzzers are a clang build of their own; only ./dev.sh fuzz installs it.
fuzz_packages=(clang libclang-rt-14-dev)

install_missing() {  # install_missing [package...]: the given ones too
  local missing=() p
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "dev.sh: installing ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ZEK_JOBS caps the parallel jobs (several builds sharing one machine).
njobs() { echo "${ZEK_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

configure() {  # configure <build dir> <cmake args...>
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
}

case "${1:-}" in
  test)
    install_missing
    configure build/test -DCMAKE_BUILD_TYPE=Debug -DZEK_SANITIZE=ON
    cmake --build build/test -j "$(njobs)"
    cd build/test
    # A test that hangs is stopped after 5 minutes and run once more, so one
    # rare stall on a loaded machine cannot hold the whole run.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$(njobs)" --timeout 300 --repeat until-pass:2
    ;;
  tsan)
    install_missing
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DZEK_TSAN=ON -DZEK_BENCH=OFF
    # The deliverables whose tests drive threads, locks and the transport:
    # their tests alone are built and run.
    labels='Platform|ZekFramework|Fenwith|Lumsey|Wisket|Wrothe|Talliv|BrennickRaces|Fendral|Kalvorn|Kit3D|Miravel|Kobbel|Vesketh'
    mapfile -t targets < <(ninja -C build/tsan -t targets all |
      sed -n -E "s/^([A-Za-z0-9]*(${labels})[A-Za-z0-9]*_tests):.*/\1/p")
    cmake --build build/tsan -j "$(njobs)" --target "${targets[@]}"
    cd build/tsan
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --output-on-failure -j "$(njobs)" --timeout 600 -L "$labels"
    ;;
  fuzz)
    seconds=${2:-300}
    case "$seconds" in '' | *[!0-9]*) echo "usage: ./dev.sh fuzz [SECONDS]" >&2; exit 2 ;; esac
    install_missing "${fuzz_packages[@]}"
    configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DZEK_FUZZ=ON -DZEK_TESTS=OFF -DZEK_BENCH=OFF
    mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n -E 's/^([A-Za-z0-9]*(Fuzz|Seeds)):.*/\1/p')
    cmake --build build/fuzz -j "$(njobs)" --target "${targets[@]}" >&2
    # Each fuzzer keeps its corpus in build/fuzz/corpus and its log and
    # findings in build/fuzz/findings; the exit status is 1 on any finding.
    exec python3 tools/fuzz/run.py build/fuzz "$seconds" --jobs "$(njobs)"
    ;;
  run | bench)
    if [ "$1" = bench ]; then install_missing "${bench_packages[@]}" >&2; else install_missing >&2; fi
    configure build/release -DCMAKE_BUILD_TYPE=Release -DZEK_TESTS=OFF
    # Build progress goes to stderr: stdout is the main job's (or the table's).
    cmake --build build/release -j "$(njobs)" >&2
    echo "dev.sh: built the release build in build/release/bin." >&2
    if [ "$1" = bench ]; then
      # One run of each program; results (JSON and the table) in build/release/bench.
      exec python3 bench/table.py build/release/bin build/release/bench
    fi
    # The main job: the sample disc, the servers registered into a registry
    # store inside the build tree, and the example viewer client reading the
    # disc through Kalvorn, which COM starts for it in a process of its own.
    bin=build/release/bin
    rm -rf build/sample-disc
    "$bin/ZekSampleDisc" --output build/sample-disc --quiet
    echo "dev.sh: wrote the sample disc into build/sample-disc/data/ with ZekSampleDisc." >&2
    export ZEK_REGISTRY_PATH="$top/build/release/registry"
    "$bin/Kalvorn" /RegServer >&2
    "$bin/ZekRegServer" "$bin/libBrennick.so" "$bin/libPelmaro.so" "$bin/libTosharn.so" "$bin/libFenwith.so" \
      "$bin/libZekTransfer.so" >&2
    echo "dev.sh: registered Kalvorn and the disc's servers into $ZEK_REGISTRY_PATH." >&2
    echo "dev.sh: running ZekViewerClient build/sample-disc (Kalvorn is started on demand):" >&2
    exec "$bin/ZekViewerClient" build/sample-disc
    ;;
  soak)
    seconds=${2:-180}
    case "$seconds" in '' | *[!0-9]*) echo "usage: ./dev.sh soak [SECONDS]" >&2; exit 2 ;; esac
    install_missing >&2
    configure build/release -DCMAKE_BUILD_TYPE=Release -DZEK_TESTS=OFF
    # The programs the soak starts, and the libraries COM loads into Kalvorn
    # (Fenwith: the trace service, so the servers' traces are kept; ZekTransfer:
    # bookmark and presentation bodies), the preload that fails reads, and the disc's
    # launcher (the program Skelto, whose target is SkeltoProgram: Skelto is its library).
    cmake --build build/release -j "$(njobs)" --target Kalvorn Brennick Pelmaro Tosharn Gavrel Fenwith ZekTransfer \
      ZekSampleDisc ZekRegServer ZekViewerClient ZekNotifyServer ZekIpcBridge ZekNotifyPeer ZekFailReads SkeltoProgram >&2
    # Everything it makes and keeps (disc, private folders, logs) is in build/soak.
    exec python3 -B tools/Soak/soak.py --seconds "$seconds" build/release/bin build/soak
    ;;
  *)
    echo "usage: ./dev.sh test | run | bench | tsan | fuzz [SECONDS] | soak [SECONDS]" >&2
    exit 2
    ;;
esac
