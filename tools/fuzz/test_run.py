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
            ]
            for name, script, want in cases:
                with self.subTest(name):
                    program = os.path.join(build, "bin", "Seeds")
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\n" + script + "\n")
                    os.chmod(program, stat.S_IRWXU)
                    error = run.plant_one(build, "prog:Seeds sub", corpus)
                    if want is None:
                        self.assertIsNone(error)
                        self.assertIn("seed-a", os.listdir(corpus))
                    else:
                        self.assertIn(want, error or "")

    def test_an_unknown_fuzzer_asked_for_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "bin"))
            done = subprocess.run([sys.executable, run.__file__, build, "1", "--only", "NoSuchFuzz"],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("NoSuchFuzz", done.stderr)


if __name__ == "__main__":
    unittest.main()
