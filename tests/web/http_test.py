# http_test.py - the access rules of plc-host serve, tried against the real process: token,
# Host and Origin, sizes, malformed requests; after each refusal the server still serves and
# nothing was applied.
import json
import socket
import subprocess
import sys
import time

from serve_process import Server, parse_args


def raw(server, data, read_timeout=5):
    """Sends bytes as they are and returns the status line's code (0 when the server just closed)."""
    s = socket.create_connection((server.host, server.port), timeout=read_timeout)
    try:
        s.sendall(data)
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    except (ConnectionResetError, BrokenPipeError):
        return 0
    except TimeoutError:
        return -1
    finally:
        s.close()
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def refused_invocations(plc_host, library, check):
    """Bad command lines end with exit code 2 and one line on standard error, serving nothing."""
    for what, extra in [("no library", []), ("a missing library", ["/nonexistent/app.so"]),
                        ("a listen address without a port", [library, "--listen", "127.0.0.1"]),
                        ("a port out of range", [library, "--listen", "127.0.0.1:70000"]),
                        ("an IPv6 address without brackets", [library, "--listen", "::1:8080"]),
                        ("a bad --rt", [library, "--rt", "fast"]), ("a bad --plc-id", [library, "--plc-id", "xyz"]),
                        ("an unknown option", [library, "--open-to-all"]), ("two libraries", [library, library])]:
        r = subprocess.run([plc_host, "serve", *extra], capture_output=True, text=True, timeout=20)
        check(f"serve with {what}: exit code", r.returncode, 2)
        check(f"serve with {what}: one line on stderr", len(r.stderr.splitlines()), 1)
        check(f"serve with {what}: no URL", "open http" in r.stdout, False)


def main():
    args = parse_args(sys.argv, "plc-host", "library")
    failures = []

    def check(what, got, want):
        ok = got in want if isinstance(want, (set, tuple)) else got == want
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {got}")
        if not ok:
            failures.append(what)

    def still_serving(after):
        code, status = server.request("GET", "/api/status")
        check(f"still serving after {after}", code, 200)
        if code == 200:
            check(f"nothing forced after {after}", status["forced"], {})

    refused_invocations(args["plc-host"], args["library"], check)

    # Listening on every interface, given explicitly: any IP literal with the port is this server
    # (a rebinding attack needs a name), and so is localhost; no other name is.
    every = Server(args["plc-host"], args["library"], extra=["--listen", "0.0.0.0:0"])
    try:
        for h, want in [(f"127.0.0.1:{every.port}", 200), (f"10.1.2.3:{every.port}", 200),
                        (f"[::1]:{every.port}", 200), (f"localhost:{every.port}", 200),
                        (f"evil.example:{every.port}", 403), (f"10.1.2.3:{every.port + 1}", 403), ("10.1.2.3", 403)]:
            code, _ = every.request("GET", "/api/status", headers={"Host": h})
            check(f"on 0.0.0.0, Host {h}", code, want)
    finally:
        every.stop()
    server = Server(args["plc-host"], args["library"])
    try:
        force_start = {"index": 0, "value": "TRUE"}
        wrong = server.token[:-1] + ("0" if server.token[-1] != "0" else "1")
        host = f"{server.host}:{server.port}"

        # Write once: START_COPY is written by the program in every scan from START (FALSE). Held
        # TRUE for one scan, it gives START_EDGE its rising edge and a run starts; from the next
        # scan on the program writes FALSE again. The stream shows every scan's value.
        stream = socket.create_connection((server.host, server.port), timeout=10)
        stream.sendall(f"GET /api/stream?token={server.token} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        lines = stream.makefile("rb")
        code, j = server.request("GET", "/api/vars")
        names = [v["name"] for v in j["vars"]]
        copy_col, active_col = 2 + names.index("START_COPY"), 2 + names.index("LOOP_ACTIVE")
        time.sleep(0.3)
        code, j = server.request("POST", "/api/write", body={"index": names.index("START_COPY"), "value": "TRUE"})
        check("write once START_COPY := TRUE", code, 200)
        scans = j.get("scans") if code == 200 else None
        check("applied for one scan (two on a stalled machine)", scans, {1, 2})
        rows, deadline = [], time.monotonic() + 3
        while time.monotonic() < deadline and len(rows) < 60:
            line = lines.readline()
            if line.startswith(b"data: "):
                rows += json.loads(line[6:]).get("traces", [])
        stream.close()
        held = [r[0] for r in rows if r[copy_col] == 1]
        check("scans that traced START_COPY TRUE, as many as reported", len(held), {scans, 1})
        check("LOOP_ACTIVE after the write", rows[-1][active_col] if rows else None, 1)
        check("START_COPY after the write", rows[-1][copy_col] if rows else None, 0)
        check("nothing forced after the write", server.status()["forced"], {})

        # The token, in the URL or in the page's cookie; nothing without it.
        for method, path, body in [("GET", "/", None), ("GET", "/app.js", None), ("GET", "/api/vars", None),
                                   ("GET", "/api/stream", None), ("POST", "/api/force", force_start)]:
            code, _ = server.request(method, path, body=body, token=False)
            check(f"{method} {path} without a token", code, 401)
            code, _ = server.request(method, path + "?token=" + wrong, body=body, token=False)
            check(f"{method} {path} with a wrong token", code, 401)
            code, _ = server.request(method, path + "?token=" + server.token[:8], body=body, token=False)
            check(f"{method} {path} with a prefix of the token", code, 401)
        cookie = {"Cookie": f"plc_token_{server.port}={server.token}"}
        code, j = server.request("GET", "/api/vars", token=False, headers=cookie)
        check("GET /api/vars with the cookie", code, 200)
        check("variables listed", len(j["vars"]) if code == 200 else None, 60)
        code, _ = server.request("GET", "/api/vars", token=False, headers={"Cookie": f"plc_token_{server.port}={wrong}"})
        check("GET /api/vars with a wrong cookie", code, 401)
        still_serving("token refusals")

        # Host and Origin must be this server's: no DNS rebinding, no cross-site requests.
        for h in ["evil.example", f"evil.example:{server.port}", f"127.0.0.1:{server.port + 1}", f"localhost.evil:{server.port}"]:
            code, _ = server.request("GET", "/api/status", headers={"Host": h})
            check(f"Host {h}", code, 403)
        code, _ = server.request("GET", "/api/status", headers={"Host": f"localhost:{server.port}"})
        check("Host localhost with the port", code, 200)
        for origin in ["http://evil.example", f"http://evil.example:{server.port}", "null", f"https://{host}"]:
            code, _ = server.request("POST", "/api/force", body=force_start, headers={"Origin": origin})
            check(f"POST with Origin {origin}", code, 403)
        code, _ = server.request("POST", "/api/force", body=force_start, headers={"Sec-Fetch-Site": "cross-site"})
        check("POST with Sec-Fetch-Site cross-site", code, 403)
        code = raw(server, f"GET /api/status?token={server.token} HTTP/1.0\r\n\r\n".encode())
        check("HTTP/1.0 request without Host", code, 403)
        code = raw(server, f"GET /api/status?token={server.token} HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\n\r\n".encode())
        check("two Host headers", code, 403)
        still_serving("Host and Origin refusals")
        code, _ = server.request("POST", "/api/force", body=force_start, headers={"Origin": f"http://{host}"})
        check("POST with the served Origin", code, 200)
        code, _ = server.request("POST", "/api/release", body={"index": 0})
        check("release", code, 200)
        still_serving("force and release")

        # Bounded sizes.
        code, _ = server.request("POST", "/api/force", body='{"index":0,"value":"' + "T" * 6000 + '"}')
        check("a 6 kB body", code, 413)
        code, _ = server.request("GET", "/api/status?x=" + "a" * 3000)
        check("a 3 kB request target", code, 414)
        code, _ = server.request("GET", "/api/status", headers={f"X-Filler-{i}": "1" for i in range(80)})
        check("80 header lines", code, 431)
        code = raw(server, f"GET /api/status?token={server.token} HTTP/1.1\r\nHost: {host}\r\nX-Big: {'b' * 20000}\r\n\r\n".encode())
        check("a 20 kB header line", code, {0, 400, 431})
        code = raw(server, b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        check("a 20 kB request line", code, {0, 400, 414})
        code = raw(server, f"POST /api/force?token={server.token} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                           f"Content-Length: 100000000\r\n\r\n{{}}".encode(), read_timeout=12)
        # The server reads nothing of it into memory and drops the connection when the rest never comes.
        check("a declared body of 100 MB", code, {0, 413})
        still_serving("size refusals")

        # Malformed requests and fields.
        code = raw(server, b"HELLO THERE\r\n\r\n")
        check("not HTTP", code, {0, 400})
        code = raw(server, b"GET\r\n\r\n")
        check("a request line without a target", code, {0, 400})
        cases = [
            ("malformed JSON", "/api/force", '{"index":0,'),
            ("JSON that is not an object", "/api/force", "[0, \"TRUE\"]"),
            ("index as text", "/api/force", {"index": "0", "value": "TRUE"}),
            ("negative index", "/api/force", {"index": -1, "value": "TRUE"}),
            ("fractional index", "/api/force", {"index": 0.5, "value": "TRUE"}),
            ("index out of range", "/api/force", {"index": 60, "value": "TRUE"}),
            ("huge index", "/api/force", {"index": 2 ** 64 - 1, "value": "TRUE"}),
            ("value not text", "/api/force", {"index": 0, "value": True}),
            ("value missing", "/api/force", {"index": 0}),
            ("unknown field", "/api/force", {"index": 0, "value": "TRUE", "path": "/etc/passwd"}),
            ("bad literal", "/api/force", {"index": 0, "value": "TRU"}),
            ("INT literal out of range", "/api/force", {"index": 22, "value": "40000"}),
            ("TIME literal for a BOOL", "/api/write", {"index": 0, "value": "T#1s"}),
            ("literal too long", "/api/write", {"index": 0, "value": "1" * 600}),
            ("deeply nested JSON", "/api/force", "[" * 1500 + "]" * 1500),
            ("release with a value", "/api/release", {"index": 0, "value": "TRUE"}),
            ("unknown PLC action", "/api/plc", {"action": "reboot"}),
            ("unknown statistics action", "/api/stats", {"action": "clear"}),
            ("PLC action not text", "/api/plc", {"action": 1}),
        ]
        for what, path, body in cases:
            code, j = server.request("POST", path, body=body)
            check(what, code, 400)
            if code == 400 and not (isinstance(j, dict) and j.get("error")):
                check(what + " says why", j, "an error message")
        code, j = server.request("POST", "/api/force", body={"index": 0, "value": "TRU"})
        check("a bad literal's message", j.get("error") if isinstance(j, dict) else j,
              {"START := TRU: not a valid BOOL literal (TRUE or FALSE)"})
        code, _ = server.request("POST", "/api/force", body=force_start, headers={"Content-Type": "text/plain"})
        check("POST with a text body", code, 415)
        code, _ = server.request("PUT", "/api/force", body=force_start)
        check("PUT", code, 405)
        code, _ = server.request("GET", "/../../etc/passwd")
        check("a path outside the page", code, 404)
        code, _ = server.request("GET", "/index.html")
        check("a file name that is not in the page's table", code, 404)
        still_serving("malformed requests")
        code, _ = server.request("POST", "/api/stats", body={"action": "reset"})
        check("reset of the task statistics", code, 200)
        task = server.status()["task"]
        check("task statistics present", task is not None and task["period_ms"], 20)
        status = server.status()
        check("the PLC still running", status["state"], "running")
        check("no variable forced", status["forced"], {})
        # Ctrl-C ends the server promptly even while a client that stopped reading blocks a write.
        stalled = socket.create_connection((server.host, server.port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(f"GET /api/stream?token={server.token} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        time.sleep(12)  # long enough to fill its buffers at about 17 kB/s
    finally:
        t0 = time.monotonic()
        code, out = server.stop()
        took = time.monotonic() - t0
    check("plc-host serve exit code after Ctrl-C", code, 0)
    check("Ctrl-C with a stalled client ends within 5 s", took < 5, True)
    check("a write to the stalled client was still blocked", "not waiting for it" in out, True)
    check("the PLC stopped", "stopped (SIGINT)" in out, True)
    print(f"Ctrl-C took {took:.2f} s; plc-host said: {out.strip()}")
    if failures:
        print("\n".join(["failed:"] + failures))
        sys.exit(1)
    print("http test passed")


if __name__ == "__main__":
    main()
