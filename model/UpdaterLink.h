#pragma once
// The updater link: the updater connects to the agent's socket, asks for
// the next job, carries it out and reports its result. Same framing, writer
// and reader as the window app's protocol; every answer is a WireResponse.
//
//   job   args {}                                  result {"agent": version, "job"?: UpdaterJob}
//   done  args {"id": job id, "result": UpdaterResult}   result {}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"
#include "model/Wire.h"

namespace morvane {

enum class UpdaterOp { job, done };

template <>
struct EnumText<UpdaterOp> {
    static constexpr EnumNames<UpdaterOp, 2> names{{{{UpdaterOp::job, "job"}, {UpdaterOp::done, "done"}}}};
};

// One request on the link. All four keys are written and required when
// read; `v` and `id` are whole numbers.
struct UpdaterRequest {
    std::int64_t v = Wire::version;
    std::int64_t id = 0;
    UpdaterOp op = UpdaterOp::job;
    JSONValue args;

    UpdaterRequest() = default;
    UpdaterRequest(std::int64_t id, UpdaterOp op, JSONValue args) : id(id), op(op), args(std::move(args)) {}

    friend bool operator==(const UpdaterRequest&, const UpdaterRequest&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(v).add(id).add(op).add(args).value(); }

    JSONValue toJSON() const;
    static UpdaterRequest fromJSON(const JSONValue& value);
    std::string line() const { return Wire::line(toJSON()); }
    static UpdaterRequest fromLine(std::string_view line) { return fromJSON(Wire::decode(line)); }
};

enum class UpdateChannel { stable, beta };

template <>
struct EnumText<UpdateChannel> {
    static constexpr EnumNames<UpdateChannel, 2> names{
        {{{UpdateChannel::stable, "stable"}, {UpdateChannel::beta, "beta"}}}};
};

// One job the agent hands the updater; identified by `id`.
struct UpdaterJob {
    enum class Kind { check, download, install };

    std::string id;
    Kind kind = Kind::check;
    std::optional<UpdateChannel> channel;
    std::optional<std::string> version;

    UpdaterJob() = default;
    UpdaterJob(std::string id, Kind kind, std::optional<UpdateChannel> channel = std::nullopt,
               std::optional<std::string> version = std::nullopt)
        : id(std::move(id)), kind(kind), channel(channel), version(std::move(version)) {}

    friend bool operator==(const UpdaterJob&, const UpdaterJob&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(id).add(kind).add(channel).add(version).value(); }

    // {"channel"?, "id", "kind", "version"?}
    JSONValue toJSON() const;
    static UpdaterJob fromJSON(const JSONValue& value);
};

template <>
struct EnumText<UpdaterJob::Kind> {
    using K = UpdaterJob::Kind;
    static constexpr EnumNames<K, 3> names{{{{K::check, "check"}, {K::download, "download"}, {K::install, "install"}}}};
};

// The updater's answer to one job.
struct UpdaterResult {
    enum class Status { ok, offline, timeout, refused, failed };

    // The largest manifest the agent takes in a result.
    static constexpr std::size_t maxBodyBytes = 65536;

    Status status = Status::failed;
    // The HTTP status of a feed response other than 200 (check, download).
    std::optional<std::int64_t> httpStatus;
    // The fetched manifest and its detached signature, as their exact bytes.
    std::optional<std::vector<std::uint8_t>> manifest;
    std::optional<std::vector<std::uint8_t>> signature;
    // Why the updater refused the job, for the user.
    std::optional<LocalizedText> refusal;

    UpdaterResult() = default;
    UpdaterResult(Status status, std::optional<std::int64_t> httpStatus = std::nullopt,
                           std::optional<std::vector<std::uint8_t>> manifest = std::nullopt,
                           std::optional<std::vector<std::uint8_t>> signature = std::nullopt,
                           std::optional<LocalizedText> refusal = std::nullopt)
        : status(status),
          httpStatus(httpStatus),
          manifest(std::move(manifest)),
          signature(std::move(signature)),
          refusal(std::move(refusal)) {}

    friend bool operator==(const UpdaterResult&, const UpdaterResult&) = default;
    std::size_t hash() const noexcept {
        return HashBuilder().add(status).add(httpStatus).add(manifest).add(signature).add(refusal).value();
    }

    // {"httpStatus"?, "manifest"?, "refusal"?, "signature"?, "status"}; bytes
    // as base64.
    JSONValue toJSON() const;
    static UpdaterResult fromJSON(const JSONValue& value);
};

template <>
struct EnumText<UpdaterResult::Status> {
    using S = UpdaterResult::Status;
    static constexpr EnumNames<S, 5> names{{{
        {S::ok, "ok"},
        {S::offline, "offline"},
        {S::timeout, "timeout"},
        {S::refused, "refused"},
        {S::failed, "failed"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::UpdaterRequest)
MORVANE_STD_HASH(morvane::UpdaterJob)
MORVANE_STD_HASH(morvane::UpdaterResult)
