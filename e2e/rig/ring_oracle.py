# SPDX-License-Identifier: GPL-2.0-or-later
"""When a call's rings are due, and whether the rings logged keep to it.

Pure: it takes times (monotonic seconds) and gives times and verdicts, so
its rules can be checked without Pidgin (see test_ring_oracle.py). A call
rings at once, then once each ring interval, until it is answered."""

# A ring is Pidgin running its sound command: after the message or the tick
# that causes it, a loaded machine may take this long to log it. libpurple
# drops a repeat of a sound within 2 s, so a ring interval is 3 s at least.
RING_SLACK_S = 2.0
# The caller's message and the ring are time-stamped by two reader threads.
RING_EARLY_S = 0.25
RING_INTERVAL_DEFAULT = 30


def due(start, interval, n):
    """When each of N rings of a call that began at START is due."""
    return [start + k * interval for k in range(n)]


def rings_watch(start, interval, n):
    """From when and until when N rings of a call are counted. For no ring
    at all: none at once, and none when the first repeat would be due."""
    last = due(start, interval, n)[-1] if n > 0 else start + interval
    return start - RING_EARLY_S, last + RING_SLACK_S


def check_rings(rings, start, interval, n):
    """The complaint about RINGS (all logged, oldest first) for a call that
    began at START and should have rung N times by now, or None."""
    since, until = rings_watch(start, interval, n)
    counted = [t for t in rings if since <= t <= until]
    if len(counted) != n:
        return "%d rings by %.1f s into the call, expected %d" % (len(counted), until - start, n)
    for k, (t, d) in enumerate(zip(counted, due(start, interval, n))):
        if not d - RING_EARLY_S <= t <= d + RING_SLACK_S:
            return "ring %d came %.2f s into the call, expected %.2f..%.2f s" % (
                k + 1,
                t - start,
                d - start - RING_EARLY_S,
                d - start + RING_SLACK_S,
            )
    return None


def silence_watch(answered, interval):
    """From when and until when a call answered at ANSWERED must not ring:
    two ring intervals, and a ring already under way may still be logged
    within the slack."""
    return answered + RING_SLACK_S, answered + 2 * interval + RING_SLACK_S


def rings_after_answer(rings, answered, interval):
    """The rings in RINGS that a call answered at ANSWERED should not have."""
    since, until = silence_watch(answered, interval)
    return [t for t in rings if since <= t <= until]
