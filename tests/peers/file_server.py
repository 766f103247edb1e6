#!/usr/bin/env python3
"""A loopback HTTP server for tests: serves the files of one folder.

    file_server.py <folder>

Listens on a free port of 127.0.0.1, prints the port on its first line of standard output and
serves GET requests for the folder's files (404 for anything else) until it is stopped.
"""

import functools
import http.server
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Quiet, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
