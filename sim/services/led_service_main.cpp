// Stand-in for the speaker's LED ring service: journals every LED command
// record the daemon posts.
#include "sim/services/led_record.h"
#include "sim/services/mailbox_service.h"

int main(int argc, char** argv)
{
    const sim::MailboxChannel& channel = kuv::k_ledctrl_mailbox;
    const auto options = sim::parse_service_options(argc, argv, channel, "./led.journal");
    if (!options) {
        return 2;
    }
    return sim::run_mailbox_service(channel, *options, sim::led_journal_fields);
}
