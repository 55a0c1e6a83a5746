# soak_test.py - 20 pages streaming from plc-host serve for a minute, plus one client that never
# reads: the scan's missed expiries and the debug thread's lost traces stay where they are
# without clients, no reading client loses an update, and the server's memory stays bounded.
import json
import socket
import sys
import threading
import time

from serve_process import Server, parse_args

CLIENTS = 20


class Reader(threading.Thread):
    """One streaming client that reads every event and checks the ticks follow each other."""

    def __init__(self, server, stop):
        super().__init__(daemon=True)
        self.server, self.stop = server, stop
        self.traces = self.gaps = self.events = 0
        self.dropped = 0
        self.error = None

    def run(self):
        try:
            s = socket.create_connection((self.server.host, self.server.port), timeout=10)
            s.sendall(f"GET /api/stream?token={self.server.token} HTTP/1.1\r\nHost: {self.server.host}:{self.server.port}\r\n\r\n".encode())
            f = s.makefile("rb")
            last_tick = None
            while not self.stop.is_set():
                line = f.readline()
                if not line:
                    self.error = "the stream ended"
                    return
                if not line.startswith(b"data: "):
                    continue
                ev = json.loads(line[6:])
                self.events += 1
                for row in ev.get("traces", []):
                    if last_tick is not None and row[0] != last_tick + 1:
                        self.gaps += row[0] - last_tick - 1
                    last_tick = row[0]
                    self.traces += 1
                if "status" in ev:
                    self.dropped = ev["status"]["dropped"]
            s.close()
        except Exception as e:  # reported by the main thread
            self.error = repr(e)


class SlowReader(threading.Thread):
    """A client on a poor link: 2 kB every half second, far less than the stream sends."""

    def __init__(self, server, stop):
        super().__init__(daemon=True)
        self.server, self.stop = server, stop
        self.bytes = 0

    def run(self):
        s = socket.create_connection((self.server.host, self.server.port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(f"GET /api/stream?token={self.server.token} HTTP/1.1\r\nHost: {self.server.host}:{self.server.port}\r\n\r\n".encode())
        while not self.stop.is_set():
            self.bytes += len(s.recv(2048))
            time.sleep(0.5)
        s.close()


def figures(server, reset=False):
    st = server.status()
    task = st.get("task") or {}
    if reset and task:
        server.request("POST", "/api/stats", body={"action": "reset"})  # lateness and execution from here
    missed = 0 if reset and task else task.get("missed")  # a reset starts the count over
    return {"lost": st["traces"]["lost"], "received": st["traces"]["received"], "missed": missed,
            "rss": st["host"]["rss_bytes"], "tick": st["tick"], "cpu": st["host"]["cpu_s"],
            "lateness_max_us": task.get("lateness_max_ns", 0) / 1000, "exec_max_us": task.get("exec_max_ns", 0) / 1000}


def main():
    args = parse_args(sys.argv, "plc-host", "library", "seconds")
    seconds = float(args["seconds"])
    server = Server(args["plc-host"], args["library"])
    failures = []
    try:
        time.sleep(2)  # past the start
        a0 = figures(server, reset=True)
        time.sleep(seconds)
        a1 = figures(server)

        c0 = figures(server)  # before the clients connect
        stop = threading.Event()
        readers = [Reader(server, stop) for _ in range(CLIENTS)]
        for r in readers:
            r.start()
        slow = SlowReader(server, stop)
        slow.start()
        stalled = socket.create_connection((server.host, server.port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(f"GET /api/stream?token={server.token} HTTP/1.1\r\nHost: {server.host}:{server.port}\r\n\r\n".encode())
        time.sleep(5)  # all connected and past their first events
        b0 = figures(server, reset=True)
        rss = [b0["rss"]]
        for _ in range(int(seconds / 5)):
            time.sleep(5)
            rss.append(figures(server)["rss"])
        b1 = figures(server)
        during = server.status()["host"]
        stop.set()
        for r in readers:
            r.join(timeout=10)
        stalled.close()

        scans_a, scans_b = a1["tick"] - a0["tick"], b1["tick"] - b0["tick"]
        lost_a, lost_b = a1["lost"] - a0["lost"], b1["lost"] - b0["lost"]
        lost_connecting = b0["lost"] - c0["lost"]
        print(f"while the {CLIENTS + 2} clients connected (5 s): {lost_connecting} traces lost")
        print(f"without clients: {scans_a} scans, {lost_a} traces lost, missed expiries "
              f"{'n/a' if a0['missed'] is None else a1['missed'] - a0['missed']}")
        print(f"with {CLIENTS} streaming + 1 stalled: {scans_b} scans, {lost_b} traces lost, missed expiries "
              f"{'n/a' if b0['missed'] is None else b1['missed'] - b0['missed']}")
        print(f"lateness max / execution max: {a1['lateness_max_us']:.0f} / {a1['exec_max_us']:.0f} us without clients, "
              f"{b1['lateness_max_us']:.0f} / {b1['exec_max_us']:.0f} us with them; server CPU "
              f"{a1['cpu'] - a0['cpu']:.1f} s without, {b1['cpu'] - b0['cpu']:.1f} s with")
        print("server memory (MiB) every 5 s: " + " ".join(f"{x / 1048576:.1f}" for x in rss))
        got = [r.traces for r in readers]
        print(f"traces per reader: min {min(got)}, max {max(got)}; gaps {sum(r.gaps for r in readers)}, "
              f"dropped {sum(r.dropped for r in readers)}; events per reader ~{sum(r.events for r in readers) // CLIENTS}")

        # The tolerance: a loaded 2-core machine loses the odd trace with or without the page.
        allowed = 2 * lost_a + 3
        if lost_b + lost_connecting > allowed:
            failures.append(f"traces lost with clients {lost_b} > {allowed}")
        if b0["missed"] is not None and (b1["missed"] - b0["missed"]) > 2 * (a1["missed"] - a0["missed"]) + 3:
            failures.append("missed expiries rose with the clients")
        for i, r in enumerate(readers):
            if r.error:
                failures.append(f"reader {i}: {r.error}")
            if r.traces < 0.9 * scans_b:
                failures.append(f"reader {i} got {r.traces} traces of {scans_b} scans")
            if r.dropped or r.gaps > lost_b + lost_connecting:
                failures.append(f"reader {i} dropped {r.dropped}, gaps {r.gaps}: delayed by another client")
        if max(rss[1:]) - rss[1] > 8 * 1048576:
            failures.append("the server's memory grew by more than 8 MiB while streaming")
        # A stream notices a client has gone at its next write, the stalled one at the write timeout.
        deadline = time.monotonic() + 10
        while server.status()["host"]["streams"] > 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        streams = server.status()["host"]["streams"]
        print(f"while streaming: {during['streams']} streams open, {during['streams_cut']} cut (the one that never "
              f"reads), {during['stream_drops']} old updates dropped for the slow client ({slow.bytes} bytes read)")
        if during["streams_cut"] < 1 or during["streams"] != CLIENTS + 1:
            failures.append("the client that never reads was not cut off while the others streamed")
        if during["stream_drops"] == 0:
            failures.append("the slow client dropped no old updates")
        if streams > 0:
            failures.append(f"{streams} streams still open 10 s after the clients left")
    finally:
        code, out = server.stop()
    if code != 0:
        failures.append(f"exit code {code}: {out}")
    if failures:
        print("\n".join(["failed:"] + failures))
        sys.exit(1)
    print("soak test passed")


if __name__ == "__main__":
    main()
