"""The simulated card's inputs recomputed from their formula (sim/include/kestrix_sim/signal.hpp,
sim/src/signal.cpp), so that every code a test receives can be checked exactly."""

import math

import numpy as np

SAMPLE_RATE = 100_000_000
CODES_PER_VOLT_10V = 637
_MASK = (1 << 64) - 1

# The default inputs of kestrix-sim, in channel order (signal.cpp, default_inputs).
WAVEFORMS = [
    dict(square=4.0, square_hz=5000.0, noise=0.004),
    dict(dc=0.5, sine=2.0, sine_hz=1000.0, noise=0.004),
    dict(dc=1.0, noise=0.002),
    dict(dc=-1.0, noise=0.02),
    dict(dc=2.5, sine=0.5, sine_hz=10000.0, sine_phase=1.0),
    dict(dc=-2.5, noise=0.01),
    dict(dc=0.25, sine=5.0, sine_hz=50000.0, noise=0.004),
    dict(dc=0.125, noise=0.05),
    dict(dc=3.3, noise=0.003),
    dict(dc=-0.75, sine=1.25, sine_hz=440.0, sine_phase=0.5),
    dict(dc=5.0, square=0.5, square_hz=1000.0, noise=0.002),
    dict(dc=-4.0, noise=0.001),
]


def _mix(x):
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK
    return x ^ (x >> 31)


def _round_half_away(x):
    a = abs(x)
    whole = math.floor(a)
    if a - whole >= 0.5:
        whole += 1
    return whole if x >= 0 else -whole


def code(c, n):
    """The ADC code of input c at sample n, on the 10 V range."""
    w = WAVEFORMS[c]
    v = w.get("dc", 0.0)
    if w.get("sine"):
        cycles = float(n % SAMPLE_RATE) * w["sine_hz"] / SAMPLE_RATE
        cycles += float(n // SAMPLE_RATE) * w["sine_hz"]
        cycles -= math.floor(cycles)
        v += w["sine"] * math.sin(2.0 * math.pi * cycles + w.get("sine_phase", 0.0))
    if w.get("square"):
        period = max(2, round(SAMPLE_RATE / w["square_hz"]))
        v += w["square"] if n % period < period // 2 else -w["square"]
    codes = v * CODES_PER_VOLT_10V
    if w.get("noise"):
        unit = float(_mix((n * 16 + c) & _MASK) >> 11) * (2.0 / 9007199254740992.0) - 1.0
        codes += w["noise"] * CODES_PER_VOLT_10V * unit
    return max(-8192, min(8191, _round_half_away(codes)))


def codes(c, samples):
    """The codes of input c at the given sample numbers, as int16."""
    return np.array([code(c, int(n)) for n in samples], np.int16)


def samples_of(times):
    """The sample numbers of points taken at whole samples (times in 1/64 sample)."""
    times = np.asarray(times, np.uint64)
    assert np.all(times % 64 == 0), "points off whole samples"
    return times // 64
