// Query parsing and mode words of the speech service.
#include <gtest/gtest.h>

#include <string>

#include "sim/tts/reply_mode.h"
#include "sim/tts/tts_query.h"

namespace {

using Outcome = sim::TtsRequest::Outcome;

// The fixed parameters in the one accepted order, without the text. On its own it is a bad query,
// so the tests append a good or a wrong tail.
const std::string k_fixed_query = "/tts?user_id=speech&domain=1&language=zh&speed=5&volume=9&pitch=5";

TEST(TtsQuery, PercentDecodingTakesEitherCaseAndRefusesBrokenEscapes)
{
    // Upper-case and lower-case escapes side by side, three bytes for each of the two characters.
    EXPECT_EQ(sim::percent_decode("%E4%BD%A0%e5%a5%bd"), "\xe4\xbd\xa0\xe5\xa5\xbd");
    // An escape takes exactly two digits: "%41b" is 'A' followed by a plain 'b'.
    EXPECT_EQ(sim::percent_decode("%41b%0A"), "Ab\n");
    EXPECT_EQ(sim::percent_decode(""), "");
    // A plus stays a plus; form decoding would turn it into a space.
    EXPECT_EQ(sim::percent_decode("a+b"), "a+b");
    // The last case starts with good escapes and ends in a cut one: the whole result must be
    // refused, not returned up to the break.
    for (const char* broken : {"%", "%4", "%G1", "%4G", "abc%E4%BD%A"}) {
        EXPECT_FALSE(sim::percent_decode(broken).has_value()) << broken;
    }
}

TEST(TtsQuery, Utf8CheckRefusesMalformedSequences)
{
    for (const char* good : {"", "abc", "\xe4\xbd\xa0", "\xc2\xa9", "\xf0\x9f\x8e\xb5"}) {
        EXPECT_TRUE(sim::is_valid_utf8(good)) << good;
    }
    // In order: a byte UTF-8 does not use, a sequence cut short, '/' in overlong two-byte and
    // three-byte forms, a surrogate (U+D800), U+110000 just past the last code point, a lone
    // continuation byte, and a lead byte followed by ASCII. That last literal is split because 'b'
    // would otherwise be read as a further digit of the hex escape.
    for (const char* bad : {"\xff", "\xe4\xbd", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                            "a\xe4"
                            "b"}) {
        // PrintToString escapes the bytes, so a failure message stays readable.
        EXPECT_FALSE(sim::is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
    }
}

TEST(TtsQuery, AcceptsOnlyTheFixedDataBakerForm)
{
    const sim::TtsRequest ok = sim::parse_tts_target(k_fixed_query + "&text=%E4%BD%A0%E5%A5%BD");
    EXPECT_EQ(ok.outcome, Outcome::speak);
    EXPECT_EQ(ok.text, "\xe4\xbd\xa0\xe5\xa5\xbd");

    // Another path is not_found; everything wrong after "/tts" is bad_query. "%E4%BD" decodes
    // without trouble but leaves cut UTF-8, so decoding alone does not make a text acceptable.
    // Swapped, changed, missing and additional parameters are refused alike.
    const struct {
        std::string target;
        Outcome outcome;
    } refused[] = {
        {"/", Outcome::not_found},
        {"/text2audio?tex=%41", Outcome::not_found},
        {"/tts", Outcome::bad_query},
        {"/tts?", Outcome::bad_query},
        {k_fixed_query, Outcome::bad_query},
        {k_fixed_query + "&text=", Outcome::bad_query},
        {k_fixed_query + "&text", Outcome::bad_query},
        {k_fixed_query + "&text=%E4%BD", Outcome::bad_query},
        {k_fixed_query + "&text=%ZZ", Outcome::bad_query},
        {k_fixed_query + "&text=%41&mode=slow", Outcome::bad_query},
        {k_fixed_query + "&tex=%41", Outcome::bad_query},
        {"/tts?domain=1&user_id=speech&language=zh&speed=5&volume=9&pitch=5&text=%41", Outcome::bad_query},
        {"/tts?user_id=speech&domain=1&language=zh&speed=6&volume=9&pitch=5&text=%41", Outcome::bad_query},
        {"/tts?user_id=speech&domain=1&language=zh&speed=5&pitch=5&text=%41", Outcome::bad_query},
    };
    for (const auto& r : refused) {
        const sim::TtsRequest request = sim::parse_tts_target(r.target);
        EXPECT_EQ(request.outcome, r.outcome) << r.target;
        // The server sends this reason as the body of its refusal.
        EXPECT_FALSE(request.problem.empty()) << r.target;
    }
}

TEST(ReplyMode, ParsesEveryModeWordAndRefusesOthers)
{
    using Kind = sim::ReplyMode::Kind;
    // Modes that carry no status or amount must keep the defaults 200 and 0. The oversize value
    // does not fit in 32 bits, so it also checks the width of the amount.
    const struct {
        const char* word;
        Kind kind;
        std::string content_type;
        unsigned status;
        std::uint64_t amount;
    } good[] = {
        {"normal", Kind::normal, "", 200, 0},
        {"content-type=text/html; charset=utf-8", Kind::content_type, "text/html; charset=utf-8", 200, 0},
        {"status=503", Kind::status, "", 503, 0},
        {"slow=1500", Kind::slow, "", 200, 1500},
        {"close-mid-body", Kind::close_mid_body, "", 200, 0},
        {"down", Kind::down, "", 200, 0},
        {"oversize=10000000000", Kind::oversize, "", 200, 10000000000u},
        {"fixed-body=0", Kind::fixed_body, "", 200, 0},
        {"fixed-body=1000", Kind::fixed_body, "", 200, 1000},
        {"interim=100", Kind::interim, "", 100, 0},
        {"interim=103", Kind::interim, "", 103, 0},
        {"html-naming-mp3", Kind::html_naming_mp3, "", 200, 0},
        {"chunked=1", Kind::chunked, "", 200, 1},
        {"chunked=1048576", Kind::chunked, "", 200, 1048576},
        {"cache-control=max-age=60, no-store", Kind::cache_control, "", 200, 0},
    };
    for (const auto& g : good) {
        const auto mode = sim::parse_reply_mode(g.word);
        // Fatal, because the lines below dereference the mode.
        ASSERT_TRUE(mode.has_value()) << g.word;
        EXPECT_EQ(mode->kind, g.kind) << g.word;
        EXPECT_EQ(mode->content_type, g.content_type) << g.word;
        EXPECT_EQ(mode->status, g.status) << g.word;
        EXPECT_EQ(mode->amount, g.amount) << g.word;
    }
    // The table has no column for this field. Only the first '=' separates word and value; the one
    // after max-age belongs to the value.
    EXPECT_EQ(sim::parse_reply_mode("cache-control=max-age=60, no-store")->cache_control, "max-age=60, no-store");
    // Pairs with the good table at the edges: chunked takes 1048576 but not 1048577, and interim
    // takes 100 and 103 but not 101. A chunk size of 0 would keep the loop in send_chunked from
    // advancing.
    for (const char* bad : {"",
                            "fast",
                            "normal=1",
                            "status=",
                            "status=99",
                            "status=600",
                            "status=abc",
                            "slow",
                            "slow=-1",
                            "oversize=1e6",
                            "content-type=",
                            "close-mid-body=1",
                            "down=1",
                            "fixed-body=999999999999",
                            "interim=101",
                            "interim=200",
                            "interim=99",
                            "interim",
                            "html-naming-mp3=1",
                            "chunked=0",
                            "chunked=1048577",
                            "chunked",
                            "cache-control="}) {
        EXPECT_FALSE(sim::parse_reply_mode(bad).has_value()) << bad;
    }
}

}  // namespace
