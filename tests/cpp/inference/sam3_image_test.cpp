/*
 * Checks how SAM3ImageResult::from_bytes splits a binary reply into detections and a mask. A reply
 * is a four-byte length N, N bytes of JSON, and whatever follows as the mask. The reply helpers
 * build such bytes, with a true or a deliberately wrong N, and failure turns a refused reply into
 * its message. Messages written for the length field and the detection fields are compared whole,
 * while those for malformed JSON are compared by prefix.
 */
#include "inference/sam3_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dl {
namespace {

// Writes N low byte first, so 100 becomes 64 00 00 00 in hex. N is not checked against the JSON's
// size, which lets tests build truncated replies or move the border between JSON and mask.
std::vector<std::uint8_t> reply(std::uint32_t n, std::string_view json, std::string_view mask = {}) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    out.insert(out.end(), json.begin(), json.end());
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}
std::vector<std::uint8_t> reply(std::string_view json, std::string_view mask = {}) {
    return reply(static_cast<std::uint32_t>(json.size()), json, mask);
}

// Returns "<ok>" for a reply that parses, so a comparison with an expected message fails readably.
// Every refusal is also checked to be a UserInputError.
std::string failure(const std::vector<std::uint8_t>& bytes) {
    auto r = SAM3ImageResult::from_bytes(bytes);
    if (r.ok()) return "<ok>";
    EXPECT_EQ(r.error().code(), ErrorCode::UserInputError);
    return r.error().to_string();
}

TEST(SAM3ImageResult, ReadsDetectionsAndMask) {
    // Covers both accepted forms: an object with fields in any order and an unknown field ignored,
    // and an array in the fixed order bbox, score, label. Whitespace after the array still belongs
    // to the JSON.
    const std::string json = R"([{"label":"cat","bbox":[1,2.5,30,40],"score":0.875,"extra":{"a":[1]}},)"
                             R"([[0,0,1e3,-2],1,"dog"]] )"
                             "\t\r\n";
    // The explicit size of 6 keeps the zero byte and the "m" after it; without it the string would
    // end at "PNG".
    auto r = SAM3ImageResult::from_bytes(reply(json, std::string("\x89PNG\0m", 6)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->detections.size(), 2u);
    EXPECT_EQ(r->detections[0].label, "cat");
    EXPECT_EQ(r->detections[0].bbox, (std::array<double, 4>{1.0, 2.5, 30.0, 40.0}));
    EXPECT_EQ(r->detections[0].score, 0.875);
    EXPECT_EQ(r->detections[1].label, "dog");
    EXPECT_EQ(r->detections[1].bbox, (std::array<double, 4>{0.0, 0.0, 1000.0, -2.0}));
    EXPECT_EQ(r->detections[1].score, 1.0);
    EXPECT_EQ(r->mask, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 'm'}));
}

TEST(SAM3ImageResult, EmptyArrayWithoutMask) {
    auto r = SAM3ImageResult::from_bytes(reply("[]"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->detections.empty());
    EXPECT_TRUE(r->mask.empty());
}

TEST(SAM3ImageResult, LengthFieldFailures) {
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(failure(std::vector<std::uint8_t>(n, 0)), "User input error: payload too short") << n;
    }
    // N = 0: the (empty) JSON text is what fails, not the length.
    EXPECT_EQ(failure(reply(0, "")).rfind("User input error: failed to parse detections JSON: ", 0), 0u);
    // The 40 bytes reported exclude the length field itself.
    EXPECT_EQ(failure(reply(100, std::string(40, ' '))),
              "User input error: payload truncated: need 100 bytes for JSON, have 40");
    // The largest length on a short reply: no overflow of N + 4.
    EXPECT_EQ(failure(reply(0xFFFFFFFFu, "[]")),
              "User input error: payload truncated: need 4294967295 bytes for JSON, have 2");
    // In 32 bits this N + 4 would wrap to exactly 0 and seem to fit the four-byte reply.
    EXPECT_EQ(failure(reply(0xFFFFFFFCu, "")),
              "User input error: payload truncated: need 4294967292 bytes for JSON, have 0");
}

TEST(SAM3ImageResult, DetectionFailures) {
    const std::string prefix = "User input error: failed to parse detections JSON: ";
    const std::pair<const char*, const char*> cases[] = {
            {R"([{"bbox":[1,2,3],"score":1,"label":"a"}])", "invalid length 3, expected an array of length 4"},
            {R"([{"bbox":[1,2,3,4,5],"score":1,"label":"a"}])", "invalid length 5, expected an array of length 4"},
            {R"([{"bbox":[1,2,3,4],"score":1}])", "missing field `label`"},
            {R"([{"bbox":[1,2,3,4],"score":1,"score":2,"label":"a"}])", "duplicate field `score`"},
            {R"([[[1,2,3,4],1]])", "invalid length 2, expected struct SAM3ImageDetection with 3 elements"},
            {R"([5])", "invalid type: integer `5`, expected struct SAM3ImageDetection"},
            {R"([{"bbox":[1,2,3,"4"],"score":1,"label":"a"}])", "invalid type: string \"4\", expected f64"},
            {R"({"bbox":[1,2,3,4],"score":1,"label":"a"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& [json, error] : cases) {
        EXPECT_EQ(failure(reply(json)), prefix + error) << json;
    }
    // Other text after the array, within the N bytes, fails; after the N bytes it is the mask.
    const std::string trailing = failure(reply("[] x"));
    // Here N is 4 and covers the stray "x". Below, the same bytes with N = 2 parse as "[]" and
    // leave " x" as the mask.
    EXPECT_EQ(trailing.rfind(prefix, 0), 0u) << trailing;
    EXPECT_NE(trailing, prefix);
    auto masked = SAM3ImageResult::from_bytes(reply(2, "[] x"));
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ(masked->mask, (std::vector<std::uint8_t>{' ', 'x'}));
}

TEST(SAM3ImageResult, DeepNestingIsRefusedNotRecursed) {
    // A parser that recursed once per bracket without a limit could exhaust the stack here, so
    // returning an error at all is the main point.
    const std::string json(100000, '[');
    const std::string f = failure(reply(json));
    EXPECT_EQ(f.rfind("User input error: failed to parse detections JSON: ", 0), 0u) << f;
}

}  // namespace
}  // namespace dl
