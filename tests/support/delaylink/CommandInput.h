#pragma once

// The command lines the link's helpers read on standard input, one at a time.

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

namespace delaylink {

// Reads what standard input has now and hands each whole line (without its newline) to `each`,
// which says whether it understood it: an understood line is echoed on standard output, as the
// caller's sign that it took effect. False once the input ended.
inline bool readCommands(std::string& input, const std::function<bool(const std::string&)>& each)
{
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    input.append(chunk, size_t(n));
    for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        const std::string line = input.substr(0, end);
        if (each(line)) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    return true;
}

} // namespace delaylink
