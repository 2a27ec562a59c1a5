// The fixed messages a kernel writes before it ends the process.
#pragma once

#include <cstddef>
#include <cstdio>

namespace murv {

// Writes `length` bytes of `message` to `stream` as one item; the result is
// ignored.
void write_abort_message(const char* message, std::size_t length, std::FILE* stream);

// Writes the message (a string literal, its line feed included) to standard
// error and aborts the process.
[[noreturn]] void abort_with_message(const char* message, std::size_t length);

template <std::size_t N>
[[noreturn]] inline void abort_with(const char (&message)[N]) {
    abort_with_message(message, N - 1);
}

}  // namespace murv
