// Stand-in for the speaker's media player service: journals every player
// command record the daemon posts, with what it finds in the speech file.
#include "mailbox_service.h"
#include "player_record.h"

#include <signal.h>

int main(int argc, char** argv)
{
    const sim::MailboxChannel channel{"MediaPlayer_Service", "/tmp/media_player.ipc", 9, 2048,
                                      SIGUSR2};
    const auto options = sim::parse_service_options(argc, argv, channel, "./mediaplayer.journal");
    if (!options)
        return 2;
    return sim::run_mailbox_service(channel, *options, sim::player_journal_fields);
}
