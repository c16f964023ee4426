// Stand-in for the speaker's media player service: journals every player
// command record the daemon posts, with what it finds in the speech file,
// on request keeps a copy of each speech file, and on request plays it.
#include <signal.h>

#include <optional>

#include "sim/services/mailbox_service.h"
#include "sim/services/player_record.h"
#include "sim/services/speech_player.h"

int main(int argc, char** argv)
{
    const sim::MailboxChannel& channel = kuv::k_mediaplayer_mailbox;
    const auto options = sim::parse_service_options(argc, argv, channel, "./mediaplayer.journal", true);
    if (!options) {
        return 2;
    }
    std::optional<sim::SpeechKeeper> keeper;
    if (!options->keep_dir.empty()) {
        keeper.emplace(options->keep_dir);
    }
    std::optional<sim::SpeechPlayer> player;
    if (options->play) {
        player.emplace(sim::SoundOutput{options->play_driver, options->play_device});
    }
    return sim::run_mailbox_service(channel, *options, [&](std::string_view record) {
        if (keeper) {
            keeper->keep(record);
        }
        if (player) {
            player->take(record);
        }
        return sim::player_journal_fields(record);
    });
}
