#!/usr/bin/env python3
"""Send one command to a running quarrow and print the answer and the events.

    quarrow_client.py [--socket PATH] [--listen EVENT ...] [--wait SECONDS] CMD [ARGS_JSON]

The answer line is printed first as it arrived ({"id":1,"resolved":...} or
{"id":1,"rejected":...}); then every event line that arrives within --wait
seconds after the answer. Exit status 0 when resolved, 1 when rejected, 2 on
a connection failure. Python 3 standard library only.
"""
import argparse
import json
import os
import socket
import sys
import time

IDENTIFIER = "dev.quarrow.app"


def default_socket():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        folder = os.path.join(runtime, IDENTIFIER)
    else:
        folder = "/tmp/%s-%d" % (IDENTIFIER, os.getuid())
    return os.path.join(folder, "bridge.sock")


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1
        self.events = []

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def read_line(self, timeout=None):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, cmd, args=None, timeout=60, **extra):
        """Sends one command; returns its answer, keeping events that come first."""
        call_id = self.next_id
        self.next_id += 1
        message = {"id": call_id, "cmd": cmd, "args": args if args is not None else {}}
        message.update(extra)
        self.send(message)
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise TimeoutError("no answer to %s" % cmd)
            if "event" in line:
                self.events.append(line)
            elif line.get("id") == call_id:
                return line

    def listen(self, event):
        return self.call("plugin:event|listen", {"event": event, "handler": 0})

    def wait_events(self, seconds, until=None):
        """Collects events for up to `seconds`, or until `until(events)` holds."""
        deadline = time.monotonic() + seconds
        while not (until and until(self.events)):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            line = self.read_line(left)
            if line is None:
                break
            if "event" in line:
                self.events.append(line)
        return self.events


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", default=default_socket())
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--wait", type=float, default=0.0)
    parser.add_argument("cmd")
    parser.add_argument("args", nargs="?", default="{}")
    opts = parser.parse_args()
    try:
        client = Client(opts.socket)
    except OSError as e:
        print("cannot connect to %s: %s" % (opts.socket, e), file=sys.stderr)
        return 2
    for event in opts.listen:
        client.listen(event)
    answer = client.call(opts.cmd, json.loads(opts.args))
    print(json.dumps(answer))
    for event in client.wait_events(opts.wait):
        print(json.dumps(event))
    return 0 if "resolved" in answer else 1


if __name__ == "__main__":
    sys.exit(main())
