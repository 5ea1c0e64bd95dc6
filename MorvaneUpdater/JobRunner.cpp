/*
 * Carries out the updater's check and download jobs and turns every outcome, errors included, into
 * an UpdaterResult. A check fetches the channel's manifest and signature and hands them back as
 * received. A download fetches the same pair, verifies it against the job's version and the last
 * sequence recorded for the channel, then gets the archive into a work folder, checks its size,
 * digest and bundle, and stages it. Each step returns either its value or a finished result, and
 * the first such result ends the job. The recorded sequence is raised only when a matching archive
 * is staged.
 */
#include "MorvaneUpdater/JobRunner.h"

#include <filesystem>

#include "MorvaneUpdater/UpdaterLog.h"
#include "feed/Feed.h"
#include "feed/FeedError.h"
#include "feed/UpdateRefusal.h"

namespace morvane {

namespace {

using Status = UpdaterResult::Status;

// Without a refusal the result carries the status alone, with no text; download() uses that for a
// version that doesn't parse.
UpdaterResult refused(std::optional<UpdateRefusal> refusal = std::nullopt,
                      const std::optional<std::string>& version = std::nullopt) {
    UpdaterResult r(Status::refused);
    if (refusal) r.refusal = refusalText(*refusal, version);
    return r;
}

UpdaterResult failedWith(Status status, std::optional<std::int64_t> http = std::nullopt) {
    return UpdaterResult(status, http);
}

// The file's size, or -1 when it cannot be read.
std::int64_t sizeOf(const std::string& path) {
    // The error_code form reports failure without throwing. The -1 can't equal a real archive
    // size, so an unreadable file fails the comparison in download().
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

// A read error becomes nullopt, which is unequal to any digest, so callers treat an unreadable
// file as a mismatch.
std::optional<std::string> digestOf(const std::string& path) {
    try {
        return FeedHash::sha256OfFile(path);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

UpdaterResult JobRunner::run(const UpdaterJob& job) const {
    UpdaterResult result;
    switch (job.kind) {
        case UpdaterJob::Kind::check: {
            // A job that names no channel uses stable, as in download().
            auto step = fetch(job.channel.value_or(UpdateChannel::stable));
            if (auto* bodies = std::get_if<Bodies>(&step)) {
                result = UpdaterResult(Status::ok, std::nullopt, std::move(bodies->manifest),
                                       std::move(bodies->signature));
            } else {
                result = std::get<UpdaterResult>(std::move(step));
            }
            break;
        }
        case UpdaterJob::Kind::download:
            result = download(job);
            break;
        case UpdaterJob::Kind::install:
            // Installing isn't done by this class, so such a job is answered with a refusal and
            // nothing is touched.
            result = UpdaterResult(Status::refused);
            break;
    }
    // The number is the HTTP status when the result has one, such as 404 for a missing manifest,
    // and 0 otherwise.
    UpdaterLog::write(std::string(toString(job.kind)) + ": " + std::string(toString(result.status)) + " " +
                      std::to_string(result.httpStatus.value_or(0)));
    return result;
}

JobRunner::Step<JobRunner::Bodies> JobRunner::fetch(UpdateChannel channel) const {
    Bodies bodies;
    // Returns nullopt on success and the finished result on failure. Anything but 200 is a
    // failure, redirects included, because the client returns a 3xx without following it.
    const auto one = [this](const std::string& url, std::int64_t limit,
                            std::vector<std::uint8_t>& into) -> std::optional<UpdaterResult> {
        try {
            auto body = net.get(url, limit);
            if (body.status != 200) return failedWith(Status::failed, body.status);
            into = std::move(body.bytes);
            return std::nullopt;
        } catch (const std::exception& e) {
            return failedWith(HTTPNetwork::failure(e));
        } catch (...) {
            return failedWith(Status::failed);
        }
    };
    // The signature is requested only after the manifest has arrived, so a failure of the first
    // costs no second request.
    if (auto f = one(Feed::manifestURL(channel), manifestLimit, bodies.manifest)) return *f;
    if (auto f = one(Feed::signatureURL(channel), signatureLimit, bodies.signature)) return *f;
    return bodies;
}

JobRunner::Step<FeedManifest> JobRunner::verify(const std::vector<std::uint8_t>& manifest,
                                                const std::vector<std::uint8_t>& signature, UpdateChannel channel,
                                                const std::string& version) const {
    try {
        // The last recorded sequence goes into the expectation, so the verifier can turn down a
        // feed older than one already accepted.
        const FeedExpect expect(channel, version, staging.lastSequence(channel));
        return verifier.verify(Feed::manifestName(channel), manifest, signature, expect).manifest;
    } catch (const FeedError& e) {
        switch (e.which()) {
            case FeedError::Case::unsupportedFormat:
                return refused(UpdateRefusal::feedFormat);
            // Reported as failed, not refused, with the text that asks for a new download: the
            // feed holds another version than the job names.
            case FeedError::Case::otherVersion: {
                UpdaterResult r(Status::failed);
                r.refusal = refusalText(UpdateRefusal::downloadAgain, version);
                return r;
            }
            case FeedError::Case::rollback:
                return refused(UpdateRefusal::rollback);
            default:
                return refused(UpdateRefusal::didntCheckOut, version);
        }
    } catch (...) {
        return refused(UpdateRefusal::didntCheckOut, version);
    }
}

UpdaterResult JobRunner::download(const UpdaterJob& job) const {
    // The job's version is read once, here.
    const std::optional<SemVer> wanted = job.version ? SemVer::parse(*job.version) : std::nullopt;
    if (!wanted) return refused();
    const std::string version = *job.version;
    const UpdateChannel channel = job.channel.value_or(UpdateChannel::stable);

    const auto app = containingApp();
    if (!app) return refused(UpdateRefusal::notInApplications);
    if (auto refusal = UpdaterSystem::applicationsCheck(*app, applications)) return refused(*refusal, version);
    const auto current = SemVer::parse(running);
    // The wanted version must be strictly newer: with 1.4.0 running, a job for 1.4.0 or 1.3.9 is
    // refused before any request is made. A running version that doesn't parse is refused too.
    if (!current || !(*current < *wanted)) return refused(UpdateRefusal::rollback);

    auto fetched = fetch(channel);
    if (auto* failure = std::get_if<UpdaterResult>(&fetched)) return *failure;
    const Bodies bodies = std::get<Bodies>(std::move(fetched));
    auto checked = verify(bodies.manifest, bodies.signature, channel, version);
    if (auto* failure = std::get_if<UpdaterResult>(&checked)) return *failure;
    const FeedManifest manifest = std::get<FeedManifest>(std::move(checked));
    const auto& archive = manifest.zip;

    if (const auto staged = staging.stagedCopy(*wanted)) {
        // The staged archive is compared with the manifest just verified, not the one staged
        // beside it. A match saves the download; a mismatch or an unreadable file falls through to
        // a new one.
        if (digestOf(staged->zip) == archive.sha256) {
            staging.raise(manifest.sequence, channel);
            return UpdaterResult(Status::ok);
        }
    }
    const auto url = Feed::archiveURL(archive.name);
    if (!url) return refused(UpdateRefusal::didntCheckOut, version);

    std::string work;
    try {
        work = staging.workFolder();
    } catch (...) {
        return UpdaterResult(Status::failed);
    }
    // The work folder goes on every path out, success included.
    struct Cleanup {
        Staging& staging;
        // Refers to `work`, which is declared earlier and so is destroyed after this guard.
        const std::string& folder;
        ~Cleanup() { staging.finishWork(folder); }
    } cleanup{staging, work};

    const std::string file = work + "/" + archive.name;
    HTTPNetwork::Download got;
    try {
        // The archive is exactly the manifest's size: the transfer stops at
        // the first byte past it.
        got = net.download(*url, file, archive.size);
    } catch (const NetError& e) {
        // A body longer than the signed manifest says is wrong content, not a network problem, so
        // it is refused; other NetErrors are reported as failed.
        if (e.kind == NetError::Kind::tooLarge) return refused(UpdateRefusal::didntCheckOut, version);
        return failedWith(HTTPNetwork::failure(e));
    } catch (const std::exception& e) {
        return failedWith(HTTPNetwork::failure(e));
    } catch (...) {
        return failedWith(Status::failed);
    }
    if (got.status != 200) return failedWith(Status::failed, got.status);
    // The transfer limit catches a body that is too long; this catches one that is too short,
    // before the digest is computed.
    if (sizeOf(file) != archive.size) return refused(UpdateRefusal::didntCheckOut, version);
    if (digestOf(file) != archive.sha256) return refused(UpdateRefusal::didntCheckOut, version);

    std::string bundle;
    try {
        // Unpacked into a folder of its own, apart from the archive. This copy serves only the
        // bundle check: stage() is given the archive, and the cleanup removes the rest.
        const std::string unpacked = work + "/x";
        Staging::makeFolder(unpacked);
        bundle = UpdaterSystem::unpack(file, unpacked, UnpackLimits::forArchive(archive.size));
    } catch (...) {
        return refused(UpdateRefusal::didntCheckOut, version);
    }
    if (const auto reason = system.checkBundle(bundle, *wanted, osVersion)) {
        UpdaterLog::write("download: the archive's Morvane didn't check out (" + *reason + ")");
        return refused(UpdateRefusal::didntCheckOut, version);
    }
    try {
        staging.stage(version, channel, bodies.manifest, bodies.signature, file);
    } catch (...) {
        return refused(UpdateRefusal::didntCheckOut, version);
    }
    // Comes after stage() so that a download that fails earlier leaves the recorded sequence as it
    // was.
    staging.raise(manifest.sequence, channel);
    staging.prune(version);
    return UpdaterResult(Status::ok);
}

}  // namespace morvane
