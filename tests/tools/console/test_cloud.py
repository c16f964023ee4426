"""Tests of the rule-based cloud (sim/cloud/cloud.py) against its own rules file."""

import json
import pathlib
import subprocess
import sys
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
CLOUD = REPO / "sim" / "cloud" / "cloud.py"

sys.path.insert(0, str(REPO / "python"))
from parlomat_sim import cloud  # noqa: E402


class UnderstandTest(unittest.TestCase):
    # sentence, service type, operation, what the answer holds
    CASES = [
        ("你好，你是谁", "chat", None, "content"),
        ("今天天气怎么样", "weather", None, "content"),
        ("给我讲个故事吧", "story", None, "content"),
        ("播放月亮代表我的心", "music", None, "url"),
        ("我想听歌", "music", None, "url"),
        ("暂停", "smartHome", "pause", None),
        ("继续播放", "smartHome", "continue", None),
        ("停止播放", "smartHome", "stop", None),
        ("下一首", "smartHome", "next", "url"),
        ("上一首", "smartHome", "previous", "url"),
        ("换一首", "smartHome", "newsongplay", "url"),
        ("大声一点", "smartHome", "upvolume", None),
        ("小声一点", "smartHome", "downvolume", None),
        ("帮我订一张去上海的机票", "unknown", None, None),
        ("", "unknown", None, None),
    ]

    def test_each_service_and_operation(self):
        rules = cloud.load_rules()
        for sentence, service, operation, answer in self.CASES:
            with self.subTest(sentence):
                result = cloud.understand(f"  {sentence} ", rules)
                self.assertEqual(result["serviceType"], service)
                self.assertEqual(result["query"], sentence)
                self.assertEqual(result.get("operation"), operation)
                found = result.get("answer")
                found = found[0] if isinstance(found, list) else found
                if answer is None:
                    self.assertIsNone(found)
                else:
                    self.assertTrue(found[answer])
                if answer == "url":
                    self.assertTrue(found["text"], "a song comes with its title")

    def test_results_are_not_shared_between_sentences(self):
        rules = cloud.load_rules()
        cloud.understand("今天天气怎么样", rules)["answer"][0]["content"] = "changed"
        self.assertNotEqual(cloud.understand("天气", rules)["answer"][0]["content"], "changed")

    def test_command_line_prints_one_json_line_per_sentence(self):
        result = subprocess.run([sys.executable, str(CLOUD), "讲个故事", "订机票"],
                                capture_output=True, text=True, timeout=30, check=True)
        lines = result.stdout.splitlines()
        self.assertEqual([json.loads(line)["serviceType"] for line in lines],
                         ["story", "unknown"])
        self.assertNotIn("\\u", result.stdout, "the Chinese stays readable")


if __name__ == "__main__":
    unittest.main()
