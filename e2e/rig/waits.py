# SPDX-License-Identifier: GPL-2.0-or-later
"""How a scenario step fails, and how it waits for what it expects: it reads
until a probe gives something true, with a generous time-out, and never
waits a fixed time."""

import time

WAIT_S = 20.0


class Failure(Exception):
    pass


def poll(what, probe, timeout=WAIT_S):
    """Calls probe() until it gives something true, and gives that."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
        except Exception as e:  # a window may go away under the reader
            last = None
            err = e
        else:
            err = None
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure("no %s within %.0f s%s" % (what, timeout, " (%s)" % err if err else ""))
        time.sleep(0.1)
