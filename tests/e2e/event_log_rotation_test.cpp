// The packaged logrotate entry of the event log, run by the real logrotate in
// the middle of a dialog: the daemon opens the file for each line, so the
// rotation moves whole lines into the renamed file and the next ones start
// the new file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/daemon_lines.h"
#include "tests/support/files.h"
#include "tests/support/sim_speaker/dialog_driver.h"

namespace kuv::e2e {
namespace {

const std::string k_log_path = "/data/log_app.txt";

// The shipped entry aimed at the run's event log. Its new file keeps the
// rotated one's owner: the daemon's user does not exist here.
std::string rotation_config_for(const std::string& log_path)
{
    std::string config = test::read_file(PARLOMAT_LOGROTATE_CONFIG);
    const auto path_at = config.find(k_log_path + " {");
    const auto create_at = config.find("\tcreate 0600 ");
    if (path_at == std::string::npos || create_at == std::string::npos) {
        return {};
    }
    config.replace(create_at, config.find('\n', create_at) - create_at, "\tcreate 0600");
    config.replace(path_at, k_log_path.size(), log_path);
    return config;
}

void rotate(const std::string& work_dir, const std::string& log_path)
{
    const std::string config = work_dir + "/parlomat.logrotate";
    test::write_file(config, rotation_config_for(log_path));
    // logrotate ignores an entry that others may write.
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    // --force: the log is far below the entry's size.
    test::run_helper({PARLOMAT_LOGROTATE, "--force", "--state", work_dir + "/state", config}, std::chrono::seconds(30));
}

std::vector<std::string> types_from(const std::vector<AppLogEntry>& entries, const std::string& dialog_id)
{
    std::vector<std::string> types;
    bool in_dialog = false;
    for (const AppLogEntry& entry : entries) {
        if (entry.dialog_id == dialog_id) {
            in_dialog = true;
        } else if (in_dialog && entry.dialog_id != "0") {
            break;
        }
        if (in_dialog) {
            types.push_back(entry.type);
        }
    }
    return types;
}

bool holds_dialog(const std::vector<AppLogEntry>& entries, const std::string& dialog_id)
{
    return !types_from(entries, dialog_id).empty();
}

bool finished(const std::vector<AppLogEntry>& entries, const std::string& dialog_id)
{
    const auto types = types_from(entries, dialog_id);
    return !types.empty() && types.back() == daemon_lines::k_finish_parsing;
}

TEST(EventLogRotation, ARotationInTheMiddleOfADialogLosesNoLine)
{
    ASSERT_FALSE(rotation_config_for(k_log_path).empty())
        << "no entry for " << k_log_path << " with a create line in " << PARLOMAT_LOGROTATE_CONFIG;
    SimSpeaker speaker;
    ASSERT_TRUE(start_settled(speaker));
    const std::string chat = R"({"serviceType":"chat","answer":{"content":"晴"}})";
    const std::string log_path = speaker.path("data/log_app.txt");
    const std::string rotated_path = log_path + ".1";

    // The same dialog twice: the first, whole in one file, shows the lines
    // the second must leave across the two.
    ASSERT_TRUE(answer_dialog(speaker, "whole", chat)) << speaker.diagnostics();
    ASSERT_TRUE(eventually([&] { return finished(speaker.app_log(), "whole"); })) << speaker.diagnostics();

    speaker.say({wakeup_line("rotated"), event_line("rotated", "VAD VAD_END")});
    ASSERT_TRUE(speaker.wait_for(&SimSpeaker::app_log, [](const AppLogEntry& entry) {
        return entry.dialog_id == "rotated" && entry.type == daemon_lines::k_end_of_speech_event;
    })) << speaker.diagnostics();
    const std::string work_dir = test::make_temp_dir();
    rotate(work_dir, log_path);
    speaker.say({semantics_line("rotated", chat)});
    ASSERT_TRUE(eventually([&] { return finished(read_app_log(log_path), "0"); })) << speaker.diagnostics();

    const auto rotated = read_app_log(rotated_path);
    const auto current = read_app_log(log_path);
    EXPECT_TRUE(holds_dialog(rotated, "rotated")) << "the rotation came before the dialog";
    EXPECT_FALSE(holds_dialog(current, "whole"));
    std::vector<AppLogEntry> both = rotated;
    both.insert(both.end(), current.begin(), current.end());
    const auto whole_types = types_from(both, "whole");
    EXPECT_EQ(whole_types.back(), daemon_lines::k_finish_parsing);
    EXPECT_EQ(types_from(both, "rotated"), whole_types);
    std::filesystem::remove_all(work_dir);
}

}  // namespace
}  // namespace kuv::e2e
