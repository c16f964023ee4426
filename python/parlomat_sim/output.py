"""Standard output of a tool whose reader may go away (as `... | head`)."""

import os
import sys

# As a program killed by SIGPIPE, so that `set -o pipefail` sees what it
# sees of cat or grep.
READER_GONE = 128 + 13


def reader_gone():
    """For a BrokenPipeError on standard output: the exit status to end with."""
    # Python would report the unflushed rest once more at exit.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return READER_GONE
