"""The soak run's own judgement: deliveries, trends and the phases' checks (no
process started), and the preload its failing-reads phase uses."""
import argparse
import collections
import contextlib
import itertools
import json
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402


def posts(*tags_counts):
    return {f"{tag}:{n}": (0, 0, n, 0.0) for tag, count in tags_counts for n in range(1, count + 1)}


class Deliveries(unittest.TestCase):
    def test_cases(self):
        posted = posts(("P0.1", 3), ("P1.1", 2))
        every = list(posted)
        cases = [
            # what arrived, what it must have -> (missing, twice, reordered, unknown)
            ("all, posters interleaved", ["P0.1:1", "P1.1:1", "P0.1:2", "P1.1:2", "P0.1:3"], every, (0, 0, 0, 0)),
            ("one lost", ["P0.1:1", "P0.1:3", "P1.1:1", "P1.1:2"], every, (1, 0, 0, 0)),
            ("one twice", ["P0.1:1", "P0.1:2", "P0.1:2", "P0.1:3", "P1.1:1", "P1.1:2"], every, (0, 1, 1, 0)),
            ("two overtaken", ["P0.1:3", "P0.1:1", "P0.1:2", "P1.1:1", "P1.1:2"], every, (0, 0, 2, 0)),
            ("from nobody", ["P0.1:1", "P0.1:2", "P0.1:3", "P1.1:1", "P1.1:2", "P9.1:1"], every, (0, 0, 0, 1)),
            # A later poster process overtaking an earlier one is no reordering.
            ("processes in any order", ["P1.1:1", "P1.1:2", "P0.1:1", "P0.1:2", "P0.1:3"], every, (0, 0, 0, 0)),
            ("only what it must have", ["P1.1:1", "P1.1:2"], ["P1.1:1", "P1.1:2"], (0, 0, 0, 0)),
        ]
        for name, senders, must, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.check_deliveries(senders, posted, must), want)

    def test_a_stopped_observer_gets_what_is_posted_once_it_reads_again(self):
        # Batches of 100 (poster start, end): the observer was stopped at 30 s
        # and continued at 60 s. What a poster posted from a grace after the
        # continue on must arrive; what was posted while it was stopped, or
        # just after, may be let go. A server that never delivers to it again
        # is a fault, one that lets go only the early ones is not.
        batches = {1: (0, 10), 2: (25, 35), 3: (62, 72), 4: (80, 90), 5: (95, 105)}
        cases = [
            # batches it got, stops, faults
            ("got all", [1, 2, 3, 4, 5], [[30, 60]], 0),
            ("lost those of the stop and just after", [1, 4, 5], [[30, 60]], 0),
            ("never again after the stop", [1], [[30, 60]], 1),
            ("stopped again at 100: the batch cut by it may go", [1, 4], [[30, 60], [100, None]], 0),
            ("never stopped: all", [1, 2, 3, 4], [], 1),
        ]
        for name, got, stops, faults in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as logs:
                s = soak.Soak.__new__(soak.Soak)
                s.a, s.faults, s.logs = argparse.Namespace(batch=100), [], logs
                s.batches = []
                for b, (start, end) in batches.items():
                    p = argparse.Namespace(returncode=0, ended_at=end)
                    s.batches.append((0, b, f"P0.{b}", start, p))
                o = soak.Observer("soak:stopped", "stopped", None)
                o.stops, o.file = [list(x) for x in stops], os.path.join(logs, "stopped.txt")
                with open(o.file, "w") as f:
                    f.writelines(f"SOAK|P0.{b}:{n}\n" for b in got for n in range(1, 101))
                s.wind_down_observers([o], quiet=0)
                self.assertEqual(len(s.faults), faults, s.faults)

    def test_slow_readers(self):
        # A slow reader the server told was behind may lose some of its
        # oldest, never its latest; one not told may lose none; neither may
        # get one twice or out of order.
        posted = posts(("S1", 5))
        must = list(posted)
        said = ('Fendral:961 WARNING 100: Observer "soak:slow" on host "vm" has been at its bound for longer '
                'than the hold: its oldest notifications are let go while it is.\n')
        self.assertEqual(soak.told_behind(said), {"soak:slow"})
        self.assertEqual(soak.told_behind("Observer \"soak:slow\" on host \"vm\" cannot be reached"), set())
        cases = [
            # what arrived, told behind -> how many findings
            ("all, not told", ["S1:1", "S1:2", "S1:3", "S1:4", "S1:5"], set(), 0),
            ("some lost, not told", ["S1:1", "S1:4", "S1:5"], set(), 1),
            ("some lost, told", ["S1:1", "S1:4", "S1:5"], {"o"}, 0),
            ("the latest lost, told", ["S1:1", "S1:2", "S1:3"], {"o"}, 1),
            ("out of order, told", ["S1:1", "S1:4", "S1:3", "S1:5"], {"o"}, 1),
        ]
        o = collections.namedtuple("O", "name file")("o", None)
        for name, senders, behind, want in cases:
            with self.subTest(name):
                judged = []
                missing, twice, reordered, unknown = soak.check_deliveries(senders, posted, must)
                if missing:
                    judged.append(f"observer o: {missing} of {len(must)} notifications did not arrive")
                if reordered:
                    judged.append(f"observer o: {reordered} of {len(must)} notifications arrived out of post order")
                got = soak.slow_reader_findings([o], {"o": must}, judged, behind, {"o": senders})
                self.assertEqual(len(got), want, got)


def every3(values):
    """Samples as the soak takes them: one every 3 seconds."""
    return [(3.0 * i, v) for i, v in enumerate(values)]


def leak(per_minute, base, minutes=10, noise=(0, 1, -1, 2, 0, -2, 1, -1)):
    """A figure that grows by `per_minute` on a noisy base, sampled every 3 s."""
    n = int(minutes * 20)
    return [base + int(per_minute * i / 20) + noise[i % len(noise)] for i in range(n)]


# Threads of the SAL server that the soak killed after 46 s: its pools grew
# to their caps under load, then stayed.
POOLS_WARMING = [21, 25, 25, 26, 27, 28, 28, 28, 29, 29, 33, 33, 33, 33, 33, 33]
# Threads of the long-lived SAL server of the same run (222 s): two late steps.
POOLS_IN_STEPS = [25, 27, 28, 28, 28, 28, 29, 29] + [36] * 43 + [40] * 23


class Trends(unittest.TestCase):
    def test_cases(self):
        noise = [10, 12, 9, 11, 10, 13, 9, 12, 10, 11, 12, 10]
        cases = [
            # samples every 3 s, floor -> verdict
            ("flat with noise", noise * 4, 4, "steady"),
            ("warm-up then flat", [1, 5, 20, 30] + [30, 31, 30, 29, 31, 30, 30, 31] * 5, 4, "steady"),
            ("pools grown to their caps, then flat", POOLS_WARMING + [33] * 20, 4, "steady"),
            ("pools grown in late steps", POOLS_IN_STEPS, 4, "steady"),
            ("steady growth", list(range(10, 70, 2)) + list(range(70, 90, 2)), 4, "keeps growing"),
            ("growth within noise", [10, 11, 10, 12, 11, 12, 13, 12, 13, 14, 13, 14] * 2 + [13, 14] * 6, 4, "steady"),
            ("load that came and went", [10, 10, 30, 30, 30, 30, 30, 30] + [10] * 30, 4, "steady"),
            ("climb in the last part only", [10] * 34 + list(range(12, 24, 2)), 4, "steady"),
            ("climb through the whole second half", [10] * 30 + list(range(11, 41)), 4, "keeps growing"),
            ("short life, warming up", POOLS_WARMING, 4, "too short to judge"),
            ("short life, a real climb", list(range(10, 70, 2)), 4, "too short to judge"),
            # The run is 10 minutes: leaks of a few a minute must not pass.
            ("descriptors leaking 3 a minute", leak(3, 13), 8, "keeps growing"),
            ("threads leaking 2 a minute", leak(2, 30), 4, "keeps growing"),
            ("descriptors flat with noise for 10 minutes", leak(0, 13), 8, "steady"),
        ]
        for name, values, floor, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.trend(every3(values), floor), want)

    def test_memory_must_also_grow_by_a_share(self):
        grows_a_little = [100000 + 300 * i for i in range(40)]  # +12 MB on 100 MB
        self.assertEqual(soak.trend(every3(grows_a_little), 1000, 0.2), "steady")
        self.assertEqual(soak.trend(every3(grows_a_little), 1000, 0), "keeps growing")
        # 3 MiB a minute over 10 minutes on a 38 MiB server, as the soak judges memory.
        leaking = leak(3 * 1024, 38 * 1024, noise=(0, 300, -200, 500))
        self.assertEqual(soak.trend(every3(leaking), 8192, 0.2), "keeps growing")

    def test_shortest_life_and_fewest_samples(self):
        long_climb = list(range(10, 100, 2))  # 45 samples over 132 s
        self.assertEqual(soak.trend(every3(long_climb), 4, shortest=133), "too short to judge")
        self.assertEqual(soak.trend(every3(long_climb), 4, shortest=132), "keeps growing")
        sparse = [(10.0 * i, 10 + 5 * i) for i in range(soak.FEWEST_SAMPLES - 1)]  # 180 s, too few samples
        self.assertEqual(soak.trend(sparse, 4), "too short to judge")


class Phases(unittest.TestCase):
    def test_choice_and_budget(self):
        self.assertEqual(soak.parse_phases("none"), [])
        self.assertEqual(soak.parse_phases("salstop, fulldisc"), ["salstop", "fulldisc"])
        with self.assertRaises(ValueError):
            soak.parse_phases("salstop,nosuch")
        # The run of record is 600 s: the phases fit inside it and leave the
        # mixed run enough to judge a server's trend; so does a short run.
        import argparse
        a = argparse.Namespace(phase_list=list(soak.PHASES), sal_stop=40.0, slow_posts=600, bridge_stop=65.0)
        self.assertGreaterEqual(soak.mixed_seconds(600, soak.phase_budget(a)), 2 * soak.SHORTEST_LIFE)
        self.assertEqual(soak.mixed_seconds(180, soak.phase_budget(a)), 3 * soak.SHORTEST_LIFE)

    def test_deaths_by_signal(self):
        # A server ending by itself under failing reads refuses with a status;
        # one dying by a signal crashed, however often it was started.
        self.assertEqual(soak.deaths_by_signal([0, 3, None, -15, -9]), {})
        self.assertEqual(soak.deaths_by_signal([-11, 0, -11, -6, -15]), {"SIGSEGV": 2, "SIGABRT": 1})
        # One Python's enum does not name (a real-time signal) is named all the same.
        self.assertEqual(soak.deaths_by_signal([-40, -33]), {"signal 40": 1, "signal 33": 1})

    def test_a_launch_that_ended_by_itself(self):
        # A launcher that died by a signal crashed, whether the soak ran it
        # bare or in a namespace of its own behind a shell (128 + the signal).
        for status, wrapped, want in ((-11, False, "SIGSEGV"), (139, True, "SIGSEGV"), (134, True, "SIGABRT"),
                                      (0, True, None), (2, False, None), (137, True, None), (-9, False, None)):
            with self.subTest(status=status, wrapped=wrapped):
                self.assertEqual(soak.launch_crash(status, wrapped), want)

    def test_a_round_killed_or_ended(self):
        # A kill counts only where the launcher was still at work; one whose
        # status the wrap wrote had ended, and is judged by that status, but
        # the kill cut the wait for its viewer (ended with the namespace).
        cases = [
            # the wrap wrote, the soak's kill landed, the round's status, wrapped -> killed, crash, cut
            ("139\n", True, -9, True, False, "SIGSEGV", True),
            ("134\n", False, 134, True, False, "SIGABRT", False),
            ("0\n", True, -9, True, False, None, True),
            ("0\n", False, 0, True, False, None, False),
            ("3\n", True, -9, True, False, None, True),
            (None, True, -9, True, True, None, False),
            ("", True, -9, True, True, None, False),  # the kill cut the write
            (None, False, 139, True, False, "SIGSEGV", False),
            (None, False, -11, False, False, "SIGSEGV", False),
            (None, True, -9, False, True, None, False),
            # A bare launcher that crashed just before the kill: the kill met
            # its zombie, and not the viewer, which is no child of the kill.
            (None, True, -11, False, False, "SIGSEGV", False),
            (None, True, 0, False, False, None, False),
        ]
        with tempfile.TemporaryDirectory() as top:
            status = os.path.join(top, "status")
            for said, killed, code, wrapped, *want in cases:
                with self.subTest(said=said, killed=killed, code=code, wrapped=wrapped):
                    if said is None:
                        if os.path.exists(status):
                            os.unlink(status)
                    else:
                        with open(status, "w") as f:
                            f.write(said)
                    self.assertEqual(soak.launch_outcome(killed, status, code, wrapped), tuple(want))

    def test_a_round_that_ended_by_itself(self):
        # A round neither killed nor crashed must have done its work, or been
        # refused because a program runs from the caches.
        cases = [
            # the wrap wrote, the round's status, wrapped, stderr -> a failure
            ("0\n", -9, True, "", False),
            (None, 0, False, "", False),
            (None, 2, False, "Skelto: the launch is refused: Pomvrey (process 9, /c/VIEWER/bin/Pomvrey) is running",
             False),
            ("3\n", -9, True, "Skelto: the viewer could not be started", True),
            (None, 1, False, "", True),
            (None, 2, False, "Skelto: the launch is refused: another launch of the viewer has held its caches for 30 s",
             True),
        ]
        with tempfile.TemporaryDirectory() as top:
            status = os.path.join(top, "status")
            for said, code, wrapped, stderr, failed in cases:
                with self.subTest(said=said, code=code, stderr=stderr):
                    if said is None:
                        if os.path.exists(status):
                            os.unlink(status)
                    else:
                        with open(status, "w") as f:
                            f.write(said)
                    why = soak.round_failure(soak.launch_status(status, code, wrapped), stderr)
                    self.assertEqual(why is not None, failed, why)

    def test_a_program_the_launcher_says_runs(self):
        # A refusal because a program runs is true only where one can run: in
        # the launch's own namespace never; bare, a process of that program,
        # or one of another user (whose place cannot be read, and which may
        # have ended since).
        with tempfile.TemporaryDirectory() as top:
            kalvorn = os.path.join(top, "Kalvorn")
            shutil.copy2(shutil.which("sleep"), kalvorn)
            server = subprocess.Popen([kalvorn, "30"])
            other = subprocess.Popen(["sleep", "30"])
            ended = subprocess.Popen(["true"])
            ended.wait()
            try:
                said = "Skelto: /DELETE is refused, no viewer cache was deleted: {} is running\n"
                cases = [
                    # what it says, wrapped, processes that ran at the start -> a failure
                    (f"Kalvorn (process {server.pid}, {kalvorn})", False, set(), False),
                    (f"Kalvorn.exe (process {server.pid}, {kalvorn})", False, set(), False),
                    (f"Kalvorn (process {server.pid}, {kalvorn})", True, set(), True),
                    (f"Kalvorn (process {other.pid}, {kalvorn})", False, set(), True),
                    (f"Skelto (process {other.pid}, /c/zek/bin/Skelto)", False, set(), True),
                    (f"Pomvrey (process {ended.pid}, /c/VIEWER/bin/Pomvrey)", False, set(), True),
                    (f"Pomvrey (process {ended.pid}, /c/VIEWER/bin/Pomvrey)", False, {ended.pid}, False),
                    (f"Pomvrey (process {ended.pid})", False, set(), False),
                    ("the viewer", False, set(), True),
                ]
                for claim, wrapped, seen, failed in cases:
                    with self.subTest(claim=claim, wrapped=wrapped, seen=seen):
                        why = soak.running_claim_failure(said.format(claim), wrapped, seen)
                        self.assertEqual(why is not None, failed, why)
                self.assertIsNone(soak.running_claim_failure("Skelto: deleted the viewer cache /c", True, set()))
                if os.geteuid() == 0:
                    # Another user's process shows the name its owner gave it.
                    theirs = subprocess.Popen(["sleep", "30"], user=65534)
                    try:
                        self.assertIsNone(soak.running_claim_failure(
                            said.format(f"Kalvorn (process {theirs.pid})"), False, set()))
                    finally:
                        theirs.kill()
                        theirs.wait()
            finally:
                for p in (server, other):
                    p.kill()
                    p.wait()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "the launch phase's namespace needs root")
    def test_a_wrapped_launcher_that_crashed(self):
        # The wrap waits for the viewer after its launcher: a crash just before
        # a kill that lands in that wait is still the launcher's crash, and a
        # launcher killed at its work is a kill.
        with tempfile.TemporaryDirectory() as top:
            status = os.path.join(top, "status")
            # what the launcher does, the seconds it is given before the kill -> killed, crash, cut
            for program, given, want in (("(exec sleep 30) & kill -SEGV $$", 30, (False, "SIGSEGV", True)),
                                         ("exec sleep 30", 0.5, (True, None, False))):
                with self.subTest(program=program):
                    if os.path.exists(status):
                        os.unlink(status)
                    p = subprocess.Popen(soak.launch_wrap(status) + ["sh", "-c", program],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        until = time.monotonic() + given
                        while soak.launch_said(status) is None and time.monotonic() < until:
                            time.sleep(0.01)
                        killed = soak.kill_launch(p, True)
                        p.wait(30)
                        self.assertEqual(soak.launch_outcome(killed, status, p.returncode, True), want)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "the launch phase's namespace needs root")
    def test_a_killed_launch_runs_no_more(self):
        # Once the killed launch's process has ended, nothing of it writes:
        # the caches are then judged as the kill left them.
        busy = "import sys\nf = open(sys.argv[1], 'a')\nwhile True:\n    f.write('x\\n')\n    f.flush()\n"
        with tempfile.TemporaryDirectory() as top:
            wrap = soak.launch_wrap(os.path.join(top, "status"))
            out = os.path.join(top, "lines")
            for _ in range(10):
                open(out, "w").close()
                p = subprocess.Popen(wrap + [sys.executable, "-c", busy, out], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                try:
                    while os.path.getsize(out) == 0:
                        time.sleep(0.001)
                    self.assertTrue(soak.kill_launch(p, True))
                    p.wait()
                    ended = os.path.getsize(out)
                    time.sleep(0.1)
                    self.assertEqual(os.path.getsize(out), ended)
                finally:
                    if p.poll() is None:  # this test's own namespace, by its first process
                        with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                            for pid in f.read().split():
                                os.kill(int(pid), signal.SIGKILL)
                        p.kill()
                        p.wait()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "the launch phase's namespace needs root")
    def test_the_wrap_waits_for_the_viewer(self):
        # After its launcher, the wrap waits while the viewer it started runs,
        # a viewer that writes its line more than a second late included, and
        # no longer than it is given: then the namespace ends with the viewer.
        with tempfile.TemporaryDirectory() as top:
            status, out = os.path.join(top, "status"), os.path.join(top, "lines")
            cases = [
                # the launcher, the seconds the wrap gives the viewer -> lines written, the launcher's status
                ("(sleep 1.5; echo line >> OUT) & exit 0", 10, 1, 0),
                ("(sleep 1.2; echo line >> OUT) & exit 3", 10, 1, 3),
                ("(sleep 30; echo line >> OUT) & exit 0", 0.5, 0, 0),
            ]
            for launcher, seconds, lines, said in cases:
                with self.subTest(launcher, seconds=seconds):
                    open(out, "w").close()
                    p = subprocess.Popen(soak.launch_wrap(status, seconds) +
                                         ["sh", "-c", launcher.replace("OUT", shlex.quote(out))],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        self.assertEqual(p.wait(20), said)
                    finally:
                        if p.poll() is None:
                            soak.kill_launch(p, True)
                            p.wait()
                    self.assertEqual(soak.launch_said(status), said)
                    with open(out) as f:
                        self.assertEqual(f.read().count("\n"), lines)

    def test_closing(self):
        # "No fault." only when everything asked for was judged: a phase
        # skipped or a trend too short to judge is said, not passed.
        self.assertEqual(soak.closing([], []), ["No fault."])
        closing = soak.closing([], ["phase failread: skipped: libZekFailReads.so is not built"])
        self.assertNotIn("No fault.", closing)
        self.assertIn("NOT JUDGED (1):", closing)
        self.assertEqual(soak.closing(["x"], ["y"])[0], "FAULTS (1):")

    def test_reference_against_the_disc(self):
        # A reference that lost images, was refused its open, has no patient,
        # or answers a study with another study's files or patient is no
        # reference, however steadily the product gives it. Every study here
        # has the same counts, as on the sample disc.
        def element(group, number, vr, text):
            value = text.encode() + (b"\0" if len(text) % 2 else b"")
            return struct.pack("<HH", group, number) + vr + struct.pack("<H", len(value)) + value

        def summary(body):  # as the viewer client prints a body it read
            total = 14695981039346656037
            for b in body:
                total = ((total ^ b) * 1099511628211) % (1 << 64)
            return f"{len(body)} bytes, sum {total:016x}"

        with tempfile.TemporaryDirectory() as data:
            files = [("IMG0001", "I1.dcm"), ("IMG0001", "I2.dcm"), ("IMG0002", "I1.dcm")]
            for sid in (1001, 1002):
                for sub, name in files + [("PRES", "default.xml"), ("BKM", "overview.bkm")]:
                    os.makedirs(os.path.join(data, str(sid), sub), exist_ok=True)
                    with open(os.path.join(data, str(sid), sub, name), "wb") as f:
                        if name.endswith(".dcm"):
                            f.write(bytes(128) + b"DICM" + element(8, 0x18, b"UI", f"1.2.{sid}.{sub}.{name}") +
                                    element(8, 0x20, b"DA", f"2023031{sid % 10}") +
                                    element(8, 0x50, b"SH", f"ACC{sid}") +
                                    element(8, 0x60, b"CS", "CT" if sid == 1001 else "MR") +
                                    element(0x10, 0x10, b"PN", f"Name{sid}^Pat") +
                                    element(0x10, 0x20, b"LO", str(sid - 500)) +
                                    element(0x10, 0x30, b"DA", "19510723" if sid == 1001 else "19600101") +
                                    element(0x10, 0x40, b"CS", "F" if sid == 1001 else "M"))
                        elif name.endswith(".bkm"):
                            f.write(f"the body of {sid}'s bookmark".encode())

            # What each study's images and bookmark file hold, as a right answer writes it.
            fields = {sid: {"examDate": f"2023-03-1{sid % 10}", "accession": f"ACC{sid}",
                            "modality": "CT" if sid == 1001 else "MR", "publicId": str(sid - 500),
                            "sex": "F" if sid == 1001 else "M",
                            "birthDate": "1951-07-23" if sid == 1001 else "1960-01-01",
                            "body": summary(f"the body of {sid}'s bookmark".encode())}
                      for sid in (1001, 1002)}
            patient_fields = ("publicId", "sex", "birthDate")

            def ref(series=2, images=3, status="for reading", last=None, opened_images=3, files_of=None,
                    uid_of=None, patient_of=None, bookmark_of=None, field_of=None):
                def value(i, field):
                    other = field_of[1] if field_of and field_of[0] == field else {}
                    return fields[other.get(i, i)][field]

                def study(i):
                    p = patient_of.get(i, i) if patient_of else i
                    row = {"id": i, "series": series, "images": images,
                           "patient": {"id": p - 500, "lastName": f"Name{p}" if last is None else last,
                                       "firstName": "Pat"}}
                    for field in ("examDate", "accession", "modality") + patient_fields:
                        (row["patient"] if field in patient_fields else row)[field] = value(i, field)
                    return row

                def opened(i):
                    own = (files_of or {}).get(i, i)
                    uid = (uid_of or {}).get(i, i)
                    return {"id": i, "openStatus": status,
                            "images": [{"file": os.path.join(data, str(own), sub, name),
                                        "sopUid": f"1.2.{uid}.{sub}.{name}"} for sub, name in files][:opened_images],
                            "presentations": [{"file": os.path.join(data, str(i), "PRES", "default.xml")}],
                            "bookmarks": [{"file": os.path.join(data, str((bookmark_of or {}).get(i, i)), "BKM",
                                                                "overview.bkm"), "body": value(i, "body")}]}
                return {"studies": [study(i) for i in (1001, 1002)], "openedStudies": [opened(i) for i in (1001, 1002)]}
            self.assertEqual(soak.disc_differences(ref(), data, 2), [])
            cases = [("no series", ref(series=0)), ("an image lost", ref(images=2)),
                     ("refused", ref(status="refused")), ("no patient name", ref(last="")),
                     ("opened with no images", ref(opened_images=0)), ("a study too few", ref()),
                     ("another study's images", ref(files_of={1002: 1001})),
                     ("another study's SOP instances", ref(uid_of={1002: 1001})),
                     ("another study's bookmark file", ref(bookmark_of={1002: 1001})),
                     ("another study's patient", ref(patient_of={1002: 1001}))] + [
                     # Each field a viewer shows, answered the same wrong way every time.
                     (f"another study's {field}", ref(field_of=(field, {1002: 1001})))
                     for field in ("examDate", "accession", "modality", "publicId", "sex", "birthDate", "body")]
            for name, r in cases:
                with self.subTest(name):
                    self.assertTrue(soak.disc_differences(r, data, 3 if name == "a study too few" else 2))

    def test_the_soak_folder_is_one_it_made(self):
        # Whatever folder it is given, the soak removes only one it made (or
        # one an earlier soak left); a slip never costs a folder of work. The
        # bin folder is missing, so each run stops after claiming the folder.
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak.py")
        mark = ".zek-soak"  # what the soak writes in a folder of its own
        cases = [
            # files already there, kept after the run
            ("someone's work", ["src/notes.txt"], ["src/notes.txt"], 2),
            ("an earlier soak's, marked", [mark, "logs/table.txt"], [mark], 2),
            ("an earlier soak's, before the mark", ["config/c", "home/h", "logs/l", "run/r", "site/s", "tmp/t", "disc/d"],
             [mark], 2),
            ("a folder with some of those names", ["logs/x", "run/y", "home/z", "src/w"], ["src/w"], 2),
            ("empty", [], [mark], 2),
        ]
        for name, before, after, code in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                folder = os.path.join(top, "soak")
                os.makedirs(folder)
                for f in before:
                    os.makedirs(os.path.dirname(os.path.join(folder, f)), exist_ok=True)
                    open(os.path.join(folder, f), "w").close()
                done = subprocess.run([sys.executable, "-B", here, "--seconds", "1", os.path.join(top, "no-bin"),
                                       folder], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, code, done.stderr)
                for f in after:
                    self.assertTrue(os.path.exists(os.path.join(folder, f)), f"{f}: {done.stderr}")
                if mark not in after:
                    self.assertIn("did not make", done.stderr)
                    self.assertNotIn(mark, os.listdir(folder))
                else:
                    self.assertFalse(os.path.exists(os.path.join(folder, before[-1] if before else "x")))

    def test_a_client_while_reads_fail(self):
        # What a client says it could not read is a failure; anything else
        # that differs, with exit 0, is a wrong answer given with success.
        ref = {"studies": [{"id": 1, "series": 2}, {"id": 2, "series": 2}],
               "openedStudies": [{"id": 1, "images": [1, 2], "bookmarks": [{"id": "{B1}", "body": "9 bytes, sum 1"}]},
                                 {"id": 2, "images": [3, 4], "bookmarks": [{"id": "{B2}", "body": "9 bytes, sum 2"}]}]}

        def answer(rows=None, opened=None, body=None):
            got = json.loads(json.dumps(ref))
            got["studies"] = rows or got["studies"]
            got["openedStudies"] = opened if opened is not None else got["openedStudies"]
            if body:
                got["openedStudies"][0]["bookmarks"][0]["body"] = body
            return got
        cases = [
            ("as the reference", 0, answer(), "read"),
            ("a body not read", 0, answer(body="not read: 0x8007001E: Failed"), "failed"),
            # A study it could not read is not opened either.
            ("a study not read", 0, answer(rows=[{"id": 1, "error": "0x80004005"}, {"id": 2, "series": 2}],
                                            opened=[json.loads(json.dumps(ref["openedStudies"][1]))]), "failed"),
            ("an exit 4", 4, None, "failed"),
            ("held past its time", None, None, "failed"),
            # A failure may end a client, never crash it.
            ("died by SIGSEGV", -11, None, "failed"),
            ("died by SIGABRT, its answer written", -6, answer(), "failed"),
            ("an image left out, with success", 0, answer(opened=[{"id": 1, "images": [1], "bookmarks": [
                {"id": "{B1}", "body": "9 bytes, sum 1"}]}, ref["openedStudies"][1]]), "wrong"),
            ("a count zeroed, with success", 0, answer(rows=[{"id": 1, "series": 0}, {"id": 2, "series": 2}]), "wrong"),
            ("another body, with success", 0, answer(body="9 bytes, sum 2"), "wrong"),
        ]
        for name, code, got, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as logs:
                s = soak.Soak.__new__(soak.Soak)
                s.ref = ref
                c = soak.ClientRun(argparse.Namespace(returncode=code), "during", os.path.join(logs, "c"), 0)
                c.hung = code is None
                with open(c.name + ".json", "w") as f:
                    f.write(json.dumps(got) if got else "")
                with open(c.name + ".err", "w") as f:
                    f.write("ZekViewerClient: Study 1 could not be read\n")
                findings = []
                self.assertEqual(s.judge_during(c, findings), want)
                # A wrong answer, a hang or a crash is a finding; a failure is not.
                self.assertEqual(bool(findings), want == "wrong" or code is None or code < 0, findings)

    def test_a_client_that_crashed_is_never_excused(self):
        # What the soak did to a client of the mixed run (killed or stopped
        # it, or killed its server) excuses a failure, never a crash.
        # Nor a hang: a call may fail when its server is killed, never hold.
        cases = [
            # name, exit status (None: still running), what the soak did, the verdict
            ("killed by the soak", -9, ["killed"], "excused"),
            ("failed, its server killed", 3, ["server killed"], "excused"),
            ("died by SIGSEGV, its server killed", -11, ["server killed"], "FAULT"),
            ("died by SIGABRT, stopped and let go on", -6, ["stopped"], "FAULT"),
            ("died by SIGSEGV, left alone", -11, [], "FAULT"),
            ("no end in its time, its server killed", None, ["server killed"], "FAULT"),
            ("no end in its time, stopped and let go on", None, ["stopped"], "FAULT"),
        ]
        for name, code, disturbed, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                a = argparse.Namespace(bin=top, folder=top, seed=1, total_seconds=1, seconds=1, studies=1,
                                       client_timeout=150.0, trend_span=soak.SHORTEST_LIFE)
                s = soak.Soak(a)
                os.makedirs(os.path.join(s.logs, "clients"))
                s.ref = {}
                s.runs, s.server_kills, s.servers_seen, s.servers_ended = [], [], set(), set()
                s.samples, s.batches, s.posted, s.observer_rows = {}, [], {}, []
                p = argparse.Namespace(pid=1, returncode=code, poll=lambda: code)
                c = soak.ClientRun(p, "victim", os.path.join(s.logs, "clients", "c"), soak.now())
                c.disturbed = list(disturbed)
                with open(c.name + ".err", "w") as f:
                    f.write("ZekViewerClient: Opening study 1001 failed with 0x80010108: the server has gone\n")
                if code is None:
                    # Past its time, and past the seconds it was held stopped.
                    c.started, c.stop_for = soak.now() - a.client_timeout - 13, 12
                    s.end = lambda p, grace: None
                self.assertTrue(s.finish_client(argparse.Namespace(proc=c)))
                text = s.report()
                self.assertEqual(bool(s.faults), want == "FAULT", text)
                if code is None and "stopped" in disturbed:
                    # Within its time and the seconds it was stopped: not yet hung.
                    c2 = soak.ClientRun(p, "victim", c.name, soak.now() - a.client_timeout - 5)
                    c2.disturbed, c2.stop_for = ["stopped"], 12
                    self.assertFalse(s.finish_client(argparse.Namespace(proc=c2)))

    def test_a_stopped_notification_server(self):
        # A post is one-way: the poster's exit 0 says it was sent, not that it
        # arrived; what it said it posted must reach the observer.
        cases = [
            # name, held poster's exit, the later poster's exit, the observer got, findings
            ("told and delivered after", 2, 0, ["NS0:1", "NS2:1"], 0),
            ("both delivered", 0, 0, ["NS0:1", "NS1:1", "NS2:1"], 0),
            ("the later post lost", 2, 0, ["NS0:1"], 1),
            ("the held post said done and lost", 0, 0, ["NS0:1", "NS2:1"], 1),
            ("the later poster failed", 2, 2, ["NS0:1"], 1),
            ("the held poster crashed", -11, 0, ["NS0:1", "NS2:1"], 1),
            ("the held poster aborted", -6, 0, ["NS0:1", "NS2:1"], 1),
            ("the held poster ended by the soak", -15, 0, ["NS0:1", "NS2:1"], 0),
        ]
        for name, stuck, after, got, findings in cases:
            with self.subTest(name):
                self.assertEqual(len(soak.stopped_server_findings(stuck, after, "", got)), findings)

    def test_posted_senders(self):
        cases = [
            # count, exit, stderr -> senders
            ("all posted", 3, 0, "", ["P:1", "P:2", "P:3"]),
            ("third failed", 5, 2, "ZekNotifyPeer: post P:3 of 5 failed: X: y", ["P:1", "P:2"]),
            ("failed without saying which", 5, 2, "cannot reach", []),
        ]
        for name, count, code, err, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.posted_senders("P", count, code, err), want)

    def test_activation_during_the_stop(self):
        cases = [
            # exit, why -> excused
            ("read the reference", 0, None, True),
            ("refused in time", 3, "exit 3: Activating VyKSal.VyKSalServer as a local server failed with 0x80080005",
             True),
            ("the answer differs", 0, "answer differs: $.studies: 2 items instead of 3", False),
            ("a study failed", 4, "exit 4: Study 3 could not be read", False),
            ("killed by a signal", -7, "exit -7: (nothing on stderr)", False),
            ("hung", None, "no end within its time (ended by the soak)", False),
        ]
        for name, code, why, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.activation_excused(code, why), want)

    def test_lateness(self):
        self.assertIsNone(soak.lateness_fault([0.1, 2.0, 6.0], 6.0))
        self.assertIsNone(soak.lateness_fault([], 6.0))
        text = soak.lateness_fault([0.1, 9.5, 37.6], 6.0)
        self.assertIn("37.6 s", text)
        self.assertIn("2 of 3", text)

    def test_emptied_files(self):
        before = {"registry/classes": 120, "registry/progids": 8, "site/notifydata.txt": 300, "site/new": 0}
        cases = [
            ("all kept", {"registry/classes": 40, "registry/progids": 8, "site/notifydata.txt": 300}, []),
            ("one emptied", {"registry/classes": 120, "registry/progids": 8, "site/notifydata.txt": 0},
             ["site/notifydata.txt"]),
            ("one gone", {"registry/classes": 120, "site/notifydata.txt": 300}, ["registry/progids"]),
        ]
        for name, after, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.emptied_files(before, after), want)


    def test_traces_resumed(self):
        cases = [
            # lines while full, after the room came back -> resumed
            ("a log only after", None, 3, True),
            ("the log grew", 5, 9, True),
            ("still no log", None, None, False),
            ("the log kept its lines", 5, 5, False),
            ("an empty log", None, 0, False),
        ]
        for name, full, freed, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.traces_resumed(full, freed) is None, want)

    def test_sal_log_lines(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            self.assertIsNone(soak.sal_log_lines(os.path.join(d, "none")))
            for name, text in (("Kalvornroot.log.lock", ""), ("Kalvornroot.bk1", "a\r\nb\r\n"),
                               ("ZekNotifyServer.log", "c\r\n")):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            self.assertIsNone(soak.sal_log_lines(d))
            with open(os.path.join(d, "Kalvornroot.log"), "w") as f:
                f.write("*** Open Trace File\r\nline\r\n")
            self.assertEqual(soak.sal_log_lines(d), 2)
            self.assertEqual(soak.sal_log_bytes(d), len("*** Open Trace File\r\nline\r\n"))

    def test_tracegone_drives_enough_clients(self):
        # After the removal the writer notices only once it has written its
        # check's worth of lines: a small disc, whose clients write few,
        # takes more clients than a large one, never fewer than eight.
        check = soak.TRACE_CHECK_BYTES
        for logged, least in ((check, 8), (check // 8, 2 * 8 + 1), (1500, 2 * check // 1500), (0, 2 * check)):
            with self.subTest(logged=logged):
                n = soak.tracegone_clients(logged)
                self.assertGreaterEqual(n, least)
                self.assertGreaterEqual(n * max(logged, 1), 2 * check)


def bare_soak(top, **more):
    """A Soak whose phases run in `top` against what a test puts in its bin
    folder and its methods, with no sample disc nor servers of the product."""
    os.makedirs(os.path.join(top, "bin"), exist_ok=True)
    a = argparse.Namespace(bin=os.path.join(top, "bin"), folder=top, seed=1, total_seconds=1, seconds=1, studies=1,
                           client_timeout=20.0, trend_span=soak.SHORTEST_LIFE, **more)
    s = soak.Soak(a)
    s.runtime = os.path.join(top, "run")
    os.makedirs(os.path.join(s.runtime, "zek"), exist_ok=True)
    os.makedirs(os.path.join(s.logs, "clients"), exist_ok=True)
    os.makedirs(os.path.join(s.logs, "observers"), exist_ok=True)
    s.env = dict(os.environ, XDG_CACHE_HOME=os.path.join(top, "cache"))
    s.disc, s.client_count = top, 0
    s.ref = {"studies": [{"id": 1001}, {"id": 1002}, {"id": 1003}], "openedStudies": []}
    return s


def program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o700)


class Ran:
    """A client process that has ended with `status`."""

    def __init__(self, status):
        self.pid, self.returncode = 1, status

    def poll(self):
        return self.returncode


def launches_bare():
    """The launch phase run bare, as an ordinary user runs it, whoever runs the
    tests: as root each launch otherwise runs in a namespace of its own."""
    which = shutil.which
    return unittest.mock.patch.object(soak.shutil, "which",
                                      lambda name, *a, **k: None if name == "unshare" else which(name, *a, **k))


# Each road the launch phase takes here: bare always, and wrapped as root.
LAUNCH_ROADS = [("bare", launches_bare)] + (
    [("wrapped", contextlib.nullcontext)] if os.geteuid() == 0 and shutil.which("unshare") else [])


# A sound stand-in of the disc's launcher: copies the medium's viewer into the
# user's cache through a staging folder, starts it from there; /DELETE
# removes the cache (ON_DELETE). ROUND is what it does first in a launch after its first
# two given no all-users folder (PUBLIC), LAST in one given it (as the whole
# launch after the last kill is); a launch takes a third of a second, so that
# the soak's kills (half a launch at the soonest) come after one that ends at
# once.
LAUNCHER = r'''#!/bin/sh
here=$(dirname "$0"); medium=$(dirname "$(dirname "$here")")
n=$(( $(cat "$here/count" 2>/dev/null || echo 0) + 1 )); echo $n > "$here/count"
cache="$XDG_CACHE_HOME/WQS Disc 11"
if [ "$1" = /DELETE ]; then ON_DELETE; fi
if [ $n -gt 2 ] && [ -z "$PUBLIC" ]; then ROUND; fi
if [ $n -gt 2 ] && [ -n "$PUBLIC" ]; then LAST; fi
if [ ! -f "$cache/VIEWER/bin/Version.txt" ]; then
  stage="$XDG_CACHE_HOME/.WQS Disc 11-$$"; rm -rf "$stage"; mkdir -p "$stage"
  cp -r "$medium/VIEWER" "$medium/zek" "$stage/" && { [ ! -e "$cache" ] || mv "$cache" "$stage.old"; } &&
    mv "$stage" "$cache" && rm -rf "$stage.old"
fi
sleep 0.3
exec "$cache/VIEWER/bin/Pomvrey"
'''


def ticket_server(path, answer):
    """A stand-in SAL server on `path` for the ticket peers: it makes the
    class object and the authentication object, then answers each ticket
    asked for on a connection with `answer(n)`: an HRESULT, "hang", "reset"
    or "cut" (a reply frame too short)."""
    import socket
    import threading
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)

    def serve(c):
        with c:
            calls = 0
            while True:
                head = c.recv(4, socket.MSG_WAITALL)
                if len(head) < 4:
                    return
                frame = c.recv(struct.unpack("<I", head)[0], socket.MSG_WAITALL)
                call = struct.unpack_from("<I", frame, 1)[0]
                calls += 1
                if calls == 1:
                    body = struct.pack("<IBQ", 0, 1, 7)
                elif calls == 2:
                    body = struct.pack("<IBBQ", 0, 0, 1, 9)
                else:
                    said = answer(calls - 2)
                    if said == "hang":
                        threading.Event().wait(60)
                        return
                    if said == "reset":
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    if said == "cut":
                        c.sendall(struct.pack("<I", 3) + b"\x02\x00\x00")
                        continue
                    body = struct.pack("<I", said)
                reply = struct.pack("<BIQ", 2, call, 0) + body
                c.sendall(struct.pack("<I", len(reply)) + reply)

    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener


class StandIns(unittest.TestCase):
    """The phases against stand-ins that crash, hang or answer wrong, and
    against sound ones: a lens that passes the first or fails the second is
    no lens. Each phase ends with a verdict; the soak itself never stops."""

    def run_phase(self, s, name):
        s.a.phase_list = [name]
        s.run_phases()
        self.assertEqual(len(s.phase_rows), 1)
        return s.phase_rows[0][2], s.phase_rows[0][3]

    def test_servers_kept_for_the_whole_run(self):
        # The notification server and the bridge run from the soak's start to
        # its end: any end before is judged (by the phase it ended in), once,
        # and the ended one is not reaped, so its id stays its own.
        cases = [
            # what the stand-in notification server does -> verdict, words
            ("runs", "import time\ntime.sleep(60)\n", "ok", None),
            ("crashes", "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n", "FAULT", "died by SIGSEGV"),
            ("ends by itself", "raise SystemExit(2)\n", "FAULT", "exit 2"),
        ]
        for name, code, verdict, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top)
                s.notify = s.spawn("ZekNotifyServer", [sys.executable, "-c", code])
                s.bridge = s.spawn("ZekIpcBridge", [sys.executable, "-c", "import time\ntime.sleep(60)\n"])
                try:
                    deadline = time.monotonic() + 20
                    while verdict == "FAULT" and soak.state_of(s.notify.pid) != "Z":
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                    s.phase_noop = lambda findings: "nothing done"
                    got, _ = self.run_phase(s, "noop")
                    self.assertEqual(got, verdict, s.faults)
                    if words:
                        self.assertIn(words, s.faults[0])
                        self.assertEqual(soak.state_of(s.notify.pid), "Z")
                        self.assertEqual(s.ended_servers(), [])  # once
                finally:
                    s.cleanup()

    def test_observers_ended_after_a_phase(self):
        # An observer that died by a crash meanwhile is a finding; one the
        # soak ends is not.
        with tempfile.TemporaryDirectory() as top:
            s = bare_soak(top)
            plan = []
            for name, code in (("soak:crashed", "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n"),
                               ("soak:reading", "import time\ntime.sleep(60)\n")):
                o = soak.Observer(name, "steady", None)
                o.proc = s.spawn(f"observer {name}", [sys.executable, "-c", code])
                plan.append(o)
            plan[0].proc.wait(20)
            findings = []
            s.end_observers(plan, findings)
            self.assertEqual(findings, ["observer soak:crashed died by SIGSEGV"])
            self.assertEqual(plan[1].proc.returncode, -signal.SIGTERM)

    def test_observers_of_the_mixed_run_that_crashed(self):
        # The mixed run's observers are judged by how they ended too: at its
        # wind-down, and the one the soak kills and starts again, before its
        # kill.
        crash = "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n"
        reads = "import time\ntime.sleep(60)\n"
        cases = [
            # the observer's kind, what it does -> faults
            ("steady", crash, ["the mixed run: observer soak:o died by SIGSEGV"]),
            ("steady", reads, []),
            ("returning", crash, ["the mixed run: observer soak:o died by SIGSEGV"]),
            ("returning", reads, []),
        ]
        for kind, code, faults in cases:
            with self.subTest(kind=kind, code=code), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top)
                s.batches = []
                o = soak.Observer("soak:o", kind, None)
                o.file = os.path.join(top, "o.txt")
                open(o.file, "w").close()
                o.proc = s.spawn("observer soak:o", [sys.executable, "-c", code])
                try:
                    deadline = time.monotonic() + 20
                    while code == crash and soak.state_of(o.proc.pid) != "Z":
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.01)
                    if kind == "returning":
                        s.a.seconds, s.started = 100, soak.now()
                        s.drive_observers([o], soak.now(), False)
                        self.assertIsNone(o.proc)
                    else:
                        s.wind_down_observers([o], quiet=0)
                    self.assertEqual(s.faults, faults)
                finally:
                    s.cleanup()

    def test_a_holder_that_ended_before_the_peers(self):
        # budget and tickets need a session held on one server: a holder that
        # crashed is a finding; a sound holder beside a second server judged
        # nothing (skipped), never "ok".
        cases = [
            # phase, the holders' status, servers -> verdict
            ("budget", -11, [4242], "FAULT"),
            ("tickets", -11, [4242], "FAULT"),
            ("budget", None, [4242, 4243], "not judged"),
            ("tickets", None, [4242, 4243], "not judged"),
        ]
        for phase, status, servers, verdict in cases:
            with self.subTest(phase=phase, status=status), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top)

                def single_client(tag, study, extra=()):
                    c = soak.ClientRun(Ran(status), tag, os.path.join(top, tag), soak.now())
                    with open(c.name + ".err", "w") as f:
                        f.write("ZekViewerClient: holding the session\n")
                    c.study = study
                    return c
                s.single_client = single_client
                s.server_pids = lambda: servers
                s.timed_clients = lambda runs, seconds: None
                if status is None:
                    s.judge_single = lambda c: None
                got, _ = self.run_phase(s, phase)
                self.assertEqual(got, verdict, s.faults)

    def test_tickets_against_a_stand_in_server(self):
        retry = soak.RPC_E_SERVERCALL_RETRYLATER
        cases = [
            # the stand-in's answer to the n-th ticket of a connection -> verdict, words
            ("sound: three each, then try again", lambda n: 0 if n <= 3 else retry, "ok", None),
            ("hangs", lambda n: "hang", "FAULT", "did not answer a ticket peer"),
            ("resets the connection", lambda n: "reset", "FAULT", "ticket peer"),
            ("answers cut short", lambda n: "cut", "FAULT", "cut short"),
        ]
        with unittest.mock.patch.object(soak, "TICKET_PEER_SECONDS", 2, create=True):
            for name, answer, verdict, words in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as top:
                    s = bare_soak(top)
                    listener = ticket_server(os.path.join(s.runtime, "zek", "4242.sock"), answer)
                    try:
                        s.server_pids = lambda: [4242]
                        s.single_client = lambda tag, study, extra=(): soak.ClientRun(
                            Ran(None), tag, os.path.join(top, "holder"), soak.now())
                        with open(os.path.join(top, "holder.err"), "w") as f:
                            f.write("ZekViewerClient: holding the session\n")
                        s.timed_clients = lambda runs, seconds: None
                        s.judge_single = lambda c: None
                        got, _ = self.run_phase(s, "tickets")
                        self.assertEqual(got, verdict, s.faults)
                        if words:
                            self.assertIn(words, " ".join(s.faults))
                    finally:
                        listener.close()

    def test_a_reader_whose_answer_is_cut(self):
        # The bookmarks phase's reader of every body exits 0 with an answer
        # that is not JSON, or JSON of another shape: a finding of the phase.
        cases = [
            # what the reader prints -> words
            ('{"studies": [{"id": 1001, "ser', "reading every body afterwards: answer is not JSON"),
            ('{"server": null, "studies": []}', "study"),
            ('{"server": [1], "studies": []}', "study"),
            ('{"studies": [], "openedStudies": [7, {"id": 1001, "bookmarks": [3]}]}', "study"),
        ]
        for answer, words in cases:
            client = (
                "#!/usr/bin/env python3\nimport json, sys\nargs = sys.argv[1:]\n"
                "if '--add-bookmark' in args or '--read-bookmark' in args:\n"
                "    sys.stderr.write('ZekViewerClient: holding the session after the bookmark\\n')\n"
                "    print(json.dumps({'studies': [], 'opened': {}}))\n"
                "else:\n"
                f"    sys.stdout.write({answer!r})\n")
            with self.subTest(answer), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top, bookmark_hold=1, bookmark_bytes=10)
                program(os.path.join(top, "bin", "ZekViewerClient"), client)
                got, _ = self.run_phase(s, "bookmarks")
                self.assertEqual(got, "FAULT")
                self.assertIn(words, " ".join(s.faults))

    def test_judges_of_an_answer_of_another_shape(self):
        # What the mixed run and the phases judge a client's answer with:
        # JSON of another shape is an answer that differs, never an error.
        for answer in ('{"server": null}', '{"server": "x"}', '{"server": {"processId": [1]}, "studies": []}',
                       '[]', '{"studies": [{"id": 1001}, {"id": 1002}, {"id": 1003}], "opened": {"bookmarks": [3]}}'):
            with self.subTest(answer), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top)
                c = soak.ClientRun(Ran(0), "x", os.path.join(top, "c"), 0)
                c.study = 1001
                with open(c.name + ".json", "w") as f:
                    f.write(answer)
                self.assertIn("answer differs", s.judge_client(c))
                self.assertIn("answer differs", s.judge_single(c))

    def test_a_disc_of_one_study(self):
        # Where a phase's clients need studies of their own (what one adds is
        # no part of the other's answer), one study judges nothing.
        for phase in ("bookmarks", "bigbody"):
            with self.subTest(phase), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top, bookmark_hold=1, bookmark_bytes=10, body_stop=1, body_mib=1)
                s.ref = {"studies": [{"id": 1001}], "openedStudies": []}
                s.single_client = lambda *args, **kw: self.fail("a client started")
                self.assertEqual(self.run_phase(s, phase)[0], "not judged")

    def test_launch_against_stand_in_launchers(self):
        # Rounds of launches killed at random: a sound launcher passes; one
        # that fails to start the viewer in rounds that end by themselves,
        # says so and does not, is refused for a program that does not run,
        # or hangs (also in a delete let run to its end), is a finding.
        fails = 'echo "Skelto: the viewer could not be started" >&2; exit 3'
        # The stand-in's steps on the cache are renames, or one process it
        # execs, so none of them goes on once a round has killed it.
        deletes = 'exec rm -rf "$cache"'
        # With the seed of bare_soak, the first round a failure "in rounds"
        # shows in is the fourth; a loaded machine (or the wrap's wait for a
        # viewer) fits fewer rounds in the seconds, so the rows of a fault in
        # rounds get rounds until it shows (the phase stops at its first finding).
        refused = 'echo "Skelto: the launch is refused: {}" >&2; exit 2'
        cases = [
            # what the stand-in does in the rounds, in the last launch, given /DELETE -> verdict, words
            ("sound", ":", ":", deletes, "ok", "a whole delete"),
            ("fails to start the viewer in rounds", fails, ":", deletes, "FAULT", "ended with exit 3"),
            ("starts no viewer in rounds", "exit 0", ":", deletes, "FAULT", "started no viewer"),
            ("refused in rounds, naming no process", refused.format("the viewer is running"), ":", deletes,
             "FAULT", "named no process"),
            ("refused in rounds for itself", refused.format("Kalvorn (process $$, $0) is running"), ":", deletes,
             "FAULT", "is running, "),
            ("hangs", "exec sleep 60", "exec sleep 60", deletes, "FAULT", "did not end"),
            ("a delete that hangs", ":", ":", "exec sleep 60", "FAULT", "/DELETE let run to its end did not end"),
            ("a delete that leaves the cache", ":", ":", "exit 0", "FAULT", "left the cache"),
        ]
        with unittest.mock.patch.object(soak, "LAUNCH_LONGEST", 4, create=True):
            for (name, in_rounds, last, delete, verdict, words), (road, launches) in \
                    itertools.product(cases, LAUNCH_ROADS):
                with self.subTest(name, road=road), tempfile.TemporaryDirectory() as top:
                    s = bare_soak(top, launch_files=3, launch_file_kib=16, launch_seconds=4 if in_rounds == ":" else 30)
                    program(os.path.join(top, "bin", "Skelto"),
                            LAUNCHER.replace("ROUND", in_rounds).replace("LAST", last).replace("ON_DELETE", delete))
                    s.kill_servers = lambda: None
                    try:
                        with launches():
                            got, detail = self.run_phase(s, "launch")
                    finally:
                        s.cleanup()
                    self.assertEqual(got, verdict, (detail, s.faults))
                    self.assertIn(words, " ".join(s.faults) or detail)


    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "the launch phase's namespace needs root")
    def test_launch_whose_viewer_writes_after_its_launcher_ended(self):
        # As the disc's launcher does, the stand-in starts the viewer and ends
        # before the viewer has written its line: a line more than a second
        # late is the viewer's all the same; a kill decided just before the
        # launcher ended lands after it, ending the viewer with the namespace
        # (its line is then owed no more); a launcher that starts no viewer in
        # rounds that end by themselves is still found out.
        late = '(sleep {}; exec "$cache/VIEWER/bin/Pomvrey") & exit 0\n'
        kill = soak.kill_launch
        cases = [
            # how the viewer is started, what the stand-in does in the rounds, kills after its end -> verdict, words
            ("a viewer 1.5 s late", late.format(1.5), ":", False, "ok", "a whole delete"),
            ("kills after the launcher's end", late.format(0.5), ":", True, "ok", "a whole delete"),
            ("no viewer in rounds, kills after the end", late.format(0.5), "exit 0", True, "FAULT",
             "started no viewer"),
        ]
        for name, start, in_rounds, kills_late, verdict, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                s = bare_soak(top, launch_files=3, launch_file_kib=16, launch_seconds=4)
                program(os.path.join(top, "bin", "Skelto"),
                        LAUNCHER.replace("ROUND", in_rounds).replace("LAST", ":")
                        .replace("ON_DELETE", 'exec rm -rf "$cache"')
                        .replace('exec "$cache/VIEWER/bin/Pomvrey"\n', start))
                s.kill_servers = lambda: None
                status = os.path.join(s.logs, "launch.status")

                def kill_after_the_end(p, wrapped):
                    # The launcher's status written between the soak's look
                    # at it and its kill.
                    until = time.monotonic() + 10
                    while soak.launch_said(status) is None and p.poll() is None and time.monotonic() < until:
                        time.sleep(0.005)
                    return kill(p, wrapped)
                try:
                    with unittest.mock.patch.object(soak, "kill_launch", kill_after_the_end if kills_late else kill):
                        got, detail = self.run_phase(s, "launch")
                finally:
                    s.cleanup()
                self.assertEqual(got, verdict, (detail, s.faults))
                self.assertIn(words, " ".join(s.faults) or detail)

    def test_a_refusal_for_a_program_that_ran_when_the_round_began(self):
        # Run bare (as an ordinary user runs it, also as root), a launcher
        # refused in one round because the user's Kalvorn of another session
        # ran when the round began, and ended before the round was judged, is
        # sound.
        refused_once = ('if [ -f "$here/kpid" ]; then k=$(cat "$here/kpid"); rm -f "$here/kpid"; '
                        'echo "Skelto: the launch is refused: Kalvorn (process $k, $(readlink /proc/$k/exe)) '
                        'is running" >&2; kill $k; sleep 0.2; exit 2; fi')
        import threading
        with tempfile.TemporaryDirectory() as top:
            s = bare_soak(top, launch_files=3, launch_file_kib=16, launch_seconds=3)
            program(os.path.join(top, "bin", "Skelto"),
                    LAUNCHER.replace("ROUND", refused_once).replace("LAST", ":")
                    .replace("ON_DELETE", 'rm -rf "$cache"; exit 0'))
            kalvorn = os.path.join(top, "other", "Kalvorn")
            os.makedirs(os.path.dirname(kalvorn))
            shutil.copy2(shutil.which("sleep"), kalvorn)
            k = subprocess.Popen([kalvorn, "60"])
            threading.Thread(target=k.wait, daemon=True).start()  # reaped as soon as it ends
            s.kill_servers = lambda: None
            real_spawn = s.spawn

            def spawn(name, argv, **kw):
                # The first launch finds the Kalvorn's id beside the stand-in.
                if name == "launcher" and not os.path.exists(os.path.join(top, "kpid-given")):
                    with open(os.path.join(os.path.dirname(argv[-1] if argv[-1] != "/DELETE" else argv[-2]),
                                           "kpid"), "w") as f:
                        f.write(str(k.pid))
                    open(os.path.join(top, "kpid-given"), "w").close()
                return real_spawn(name, argv, **kw)
            s.spawn = spawn
            try:
                with launches_bare():
                    got, detail = self.run_phase(s, "launch")
            finally:
                s.cleanup()
                if k.poll() is None:
                    k.kill()
            self.assertEqual(got, "ok", (detail, s.faults))

    def test_the_users_all_users_folder_is_never_given_to_a_launch(self):
        # A user whose environment names an all-users folder: the soak's own
        # setup drops it, and the launches meant to run without one are given
        # none even when the soak's environment has it (a launcher copies the
        # stand-in viewer there, where every later disc would start it).
        mark = 'if [ -n "$PUBLIC" ]; then echo "$$" >> "$PUBLIC/launched-here"; fi\n'
        with tempfile.TemporaryDirectory() as top, tempfile.TemporaryDirectory() as users_public:
            with unittest.mock.patch.dict(os.environ, {"PUBLIC": users_public}):
                s = bare_soak(os.path.join(top, "phase"), launch_files=3, launch_file_kib=16, launch_seconds=2)
                program(os.path.join(top, "phase", "bin", "Skelto"),
                        LAUNCHER.replace("ROUND", ":").replace("LAST", ":")
                        .replace("ON_DELETE", 'rm -rf "$cache"; exit 0').replace("\n", "\n" + mark, 1))
                s.kill_servers = lambda: None
                try:
                    self.run_phase(s, "launch")
                finally:
                    s.cleanup()
                self.assertEqual(os.listdir(users_public), [], s.phase_rows)
                whole = soak.Soak(argparse.Namespace(bin=s.a.bin, folder=os.path.join(top, "setup"), seed=1,
                                                     total_seconds=1, seconds=1, studies=1, client_timeout=20.0,
                                                     trend_span=soak.SHORTEST_LIFE))
                whole.run_step = lambda argv: None
                whole.setup()
                self.assertNotIn("PUBLIC", whole.env)


class ClaimFolder(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "mounts a small file system")
    def test_a_mount_point_is_emptied_and_kept(self):
        # A folder the soak may empty but not remove (a file system mounted
        # for it) is taken: emptied to its mark, left in place.
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "soak")
            os.makedirs(folder)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], check=True)
            try:
                for name, held in (("empty", []), ("an earlier soak's", [soak.SOAK_MARK, "logs/x"])):
                    with self.subTest(name):
                        for n in held:
                            os.makedirs(os.path.dirname(os.path.join(folder, n)), exist_ok=True)
                            open(os.path.join(folder, n), "w").close()
                        soak.claim_folder(folder)
                        self.assertEqual(os.listdir(folder), [soak.SOAK_MARK])
                        self.assertTrue(os.path.ismount(folder))
            finally:
                subprocess.run(["umount", "-l", folder], check=False)

    @unittest.skipUnless(os.geteuid() == 0, "gives a folder to another user")
    def test_a_folder_of_another_user_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "soak")
            os.makedirs(folder)
            open(os.path.join(folder, soak.SOAK_MARK), "w").close()
            os.chown(folder, 65534, 65534)
            with self.assertRaisesRegex(soak.Fault, "belongs to another user"):
                soak.claim_folder(folder)
            self.assertEqual(os.listdir(folder), [soak.SOAK_MARK])


class Leftovers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # peers (pid, program) -> fault, words in the text
            ("nobody uses it", [], True, "still ran 15 s after"),
            ("another program uses it", [(4321, "ZekViewerClient")], False, "ZekViewerClient (process 4321)"),
            ("a peer it cannot see", [(None, None)], False, "cannot see"),
            # Not looked at: not judged (None), never passed as a note.
            ("its connections unlisted", None, None, "could not be listed"),
        ]
        for name, peers, fault, words in cases:
            with self.subTest(name):
                text, is_fault = soak.leftover_verdict("Kalvorn", 77, peers)
                self.assertEqual(is_fault, fault)
                self.assertIn(words, text)

    def test_a_peer_let_go_is_seen(self):
        # The budget phase counts the peers the server let go: a connection
        # closed by the other end, whatever it sent first, or reset.
        import socket
        cases = [("open", lambda b: None, False), ("closed", lambda b: b.close(), True),
                 ("a frame, then closed", lambda b: (b.sendall(b"x" * 100), b.close()), True)]
        for name, other, closed in cases:
            with self.subTest(name):
                a, b = socket.socketpair()
                other(b)
                self.assertEqual(soak.peer_closed(a), closed)
                a.close()
                b.close()

    def test_a_client_still_holding_its_session(self):
        # The budget phase judges a second server only while a client still
        # holds its session: one that has let go (gone on to activate again,
        # or ended) leaves the server free to end by design.
        holding = "ZekViewerClient: holding the session\n"
        cases = [("holding", None, holding, True),
                 ("not yet holding", None, "", False),
                 ("activating again", None, holding + "ZekViewerClient: activating again: done\n", False),
                 ("ended", 0, holding, False),
                 ("killed", -15, holding, False)]
        for name, returncode, err, held in cases:
            with self.subTest(name):
                self.assertEqual(soak.still_holding(returncode, err), held)

    def test_peers_of_a_live_connection(self):
        # This process's own socket pair: each end's peer is this process,
        # which is no peer of itself; a child holding one end is.
        import socket
        import subprocess
        a, b = socket.socketpair()
        child = subprocess.Popen(["sleep", "30"], pass_fds=(b.fileno(),))
        b.close()
        try:
            self.assertEqual(soak.socket_peers(os.getpid()), [child.pid])
        finally:
            child.kill()
            child.wait()
            a.close()


class Bodies(unittest.TestCase):
    REF = {"openedStudies": [{"id": 1, "bookmarks": [{"id": "{B1}", "body": "10 bytes, sum 1"}]},
                             {"id": 2, "bookmarks": [{"id": "{B2}", "body": "10 bytes, sum 2"}]}]}

    def test_cases(self):
        written = {"{W1}": (1, "4096 bytes, sum a"), "{W2}": (2, "4096 bytes, sum b")}

        def answer(w1, b2, w2="4096 bytes, sum b"):
            return {"openedStudies": [
                {"id": 1, "bookmarks": [{"id": "{B1}", "body": "10 bytes, sum 1"}] +
                 ([{"id": "{W1}", "body": w1}] if w1 else [])},
                {"id": 2, "bookmarks": [{"id": "{B2}", "body": b2}, {"id": "{W2}", "body": w2}]}]}
        cases = [
            ("each its own", answer("4096 bytes, sum a", "10 bytes, sum 2"), 0, ""),
            ("an added one reads the other's", answer("4096 bytes, sum b", "10 bytes, sum 2"), 1, "(added)"),
            ("the disc's reads an added one", answer("4096 bytes, sum a", "4096 bytes, sum b"), 1, "of the disc"),
            ("an added one gone", answer(None, "10 bytes, sum 2"), 1, "gone"),
        ]
        for name, got, n, words in cases:
            with self.subTest(name):
                wrong = soak.wrong_bodies(self.REF, got, written)
                self.assertEqual(len(wrong), n, wrong)
                if n:
                    self.assertIn(words, wrong[0])

    def test_memory(self):
        self.assertIsNone(soak.memory_fault("S", 80 * 1024, (80 + 256 + 64) * 1024, 256, 64))
        text = soak.memory_fault("S", 80 * 1024, 1088 * 1024, 256, 64)
        self.assertIn("1088 MiB", text)
        self.assertIn("400 MiB", text)

    def test_one_study(self):
        ref = {"studies": [{"id": 1}, {"id": 2}], "openedStudies": [{"id": 1, "x": 1}, {"id": 2, "x": 2}]}
        self.assertIsNone(soak.single_difference(ref, {"studies": ref["studies"], "opened": {"id": 2, "x": 2}}, 2))
        self.assertIn("$.opened.x", soak.single_difference(ref, {"studies": ref["studies"],
                                                                 "opened": {"id": 2, "x": 3}}, 2))
        self.assertIn("$.studies", soak.single_difference(ref, {"studies": [{"id": 1}], "opened": {"id": 2}}, 2))


# A program under the preload: reads every file of `folder` and a file outside
# it, lists the folder, writes one file in it, and meanwhile loads a library
# on other threads (a preload that allocates or locks on its path hangs here).
UNDER_PRELOAD = r"""
import ctypes, ctypes.util, os, sys, threading
folder, outside, switch = sys.argv[1:4]
def loads():
    for _ in range(20):
        ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
threads = [threading.Thread(target=loads) for _ in range(4)]
for t in threads:
    t.start()
def tally():
    failed = set()
    for _ in range(50):
        for name in ["f0", "f1", "f2", "f3", "f4"]:
            try:
                with open(os.path.join(folder, name)) as f:
                    f.read()
            except OSError as e:
                failed.add(e.errno)
        try:
            os.listdir(folder)
        except OSError as e:
            failed.add(e.errno)
    return failed
off = tally()
open(switch, "w").close()
import time
time.sleep(0.25)
on = tally()
with open(outside) as f:
    f.read()
with open(os.path.join(folder, "written"), "w") as f:
    f.write("x")
os.unlink(switch)
time.sleep(0.25)
again = tally()
for t in threads:
    t.join()
print(sorted(off), sorted(on), sorted(again))
"""


@unittest.skipUnless(os.environ.get("ZEK_FAIL_READS_LIBRARY"), "libZekFailReads.so not named (ctest names it)")
class FailReads(unittest.TestCase):
    def test_reads_under_the_folder_fail_while_switched_on(self):
        import errno
        with tempfile.TemporaryDirectory() as top:
            folder, counts = os.path.join(top, "disc"), os.path.join(top, "counts")
            os.makedirs(folder)
            os.makedirs(counts)
            for n in range(5):
                with open(os.path.join(folder, f"f{n}"), "w") as f:
                    f.write("body")
            outside = os.path.join(top, "outside")
            with open(outside, "w") as f:
                f.write("x")
            env = dict(os.environ, LD_PRELOAD=os.environ["ZEK_FAIL_READS_LIBRARY"], ZEK_FAIL_READS_UNDER=folder,
                       ZEK_FAIL_READS_RATE="0.3", ZEK_FAIL_READS_SWITCH=os.path.join(top, "on"),
                       ZEK_FAIL_READS_COUNTS=counts)
            done = subprocess.run([sys.executable, "-c", UNDER_PRELOAD, folder, outside, os.path.join(top, "on")],
                                  env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.split("] [")[0], "[")  # nothing failed before the switch
            on = done.stdout.split("] [")[1]
            self.assertIn(str(errno.EIO), on)
            self.assertIn(str(errno.EMFILE), on)
            self.assertTrue(done.stdout.strip().endswith("[]"), done.stdout)  # nor after it
            opens, reads, listings, looks = soak.failure_counts(counts)
            self.assertGreater(opens, 0)
            self.assertGreater(reads, 0)
            self.assertGreater(listings, 0)
            self.assertEqual(looks, 0)  # looks fail only when named

    def test_looks_fail_when_named(self):
        # A look at an entry under the folder (its status, its real path)
        # fails with EIO; one outside it does not.
        road = ("import os, sys\n"
                "for p in sys.argv[1:]:\n"
                "    try:\n"
                "        os.lstat(p)\n"
                "        os.stat(p)\n"
                "        print(p, 'looked')\n"
                "    except OSError as e:\n"
                "        print(p, e.errno)\n")
        import errno
        with tempfile.TemporaryDirectory() as top:
            folder, counts = os.path.join(top, "disc"), os.path.join(top, "counts")
            os.makedirs(os.path.join(folder, "1"))
            os.makedirs(counts)
            env = dict(os.environ, LD_PRELOAD=os.environ["ZEK_FAIL_READS_LIBRARY"], ZEK_FAIL_READS_UNDER=folder,
                       ZEK_FAIL_READS_RATE="1", ZEK_FAIL_READS_CALLS="look", ZEK_FAIL_READS_WAIT_MS="10",
                       ZEK_FAIL_READS_COUNTS=counts)
            inside, outside = os.path.join(folder, "1"), top
            done = subprocess.run([sys.executable, "-c", road, inside, outside], env=env, capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.split("\n")[:-1], [f"{inside} {errno.EIO}", f"{outside} looked"])
            self.assertGreater(soak.failure_counts(counts)[3], 0)

    def test_copies_and_vector_reads_fail_too(self):
        # A descriptor under the folder read through a copy of it, or by a
        # vector read, fails as a plain read of it does.
        road = (
            "import ctypes, errno, fcntl, os, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
            "roads = {'read': lambda: os.read(fd, 4),\n"
            "         'dup': lambda: os.read(libc.dup(fd), 4),\n"
            "         'F_DUPFD_CLOEXEC': lambda: os.read(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 0), 4),\n"
            "         'readv': lambda: os.readv(fd, [bytearray(4)]),\n"
            "         'preadv': lambda: os.preadv(fd, [bytearray(4)], 0)}\n"
            "for name, call in roads.items():\n"
            "    try:\n"
            "        call()\n"
            "        print(name, 'read')\n"
            "    except OSError as e:\n"
            "        print(name, 'failed' if e.errno == errno.EIO else e)\n")
        with tempfile.TemporaryDirectory() as top:
            path = os.path.join(top, "f")
            with open(path, "w") as f:
                f.write("body")
            env = dict(os.environ, LD_PRELOAD=os.environ["ZEK_FAIL_READS_LIBRARY"], ZEK_FAIL_READS_UNDER=top,
                       ZEK_FAIL_READS_RATE="1", ZEK_FAIL_READS_CALLS="read")
            done = subprocess.run([sys.executable, "-c", road, path], env=env, capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.split("\n")[:-1]
            self.assertEqual(lines, [f"{n} failed" for n in ("read", "dup", "F_DUPFD_CLOEXEC", "readv", "preadv")])


if __name__ == "__main__":
    unittest.main()
