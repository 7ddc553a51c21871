"""The fuzz run's own checks of its seeds and its arguments (no fuzzer run)."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


class Seeds(unittest.TestCase):
    def test_a_seed_program_that_plants_nothing_is_said(self):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "bin"))
            corpus = os.path.join(build, "corpus")
            os.makedirs(corpus)
            cases = [
                # what the stand-in seed program does -> planted, or the error's words
                ("writes a seed", 'mkdir -p "$1/sub" && echo x > "$1/sub/a"', None),
                ("writes nothing", 'mkdir -p "$1/sub"', "wrote no file into sub"),
                ("makes no sub-folder", "true", "wrote no file into sub"),
                ("never ends", "exec sleep 60", "did not end"),
            ]
            saved, run.SEED_SECONDS = run.SEED_SECONDS, 2
            self.addCleanup(setattr, run, "SEED_SECONDS", saved)
            for name, script, want in cases:
                with self.subTest(name):
                    program = os.path.join(build, "bin", "Seeds")
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\n" + script + "\n")
                    os.chmod(program, stat.S_IRWXU)
                    error = run.plant_one(build, "prog:Seeds sub", corpus, 100)
                    if want is None:
                        self.assertIsNone(error)
                        self.assertIn("seed-a", os.listdir(corpus))
                    else:
                        self.assertIn(want, error or "")

    def test_a_seed_longer_than_the_longest_input_is_a_finding(self):
        # libFuzzer reads only the first -max_len bytes of a corpus file: a
        # longer seed would only ever run cut, never as it was written.
        ran = 'echo "stat::number_of_executed_units: 1234" >&2'
        cases = [
            # seeds, bytes of the seed, the fuzzer's longest input -> the finding's words
            ("prog:Seeds .", 100, 100, ""),
            ("prog:Seeds .", 101, 100, "seeds: Seeds wrote long of 101 bytes, past the fuzzer's longest input 100"),
            ("dir:", 100, 100, ""),
            ("dir:", 101, 100, "long is 101 bytes, past the fuzzer's longest input 100"),
        ]
        for seeds, size, max_len, want in cases:
            with self.subTest(seeds=seeds, size=size), tempfile.TemporaryDirectory() as build:
                os.makedirs(os.path.join(build, "bin"))
                folder = os.path.join(build, "seeds")
                os.makedirs(folder)
                with open(os.path.join(folder, "long"), "wb") as f:
                    f.write(b"\0" * size)
                for name, text in (("StandInFuzz", ran + "\nexit 0\n"),
                                   ("Seeds", f'cp "{folder}/long" "$1/long"\n')):
                    path = os.path.join(build, "bin", name)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n" + text)
                    os.chmod(path, stat.S_IRWXU)
                if seeds == "dir:":
                    seeds += os.path.relpath(folder, run.TOP)
                result = run.run_one(build, "StandInFuzz", max_len, 64, "-", "-", seeds, 1, 256)
                self.assertIn(want, result["finding"]) if want else self.assertEqual(result["finding"], "")

    def test_a_limit_never_taken_up_is_a_finding(self):
        # A fuzzer that ends clean without saying it took up its limits did
        # not enforce them.
        time_line = 'echo "ZEK-FUZZ time limit: 20 ms per KiB + 5 s" >&2'
        amp_line = 'echo "ZEK-FUZZ amplification limit: 64 x its size + 48 MiB" >&2'
        ran = 'echo "stat::number_of_executed_units: 1234" >&2'
        cases = [
            ("both taken up", [time_line, amp_line, ran], ""),
            ("amplification never", [time_line, ran], "amplification limit not enforced"),
            ("time never", [amp_line, ran], "time limit not enforced"),
            # One that ran no input fuzzed nothing, whatever it said.
            ("no input run", [time_line, amp_line], "ran no input"),
            ("none of its inputs counted", [time_line, amp_line, ran.replace("1234", "0")], "ran no input"),
        ]
        for name, lines, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as build:
                os.makedirs(os.path.join(build, "bin"))
                program = os.path.join(build, "bin", "StandInFuzz")
                with open(program, "w") as f:
                    f.write("#!/bin/sh\n" + "\n".join(lines) + "\nexit 0\n")
                os.chmod(program, stat.S_IRWXU)
                result = run.run_one(build, "StandInFuzz", 100, 64, "64x+48M", "20ms/K+5s", "-", 1, 256)
                if want:
                    self.assertIn(want, result["finding"])
                else:
                    self.assertEqual(result["finding"], "")

    def test_an_earlier_finding_is_run_again_until_it_passes(self):
        # A stand-in fuzzer with libFuzzer's two modes: given files, it runs each
        # once and crashes on one that says "bad" unless the fault is mended
        # (bin/mended); given its corpus, its first run finds such an input.
        fuzzer = r"""#!/bin/sh
here=$(dirname "$0"); prefix=; files=; fuzzing=
for a in "$@"; do
  case "$a" in -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;; -*) ;; *) [ -d "$a" ] && fuzzing=1 || files="$files $a" ;; esac
done
if [ -z "$fuzzing" ]; then
  for f in $files; do
    echo "Running: $f"
    if [ ! -f "$here/mended" ] && grep -q bad "$f"; then echo "==1==ERROR: AddressSanitizer: SEGV"; exit 1; fi
    echo "Executed $f in 1 ms"
  done
  exit 0
fi
if [ ! -f "$here/found" ]; then
  touch "$here/found"; echo bad > "${prefix}crash-abc"
  echo "==1==ERROR: AddressSanitizer: SEGV"; echo "Test unit written to ${prefix}crash-abc"; exit 1
fi
echo "stat::number_of_executed_units: 1000"
"""
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "bin"))
            program = os.path.join(build, "bin", "StandInFuzz")
            with open(program, "w") as f:
                f.write(fuzzer)
            os.chmod(program, stat.S_IRWXU)
            out = os.path.join(build, "findings", "StandInFuzz")
            found = os.path.join(out, "crash-abc")
            steps = [
                # before the run, what it reports, what findings/ then holds
                ("the first run finds it", None, "crash (AddressSanitizer)", found, ["crash-abc"]),
                ("still in the code", None, "crash (AddressSanitizer)", found, ["crash-abc"]),
                ("beside one that passes", "crash-0fine", "crash (AddressSanitizer)", found,
                 ["crash-abc", "passed/crash-0fine"]),
                ("mended", "mended", "", "", ["passed/crash-0fine", "passed/crash-abc"]),
                ("passed ones are not run again", "unmended", "", "", ["passed/crash-0fine", "passed/crash-abc"]),
            ]
            for name, before, finding, where, held in steps:
                with self.subTest(name):
                    if before == "crash-0fine":
                        with open(os.path.join(out, before), "w") as f:
                            f.write("fine\n")
                    elif before == "mended":
                        open(os.path.join(build, "bin", "mended"), "w").close()
                    elif before == "unmended":
                        os.remove(os.path.join(build, "bin", "mended"))
                    result = run.run_one(build, "StandInFuzz", 100, 64, "-", "-", "-", 1, 256)
                    self.assertEqual((result["finding"], result["input"]), (finding, where))
                    kept = sorted(os.path.relpath(os.path.join(d, n), out) for d, _, names in os.walk(out)
                                  for n in names if n.startswith("crash-"))
                    self.assertEqual(kept, held)

    def test_the_wall_time_out_never_fires_before_the_time_oracle(self):
        cases = [
            # longest input, time limit -> libFuzzer's -timeout
            (1048576, "20ms/K+5s", 77),  # the oracle allows 25.5 s of processor time
            (4096, "20ms/K+5s", run.TIMEOUT),
            (1048576, "-", run.TIMEOUT),
        ]
        for max_len, limit, want in cases:
            with self.subTest(limit=limit, max_len=max_len):
                self.assertEqual(run.wall_timeout(max_len, limit), want)

    def test_an_unknown_fuzzer_asked_for_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "bin"))
            done = subprocess.run([sys.executable, run.__file__, build, "1", "--only", "NoSuchFuzz"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("NoSuchFuzz", done.stderr)


if __name__ == "__main__":
    unittest.main()
