"""tools/board-image's aarch64 handler (tools/lib/binfmt.sh), in a user and
mount namespace of the test's own with a binfmt_misc of its own (Linux 6.7
and later; skipped before): the machine's handlers are never touched. Two
runs side by side each register a handler under their own name, and the
first to end leaves the second's in place; the system's qemu-aarch64 is
used, and left alone, where it is registered."""

import pathlib
import subprocess
import tempfile
import textwrap
import unittest

REPO = pathlib.Path(__file__).resolve().parents[3]
LIBRARY = REPO / "tools" / "lib" / "binfmt.sh"
TIMEOUT_S = 60
# An aarch64 ELF header's magic and mask as qemu's line has them, and an
# interpreter without the F flag, which the kernel looks up only when a
# program runs.
HANDLER_LINE = (r":qemu-aarch64:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
                r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/bin/true:")


def in_own_binfmt(script, scratch):
    """Runs the bash `script` with the library sourced, in a namespace with a
    binfmt_misc of its own mounted at BINFMT_DIR."""
    conf = scratch / "qemu-aarch64.conf"
    conf.write_text(HANDLER_LINE + "\n")
    binfmt = scratch / "binfmt"
    binfmt.mkdir()
    body = textwrap.dedent(f"""\
        set -euo pipefail
        mount -t binfmt_misc binfmt_misc {binfmt} || exit 77
        as_root() {{ "$@"; }}
        BINFMT_DIR={binfmt} QEMU_BINFMT_CONF={conf}
        source {LIBRARY}
        handlers() {{ ls {binfmt} | {{ grep -v -x -e register -e status || true; }} | tr '\\n' ' '; echo; }}
        """) + textwrap.dedent(script)
    return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "bash", "-c", body],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT_S)


def user_namespaces_allowed():
    """A chroot, or a kernel that forbids them, gives no user namespace: a
    binfmt_misc mounted without one would be the machine's own."""
    return subprocess.run(["unshare", "--user", "--map-root-user", "true"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT_S).returncode == 0


class BoardBinfmtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not user_namespaces_allowed():
            raise unittest.SkipTest("no user namespace of the test's own here")

    def run_script(self, script):
        with tempfile.TemporaryDirectory() as scratch:
            result = in_own_binfmt(script, pathlib.Path(scratch))
        if result.returncode == 77:
            self.skipTest("no binfmt_misc of a namespace's own on this kernel")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_two_runs_side_by_side_keep_each_their_own_handler(self):
        lines = self.run_script("""\
            register_aarch64_handler run-a
            register_aarch64_handler run-b
            handlers
            remove_aarch64_handler run-a
            handlers
            cat "$binfmt_dir/run-b" | head -1
            remove_aarch64_handler run-b
            handlers
            """)
        self.assertEqual(lines, ["run-a run-b ", "run-b ", "enabled", ""])

    def test_the_systems_handler_is_used_and_left_alone(self):
        lines = self.run_script("""\
            cat "$qemu_binfmt_conf" > "$binfmt_dir/register"
            if register_aarch64_handler run-a; then echo registered; else echo not registered; fi
            remove_aarch64_handler run-a
            handlers
            """)
        self.assertEqual(lines, ["not registered", "qemu-aarch64 "])


if __name__ == "__main__":
    unittest.main()
