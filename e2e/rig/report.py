# SPDX-License-Identifier: GPL-2.0-or-later
"""What a scenario tells as it runs: its steps and news, time-stamped from
its start, each ring as it is logged, and screenshots with the rings so far
written under them (a sound does not show on the screen)."""

import os
import re
import subprocess
import threading
import time


class Report:
    def __init__(self, artifacts):
        self.art = artifacts
        self.started = time.monotonic()
        self.shots = 0
        self.said = threading.Lock()

    def say(self, text):
        with self.said:  # the ring narrator speaks from a thread of its own
            print("%6.2fs  %s" % (time.monotonic() - self.started, text), flush=True)

    def screenshot(self, pidgin, name, rings, call_start):
        """Of the rig's own screen; RINGS() and CALL_START(t) give what the
        caption says when Pidgin logs its sounds."""
        self.shots += 1
        name = "%02d-%s" % (self.shots, re.sub(r"[^A-Za-z0-9]+", "-", name or "step"))
        pidgin.screenshot(name)
        if pidgin.sounds:
            self.caption(os.path.join(self.art, name + ".png"), rings(), call_start)
        self.say("screenshot %s.png" % os.path.join(self.art, name))

    def caption(self, path, rings, call_start):
        """The rings logged so far go under the screenshot."""
        start = call_start(rings[0]) if rings else None
        text = (
            "Rings so far, in seconds into the call: "
            + ", ".join("%.1f" % (t - start) for t in rings)
            if rings
            else "No ring so far"
        )
        try:
            subprocess.run(
                [
                    "convert",
                    path,
                    "-background",
                    "#fff6c8",
                    "-fill",
                    "black",
                    "-pointsize",
                    "18",
                    "label: " + text,
                    "-gravity",
                    "west",
                    "-append",
                    path,
                ],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=30,
            )
        except (OSError, subprocess.SubprocessError):
            pass  # the screenshot stays as taken

    def narrate_rings(self, sounds, listening, call_start, at_ring=None):
        """Says every ring as it is logged, with its time into the call, for
        as long as LISTENING() holds; then AT_RING(), when given."""
        seen, count = 0.0, 0
        while listening():
            for t, line in sounds.events.since(seen):
                seen = t + 1e-6
                count += 1
                self.say(
                    "ring %d, %.1f s into the call (%s)"
                    % (count, t - call_start(t), os.path.basename(line))
                )
                if at_ring is not None:
                    at_ring()
            time.sleep(0.1)
