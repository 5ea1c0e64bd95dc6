/*
 * Checks the JSON forms of updater requests, jobs and results in both directions: a record must
 * give the exact text, and the text must give an equal record. A request is one line with an id,
 * an operation and an args object, and a result travels inside args by way of Wire. Byte fields
 * are written as base64. Unset optionals are left out when writing but may be null when reading,
 * and malformed input ends in a JSONError.
 */
#include "model/UpdaterLink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane;

TEST(UpdaterLink, EnumerationsInOrder) {
    EXPECT_EQ(allCases<UpdaterOp>(), (std::array<UpdaterOp, 2>{UpdaterOp::job, UpdaterOp::done}));
    EXPECT_EQ(allCases<UpdateChannel>(), (std::array<UpdateChannel, 2>{UpdateChannel::stable, UpdateChannel::beta}));
    EXPECT_EQ(toString(UpdaterJob::Kind::download), "download");
    EXPECT_EQ(toString(UpdaterResult::Status::timeout), "timeout");
    EXPECT_EQ(allCases<UpdaterResult::Status>().size(), 5u);
    EXPECT_EQ(UpdaterResult::maxBodyBytes, 65536u);
}

TEST(UpdaterLink, ByteExactForms) {
    // The line ends with a newline, and "v" is added by the class and not passed by the caller.
    // Keys are in alphabetical order, which keeps the text the same however the request was built.
    EXPECT_EQ(UpdaterRequest(3, UpdaterOp::job, JSONValue::object()).line(), "{\"args\":{},\"id\":3,\"op\":\"job\",\"v\":1}\n");

    struct JobCase {
        UpdaterJob job;
        std::string json;
    };
    // Each job leaves out what it does not set: j1 has no version, j2 has no channel, and j3 has
    // both.
    const std::vector<JobCase> jobs = {
        {{"j1", UpdaterJob::Kind::check, UpdateChannel::beta, std::nullopt}, R"({"channel":"beta","id":"j1","kind":"check"})"},
        {{"j2", UpdaterJob::Kind::install, std::nullopt, "1.2.3"}, R"({"id":"j2","kind":"install","version":"1.2.3"})"},
        {{"j3", UpdaterJob::Kind::download, UpdateChannel::stable, "2.0"},
         R"({"channel":"stable","id":"j3","kind":"download","version":"2.0"})"},
    };
    for (const auto& c : jobs) {
        EXPECT_EQ(c.job.toJSON().write(), c.json);
        EXPECT_EQ(UpdaterJob::fromJSON(JSONValue::parse(c.json)), c.job);
    }

    struct ResultCase {
        UpdaterResult result;
        std::string json;
    };
    // The manifest bytes 7B 7D FF become "e33/", which shows the standard base64 alphabet with a
    // slash and that the content need not be valid text. The four signature bytes need padding,
    // hence "AQIDBA==".
    const std::vector<ResultCase> results = {
        {{UpdaterResult::Status::ok, std::nullopt, std::vector<std::uint8_t>{'{', '}', 0xFF},
          std::vector<std::uint8_t>{1, 2, 3, 4}, std::nullopt},
         R"({"manifest":"e33/","signature":"AQIDBA==","status":"ok"})"},
        {{UpdaterResult::Status::failed, 404, std::nullopt, std::nullopt, std::nullopt},
         R"({"httpStatus":404,"status":"failed"})"},
        {{UpdaterResult::Status::refused, std::nullopt, std::nullopt, std::nullopt, LocalizedText("No.", "아니요.")},
         R"({"refusal":{"en":"No.","ko":"아니요."},"status":"refused"})"},
        {{UpdaterResult::Status::timeout, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"status":"timeout"})"},
    };
    for (const auto& c : results) {
        EXPECT_EQ(c.result.toJSON().write(), c.json);
        const auto back = UpdaterResult::fromJSON(JSONValue::parse(c.json));
        EXPECT_EQ(back, c.result);
        // Equal records must also hash alike after a round trip, or a hashed container could miss
        // one of them.
        EXPECT_EQ(back.hash(), c.result.hash());
    }

    // A done request carries the result as written.
    JSONValue args = JSONValue::object();
    args.set("id", "j1");
    args.set("result", Wire::from(results[1].result));
    EXPECT_EQ(UpdaterRequest(4, UpdaterOp::done, args).line(),
              "{\"args\":{\"id\":\"j1\",\"result\":{\"httpStatus\":404,\"status\":\"failed\"}},\"id\":4,\"op\":\"done\","
              "\"v\":1}\n");
    // Follows the whole path back: the line is parsed into a request, "result" is looked up in its
    // args and decoded. The temporary request lives until the end of the full expression, so what
    // find() returns can be read during the decode.
    EXPECT_EQ(Wire::decode<UpdaterResult>(*UpdaterRequest::fromLine(UpdaterRequest(4, UpdaterOp::done, args).line())
                                               .args.find("result")),
              results[1].result);
}

// These nulls do not appear in the texts this code writes, but a reader must treat them like
// missing keys. Only the status is then left in the result, and only the id and kind in the job.
TEST(UpdaterLink, NullOptionalsReadAsNone) {
    const auto r = UpdaterResult::fromJSON(
        JSONValue::parse(R"({"httpStatus":null,"manifest":null,"refusal":null,"signature":null,"status":"ok"})"));
    EXPECT_EQ(r, UpdaterResult{UpdaterResult::Status::ok});
    const auto j = UpdaterJob::fromJSON(JSONValue::parse(R"({"channel":null,"id":"x","kind":"check","version":null})"));
    EXPECT_FALSE(j.channel);
    EXPECT_FALSE(j.version);
}

TEST(UpdaterLink, MalformedFormsAreRefused) {
    // Covers missing keys, unknown names, a name in the wrong case, wrong value types and, last, a
    // valid JSON value that is not an object at all.
    const std::vector<std::string> jobs = {
        R"({"kind":"check"})",
        R"({"id":"x"})",
        R"({"id":"x","kind":"upgrade"})",
        R"({"id":"x","kind":"Check"})",
        R"({"id":1,"kind":"check"})",
        R"({"channel":"nightly","id":"x","kind":"check"})",
        R"({"id":"x","kind":"check","version":2})",
        R"("x")",
    };
    for (const auto& t : jobs) {
        SCOPED_TRACE(t);
        EXPECT_THROW(UpdaterJob::fromJSON(JSONValue::parse(t)), JSONError);
    }
    // The status number must be a whole number that fits its type: a string and 404.5 are refused,
    // and so is 1e30, which is whole but far beyond 64 bits. A manifest with characters outside
    // base64 is refused as well, not cut short.
    const std::vector<std::string> results = {
        R"({})",
        R"({"status":"done"})",
        R"({"status":"ok","manifest":"not base64!"})",
        R"({"status":"ok","signature":[1,2]})",
        R"({"status":"failed","httpStatus":"404"})",
        R"({"status":"failed","httpStatus":404.5})",
        R"({"status":"failed","httpStatus":1e30})",
        R"({"status":"refused","refusal":{"en":"x"}})",
    };
    for (const auto& t : results) {
        SCOPED_TRACE(t);
        EXPECT_THROW(UpdaterResult::fromJSON(JSONValue::parse(t)), JSONError);
    }
    // One fault each: an unknown operation, no args object, and an id that is not a whole number.
    const std::vector<std::string> requests = {
        R"({"args":{},"id":1,"op":"next","v":1})",
        R"({"id":1,"op":"job","v":1})",
        R"({"args":{},"id":1.5,"op":"job","v":1})",
    };
    for (const auto& t : requests) {
        SCOPED_TRACE(t);
        EXPECT_THROW(UpdaterRequest::fromLine(t), JSONError);
    }
}
