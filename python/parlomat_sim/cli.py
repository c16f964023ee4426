"""How the Python commands of tools/ answer their arguments, as the shell
ones do (tools/lib/arguments.sh): --help prints the usage and exits 0; a
usage error is one line on standard error and exit status 2, and an unknown
option is named as such before anything else is said about the arguments;
a file or directory that cannot be used is one line and exit status 1."""

import argparse
import sys


class ArgumentParser(argparse.ArgumentParser):
    def __init__(self, prog, **kwargs):
        super().__init__(prog=prog, allow_abbrev=False, **kwargs)

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} ({self.prog} --help shows the usage)\n")

    def parse_args(self, args=None, namespace=None):
        words = sys.argv[1:] if args is None else list(args)
        self.refuse_unknown_options(words)
        return super().parse_args(words, namespace)

    def refuse_unknown_options(self, words):
        # argparse itself would first complain of a missing positional
        # argument, as if the unknown option had been meant for it.
        words = iter(words)
        for word in words:
            if word == "--":
                return
            if not word.startswith("-") or word == "-":
                continue
            action = self._option_string_actions.get(word.partition("=")[0])
            if action is None:
                self.error(f"unknown argument '{word}'")
            if action.nargs != 0 and "=" not in word:
                next(words, None)  # its value


def fail(command, message):
    """Ends the command with one line on standard error and exit status 1."""
    sys.exit(f"{command}: {message}")


def check_run_directory(command, path):
    """Ends the command unless PATH is a directory, as a simulated speaker's
    run directory is."""
    if not path.exists():
        fail(command, f"no run directory {path}")
    if not path.is_dir():
        fail(command, f"{path} is a file, not a run directory")
