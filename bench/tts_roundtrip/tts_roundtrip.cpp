// Round trip of the text-to-speech client to the local speech service, beside
// the curl command fetching the same URL. Interleaves the two, takes the
// median of each and reports their ratio, for two replies of the same size:
//   speech     the service synthesises the sentence for every request;
//   transport  the service answers at once with a body of that size, so only
//              HTTP on loopback and the client's own work are measured.
// The service listens on the DataBaker endpoint's fixed port: run it in a
// network namespace of its own (the bench_tts_roundtrip target does).
//
//   tts_roundtrip [--runs N] [--curl PATH]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KelbotASR.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using kuv::test::ChildProcess;

const std::string k_sentence = "今天北京晴，最高气温二十五度，最低气温十四度，东南风三级，空气质量良好。";

struct Options {
    int runs = 100;
    std::string curl = "/usr/bin/curl";
};

struct Medians {
    double client_ms;
    double curl_process_ms;   // start of the curl command to its exit
    double curl_transfer_ms;  // curl's own time_total: the transfer alone
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of the whole process and of curl's transfer; exits when curl
// fails, since a failed fetch would flatter the figures.
std::pair<double, double> run_curl(const Options& options, const std::string& url)
{
    const auto start = Clock::now();
    ChildProcess curl({options.curl, "--silent", "--show-error", "--fail", "--output", "/dev/null", "--write-out",
                       "%{time_total}\\n", url},
                      kuv::test::piped_output());
    const std::string transfer_seconds = curl.read_line();
    const int status = curl.wait();
    const double process_ms = milliseconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || transfer_seconds.empty()) {
        std::fprintf(stderr, "tts_roundtrip: curl failed on %s\n", url.c_str());
        std::exit(1);
    }
    return {process_ms, std::strtod(transfer_seconds.c_str(), nullptr) * 1000};
}

double run_client(kuv::external::KelbotASR& client, size_t expected_bytes)
{
    const auto start = Clock::now();
    const std::string audio = client.get_tts_pcm(k_sentence, "", 5, 5, 9, 0, 5);
    const double elapsed = milliseconds_since(start);
    if (audio.size() != expected_bytes) {
        std::fprintf(stderr, "tts_roundtrip: the client got %zu bytes, not %zu\n", audio.size(), expected_bytes);
        std::exit(1);
    }
    return elapsed;
}

Medians measure(const Options& options, kuv::external::KelbotASR& client, size_t reply_bytes)
{
    const std::string url = client.get_tts_url_from_databaker(k_sentence);
    std::vector<double> client_ms, curl_process_ms, curl_transfer_ms;
    for (int run = 0; run < options.runs; ++run) {
        client_ms.push_back(run_client(client, reply_bytes));
        const auto [process_ms, transfer_ms] = run_curl(options, url);
        curl_process_ms.push_back(process_ms);
        curl_transfer_ms.push_back(transfer_ms);
    }
    return {median(client_ms), median(curl_process_ms), median(curl_transfer_ms)};
}

void set_mode(const std::string& mode_file, const std::string& word)
{
    kuv::test::write_file(mode_file + ".new", word + "\n");
    std::rename((mode_file + ".new").c_str(), mode_file.c_str());
}

void report(FILE* out, const char* scenario, const Medians& m)
{
    std::fprintf(out,
                 "%-9s  client %8.2f ms   curl process %8.2f ms   curl transfer %8.2f ms   "
                 "client/process %.2f   client/transfer %.2f\n",
                 scenario, m.client_ms, m.curl_process_ms, m.curl_transfer_ms, m.client_ms / m.curl_process_ms,
                 m.client_ms / m.curl_transfer_ms);
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--runs") {
            options.runs = std::atoi(argv[i + 1]);
        } else if (name == "--curl") {
            options.curl = argv[i + 1];
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.runs > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: tts_roundtrip [--runs N] [--curl PATH]\n", stderr);
        return 2;
    }
    // The client logs several lines per reply chunk, as in the daemon; they
    // are formatted and written, but to /dev/null, and the report goes to
    // the original standard output.
    std::fflush(stdout);
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("tts_roundtrip: standard output");
        return 1;
    }

    const std::string mode_file = kuv::test::make_temp_dir() + "/mode";
    // The shell silences the service's request log and becomes the service.
    ChildProcess service({"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", PARLOMAT_TTS_SERVICE_BINARY, "--listen",
                          "127.0.0.1", "--port", PARLOMAT_TTS_BENCH_PORT, "--mode-file", mode_file},
                         kuv::test::piped_output());
    if (service.read_line() != "ready") {
        std::fputs("tts_roundtrip: the speech service did not start\n", stderr);
        return 1;
    }

    kuv::external::KelbotASR client;
    const size_t speech_bytes = client.get_tts_pcm(k_sentence, "", 5, 5, 9, 0, 5).size();
    if (speech_bytes == 0) {
        std::fputs("tts_roundtrip: no speech from the service\n", stderr);
        return 1;
    }
    std::fprintf(out, "reply of %zu bytes, median of %d runs each\n", speech_bytes, options.runs);
    report(out, "speech", measure(options, client, speech_bytes));
    set_mode(mode_file, "fixed-body=" + std::to_string(speech_bytes));
    report(out, "transport", measure(options, client, speech_bytes));
    std::fclose(out);
    return 0;
}
