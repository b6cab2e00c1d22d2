#include "http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "http/media_type.hpp"
#include "http/url.hpp"
#include "util/text.hpp"

namespace brimvale::http::multipart {

namespace {

using boost::beast::iequals;

constexpr std::size_t max_boundary = 70;
// Slack an in-memory file may keep after a generous size-hinted allocation before it is trimmed.
constexpr std::size_t max_slack = 64u << 10;

using util::is_blank;
using util::trim;

// Explicit ranges keep the test independent of the locale. The space is in the set because it may
// stand inside a boundary; valid_boundary() refuses it at the end.
bool is_bchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool valid_boundary(std::string_view b) {
    // A trailing space could not be told from the blanks that may pad a boundary line.
    if (b.empty() || b.size() > max_boundary || b.back() == ' ') return false;
    for (char c : b) {
        if (!is_bchar(c)) return false;
    }
    return true;
}

std::string errno_text(std::string_view what) {
    // errno is copied first because building the string may change it.
    const int e = errno;
    std::string out(what);
    out += ": ";
    out += std::strerror(e);
    return out;
}

// Walks the "; name=value" parameters after a media or disposition type, handing each to `f`
// (which may refuse it). Values are tokens or quoted strings with backslash escapes; blanks
// around ';' and '=' are allowed, empty parameters between two ';' are skipped.
template <class F>
bool parse_params(std::string_view s, F&& f) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && is_blank(s[i])) ++i;
    };
    for (;;) {
        skip_blanks();
        if (i == s.size()) return true;
        // After a value only blanks may precede the next ';', so "; a=b c" is refused here.
        if (s[i] != ';') return false;
        ++i;
        skip_blanks();
        if (i == s.size()) return true;
        // The second ';' is left unread, so the next round takes it as the start of its own
        // parameter.
        if (s[i] == ';') continue;
        const std::size_t name_start = i;
        while (i < s.size() && is_tchar(s[i])) ++i;
        const std::string_view name = s.substr(name_start, i - name_start);
        if (name.empty()) return false;
        skip_blanks();
        if (i == s.size() || s[i] != '=') return false;
        ++i;
        skip_blanks();
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next byte literal, so "a\"b" in quotes yields a"b. With
                // nothing after the backslash the string can't be closed and the parameters are
                // refused.
                if (c == '\\') {
                    if (i == s.size()) return false;
                    value.push_back(s[i++]);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return false;
        } else {
            // An unquoted value runs to the next ';' or blank and its characters are not checked,
            // so boundary=a/b is taken as a/b.
            const std::size_t start = i;
            while (i < s.size() && s[i] != ';' && !is_blank(s[i])) ++i;
            // An empty unquoted value is refused, while a quoted "" gets through. That is how
            // filename="" reaches the caller as an empty string.
            if (i == start) return false;
            value.assign(s.substr(start, i - start));
        }
        if (!f(name, std::move(value))) return false;
    }
}

// Descriptors of temporary files open right now, in every form of the process.
std::atomic<std::size_t> g_open_temp_files{0};

// Every descriptor of a temporary file is opened and closed through these, so it is counted.
int counted(int fd) {
    if (fd >= 0) g_open_temp_files.fetch_add(1, std::memory_order_relaxed);
    return fd;
}
int close_counted(int fd) {
    g_open_temp_files.fetch_sub(1, std::memory_order_relaxed);
    return ::close(fd);
}

// A new temporary file for upload content, open for writing; -1 with `error` set on failure.
int create_temp(const std::string& temp_dir, std::string& path, std::string& error) {
    std::string dir = temp_dir;
    if (dir.empty()) {
        const char* env = std::getenv("TMPDIR");
        dir = (env != nullptr && *env != '\0') ? env : "/tmp";
    }
    path = dir + "/brimvale-upload-XXXXXX";
    const int fd = counted(::mkostemp(path.data(), O_CLOEXEC));
    if (fd < 0) error = errno_text("multipart: create temporary file in " + dir);
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    // write() may take fewer bytes than offered, so the loop goes on with the rest. EINTR means
    // nothing was written and the same bytes are tried again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::size_t open_temp_files() noexcept { return g_open_temp_files.load(std::memory_order_relaxed); }

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
    const auto [media, params] = split_type(content_type);
    if (!iequals(media, "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary;
    const bool ok = parse_params(params, [&](std::string_view name, std::string value) {
        if (!iequals(name, "boundary")) return true;
        // Returning false for a second boundary makes parse_params() fail, so a repeated parameter
        // gives nullopt rather than the first or last value.
        if (boundary) return false;
        boundary = std::move(value);
        return true;
    });
    if (!ok || !boundary || !valid_boundary(*boundary)) return std::nullopt;
    return boundary;
}

// ---- OpenFile / File / Form

OpenFile::~OpenFile() {
    if (fd_ >= 0) close_counted(fd_);
}

// The source is left with no descriptor, so the two objects never close the same one.
OpenFile::OpenFile(OpenFile&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close_counted(fd_);
        memory_ = std::exchange(other.memory_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// For memory this copies the string as it is now. For a temporary file, `out` is sized first
// because read_into() writes straight into its buffer.
bool OpenFile::read_all(std::string& out, std::string& error) {
    if (memory_ != nullptr) {
        out = *memory_;
        return true;
    }
    out.resize(size_);
    return read_into(out.data(), error);
}

bool OpenFile::read_into(char* out, std::string& error) {
    if (memory_ != nullptr) {
        // The File's string can be emptied or changed after opening, for instance by
        // drop_content(). Comparing sizes keeps memcpy within the size_ bytes that `out` has room
        // for.
        if (memory_->size() != size_) {
            error = "read: content no longer in memory";
            return false;
        }
        std::memcpy(out, memory_->data(), memory_->size());
        return true;
    }
    if (fd_ < 0) {
        error = "read: file not open";
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = errno_text("stat");
        return false;
    }
    // The size is compared before reading, so a file that was cut short or grew since it was
    // written is reported instead of being returned in part.
    if (static_cast<std::uint64_t>(st.st_size) != size_) {
        error = "read: temporary file holds " + std::to_string(st.st_size) + " bytes, expected " +
                std::to_string(size_);
        return false;
    }
    std::size_t done = 0;
    while (done < size_) {
        // pread takes an explicit offset and leaves the file position alone, so the same OpenFile
        // can be read again from the start.
        const ssize_t n = ::pread(fd_, out + done, size_ - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text("read");
            return false;
        }
        // The file can still shrink after fstat; without this test the loop would spin on
        // zero-byte reads.
        if (n == 0) {
            error = "read: unexpected end of temporary file";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::open(OpenFile& out, std::string& error) const {
    out = OpenFile{};
    out.size_ = size;
    if (in_memory()) {
        out.memory_ = &data;
        return true;
    }
    const int fd = counted(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        error = errno_text("open " + temp_path);
        return false;
    }
    out.fd_ = fd;
    return true;
}

bool File::read_all(std::string& out, std::string& error) const {
    OpenFile f;
    return open(f, error) && f.read_all(out, error);
}

const std::string* Form::value(std::string_view name) const {
    for (const auto& [k, v] : values) {
        if (k == name) return &v;
    }
    return nullptr;
}

Form::~Form() { clear(); }

// pooled_ is set to 0 in the source so the bytes go back to the pool once, and its file list is
// emptied so its destructor doesn't unlink files this form now owns.
Form::Form(Form&& other) noexcept
    : values(std::move(other.values)),
      files(std::move(other.files)),
      pool_(other.pool_),
      pooled_(std::exchange(other.pooled_, 0)),
      overlong_(std::move(other.overlong_)) {
    other.values.clear();
    other.files.clear();
    other.overlong_.clear();
}

Form& Form::operator=(Form&& other) noexcept {
    if (this != &other) {
        // What this form held goes first: its temporary files are removed and its bytes returned
        // to its own pool before pool_ is replaced.
        clear();
        values = std::move(other.values);
        files = std::move(other.files);
        pool_ = other.pool_;
        pooled_ = std::exchange(other.pooled_, 0);
        overlong_ = std::move(other.overlong_);
        other.values.clear();
        other.files.clear();
        other.overlong_.clear();
    }
    return *this;
}

void Form::clear() noexcept {
    // The paths are used before files.clear() destroys them. Pool bytes are given back after the
    // strings are freed, so the pool doesn't offer memory still in use. With pooled_ at 0, a
    // second call returns nothing more.
    for (const File& f : files) {
        if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
    }
    files.clear();
    values.clear();
    overlong_.clear();
    if (pool_ != nullptr) pool_->give_back(pooled_);
    pooled_ = 0;
}

bool Form::overlong(std::string_view name) const {
    for (const auto& n : overlong_) {
        if (n == name) return true;
    }
    return false;
}

void Form::drop_content(File& file) noexcept {
    const std::uint64_t bytes = file.data.size();
    // Swapping with an empty string releases the buffer, whereas clear() would keep its capacity.
    // file.size is left as it was.
    std::string().swap(file.data);
    // No more than pooled_ goes back. After disown_pooled() that is 0, so dropping a 500-byte file
    // frees its memory but returns nothing to the pool.
    const std::uint64_t back = bytes < pooled_ ? bytes : pooled_;
    pooled_ -= back;
    if (pool_ != nullptr) pool_->give_back(back);
}

bool Form::spool_memory(const std::string& temp_dir, std::string& error) {
    for (File& f : files) {
        if (!f.in_memory() || f.data.empty()) continue;
        std::string path;
        const int fd = create_temp(temp_dir, path, error);
        if (fd < 0) return false;
        // From here the form owns the file, so every way out removes it.
        f.temp_path = std::move(path);
        const bool written = write_all(fd, f.data);
        if (!written) error = errno_text("multipart: write temporary file");
        if (close_counted(fd) != 0 && written && errno != EINTR) {
            error = errno_text("multipart: close temporary file");
            return false;
        }
        if (!written) return false;
        drop_content(f);
    }
    return true;
}

// ---- Parser

Parser::Parser(std::string boundary, Limits limits) : limits_(std::move(limits)) {
    form_.pool_ = limits_.pool;
    // The parser starts out failed with an empty delimiter_; feed() and finish() test the state
    // first, so no search runs with it.
    if (!valid_boundary(boundary)) {
        state_ = State::failed;
        error_ = "multipart: invalid boundary";
        return;
    }
    delimiter_ = "\r\n--" + boundary;
    // The first delimiter may open the body without the line end before it.
    buf_ = "\r\n";
}

Parser::~Parser() {
    if (spool_fd_ >= 0) close_counted(spool_fd_);
}

bool Parser::fail(std::string message) {
    state_ = State::failed;
    error_ = std::move(message);
    if (spool_fd_ >= 0) close_counted(spool_fd_);
    spool_fd_ = -1;
    form_.clear();
    buf_.clear();
    buf_.shrink_to_fit();
    return false;
}

// How much of a new piece goes behind bytes kept from the one before, at a time: a delimiter
// ends within it, and a header line that does not is settled by doubling.
constexpr std::size_t kSettleBytes = 256;

bool Parser::feed(std::string_view chunk) {
    if (state_ == State::failed) return false;
    if (state_ == State::done) return true;
    try {
        // What is kept from before (a possible delimiter, an unfinished line) takes only as much
        // of the new piece as settles it; the rest of the piece is read where it lies, not
        // copied behind it.
        while (!buf_.empty() && !chunk.empty()) {
            const std::size_t take = std::min(chunk.size(), std::max(buf_.size(), kSettleBytes));
            buf_.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            fed_ += take;
            const std::size_t used = process(buf_);
            if (state_ == State::failed) return false;
            if (state_ == State::done) break;
            buf_.erase(0, used);
        }
        if (state_ != State::done && !chunk.empty()) {
            fed_ += chunk.size();
            const std::size_t used = process(chunk);
            if (state_ == State::failed) return false;
            if (state_ != State::done) buf_.assign(chunk.substr(used));
        }
        if (state_ == State::done) {
            buf_.clear();
            buf_.shrink_to_fit();
        }
        return true;
    } catch (const std::exception& e) {
        return fail(std::string("multipart: ") + e.what());
    }
}

bool Parser::finish() {
    if (state_ == State::failed) return false;
    if (state_ != State::done) return fail("multipart: unexpected end of body");
    return true;
}

Form Parser::take() {
    if (state_ != State::done) return Form{};
    // The move leaves form_ empty, so the parser's destruction doesn't affect the taken form and a
    // second take() gives an empty one.
    return std::move(form_);
}

// Consumes what it can of `in` and returns how much; the rest must be offered again with more
// bytes after it. On failure it returns at once: `in` may point into the cleared buffer.
std::size_t Parser::process(std::string_view in) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        switch (state_) {
            case State::preamble:
            case State::content: {
                bool found = false;
                bool closing = false;
                const std::size_t end = scan_delimiter(in, pos, found, closing);
                if (state_ == State::content && end > pos) {
                    // An upper bound on the body bytes left, this piece included. With a hint of
                    // 1000, 400 fed and 300 of them still unread in `in`, it is 600 + 300 = 900.
                    const std::uint64_t unfed = size_hint_ > fed_ ? size_hint_ - fed_ : 0;
                    if (!content(in.substr(pos, end - pos), unfed + (in.size() - pos))) return pos;
                }
                // The bytes from `end` on may begin a delimiter, so they stay unconsumed and come
                // back in front of the next chunk.
                if (!found) return end;
                if (state_ == State::content && !end_part()) return pos;
                if (closing) {
                    state_ = State::done;
                    // Claiming the whole input as consumed is what discards the epilogue. A
                    // closing delimiter met in the preamble also ends here, giving an empty form.
                    return in.size();
                }
                // Stops right behind the boundary, so blanks and the line end after it are read as
                // the boundary line.
                pos = end + delimiter_.size();
                state_ = State::boundary_line;
                header_bytes_ = 0;
                break;
            }
            case State::boundary_line:
            case State::headers: {
                // A line trickling in byte by byte must not be searched from its start each time.
                const std::size_t nl = in.find('\n', pos + line_scanned_);
                const std::size_t avail = (nl == std::string_view::npos ? in.size() : nl + 1) - pos;
                // Checked before the line is complete, so a line without an end can't grow the
                // buffer past the limit. With 16000 bytes used and 400 waiting, 16400 exceeds the
                // default 16384.
                if (header_bytes_ + avail > limits_.max_part_header_bytes) {
                    fail("multipart: part header too large");
                    return pos;
                }
                if (nl == std::string_view::npos) {
                    line_scanned_ = avail;
                    return pos;
                }
                line_scanned_ = 0;
                header_bytes_ += avail;
                std::string_view line = in.substr(pos, nl - pos);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                pos = nl + 1;
                const bool ok = state_ == State::boundary_line ? boundary_line(line) : header_line(line);
                if (!ok) return pos;
                break;
            }
            case State::done:
                return in.size();
            case State::failed:
                return pos;
        }
    }
    return pos;
}

// Finds the next delimiter at or after `from`. Returns where the bytes before it end: with
// `found` the delimiter starts there (`closing` when "--" follows it); without, the bytes from
// there on might still begin a delimiter and must wait for more input.
std::size_t Parser::scan_delimiter(std::string_view in, std::size_t from, bool& found, bool& closing) {
    const std::size_t d = delimiter_.size();
    for (std::size_t p = in.find(delimiter_, from); p != std::string_view::npos;
         p = in.find(delimiter_, p + 1)) {
        const std::size_t after = p + d;
        // The delimiter ends the input, so what follows it is unknown. Returning with `found`
        // false holds it back until the next byte decides; a single '-' after it waits likewise.
        if (after >= in.size()) return p;
        const char c = in[after];
        if (c == '-') {
            if (after + 1 >= in.size()) return p;
            if (in[after + 1] == '-') {
                found = closing = true;
                return p;
            }
        } else if (is_blank(c) || c == '\r' || c == '\n') {
            found = true;
            return p;
        }
        // The boundary runs on into other characters: this is content, not a delimiter.
    }
    // A whole delimiter would have been found above, so just the last d - 1 bytes can hold the
    // start of one. For boundary AB, d is 6 and in 20 bytes the search starts at 15.
    std::size_t tail = in.size() > d - 1 ? in.size() - (d - 1) : 0;
    if (tail < from) tail = from;
    for (std::size_t q = in.find('\r', tail); q != std::string_view::npos; q = in.find('\r', q + 1)) {
        if (std::string_view(delimiter_).starts_with(in.substr(q))) return q;
    }
    return in.size();
}

bool Parser::boundary_line(std::string_view line) {
    for (char c : line) {
        // scan_delimiter() accepts a boundary followed by a blank without looking further, so
        // "--AB x" is recognised as a delimiter and then refused here.
        if (!is_blank(c)) return fail("multipart: malformed boundary line");
    }
    if (++parts_ > limits_.max_parts) return fail("multipart: too many parts");
    // Everything learned about the previous part is reset, or a part without its own headers would
    // inherit the old name.
    kind_ = PartKind::skip;
    have_disposition_ = false;
    have_content_type_ = false;
    name_.reset();
    filename_.reset();
    content_type_.clear();
    state_ = State::headers;
    return true;
}

bool Parser::header_line(std::string_view line) {
    if (line.empty()) return start_content();
    const std::size_t colon = line.find(':');
    // A leading blank marks a folded line. The empty line was handled above, so front() has a
    // character to read.
    if (is_blank(line.front()) || colon == std::string_view::npos || colon == 0) {
        return fail("multipart: malformed part header");
    }
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
        if (!is_tchar(c)) return fail("multipart: malformed part header");
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Type")) {
        // A flag is used because an empty content_type_ can also come from a header with a blank
        // value.
        if (have_content_type_) return fail("multipart: malformed part header");
        have_content_type_ = true;
        content_type_.assign(value);
        return true;
    }
    if (!iequals(name, "Content-Disposition")) return true;
    if (have_disposition_) return fail("multipart: malformed part header");
    have_disposition_ = true;
    const auto [type, params] = split_type(value);
    const bool ok = parse_params(params, [&](std::string_view pname, std::string pvalue) {
        std::optional<std::string>* slot = nullptr;
        if (iequals(pname, "name")) {
            slot = &name_;
        } else if (iequals(pname, "filename")) {
            slot = &filename_;
        } else {
            return true;
        }
        // A repeated name or filename fails the whole parse, so there is no choice between two
        // values.
        if (slot->has_value()) return false;
        *slot = std::move(pvalue);
        return true;
    });
    if (!ok || type.empty()) return fail("multipart: malformed part header");
    // Without a name, start_content() leaves the part as skipped.
    if (!iequals(type, "form-data")) name_.reset();
    return true;
}

bool Parser::start_content() {
    state_ = State::content;
    kind_ = PartKind::skip;
    if (!name_ || name_->empty()) return true;
    kind_ = (filename_ && !filename_->empty()) ? PartKind::file : PartKind::value;
    const std::uint64_t other_limit = limits_.max_memory + limits_.extra_value_bytes;
    // Names count even when the part has no content, so many empty parts still use up the
    // allowance. The total runs over the whole form and is not reset between parts.
    other_bytes_ += name_->size();
    if (kind_ == PartKind::file) other_bytes_ += filename_->size() + content_type_.size();
    if (other_bytes_ > other_limit) return fail("multipart: message too large");
    if (kind_ == PartKind::value) {
        // The maximum value means no limit of its own. The loop doesn't stop at a match, so the
        // last entry for a field counts.
        value_room_ = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [field, most] : limits_.value_limits) {
            if (field == *name_) value_room_ = most;
        }
        // The entry is added before its content arrives, so content() can append to back() and a
        // part with no bytes still appears in the form.
        form_.values.emplace_back(std::move(*name_), std::string{});
        return true;
    }
    File f;
    f.field = std::move(*name_);
    f.filename = std::move(*filename_);
    f.content_type = std::move(content_type_);
    form_.files.push_back(std::move(f));
    return true;
}

bool Parser::content(std::string_view bytes, std::uint64_t body_left) {
    const std::uint64_t n = bytes.size();
    switch (kind_) {
        case PartKind::skip:
            return true;
        case PartKind::value: {
            other_bytes_ += n;
            if (other_bytes_ > limits_.max_memory + limits_.extra_value_bytes) {
                return fail("multipart: message too large");
            }
            auto& [name, value] = form_.values.back();
            if (n > value_room_) {
                // Not kept: the caller refuses the field without the cost of holding it.
                if (!form_.overlong(name)) form_.overlong_.push_back(name);
                std::string().swap(value);
                value_room_ = 0;
                return true;
            }
            value_room_ -= n;
            value.append(bytes);
            return true;
        }
        case PartKind::file:
            break;
    }
    File& f = form_.files.back();
    if (spool_fd_ >= 0) {
        if (!write_spool(bytes)) return false;
        f.size += n;
        return true;
    }
    const std::uint64_t room = limits_.max_memory - file_memory_;
    if (n > room) return spill(f, bytes);
    if (limits_.pool != nullptr) {
        if (!limits_.pool->try_take(n)) {
            if (!limits_.pool->others_wait()) return spill(f, bytes);
            // Others wait for memory: what the form holds goes to disk, not only this file.
            if (!spool_held()) return false;
            if (spool_fd_ < 0) return spill(f, bytes);
            if (!write_spool(bytes)) return false;
            f.size += n;
            return true;
        }
        form_.pooled_ += n;
    }
    if (f.data.empty() && size_hint_ > 0) {
        const std::uint64_t want = body_left < room ? body_left : room;
        f.data.reserve(static_cast<std::size_t>(want));
    }
    f.data.append(bytes);
    f.size += n;
    file_memory_ += n;
    return true;
}

bool Parser::spill(File& file, std::string_view more) {
    std::string path, error;
    const int fd = create_temp(limits_.temp_dir, path, error);
    if (fd < 0) return fail(std::move(error));
    spool_fd_ = fd;
    // From here the form owns the file, so every way out removes it.
    file.temp_path = std::move(path);
    // Bytes already held go first to keep the content in order. On failure the form has been
    // cleared and `file` no longer exists, hence the immediate return.
    if (!write_spool(file.data) || !write_spool(more)) return false;
    // Must precede drop_content(), which empties the string whose size is subtracted. If files
    // hold 31 of 32 MiB, 1 of them this file's, a further 2 MiB spills it and brings the count to
    // 30.
    file_memory_ -= file.data.size();
    form_.drop_content(file);
    file.size += more.size();
    return true;
}

bool Parser::spool_held() {
    if (state_ == State::failed) return false;
    // The file being received goes first, and its further content after it.
    if (state_ == State::content && kind_ == PartKind::file && spool_fd_ < 0 &&
        !form_.files.back().data.empty()) {
        if (!spill(form_.files.back(), {})) return false;
    }
    std::string error;
    if (!form_.spool_memory(limits_.temp_dir, error)) return fail(std::move(error));
    file_memory_ = 0;
    return true;
}

bool Parser::write_spool(std::string_view bytes) {
    if (!write_all(spool_fd_, bytes)) return fail(errno_text("multipart: write temporary file"));
    return true;
}

bool Parser::close_spool() {
    const int fd = std::exchange(spool_fd_, -1);
    if (close_counted(fd) != 0 && errno != EINTR) return fail(errno_text("multipart: close temporary file"));
    return true;
}

bool Parser::end_part() {
    if (kind_ != PartKind::file) return true;
    if (spool_fd_ >= 0) return close_spool();
    File& f = form_.files.back();
    // A file of 1 MiB at the start of a 10 MiB body may have reserved nearly 10 MiB; the excess is
    // above max_slack and is released. Smaller slack is kept to spare a copy.
    if (f.data.capacity() - f.data.size() > max_slack) f.data.shrink_to_fit();
    return true;
}

}  // namespace brimvale::http::multipart
