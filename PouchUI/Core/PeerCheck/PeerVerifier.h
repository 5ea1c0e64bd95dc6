#pragma once
// Who is on the other end of an accepted socket: the window app, the
// updater, or neither. The kernel gives the peer's process and user
// (SO_PEERCRED, and a pidfd that pins the process while it is looked at);
// /proc/<pid>/exe gives its program, whose detached signature (CodeIdentity)
// is checked against the code requirement of the channel it claims. A
// process that has code mapped besides its program and the system
// libraries it asked for (LD_PRELOAD, code copied into memory no file
// backs, a library's code changed in memory, a runtime it never needed)
// when it is looked at, or is traced, is refused; what its mappings can't
// show (code it unmapped before, a chain of its libraries' own unchanged
// code) is not seen. A small policy turns the facts into a decision; the development allowance lets
// unsigned builds of the same user in, and is off unless a development build
// is told MORVANE_DEV=1.
//
// Stateless: plain values and static functions. The reasons are plain
// English for the agent's own use; none reaches the peer.

#include "PouchUI/Core/PeerCheck/ProcMaps.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "PouchUI/Core/PeerCheck/CodeClosure.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "PouchUI/Core/PeerCheck/RequirementEvaluator.h"
#include "PouchUI/Core/PeerCheck/SystemFiles.h"
#include "model/EnumText.h"
#include "model/Wire.h"

namespace morvane {

enum class PeerChannel { window, updater };

template <>
struct EnumText<PeerChannel> {
    static constexpr EnumNames<PeerChannel, 2> names{
        {{{PeerChannel::window, "window"}, {PeerChannel::updater, "updater"}}}};
};

struct PeerRequirements {
    std::string window;
    std::string updater;

    PeerRequirements(std::string window, std::string updater)
        : window(std::move(window)), updater(std::move(updater)) {}

    // The window app's and the updater's standard requirements.
    static const PeerRequirements& standard();

    // `updater` with its text when the identifier is the updater's, else
    // `window` with the window's text (also for none).
    std::pair<PeerChannel, std::string> pick(const std::optional<std::string>& identifier) const;
};

struct PeerFacts {
    std::int32_t pid = 0;
    std::optional<std::uint32_t> uid;
    bool sameUser = false;
    std::optional<std::string> identifier;
    std::optional<std::string> teamId;
    bool signed_ = false;
    bool adhoc = false;
    bool requirementOk = false;
    std::optional<PeerChannel> channel;
    std::optional<std::string> reason;
    // The program the process ran when it was checked (device and inode of
    // /proc/<pid>/exe); none when it could not be looked up.
    std::optional<ProgramFile> program;
    // The check could not finish for want of descriptors or memory: not a
    // verdict on the peer; check again later.
    bool outOfResources = false;

    friend bool operator==(const PeerFacts&, const PeerFacts&) = default;
};

class PeerDecision {
public:
    enum class Kind { allow, allowDev, deny };

    static PeerDecision allow(PeerChannel c) { return PeerDecision(Kind::allow, c, {}); }
    static PeerDecision allowDev(PeerChannel c) { return PeerDecision(Kind::allowDev, c, {}); }
    static PeerDecision deny(std::string reason) { return PeerDecision(Kind::deny, std::nullopt, std::move(reason)); }

    Kind kind() const { return kind_; }
    // The carried channel; none for deny.
    std::optional<PeerChannel> channel() const { return channel_; }
    // The reason of a deny; empty otherwise.
    const std::string& reason() const { return reason_; }

    friend bool operator==(const PeerDecision&, const PeerDecision&) = default;

private:
    PeerDecision(Kind k, std::optional<PeerChannel> c, std::string r)
        : kind_(k), channel_(c), reason_(std::move(r)) {}
    Kind kind_;
    std::optional<PeerChannel> channel_;
    std::string reason_;
};

struct PeerPolicy {
    bool allowDevSameUser = false;
    std::optional<PeerChannel> devChannel;

    PeerPolicy() = default;
    PeerPolicy(bool allowDevSameUser, std::optional<PeerChannel> devChannel = std::nullopt)
        : allowDevSameUser(allowDevSameUser), devChannel(devChannel) {}
    // The allowance is on exactly when the honoured environment has
    // MORVANE_DEV = "1"; a release build (debug false) never has it.
    static PeerPolicy fromEnvironment(const Wire::Environment& environment, bool debug);

    PeerDecision decide(const PeerFacts& facts) const;

    friend bool operator==(const PeerPolicy&, const PeerPolicy&) = default;
};

class PeerCheck {
public:
    static constexpr std::string_view windowIdentifier = "dev.morvane.app";
    static constexpr std::string_view defaultReason = "not the Morvane window or Morvane Updater";
    static constexpr std::string_view anotherUser = "another user";
    static constexpr std::string_view foreignCode = "the peer runs code other than its program and system libraries";
    static constexpr std::string_view anonymousCode = "the peer runs code from memory that no file backs";
    static constexpr std::string_view changedCode = "the peer runs code it changed in memory";
    static constexpr std::string_view unaskedCode = "the peer runs a library its program never asked for";
    static constexpr std::string_view loaderTold = "the peer's loader was told to load code besides system libraries";
    static constexpr std::string_view traced = "the peer is being traced";
    static constexpr std::string_view noResources = "out of descriptors or memory while checking the peer";

    // The requirement text for a program identifier signed by a team.
    static std::string requirement(std::string_view identifier, std::string_view team);
    static const std::string& windowRequirement();
    static const std::string& updaterRequirement();

    // The facts of the peer of a connected socket. Never fails; every
    // problem ends in a reason. `beforeRead` is handed to the signature
    // check (CodeIdentity::signatureOf): it paces reading the program.
    static PeerFacts facts(int fd, const PeerRequirements& requirements, const CodeIdentity& identity,
                           const std::function<void(std::uint64_t)>& beforeRead = {});
    // The same with one requirement for both channels.
    static PeerFacts facts(int fd, const std::string& requirement, const CodeIdentity& identity);

    // The program process `pid` runs now; none when it has ended or can't be
    // looked up.
    static std::optional<ProgramFile> programOf(std::int32_t pid);
    // What earlier walks of one process's mappings found: the files (device,
    // inode and path) that passed, and folders looked at, while the mounts
    // stay as they were (a file passes again while it is mapped under the
    // same path; once the process's mount table was read again, every file
    // and folder is looked at afresh). Also the closure of its
    // program (what it asked the loader for; see CodeClosure) once worked
    // out, and the files found in it or beside it.
    struct MappingMemo {
        // Each passed mapping's file as stat names it (on btrfs and
        // overlayfs by another device than the mapping shows).
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, FileIdentity> files;
        std::unordered_map<std::string, bool> folders;
        std::shared_ptr<const CodeClosure> closure;
        std::set<FileIdentity> allowed;
        // Which files are the system's, by this process's mounts as the
        // last look found them (see SystemFiles::reading).
        std::shared_ptr<const SystemFiles> systemFiles;
    };
    // Why a process whose /proc/<pid>/maps text is `maps` runs foreign code:
    // executable memory that no file backs (anonymous, the heap or stack),
    // but for what the kernel maps into every process ([vdso],
    // [vsyscall]); a line that is not a mapping (it could hide one); an
    // executable mapping of a file other than `program` that
    // is not a system library (it and every folder above it the system's:
    // see SystemFiles); or one whose file is gone,
    // replaced or has no name (memfd). None when every executable mapping is
    // allowed. This is the cheap part of the walk: which library a system
    // library is, and whether its pages are still the file's, is looked at
    // by foreignCodeOf.
    static std::optional<std::string> foreignMapping(std::string_view maps, const ProgramFile& program);
    static std::optional<std::string> foreignMapping(std::string_view maps, const ProgramFile& program,
                                                     MappingMemo& memo);
    // The same for the executable lines of a maps text, read once.
    static std::optional<std::string> foreignMapping(std::span<const ProcMaps::Line> executable,
                                                     const ProgramFile& program, MappingMemo& memo);
    // Why the process `pid` runs foreign code now: what foreignMapping
    // finds; a loader variable (LD_PRELOAD, LD_AUDIT) in its environment
    // that names a file the walk would refuse (looked at first, though the
    // process can change its environment); an executable mapping of a file
    // that is not in its program's closure, a plug-in folder of a toolkit in
    // it, or a system library the session preloads into every program
    // (/etc/ld.so.preload, or this agent's own LD_PRELOAD when it started),
    // with what those need; or an executable file mapping with pages the
    // process changed (copied on write, in memory or swapped out: read from
    // /proc/<pid>/pagemap for the executable mappings alone). A reason
    // too when its mappings can't be read (it has ended); `noResources`
    // when it could not be told for want of descriptors or memory, which is
    // no verdict on the process.
    static std::optional<std::string> foreignCodeOf(std::int32_t pid, const ProgramFile& program, MappingMemo& memo);

    // Pure readers of /proc text, for the walk (and fuzzing).
    // Whether /proc/<pid>/pagemap entries of a file mapping show a page of
    // the process's own: present or swapped out, and not the file's (what
    // smaps counts as "Anonymous:" or "Swap:"). Pages not in memory are
    // still the file's.
    static bool hasOwnPages(std::span<const std::uint64_t> pagemapEntries);
    // The files the loader variables of /proc/<pid>/environ text name, as
    // written: LD_PRELOAD's (split at spaces and colons) and LD_AUDIT's
    // (split at colons).
    struct LoaderVariables {
        std::vector<std::string> preload;
        std::vector<std::string> audit;
        friend bool operator==(const LoaderVariables&, const LoaderVariables&) = default;
    };
    static LoaderVariables loaderVariablesOf(std::string_view environment);
};

}  // namespace morvane
