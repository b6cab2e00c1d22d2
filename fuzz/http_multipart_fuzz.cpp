// Multipart parser under arbitrary bodies and chunkings.
// fuzz-sources: src/http/multipart.cpp src/http/url.cpp
// fuzz-libs: -lboost_url
//
// Input: byte 0 picks how the body is cut into feed() calls, byte 1 picks the limits, the rest is
// the body (boundary "fuzzB"). The same body is parsed whole and cut; both must agree exactly,
// parsed sizes can never exceed the body, and no temporary file may outlive its form.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace mp = brimvale::http::multipart;

namespace {

const std::string kBoundary = "fuzzB";

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) broken(what);
}

// One private directory per process, so every file in it is the parser's. A plain array keeps the
// path alive for the exit handler, after static strings are gone.
char g_temp_dir[] = "/tmp/multipart-fuzz-XXXXXX";

void make_temp_dir() {
    static const bool made = [] {
        if (::mkdtemp(g_temp_dir) == nullptr) broken("mkdtemp");
        std::atexit([] { ::rmdir(g_temp_dir); });
        return true;
    }();
    (void)made;
}

std::size_t temp_files() {
    DIR* d = ::opendir(g_temp_dir);
    if (d == nullptr) broken("opendir");
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
    }
    ::closedir(d);
    return n;
}

mp::Limits pick_limits(std::uint8_t b) {
    static const std::uint64_t memory[] = {0, 1, 7, 32u << 20};
    mp::Limits l;
    l.max_memory = memory[b & 3];
    l.extra_value_bytes = (b & 4) ? 0 : 5;
    if (b & 8) l.extra_value_bytes = 1u << 20;
    l.max_parts = (b & 16) ? 3 : 1000;
    l.max_part_header_bytes = (b & 32) ? 48 : 16u << 10;
    l.temp_dir = g_temp_dir;
    return l;
}

// Cut points from a small generator seeded by the pattern byte; 0 feeds one byte at a time.
std::vector<std::size_t> pick_cuts(std::uint8_t pattern, std::size_t size) {
    std::vector<std::size_t> cuts;
    std::uint32_t state = pattern * 2654435761u + 1;
    const std::uint32_t span = 1 + pattern % 64;
    for (std::size_t at = 0;;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        at += pattern == 0 ? 1 : 1 + state % span;
        if (at >= size) break;
        cuts.push_back(at);
    }
    return cuts;
}

struct Outcome {
    bool ok = false;
    std::string error;
    mp::Form form;
};

Outcome run(std::string_view body, const std::vector<std::size_t>& cuts, const mp::Limits& limits) {
    mp::Parser p(kBoundary, limits);
    if (!cuts.empty()) p.size_hint(body.size());
    Outcome out;
    std::size_t from = 0;
    bool fed = true;
    for (std::size_t i = 0; i <= cuts.size() && fed; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        fed = p.feed(body.substr(from, to - from));
        from = to;
    }
    out.ok = fed && p.finish();
    out.error = p.error();
    check(out.ok == out.error.empty(), "error text set exactly on failure");
    out.form = p.take();
    return out;
}

std::size_t spooled(const mp::Form& f) {
    std::size_t n = 0;
    for (const auto& file : f.files) n += !file.in_memory();
    return n;
}

// Checks one form and renders everything a caller can see of it.
std::string inspect(const Outcome& r, std::size_t body_size) {
    if (!r.ok) check(r.form.values.empty() && r.form.files.empty(), "failed parse hands out nothing");
    std::string out;
    std::uint64_t total = 0;
    for (const auto& [k, v] : r.form.values) {
        check(!k.empty(), "values have names");
        total += k.size() + v.size();
        out += k + '=' + v + '\n';
    }
    for (const auto& f : r.form.files) {
        check(!f.field.empty() && !f.filename.empty(), "files have field and file names");
        total += f.size;
        if (f.in_memory()) {
            check(f.data.size() == f.size, "in-memory size");
        } else {
            struct stat st {};
            check(f.data.empty(), "spooled file holds no memory");
            check(::stat(f.temp_path.c_str(), &st) == 0, "temp file exists");
            check(static_cast<std::uint64_t>(st.st_size) == f.size, "temp file size");
        }
        std::string content, error;
        check(f.read_all(content, error), "read back");
        check(content.size() == f.size, "read back size");
        out += f.field + '|' + f.filename + '|' + f.content_type + '|' + (f.in_memory() ? "m|" : "d|") +
               content + '\n';
    }
    check(total <= body_size, "parsed sizes within the body");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    make_temp_dir();
    const mp::Limits limits = pick_limits(data[1]);

    // The first line of the body doubles as the parameters of a content type.
    const std::string content_type = "multipart/form-data" + std::string(body.substr(0, body.find('\n')));
    if (auto b = mp::boundary_from_content_type(content_type)) {
        check(!b->empty() && b->size() <= 70, "boundary length");
        mp::Parser p(*b);
        check(p.feed("--" + *b + "--") && p.finish(), "a boundary taken from a content type is usable");
    }

    {
        Outcome whole = run(body, {}, limits);
        check(temp_files() == spooled(whole.form), "temp files of the whole parse");
        const std::string seen_whole = inspect(whole, body.size());

        Outcome cut = run(body, pick_cuts(data[0], body.size()), limits);
        check(temp_files() == spooled(whole.form) + spooled(cut.form), "temp files of the cut parse");
        check(cut.ok == whole.ok, "same verdict however the body is cut");
        check(cut.error == whole.error, "same error however the body is cut");
        check(inspect(cut, body.size()) == seen_whole, "same form however the body is cut");
    }
    check(temp_files() == 0, "temp files removed with their forms");
    return 0;
}
