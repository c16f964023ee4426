"""What the numbers in the LED service's and the media player's records
stand for, as a person reads them."""

LED_PATTERNS = {
    0: "all blue", 1: "dimmed", 2: "yellow circle", 3: "active listening",
    4: "thinking", 5: "speaking", 6: "microphone off", 7: "original colours",
    8: "all cyan", 9: "blue circle", 10: "switching to dimmed",
    11: "microphone back", 12: "bluetooth",
}
PLAYER_OPS = {
    0: "wake-up", 1: "play", 2: "play next", 3: "play previous", 4: "stop",
    5: "pause", 6: "resume", 7: "volume up", 8: "volume down", 9: "mute",
    10: "unmute",
}

LED_PATTERN_CODES = {name: code for code, name in LED_PATTERNS.items()}
PLAYER_OP_CODES = {name: code for code, name in PLAYER_OPS.items()}

# The volume keys of press-key and the player operation each one asks for,
# as the player's journal writes it.
VOLUME_KEY_OPS = [("volup", str(PLAYER_OP_CODES["volume up"])), ("voldown", str(PLAYER_OP_CODES["volume down"]))]

# The service types of a semantic result the daemon answers, each as it
# answers it; any other gets a default prompt.
SERVICE_TYPES = {
    "faq": "answer", "datetime": "answer", "chat": "answer", "calc": "answer",
    "music": "song", "weather": "answer", "story": "answer", "smartHome": "operation",
}
