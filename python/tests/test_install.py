"""Installing the package with pip into a virtual environment, without
network, and using it as python-can finds it: through the entry point, and
from python-can's command lines can.logger and can.player."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest

from simrig import BOUND, PACKAGE_DIR, Sim, wait_until

PYTHON = sys.executable
_venv = None


def setUpModule():
    global _venv
    _venv = tempfile.mkdtemp(prefix="zepslcan-venv-")
    source = os.path.join(_venv, "source")
    # pip builds in the source tree: give it a copy, not the checkout
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    env_dir = os.path.join(_venv, "env")
    # Debian's pip from the system site packages, run by the environment's
    # interpreter, installs into the environment (and skips copying pip in).
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", env_dir],
                   check=True, timeout=300)
    subprocess.run(
        [os.path.join(env_dir, "bin", "python"), "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", "--quiet", source],
        check=True, timeout=600,
    )


def tearDownModule():
    shutil.rmtree(_venv, ignore_errors=True)


def venv_python():
    return os.path.join(_venv, "env", "bin", "python")


def run(args, **kwargs):
    # away from the checkout, so only the installed package can be imported
    return subprocess.run([venv_python()] + args, cwd=_venv, capture_output=True, text=True,
                          timeout=120, **kwargs)


class Installed(unittest.TestCase):
    def test_the_entry_point_names_the_bus_class(self):
        out = run(["-c", "from can.interfaces import BACKENDS; import can_zepslcan; "
                         "print(BACKENDS['zepslcan'], can_zepslcan.__file__)"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("('can_zepslcan', 'ZepSlcanBus')", out.stdout)
        self.assertTrue(out.stdout.split()[-1].startswith(_venv), out.stdout)

    def test_can_bus_opens_the_adapter_by_interface_name(self):
        code = textwrap.dedent("""
            import sys, can
            with can.Bus(interface="zepslcan", channel=sys.argv[1], bitrate=500000) as bus:
                bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11\\x22"))
                msg = bus.recv(20)
                print(type(bus).__name__, hex(msg.arbitration_id), bytes(msg.data).hex())
        """)
        with Sim("--echo") as sim:
            out = run(["-c", code, sim.tty])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.split(), ["ZepSlcanBus", "0x123", "1122"])


class CommandLines(unittest.TestCase):
    def test_can_logger_prints_what_the_adapter_receives(self):
        # Without a file the logger prints each message at once; a file's
        # contents are complete only when the logger ends (can.Logger's
        # formats are tested on their own).
        with Sim() as sim:
            logger = subprocess.Popen(
                [venv_python(), "-m", "can.logger", "-i", "zepslcan", "-c", sim.tty, "-b", "500000"],
                cwd=_venv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, PYTHONUNBUFFERED="1"),
            )
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(logger.stdout), daemon=True)
            reader.start()
            try:
                self.assertTrue(wait_until(lambda: any("Connected to ZepSlcanBus" in l for l in lines)
                                           or logger.poll() is not None))
                for line in ("t1002AABB", "T1234567811"):
                    sim.command("inject " + line)
                self.assertTrue(wait_until(lambda: sum("Rx" in l for l in lines) >= 2), lines)
            finally:
                logger.send_signal(signal.SIGINT)
                logger.wait(BOUND)
                reader.join(BOUND)
                logger.stdout.close()
            self.assertEqual(logger.returncode, 0, logger.stderr.read())
            frames = [l.split() for l in lines if "Rx" in l]
            self.assertIn("0100", frames[0])
            self.assertEqual([w.lower() for w in frames[0][-4:-2]], ["aa", "bb"])
            self.assertIn("12345678", frames[1])
            logger.stderr.close()

    def test_can_player_replays_a_candump_log(self):
        log_text = "".join(
            f"({1700000000 + n * 0.01:.6f}) can0 {frame}\n"
            for n, frame in enumerate(["123#1122", "12345678#", "7FF#R", "001#0102030405060708"])
        )
        with tempfile.TemporaryDirectory() as tmp, Sim() as sim:
            log = os.path.join(tmp, "replay.log")
            with open(log, "w") as f:
                f.write(log_text)
            out = run(["-m", "can.player", "-i", "zepslcan", "-c", sim.tty, "-b", "500000", log])
            self.assertEqual(out.returncode, 0, out.stderr)
            want = ["t12321122", "T123456780", "r7FF0", "t00180102030405060708"]
            self.assertTrue(wait_until(lambda: len(sim.frames_received()) >= len(want)))
            self.assertEqual(sim.frames_received(), want)


if __name__ == "__main__":
    unittest.main()
