// Facial entries end to end: real multipart uploads of PNG images built here, image downloads,
// the kept-images expression of a change, concurrent changes, refused forms and the temporary
// files of uploads beyond the memory budget.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// ---- a minimal PNG encoder: 8-bit RGB, no filtering, zlib stored blocks -------------------------

std::uint32_t crc32(std::string_view a, std::string_view b = {}) {
    // The table is built on the first call and reused, since the initializer of a static local
    // runs once, even when threads race to it.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // One step per bit of the index: the low bit is shifted out, and the reversed
            // polynomial is mixed in when that bit was 1. For n = 128 seven plain shifts leave 1,
            // and the eighth gives t[128] = 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The register starts as all ones and is inverted at the end, as PNG's CRC requires. Running
    // on from a into b gives the CRC of the two joined, so chunk() can pass type and data without
    // copying them together.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::string_view part : {a, b})
        for (unsigned char ch : part) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The checksum that ends a zlib stream. Reducing after each byte keeps both sums below 65521, so
// 32 bits cannot overflow however long the data is. Empty data gives 1; the single byte 'a' (97)
// gives a = b = 98, so 0x00620062.
std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char ch : data) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Most significant byte first, the order PNG and zlib use for their 32-bit numbers: 0x01020304 is
// appended as 01 02 03 04. The shift has to be signed, because the loop ends when it reaches -8.
void putBE32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Appends one chunk to the image. The length counts the data alone, while the CRC covers type and
// data but not the length; a decoder rejects the chunk if either is computed over the wrong range.
void chunk(std::string& png, std::string_view type, std::string_view data) {
    putBE32(png, static_cast<std::uint32_t>(data.size()));
    png += type;
    png += data;
    putBE32(png, crc32(type, data));
}

// A valid PNG of w x h pixels whose colours depend on `seed`, so images of one size still differ.
std::string makePng(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    std::string raw;
    // A row takes three bytes per pixel plus its filter byte, so 3 x 2 pixels need (9 + 1) * 2 =
    // 20 bytes.
    raw.reserve(static_cast<std::size_t>(w * 3 + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';  // filter type None
        for (std::uint32_t x = 0; x < w; ++x) {
            // The casts keep the low 8 bits, so the pattern wraps on large images. Pixel (0,0) is
            // (seed, 3 * seed, 5 * seed) modulo 256, hence two different seeds already differ in
            // the first colour byte.
            raw += static_cast<char>(x * 7 + seed);
            raw += static_cast<char>(y * 13 + seed * 3);
            raw += static_cast<char>((x ^ y) + seed * 5);
        }
    }
    // The two-byte zlib header. Read as one number, 0x7801 = 30721 = 31 * 991; zlib demands that
    // it be divisible by 31.
    std::string z{"\x78\x01", 2};
    // The test for pos == 0 lets an image without rows through once, so the stream still gets its
    // one final, empty block.
    for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
        // A stored block has a 16-bit length, so longer data is split. The 20882900 raw bytes of a
        // 2400 x 2900 image become 319 blocks, the last one holding 42770 bytes.
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + len == raw.size();
        // Bit 0 marks the final block and the two bits above it, both 0, mean "stored". Stored
        // blocks end on a byte boundary, so this header can be written as a whole byte.
        z += static_cast<char>(last ? 1 : 0);
        // The length goes low byte first, followed by its complement, which decoders compare with
        // it. For 20 bytes that is 14 00 EB FF.
        z += static_cast<char>(len & 0xFF);
        z += static_cast<char>(len >> 8);
        z += static_cast<char>(~len & 0xFF);
        z += static_cast<char>((~len >> 8) & 0xFF);
        z.append(raw, pos, len);
        pos += len;
        if (last) break;
    }
    // The checksum covers the raw rows, not the blocks around them, and is big-endian, unlike the
    // block lengths above.
    putBE32(z, adler32(raw));

    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr;
    putBE32(ihdr, w);
    putBE32(ihdr, h);
    // The explicit length is needed: without it the string would end at the first zero byte and
    // the header would be three bytes short.
    ihdr += std::string{"\x08\x02\x00\x00\x00", 5};  // depth 8, RGB, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    // Around the raw rows come 57 bytes of signature and chunk framing, 6 of zlib header and
    // checksum, and 5 per block. makePng(3, 2, 1) is thus 20 + 57 + 6 + 5 = 88 bytes long.
    return png;
}

// ---- helpers ------------------------------------------------------------------------------------

std::string hexDecode(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    // Takes two digits at a time, so "8950" gives two bytes. A single digit left over at the end
    // is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The images of an entry as stored, in array order.
std::vector<std::string> storedImages(const std::string& id) {
    std::vector<std::string> out;
    // Hex carries zero bytes through the text result unharmed, and the ordinality column gives a
    // position to sort by, as unnest alone promises no order to the outer query. An empty array
    // and an unknown id both give no rows, so an empty result cannot tell them apart.
    for (const auto& r :
         sql_rows("SELECT encode(e, 'hex') FROM \"watchlist_entries\", unnest(entry) WITH ORDINALITY "
                  "AS u(e, n) WHERE watchlist_entry_id = " +
                  sql_literal(id) + " ORDER BY n"))
        out.push_back(hexDecode(r[0]));
    return out;
}

// Collects the parts of a form in the order they are added. Both methods return the object itself,
// so a form can be written as one chained expression. A plain field leaves file name and content
// type empty; a file is labelled image/png whatever its bytes are.
struct Upload {
    std::vector<MultipartPart> parts;
    Upload& field(std::string name, std::string value) {
        parts.push_back({std::move(name), std::move(value), "", ""});
        return *this;
    }
    Upload& file(std::string field, std::string filename, std::string data) {
        parts.push_back({std::move(field), std::move(data), std::move(filename), "image/png"});
        return *this;
    }
};

// Used both for building bodies and in the Content-Type header, which must agree or the body
// cannot be split. The text must not occur inside a part.
const std::string kBoundary = "----itest-boundary-7Qm2";

Headers multipartHeaders() { return {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}; }

// Compares the whole statement text, so a different blank or an added condition counts as another
// statement.
bool contains(const std::vector<LoggedStatement>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const auto& s) { return s.text == text; });
}

// For failure messages: one line per statement with its connection's process id, cut to 300
// characters.
std::string dump(const std::vector<LoggedStatement>& log) {
    std::string out;
    for (const auto& s : log) out += "  [" + std::to_string(s.pid) + "] " + s.text.substr(0, 300) + "\n";
    return out;
}

// Must match the logged text exactly, including the two blanks before WHERE. FOR KEY SHARE keeps
// the watchlist's row from being deleted until the transaction ends, while other writers can take
// the same lock at the same time.
const std::string kHoldWatchlist =
    R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR KEY SHARE)";

// Whether some connection sent exactly `seq`, one statement after the other.
bool sentInSequence(const std::vector<LoggedStatement>& log, const std::vector<std::string>& seq) {
    // Tries each occurrence of the first statement as a start, because several connections may
    // have begun the same way. Reads seq[0], so the sequence must not be empty.
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].text != seq[0]) continue;
        std::size_t matched = 1;
        for (std::size_t k = i + 1; k < log.size() && matched < seq.size(); ++k) {
            // Statements of other connections may be logged in between and are passed over. With
            // pids 7, 9, 7 the middle entry does not disturb a match on 7.
            if (log[k].pid != log[i].pid) continue;
            // A foreign statement on the same connection ends this attempt; the outer loop then
            // looks for a later start.
            if (log[k].text != seq[matched]) break;
            ++matched;
        }
        if (matched == seq.size()) return true;
    }
    return false;
}

// The helpers address the watchlist of the given Setup as its writer, so a test supplies just the
// form, the entry id or the image number. Tests that need another caller or content type use
// call() directly.
class Facial : public ServiceSuite {
protected:
    // Sends the form with the headers that name the boundary it was built with.
    static HttpResponse send(const std::string& method, const std::string& target, const Caller& c,
                             const Upload& u) {
        return call(method, target, c, multipart_body(kBoundary, u.parts), multipartHeaders());
    }
    static HttpResponse post(const Setup& s, const Upload& u) {
        return send("POST", "/api/watchlist/facial/entry/" + s.wl, s.writer, u);
    }
    static HttpResponse put(const Setup& s, const std::string& id, const Upload& u) {
        return send("PUT", "/api/watchlist/facial/entry/" + s.wl + "/" + id, s.writer, u);
    }
    // Puts the images into one form field, in the given order, and returns the new entry's id.
    // With an empty list the form has just the description, which gives an entry without images.
    static std::string createWith(const Setup& s, const std::vector<std::string>& images) {
        Upload u;
        u.field("description", "faces");
        for (std::size_t i = 0; i < images.size(); ++i)
            u.file("images", "img" + std::to_string(i) + ".png", images[i]);
        return str(dataObject(post(s, u)), "watchlist_entry_id");
    }
    // The image number is text, so that tests can also ask for "-1" or "x".
    static HttpResponse image(const Setup& s, const std::string& id, const std::string& n) {
        return call("GET", "/api/watchlist/facial/entry/" + s.wl + "/" + id + "/" + n, s.writer);
    }
    // Polls the service's standard error (written by a background writer) for `needle`.
    static bool errHas(const std::string& needle) {
        // At most 60 looks, 50 ms apart, so about 3 seconds. A hit returns at once, while a text
        // that does not come costs the full wait.
        for (int i = 0; i < 60; ++i) {
            if (process().err().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// The sample images differ in size as well as in colours: 88, 132, 90, 131 and 120 bytes. A
// swapped, lost or repeated image therefore shows up in every comparison, and the sizes in the
// service's log tell the files apart.
const std::string kPngA = makePng(3, 2, 1);
const std::string kPngB = makePng(5, 4, 2);
const std::string kPngC = makePng(7, 1, 3);
const std::string kPngD = makePng(2, 9, 4);
const std::string kPngNew = makePng(4, 4, 5);

TEST_F(Facial, TwoFilesInOneFieldAreStoredInOrderAndReadBackByteForByte) {
    Setup s = setup();
    auto r = post(s, Upload()
                         .field("description", "two faces")
                         .file("images", "a.png", kPngA)
                         .file("images", "b.png", kPngB));
    json::object d = dataObject(r);
    const std::string id = str(d, "watchlist_entry_id");
    // No links (the record carries no count) and no image bytes in the answer.
    EXPECT_EQ(r.body, R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + s.wl +
                          R"(","description":"two faces","updated_at":-62135596800},"error":""})");
    // The table is checked apart from the downloads below, so a failure shows whether storing or
    // reading back went wrong.
    EXPECT_EQ(storedImages(id), (std::vector<std::string>{kPngA, kPngB}));

    for (auto [n, bytes] : {std::pair{"0", &kPngA}, std::pair{"1", &kPngB}}) {
        auto img = image(s, id, n);
        EXPECT_EQ(img.status, 200) << n;
        EXPECT_EQ(img.header("Content-Type"), "image/png") << n;
        // Compared inside EXPECT_TRUE so that a failure prints the length and not the binary
        // content.
        EXPECT_TRUE(img.body == *bytes) << "image " << n << " differs: " << img.body.size() << " bytes";
    }

    auto header = call("GET", "/api/watchlist/facial/entry/" + s.wl + "/" + id, s.writer);
    const std::string link = "/api/watchlist/facial/entry/" + s.wl + "/" + id + "/";
    // The answer to the create carried a fixed updated_at, but the header must show the time in
    // the row, which the test cannot know beforehand. floor drops the fraction, as the answer has
    // whole seconds.
    const std::string updated = sql_exec(
        "SELECT floor(extract(epoch from updated_at))::bigint FROM \"watchlist_entries\" WHERE "
        "watchlist_entry_id = " +
        sql_literal(id));
    // The header has one link per image, numbered from 0, so two images give links ending in /0
    // and /1.
    EXPECT_EQ(header.body, R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" +
                               s.wl + R"(","description":"two faces","links":[")" + link + R"(0",")" + link +
                               R"(1"],"updated_at":)" + updated + R"(},"error":""})");

    EXPECT_TRUE(errHas("Got total of 2 files")) << process().err();
    // The messages must be searched for as the service writes them, "Copyied" included.
    for (auto [name, bytes] : {std::pair{"a.png", &kPngA}, std::pair{"b.png", &kPngB}}) {
        const std::string size = std::to_string(bytes->size());
        EXPECT_TRUE(errHas("Got file name=" + std::string(name) + " size=" + size)) << name;
        EXPECT_TRUE(errHas("Copyied total " + size + " bytes of file " + name)) << name;
    }
}

TEST_F(Facial, UrlEncodedCreateStoresTheDescriptionAndAnEmptyArray) {
    Setup s = setup();
    // The form decoding is part of the check: "+" must become a blank and "%21" an exclamation
    // mark. The other two fields must do no harm here: there is no image to delete, and an empty
    // expiry is stored as NULL.
    auto r = call("POST", "/api/watchlist/facial/entry/" + s.wl, s.writer,
                  "description=no+images%21&delete_images=0&expire_date=",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
    const std::string id = str(dataObject(r), "watchlist_entry_id");
    auto rows = sql_rows(
        "SELECT description, entry::text, expire_date IS NULL FROM \"watchlist_entries\" WHERE "
        "watchlist_entry_id = " +
        sql_literal(id));
    ASSERT_EQ(rows.size(), 1u);
    // "{}" is PostgreSQL's text for an empty array. A NULL column would not give that text, so
    // this also shows that an array was stored.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"no images!", "{}", "t"}));
    EXPECT_EQ(image(s, id, "0").status, 404);
    auto header = dataObject(call("GET", "/api/watchlist/facial/entry/" + s.wl + "/" + id, s.writer));
    // Without images the key is left out altogether instead of holding an empty list.
    EXPECT_FALSE(header.contains("links")) << json::serialize(header);
}

TEST_F(Facial, ChangeDeletesChosenImagesAndAppendsNewOnes) {
    Setup s = setup();
    const std::vector<std::string> three{kPngA, kPngB, kPngC};
    // Image numbers count from 0 but PostgreSQL arrays from 1, so image i is the slice
    // entry[i+1:i+1]. Deleting "0,2" from three images keeps number 1, written entry[2:2]. When
    // nothing is kept the expression is entry[0:0], an empty slice to which new images can still
    // be appended. A new image takes $2 and moves the later parameters up by one; with neither
    // deletions nor new images the column is not set at all.
    struct Case {
        std::string deleteImages;
        bool addNew;
        std::vector<std::string> after;
        std::string update;  // the logged UPDATE
    } cases[] = {
        {"0,2",
         false,
         {kPngB},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[2:2], "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))"},
        // The piece with a blank is no number and is skipped.
        {"1, 2",
         false,
         {kPngA, kPngC},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]||entry[3:3], "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))"},
        // Numbers beyond the images, below 0, repeated or not numbers change nothing.
        {"7", false, three,
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]||entry[2:2]||entry[3:3], "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))"},
        {"-1,x,1,1",
         false,
         {kPngA, kPngC},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]||entry[3:3], "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))"},
        {"0,1,2",
         true,
         {kPngNew},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[0:0]|| $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))"},
        {"",
         true,
         {kPngA, kPngB, kPngC, kPngNew},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry || $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))"},
        {"1",
         true,
         {kPngA, kPngC, kPngNew},
         R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]||entry[3:3]|| $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))"},
        {"", false, three,
         R"(UPDATE "watchlist_entries" SET "description" = $1, "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))"},
    };
    // cardinality gives 0 for an empty array, where array_length would give NULL. FOR UPDATE makes
    // other changes of the entry wait until COMMIT, so the slices built from this count still fit
    // the array when the UPDATE runs.
    const std::string count =
        R"(SELECT cardinality(entry) as qty FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2) FOR UPDATE)";
    for (const auto& k : cases) {
        SCOPED_TRACE("delete_images '" + k.deleteImages + "'" + (k.addNew ? " + new image" : ""));
        // A new entry per case, since each change alters the images that the next case would start
        // from.
        const std::string id = createWith(s, three);
        Upload u;
        u.field("description", "changed").field("delete_images", k.deleteImages);
        // The field name differs from the one used at creation: files are taken whatever their
        // field is called.
        if (k.addNew) u.file("more", "new.png", kPngNew);
        StatementLog log;
        auto r = put(s, id, u);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" +
                              s.wl + R"(","description":"changed","updated_at":-62135596800},"error":""})");
        EXPECT_TRUE(storedImages(id) == k.after) << "stored images differ";

        // The watchlist's row is held and the count locks the entry's, inside the write's own
        // transaction.
        auto seen = log.entries();
        // The five statements must follow each other directly on one connection. A count taken
        // outside the transaction, or on another connection, would fail here even if the stored
        // images were right.
        EXPECT_TRUE(sentInSequence(seen, {"BEGIN READ WRITE", kHoldWatchlist, count, k.update, "COMMIT"}))
            << dump(seen);

        // Images are numbered anew from 0; one past the end is not found.
        for (std::size_t n = 0; n < k.after.size(); ++n) {
            auto img = image(s, id, std::to_string(n));
            EXPECT_TRUE(img.status == 200 && img.body == k.after[n]) << "image " << n << ": " << img.status;
        }
        EXPECT_EQ(image(s, id, std::to_string(k.after.size())).status, 404);
    }
    // The logged expression covers just the kept images, without the appended parameter. These
    // checks show that each text appeared at some point, not which case wrote it.
    EXPECT_TRUE(errHas("Final expr: entry[2:2]")) << process().err();
    EXPECT_TRUE(errHas("Final expr: entry[1:1]||entry[3:3]"));
    EXPECT_TRUE(errHas("Final expr: entry[0:0]"));
}

TEST_F(Facial, ChangeReplacesDescriptionAndExpiryEvenWhenLeftOut) {
    // ttlDays is handed to setup(). With 30 the new expiry must lie 30 * 86400 = 2592000 seconds
    // after the change; with 0 there must be none.
    struct Case {
        int ttlDays;
        std::optional<std::int64_t> expireOffset;  // after the request; nullopt: no expiry
    } cases[] = {{0, std::nullopt}, {30, 30 * 86400}};
    for (const auto& k : cases) {
        SCOPED_TRACE("ttl_days " + std::to_string(k.ttlDays));
        Setup s = setup(k.ttlDays);
        // The entry starts with a description and an expiry 600 seconds ahead, so a change that
        // left either of them alone would be noticed.
        Upload create;
        create.field("description", "before")
            .field("expire_date", std::to_string(nowSec() + 600))
            .file("f", "a.png", kPngA);
        const std::string id = str(dataObject(post(s, create)), "watchlist_entry_id");

        // The service takes the time somewhere between the two readings, so the new expiry is
        // checked against a range and not against one value.
        const std::int64_t before = nowSec();
        auto r = put(s, id, Upload().field("delete_images", ""));
        const std::int64_t after = nowSec();
        json::object d = dataObject(r);
        EXPECT_FALSE(d.contains("description")) << r.body;
        auto row = sql_rows(
            "SELECT description, description IS NULL, floor(extract(epoch from expire_date))::bigint, "
            "expire_date IS NULL FROM \"watchlist_entries\" WHERE watchlist_entry_id = " +
            sql_literal(id));
        // Has to stop the test here, because the lines below index into the first row.
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][0], "");
        EXPECT_EQ(row[0][1], "f");  // cleared to empty text
        // The expiry is converted to a number just when one is expected; for NULL there would be
        // no digits to read.
        if (k.expireOffset) {
            const std::int64_t exp = std::stoll(row[0][2]);
            EXPECT_GE(exp, before + *k.expireOffset);
            EXPECT_LE(exp, after + *k.expireOffset);
            EXPECT_EQ(d.at("expire_date").as_int64(), exp);
        } else {
            EXPECT_EQ(row[0][3], "t");
            EXPECT_FALSE(d.contains("expire_date")) << r.body;
        }
        // An empty delete_images and no file must leave the array alone, although description and
        // expiry are replaced.
        EXPECT_EQ(storedImages(id), std::vector<std::string>{kPngA});
    }
}

TEST_F(Facial, ExpiryRules) {
    Setup s = setup();
    const std::string paramsError = R"("error":"Missing/invalid request params: expire date"})";
    // There are two kinds of refusal: text that cannot be read as a number puts the reading error
    // into "debug", while a number that breaks the rule leaves "debug" null.
    struct Case {
        std::string value;
        int status;
        bool debug;                          // 400: the reading error is in "debug"
        std::optional<std::int64_t> stored;  // 200: the stored expiry
        std::optional<std::int64_t> answer;  // 200: the answer's "expire_date"; nullopt: left out
    };
    const std::int64_t soon = nowSec() + 100;
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold. A positive value
    // must be later than now, so both 5 and the current second are refused, while 0 and negative
    // values are accepted. A leading "+" is read, a leading blank is not.
    const Case cases[] = {
        {"abc", 400, true, {}, {}},
        {"12x", 400, true, {}, {}},
        {" 5", 400, true, {}, {}},
        {"9223372036854775808", 400, true, {}, {}},
        {std::to_string(nowSec()), 400, false, {}, {}},
        {"5", 400, false, {}, {}},
        {"0", 200, false, 0, std::nullopt},  // the epoch: expired at once, and 0 is not written
        {"-5", 200, false, -5, -5},
        {std::to_string(soon), 200, false, soon, soon},
        {"+" + std::to_string(soon), 200, false, soon, soon},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("expire_date '" + k.value + "'");
        auto r = post(s, Upload().field("expire_date", k.value).file("f", "a.png", kPngA));
        ASSERT_EQ(r.status, k.status) << r.body;
        // A refused case has no data object, so the loop goes on before anything is read from one.
        if (k.status == 400) {
            if (k.debug)
                EXPECT_TRUE(r.body.starts_with(R"({"debug":{"message":")")) << r.body;
            else
                EXPECT_TRUE(r.body.starts_with(R"({"debug":null,)")) << r.body;
            EXPECT_TRUE(r.body.ends_with(paramsError)) << r.body;
            continue;
        }
        json::object d = dataObject(r);
        if (k.answer)
            EXPECT_EQ(d.at("expire_date").as_int64(), *k.answer);
        else
            EXPECT_FALSE(d.contains("expire_date")) << r.body;
        // Read from the table, because for "0" the answer leaves the expiry out and could not show
        // what was stored.
        EXPECT_EQ(
            sql_exec("SELECT floor(extract(epoch from expire_date))::bigint FROM \"watchlist_entries\" WHERE "
                     "watchlist_entry_id = " +
                     sql_literal(str(d, "watchlist_entry_id"))),
            std::to_string(*k.stored));
    }
    // Refused uploads stored nothing.
    const auto accepted =
        std::count_if(std::begin(cases), std::end(cases), [](const Case& k) { return k.status == 200; });
    // Four of the ten cases are accepted, so four rows are expected. This has to run before the
    // next entry is created, which would raise the count.
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(s.wl)),
        std::to_string(accepted));

    // A refused change leaves the entry as it was.
    const std::string id = createWith(s, {kPngA});
    auto r =
        put(s, id,
            Upload().field("description", "changed").field("expire_date", "abc").file("f", "b.png", kPngB));
    EXPECT_EQ(r.status, 400) << r.body;
    // The refused form also held a usable description and image. Neither may have been written
    // before the expiry was found wrong.
    EXPECT_EQ(storedImages(id), std::vector<std::string>{kPngA});
    EXPECT_EQ(sql_exec("SELECT description FROM \"watchlist_entries\" WHERE watchlist_entry_id = " +
                       sql_literal(id)),
              "faces");
}

TEST_F(Facial, ImageNumbersAndUnknownEntries) {
    Setup s = setup();
    const std::string two = createWith(s, {kPngC, kPngD});
    // This entry exists but has no images; asking for its image 0 must look the same as asking for
    // an entry that does not exist.
    const std::string none = createWith(s, {});
    const std::string unknown = uniqueId("no-entry");
    const std::string notFound = R"({"code":404,"error":"Not Found"})";
    // "-1" and "2" are integers outside the two images and give 404, whereas "x" and "1.0" are not
    // integers and give 400.
    struct Case {
        std::string entry, number;
        int status;
        const std::string* image;  // 200: the expected bytes
    } cases[] = {
        {two, "0", 200, &kPngC},  {two, "1", 200, &kPngD},    {two, "-1", 404, nullptr},
        {two, "2", 404, nullptr}, {none, "0", 404, nullptr},  {unknown, "0", 404, nullptr},
        {two, "x", 400, nullptr}, {two, "1.0", 400, nullptr},
    };
    for (const auto& k : cases) {
        auto r = image(s, k.entry, k.number);
        EXPECT_EQ(r.status, k.status) << k.entry << "/" << k.number << ": " << r.body.substr(0, 200);
        // The pointer is set for the 200 cases alone, so it also selects which check applies.
        if (k.image) {
            EXPECT_TRUE(r.body == *k.image) << k.number;
        } else if (k.status == 404) {
            EXPECT_EQ(r.body, notFound) << k.number;
        } else {
            EXPECT_TRUE(r.body.starts_with(R"({"debug":{"message":")")) << r.body;
            EXPECT_TRUE(r.body.ends_with(R"("error":"Missing/invalid request params: image number"})"))
                << r.body;
        }
    }
    auto header = call("GET", "/api/watchlist/facial/entry/" + s.wl + "/" + unknown, s.writer);
    EXPECT_EQ(header.status, 404);
    EXPECT_EQ(header.body, notFound);
}

TEST_F(Facial, ChangeOfAnUnknownEntryIsNotFoundAndCreatesNothing) {
    Setup s = setup();
    const std::string unknown = uniqueId("no-entry");
    auto r = put(s, unknown, Upload().field("description", "x").file("f", "a.png", kPngA));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"code":404,"error":"Not Found"})");
    // The form would have been complete enough for a create, so this shows that a change does not
    // insert a missing entry.
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(s.wl)),
        "0");
}

TEST_F(Facial, ListAnswersHeadersWithLinksAndNoEntryText) {
    Setup s = setup();
    const std::string two = createWith(s, {kPngA, kPngB});
    const std::string none = createWith(s, {});
    // A negative expiry is accepted and lies in the past, which gives an expired entry without
    // waiting.
    const std::string expired =
        str(dataObject(post(s, Upload().field("expire_date", "-5").file("f", "c.png", kPngC))),
            "watchlist_entry_id");
    // The expected number of images by entry id. at() throws on an id the test did not create, so
    // a stray entry in the answer fails the test.
    const std::map<std::string, std::size_t> images{{two, 2}, {none, 0}, {expired, 1}};

    // The state is matched exactly: "Expired" with a capital is not recognised and gives the same
    // entries as no state, the ones that have not expired.
    struct Case {
        std::string query;
        std::set<std::string> ids;
    } cases[] = {
        {"?state=all", {two, none, expired}},
        {"", {two, none}},
        {"?state=Expired", {two, none}},
        {"?state=expired", {expired}},
    };
    StatementLog log;
    for (const auto& k : cases) {
        auto r = call("GET", "/api/watchlist/facial/entry/" + s.wl + k.query, s.writer);
        ASSERT_EQ(r.status, 200) << r.body;
        // Collected in a set, so the order of the answer plays no part in the check.
        std::set<std::string> ids;
        const json::value answer = json::parse(r.body);
        for (const auto& v : answer.at("data").as_array()) {
            const json::object& e = v.as_object();
            const std::string id = str(e, "watchlist_entry_id");
            ids.insert(id);
            // The array column must not reach the client under its own name; the images show up as
            // links.
            EXPECT_FALSE(e.contains("entry")) << r.body;
            const std::size_t n = images.at(id);
            if (n == 0) {
                EXPECT_FALSE(e.contains("links")) << r.body;
                continue;
            }
            const json::array& links = e.at("links").as_array();
            ASSERT_EQ(links.size(), n) << r.body;
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(links[i].as_string(),
                          "/api/watchlist/facial/entry/" + s.wl + "/" + id + "/" + std::to_string(i));
        }
        EXPECT_EQ(ids, k.ids) << k.query;
    }
    auto seen = log.entries();
    // Selects the number of images instead of their bytes. array_length is NULL for an empty
    // array, and such an entry is answered without links.
    const std::string head =
        R"(SELECT watchlist_entry_id, watchlist_id, description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1))";
    // An entry without expiry counts as not expired. The two conditions exclude each other, and an
    // expiry equal to now belongs to the expired side. As whole texts are compared, the bare
    // statement is matched by the query for all states alone.
    for (const std::string& text :
         {head, head + R"( AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))",
          head + R"( AND (expire_date <= now() AT TIME ZONE 'UTC'))"})
        EXPECT_TRUE(contains(seen, text)) << text << "\n" << dump(seen);
}

TEST_F(Facial, LevelsAndTheWatchlistCheck) {
    const std::string realm = uniqueId("realm");
    // Put together by hand because the realm's name is needed for the further callers and for the
    // second watchlist.
    Setup s{realm, insertWatchlist(realm, "faces"), caller(realm, 2)};
    const std::string locked = insertWatchlist(realm, "locked", 1);
    const std::string id = createWith(s, {kPngA});
    Caller l0 = caller(realm, 0), l1 = caller(realm, 1), l3 = caller(realm, 3);
    const std::string base = "/api/watchlist/facial/entry/";
    const std::string unauthorized = R"({"code":401,"error":"Unauthorized"})";
    // Level 0 may list but not read an entry, level 1 may read, level 2 may also write, and the
    // protected watchlist asks for level 3. A watchlist that does not exist still gives 200 for
    // the level 0 list, but 404 for a create.
    struct Case {
        const char* what;
        const Caller* who;
        std::string method, target;
        int status;
    } cases[] = {
        {"level 0 list", &l0, "GET", base + s.wl, 200},
        {"level 0 list of no watchlist", &l0, "GET", base + "no-such-wl", 200},
        {"level 0 header", &l0, "GET", base + s.wl + "/" + id, 401},
        {"level 0 image", &l0, "GET", base + s.wl + "/" + id + "/0", 401},
        {"level 1 header", &l1, "GET", base + s.wl + "/" + id, 200},
        {"level 1 image", &l1, "GET", base + s.wl + "/" + id + "/0", 200},
        {"level 1 create", &l1, "POST", base + s.wl, 401},
        {"level 1 change", &l1, "PUT", base + s.wl + "/" + id, 401},
        {"level 1 delete", &l1, "DELETE", base + s.wl + "/" + id, 401},
        {"protected list at 2", &s.writer, "GET", base + locked, 401},
        {"protected create at 2", &s.writer, "POST", base + locked, 401},
        {"protected list at 3", &l3, "GET", base + locked, 200},
        {"no watchlist", &s.writer, "POST", base + "no-such-wl", 404},
    };
    // A form that would be accepted, so a refused POST or PUT is refused for the caller's level or
    // the watchlist and not for its content.
    const std::string body =
        multipart_body(kBoundary, Upload().field("description", "x").file("f", "b.png", kPngB).parts);
    for (const auto& k : cases) {
        // Reads and deletes go out with an empty body; the multipart header stays on and must not
        // matter to them.
        auto r = call(k.method, k.target, *k.who, k.method == "GET" || k.method == "DELETE" ? "" : body,
                      multipartHeaders());
        EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body.substr(0, 200);
        if (k.status == 401) {
            EXPECT_EQ(r.body, unauthorized) << k.what;
        }
    }
    // The watchlist holds an entry at this point, yet level 0 gets an empty list: the 200 in the
    // table above does not mean that entries are shown.
    EXPECT_EQ(call("GET", base + s.wl, l0).body, R"({"code":200,"data":[],"error":""})");
    EXPECT_EQ(storedImages(id), std::vector<std::string>{kPngA});
    // The one row is the entry made at the start. None of the refused creates may have added
    // another, in either watchlist.
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id IN (" +
                       sql_literal(s.wl) + ", " + sql_literal(locked) + ")"),
              "1");

    // The facial delete route removes the entry.
    auto del = call("DELETE", base + s.wl + "/" + id, s.writer);
    EXPECT_EQ(del.body, R"({"code":200,"error":""})");
    // The answer has no data, so the table is asked whether the row is really gone.
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_entry_id = " + sql_literal(id)),
        "0");
}

TEST_F(Facial, ConcurrentChangesOfOneEntryActOnTheSameArray) {
    Setup s = setup();
    // Adding c and deleting image 0 give [b, c] in either order; a change that counted the images
    // before the other committed would lose c or delete the wrong image.
    const std::vector<std::string> expected{kPngB, kPngC};
    // Both bodies are built before the threads start, so that little besides sending happens after
    // the latch opens.
    const std::string add =
        multipart_body(kBoundary, Upload().field("delete_images", "").file("f", "c.png", kPngC).parts);
    const std::string drop = multipart_body(kBoundary, Upload().field("delete_images", "0").parts);
    // Which change comes first is left to chance, so it takes several rounds to meet both orders.
    // Adding first gives [a, b, c] and then [b, c]; deleting first gives [b] and then [b, c].
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = createWith(s, {kPngA, kPngB});
        const std::string target = "/api/watchlist/facial/entry/" + s.wl + "/" + id;
        // Holds each thread until both have arrived, so the two requests leave as close together
        // as possible.
        std::latch start(2);
        std::expected<HttpResponse, std::string> results[2];
        // Each thread writes its own element of results, and the elements are read after both
        // joins, so no lock is needed. The captured locals outlive the threads for the same
        // reason.
        auto run = [&](int i, const std::string* body) {
            start.arrive_and_wait();
            // Reports a failed connection as a value, which the main thread checks after the
            // joins.
            results[i] =
                try_http_request(port(), "PUT", target, headerLogin(s.writer, multipartHeaders()), *body);
        };
        std::thread t1(run, 0, &add), t2(run, 1, &drop);
        t1.join();
        t2.join();
        for (auto& r : results) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->status, 200) << r->body;
        }
        EXPECT_TRUE(storedImages(id) == expected) << "images after both changes: " << storedImages(id).size();
    }
}

TEST_F(Facial, MultipartBodiesThatCannotBeParsedAreRefused) {
    Setup s = setup();
    const std::string id = createWith(s, {kPngA});
    const std::string complete =
        multipart_body(kBoundary, Upload().field("description", "x").file("f", "b.png", kPngB).parts);
    std::vector<MultipartPart> many;
    for (int i = 0; i < 1001; ++i) many.push_back({"p" + std::to_string(i), "v", "", ""});
    const std::string ctype = "multipart/form-data; boundary=" + kBoundary;
    struct Case {
        const char* what;
        std::string contentType, body;
    } cases[] = {
        {"no closing delimiter", ctype, complete.substr(0, complete.size() - kBoundary.size() - 6)},
        {"no delimiter at all", ctype, "description=x"},
        {"cut inside a file", ctype, complete.substr(0, complete.size() / 2)},
        {"more than 1000 parts", ctype, multipart_body(kBoundary, many)},
        {"no boundary parameter", "multipart/form-data", complete},
        {"no boundary, other letter case", " Multipart/Form-Data ; charset=utf-8", complete},
    };
    for (const auto& k : cases) {
        for (const char* method : {"POST", "PUT"}) {
            const std::string target =
                "/api/watchlist/facial/entry/" + s.wl + (std::string_view(method) == "PUT" ? "/" + id : "");
            auto r = call(method, target, s.writer, k.body, {{"Content-Type", k.contentType}});
            EXPECT_EQ(r.status, 400) << k.what << " " << method << ": " << r.body.substr(0, 300);
            EXPECT_TRUE(r.body.ends_with(R"("error":"Missing/invalid request params: multipart form"})"))
                << k.what << " " << method << ": " << r.body.substr(0, 300);
        }
    }
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(s.wl)),
        "1");
    EXPECT_EQ(storedImages(id), std::vector<std::string>{kPngA});
    EXPECT_EQ(sql_exec("SELECT description FROM \"watchlist_entries\" WHERE watchlist_entry_id = " +
                       sql_literal(id)),
              "faces");
}

// ---- uploads beyond the memory budget: a service of its own with a private TMPDIR --------------

// A blocking loopback connection, so a test can pause in the middle of a request body.
class RawConnection {
public:
    explicit RawConnection(int port) {
        // The port is converted to network byte order below, as is the loopback address; connect
        // expects both that way.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        // Limits each send and receive to 30 seconds, so a service that stops responding makes the
        // test fail and not hang.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { close(); }
    // A copy would hold the same descriptor and close it a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // send may take fewer bytes than offered, which is usual for bodies of many megabytes, so the
    // rest is offered again. MSG_NOSIGNAL turns a closed peer into an error return; otherwise
    // SIGPIPE would end the test program.
    void sendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The end of the answer is the closing of the connection, so the request must carry
    // "Connection: close". An error or the receive timeout also ends the loop, and what has
    // arrived so far is returned.
    std::string readToClose() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Setting the descriptor to -1 makes a second call harmless, which matters because the
    // destructor calls this too.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Starts a service process for each test with a temporary directory of its own, so a file seen
// there belongs to the upload under test. Since it does not derive from ServiceSuite, requests
// must be sent to port_ explicitly.
class FacialSpool : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/brimvale-itest-spool-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmpdir_ = tmpl;
        port_ = free_port();
        auto env = service_env(port_);
        // Has to be in the environment before the process starts, as a running process does not
        // see later changes.
        env["TMPDIR"] = tmpdir_;
        proc_ = std::make_unique<ServiceProcess>(env);
        ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
        realm_ = uniqueId("realm");
        wl_ = ServiceSuite::insertWatchlist(realm_, "big");
        writer_ = ServiceSuite::caller(realm_, 2);
    }
    void TearDown() override {
        // The process is missing when SetUp stopped before creating it. Otherwise it must end with
        // status 0 on SIGINT, so a crash after the last request is noticed too.
        if (proc_) {
            EXPECT_EQ(proc_->stop(SIGINT), 0);
        }
        // The process goes first, so that nothing is using the directory when it is removed.
        proc_.reset();
        std::error_code ec;
        // With the error code a failed removal does not throw out of the teardown.
        fs::remove_all(tmpdir_, ec);
    }

    std::vector<std::string> tmpFiles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmpdir_)) out.push_back(e.path().filename().string());
        return out;
    }
    // Polls until the service's TMPDIR is non-empty (or empty when `wantEmpty`).
    bool waitTmp(bool wantEmpty) const {
        // Up to 100 looks, 50 ms apart, so about 5 seconds. Polling is needed in both directions,
        // as the service creates and removes its files on its own time.
        for (int i = 0; i < 100; ++i) {
            if (tmpFiles().empty() == wantEmpty) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Content-Length is that of the whole body, even if the test sends less, so the service goes
    // on waiting for the rest. "Connection: close" is what lets readToClose() find the end of the
    // answer.
    std::string requestHead(std::size_t length) const {
        std::string h = "POST /api/watchlist/facial/entry/" + wl_ +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        for (const auto& [k, v] : ServiceSuite::headerLogin(writer_, multipartHeaders()))
            h += k + ": " + v + "\r\n";
        return h + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    std::string tmpdir_, realm_, wl_;
    Caller writer_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> proc_;
};

TEST_F(FacialSpool, UploadBeyondTheMemoryBudgetIsStoredIntactAndLeavesNoTemporaryFile) {
    // About 20 MiB each: together beyond the 32 MiB budget, so the second is spooled to disk.
    const std::string big1 = makePng(2400, 2900, 11);
    const std::string big2 = makePng(2600, 2700, 12);
    // The margin is small: the two images come to 41948931 bytes against 41943040. Slightly
    // smaller dimensions would fail here, before the test could pass without having exceeded the
    // budget.
    ASSERT_GT(big1.size() + big2.size(), std::size_t{40} << 20);
    const std::string body = multipart_body(
        kBoundary,
        Upload().field("description", "big").file("f", "big1.png", big1).file("f", "big2.png", big2).parts);

    RawConnection conn(port_);
    // The last 1 MiB is held back. The cut falls inside the second image, so the request cannot
    // finish while the test looks for the temporary file.
    const std::size_t firstPart = body.size() - (1u << 20);
    conn.sendAll(requestHead(body.size()) + body.substr(0, firstPart));
    EXPECT_TRUE(waitTmp(false)) << "no temporary file appeared while the upload was in progress";
    conn.sendAll(std::string_view(body).substr(firstPart));
    auto r = parse_http_response(conn.readToClose());
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string id = str(dataObject(*r), "watchlist_entry_id");

    // Polled, because the file may be removed a moment after the answer was sent.
    EXPECT_TRUE(waitTmp(true)) << "left behind: " << tmpFiles().size() << " file(s)";
    for (auto [n, bytes] : {std::pair{"0", &big1}, std::pair{"1", &big2}}) {
        // Goes to this fixture's own port; the image helper of the other fixture talks to the
        // shared service.
        auto img = http_request(port_, "GET", "/api/watchlist/facial/entry/" + wl_ + "/" + id + "/" + n,
                                ServiceSuite::headerLogin(writer_));
        EXPECT_EQ(img.status, 200);
        EXPECT_TRUE(img.body == *bytes)
            << "image " << n << ": " << img.body.size() << " of " << bytes->size() << " bytes";
    }
    // The second file is the one that was spooled, so its byte count in the log shows it was
    // copied in full.
    EXPECT_NE(proc_->err().find("Copyied total " + std::to_string(big2.size()) + " bytes of file big2.png"),
              std::string::npos);
}

TEST_F(FacialSpool, AbortedUploadLeavesNoTemporaryFileAndStoresNothing) {
    const std::string big1 = makePng(2400, 2900, 21);
    const std::string big2 = makePng(2600, 2700, 22);
    const std::string body =
        multipart_body(kBoundary, Upload().file("f", "big1.png", big1).file("f", "big2.png", big2).parts);
    {
        RawConnection conn(port_);
        // Announces the whole body but stops 1 MiB short, within the second image.
        conn.sendAll(requestHead(body.size()) + body.substr(0, body.size() - (1u << 20)));
        // Without a temporary file at this point the checks below would pass without proving that
        // one is cleaned up.
        ASSERT_TRUE(waitTmp(false)) << "no temporary file appeared while the upload was in progress";
    }  // the client goes away in the middle of the second file
    // Leaving the block closed the socket, so the service has to notice the lost client and remove
    // the file itself.
    EXPECT_TRUE(waitTmp(true)) << "left behind: " << tmpFiles().size() << " file(s)";
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl_)),
              "0");
    // The service goes on serving.
    auto list =
        http_request(port_, "GET", "/api/watchlist/facial/entry/" + wl_, ServiceSuite::headerLogin(writer_));
    EXPECT_EQ(list.body, R"({"code":200,"data":[],"error":""})");
}

}  // namespace
}  // namespace brimvale::test
