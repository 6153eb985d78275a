#!/usr/bin/env bash
# Builds and runs the benchmarks (ctest label "benchmark") CORVIDA_BENCH_RUNS
# times (default 3), then judges each "<name>: ratio R (goal G)" by the median
# of its runs. Exits non-zero, naming them, when a median misses its goal or
# a benchmark failed otherwise. CORVIDA_BENCH_FILTER limits the run to the
# ctest names it matches (a regular expression); CORVIDA_BENCH_NO_BUILD=1
# runs what is already built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVIDA_BUILD_DIR:-$root/build}"
runs="${CORVIDA_BENCH_RUNS:-3}"
filter="${CORVIDA_BENCH_FILTER:-.}"
if [ "${CORVIDA_BENCH_NO_BUILD:-0}" != 1 ]; then
  bash "$root/scripts/install-deps.sh"
  bash "$root/scripts/build.sh" -DCORVIDA_BUILD_BENCHMARKS=ON "$@"
fi
export TZ=UTC QT_QPA_PLATFORM=offscreen

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
for ((run = 1; run <= runs; ++run)); do
  echo "== benchmark run $run of $runs"
  (cd "$build" && ctest --output-on-failure -L benchmark -R "$filter" --verbose) 2>&1 | tee "$logs/run$run.log" || true
done

python3 - "$logs" "$runs" <<'PY'
import pathlib, re, statistics, sys
logs, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
# ctest --verbose prefixes each line of a test's output with its number;
# --output-on-failure repeats a failed test's output unprefixed (not read).
started = re.compile(r'^\s*Start\s+(\d+): (\S+)')
verdict = re.compile(r'^(\d+): (.+): ratio ([-+0-9.eE]+|nan|inf|-nan) \(goal ([0-9.eE]+)\)\s*$')
failed = re.compile(r'^\s*\d+/\d+ Test\s+#(\d+): (\S+) \.+\*+(Failed|Exception|Timeout)')
ratios, goals, broken_runs = {}, {}, {}
for run in range(1, runs + 1):
    judged = set()  # test numbers that printed a verdict in this run
    for line in (logs / f'run{run}.log').read_text(errors='replace').splitlines():
        if m := verdict.match(line):
            judged.add(m[1])
            ratios.setdefault(m[2], []).append(float(m[3]))
            goals[m[2]] = float(m[4])
        elif (m := failed.match(line)) and m[1] not in judged:
            broken_runs[m[2]] = broken_runs.get(m[2], 0) + 1
print(f'== benchmark verdicts (median of {runs} runs)')
missed = []
for name in sorted(ratios):
    median = statistics.median(ratios[name])
    ok = median <= goals[name]
    runs_text = ', '.join(f'{r:.2f}' for r in ratios[name])
    print(f'{name}: ratio {median:.2f} (goal {goals[name]:g}) [{runs_text}]{"" if ok else "  MISSED"}')
    if not ok:
        missed.append(name)
# A benchmark that failed without giving a verdict in most runs is broken.
broken = sorted(name for name, count in broken_runs.items() if 2 * count > runs)
if missed or broken:
    for name in missed:
        print(f'missed goal: {name}')
    for name in broken:
        print(f'failed without a verdict: {name}')
    sys.exit(1)
PY
