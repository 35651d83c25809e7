"""A peer for the benches on a free loopback address (127.0.0.X) at a
port of the caller's: it accepts every connection on a thread of its own
and hands it to serve(sock), which a bench's peer defines; stop() ends it.
Only loopback addresses are ever bound."""
import random
import socket
import threading


class LoopbackPeer(object):
    """Listens on a free 127.0.0.X at `port`; serve(sock) is the bench's."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        for _ in range(50):
            self.host = "127.0.0.%d" % random.randint(2, 250)
            self.listener = socket.socket()
            try:
                self.listener.bind((self.host, port))
                break
            except OSError:
                self.listener.close()
        else:
            raise OSError("no free loopback address at port %d" % port)
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            self.serve(sock)
        except OSError:
            pass  # the client went away
        finally:
            sock.close()

    def serve(self, sock):
        raise NotImplementedError

    def stop(self):
        self.stopping.set()
        self.listener.close()
