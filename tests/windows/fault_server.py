#!/usr/bin/env python3
"""The faults an ordinary server never makes, over TLS on 127.0.0.1, for the Windows tests' WinHTTP
transport (started and stopped by https_server.sh beside nginx, with the same certificate):

  /silent       reads the request and never answers
  /stall-body   sends the head and the first bytes of a 100000-byte body, then waits
  /drop-body    sends the head and the first bytes of a 50000-byte body, then drops the
                connection without TLS's closing message

Usage: fault_server.py CERT KEY PORT_FILE. Each connection is held for at most a minute.
"""
import os
import socket
import socketserver
import ssl
import struct
import sys
import time

HOLD_SECONDS = 60


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.server.tls.wrap_socket(self.request, server_side=True)
        conn.settimeout(HOLD_SECONDS)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            path = head.split(b" ", 2)[1].decode("latin-1")
            if path == "/stall-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes")
            elif path == "/drop-body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\npartial")
                # A reset, with no closing message: the peer sees the stream break off.
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            elif path != "/silent":
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            # Hold until the client gives up (or the hold ends).
            deadline = time.monotonic() + HOLD_SECONDS
            while time.monotonic() < deadline and conn.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key, port_file = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(cert, key)
    with open(port_file + ".new", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
