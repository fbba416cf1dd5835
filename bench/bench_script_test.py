#!/usr/bin/env python3
"""scripts/bench against the programs of a build folder: a single round
gives its figures, and an interrupted bench leaves no engine running.

    bench_script_test.py BUILD_DIR
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "scripts", "bench")
BUILD = None


def processes_running_files_under(folder):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe.startswith(folder + "/") and state != "Z":
            found.append((int(entry), exe))
    return found


class BenchScript(unittest.TestCase):
    def setUp(self):
        # The bench's work folders go here, so that the engines it starts
        # can be told from any other on the machine.
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrelon-bench-test-")
        self.env = dict(os.environ, TMPDIR=self.tmp.name)

    def tearDown(self):
        for pid, _ in processes_running_files_under(self.tmp.name):
            os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def test_one_round_gives_every_figure(self):
        if os.geteuid() != 0:
            self.fail("the real engine's rows need root (network namespaces)")
        r = subprocess.run([sys.executable, BENCH, "--build-dir", BUILD, "--only-real-engine", "--runs", "1",
                            "--meter-rounds", "0"], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        for row in ('real engine: Redeem to "已连接"', "real engine: Disconnect to engine gone"):
            line = next((l for l in r.stdout.splitlines() if row in l), "")
            self.assertIn("median of 1", line, r.stdout)
        self.assertEqual(processes_running_files_under(self.tmp.name), [])

    def test_no_engine_outlives_an_interrupted_bench(self):
        # The interrupt goes to the bench alone, as from `kill -INT`: it
        # raises in the middle of a measurement, as any error there does,
        # with the client and its engine running. (A Ctrl-C at a terminal
        # reaches the engine too, which hides the fault.)
        bench = subprocess.Popen([sys.executable, BENCH, "--build-dir", BUILD, "--only-meter"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not any(exe.endswith("/sing-box") for _, exe in processes_running_files_under(self.tmp.name)):
                self.assertIsNone(bench.poll(), "the bench ended before its engine started")
                self.assertLess(time.monotonic(), deadline, "no engine started within 60 s")
                time.sleep(0.05)
            os.kill(bench.pid, signal.SIGINT)
            _, err = bench.communicate(timeout=60)
        finally:
            if bench.poll() is None:
                os.killpg(bench.pid, signal.SIGKILL)
                bench.wait()
        self.assertIn("KeyboardInterrupt", err)
        self.assertEqual(processes_running_files_under(self.tmp.name), [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
