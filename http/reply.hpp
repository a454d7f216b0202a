#pragma once
// The two answer forms every handler uses: the plain-text error and JSON.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace http {

// Status code, text/plain, nosniff, message and one line feed. Handlers call
// it as their last act.
void error(response& res, std::string_view message, unsigned status);

std::string_view reasonPhrase(unsigned status);

// A JSON value: text, integer, array, map (members come out in byte order of
// their keys) or record (fields in the order given).
struct jsonValue;
using jsonArray = std::vector<jsonValue>;
using jsonMap = std::map<std::string, jsonValue>;
using jsonRecord = std::vector<std::pair<std::string, jsonValue>>;
struct jsonValue {
    std::variant<std::string, std::int64_t, jsonArray, jsonMap, jsonRecord> v;
    jsonValue(std::string s) : v(std::move(s)) {}
    jsonValue(const char* s) : v(std::string(s)) {}
    jsonValue(std::int64_t i) : v(i) {}
    jsonValue(jsonArray a) : v(std::move(a)) {}
    jsonValue(jsonMap m) : v(std::move(m)) {}
    jsonValue(jsonRecord r) : v(std::move(r)) {}
};

// Appends s as a JSON string: <, >, & as \u003c \u003e \u0026, U+2028/2029
// escaped, each byte that is not valid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);
void appendJSON(std::string& out, const jsonValue& v);

// 200, application/json, compact JSON and one line feed.
void writeJSON(response& res, const jsonValue& v);
// The same for a body already encoded (without its line feed).
void writeJSONText(response& res, std::string encoded);

}  // namespace http
