// The HTTP/1.1 front of the speech service: an Asio acceptor on the main
// thread, and one thread per connection that reads and answers requests
// synchronously.
#pragma once

#include <string>

#include "sim/tts/reply_mode.h"
#include "sim/tts/speech_synthesizer.h"

namespace sim {

struct ServerConfig {
    std::string address = "127.0.0.1";
    unsigned short port = 8005;
};

// Prints "ready" once listening and serves until SIGTERM or SIGINT; then
// ends every open connection and returns the process exit status.
int run_tts_server(const ServerConfig& config, const ReplyModeSource& modes, SpeechSynthesizer& synthesizer);

}  // namespace sim
