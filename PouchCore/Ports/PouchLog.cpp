/*
 * Joins pieces into a fixed-size log line, reduces errors to codes and delivers finished lines to
 * syslog or to a capturing sink. Runtime text takes the escaping path into the line, while
 * literals, numbers and codes are appended directly. A full line silently drops what follows, so
 * the important part belongs in front.
 */
#include "PouchCore/Ports/PouchLog.h"

#include <syslog.h>

#include <charconv>
#include <memory>

namespace morvane {

PouchLogLine::Code::Code(const CoreError& error) { set(error.code()); }

PouchLogLine::PouchLogLine(std::initializer_list<Piece> pieces) {
    for (const Piece& p : pieces) {
        switch (p.kind_) {
            case Piece::Kind::literal: append(p.literal_); break;
            case Piece::Kind::number: {
                // The longest 64-bit values, signed or unsigned, take 20 characters, so the
                // conversion can't run out of room.
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, p.number_);
                append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
                break;
            }
            case Piece::Kind::unsignedNumber: {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, p.unsignedNumber_);
                append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
                break;
            }
            case Piece::Kind::code: append(p.code_.text()); break;
            case Piece::Kind::text: appendEscaped(p.text_); break;
        }
    }
}

void PouchLogLine::appendEscaped(std::string_view t) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : t) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (byte >= 0x20 && byte != 0x7f && c != '\\') {
            append(std::string_view(&c, 1));
            continue;
        }
        // A line break becomes \x0a, and a backslash itself becomes \x5c, so escapes stay
        // unambiguous.
        const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
        // Whole or not at all: a cut escape would read as other text.
        if (capacity - size_ < sizeof escaped) return;
        append(std::string_view(escaped, sizeof escaped));
    }
}

PouchLogLine::Code codeOf(const std::exception& error) {
    if (auto* core = dynamic_cast<const CoreError*>(&error)) return PouchLogLine::Code(*core);
    if (auto* pouch = dynamic_cast<const PouchError*>(&error)) return PouchLogLine::Code(pouch->code);
    return PouchLogLine::Code(PouchError::Code::internal);
}

// Unlike the overload above, this one sends other errors, and a null pointer, through
// pouchErrorFrom instead of reporting internal.
PouchLogLine::Code codeOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CoreError& core) {
        return PouchLogLine::Code(core);
    } catch (...) {
    }
    return PouchLogLine::Code(pouchErrorFrom(error).code);
}

std::string PouchLog::formatted(const PouchLogLine& line) {
    return std::string(category) + ": " + std::string(line.description());
}

void PouchLog::emit(const PouchLogLine& line) {
    static std::once_flag opened;
    // openlog keeps the pointer it is given, so the identity must be a string that lives as long
    // as the program.
    std::call_once(opened, [] { openlog(subsystem, LOG_PID | LOG_NDELAY, LOG_USER); });
    const std::string text = formatted(line);
    // The line is only literals, numbers and codes, so it may be shown as is.
    syslog(LOG_NOTICE, "%s", text.c_str());
}

PouchLogSink CapturingLog::sink() {
    // The sink holds a plain pointer to this object, which must outlive every copy of it.
    return [this](const PouchLogLine& line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line.description());
    };
}

std::vector<std::string> CapturingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void CapturingLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace morvane
