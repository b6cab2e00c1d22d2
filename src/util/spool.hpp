#pragma once
// A temporary file for bytes that would take too much memory: written once, front to back, and
// read back in pieces. It has no name from the moment it is made, so nothing of it outlives its
// owner, however the process ends.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brimvale::util {

class SpoolFile {
public:
    SpoolFile() = default;
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Makes the file in `dir` ("" means $TMPDIR, or /tmp without it).
    Status open(const std::string& dir = {});
    bool is_open() const noexcept { return fd_ >= 0; }
    Status append(std::string_view bytes);
    // Appends `length` bytes from `offset` to `out`.
    Status read(std::uint64_t offset, std::size_t length, std::string& out) const;
    std::uint64_t size() const noexcept { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace brimvale::util
