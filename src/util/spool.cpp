#include "util/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brimvale::util {

namespace {
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status SpoolFile::open(const std::string& dir) {
    std::string where = dir;
    if (where.empty()) {
        const char* env = std::getenv("TMPDIR");
        where = (env != nullptr && *env != '\0') ? env : "/tmp";
    }
    std::string path = where + "/brimvale-answer-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(errno_text("create temporary file in " + where));
    // Gone from the directory at once: the open descriptor is all that keeps it.
    ::unlink(path.c_str());
    return {};
}

Status SpoolFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("write temporary file"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status SpoolFile::read(std::uint64_t offset, std::size_t length, std::string& out) const {
    const std::size_t at = out.size();
    out.resize(at + length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out.data() + at + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.resize(at);
            return fail(n < 0 ? errno_text("read temporary file")
                              : "read temporary file: shorter than written");
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace brimvale::util
