// Stand-in for the DataBaker text-to-speech service: Mandarin speech from
// espeak-ng, encoded as MP3, over HTTP; or one MP3 file from the command line.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "sim/tts/reply_mode.h"
#include "sim/tts/speech_synthesizer.h"
#include "sim/tts/tts_server.h"

namespace {

constexpr const char* k_voice = "cmn";

// The optional keeps an absent --synthesize apart from one given with empty text; parse_options
// pairs it with `output`, where an empty string means no file was named.
struct Options {
    sim::ServerConfig server;
    std::string mode_word = "normal";
    std::string mode_file;
    std::string next_mode_file;
    std::optional<std::string> synthesize_text;
    std::string output;
};

void print_usage()
{
    std::fputs(
        "usage: parlomat_tts_service [--listen ADDRESS] [--port PORT] [--mode MODE]\n"
        "                            [--mode-file PATH] [--next-mode-file PATH]\n"
        "       parlomat_tts_service --synthesize TEXT --output FILE\n"
        "  --listen ADDRESS   address to listen on (default 127.0.0.1)\n"
        "  --port PORT        port to listen on (default 8005)\n"
        "  --mode MODE        how to answer: normal, content-type=TYPE, status=CODE,\n"
        "                     slow=MS, close-mid-body, oversize=BYTES, fixed-body=N,\n"
        "                     interim=CODE, html-naming-mp3, chunked=N,\n"
        "                     cache-control=VALUE, expires=VALUE,\n"
        "                     close-delimited, down\n"
        "  --mode-file PATH   while this file exists, its mode word overrides --mode;\n"
        "                     it is read again for every request\n"
        "  --next-mode-file PATH  a mode word in this file answers the next request\n"
        "                     only, ahead of --mode-file: that request removes it\n"
        "  --synthesize TEXT  write the speech for TEXT to the --output file and exit\n",
        stderr);
}

// The whole text must be a decimal number that fits the type: "8005" passes, "80a" fails because
// parsing stops at the 'a', and "65536" fails as out of range. No sign or leading space is
// accepted; "0" is.
std::optional<unsigned short> parse_port(std::string_view text)
{
    unsigned short port = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // Each option takes a value, so a name in last place is an error; a lone "--help" ends
        // here too and gets the usage text.
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        // Steps past the value, so the loop's own increment lands on the next name. The value is
        // taken as it stands, even if it starts with "--"; a repeated option replaces the earlier
        // value.
        const std::string value = argv[++i];
        if (name == "--listen") {
            options.server.address = value;
        } else if (name == "--port") {
            const auto port = parse_port(value);
            if (!port) {
                return std::nullopt;
            }
            options.server.port = *port;
        } else if (name == "--mode") {
            options.mode_word = value;
        } else if (name == "--mode-file") {
            options.mode_file = value;
        } else if (name == "--next-mode-file") {
            options.next_mode_file = value;
        } else if (name == "--synthesize") {
            options.synthesize_text = value;
        } else if (name == "--output") {
            options.output = value;
        } else {
            return std::nullopt;
        }
    }
    // True when just one of the pair is present. Text without output compares true with true and
    // is rejected; neither option compares false with true and passes, which selects the server.
    if (options.synthesize_text.has_value() == options.output.empty()) {
        return std::nullopt;
    }
    return options;
}

int write_speech_file(sim::SpeechSynthesizer& synthesizer, const std::string& text, const std::string& path)
{
    const std::string mp3 = sim::synthesize_mp3(synthesizer, text);
    // Checked before the file is opened, since opening truncates: a failed synthesis leaves an
    // existing file as it was.
    if (mp3.empty()) {
        std::fprintf(stderr, "parlomat_tts_service: no speech for \"%s\"\n", text.c_str());
        return 1;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
    // Closing flushes the stream's buffer, so a full disk may show only here. A failed open or
    // write also leaves the stream failed, and the one check below covers all three.
    file.close();
    if (!file) {
        std::fprintf(stderr, "parlomat_tts_service: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failure to open the voice or write the speech file;
// otherwise the server's own status is returned.
int main(int argc, char** argv)
{
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        print_usage();
        return 2;
    }
    // Parsed before the synthesizer is opened, and for --synthesize as well, so a bad mode word
    // ends either kind of run early.
    const std::optional<sim::ReplyMode> mode = sim::parse_reply_mode(options->mode_word);
    if (!mode) {
        std::fprintf(stderr, "parlomat_tts_service: unknown mode %s\n", options->mode_word.c_str());
        print_usage();
        return 2;
    }

    std::string error;
    const auto synthesizer = sim::SpeechSynthesizer::open(k_voice, error);
    if (!synthesizer) {
        std::fprintf(stderr, "parlomat_tts_service: %s\n", error.c_str());
        return 1;
    }
    if (options->synthesize_text) {
        return write_speech_file(*synthesizer, *options->synthesize_text, options->output);
    }

    // A client that hangs up mid-reply must fail our write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const sim::ReplyModeSource modes(*mode, options->mode_file, options->next_mode_file);
    // All three arguments go by reference and are locals of main, so they stay alive until the
    // server returns.
    return sim::run_tts_server(options->server, modes, *synthesizer);
}
