"""The Linux-side peer of tests/cpp/history/peer_test.cpp, standard library
only:

    python3 peer_server.py BODY_FILE PORT_FILE SECONDS

Serves BODY_FILE at /body (application/json; charset=utf-8) and never
answers /silent, on 127.0.0.1 and a port the system picks, which it writes to
PORT_FILE once it listens. Stops by itself after SECONDS."""
import http.server
import os
import socketserver
import sys
import threading
import time


def main(body_file, port_file, seconds):
    with open(body_file, "rb") as source:
        body = source.read()
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/silent":
                stop.wait(seconds)  # until the server stops
                return
            if self.path != "/body":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".partial", "w") as target:
        target.write(str(server.server_address[1]))
    os.replace(port_file + ".partial", port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(seconds)
    stop.set()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
