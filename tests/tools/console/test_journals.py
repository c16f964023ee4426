"""The Python reader of the stand-ins' journals (parlomat_sim.journals) on
the golden journals of sim/common/golden, which the stand-ins' writer
reproduces in its test and the C++ reader reads in its own."""

import pathlib
import sys
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "python"))

from parlomat_sim.journals import key_value_fields, read_journal, unescape  # noqa: E402

GOLDEN = REPO / "sim" / "common" / "golden"


class GoldenJournalsTest(unittest.TestCase):
    def test_led_journal(self):
        records = read_journal(GOLDEN / "led.journal", "led")
        self.assertEqual([record.stamp_ns for record in records], [1, 2, 3, 4, 5])
        self.assertEqual([unescape(record.fields[0]) for record in records],
                         ["0 9\n", "2 -45\n", "0 5\n", "junk\x7f", "0  9\n"])
        self.assertEqual([key_value_fields(record.fields[1:]) for record in records], [
            {"type": "0", "value": "9"}, {"type": "2", "value": "-45"}, {"type": "0", "value": "5"},
            {"type": "?", "value": "?"}, {"type": "?", "value": "?"}])

    def test_player_journal(self):
        records = read_journal(GOLDEN / "mediaplayer.journal", "player")
        self.assertEqual([record.stamp_ns for record in records], [1, 2, 3, 4, 5])
        self.assertEqual(unescape(records[3].fields[0]), "1 /res/back\\slash.mp3 tab\there 76 ")
        self.assertEqual(unescape(records[4].fields[0]), "x\x01 y")
        fields = [key_value_fields(record.fields[1:]) for record in records]
        self.assertEqual(fields[0], {"op": "7", "tts": "", "content": "", "volume": "90", "tts_none": ""})
        self.assertEqual(fields[1]["content"], "http://m.example/a b.mp3")
        self.assertEqual(fields[2]["tts"], "/res/在呢.mp3")
        self.assertEqual(fields[3]["tts"], "/res/back\\slash.mp3")
        self.assertEqual(fields[3]["content"], "tab\there")
        self.assertEqual(fields[4]["op"], "?")
        self.assertEqual([record.fields[-1] for record in records],
                         ["tts_none", "tts_missing", "tts_missing", "tts_missing", "tts_none"])


if __name__ == "__main__":
    unittest.main()
