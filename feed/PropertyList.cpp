// The property-list reader walks tags in order: the first <dict> is the top
// level; inside it each <key> is followed by one value element, and nested
// elements are skipped by counting their depth.

#include "feed/PropertyList.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace morvane {

namespace {

// One tag without its attributes: <plist version="1.0"> has the name "plist", and </key> has the
// name "key" with closing set.
struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <true/>
};

// A forward-only cursor over the text. It holds a view, so the text must outlive it, and at_
// stands just after the last tag or comment consumed.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // The next tag, with `text` set to what stood before it; skips the
    // prolog, comments and doctype.
    std::optional<Tag> next(std::string* text) {
        while (true) {
            const auto lt = s_.find('<', at_);
            if (lt == std::string_view::npos) return std::nullopt;
            if (text) *text = std::string(s_.substr(at_, lt - at_));
            if (s_.substr(lt).starts_with("<!--")) {
                // A comment is ended by "-->" and not by the first '>', since it may hold tags
                // that must not be read as elements.
                const auto end = s_.find("-->", lt);
                if (end == std::string_view::npos) return std::nullopt;
                at_ = end + 3;
                continue;
            }
            const auto gt = s_.find('>', lt);
            if (gt == std::string_view::npos) return std::nullopt;
            std::string_view inner = s_.substr(lt + 1, gt - lt - 1);
            at_ = gt + 1;
            if (inner.starts_with('?') || inner.starts_with('!')) continue;
            Tag t;
            if (inner.starts_with('/')) {
                t.closing = true;
                inner.remove_prefix(1);
            }
            // The slash comes off before the name is cut, so both <true/> and <true /> give
            // "true".
            if (inner.ends_with('/')) {
                t.empty = true;
                inner.remove_suffix(1);
            }
            const auto sp = inner.find_first_of(" \t\r\n");
            // Without white space sp is npos, and substr then takes the whole of inner.
            t.name = std::string(inner.substr(0, sp));
            return t;
        }
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

// Replaces the five named entities in one pass, so "&amp;lt;" becomes the text "&lt;" and is not
// decoded again. An unknown name, a numeric reference or a '&' without a later ';' gives none.
std::optional<std::string> decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const auto semi = text.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        // In "a&lt;b" i is 1 and semi is 4, so the name is the 2 characters from index 2.
        const auto name = text.substr(i + 1, semi - i - 1);
        if (name == "amp") out.push_back('&');
        else if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else return std::nullopt;
        // The loop's own step then moves past the ';'.
        i = semi;
    }
    return out;
}

// Skips the rest of an element whose opening tag was just read.
bool skip(Reader& r, const std::string& name) {
    // For an array holding one dictionary the depth goes 1, 2, 1, 0. Only the tag that brings it
    // to 0 is compared with name; inner names are just counted.
    int depth = 1;
    while (depth > 0) {
        const auto t = r.next(nullptr);
        if (!t) return false;
        // An empty element has no closing tag to balance it, so it must not change the depth.
        if (t->empty) continue;
        if (t->closing) {
            --depth;
            if (depth == 0 && t->name != name) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

}  // namespace

std::optional<PropertyDict> PropertyList::parse(std::string_view xml) {
    Reader r(xml);
    std::optional<Tag> t;
    // Up to the top-level dictionary, inside <plist>.
    while ((t = r.next(nullptr)) && t->name == "plist" && !t->closing) {}
    // Reached with the first tag that does not open a plist, or with none at the end of the text.
    if (!t || t->name != "dict" || t->closing || t->empty) return std::nullopt;
    PropertyDict dict;
    while (true) {
        std::string text;
        t = r.next(&text);
        if (!t) return std::nullopt;
        // The closing tag ends the reading, so what follows the dictionary is not looked at.
        if (t->closing && t->name == "dict") break;
        if (t->name != "key" || t->closing || t->empty) return std::nullopt;
        // Replaces the text before the <key> tag with the text inside it; any tag other than
        // </key> here refuses the document.
        const auto close = r.next(&text);
        if (!close || !close->closing || close->name != "key") return std::nullopt;
        const auto key = decode(text);
        if (!key) return std::nullopt;
        const auto value = r.next(nullptr);
        if (!value || value->closing) return std::nullopt;
        // Nothing more belongs to such a value. Calling skip for it would swallow the keys that
        // follow.
        if (value->empty) continue;
        if (value->name == "string") {
            const auto end = r.next(&text);
            if (!end || !end->closing || end->name != "string") return std::nullopt;
            const auto decoded = decode(text);
            if (!decoded) return std::nullopt;
            // A repeated key keeps its last string value.
            dict[*key] = *decoded;
        } else if (!skip(r, value->name)) {
            return std::nullopt;
        }
    }
    return dict;
}

std::optional<PropertyDict> PropertyList::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One buffer of 1,048,576 bytes is both the limit and the storage.
    std::string text(1 << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A full buffer alone is not too much: a file of exactly 1 MiB passes, because peek then finds
    // the end.
    if (in.gcount() == static_cast<std::streamsize>(text.size()) && in.peek() != EOF) return std::nullopt;
    // Cuts the unused zeros so that parse sees only the file's bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse(text);
}

}  // namespace morvane
