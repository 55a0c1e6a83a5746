# browser_test.py - the commissioning page in a real headless Chromium, driven through WebDriver,
# against a real plc-host serve running app_kestrel.
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from serve_process import Server, parse_args


def find_program(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for n in names:
        found = shutil.which(n)
        if found:
            return found
    raise SystemExit(f"none of {names} on PATH; set {setting}")


def wait_for(what, check, timeout):
    """Polls check() until it returns something true; fails with what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.02)


def start_browser(profile, downloads):
    opts = webdriver.ChromeOptions()
    opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                           "download.prompt_for_download": False})
    opts.binary_location = find_program("PLC_CHROMIUM", ["chromium", "chromium-browser"])
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1600,1100", "--user-data-dir=" + profile]:
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    service = Service(executable_path=find_program("PLC_CHROMEDRIVER", ["chromedriver"]))
    return webdriver.Chrome(service=service, options=opts)


def main():
    args = parse_args(sys.argv, "plc-host", "library", "screenshot")
    server = Server(args["plc-host"], args["library"])
    profile = tempfile.mkdtemp(prefix="plc-chromium-")
    downloads = os.path.join(profile, "downloads")
    os.mkdir(downloads)
    driver = None
    try:
        driver = start_browser(profile, downloads)
        driver.get(server.url)

        def row(name):
            return driver.find_element(By.CSS_SELECTOR, f'#vars tr[data-name="{name}"]')

        def value(name):
            return row(name).find_element(By.CSS_SELECTOR, "td.value").text

        def forced(name):
            return row(name).find_element(By.CSS_SELECTOR, "td.forced").text

        def act(name, button, text=None):
            r = row(name)
            if text is not None:
                box = r.find_element(By.CSS_SELECTOR, "input.literal")
                box.clear()
                box.send_keys(text)
            r.find_element(By.CSS_SELECTOR, "button." + button).click()

        # The page opens with the token and lists every variable, live.
        rows = wait_for("60 rows in the watch table",
                        lambda: len(driver.find_elements(By.CSS_SELECTOR, "#vars tr[data-name]")) == 60 or None, 10)
        assert rows
        wait_for("the PLC state running", lambda: driver.find_element(By.ID, "state").text == "running", 5)
        wait_for("live values", lambda: value("COUNT_REACHED") == "TRUE", 5)
        assert value("LOOP_ACTIVE") == "FALSE", value("LOOP_ACTIVE")
        retained = sorted(r.get_attribute("data-name") for r in driver.find_elements(By.CSS_SELECTOR, "#vars tr[data-name]")
                          if r.find_elements(By.CSS_SELECTOR, ".retained"))
        assert len(retained) == 7 and all(n.endswith(".M") for n in retained), retained  # the edge memories
        assert "token" not in driver.current_url, "the token stays in the address bar"

        # The log panel shows the restore message of a start without a retain file.
        wait_for("the restore message in the log panel",
                 lambda: "RETAIN memory invalid - defaults used" in driver.find_element(By.ID, "log").text, 5)

        # The retain store's status: a fresh state directory, so the defaults were used.
        def figure(table, key):
            # Read in one go inside the page: the panel is rebuilt at every status.
            return driver.execute_script("""
                for (const tr of document.querySelectorAll('#' + arguments[0] + ' tr'))
                  if (tr.cells.length === 2 && tr.cells[0].textContent === arguments[1]) return tr.cells[1].textContent;
                return null;""", table, key)
        wait_for("the retain status", lambda: figure("hostfig", "retain restored from"), 3)
        assert figure("hostfig", "retain restored from") == "defaults", figure("hostfig", "retain restored from")
        assert figure("hostfig", "retain file at start") == "missing", figure("hostfig", "retain file at start")
        assert int(figure("hostfig", "traces received")) > 0

        # The task statistics, live, and their reset.
        wait_for("the task's scan count", lambda: figure("task", "scans") and int(figure("task", "scans")) > 20, 3)
        assert figure("task", "period") == "20 ms", figure("task", "period")
        assert figure("task", "missed expiries") is not None and "µs" in figure("task", "lateness max")
        before = int(figure("task", "scans"))
        driver.find_element(By.ID, "reset-stats").click()
        wait_for("the reset's message", lambda: driver.find_element(By.ID, "message").text == "task statistics reset", 2)
        wait_for("a scan count started over", lambda: int(figure("task", "scans")) < before, 2)

        # Forcing START to TRUE through the page runs the loop within a second.
        assert row("STEP_TIMING").find_element(By.CSS_SELECTOR, "input.trend").is_selected()
        act("START", "force", "TRUE")
        t0 = time.monotonic()
        wait_for("LOOP_ACTIVE TRUE in the watch table", lambda: value("LOOP_ACTIVE") == "TRUE", 1.0)
        print(f"LOOP_ACTIVE TRUE on the page {1000 * (time.monotonic() - t0):.0f} ms after the click on Force")
        assert forced("START") == "TRUE", forced("START")
        assert server.status()["forced"] == {"0": "TRUE"}

        # The trend shows STEP_TIMING's pulses: a step of 2 s, a dip of two scans, the next step.
        def pulses():
            edges = driver.execute_script("""
                const g = window.plcPage.graph;
                if (!g) return null;
                const col = g.getLabels().indexOf('STEP_TIMING');
                if (col < 0) return null;
                let rises = 0, falls = 0, prev = null;
                for (let r = 0; r < g.numRows(); r++) {
                  const v = g.getValue(r, col);
                  if (prev === 0 && v === 1) rises++;
                  if (prev === 1 && v === 0) falls++;
                  prev = v;
                }
                return [rises, falls];""")
            return edges if edges and edges[0] >= 2 and edges[1] >= 1 else None
        edges = wait_for("STEP_TIMING's pulses on the trend", pulses, 8)
        print(f"trend: STEP_TIMING rose {edges[0]} times and fell {edges[1]} times")
        driver.save_screenshot(args["screenshot"])

        # Pause, then export the visible range: every scan's row, STEP_TIMING among the columns.
        driver.find_element(By.ID, "pause").click()
        driver.find_element(By.ID, "export").click()
        csv_path = os.path.join(downloads, "trend.csv")
        wait_for("the exported CSV", lambda: os.path.exists(csv_path) and os.path.getsize(csv_path) > 0, 5)
        with open(csv_path) as f:
            lines = f.read().splitlines()
        header = lines[0].split(",")
        assert header[:2] == ["tick", "time_s"] and "STEP_TIMING" in header, header
        ticks = [int(line.split(",")[0]) for line in lines[1:]]
        assert len(ticks) > 100 and ticks == list(range(ticks[0], ticks[0] + len(ticks))), "rows missing from the export"
        column = header.index("STEP_TIMING")
        values = [line.split(",")[column] for line in lines[1:]]
        assert "0" in values and "1" in values, "STEP_TIMING never changes in the export"
        print(f"export: {len(ticks)} rows, ticks {ticks[0]} to {ticks[-1]}")
        driver.find_element(By.ID, "live").click()

        # The filter leaves one instance's fields.
        driver.find_element(By.ID, "filter").send_keys("STEP_TIMER.")
        shown = wait_for("the filtered rows", lambda: [r for r in driver.find_elements(By.CSS_SELECTOR, "#vars tr[data-name]")
                                                      if r.is_displayed()] or None, 2)
        names = sorted(r.get_attribute("data-name") for r in shown)
        assert len(names) == 10 and all(n.startswith("STEP_TIMER.") for n in names), names
        driver.find_element(By.ID, "filter").clear()
        driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")

        # A bad literal shows its message and changes nothing.
        act("START", "force", "TRU")
        message = wait_for("the literal's message",
                           lambda: "not a valid BOOL literal" in driver.find_element(By.ID, "message").text
                           and driver.find_element(By.ID, "message").text, 2)
        assert message == "START := TRU: not a valid BOOL literal (TRUE or FALSE)", message
        assert "error" in driver.find_element(By.ID, "message").get_attribute("class")
        assert server.status()["forced"] == {"0": "TRUE"}
        assert forced("START") == "TRUE" and value("START") == "TRUE"

        # Releasing the force: the marker goes; START keeps its value, the program never writes it.
        act("START", "release")
        wait_for("the force marker gone", lambda: forced("START") == "", 2)
        wait_for("the release's message", lambda: driver.find_element(By.ID, "message").text == "START released", 2)
        assert server.status()["forced"] == {}
        assert value("START") == "TRUE"

        # Write once: START becomes FALSE for good (nothing writes it), without a force.
        act("START", "write", "FALSE")
        wait_for("START FALSE after the write", lambda: value("START") == "FALSE", 2)
        msg = wait_for("the write's message", lambda: "START := FALSE for" in driver.find_element(By.ID, "message").text
                       and driver.find_element(By.ID, "message").text, 2)
        print("write once:", msg)
        assert forced("START") == "" and server.status()["forced"] == {}

        # Stop and start again from the page.
        driver.find_element(By.ID, "stop").click()
        wait_for("the PLC state stopped", lambda: driver.find_element(By.ID, "state").text == "stopped", 5)
        tick = server.status()["tick"]
        time.sleep(0.2)
        assert server.status()["tick"] == tick, "scans ran while stopped"
        driver.find_element(By.ID, "start").click()
        wait_for("the PLC state running again", lambda: driver.find_element(By.ID, "state").text == "running", 5)
        wait_for("scans again", lambda: server.status()["tick"] > tick + 5, 5)
        wait_for("live values again", lambda: value("COUNT_REACHED") in ("TRUE", "FALSE") and
                 server.status()["traces"]["received"] > 0, 2)
        assert server.status()["traces"]["malformed"] == 0, server.status()["traces"]
        print("screenshot:", args["screenshot"])
    finally:
        if driver:
            driver.quit()
        code, out = server.stop()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(server.state_dir, ignore_errors=True)
    assert code == 0, f"plc-host serve ended with {code}:\n{out}"
    assert "stopped (SIGINT)" in out, out
    print("browser test passed")


if __name__ == "__main__":
    main()
