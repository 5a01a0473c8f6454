"""Ctrl-C in the Python package's calls that wait for a run: the time from SIGINT, sent 1 s into
a 30-s call of a user's script (python/tests/interrupted.py, a process of its own, as at a
terminal), until the script has caught it with the card idle; against the same for a plain
time.sleep in the same script (Python's own Ctrl-C), measured in the same run. The target is
under 500 ms for every call.

Run under `kestrix-sim --ctrl-port 0 --data-port 0 --` with the package importable;
scripts/bench does so.
"""

import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python" / "tests"))
from interrupted import interrupt  # noqa: E402

ROUNDS = 5
BASELINE = "sleep"
CALLS = ("acquire", "acquire_for", "trigger_run", "trigger_wait", "stream")
TARGET_MS = 500


def main():
    latencies = {call: [] for call in (BASELINE, *CALLS)}
    for _ in range(ROUNDS):
        for call in latencies:
            latency, report = interrupt({}, call)
            if report.get("running"):
                raise SystemExit(f"bench_interrupt: the card still runs after Ctrl-C in {call}")
            latencies[call].append(latency * 1000)
    base = statistics.median(latencies[BASELINE])
    print(f"Ctrl-C 1 s into a 30-s call, {ROUNDS} rounds; baseline: time.sleep, median {base:.1f} ms")
    print(f"{'call':<14}{'median ms':>10}{'max ms':>8}{'median / baseline':>19}")
    for call in CALLS:
        median, worst = statistics.median(latencies[call]), max(latencies[call])
        print(f"{call:<14}{median:>10.1f}{worst:>8.1f}{median / base:>18.1f}x")
    worst = max(max(latencies[call]) for call in CALLS)
    print(f"target: every call under {TARGET_MS} ms: {'met' if worst < TARGET_MS else 'NOT met'} "
          f"(slowest {worst:.0f} ms)")


if __name__ == "__main__":
    main()
