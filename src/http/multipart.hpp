#pragma once
// Streaming multipart/form-data parser for uploads. The body is fed in pieces as it arrives from
// the socket; file content stays in memory up to a budget and the rest is spooled to temporary
// files, so the raw body is never held beside its parsed parts. Every temporary file belongs to
// the Form (or, until take(), the Parser) and is removed when that object goes away, whatever
// ended the request.
//
// Kept free of <expected> and util/error.hpp so the fuzz target can be built with clang: errors
// are plain texts.
//
// Accepted syntax:
// - The delimiter is CRLF "--" boundary; the first one may open the body without the CRLF. A
//   boundary followed by anything but transport padding (blanks), a line end or "--" is content.
// - Preamble before the first delimiter and epilogue after the closing one are ignored.
// - Boundary lines and part header lines may end in CRLF or a bare LF; folded header lines are
//   refused. Content always ends at CRLF "--" boundary.
// - Content-Disposition "form-data" with "name" and "filename" parameters (tokens or quoted
//   strings with backslash escapes; other parameters, "filename*" included, are ignored). A part
//   without a name, or whose disposition is not form-data, is skipped but still counted.
// - A part with a filename parameter is a file, even with an empty body. An empty filename
//   (filename="") makes the part a value, as browsers send it for an empty file input.
//
// Limits (see Limits): the file memory budget, the non-file allowance, the part count and the
// size of one part's header block. Anything refused fails the whole parse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::http::multipart {

// The boundary of a "multipart/form-data" content type (media type case-insensitive), quoted or
// not, among other parameters in any order. nullopt for another media type, a missing, repeated
// or empty boundary, one longer than 70 characters, or characters outside those a boundary may
// hold (letters, digits, '()+_,-./:=? and inner blanks).
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// Memory shared by every form being parsed at once (in practice the whole process): file content
// held in memory is taken from it as it arrives, and content that does not fit is spooled to a
// temporary file instead, so many uploads at once cost disk rather than memory that is not there.
class MemoryPool {
public:
    virtual ~MemoryPool() = default;
    // Takes `bytes` when they fit, without waiting.
    virtual bool try_take(std::uint64_t bytes) noexcept = 0;
    virtual void give_back(std::uint64_t bytes) noexcept = 0;
    // Whether others wait for memory this form holds: then a refused take sends all of it to
    // disk, not only the file that did not fit.
    virtual bool others_wait() const noexcept { return false; }
};

// Descriptors of temporary files open right now in the whole process (content being spooled or
// read back): they count against the open-file limit beside the connections.
std::size_t open_temp_files() noexcept;

struct Limits {
    // File content held in memory, shared by all files of the form. A file that no longer fits
    // in what is left is spooled whole to a temporary file and gives its share back.
    std::uint64_t max_memory = 32u << 20;
    // Non-file content (values, field names, file names and content types) may total at most
    // max_memory + extra_value_bytes; beyond that the form is "multipart: message too large".
    std::uint64_t extra_value_bytes = 10u << 20;
    // Parts counted whether used or skipped.
    std::size_t max_parts = 1000;
    // Header block of one part, the rest of its boundary line and the blank line included. Long
    // enough for a file name of several KiB, short enough that 1000 parts stay cheap.
    std::size_t max_part_header_bytes = 16u << 10;
    // Where temporary files go; "" means $TMPDIR, or /tmp without it.
    std::string temp_dir;
    // When set, file content held in memory also takes its bytes from here (see MemoryPool); the
    // form gives them back as it lets go of the content.
    MemoryPool* pool = nullptr;
    // Values of these fields are kept up to the given number of bytes. A longer one is dropped as
    // it arrives (its bytes still count against the limits above) and the form remembers it
    // (Form::overlong), so that the caller can refuse it without having held it.
    std::vector<std::pair<std::string, std::uint64_t>> value_limits;
};

struct File;

// The content of one file opened for reading: separate from reading so that callers can tell
// the two failures apart.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // The whole content into `out` (replacing it). False with `error` set on a read failure or
    // when the temporary file no longer has the size that was written.
    bool read_all(std::string& out, std::string& error);
    // The same into `out`, which has room for the file's size in bytes.
    bool read_into(char* out, std::string& error);

private:
    friend struct File;
    const std::string* memory_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct File {
    std::string field;         // form field name
    std::string filename;      // as sent; never a safe path
    std::string content_type;  // the part's Content-Type, "" when absent
    std::uint64_t size = 0;
    std::string data;       // the content when held in memory
    std::string temp_path;  // the temporary file when spooled ("" otherwise); owned by the Form

    bool in_memory() const noexcept { return temp_path.empty(); }
    // Opens the content (memory needs no opening, a temporary file is opened read-only). The
    // File must outlive `out`.
    bool open(OpenFile& out, std::string& error) const;
    // open() then read_all() in one step.
    bool read_all(std::string& out, std::string& error) const;
};

class Form {
public:
    std::vector<std::pair<std::string, std::string>> values;  // non-file fields, in order
    std::vector<File> files;                                  // every file of every field, in upload order

    // First value of the field, nullptr when it has none.
    const std::string* value(std::string_view name) const;
    // Whether a value of the field was longer than Limits::value_limits let it be (and dropped).
    bool overlong(std::string_view name) const;

    Form() = default;
    ~Form();  // removes every temporary file
    Form(Form&& other) noexcept;
    Form& operator=(Form&& other) noexcept;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    // Removes the temporary files and empties the form.
    void clear() noexcept;

    // File content held in memory and taken from Limits::pool.
    std::uint64_t pooled() const noexcept { return pooled_; }
    // From now on the caller accounts for the pooled bytes: the form no longer gives them back.
    std::uint64_t disown_pooled() noexcept { return std::exchange(pooled_, 0); }
    // Frees a file's content held in memory once the caller has it elsewhere; its pooled bytes go
    // back unless they were disowned.
    void drop_content(File& file) noexcept;
    // Writes every file held in memory to a temporary file ("" means $TMPDIR, or /tmp) and frees
    // its memory, giving pooled bytes back. False with `error` set when a file cannot be written;
    // the form is whole either way.
    bool spool_memory(const std::string& temp_dir, std::string& error);

private:
    friend class Parser;
    MemoryPool* pool_ = nullptr;
    std::uint64_t pooled_ = 0;  // file content in memory taken from pool_
    std::vector<std::string> overlong_;
};

class Parser {
public:
    // An invalid boundary (see boundary_from_content_type) fails the first feed().
    explicit Parser(std::string boundary, Limits limits = {});
    ~Parser();  // removes the temporary files of a form not taken
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The body's total length when known (Content-Length): lets in-memory file content be
    // allocated once instead of grown.
    void size_hint(std::uint64_t body_bytes) noexcept { size_hint_ = body_bytes; }

    // Consumes the next piece of the body. False once the body is refused or malformed: error()
    // tells why, the partial form and its temporary files are gone and nothing more is consumed.
    // Bytes after the closing boundary are ignored.
    bool feed(std::string_view chunk);
    // Moves the content of every file held in memory to temporary files and gives its memory
    // back: an upload whose client stalls holds disk rather than memory others may need. The file
    // being received goes on into its temporary file. False once the parse failed (see error()).
    bool spool_held();
    // The body has ended: true when the closing boundary was seen and nothing failed. Otherwise
    // false with error() set, and the partial form is dropped.
    bool finish();
    // "" until something fails; the texts start with "multipart: ".
    const std::string& error() const noexcept { return error_; }
    // The parsed form after finish() returned true; an empty form otherwise.
    Form take();

private:
    enum class State { preamble, boundary_line, headers, content, done, failed };
    enum class PartKind { skip, value, file };

    std::size_t process(std::string_view in);
    std::size_t scan_delimiter(std::string_view in, std::size_t from, bool& found, bool& closing);
    bool boundary_line(std::string_view line);
    bool header_line(std::string_view line);
    bool start_content();
    bool content(std::string_view bytes, std::uint64_t body_left);
    bool end_part();
    bool spill(File& file, std::string_view more);
    bool write_spool(std::string_view bytes);
    bool close_spool();
    bool fail(std::string message);

    std::string delimiter_;  // CRLF "--" boundary
    Limits limits_;
    std::uint64_t size_hint_ = 0;
    std::uint64_t fed_ = 0;
    std::string buf_;  // bytes kept between feed() calls: a possible delimiter, an incomplete line
    State state_ = State::preamble;
    std::string error_;
    Form form_;

    // The part being read.
    PartKind kind_ = PartKind::skip;
    std::size_t header_bytes_ = 0;
    std::size_t line_scanned_ = 0;  // bytes of a buffered incomplete line already searched for LF
    bool have_disposition_ = false;
    bool have_content_type_ = false;
    std::optional<std::string> name_;
    std::optional<std::string> filename_;
    std::string content_type_;
    int spool_fd_ = -1;

    std::uint64_t value_room_ = 0;  // what the current value may still grow by
    std::size_t parts_ = 0;
    std::uint64_t file_memory_ = 0;  // file content held in memory, the current file's included
    std::uint64_t other_bytes_ = 0;  // non-file content
};

}  // namespace brimvale::http::multipart
