"""A loopback proxy in front of the test server that can hold every byte in
both directions, so that a test can stop a run at a known point (waiting
for the server) and let it go on, instead of guessing how long it takes."""

import socket
import threading
import urllib.parse


class StallingProxy:
    def __init__(self, uri):
        target = urllib.parse.urlsplit(uri)
        self._target = (target.hostname, target.port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        port = self._listener.getsockname()[1]
        self.uri = urllib.parse.urlunsplit(target._replace(netloc=f"127.0.0.1:{port}"))
        self._flowing = threading.Event()
        self._flowing.set()
        # Set once bytes are held: a request or a reply, either way a client
        # that now waits for the server.
        self.holding = threading.Event()
        self._closed = False
        self._sockets = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self):
        """From now on nothing more passes, either way, until `resume`."""
        self.holding.clear()
        self._flowing.clear()

    def resume(self):
        self._flowing.set()

    def close(self):
        """Cuts every connection, as a server that went away does: shut down
        first, since a close alone leaves a socket that a pump thread is
        reading open to the peer."""
        self._closed = True
        self._flowing.set()
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self._target)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                # Held here while stalled: what was read waits with the rest.
                if not self._flowing.is_set():
                    self.holding.set()
                self._flowing.wait()
                if self._closed:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
