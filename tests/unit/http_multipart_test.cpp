#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace mp = brimvale::http::multipart;
using namespace std::string_literals;

namespace {

// A private directory for temporary files, so a test can see exactly what the parser left behind.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string of
        // its own. The pointer it returns leads into that string and is copied to path_ before the
        // string goes away.
        std::string tmpl = (std::filesystem::temp_directory_path() / "multipart-test-XXXXXX").string();
        const char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    // Clears whatever a failed test left behind. Tests declare the directory before their forms,
    // so the forms are destroyed first and remove their own files.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::size_t count() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
        return n;
    }

private:
    std::string path_;
};

// Holds the form together with the verdict, so spooled files exist for as long as the Outcome
// does. Tests that count files rely on this.
struct Outcome {
    bool ok = false;
    std::string error;
    mp::Form form;
};

// Feeds `body` cut at the given ascending offsets; a failed feed ends the parse as the server would.
Outcome parse_cut(std::string_view body, const std::vector<std::size_t>& cuts, const std::string& boundary,
                  const mp::Limits& limits = {}, std::uint64_t hint = 0) {
    mp::Parser p(boundary, limits);
    // Passed on before the first feed, since it is meant for allocating ahead of the content. Zero
    // means that no hint is given.
    if (hint > 0) p.size_hint(hint);
    Outcome out;
    std::size_t from = 0;
    bool fed = true;
    // With n cuts there are n + 1 pieces, the last one running to the end of the body. A cut at 0
    // or at the body's size gives an empty piece, which the parser must accept. Cuts out of order
    // would make the length to - from wrap around.
    for (std::size_t i = 0; i <= cuts.size() && fed; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        fed = p.feed(body.substr(from, to - from));
        from = to;
    }
    // finish() is skipped after a failed feed, so the error reported is the one from the feed.
    out.ok = fed && p.finish();
    out.error = p.error();
    // Taken after failures too, so tests can check that a refused body leaves nothing in the form.
    out.form = p.take();
    return out;
}

Outcome parse(std::string_view body, const std::string& boundary, const mp::Limits& limits = {}) {
    return parse_cut(body, {}, boundary, limits);
}

// Cuts at each multiple of chunk inside the body: 10 bytes with chunk 4 are cut at 4 and 8, giving
// pieces of 4, 4 and 2. A chunk at least as long as the body means a single feed. For a non-empty
// body chunk must not be zero, or the loop would not advance.
Outcome parse_chunked(std::string_view body, std::size_t chunk, const std::string& boundary,
                      const mp::Limits& limits = {}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = chunk; at < body.size(); at += chunk) cuts.push_back(at);
    return parse_cut(body, cuts, boundary, limits);
}

// Everything a caller can observe of a form, file content read back through the public API.
std::string describe(const mp::Form& form) {
    std::string out;
    // Values are printed ahead of files, so their order relative to each other is lost, while the
    // order within each group is kept.
    for (const auto& [k, v] : form.values) out += "value [" + k + "]=[" + v + "]\n";
    for (const auto& f : form.files) {
        std::string content, error;
        // A failed read becomes part of the text instead of stopping here, so the comparison fails
        // with the reason in view.
        const bool read = f.read_all(content, error);
        out += "file [" + f.field + "] [" + f.filename + "] [" + f.content_type + "] " +
               std::to_string(f.size) + (read ? " [" + content + "]\n" : " unreadable: " + error + "\n");
    }
    return out;
}

// Reads through stdio rather than the form, so what is on disk is checked independently of
// File::read_all.
std::string file_text(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

const std::string B = "XyZzy-42";

// Two files in one field around text fields, with a preamble and an epilogue.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZzy-42\r\n"
    "Content-Disposition: form-data; name=\"description\"\r\n"
    "\r\n"
    "front door\r\n"
    "--XyZzy-42\r\n"
    "Content-Disposition: form-data; name=\"images\"; filename=\"a.png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "AAAA\r\nline two\r\n"
    "--XyZzy-42\r\n"
    "content-disposition: form-data; name=images; filename=\"b \\\"2\\\".png\"\r\n"
    "\r\n"
    "BB\0B"s
    "\r\n"
    "--XyZzy-42\r\n"
    "Content-Disposition: form-data; name=\"expire_date\"\r\n"
    "\r\n"
    "1700000000\r\n"
    "--XyZzy-42--\r\n"
    "epilogue --XyZzy-42 junk\r\n";

// The first file has 4 + 2 + 8 = 14 bytes, as the line break inside it is content. The s suffix
// takes the length from the literal, so the zero byte does not cut the text short.
const std::string kFormDescribed =
    "value [description]=[front door]\n"
    "value [expire_date]=[1700000000]\n"
    "file [images] [a.png] [image/png] 14 [AAAA\r\nline two]\n"
    "file [images] [b \"2\".png] [] 4 [BB\0B]\n"s;

// A quoted boundary may hold blanks and escapes, and a backslash is removed with the following
// character kept. A trailing blank, a control character, a missing quote or a second boundary
// parameter gives nullopt instead of a guess.
TEST(MultipartBoundary, FromContentType) {
    // 70 characters is the longest boundary the multipart standard allows; the table also tries
    // 71.
    const std::string b70(70, 'b');
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c?\"", "a b:c?"},
        {"multipart/form-data; boundary=\"a\\(b\"; charset=utf-8", "a(b"},
        {"multipart/form-data ; boundary = abc ;", "abc"},
        {"multipart/form-data; boundary=" + b70, b70},
        {"multipart/form-data; boundary=" + b70 + "b", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=\"abc \"", std::nullopt},
        {"multipart/form-data; boundary=\"a\rb\"", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; boundary", std::nullopt},
        {"multipart/form-data boundary=abc", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-datax; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mp::boundary_from_content_type(c.content_type), c.boundary) << c.content_type;
    }
}

TEST(MultipartParse, WholeBodyGivesFieldsAndFilesInOrder) {
    Outcome r = parse(kForm, B);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(describe(r.form), kFormDescribed);
    // value() returns a pointer, null for a field that was not sent, so absence differs from an
    // empty value. It is asserted first because the next line dereferences it.
    ASSERT_NE(r.form.value("expire_date"), nullptr);
    EXPECT_EQ(*r.form.value("expire_date"), "1700000000");
    EXPECT_EQ(r.form.value("delete_images"), nullptr);
    for (const auto& f : r.form.files) EXPECT_TRUE(f.in_memory());
}

TEST(MultipartParse, EverySplitGivesTheSameForm) {
    TempDir tmp;
    mp::Limits spooling;
    // With a budget of 5 the 14 bytes of the first file spill and the 4 bytes of the second fit,
    // so one run covers both kinds of storage.
    spooling.max_memory = 5;  // a.png goes to disk, b.png stays in memory
    spooling.temp_dir = tmp.path();
    for (const mp::Limits& limits : {mp::Limits{}, spooling}) {
        // The bound is inclusive, so the splits with an empty first or an empty last piece are
        // tried as well.
        for (std::size_t cut = 0; cut <= kForm.size(); ++cut) {
            Outcome r = parse_cut(kForm, {cut}, B, limits);
            ASSERT_TRUE(r.ok) << "cut " << cut << ": " << r.error;
            ASSERT_EQ(describe(r.form), kFormDescribed) << "cut " << cut;
            ASSERT_EQ(r.form.files[0].in_memory(), limits.max_memory >= 14) << "cut " << cut;
        }
        // The delimiter with its leading CRLF is 12 bytes long, so in chunks of up to 11 no
        // delimiter arrives whole and the parser has to carry a partial match from one feed to the
        // next.
        for (std::size_t chunk : {1, 2, 3, 7, 11, 64}) {
            Outcome r = parse_chunked(kForm, chunk, B, limits);
            ASSERT_TRUE(r.ok) << "chunk " << chunk << ": " << r.error;
            ASSERT_EQ(describe(r.form), kFormDescribed) << "chunk " << chunk;
        }
    }
    // Each Outcome died inside its loop round, so an entry here would be a file that outlived its
    // form.
    EXPECT_EQ(tmp.count(), 0u);
}

// Field x comes on both sides of field y, so grouping the files by field would change the order
// and fail the comparison.
TEST(MultipartParse, FilesKeepUploadOrderAcrossFields) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"1\"\r\n\r\none\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"y\"; filename=\"2\"\r\n\r\ntwo\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"3\"\r\n\r\nthree\r\n"
        "--b--";
    Outcome r = parse(body, "b");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(describe(r.form),
              "file [x] [1] [] 3 [one]\nfile [y] [2] [] 3 [two]\nfile [x] [3] [] 5 [three]\n");
}

// The blank and the brackets are allowed in a boundary but need quotes in the header. The parser
// gets the unquoted text and must match it literally.
TEST(MultipartParse, QuotedBoundaryWithSpecialCharacters) {
    const auto boundary = mp::boundary_from_content_type("multipart/form-data; boundary=\"(a b)+_,-./:=?\"");
    ASSERT_TRUE(boundary.has_value());
    const std::string body = "--" + *boundary +
                             "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + *boundary +
                             "--\r\n";
    Outcome r = parse(body, *boundary);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(describe(r.form), "value [k]=[v]\n");
}

// Content that looks like a delimiter but is not one must come back byte for byte, whatever the
// chunking.
TEST(MultipartParse, BinaryContentWithBoundaryLookalikes) {
    // A parser that holds back a possible delimiter has to give those bytes back to the content
    // when the match fails. The last CR is the hardest case: the body then reads CR CR LF, and the
    // match must start again at the second CR without losing the first.
    const std::string content =
        "--XyZzy-42\r\n"         // at the very start, without the CRLF before it
        "\0\0\r\n--XyZzy-4\r\n"  // a prefix of the delimiter
        "\r\n--XyZzy-42X\r\n"    // the boundary running on into other characters
        "\r\n--XyZzy-42-x\r\n"   // a single dash after it
        "\r\r\n\r\n-\r\n--\r\n"  // lone CRs and dashes
        "\xff\xfe\r"s;           // ends in CR, just before the real delimiter
    const std::string body =
        "--XyZzy-42\r\nContent-Disposition: form-data; name=\"f\"; filename=\"bin\"\r\n\r\n" + content +
        "\r\n--XyZzy-42--";
    const std::string want = "file [f] [bin] [] " + std::to_string(content.size()) + " [" + content + "]\n";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        Outcome r = parse_cut(body, {cut}, B);
        ASSERT_TRUE(r.ok) << "cut " << cut << ": " << r.error;
        ASSERT_EQ(describe(r.form), want) << "cut " << cut;
    }
    Outcome bytewise = parse_chunked(body, 1, B);
    ASSERT_TRUE(bytewise.ok) << bytewise.error;
    EXPECT_EQ(describe(bytewise.form), want);
}

// Parts that cannot be stored under a name are read past without failing the form. What makes a
// file is a non-empty filename; with an empty one the part becomes a plain value.
TEST(MultipartParse, AcceptedVariants) {
    struct Case {
        const char* what;
        std::string body;
        std::string form;
    };
    const Case cases[] = {
        {"empty form", "--b--", ""},
        {"empty form after preamble", "junk\r\n--b--\r\n", ""},
        {"bare LF on boundary and header lines", "--b\nContent-Disposition: form-data; name=k\n\nv\r\n--b--",
         "value [k]=[v]\n"},
        {"transport padding after the boundary",
         "--b \t\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--b--", "value [k]=[v]\n"},
        {"part without headers is skipped", "--b\r\n\r\nignored\r\n--b--", ""},
        {"part without a name is skipped",
         "--b\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nignored\r\n--b--", ""},
        {"empty name is skipped", "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nignored\r\n--b--",
         ""},
        {"other disposition types are skipped",
         "--b\r\nContent-Disposition: attachment; name=\"k\"\r\n\r\nignored\r\n--b--", ""},
        {"empty filename makes a value",
         "--b\r\nContent-Disposition: form-data; name=\"k\"; filename=\"\"\r\n\r\n\r\n--b--",
         "value [k]=[]\n"},
        {"empty file",
         "--b\r\nContent-Disposition: form-data; name=\"k\"; filename=\"e\"\r\nContent-Type: "
         "text/plain\r\n\r\n\r\n--b--",
         "file [k] [e] [text/plain] 0 []\n"},
        {"unknown headers and parameters are ignored",
         "--b\r\nX-Other: 1\r\nCONTENT-DISPOSITION: Form-Data; filename*=utf-8''x; "
         "NAME=\"k\"\r\n\r\nv\r\n--b--",
         "value [k]=[v]\n"},
        {"several values of one field",
         "--b\r\nContent-Disposition: form-data; name=k\r\n\r\n1\r\n--b\r\n"
         "Content-Disposition: form-data; name=k\r\n\r\n2\r\n--b--",
         "value [k]=[1]\nvalue [k]=[2]\n"},
        {"content ending in CRLF keeps it",
         "--b\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n\r\n--b--", "value [k]=[v\r\n]\n"},
        {"delimiter-like preamble text",
         "--bx\r\n--b\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--b--", "value [k]=[v]\n"},
    };
    for (const auto& c : cases) {
        Outcome r = parse(c.body, "b");
        EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_EQ(describe(r.form), c.form) << c.what;
        // The second pass feeds single bytes, so a variant must not depend on seeing a whole line
        // or header block at once.
        Outcome bytewise = parse_chunked(c.body, 1, "b");
        EXPECT_TRUE(bytewise.ok) << c.what << " (bytewise): " << bytewise.error;
        EXPECT_EQ(describe(bytewise.form), c.form) << c.what << " (bytewise)";
    }
}

// Checks the error text along with the refusal. The table groups bodies that stop too early, part
// headers that break the grammar, and header blocks over their limit.
TEST(MultipartParse, RefusedBodies) {
    const std::string cd = "Content-Disposition: form-data; name=\"k\"\r\n";
    mp::Limits small_headers;
    small_headers.max_part_header_bytes = 64;
    struct Case {
        const char* what;
        std::string body;
        std::string error;
        mp::Limits limits = {};
    };
    // This is what finish() reports when the body stops where more input could still have made it
    // valid, which is why the feeds themselves do not fail.
    const std::string eob = "multipart: unexpected end of body";
    const std::string bad_header = "multipart: malformed part header";
    const Case cases[] = {
        {"empty body", "", eob},
        {"preamble only", "no parts here\r\n", eob},
        {"ends after the delimiter", "--b\r\n", eob},
        {"ends in the headers", "--b\r\n" + cd, eob},
        {"ends in the content", "--b\r\n" + cd + "\r\nvalue", eob},
        {"ends before the closing dashes", "--b\r\n" + cd + "\r\nv\r\n--b", eob},
        {"single closing dash", "--b\r\n" + cd + "\r\nv\r\n--b-", eob},
        {"closing boundary without CRLF before it", "--b\r\n" + cd + "\r\nv--b--", eob},
        {"header line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--", bad_header},
        {"empty header name", "--b\r\n: x\r\n\r\nv\r\n--b--", bad_header},
        {"blank before the colon", "--b\r\nContent-Disposition : form-data; name=k\r\n\r\nv\r\n--b--",
         bad_header},
        {"folded header line", "--b\r\n" + cd + " ; filename=x\r\n\r\nv\r\n--b--", bad_header},
        {"two dispositions", "--b\r\n" + cd + cd + "\r\nv\r\n--b--", bad_header},
        {"two content types", "--b\r\n" + cd + "Content-Type: a\r\nContent-Type: b\r\n\r\nv\r\n--b--",
         bad_header},
        {"name given twice", "--b\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nv\r\n--b--",
         bad_header},
        {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"k\r\n\r\nv\r\n--b--",
         bad_header},
        {"parameter without a value", "--b\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--b--",
         bad_header},
        {"disposition without a type", "--b\r\nContent-Disposition: ; name=k\r\n\r\nv\r\n--b--", bad_header},
        {"junk on the boundary line", "--b \tx\r\n" + cd + "\r\nv\r\n--b--",
         "multipart: malformed boundary line"},
        {"header block too large", "--b\r\n" + cd + "X: " + std::string(20, 'y') + "\r\n\r\nv\r\n--b--",
         "multipart: part header too large", small_headers},
        {"header line without end too large", "--b\r\n" + std::string(100, 'y'),
         "multipart: part header too large", small_headers},
    };
    for (const auto& c : cases) {
        // The first size exceeds the body and so feeds it whole, the second feeds single bytes.
        // Error text must not depend on where the body was cut.
        for (std::size_t chunk : {c.body.size() + 1, std::size_t{1}}) {
            Outcome r = parse_chunked(c.body, chunk, "b", c.limits);
            EXPECT_FALSE(r.ok) << c.what << " chunk " << chunk;
            EXPECT_EQ(r.error, c.error) << c.what << " chunk " << chunk;
            // Parts that were complete before the error are dropped too, so a caller cannot act on
            // half a form.
            EXPECT_TRUE(r.form.values.empty() && r.form.files.empty()) << c.what;
        }
    }
}

// The constructor has no result to report a bad boundary with, so the first feed does it and
// finish() fails as well. The three are empty, one character over 70, and one with a line break
// inside.
TEST(MultipartParse, InvalidBoundaryFailsFirstFeed) {
    for (const std::string& boundary : {""s, std::string(71, 'x'), "a\r\nb"s}) {
        mp::Parser p(boundary);
        EXPECT_FALSE(p.feed("--" + boundary + "--"));
        EXPECT_EQ(p.error(), "multipart: invalid boundary");
        EXPECT_FALSE(p.finish());
    }
}

TEST(MultipartLimits, PartCount) {
    // Builds the named parts first and the unnamed ones after them; the latter are skipped by the
    // parser but still have to be parsed.
    auto body_with = [](int named, int unnamed) {
        std::string body;
        for (int i = 0; i < named; ++i) body += "--b\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n";
        for (int i = 0; i < unnamed; ++i) body += "--b\r\n\r\nskipped\r\n";
        return body + "--b--";
    };
    mp::Limits limits;
    limits.max_parts = 3;
    struct Case {
        int named, unnamed;
        bool ok;
    };
    // Skipped parts use up the limit as well: 1 named and 3 unnamed make 4, over the limit of 3.
    // With 2 and 1 the body passes, though the form holds just 2 values.
    for (const Case c : {Case{3, 0, true}, Case{2, 1, true}, Case{4, 0, false}, Case{1, 3, false}}) {
        Outcome r = parse(body_with(c.named, c.unnamed), "b", limits);
        EXPECT_EQ(r.ok, c.ok) << c.named << "+" << c.unnamed;
        EXPECT_EQ(r.error, c.ok ? "" : "multipart: too many parts");
        EXPECT_EQ(r.form.values.size(), c.ok ? std::size_t(c.named) : 0u);
    }
    // The default allows 1000 parts and refuses the 1001st.
    EXPECT_TRUE(parse(body_with(1000, 0), "b").ok);
    EXPECT_EQ(parse(body_with(1001, 0), "b").error, "multipart: too many parts");
}

// Values, field names, file names and content types share max_memory + extra_value_bytes; file
// content does not count against it.
TEST(MultipartLimits, NonFileContent) {
    TempDir tmp;
    mp::Limits limits;
    limits.max_memory = 10;
    limits.extra_value_bytes = 5;
    limits.temp_dir = tmp.path();
    auto value = [](std::string_view name, std::string_view v) {
        return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
               std::string(v) + "\r\n";
    };
    // Its 30 bytes exceed max_memory, so this file is spooled, which is why the test needs a
    // directory. Its names still take 2 bytes of the shared allowance.
    const std::string file30 =
        "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" + std::string(30, 'z') + "\r\n";
    struct Case {
        const char* what;
        std::string body;
        bool ok;
    };
    // The allowance is 10 + 5 = 15. Name "a" with 14 bytes fits exactly, with 15 it is one over.
    // Two values cost 1 + 7 and 1 + 6, again 15. The file case adds 1 for the field, 10 for the
    // file name and 5 for the type, 16 in all. Beside the spooled file, 2 + 1 + 12 gives 15.
    const Case cases[] = {
        {"exactly at the limit", value("a", std::string(14, 'v')), true},
        {"one byte over", value("a", std::string(15, 'v')), false},
        {"spread over values", value("a", "1234567") + value("b", "123456"), true},
        {"spread over values, one over", value("a", "1234567") + value("b", "1234567"), false},
        {"names count", value(std::string(15, 'n'), ""), true},
        {"long name over", value(std::string(16, 'n'), ""), false},
        {"file name and type count",
         "--b\r\nContent-Disposition: form-data; name=f; filename=\"0123456789\"\r\nContent-Type: "
         "abcde\r\n\r\nz\r\n",
         false},
        {"file content is not counted", file30 + value("a", std::string(12, 'v')), true},
    };
    for (const auto& c : cases) {
        Outcome r = parse(c.body + "--b--", "b", limits);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.error;
        EXPECT_EQ(r.error, c.ok ? "" : "multipart: message too large") << c.what;
    }
    EXPECT_EQ(tmp.count(), 0u);
}

// The budget is shared: a file that fits in what is left stays in memory and takes its share; one
// that does not is spooled and gives back what it held.
TEST(MultipartSpool, BudgetDecidesWhereEachFileLives) {
    TempDir tmp;
    mp::Limits limits;
    limits.max_memory = 10;
    limits.temp_dir = tmp.path();
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<bool> in_memory;
    };
    // With 10 bytes to share, {6, 6, 4} goes like this: the first file holds 6, the second needs
    // more than the 4 left and spills, and the third takes exactly those 4. In {4, 7, 6, 1} the 7
    // spills, the 6 fills the budget, and the last single byte has to go to disk.
    const Case cases[] = {
        {{10}, {true}},
        {{11}, {false}},
        {{6, 6, 4}, {true, false, true}},
        {{4, 7, 6, 1}, {true, false, true, false}},
        {{0, 100, 10}, {true, false, true}},
    };
    for (const auto& c : cases) {
        std::string body, want;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Each file has its own letter, so content stored under the wrong file would show.
            const std::string content(c.sizes[i], static_cast<char>('a' + i));
            body += "--b\r\nContent-Disposition: form-data; name=f; filename=\"f" + std::to_string(i) +
                    "\"\r\n\r\n" + content + "\r\n";
            want += "file [f] [f" + std::to_string(i) + "] [] " + std::to_string(content.size()) + " [" +
                    content + "]\n";
        }
        body += "--b--";
        // In pieces of 3 a file starts in memory and spills once it outgrows the budget, while in
        // one feed its size is known sooner. Both ways must end with the same placement.
        for (std::size_t chunk : {body.size(), std::size_t{3}}) {
            Outcome r = parse_chunked(body, chunk, "b", limits);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(describe(r.form), want);
            std::size_t spooled = 0;
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                const mp::File& f = r.form.files[i];
                EXPECT_EQ(f.in_memory(), c.in_memory[i]) << "file " << i << " chunk " << chunk;
                if (f.in_memory()) continue;
                ++spooled;
                EXPECT_TRUE(f.data.empty());
                // Searching backwards from position 0 can match at the start only, which makes
                // this a prefix test.
                EXPECT_EQ(f.temp_path.rfind(tmp.path() + "/", 0), 0u) << f.temp_path;
            }
            // The form is still alive here, so there must be exactly one entry for each spooled
            // file. After the round the count is zero.
            EXPECT_EQ(tmp.count(), spooled);
        }
        EXPECT_EQ(tmp.count(), 0u);
    }
}

TEST(MultipartSpool, TempFileBelongsToTheFormAndGoesWithIt) {
    TempDir tmp;
    mp::Limits limits;
    limits.max_memory = 8;
    limits.temp_dir = tmp.path();
    std::string content;
    // 7 and 256 have no common factor, so the bytes run through all 256 values, zero, CR and LF
    // included, and a text-mode write or a stop at zero would show.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7);
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n" + content + "\r\n--b--\r\n";

    mp::Form kept;
    std::string path;
    {
        mp::Parser p("b", limits);
        // Each piece is a temporary string that is gone after the call, so the parser must have
        // copied or written what it still needs.
        for (std::size_t at = 0; at < body.size(); at += 1000) ASSERT_TRUE(p.feed(body.substr(at, 1000)));
        ASSERT_TRUE(p.finish()) << p.error();
        kept = p.take();
        ASSERT_EQ(kept.files.size(), 1u);
        // Kept apart from the form, because the path is still needed after the form has been moved
        // from and destroyed.
        path = kept.files[0].temp_path;
        ASSERT_FALSE(path.empty());
    }
    // The parser is gone; the form it handed over still owns the file.
    EXPECT_EQ(file_text(path), content);
    EXPECT_EQ(kept.files[0].size, content.size());
    std::string read, error;
    ASSERT_TRUE(kept.files[0].read_all(read, error)) << error;
    EXPECT_EQ(read, content);

    mp::Form moved = std::move(kept);
    // The moved-from form must have an empty list. If it still held the path, two forms would own
    // one file and the first to go would delete it.
    EXPECT_TRUE(kept.files.empty());
    kept = mp::Form{};  // destroying the moved-from form must not remove the file
    EXPECT_TRUE(exists(path));
    { mp::Form last = std::move(moved); }
    // The file goes with the last form that took it over, after three moves in a row.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(tmp.count(), 0u);
}

// However a parse ends early, no temporary file outlives it.
TEST(MultipartSpool, UnfinishedParsesRemoveTempFiles) {
    TempDir tmp;
    mp::Limits limits;
    limits.max_memory = 4;
    limits.temp_dir = tmp.path();
    // This part is complete, while the second one lacks its closing delimiter. At a budget of 4
    // both spill, so the parser holds one finished and one open file when each block below cuts it
    // off.
    const std::string spooled = "--b\r\nContent-Disposition: form-data; name=f; filename=one\r\n\r\n" +
                                std::string(100, 'x') + "\r\n";
    const std::string second = "--b\r\nContent-Disposition: form-data; name=f; filename=two\r\n\r\n" +
                               std::string(50, 'y');  // still streaming to its file

    {  // malformed headers after a spooled file
        mp::Parser p("b", limits);
        ASSERT_TRUE(p.feed(spooled));
        ASSERT_TRUE(p.feed(second));
        EXPECT_EQ(tmp.count(), 2u);
        EXPECT_FALSE(p.feed("\r\n--b\r\nno colon\r\n\r\n"));
        EXPECT_EQ(p.error(), "multipart: malformed part header");
        // The files go when the feed fails, not when the parser is destroyed: it is still in scope
        // here.
        EXPECT_EQ(tmp.count(), 0u);
        // A failure is final. Later feeds are refused, and take() has nothing to give.
        EXPECT_FALSE(p.feed("more"));
        EXPECT_TRUE(p.take().files.empty());
    }
    {  // body ends without the closing boundary
        mp::Parser p("b", limits);
        ASSERT_TRUE(p.feed(spooled + second));
        EXPECT_EQ(tmp.count(), 2u);
        // The failing finish() cleans up by itself, again before the destructor runs.
        EXPECT_FALSE(p.finish());
        EXPECT_EQ(tmp.count(), 0u);
    }
    {  // the request is abandoned: only the parser's destructor runs
        // Held by pointer so that the destructor can run at a chosen point, with neither finish()
        // nor take() called before it.
        auto p = std::make_unique<mp::Parser>("b", limits);
        ASSERT_TRUE(p->feed(spooled + second));
        EXPECT_EQ(tmp.count(), 2u);
        p.reset();
        EXPECT_EQ(tmp.count(), 0u);
    }
    {  // too many parts after spooling
        mp::Limits two = limits;
        two.max_parts = 2;
        mp::Parser p("b", two);
        // The first two files have been spooled by the time the third part breaks the limit of 2,
        // so the refusal has something to remove.
        EXPECT_FALSE(p.feed(spooled + spooled + spooled));
        EXPECT_EQ(p.error(), "multipart: too many parts");
        EXPECT_EQ(tmp.count(), 0u);
    }
}

// A budget of 1 byte forces the 3-byte file to disk. The failure must name the directory, and the
// test compares only up to the colon because the system's own text follows it.
TEST(MultipartSpool, UnwritableTempDirFailsTheParse) {
    mp::Limits limits;
    limits.max_memory = 1;
    limits.temp_dir = "/nonexistent-multipart-dir";
    Outcome r =
        parse("--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nabc\r\n--b--", "b", limits);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("multipart: create temporary file in /nonexistent-multipart-dir: ", 0), 0u)
        << r.error;
}

TEST(MultipartSpool, TempDirDefaultsToTmpdir) {
    TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    // Copied before the variable is changed, since setenv may invalidate the pointer from getenv.
    // Afterwards the old pointer serves only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    mp::Limits limits;
    limits.max_memory = 1;
    Outcome r =
        parse("--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nabc\r\n--b--", "b", limits);
    // Restored before the assertions, because a failed ASSERT leaves the function and later tests
    // would then run with a directory that no longer exists.
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.form.files.at(0).temp_path.rfind(tmp.path() + "/", 0), 0u) << r.form.files.at(0).temp_path;
    // The outcome is still alive, so its one file must be there.
    EXPECT_EQ(tmp.count(), 1u);
}

// Opening and reading are separate steps so callers can report each; both fail cleanly when the
// temporary file was tampered with.
TEST(MultipartSpool, OpenAndReadFailures) {
    TempDir tmp;
    mp::Limits limits;
    limits.max_memory = 1;
    limits.temp_dir = tmp.path();
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nabcdef\r\n"
        "--b\r\nContent-Disposition: form-data; name=f; filename=y\r\n\r\nghijkl\r\n--b--";
    Outcome r = parse(body, "b", limits);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.form.files.size(), 2u);

    mp::OpenFile opened;
    std::string error, out;
    // Opened before the file is shortened, so the failure has to come from the read. The path and
    // the open handle lead to the same file, and read_all compares its length with the size noted
    // while parsing, 3 against 6.
    ASSERT_TRUE(r.form.files[0].open(opened, error)) << error;
    ASSERT_EQ(::truncate(r.form.files[0].temp_path.c_str(), 3), 0);
    EXPECT_FALSE(opened.read_all(out, error));
    EXPECT_EQ(error, "read: temporary file holds 3 bytes, expected 6");

    // Once the name is gone the open itself fails, and the message carries the path and the
    // system's reason.
    ASSERT_EQ(::unlink(r.form.files[1].temp_path.c_str()), 0);
    EXPECT_FALSE(r.form.files[1].open(opened, error));
    EXPECT_EQ(error, "open " + r.form.files[1].temp_path + ": No such file or directory");
}

// After the closing boundary feed() still returns true and drops its input, so a server can keep
// draining the connection. A further well-formed part must not show up in the form.
TEST(MultipartParse, EpilogueAndFeedsAfterTheEndAreIgnored) {
    mp::Parser p("b");
    ASSERT_TRUE(p.feed("--b\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--b--"));
    EXPECT_TRUE(p.feed("\r\n--b\r\nContent-Disposition: form-data; name=late\r\n\r\nx\r\n--b--"));
    EXPECT_TRUE(p.feed("garbage without end"));
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(describe(p.take()), "value [k]=[v]\n");
}

// With the body length known, in-memory files are allocated up front but keep no large slack.
TEST(MultipartParse, SizeHintKeepsContentAndTrimsSlack) {
    std::string body;
    std::string want;
    for (int i = 0; i < 3; ++i) {
        // 100 KiB for each file and feeds of 16 KiB below, so the content arrives over several
        // feeds and the buffer would have to grow without the hint.
        const std::string content(100 << 10, static_cast<char>('a' + i));
        body += "--b\r\nContent-Disposition: form-data; name=f; filename=f\r\n\r\n" + content + "\r\n";
        want += "file [f] [f] [] " + std::to_string(content.size()) + " [" + content + "]\n";
    }
    body += "--b--\r\n";
    std::vector<std::size_t> cuts;
    for (std::size_t at = 16 << 10; at < body.size(); at += 16 << 10) cuts.push_back(at);
    Outcome r = parse_cut(body, cuts, "b", {}, body.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(describe(r.form), want);
    // The hint covers the whole body of about 300 KiB. A first file that kept a buffer of that
    // size would waste around 200 KiB, so the spare room is held to 64 KiB for each file.
    for (const auto& f : r.form.files) EXPECT_LE(f.data.capacity() - f.data.size(), std::size_t{64} << 10);
}

// A pool shared with other forms: what it cannot give goes to disk instead, and what it gave
// comes back whichever way the content is let go.
class CountingPool final : public mp::MemoryPool {
public:
    explicit CountingPool(std::uint64_t room) : room_(room) {}
    bool try_take(std::uint64_t bytes) noexcept override {
        // Compares with the room left instead of adding, as taken + bytes could overflow. This
        // relies on taken not exceeding room_, which a granted request preserves.
        if (bytes > room_ - taken) return false;
        taken += bytes;
        return true;
    }
    // Must get back no more than was taken, or the unsigned count would wrap to a huge value,
    // which the tests would see.
    void give_back(std::uint64_t bytes) noexcept override { taken -= bytes; }
    std::uint64_t taken = 0;

private:
    std::uint64_t room_;
};

// Three files of 6 bytes, "aaaaaa" to "cccccc", in one field, so sums in the pool tests are
// multiples of 6.
std::string three_files() {
    std::string body;
    for (int i = 0; i < 3; ++i)
        body += "--b\r\nContent-Disposition: form-data; name=f; filename=\"f" + std::to_string(i) +
                "\"\r\n\r\n" + std::string(6, static_cast<char>('a' + i)) + "\r\n";
    return body + "--b--";
}

TEST(MultipartPool, ContentThePoolCannotHoldIsSpooled) {
    TempDir tmp;
    // Declared before the outcomes that use it, because a form gives its bytes back to the pool
    // when it lets its content go, so the pool must live longer.
    CountingPool pool(14);
    mp::Limits limits;
    limits.temp_dir = tmp.path();
    limits.pool = &pool;
    // In pieces of 4 a file's content is spread over feeds, so part of the third may be in memory
    // before the pool refuses. That part has to be returned, or the count below would not be 12.
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{4}}) {
        Outcome r = parse_chunked(three_files(), chunk, "b", limits);
        ASSERT_TRUE(r.ok) << r.error;
        // 6 + 6 fit the pool's 14; the third does not, and spools whole.
        EXPECT_TRUE(r.form.files[0].in_memory());
        EXPECT_TRUE(r.form.files[1].in_memory());
        EXPECT_FALSE(r.form.files[2].in_memory());
        EXPECT_EQ(describe(r.form),
                  "file [f] [f0] [] 6 [aaaaaa]\nfile [f] [f1] [] 6 [bbbbbb]\n"
                  "file [f] [f2] [] 6 [cccccc]\n");
        EXPECT_EQ(r.form.pooled(), 12u);
        EXPECT_EQ(pool.taken, 12u);
        // Returns this file's 6 bytes and leaves the other one charged; clear() then returns the
        // rest. The count must reach zero, as the next round uses the same pool.
        r.form.drop_content(r.form.files[0]);
        EXPECT_EQ(pool.taken, 6u);
        EXPECT_TRUE(r.form.files[0].data.empty());
        r.form.clear();
        EXPECT_EQ(pool.taken, 0u);
    }
    // A refused body gives everything back too.
    Outcome bad = parse(three_files().substr(0, 60), "b", limits);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(pool.taken, 0u);
}

TEST(MultipartPool, DisownedBytesAreTheCallersAndSpoolingFreesMemory) {
    TempDir tmp;
    CountingPool pool(100);
    mp::Limits limits;
    limits.temp_dir = tmp.path();
    limits.pool = &pool;
    Outcome r = parse(three_files(), "b", limits);
    ASSERT_TRUE(r.ok) << r.error;
    // From here the form no longer answers for its 18 bytes: neither spooling nor clear() may give
    // them back, or they would be returned twice once the caller does it.
    EXPECT_EQ(r.form.disown_pooled(), 18u);
    std::string error;
    ASSERT_TRUE(r.form.spool_memory(tmp.path(), error)) << error;
    EXPECT_EQ(tmp.count(), 3u);
    for (const auto& f : r.form.files) {
        EXPECT_FALSE(f.in_memory());
        EXPECT_TRUE(f.data.empty());
    }
    // The content reads back the same from its files; the disowned bytes stay the caller's.
    EXPECT_EQ(describe(r.form),
              "file [f] [f0] [] 6 [aaaaaa]\nfile [f] [f1] [] 6 [bbbbbb]\n"
              "file [f] [f2] [] 6 [cccccc]\n");
    EXPECT_EQ(pool.taken, 18u);
    r.form.clear();
    EXPECT_EQ(tmp.count(), 0u);
    EXPECT_EQ(pool.taken, 18u);

    // Parsed without a pool and with default limits, so the content is in memory and has to be
    // written out, which fails because the directory does not exist.
    mp::Form unwritable = std::move(parse(three_files(), "b").form);
    EXPECT_FALSE(unwritable.spool_memory(tmp.path() + "/missing", error));
    EXPECT_NE(error.find("create temporary file"), std::string::npos) << error;
}

// A stalled upload hands its memory back: what it holds goes to temporary files, the file being
// received goes on in its own, and later files may take memory again. When others wait for the
// pool, a refused take does the same at once.
TEST(MultipartPool, HeldContentGoesToDiskWhenTheClientStallsOrOthersWait) {
    const std::string body = three_files();
    const std::size_t cut = body.find("bbb") + 3;  // in the middle of the second file
    struct Case {
        std::string name;
        std::uint64_t room;
        bool others_wait;
        bool stall;  // spool_held() at the cut, as the stall watch calls it
        std::vector<bool> in_memory;
        std::uint64_t taken;
    };
    const std::vector<Case> cases = {
        {"the client stalls mid-file", 100, false, true, {false, false, true}, 6},
        {"others wait when a take is refused", 14, true, false, {false, false, false}, 0},
        {"nobody waits when a take is refused", 14, false, false, {true, true, false}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        struct Pool final : mp::MemoryPool {
            std::uint64_t room = 0, taken = 0;
            bool waiting = false;
            bool try_take(std::uint64_t bytes) noexcept override {
                if (bytes > room - taken) return false;
                taken += bytes;
                return true;
            }
            void give_back(std::uint64_t bytes) noexcept override { taken -= bytes; }
            bool others_wait() const noexcept override { return waiting; }
        } pool;
        pool.room = c.room;
        pool.waiting = c.others_wait;
        mp::Limits limits;
        limits.temp_dir = tmp.path();
        limits.pool = &pool;
        mp::Parser p("b", limits);
        ASSERT_TRUE(p.feed(std::string_view(body).substr(0, cut)));
        if (c.stall) {
            ASSERT_TRUE(p.spool_held());
            EXPECT_EQ(pool.taken, 0u);
            EXPECT_EQ(tmp.count(), 2u);
        }
        ASSERT_TRUE(p.feed(std::string_view(body).substr(cut)));
        ASSERT_TRUE(p.finish()) << p.error();
        mp::Form form = p.take();
        std::vector<bool> in_memory;
        for (const auto& f : form.files) in_memory.push_back(f.in_memory());
        EXPECT_EQ(in_memory, c.in_memory);
        EXPECT_EQ(pool.taken, c.taken);
        EXPECT_EQ(form.pooled(), c.taken);
        EXPECT_EQ(describe(form),
                  "file [f] [f0] [] 6 [aaaaaa]\nfile [f] [f1] [] 6 [bbbbbb]\n"
                  "file [f] [f2] [] 6 [cccccc]\n");
        // Every descriptor of a temporary file was closed again, and counted so.
        EXPECT_EQ(mp::open_temp_files(), 0u);
        form.clear();
        EXPECT_EQ(pool.taken, 0u);
        EXPECT_EQ(tmp.count(), 0u);
    }
}

TEST(MultipartLimits, ValuesOverTheirLimitAreDroppedAndRemembered) {
    mp::Limits limits;
    // Set by field name: "abcd" is exactly at 4 and stays, "abcde" is one over. The field "other"
    // has no entry and keeps its 8 bytes.
    limits.value_limits = {{"short", 4}};
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=short\r\n\r\nabcd\r\n"
        "--b\r\nContent-Disposition: form-data; name=other\r\n\r\nabcdefgh\r\n"
        "--b\r\nContent-Disposition: form-data; name=short\r\n\r\nabcde\r\n--b--";
    for (std::size_t chunk : {body.size(), std::size_t{2}}) {
        Outcome r = parse_chunked(body, chunk, "b", limits);
        ASSERT_TRUE(r.ok) << r.error;
        // The overlong value stays in the list as an empty one instead of failing the form, so
        // overlong() is needed to tell it from a value sent empty.
        EXPECT_EQ(describe(r.form), "value [short]=[abcd]\nvalue [other]=[abcdefgh]\nvalue [short]=[]\n");
        // The mark belongs to the name, so it is set although the first value of that field was
        // kept.
        EXPECT_TRUE(r.form.overlong("short"));
        EXPECT_FALSE(r.form.overlong("other"));
    }
    // Dropped bytes still count against the form's limits.
    limits.max_memory = 4;
    limits.extra_value_bytes = 10;
    // The allowance is now 4 + 10 = 14, and the 20 bytes exceed it even though the field's own
    // limit of 4 means that they are not stored. Otherwise a dropped value could be of any length.
    Outcome big = parse(
        "--b\r\nContent-Disposition: form-data; name=short\r\n\r\n" + std::string(20, 'x') + "\r\n--b--", "b",
        limits);
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.error, "multipart: message too large");
}

}  // namespace
