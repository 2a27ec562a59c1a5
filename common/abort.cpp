/*
 * Writes a fixed message to a stream in one write, ignoring the result, then aborts the process.
 */
#include "common/abort.hpp"

#include <cstdlib>

namespace murv {

void write_abort_message(const char* message, std::size_t length, std::FILE* stream) {
    (void)std::fwrite(message, length, 1, stream);
}

void abort_with_message(const char* message, std::size_t length) {
    write_abort_message(message, length, stderr);
    // Abort runs no exit handlers; standard error is unbuffered by default, so the message is
    // already out.
    std::abort();
}

}  // namespace murv
