#!/usr/bin/env python3
"""brixctl as a user runs it: the installed program against the simulated modem (both from a
fresh `cmake --install`), inside the private network namespace that tools/netns-run made.
Outputs are parsed back (JSON, CSV), exit codes checked, and what reached the modem read from
the modem's own log of received frames.

    brixctl_suite.py BUILD_DIR WORK_DIR [unittest arguments, e.g. Commands]
"""
import csv
import glob
import http.server
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

BUILD, WORK = sys.argv[1], sys.argv[2]
# serve records a history in the user's state folder: the suite's own, not the real one.
os.environ["XDG_STATE_HOME"] = os.path.join(WORK, "state")
PREFIX = os.path.join(WORK, "prefix")
BRIXCTL = os.path.join(PREFIX, "bin", "brixctl")
SIM = os.path.join(PREFIX, "bin", "brix-modem-sim")


def shell(command, cwd=WORK, timeout=30):
    """A command line through bash, brixctl named $B: pipes and closed descriptors."""
    started = time.monotonic()
    p = subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True,
                       timeout=timeout, env={**os.environ, "B": BRIXCTL})
    p.seconds = time.monotonic() - started
    return p


def spoof(frame_type, body):
    """One datagram to the tool's port, as any host on the segment can send it: from the
    modem's port, which the simulated modem holds, so made by hand on a raw socket."""
    payload = b"\xff" * 6 + struct.pack("<HHH", 0x7779, frame_type, len(body)) + body
    udp = struct.pack("!HHHH", 30588, 30587, 8 + len(payload), 0) + payload  # no checksum
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.sendto(ip + udp, ("127.0.0.1", 0))  # the kernel fills in length, id and checksum


def install():
    if not os.path.exists(BRIXCTL) or os.path.getmtime(BRIXCTL) < os.path.getmtime(
            os.path.join(BUILD, "brixctl", "brixctl")):
        subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX],
                       check=True, stdout=subprocess.DEVNULL)


def fresh_store(name):
    """The path of a history store in WORK, with what an earlier run left there removed."""
    store = os.path.join(WORK, name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(store + suffix):
            os.remove(store + suffix)
    return store


class Modem:
    """The simulated modem with its log of received frames."""

    def __init__(self, *args):
        self.log_path = os.path.join(WORK, "modem.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([SIM, "--seed", "7", "--link-test", "0", "--debug", "0",
                                      *args], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 5
        while "listening" not in self.text() and time.time() < deadline:
            time.sleep(0.02)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def received(self):
        """The descriptions of the frames received so far, in order."""
        return re.findall(r"^\s+[\d.]+ recv (.*)$", self.text(), re.M)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)  # a sanitizer's build on a busy machine ends slowly
        self.log.close()


def record_for(seconds, *args, env=None):
    """brixctl record for a while, then Ctrl-C: it must end well."""
    rec = subprocess.Popen([BRIXCTL, *args, "record"], cwd=WORK, env=env,
                           stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    rec.send_signal(signal.SIGINT)
    assert rec.wait(5) == 0


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def run(*args, cwd=None, timeout=30, env=None, input=None):
    started = time.monotonic()
    p = subprocess.run([BRIXCTL, *args], cwd=cwd or WORK, capture_output=True, text=True,
                       timeout=timeout, env=env, input=input)
    p.seconds = time.monotonic() - started
    return p


class WithModem(unittest.TestCase):
    modem_args = ()

    def setUp(self):
        self.modem = Modem(*self.modem_args)
        self.cwd = os.path.join(WORK, self.id().split(".")[-1])
        os.makedirs(self.cwd, exist_ok=True)

    def tearDown(self):
        self.modem.stop()

    def ok(self, *args, code=0, **kw):
        p = run(*args, cwd=self.cwd, **kw)
        self.assertEqual(p.returncode, code, f"brixctl {' '.join(args)}: {p.stderr}")
        return p


class Commands(WithModem):
    def test_status_in_every_format(self):
        # A statistics report covers the time since the modem's last statistics query (or its
        # start); the link takes it only when that is 0.1 s or more.
        time.sleep(0.15)
        j = json.loads(self.ok("status", "--json").stdout)
        # The modem's built-in state: 452.5 MHz at code 4, 30.0 MHz at code 1, attenuation 6.
        self.assertEqual(j["receive"], {"frequency_mhz": 452.5, "bit_rate_mbps": 9.45,
                                        "rate_code": 4})
        self.assertEqual(j["transmit"]["frequency_mhz"], 30.0)
        self.assertEqual(j["transmit"]["bit_rate_mbps"], 3.2)
        self.assertEqual((j["attenuation_dbmv"], j["tx_level"]), (-12, 10))
        self.assertEqual(j["microcode_version"], "2.05.17")
        self.assertTrue(j["boot_version"].startswith("Boot 1.04.2"))
        stats = j["statistics"]
        self.assertGreaterEqual(stats["period_seconds"], 0.1)
        sent = re.findall(r"send Statistics2? \(\d\) 46 bytes: period (\d+) fragments (\d+) "
                          r"packets (\d+)", self.modem.text())
        self.assertIn((str(round(stats["period_seconds"] * 100)),
                       str(stats["upstream_transmitted_fragments"]),
                       str(stats["upstream_transmitted_packets"])), sent)

        rows = list(csv.DictReader(io.StringIO(self.ok("status", "--csv").stdout)))
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["receive.frequency_mhz"], "452.5")
        self.assertEqual(rows[0]["microcode_version"], "2.05.17")

        text = self.ok("status").stdout
        self.assertRegex(text, r"Receive\s+452\.5 MHz\s+9\.45 Mbit/s \(code 4\)")
        self.assertIn("Attenuation  -12 dBmV", text)

        # Back to back, a statistics query follows the last one too soon for a report the link
        # takes: the status does not wait for another, its rates are unknown, and CSV keeps
        # the columns of a status with statistics, empty.
        def names(v, prefix=""):
            if not isinstance(v, dict):
                return [prefix]
            return [n for k, x in v.items() for n in names(x, prefix + "." + k if prefix else k)]
        with_statistics = names(j)
        # What a start and an exit of the program cost alone (a sanitizer build's own start and
        # its leak check at exit take most of 0.2 s): the status must not add a wait to them.
        start = min(self.ok("--version").seconds for _ in range(3))
        for _ in range(3):
            p = self.ok("status", "--csv")
            self.assertLess(p.seconds, start + 0.2)
            head, row = list(csv.reader(io.StringIO(p.stdout)))
            self.assertEqual(head, with_statistics)
            if row[head.index("statistics.period_seconds")] == "":
                self.assertEqual({row[head.index(k)] for k in head if k.startswith("rates.")},
                                 {""})
        p = self.ok("status", "--json")
        self.assertLess(p.seconds, start + 0.2)
        j = json.loads(p.stdout)
        if j["statistics"] is None:
            self.assertEqual(set(j["rates"].values()), {None})

    def test_table_round_trip_keeps_labels_in_the_channel_file(self):
        table = json.loads(self.ok("table", "get", "--json").stdout)
        self.assertEqual([c["frequency_mhz"] for c in table["channels"]][:2], [452.5, 458.5])
        table["channels"][0].update(label="Kanal Süd", frequency_mhz=555.2, bit_rate_mbps=6.82)
        table["channels"][9]["label"] = "ten"
        # A label that would set the terminal's title and forge a line, were it written raw.
        hostile = "\x1b]0;owned\x07\r\nforged \x9b2J"
        table["channels"][1]["label"] = hostile
        before = len(self.modem.received())
        out = json.loads(self.ok("table", "set", "-", "--json", input=json.dumps(table)).stdout)
        self.assertEqual(out["channels"][0]["label"], "Kanal Süd")
        self.assertEqual(out["channels"][1]["label"], hostile)
        sets = [r for r in self.modem.received()[before:] if r.startswith("SetData")]
        self.assertEqual(len(sets), 1)
        self.assertIn("word 0x1109 item 0x62 count 30 data B0 15 03", sets[0])
        # The window's file, Latin-1 labels in 58-byte records.
        with open(os.path.join(self.cwd, "Brix Tool .lb"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 580)
        self.assertEqual(data[:10], "Kanal Süd".encode("latin-1") + b"\0")
        self.assertEqual(struct.unpack_from("<ii", data, 50), (5552, 3))
        self.assertEqual(data[9 * 58:9 * 58 + 4], b"ten\0")
        # CSV shows the label's control characters as text, as for people: no CR LF forges a
        # row, and no ESC reaches a terminal that shows the file.
        p = subprocess.run([BRIXCTL, "table", "get", "--csv"], cwd=self.cwd, capture_output=True)
        self.assertNotIn(b"\x1b", p.stdout)
        rows = list(csv.DictReader(io.StringIO(p.stdout.decode(), newline="")))
        self.assertEqual([r["label"] for r in rows][:2],
                         ["Kanal Süd", "\\x1b]0;owned\\x07\\x0d\\x0aforged \\x9b2J"])
        self.assertEqual(rows[9]["label"], "ten")
        text = self.ok("table", "get").stdout.splitlines()
        self.assertEqual(len(text), 11)
        self.assertTrue(text[2].endswith(r"\x1b]0;owned\x07\x0d\x0aforged \x9b2J"), text[2])

    def test_scanner_and_tune_send_what_the_pages_send(self):
        out = json.loads(self.ok("scanner", "set", "NTSC:9.45", "pald:6.82,9.45",
                                 "--json").stdout)
        self.assertEqual(out["plans"], {"NTSC": [9.45], "PALB": [], "PALD": [6.82, 9.45],
                                        "Other": []})
        self.assertEqual(json.loads(self.ok("scanner", "get", "--json").stdout)["mask"], 0x31)
        self.ok("scanner", "default")
        sets = [r for r in self.modem.received() if r.startswith("SetData")]
        self.assertTrue(sets[0].endswith("item 0x27 count 2 data 31 00"), sets)
        self.assertTrue(sets[-1].endswith("item 0x27 count 2 data 01 00"), sets)

        before = len(self.modem.received())
        p = self.ok("tune", "555.2", "6.82")
        self.assertIn("The modem reports the asked channel.", p.stdout)
        tunes = [r for r in self.modem.received()[before:] if r.startswith("Tune")]
        self.assertEqual([t.split(":")[1].strip() for t in tunes],
                         ["frequency 5552 rate code 3", "frequency 5552"])
        j = json.loads(self.ok("tune", "603.5", "--json").stdout)
        self.assertTrue(j["tuned"])
        # Nothing measured the rates (no statistics report in this run): unknown, not 0.
        self.assertEqual(set(j["rates"].values()), {None})
        self.assertEqual(j["receive"]["frequency_mhz"], 603.5)
        self.assertEqual(j["receive"]["rate_code"], 3)

    def test_streams_flush_each_sample_and_end_cleanly(self):
        lines = self.ok("watch", "--interval", "0.3", "--count", "3", "--json").stdout.split("\n")
        samples = [json.loads(l) for l in lines if l]
        self.assertEqual(len(samples), 3)
        self.assertRegex(samples[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(samples[2]["receive"]["frequency_mhz"], 452.5)
        rows = list(csv.reader(io.StringIO(self.ok("watch", "--interval", "0.2", "--count", "2",
                                                   "--csv").stdout)))
        self.assertEqual(len(rows), 3)
        self.assertEqual(rows[0][:2], ["time", "receive.frequency_mhz"])
        # The last sample ends the command, not the end of its period.
        self.assertLess(self.ok("watch", "--count", "1", "--interval", "5").seconds, 2)

        # A reader that goes away ends a stream at once and quietly, as it ends yes; any
        # other failed write is an error with its reason.
        for command in ["$B watch --interval 0.1 | head -n 2", "$B console | head -n 1"]:
            p = shell(command + "; echo \"exit ${PIPESTATUS[0]}\"", cwd=self.cwd, timeout=10)
            self.assertEqual((p.stdout.splitlines()[-1], p.stderr), ("exit 141", ""), command)
            self.assertLess(p.seconds, 3, command)
        for command, reason in [("$B table get --json >/dev/full", "No space left on device"),
                                ("$B status >&-", "Bad file descriptor")]:
            p = shell(command, cwd=self.cwd)
            self.assertEqual((p.returncode, p.stderr),
                             (1, f"brixctl: cannot write the output: {reason}\n"), command)

        # A stream read line by line, then Ctrl-C: every line came as it happened, exit 0.
        p = subprocess.Popen([BRIXCTL, "console", "--statistics"], cwd=self.cwd,
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.stdout.close)
        seen = []
        deadline = time.time() + 10
        while time.time() < deadline and not any("STATISTICS REPORT" in l for l in seen):
            seen.append(p.stdout.readline())
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(5), 0)
        texts = [l.split(None, 2)[2].rstrip("\n") if len(l.split(None, 2)) > 2 else ""
                 for l in seen]
        self.assertIn("Receive Cannel: Frequency = 452.5 MHz, Bit Rate =   9.45 Mbit/sec", texts)
        self.assertTrue(any(t.startswith("STATISTICS REPORT: Time period = ") for t in texts))

    def test_bad_input_is_refused_before_anything_is_sent(self):
        with open(os.path.join(self.cwd, "bad.json"), "w") as f:
            f.write("{\"channels\": [")
        with open(os.path.join(self.cwd, "nine.json"), "w") as f:
            json.dump({"channels": [{"frequency_mhz": 1, "bit_rate_mbps": 6.82}] * 9}, f)
        with open(os.path.join(self.cwd, "rate.json"), "w") as f:
            json.dump({"channels": [{"frequency_mhz": 1, "bit_rate_mbps": 7}] * 10}, f)
        # Crafted to crash a parser: a number out of range, and brackets nested 100,000 deep.
        with open(os.path.join(self.cwd, "huge.json"), "w") as f:
            f.write('{"channels":[{"frequency_mhz":1e400}]}')
        with open(os.path.join(self.cwd, "deep.json"), "w") as f:
            f.write("[" * 100000 + "]" * 100000)
        before = len(self.modem.received())
        for args, message in [
            (["tune", "12x"], "frequency '12x' is not a number of MHz"),
            (["tune", "1e3"], "frequency '1e3' is not a number of MHz"),
            (["tune", "2000"], "frequency 2000 is not from 0 to 1500.0 MHz"),
            (["tune", "555.25"], "has more than one decimal"),
            (["tune", "555.2", "7.00"], "bit rate '7.00' is not one of 2.56, 3.20"),
            (["scanner", "set", "SECAM:6.82"], "scanner plan 'SECAM' is not one of"),
            (["scanner", "set", "NTSC:2.56"], "scanner rate '2.56' of NTSC is not 6.82 or 9.45"),
            (["table", "set", "bad.json"], "bad.json: not valid JSON"),
            (["table", "set", "nine.json"], "an array of 10 channels"),
            (["table", "set", "rate.json"], "bit rate '7.00' is not one of"),
            (["table", "set", "missing.json"], "cannot read missing.json"),
            (["table", "set", "huge.json"], "huge.json: not valid JSON"),
            (["table", "set", "deep.json"], "deep.json: not a table: nested deeper than"),
            (["scanner", "set", "NTSC:7"], "scanner rate '7' of NTSC is not 6.82 or 9.45\n"),
            (["status", "--timeout", "x"], "--timeout"),
            (["frobnicate"], "brixctl: unknown command: frobnicate"),
            ([], "A subcommand is required"),
            (["--interface", "eth9", "status"], "brixctl: no such interface: eth9"),
        ]:
            p = self.ok(*args, code=2)
            self.assertIn(message, p.stderr, args)
        self.assertEqual(self.modem.received()[before:], [])
        p = self.ok("table", "--help")
        self.assertIn("get", p.stdout)
        self.assertEqual(self.ok("--version").stdout.strip(), "brixctl 4.2")


class HostileTexts(WithModem):
    """The modem's texts are Latin-1 bytes, and anything on the segment can send one."""
    # Latin-1 é, sequences that set the terminal's title and clear the screen, a C1 CSI.
    piece = b"2.05\xe9\x1b]0;owned\x07\x1b[2J\x9b2J"
    modem_args = ("--microcode", b"BRX-CM!!" + piece + b"!!build 1207")

    def console_with(self, text, *args):
        """The console's output, in bytes, up to the line of a debug text spoofed into it."""
        # The modem's first RF report makes five lines; the spoofed text is the sixth.
        p = subprocess.Popen([BRIXCTL, "console", "--count", "6", *args], cwd=self.cwd,
                             stdout=subprocess.PIPE)
        self.addCleanup(p.kill)
        first = p.stdout.readline()
        spoof(17, struct.pack("<H", 3) + text + b"\0")
        # Not communicate(): with a time-out it reads the pipe past what readline buffered.
        p.wait(timeout=10)
        out = first + p.stdout.read()
        self.assertEqual(p.returncode, 0)
        return out

    def test_texts_are_utf8_with_control_characters_shown_not_sent(self):
        time.sleep(0.15)  # a statistics period the link takes
        shown = self.piece.decode("latin-1")
        self.assertEqual(json.loads(self.ok("status", "--json").stdout)["microcode_version"],
                         shown)
        raw = subprocess.run([BRIXCTL, "--json", "status"], cwd=self.cwd, capture_output=True).stdout
        self.assertNotIn(b"\x1b", raw)
        self.assertNotIn(b"\xc2\x9b", raw)  # C1 CSI, which a terminal acts on, is \u009b
        # CSV is read on terminals too: control characters as text there, as for people.
        rows = list(csv.DictReader(io.StringIO(self.ok("status", "--csv").stdout)))
        self.assertEqual(rows[0]["microcode_version"], "2.05é\\x1b]0;owned\\x07\\x1b[2J\\x9b2J")
        for args in (["--version"], ["--help"]):
            p = shell(f"$B {args[0]} > /dev/full")
            self.assertEqual(p.returncode, 1, args)
            self.assertIn("cannot write the output", p.stderr)
        self.assertIn("\nMicrocode    2.05é\\x1b]0;owned\\x07\\x1b[2J\\x9b2J\n",
                      self.ok("status").stdout)

        debug = b"\x1b]0;owned\x07\x1b[2J\r\nforged line caf\xe9"
        out = self.console_with(debug)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\r", out)
        self.assertEqual(len(out.splitlines()), 6)
        self.assertTrue(out.splitlines()[-1].endswith(
            rb"Embedded    \x1b]0;owned\x07\x1b[2J\x0d\x0aforged line caf" + "é".encode()))
        line = json.loads(self.console_with(debug, "--json").splitlines()[-1])
        self.assertEqual(line["text"], debug.decode("latin-1"))


class Faults(unittest.TestCase):
    def modem(self, *args):
        m = Modem(*args)
        self.addCleanup(m.stop)
        return m

    def test_exit_codes_of_a_modem_that_does_not_answer_as_asked(self):
        m = self.modem("--silent")
        p = run("status")
        self.assertEqual((p.returncode, p.stderr),
                         (3, "brixctl: no RF report from the modem within 3 s\n"))
        self.assertLess(p.seconds, 4)
        p = run("tune", "555.2", "--timeout", "1")
        self.assertEqual(p.returncode, 3)
        p = run("console", "--count", "1", "--timeout", "1")
        self.assertEqual((p.returncode, p.stderr),
                         (3, "brixctl: no answer from the modem within 1 s\n"))
        self.assertLess(p.seconds, 2.5)
        # Ctrl-C before the answer: not done, and nothing stored as if it were.
        with open(os.path.join(WORK, "t.json"), "w") as f:
            json.dump({"channels": [{"frequency_mhz": 100 + k, "bit_rate_mbps": 6.82,
                                     "label": "x"} for k in range(10)]}, f)
        for args, message in [
                (["table", "set", "t.json"], "brixctl: interrupted before the modem confirmed "
                                             "the Set of the channel table"),
                (["scanner", "set", "NTSC:6.82"], "confirmed the Set of the scanner parameters"),
                (["table", "get"], "answered the Get of the channel table")]:
            p = subprocess.Popen([BRIXCTL, *args], cwd=WORK, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=5)
            self.assertEqual((p.returncode, out), (130, ""), args)
            self.assertIn(message, err, args)
        self.assertFalse(os.path.exists(os.path.join(WORK, "Brix Tool .lb")))
        m.stop()

        m = self.modem("--ack-other")
        p = run("table", "set", "t.json")
        # The link's rule: five sends two seconds apart, then it gives up.
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("no answer from the modem to the Set of the channel table (5 sends)",
                      p.stderr)
        self.assertEqual(len([r for r in m.received() if r.startswith("SetData")]), 5)
        self.assertFalse(os.path.exists(os.path.join(WORK, "Brix Tool .lb")))
        m.stop()

        m = self.modem("--ignore-tune")
        p = run("tune", "555.2", "6.82")
        self.assertEqual(p.returncode, 5, p.stderr)
        self.assertIn("another channel than 555.2 MHz at 6.82 Mbit/s", p.stdout)
        m.stop()
        # The frequency taken and the rate not (the modem stays at 9.45) is not success either.
        m = self.modem("--ignore-tune-rate")
        p = run("tune", "555.2", "6.82")
        self.assertEqual(p.returncode, 5, p.stderr)
        self.assertIn("another channel than 555.2 MHz at 6.82 Mbit/s", p.stdout)

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", 30587))
            p = run("status")
            # A holder that offers no link to attach to, named from /proc: this very script.
            self.assertEqual((p.returncode, p.stderr),
                             (4, "brixctl: port 30587 is held by %s (pid %d), which offers no "
                                 "link to attach to\n" % (comm(os.getpid()), os.getpid())))

    def test_watch_prints_only_samples_that_came(self):
        m = self.modem()
        p = subprocess.Popen([BRIXCTL, "watch", "--interval", "0.2", "--timeout", "1", "--json"],
                             cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        for _ in range(2):
            p.stdout.readline()
        # The modem stops answering: no more rows (not its last values with new times), and
        # after --timeout without a report, exit 3.
        m.proc.send_signal(signal.SIGSTOP)
        stopped = time.time()
        self.addCleanup(m.proc.send_signal, signal.SIGCONT)
        p.wait(timeout=10)  # not communicate(): it would skip what readline buffered
        out, err = p.stdout.read(), p.stderr.read()
        self.assertEqual((p.returncode, err),
                         (3, "brixctl: no RF report from the modem within 1 s\n"))
        self.assertLess(time.time() - stopped, 2.5)
        self.assertLessEqual(len(out.splitlines()), 1)  # at most one that was on its way

    def test_lossy_and_late_modems_still_answer(self):
        m = self.modem("--drop", "0.5")
        results = [run("status", "--json").returncode for _ in range(5)]
        self.assertEqual(results, [0] * 5)
        m.stop()
        m = self.modem("--late", "800", "--malformed", "0.3")
        p = run("status", "--json")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["receive"]["frequency_mhz"], 452.5)
        self.assertGreater(p.seconds, 0.8)
        m.stop()
        # The late answers to a status reach the tune that follows it: they show the channel
        # before the tune, and only the modem's answer after the tune counts.
        self.modem("--late", "1500")
        self.assertEqual(run("status").returncode, 0)
        p = run("tune", "603.5")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class Metrics(unittest.TestCase):
    def test_scrape_is_valid_prometheus_text_with_the_modem_values(self):
        m = Modem()
        self.addCleanup(m.stop)
        serve = subprocess.Popen([BRIXCTL, "serve", "--metrics", "127.0.0.1:9331"], cwd=WORK,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(serve.kill)
        self.addCleanup(serve.stderr.close)
        self.assertIn("serving http://127.0.0.1:9331/metrics", serve.stderr.readline())
        text = ""
        deadline = time.time() + 15
        while time.time() < deadline and ("brix_info" not in text or
                                          "brix_statistics_period_seconds" not in text):
            time.sleep(0.2)
            text = urllib.request.urlopen("http://127.0.0.1:9331/metrics").read().decode()
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        values = dict(re.findall(r"^(brix_\w+(?:\{[^}]*\})?) (\S+)$", text, re.M))
        self.assertEqual(values["brix_up"], "1")
        self.assertEqual(float(values["brix_receive_frequency_hertz"]), 452.5e6)
        self.assertEqual(float(values["brix_transmit_frequency_hertz"]), 30e6)
        self.assertEqual(float(values["brix_receive_bit_rate_bytes_per_second"]), 9.45e6 / 8)
        self.assertEqual(float(values["brix_attenuation_dbmv"]), -12)
        self.assertEqual(values['brix_info{microcode="2.05.17",boot="1.04.2"}'], "1")
        self.assertLess(float(values["brix_last_report_age_seconds"]), 4)
        self.assertGreater(float(values["brix_link_frames_sent_total"]), 0)
        self.assertGreater(float(values["brix_link_frames_received_total"]), 0)
        # Its history read through the API (from the store serve keeps in the user's state
        # folder): the link goes on as before.
        events = json.load(urllib.request.urlopen(
            "http://127.0.0.1:9331/api/v1/history/events?since=1h"))
        self.assertIn("version", {e["kind"] for e in events})
        time.sleep(11)
        text = urllib.request.urlopen("http://127.0.0.1:9331/metrics").read().decode()
        self.assertIn("\nbrix_up 1\n", text)
        # The modem stops answering: up goes to 0 once it has been quiet for 10 s.
        m.proc.send_signal(signal.SIGSTOP)
        time.sleep(10.5)
        text = urllib.request.urlopen("http://127.0.0.1:9331/metrics").read().decode()
        m.proc.send_signal(signal.SIGCONT)
        self.assertIn("\nbrix_up 0\n", text)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)
        # IPv6 in its usual notation; an address this host lacks is refused with the reason.
        serve = subprocess.Popen([BRIXCTL, "serve", "--metrics", "[::1]:9332"], cwd=WORK,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(serve.kill)
        self.addCleanup(serve.stderr.close)
        self.assertIn("serving http://[::1]:9332/metrics", serve.stderr.readline())
        text = urllib.request.urlopen("http://[::1]:9332/metrics").read().decode()
        self.assertIn("\nbrix_up ", text)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)
        p = run("serve", "--metrics", "10.9.9.9:9331")
        self.assertEqual((p.returncode, p.stderr), (1, "brixctl: cannot listen on "
                         "10.9.9.9:9331: Cannot assign requested address\n"))
        # Bad listen addresses are usage errors.
        p = run("serve", "--metrics", "127.0.0.1:99999")
        self.assertEqual(p.returncode, 2)

    def test_who_serves_which_channel_and_whether_the_history_is_written(self):
        """What a fleet tells its sites by: the service's version and interface, the stored
        channel the modem receives on with its label from the channel file (whatever bytes the
        file holds, a label stays one printable text), whether the history is written."""
        m = Modem()
        self.addCleanup(m.stop)
        table = json.loads(run("table", "get", "--json").stdout)
        index = table["channels"][0]["bit_rate_index"]
        channels = os.path.join(WORK, "fleet.lb")

        def write_channels(label):
            with open(channels + ".new", "wb") as f:
                for c in table["channels"]:
                    name = label if c["channel"] == 1 else b"other %d" % c["channel"]
                    f.write(struct.pack("<50sii", name, round(c["frequency_mhz"] * 10),
                                        c["bit_rate_index"]))
            os.replace(channels + ".new", channels)

        write_channels(b'Main "A" \\ \xe9\x01\x1b[31m')
        self.assertEqual(index, table["channels"][0]["bit_rate_index"])
        store = fresh_store("fleet.sqlite3")
        serve = subprocess.Popen([BRIXCTL, "--channels", channels, "--history", store, "serve",
                                  "--metrics", "127.0.0.1:9333"], cwd=WORK,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(serve.kill)
        self.addCleanup(serve.stderr.close)
        self.assertIn("serving http://127.0.0.1:9333/metrics", serve.stderr.readline())

        def scrape(until):
            deadline = time.time() + 15
            while True:
                text = urllib.request.urlopen("http://127.0.0.1:9333/metrics").read().decode()
                if until(text) or time.time() > deadline:
                    return text
                time.sleep(0.2)

        text = scrape(lambda t: "brix_receive_channel{" in t and "last_write" in t)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertRegex(text, r'\nbrix_build_info\{version="\d+\.\d+",interface=""\} 1\n')
        self.assertIn('\nbrix_receive_channel{label="Main \\"A\\" \\\\ \u00e9  [31m"} 1\n',
                      text)
        self.assertIn("\nbrix_history_recording 1\n", text)
        written = float(re.search(r"^brix_history_last_write_timestamp_seconds (\S+)$", text,
                                  re.M).group(1))
        self.assertLess(abs(written - time.time()), 5)
        # A label changed in the file is told within seconds, without a restart.
        write_channels(b"Renamed")
        text = scrape(lambda t: 'label="Renamed"' in t)
        self.assertIn('\nbrix_receive_channel{label="Renamed"} 1\n', text)
        self.assertEqual(text.count("brix_receive_channel{"), 1)
        # No file: no channel told, nothing else missing.
        os.remove(channels)
        text = scrape(lambda t: "brix_receive_channel{" not in t)
        self.assertNotIn("brix_receive_channel{", text)
        self.assertIn("\nbrix_receive_frequency_hertz ", text)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)
        # Without a history there is nothing to tell of it.
        serve = subprocess.Popen([BRIXCTL, "serve", "--no-history", "--metrics",
                                  "127.0.0.1:9333"], cwd=WORK, stderr=subprocess.PIPE, text=True)
        self.addCleanup(serve.kill)
        self.addCleanup(serve.stderr.close)
        self.assertIn("serving http://127.0.0.1:9333/metrics", serve.stderr.readline())
        text = scrape(lambda t: "brix_info{" in t)
        self.assertNotIn("brix_history", text)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)


class History(unittest.TestCase):
    """record and serve keep the history; history reads it back without the modem."""

    def test_a_silence_a_retune_and_the_reports_are_recorded_and_read_back(self):
        store = fresh_store("history.sqlite3")
        m = Modem("--debug", "2")
        self.addCleanup(m.stop)
        rec = subprocess.Popen([BRIXCTL, "--history", store, "record"], cwd=WORK,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(rec.kill)
        time.sleep(8)
        m.proc.send_signal(signal.SIGSTOP)  # the modem goes quiet for 12 s
        time.sleep(12)
        m.proc.send_signal(signal.SIGCONT)
        time.sleep(4)
        m.proc.send_signal(signal.SIGSTOP)  # and for 8 s: a gap, not a link down
        time.sleep(8)
        m.proc.send_signal(signal.SIGCONT)
        time.sleep(2)
        # A retune through the recording program's link moves the receive channel.
        self.assertEqual(run("tune", "603.5").returncode, 0)
        time.sleep(4)
        rec.send_signal(signal.SIGINT)
        self.assertEqual(rec.wait(5), 0)
        # What a service's journal gets: one line as the modem goes, one as it is back.
        told = rec.stderr.read()
        self.assertEqual(told.count("the modem went silent"), 1, told)
        self.assertEqual(told.count("the modem answers again"), 1, told)

        events = json.loads(run("--history", store, "--json", "history", "events",
                                "--since", "2m").stdout)
        kinds = [e["kind"] for e in events]
        self.assertEqual(kinds.count("link-down"), 1, events)
        self.assertEqual(kinds.count("gap"), 1, events)
        self.assertLess(kinds.index("link-up"), kinds.index("gap"))
        tune = next(e for e in events if e["kind"] == "tune")
        self.assertEqual(tune["program"], "brixctl")
        change = next(e for e in events if e["kind"] == "channel-change")
        self.assertIn("-> 603.5 MHz", change["text"])
        self.assertLess(kinds.index("tune"), kinds.index("channel-change"))
        self.assertIn("link-down", kinds)
        self.assertIn("link-up", kinds)
        self.assertLess(kinds.index("link-down"), kinds.index("link-up"))
        down = next(e for e in events if e["kind"] == "link-down")
        up = next(e for e in events if e["kind"] == "link-up")
        gap = (time.mktime(time.strptime(up["time"][:19], "%Y-%m-%dT%H:%M:%S")) -
               time.mktime(time.strptime(down["time"][:19], "%Y-%m-%dT%H:%M:%S")))
        self.assertTrue(10 <= gap <= 16, (down, up))  # down from the last frame of the silence
        self.assertIn("version", kinds)
        self.assertIn("debug", kinds)
        # Report lines are recorded as reports, never as debug events.
        self.assertFalse([e for e in events if "REPORT" in e["text"] or e["text"] == ""])

        samples = list(csv.DictReader(io.StringIO(
            run("--history", store, "--csv", "history", "--since", "2m").stdout)))
        self.assertGreaterEqual(len(samples), 3)
        self.assertEqual(samples[0]["receive_frequency_mhz.mean"], "452.5")
        stats = json.loads(run("--history", store, "--json", "history", "statistics").stdout)
        self.assertTrue(stats)
        self.assertGreater(stats[0]["downstream_forwarded_bytes_per_second"]["mean"], 0)

        # A time that is none and a store that is not there are the user's to mend.
        p = run("--history", store, "history", "--since", "5x")
        self.assertEqual(p.returncode, 2)
        self.assertIn("5x is no time", p.stderr)
        p = run("--history", os.path.join(WORK, "none.sqlite3"), "history")
        self.assertEqual(p.returncode, 1)
        self.assertIn("no history to read", p.stderr)

    def test_an_outage_the_recorder_was_stopped_in_ends_when_a_new_one_hears_the_modem(self):
        """A service stopped during an outage and started again: the link-up is written when
        the modem is first heard, and the report holds one finished outage."""
        store = fresh_store("restart.sqlite3")
        m = Modem()
        self.addCleanup(m.stop)

        def recorder():
            p = subprocess.Popen([BRIXCTL, "--history", store, "record"], cwd=WORK,
                                 stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
            return p

        rec = recorder()
        time.sleep(4)
        m.proc.send_signal(signal.SIGSTOP)
        time.sleep(13)  # the link-down is written
        rec.send_signal(signal.SIGINT)
        self.assertEqual(rec.wait(10), 0)
        m.proc.send_signal(signal.SIGCONT)
        rec = recorder()
        time.sleep(6)
        rec.send_signal(signal.SIGINT)
        self.assertEqual(rec.wait(10), 0)
        kinds = [e["kind"] for e in json.loads(run("--history", store, "--json", "history",
                                                   "events", "--since", "1h").stdout)
                 if e["kind"] in ("link-down", "link-up")]
        self.assertEqual(kinds, ["link-down", "link-up"])
        p = run("--history", store, "report", "--since", "1h", "-o", "restart.html")
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(WORK, "restart.html")) as f:
            page = f.read()
        self.assertIn("The link was down once", page)
        self.assertNotIn("still down", page)

    def test_the_record_is_found_without_options_copied_whole_and_a_bare_copy_is_told(self):
        runtime, home = os.path.join(WORK, "find-runtime"), os.path.join(WORK, "find-home")
        shell("rm -rf %s %s" % (runtime, home))
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home)
        env.pop("XDG_STATE_HOME", None)
        # Nothing anywhere: where it looked is said (unless this box runs the service).
        if not glob.glob("/var/lib/brixctl-serve/*/history.sqlite3"):
            p = run("history", env=env)
            self.assertEqual(p.returncode, 1)
            self.assertIn("no history found: looked at no link's owner here; ", p.stderr)
            self.assertIn(home + "/.local/state/brixtool/history.sqlite3: no such file", p.stderr)

        store = fresh_store("found.sqlite3")
        m = Modem()
        self.addCleanup(m.stop)
        # A bare copy of a new store's main file, while all it holds is in its -wal file, is
        # told, not read as empty.
        live = fresh_store("live.sqlite3")
        writer = subprocess.Popen([BRIXCTL, "--history", live, "record"], cwd=WORK,
                                  stderr=subprocess.DEVNULL)
        time.sleep(2.5)
        bare = fresh_store("bare-copy.sqlite3")
        shutil.copyfile(live, bare)
        writer.send_signal(signal.SIGINT)
        self.assertEqual(writer.wait(5), 0)
        p = run("--history", bare, "history")
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertTrue(p.stderr.startswith("brixctl: " + bare), p.stderr)
        # The service records, goes away, and a user's program records that part in its store.
        first = subprocess.Popen([BRIXCTL, "--history", store, "serve", "--metrics", "9342"],
                                 cwd=WORK, env=env, stderr=subprocess.DEVNULL)
        time.sleep(3)
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(5), 0)
        record_for(4, env=env)
        own = home + "/.local/state/brixtool/history.sqlite3"
        before = json.loads(run("--history", own, "--json", "history", "--since", "5m").stdout)
        self.assertTrue(before)
        serve = subprocess.Popen([BRIXCTL, "--history", store, "serve", "--metrics", "9342"],
                                 cwd=WORK, env=env, stderr=subprocess.DEVNULL)
        self.addCleanup(serve.kill)
        # Until the service has recorded a few reports of its own (3 s apart).
        deadline = time.time() + 30
        while time.time() < deadline and len(json.loads(run(
                "--json", "history", "--since", "5m", env=env).stdout)) <= len(before) + 4:
            time.sleep(1)
        # The owner's store, named first, read with the user's as one record.
        p = run("history", "--since", "5m", env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines()[0], "History in %s and %s" % (store, own))
        rows = json.loads(run("--json", "history", "--since", "5m", env=env).stdout)
        for row in before:
            self.assertIn(row, rows)
        self.assertGreater(len(rows), len(before) + 4)
        self.assertEqual(rows, sorted(rows, key=lambda r: r["time"]))
        self.assertLess(rows[0]["time"], before[0]["time"])  # the service's, before the gap

        copy = fresh_store("backup.sqlite3")
        with open(copy + ".part", "w") as f:  # someone's file where a careless copy would write
            f.write("mine\n")
        p = run("history", "backup", copy, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "The history in %s copied to %s\n" % (store, copy))
        # One file, no side files, nothing of its own left, and the other file untouched.
        self.assertEqual(sorted(n for n in os.listdir(WORK) if n.startswith("backup.sqlite3")),
                         ["backup.sqlite3", "backup.sqlite3.part"])
        with open(copy + ".part") as f:
            self.assertEqual(f.read(), "mine\n")
        p = run("history", "backup", copy, env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn(copy + " exists", p.stderr)
        time.sleep(2)  # the writer goes on; the copy holds every row up to its moment
        copied = json.loads(run("--history", copy, "--json", "history", "--since", "5m").stdout)
        source = json.loads(run("--history", store, "--json", "history", "--since", "5m",
                                "--until", copied[-1]["time"]).stdout)
        self.assertGreaterEqual(len(copied), 3)
        self.assertEqual(copied, source)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)

    def test_ctrl_c_ends_the_backup_of_a_large_store_and_leaves_nothing(self):
        store = fresh_store("large.sqlite3")
        m = Modem()
        self.addCleanup(m.stop)
        record_for(2, "--history", store)
        with sqlite3.connect(store) as db:  # some 400 MB: years of the modem's messages
            db.executemany("INSERT INTO events VALUES(?, 4, ?, '')",
                           ((1_700_000_000_000 + i, "x" * 900) for i in range(400_000)))
        copy = fresh_store("large-copy.sqlite3")
        p = subprocess.Popen([BRIXCTL, "--history", store, "history", "backup", copy], cwd=WORK,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once the copy has begun (a slow build takes a while to start at all).
        deadline = time.time() + 20
        while time.time() < deadline and not [n for n in os.listdir(WORK)
                                              if n.startswith("large-copy")]:
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 130, out + err)
        self.assertEqual(err, "brixctl: interrupted: %s is not written\n" % copy)
        self.assertEqual([n for n in os.listdir(WORK) if n.startswith("large-copy")], [])
        os.remove(store)

    def test_a_served_history_reads_as_the_local_store_and_a_bad_address_is_told(self):
        store = fresh_store("served.sqlite3")
        m = Modem("--debug", "1")
        self.addCleanup(m.stop)
        serve = subprocess.Popen([BRIXCTL, "--history", store, "serve", "--metrics", "9344"],
                                 cwd=WORK, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (serve.kill(), serve.wait()))
        time.sleep(4)
        # A range that ended seconds ago: the service writes on, once a second, between the reads.
        ended = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3))
        brixctl_range = ("--since", "5m", "--until", ended)
        url = "http://someone:secret@127.0.0.1:9344/"
        for what in ("samples", "statistics", "events"):
            for fmt in ((), ("--json",), ("--csv",)):
                here = run(*fmt, "--history", store, "history", what, *brixctl_range)
                there = run(*fmt, "history", "--from", url, what, *brixctl_range)
                self.assertEqual(there.returncode, 0, there.stderr)
                if not fmt:  # the first line names where it read, without the password
                    self.assertEqual(there.stdout.splitlines()[0],
                                     "History at http://someone@127.0.0.1:9344")
                    here.stdout, there.stdout = (p.stdout.split("\n", 1)[1] for p in (here, there))
                self.assertEqual(here.stdout, there.stdout, (what, fmt))
        # A server that answers arrays nested 100,000 deep (the parser would recurse into the
        # stack) or nothing a history holds.
        bodies = {"/deep/api/v1/history/events": b"[" * 100000 + b"]" * 100000,
                  "/odd/api/v1/history/events": b'[{"time": 1}]'}

        class Hostile(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = bodies.get(self.path.split("?")[0], b"")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        hostile = http.server.HTTPServer(("127.0.0.1", 9346), Hostile)
        threading.Thread(target=hostile.serve_forever, daemon=True).start()
        self.addCleanup(hostile.shutdown)
        for address, told in (("http://127.0.0.1:9345/", "Couldn't connect"),
                              ("http://127.0.0.1:9344/metrics", "HTTP 404"),
                              ("file:///etc/passwd", "not supported"),
                              ("http://127.0.0.1:9346/deep/", "nested deeper"),
                              ("http://127.0.0.1:9346/odd/", "none of a history")):
            p = run("history", "--from", address, "events")
            self.assertEqual((p.returncode, p.stdout), (1, ""), address)
            self.assertIn(told, p.stderr)
        # An address left empty (a script's unset variable) is no read of the local store.
        self.assertEqual(run("history", "--from", "", "events").returncode, 2)

    def test_times_read_back_and_what_is_no_store_is_refused_at_once(self):
        store = fresh_store("times.sqlite3")
        m = Modem("--debug", "1")
        self.addCleanup(m.stop)
        record_for(4, "--history", store)
        events = json.loads(run("--history", store, "--json", "history", "events").stdout)
        self.assertTrue(events)
        # A time as brixctl prints it reads back, to the millisecond.
        last = events[-1]["time"]
        again = json.loads(run("--history", store, "--json", "history", "events", "--since",
                               last).stdout)
        self.assertEqual(again[0]["time"], last)
        for good in ("2w", last[:10], last[:16] + "+00:00", last.lower()):
            self.assertEqual(run("--history", store, "history", "--since", good).returncode, 0,
                             good)
        # Text for people is in their time zone with its offset, and reads back too; JSON and
        # CSV stay UTC.
        cet = dict(os.environ, TZ="CET-1")
        p = run("--history", store, "history", "events", env=cet)
        local = p.stdout.splitlines()[-1].split("  ")[0]
        self.assertRegex(local, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+01:00$")
        self.assertEqual(json.loads(run("--history", store, "--json", "history", "events",
                                        "--since", local, env=cet).stdout)[0]["time"], last)
        for good in ("1y", "5y", "today", "yesterday", "00:00"):
            self.assertEqual(run("--history", store, "history", "--since", good,
                                 env=cet).returncode, 0, good)
        for bad in ("2026-02-30", "2026-12-09T25:00Z", "2026-12-09T03:00+1", "1h30m", "24:00",
                    "1:00", "y"):
            p = run("--history", store, "history", "--since", bad)
            self.assertEqual(p.returncode, 2, bad)
            self.assertIn("is no time", p.stderr)

        # A FIFO would block an open for good; another program's database is not touched.
        fifo = os.path.join(WORK, "fifo.sqlite3")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        p = run("--history", fifo, "history", timeout=5)
        self.assertEqual((p.returncode, "not a regular file" in p.stderr), (1, True), p.stderr)
        other = os.path.join(WORK, "other.db")
        if os.path.exists(other):
            os.remove(other)
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE x(a)")
        before = open(other, "rb").read()
        p = run("--history", other, "record", timeout=10)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("another program", p.stderr)
        self.assertEqual(open(other, "rb").read(), before)

    def test_ctrl_c_while_the_reader_lets_the_output_wait_ends_with_130(self):
        store = fresh_store("waiting.sqlite3")
        m = Modem()
        self.addCleanup(m.stop)
        record_for(3, "--history", store)
        now = int(time.time() * 1000)
        with sqlite3.connect(store) as db:
            db.executemany("INSERT INTO events VALUES(?, 5, ?, '')",
                           [(now - 60000 + i // 10, "line %d" % i) for i in range(50000)])
        # A reader that opens the pipe and never reads: the output waits in write.
        reader, writer = os.pipe()
        p = subprocess.Popen([BRIXCTL, "--history", store, "history", "events", "--since", "5m"],
                             cwd=WORK, stdout=writer, stderr=subprocess.PIPE, text=True)
        os.close(writer)
        time.sleep(2)
        p.send_signal(signal.SIGINT)
        rc = p.wait(5)
        os.close(reader)
        self.assertEqual(rc, 130, p.stderr.read())
        p.stderr.close()

    def test_a_store_that_is_no_database_is_set_aside_and_serve_goes_on(self):
        store = os.path.join(WORK, "damaged.sqlite3")
        with open(store, "w") as f:
            f.write("not a database\n" * 100)
        for name in os.listdir(WORK):
            if name.startswith("damaged.sqlite3.damaged-"):
                os.remove(os.path.join(WORK, name))
        m = Modem()
        self.addCleanup(m.stop)
        serve = subprocess.Popen([BRIXCTL, "--history", store, "serve", "--metrics", "9341"],
                                 cwd=WORK, stderr=subprocess.PIPE, text=True)
        self.addCleanup(serve.kill)
        deadline = time.time() + 10
        body = ""
        while time.time() < deadline and "brix_up 1" not in body:
            time.sleep(0.3)
            try:
                body = urllib.request.urlopen("http://127.0.0.1:9341/metrics", timeout=2).read().decode()
            except OSError:
                pass
        self.assertIn("brix_up 1", body)
        serve.send_signal(signal.SIGTERM)
        self.assertEqual(serve.wait(5), 0)
        err = serve.stderr.read()
        self.assertEqual(err.count("set aside as"), 1, err)
        aside = [n for n in os.listdir(WORK) if n.startswith("damaged.sqlite3.damaged-")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(WORK, aside[0])) as f:
            self.assertTrue(f.read().startswith("not a database"))
        self.assertEqual(run("--history", store, "history").returncode, 0)

    def test_a_report_is_refused_a_form_it_has_not_and_written_over_as_the_file_was(self):
        store = fresh_store("report.sqlite3")
        m = Modem()
        self.addCleanup(m.stop)
        record_for(4, "--history", store)
        # Refused as a mistake of the command line, before the store is read.
        p = run("--history", store, "report", "-o", "a.txt")
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("a.txt: the report is written as .pdf, .html or .png", p.stderr)
        p = run("--history", store, "report", "-o", "no/such/folder/r.pdf")
        self.assertEqual(p.returncode, 1)
        self.assertIn("no/such/folder/r.pdf: No such file or directory", p.stderr)
        # Written again through a link, the file it names keeps its mode; the link stays.
        folder = os.path.join(WORK, "reports")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        target, link = os.path.join(folder, "r.pdf"), os.path.join(folder, "latest.pdf")
        os.symlink("r.pdf", link)
        for mode in (0o600, None):
            p = run("--history", store, "report", "-o", link)
            self.assertEqual(p.returncode, 0, p.stderr)
            if mode:
                os.chmod(target, mode)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
        self.assertEqual(sorted(os.listdir(folder)), ["latest.pdf", "r.pdf"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    install()
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
