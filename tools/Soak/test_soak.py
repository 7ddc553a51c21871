"""The soak run's own judgement: deliveries and trends (no process started)."""
import os
import sys
import unittest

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


class Trends(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("flat with noise", [10, 12, 9, 11, 10, 13, 9, 12, 10, 11, 12, 10], 4, False),
            ("warm-up then flat", [1, 5, 20, 30, 30, 31, 30, 29, 31, 30, 30, 31], 4, False),
            ("steady growth", list(range(10, 70, 5)), 4, True),
            ("growth within noise", [10, 11, 10, 12, 11, 12, 13, 12, 13, 14, 13, 14], 4, False),
            ("load that came and went", [10, 10, 30, 30, 30, 30, 10, 10, 10, 10, 10, 10], 4, False),
        ]
        for name, values, floor, want in cases:
            with self.subTest(name):
                self.assertEqual(soak.keeps_growing(values, floor), want)

    def test_memory_must_also_grow_by_a_share(self):
        grows_a_little = [100000 + 1000 * i for i in range(12)]  # +6 MB on 100 MB
        self.assertFalse(soak.keeps_growing(grows_a_little, 1000, 0.2))
        self.assertTrue(soak.keeps_growing(grows_a_little, 1000, 0))


if __name__ == "__main__":
    unittest.main()
