#pragma once
// A value or the text of what went wrong. File-system failures carry the
// form "op path: message" so that they can be answered to clients as they are.
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct failure {
    std::string text;
};

template <class T>
class result {
public:
    result(T v) : v_(std::move(v)) {}
    result(failure f) : v_(std::move(f)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, failure> v_;
};

template <>
class result<void> {
public:
    result() = default;
    result(failure f) : err_(std::move(f.text)), failed_(true) {}
    explicit operator bool() const { return !failed_; }
    const std::string& error() const { return err_; }

private:
    std::string err_;
    bool failed_ = false;
};

// "op path: message"
inline failure fsFailure(std::string_view op, std::string_view path, std::string_view message) {
    std::string t;
    t.reserve(op.size() + path.size() + message.size() + 3);
    t.append(op).append(" ").append(path).append(": ").append(message);
    return failure{std::move(t)};
}

}  // namespace platform
