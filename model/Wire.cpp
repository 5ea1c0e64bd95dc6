/*
 * Turns messages into lines of JSON and back, and works out where the agent's socket lies. A
 * record's conversion builds a JSON value, which the line writer turns into text; a received line
 * goes through the decoder first and then the record's reader. The socket path comes from an
 * override, else the runtime folder, else the home folder.
 */
#include "model/Wire.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "model/JSONCodec.h"

namespace morvane {

namespace Wire {

std::string encode(const JSONValue& message) { return message.write(); }

std::string line(const JSONValue& message) {
    std::string text = message.write();
    text += '\n';
    return text;
}

JSONValue decode(std::string_view text) {
    // Only one line feed is taken off, so with two at the end the parser still sees the first.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return JSONValue::parse(text);
}

std::optional<std::string> groupContainer() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value means no container, and the caller falls back to the home
    // folder.
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    std::string dir(runtime);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are already gone, so "/run/user/1000//" becomes "/run/user/1000/" before
    // the group id is added; the root keeps its single slash.
    if (dir != "/") dir += '/';
    dir += groupId;
    return dir;
}

std::string realHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // The system may give no size limit (-1), and then the buffer starts at 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    std::string home;
    // A buffer that is too small is doubled and the lookup repeated. From 16384 bytes, six
    // doublings reach 1048576, which is still tried once before giving up.
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // The entry's strings point into the buffer, so the folder is copied out before the buffer
    // goes.
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') home = found->pw_dir;
    if (home.empty()) {
        const char* env = std::getenv("HOME");
        if (env != nullptr) home = env;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string socketPath(const Environment& environment, const std::optional<std::string>& container,
                       const std::string& home) {
    if (auto it = environment.find("MORVANE_SOCKET"); it != environment.end() && !it->second.empty())
        return it->second;
    if (container) {
        std::string path = *container;
        if (path.empty() || path.back() != '/') path += '/';
        return path + "agent.sock";
    }
    return home + "/Library/Group Containers/" + std::string(groupId) + "/agent.sock";
}

// The override is checked here as well, so that the container and the user database are not
// consulted when it already decides the path.
std::string socketPath(const Environment& environment) {
    if (auto it = environment.find("MORVANE_SOCKET"); it != environment.end() && !it->second.empty())
        return it->second;
    const auto container = groupContainer();
    // With a container the home folder is not used, so an empty string is passed and the user
    // lookup is skipped.
    return socketPath(environment, container, container ? std::string() : realHome());
}

}  // namespace Wire

namespace {

std::int64_t readWhole(const JSONObjectReader& r, std::string_view key) { return r.integer(key); }

}  // namespace

JSONValue WireRequest::toJSON() const {
    JSONValue::Object o;
    o["args"] = args;
    o["id"] = JSONValue(id);
    o["op"] = enumToJSON(op);
    o["v"] = JSONValue(v);
    return JSONValue(std::move(o));
}

WireRequest WireRequest::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "WireRequest");
    WireRequest q;
    q.v = readWhole(r, "v");
    q.id = readWhole(r, "id");
    q.op = readEnum<WireOp>(r, "op");
    // `args` must be there; JSON null is a value like any other.
    const auto it = r.object().find("args");
    if (it == r.object().end()) throw JSONError("WireRequest: missing key args");
    q.args = it->second;
    return q;
}

JSONValue WireResponse::toJSON() const {
    JSONValue::Object o;
    // Presence alone decides whether the error and result are written; the success flag has no say
    // in it.
    if (error) o["error"] = error->toJSON();
    o["id"] = JSONValue(id);
    o["ok"] = JSONValue(ok);
    if (result) o["result"] = *result;
    o["v"] = JSONValue(v);
    return JSONValue(std::move(o));
}

WireResponse WireResponse::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "WireResponse");
    WireResponse s;
    s.v = readWhole(r, "v");
    s.id = readWhole(r, "id");
    s.ok = r.boolean("ok");
    if (const JSONValue* res = r.optional("result")) s.result = *res;
    if (const JSONValue* err = r.optional("error")) s.error = PouchError::fromJSON(*err);
    return s;
}

JSONValue WireEvent::toJSON() const {
    JSONValue::Object o;
    o["data"] = data;
    o["event"] = enumToJSON(event);
    o["v"] = JSONValue(v);
    return JSONValue(std::move(o));
}

WireEvent WireEvent::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "WireEvent");
    WireEvent e;
    e.v = readWhole(r, "v");
    e.event = readEnum<Name>(r, "event");
    // Without data the field keeps its default value.
    if (const JSONValue* d = r.optional("data")) e.data = *d;
    return e;
}

}  // namespace morvane
