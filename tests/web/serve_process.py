# serve_process.py - starts a real `plc-host serve` for the web tests and talks HTTP to it.
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.parse


class Server:
    """One plc-host serve process on a free loopback port, with a fresh state directory."""

    def __init__(self, plc_host, library, extra=()):
        self.state_dir = tempfile.mkdtemp(prefix="plc-serve-")
        self.proc = subprocess.Popen(
            [plc_host, "serve", library, "--listen", "127.0.0.1:0", "--state-dir", self.state_dir, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = None
        deadline = time.monotonic() + 20
        lines = []
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.match(r"open (http://\S+)", line)
            if m:
                self.url = m.group(1)
                break
        if not self.url:
            self.proc.kill()
            raise RuntimeError("plc-host serve printed no URL:\n" + "".join(lines))
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def request(self, method, path, body=None, headers=None, token=True, timeout=10):
        """One request on its own connection; returns (status, parsed JSON or text)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        h = {"Host": f"{self.host}:{self.port}"}
        if body is not None:
            h["Content-Type"] = "application/json"
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read().decode("utf-8", "replace")
        conn.close()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data

    def status(self):
        code, j = self.request("GET", "/api/status")
        assert code == 200, (code, j)
        return j

    def stop(self):
        """Ctrl-C, as a user stops it; returns (exit code, the rest of its output)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
            return None, out
        return self.proc.returncode, out


def parse_args(argv, *names):
    """--name value pairs, from CTest or a developer's shell."""
    out = {}
    for i, a in enumerate(argv):
        for n in names:
            if a == "--" + n and i + 1 < len(argv):
                out[n] = argv[i + 1]
    missing = [n for n in names if n not in out]
    if missing:
        raise SystemExit("missing " + ", ".join("--" + n for n in missing))
    return out
