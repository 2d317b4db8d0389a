/*
 * Turns JSON text into a tree of JsonValue by recursive descent. ParseJson clears the result, runs
 * one Reader over the text and accepts it only when the outermost value and the white space around
 * it reach the last byte. The Reader's methods share one cursor and leave it near the fault when
 * they fail, which is where the error position comes from. Find then looks up members in the
 * finished tree.
 */
#include "json_value.h"

#include <cctype>
#include <cstdlib>

namespace {

// Holds the text by reference, so the text must outlive it. `at` never passes s.size(), which Word
// relies on, as compare throws beyond the end.
struct Reader {
    const std::string& s;
    size_t at = 0;
    void Space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t')) ++at;
    }
    bool Word(const char* w) {
        const std::string word(w);
        if (s.compare(at, word.size(), word) != 0) return false;
        at += word.size();
        return true;
    }
    bool String(std::string* out) {
        if (at >= s.size() || s[at] != '"') return false;
        ++at;
        out->clear();
        while (at < s.size() && s[at] != '"') {
            const unsigned char c = static_cast<unsigned char>(s[at]);
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += char(c);
                ++at;
                continue;
            }
            if (++at >= s.size()) return false;
            const char e = s[at++];
            if (e == 'u') {
                if (at + 4 > s.size()) return false;
                for (size_t k = 0; k < 4; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(s[at + k]))) return false;
                const long code = std::strtol(s.substr(at, 4).c_str(), nullptr, 16);
                at += 4;
                *out += code < 0x80 ? char(code) : '?';
            } else {
                // The two strings pair by index: n is at 5 in `from`, and to[5] is the newline.
                const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                const size_t k = from.find(e);
                if (k == std::string::npos) return false;
                *out += to[k];
            }
        }
        if (at >= s.size()) return false;
        ++at;
        return true;
    }
    // Depth is 0 for the outermost value and grows by one per container, so 65 nested arrays parse
    // and a 66th fails, which bounds the recursion.
    bool Value(JsonValue* v, int depth) {
        if (depth > 64) return false;
        Space();
        if (at >= s.size()) return false;
        const char c = s[at];
        if (c == '{') {
            v->kind = JsonValue::kObject;
            ++at;
            Space();
            if (at < s.size() && s[at] == '}') return ++at, true;
            for (;;) {
                Space();
                std::string key;
                if (!String(&key)) return false;
                Space();
                if (at >= s.size() || s[at++] != ':') return false;
                JsonValue member;
                if (!Value(&member, depth + 1)) return false;
                v->members.emplace_back(key, std::move(member));
                Space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                return at < s.size() && s[at++] == '}';
            }
        }
        if (c == '[') {
            v->kind = JsonValue::kArray;
            ++at;
            Space();
            if (at < s.size() && s[at] == ']') return ++at, true;
            for (;;) {
                JsonValue item;
                if (!Value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                Space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                return at < s.size() && s[at++] == ']';
            }
        }
        if (c == '"') return v->kind = JsonValue::kString, String(&v->text);
        if (Word("true")) return v->kind = JsonValue::kBool, v->boolean = true, true;
        // `boolean` is left at its default, so *v must be newly made.
        if (Word("false")) return v->kind = JsonValue::kBool, true;
        if (Word("null")) return v->kind = JsonValue::kNull, true;
        // A number as JSON writes it: no leading '+', no bare '.', no hex.
        const size_t start = at;
        if (at < s.size() && s[at] == '-') ++at;
        if (at >= s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))) return false;
        while (at < s.size() && (std::isdigit(static_cast<unsigned char>(s[at])) || s[at] == '.' || s[at] == 'e' ||
                                 s[at] == 'E' || s[at] == '+' || s[at] == '-'))
            ++at;
        char* end = nullptr;
        const std::string number = s.substr(start, at - start);
        v->kind = JsonValue::kNumber;
        // The characters were gathered in any order, so strtod must use them all: 1-2 is refused
        // because it stops at the minus.
        v->number = std::strtod(number.c_str(), &end);
        return end && *end == 0;
    }
};

}  // namespace

// The first match wins when a key occurs twice. The pointer leads into `members` and lasts only
// while they are unchanged.
const JsonValue* JsonValue::Find(const std::string& key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
    Reader r{text};
    *value = JsonValue{};
    bool ok = r.Value(value, 0);
    r.Space();
    // Text left over is a fault: [1, 2]x stops at byte 6 of 7.
    ok = ok && r.at == text.size();
    if (!ok && error) *error = "not JSON at byte " + std::to_string(r.at);
    return ok;
}
