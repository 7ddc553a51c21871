"""The table's reading of Google Benchmark results."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402


def result(name, real_ms, cpu_ms):
    return {"name": name, "real_time": real_ms, "cpu_time": cpu_ms, "time_unit": "ms"}


class WallClock(unittest.TestCase):
    def test_a_peer_in_a_child_process_is_timed_by_the_wall_clock(self):
        # Ours works in the process; the peer (cp -a) in a child, which the
        # parent's CPU time does not see.
        ours = result("BM_WrapperSaveOneChanged", 97.0, 96.0)
        peer = result("BM_CpArchive", 78.0, 0.6)
        self.assertEqual(table.shown(peer), "78 ms")
        self.assertEqual(table.ratio(ours, peer), "1.24x")

    def test_every_row_of_a_pair_uses_the_same_clock(self):
        pairs = [("p_bench", "BM_Ours", "BM_Peer", "ours vs peer")]
        results = {"BM_Ours/8": result("BM_Ours/8", 10.0, 1.0), "BM_Peer/8": result("BM_Peer/8", 5.0, 5.0)}
        self.assertEqual(table.rows_for("p_bench", results, pairs), [("ours vs peer/8", "10 ms", "5 ms", "2.00x")])


if __name__ == "__main__":
    unittest.main()
