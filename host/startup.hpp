#pragma once
// The pieces of start-up that are more than one line.
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Reports a start-up failure, waits for Enter (or the end of input) and exits with 1.
[[noreturn]] void fatal(std::string_view text);

// The shared folder: the argument exactly as typed when given, else Downloads/Fenlo under the home folder.
std::string chooseSharedDir(int argc, char** argv);

// The shared folder as downloads and uploads confine client paths to it: in
// clean, absolute form, so that a folder typed with a trailing separator or
// as a relative path works, while naming the same folder.
std::string confinementRoot(const std::string& sharedDir);

// 8 lowercase hexadecimal digits from 4 secure random bytes.
std::string drawKey();

// The IPv4 address other devices should use, or "localhost".
std::string lanIP();
// The rule lanIP applies to interface addresses: the first private IPv4 one.
std::string firstPrivateIPv4(const std::vector<std::string>& addresses);

std::string banner(std::string_view link, std::string_view sharedDir);

}  // namespace host
