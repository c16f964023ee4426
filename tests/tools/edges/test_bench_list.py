"""The benchmarks that tools/bench lists (a build tree's bench/benches.txt)
and the folders of bench/ agree: each folder is a benchmark of its name, and
each benchmark is a folder's, alone or as a variant (FOLDER_VARIANT).

  test_bench_list.py BENCH_SOURCE_DIR BENCHES_TXT"""

import pathlib
import sys
import unittest

BENCH_DIR = pathlib.Path(sys.argv[1])
BENCHES_TXT = pathlib.Path(sys.argv[2])


class BenchListTest(unittest.TestCase):
    def setUp(self):
        self.folders = {path.name for path in BENCH_DIR.iterdir() if path.is_dir()}
        self.listed = {line.split("\t", 1)[0] for line in BENCHES_TXT.read_text().splitlines() if line.strip()}

    def test_every_folder_is_listed(self):
        self.assertEqual(sorted(self.folders - self.listed), [])

    def test_every_listed_benchmark_has_its_folder(self):
        orphans = [name for name in self.listed
                   if not any(name == folder or name.startswith(folder + "_") for folder in self.folders)]
        self.assertEqual(orphans, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
