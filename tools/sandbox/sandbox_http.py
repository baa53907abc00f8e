"""What the sandbox HTTP servers share: a threaded listener that never looks
up the host's name, and a quiet HTTP/1.1 handler that sends small answers at
once."""
import http.server


class LoopbackServer(http.server.ThreadingHTTPServer):
    # Handler threads are not joined on close: one may sit on an idle
    # keep-alive connection. Each server's handle shuts connections down.
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind resolves the host's FQDN, which can stall
        # for seconds where there is no DNS; nothing here needs the name.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body then waits for the client's delayed ACK, about 40 ms per request.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass
