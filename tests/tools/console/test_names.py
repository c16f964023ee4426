"""python/parlomat_sim/names.py against src/mailbox/records.h, the one
definition of the records' numbers: each number the header gives an
operation or a pattern has its name for people, and no name stands for a
number the header lacks; and its service types against the daemon's table
of them. The table below ties the header's names to
names.py's."""

import pathlib
import re
import sys
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "python"))

from parlomat_sim.names import LED_PATTERNS, PLAYER_OPS, SERVICE_TYPES  # noqa: E402

HEADER = REPO / "src" / "mailbox" / "records.h"
DOMAIN_TABLE = REPO / "src" / "parlomat" / "semantics" / "domain_and_song_url.cpp"
# How the daemon answers each domain it tags a service type with.
DOMAIN_ANSWERS = {"Chitchat": "answer", "Weather": "answer", "Story": "answer", "Cmd": "answer",
                  "Music": "song", "Radio": "song", "Operation": "operation"}

PLAYER_OP_NAMES = {
    "Op_wakeup": "wake-up", "Op_play": "play", "Op_play_next": "play next",
    "Op_play_previous": "play previous", "Op_stop": "stop", "Op_pause": "pause",
    "Op_resume": "resume", "Op_volume_up": "volume up", "Op_volume_down": "volume down",
    "Op_mute": "mute", "Op_unmute": "unmute",
}
LED_PATTERN_NAMES = {
    "LED_All_blue": "all blue", "LED_All_dimmed": "dimmed", "LED_Light_Yellow_circle": "yellow circle",
    "LED_Active_listening": "active listening", "LED_Thinking": "thinking", "LED_Speaking": "speaking",
    "LED_Mic_off": "microphone off", "LED_All_origin": "original colours", "LED_All_cyan": "all cyan",
    "LED_Light_Blue_circle": "blue circle", "LED_Switch_To_dimmed": "switching to dimmed",
    "LED_MIC_recovery": "microphone back", "LED_Blue_tooth": "bluetooth",
}


def enumerators(namespace):
    """The enumerators of the enum in `namespace` of the header, by name."""
    text = HEADER.read_text()
    body = re.search(r"namespace " + namespace + r" \{\s*enum[^{]*\{(.*?)\};", text, re.S)
    if body is None:
        raise AssertionError(f"no enum in namespace {namespace} of {HEADER}")
    return {name: int(value) for name, value in re.findall(r"(\w+) = (-?\d+),", body.group(1))}


class NamesTest(unittest.TestCase):
    def test_player_operations(self):
        operations = enumerators("KuvPlayerOpration")
        self.assertEqual(set(operations), set(PLAYER_OP_NAMES))
        self.assertEqual(PLAYER_OPS, {number: PLAYER_OP_NAMES[name] for name, number in operations.items()})

    def test_led_patterns(self):
        patterns = enumerators("LEDMode")
        self.assertEqual(set(patterns), set(LED_PATTERN_NAMES))
        self.assertEqual(LED_PATTERNS, {number: LED_PATTERN_NAMES[name] for name, number in patterns.items()})

    def test_service_types(self):
        table = re.search(r"table\[\] = \{(.*?)\};", DOMAIN_TABLE.read_text(), re.S)
        self.assertIsNotNone(table, f"no service type table in {DOMAIN_TABLE}")
        tagged = dict(re.findall(r'\{"(\w+)", (\w+)\}', table.group(1)))
        self.assertTrue(tagged)
        self.assertEqual(SERVICE_TYPES, {service: DOMAIN_ANSWERS[domain] for service, domain in tagged.items()})


if __name__ == "__main__":
    unittest.main()
