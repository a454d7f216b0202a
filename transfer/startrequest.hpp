#pragma once
// The body of "/api/start": which file is coming and how long it is.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// The same two fields as a listing entry; empty or zero when absent.
struct startRequest {
    std::string Path;
    std::int64_t Size = 0;
};

// Decodes a start request while its body arrives. Only the first JSON value
// counts: white space may precede it and whatever follows it is ignored.
// The value is an object or null; member names match "path" and "size"
// without regard to case, the later of a repeated member counts; "path" is a
// string or null, "size" an integer within int64 (no fraction, no exponent)
// or null; other members are ignored.
class startDecoder {
public:
    startDecoder();
    ~startDecoder();
    startDecoder(const startDecoder&) = delete;
    startDecoder& operator=(const startDecoder&) = delete;

    // Takes the next piece of the body; true once the outcome is settled (the
    // first value is complete, or the body cannot be a start request), after
    // which no more pieces are needed.
    bool feed(std::string_view piece);
    // The body has ended: settles a value that only its end completes.
    void finish();
    // Whether the body held a well-formed start request; valid once settled.
    bool ok() const;
    const startRequest& value() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// The whole body at once.
std::optional<startRequest> decodeStart(std::string_view body);

}  // namespace transfer
