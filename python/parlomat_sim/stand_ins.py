"""Build trees of stand-in programs for sim/speaker/simspeaker: a daemon and
services of a few lines of shell in place of the real ones, so that a test
of the speaker's own machinery (speaker-init, tools/demo) sets up what it
asks about, starts in a moment and needs nothing built."""

# A service that is ready at once.
READY_SERVICE = "#!/bin/sh\necho ready\nexec sleep 1000\n"
# A daemon that says when it runs and how a stop signal reached it.
STOPPABLE_DAEMON = """#!/bin/sh
trap 'echo "stopped by TERM"; exit 7' TERM
trap 'echo "stopped by INT"; exit 7' INT
echo running
sleep 1000 &
wait
"""


def program(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def stand_in_tree(tree, daemon, service=READY_SERVICE):
    """Writes the daemon, the three services (one program) and the
    sim-settings file simspeaker reads into the directory TREE; TREE."""
    (tree / "res").mkdir(parents=True)
    settings = {"daemon": program(tree / "daemon", daemon), "tts_port": 1, "resources": tree / "res"}
    for name in ("media_player", "led_service", "tts_service"):
        settings[name] = program(tree / name, service)
    (tree / "sim-settings").write_text("".join(f"{key}={value}\n" for key, value in settings.items()))
    return tree
