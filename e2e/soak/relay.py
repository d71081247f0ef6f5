# SPDX-License-Identifier: GPL-2.0-or-later
"""A TCP relay on 127.0.0.1 between the agents' Pidgins and prosody that the
soak can cut: every relayed connection closed abruptly (a reset), or held
silent for a while first, as a dead route holds it."""

import selectors
import socket
import struct
import threading
import time


class Relay:
    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ, None)
        self.peers = {}  # socket -> the socket at the other end
        self.silent_until = 0.0
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for key, _ in self.sel.select(0.1):
                with self.lock:
                    if key.fileobj is self.listener:
                        self._accept()
                    elif key.fileobj in self.peers:
                        self._forward(key.fileobj)

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        try:
            server = socket.create_connection(self.target, timeout=2)
        except OSError:
            self._reset(client)
            return
        for s in (client, server):
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, None)
        self.peers[client], self.peers[server] = server, client

    def _forward(self, s):
        try:
            data = s.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._drop(s)
            return
        if time.monotonic() < self.silent_until:
            return  # a dead route: what is written goes nowhere
        try:
            self.peers[s].setblocking(True)
            self.peers[s].sendall(data)
            self.peers[s].setblocking(False)
        except OSError:
            self._drop(s)

    def _reset(self, s):
        # Linger 0: close sends a reset, as a broken route's far end does.
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()

    def _drop(self, s):
        other = self.peers.pop(s, None)
        for x in (s, other):
            if x is None:
                continue
            self.peers.pop(x, None)
            try:
                self.sel.unregister(x)
            except (KeyError, ValueError):
                pass
            self._reset(x)

    def connections(self):
        with self.lock:
            return len(self.peers) // 2

    def cut(self):
        """Every relayed connection reset at once."""
        with self.lock:
            for s in list(self.peers):
                if s in self.peers:
                    self._drop(s)
            self.silent_until = 0.0

    def black_hole(self, seconds):
        """Nothing passes for `seconds` (new connections included), then
        every connection is reset."""
        with self.lock:
            self.silent_until = time.monotonic() + seconds
        time.sleep(seconds)
        self.cut()

    def stop(self):
        self.done.set()
        self.thread.join(2)
        self.cut()
        self.listener.close()
