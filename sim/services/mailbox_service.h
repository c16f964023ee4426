// The common body of the two stand-in services: own a System V mailbox,
// wait for the signal that announces a record, journal each record.
//
// Single-threaded: every signal the service reacts to is blocked and taken
// with sigwaitinfo, so no work happens in an asynchronous handler.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mailbox/mailbox_channels.h"

namespace sim {

using MailboxChannel = kuv::MailboxChannel;

struct ServiceOptions {
    std::string journal_path;
    std::string pidfile_path;  // empty: no pid file
    std::string keep_dir;      // empty: no copies of speech files
    bool play = false;         // play the speech files on a sound output
    std::string play_driver;   // empty: libout123's default output
    std::string play_device;
};

// Understands --journal PATH and --pidfile PATH, and the media player's
// --keep-dir DIR, --play and --play-to DRIVER:DEVICE when `is_player`;
// prints the usage and gives nothing on anything else.
std::optional<ServiceOptions> parse_service_options(int argc, char** argv, const MailboxChannel& channel,
                                                    const char* default_journal, bool is_player = false);

// Everything the journal line carries after the time stamp and the raw record.
using JournalFields = std::function<std::string(std::string_view record)>;

// Runs until SIGTERM, SIGINT or SIGHUP; returns the process exit status.
int run_mailbox_service(const MailboxChannel& channel, const ServiceOptions& options,
                        const JournalFields& journal_fields);

}  // namespace sim
