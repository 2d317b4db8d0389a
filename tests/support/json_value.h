// A small JSON reader for the tests of the CLI's --json outputs: strict
// enough that text which is not JSON fails to parse.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;                             // an array's
    std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in order
    // The member `key` of an object; nullptr when absent or not an object.
    const JsonValue* Find(const std::string& key) const;
};

// Parses the whole of `text` (white space around it allowed); false with
// the position of the first fault in *error otherwise.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error);
