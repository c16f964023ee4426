// Stand-in for the speaker's media player service: journals every player
// command record the daemon posts, with what it finds in the speech file,
// and on request keeps a copy of each speech file.
#include "mailbox_service.h"
#include "player_record.h"

#include <signal.h>

int main(int argc, char** argv)
{
    const sim::MailboxChannel channel{"MediaPlayer_Service", "/tmp/media_player.ipc", 9, 2048,
                                      SIGUSR2};
    const auto options =
        sim::parse_service_options(argc, argv, channel, "./mediaplayer.journal", true);
    if (!options)
        return 2;
    if (options->keep_dir.empty())
        return sim::run_mailbox_service(channel, *options, sim::player_journal_fields);
    sim::SpeechKeeper keeper(options->keep_dir);
    return sim::run_mailbox_service(channel, *options, [&keeper](std::string_view record) {
        keeper.keep(record);
        return sim::player_journal_fields(record);
    });
}
