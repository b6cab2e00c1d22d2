#include <fmt/format.h>

#include <limits>

#include "http/budget.hpp"
#include "http/form.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "service/adapter.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/entries.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {

// The form of an upload: fields and files of a multipart body, or the fields of a URL-encoded one.
struct UploadForm {
    // The caller's part of the upload memory, where the form's file content held in memory counts
    // (kept apart, since the form keeps pointing at it when moved).
    std::unique_ptr<http::UploadPool> pool;
    http::multipart::Form multipart;
    http::UrlEncodedForm urlencoded;
    bool isMultipart = false;

    std::string_view field(std::string_view name) const {
        if (isMultipart) {
            const std::string* v = multipart.value(name);
            return v ? std::string_view(*v) : std::string_view();
        }
        return urlencoded.value(name).value_or(std::string_view());
    }
    // The field's value, moved out of a multipart form (a long description is not copied).
    std::string take(std::string_view name) {
        if (!isMultipart) return std::string(field(name));
        for (auto& [key, value] : multipart.values)
            if (key == name) return std::move(value);
        return {};
    }
};

// "delete_images" names at most this many images in at most this many bytes (the longest decimal
// 64-bit numbers with their commas): an entry holds at most 1000 images, so no change of ours
// comes near, and a longer list is refused before it costs anything.
constexpr std::size_t kMaxDeleteItems = 10000;
constexpr std::size_t kMaxDeleteText = kMaxDeleteItems * 21;

// The array positions "delete_images" names: each piece that reads as a decimal integer n gives
// n + 1, in order; other pieces are skipped. `overlong`: the form dropped a longer text.
util::Result<std::vector<std::int64_t>> deletePositions(std::string_view text, bool overlong) {
    std::vector<std::int64_t> positions;
    if (overlong || text.size() > kMaxDeleteText)
        return util::refuse(util::ErrorKind::overBound, "multipart form",
                            util::Error(fmt::format("delete_images: more than {} bytes", kMaxDeleteText)));
    if (text.empty()) return positions;
    std::size_t pieces = 0;
    while (true) {
        if (++pieces > kMaxDeleteItems)
            return util::refuse(
                util::ErrorKind::overBound, "multipart form",
                util::Error(fmt::format("delete_images: more than {} image numbers", kMaxDeleteItems)));
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (auto n = util::parse_int(piece, 10, 64); n.ok() && n.value < INT64_MAX)
            positions.push_back(n.value + 1);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return positions;
}

// Room before the request's write deadline for the answer itself once an upload stops waiting.
constexpr auto kAnswerMargin = std::chrono::seconds(1);
// An upload whose client has sent nothing for this long keeps what it received on disk, not in
// the upload memory others may wait for. Far longer than a flowing upload's pauses, so ordinary
// uploads are never spooled for it.
constexpr auto kUploadStall = std::chrono::milliseconds(250);

// The upload's share of the process's upload memory: `need` bytes in all, the form's file content
// already held in memory included. When that much is not free at once, the form's content goes
// to disk and the upload waits its turn for the whole of it: one that waited while holding memory
// could leave every upload waiting for another's.
// The images are held only while the statement that stores them runs: quick work, which may take
// the budget's reserve that content still arriving leaves free.
asio::awaitable<util::Result<http::BudgetShare>> takeUploadMemory(Context& c, http::MemoryBudget& uploads,
                                                                  const std::string& realm,
                                                                  http::multipart::Form& form,
                                                                  std::uint64_t need) {
    http::BudgetShare share(&uploads, realm);
    share.add(form.disown_pooled());
    if (need <= share.held()) co_return share;
    if (uploads.try_take(realm, util::Work::quick, need - share.held())) {
        share.add(need - share.held());
        co_return share;
    }
    std::string error;
    if (!form.spool_memory({}, error)) co_return util::fail(std::move(error));
    share.release();
    if (!co_await uploads.take(realm, util::Work::quick, need, c.deadline - kAnswerMargin))
        co_return util::fail(
            fmt::format("no room for {} bytes of upload memory before the request's deadline "
                        "({} of {} bytes in use)",
                        need, uploads.in_use(), uploads.limit()));
    share.add(need);
    co_return share;
}

// Reads the body once. A multipart body is parsed as it streams in; a URL-encoded one is read
// whole. Other bodies carry no fields.
asio::awaitable<util::Result<UploadForm>> readUploadForm(Context& c, http::MemoryBudget& uploads,
                                                         const std::string& realm) {
    UploadForm form;
    const std::string_view contentType = c.header("Content-Type");
    auto boundary = http::multipart::boundary_from_content_type(contentType);
    // Without a usable boundary a multipart body cannot be split into its parts; reading it as
    // no form would store the entry without the images that were sent.
    if (!boundary && http::is_media_type(contentType, "multipart/form-data"))
        co_return util::fail("multipart: missing or invalid boundary in the content type");
    if (boundary) {
        form.pool = std::make_unique<http::UploadPool>(uploads, realm);
        http::multipart::Limits limits;
        limits.pool = form.pool.get();
        limits.value_limits.emplace_back("delete_images", kMaxDeleteText);
        http::multipart::Parser parser(std::move(*boundary), std::move(limits));
        if (auto len = util::parse_int(c.header("Content-Length"), 10, 64); len.ok() && len.value > 0)
            parser.size_hint(static_cast<std::uint64_t>(len.value));
        // A failure to spool shows at the next feed, which fails with the parser's error.
        auto st = co_await c.read_body_stream(
            [&parser](std::string_view chunk) -> util::Status {
                if (!parser.feed(chunk)) return util::fail(parser.error());
                return {};
            },
            kUploadBodyLimit, kUploadStall, [&parser] { (void)parser.spool_held(); });
        if (!st) co_return util::fail(std::move(st).error());
        if (!parser.finish()) co_return util::fail(parser.error());
        form.multipart = parser.take();
        form.isMultipart = true;
        co_return form;
    }
    if (http::is_urlencoded_form(contentType)) {
        auto body = co_await c.read_body(http::kMaxUrlEncodedForm);
        if (!body) co_return util::fail(std::move(body).error());
        form.urlencoded = http::parse_urlencoded(*body);
    }
    co_return form;
}

// The expiry of the entry being written: "expire_date" (Unix seconds) when the form has one, else
// the watchlist's default. An expiry that is not a number, or already past, is refused.
util::Status setUploadExpDate(models::WatchlistEntry& record, std::string_view expText,
                              const models::Watchlist& wl) {
    if (expText.empty()) {
        setDefaultEntryExpDate(record, wl);
        return {};
    }
    auto exp = util::parse_int(expText, 10, 64);
    if (!exp.ok())
        return util::refuse(util::ErrorKind::badInput, "expire date",
                            util::Error(util::num_error_text(expText, exp.error)));
    if (exp.value > 0 && exp.value <= util::now().unix_sec)
        return util::fail(util::inputError(util::ErrorKind::badInput, "expire date"));
    record.ExpireDate = util::Time::from_unix(exp.value);
    return {};
}

// The uploaded images as the one parameter that carries them all to the database, and the share
// of the upload memory that holds the parameter (and the database client's copy of it) while it
// is sent.
struct UploadedImages {
    http::BudgetShare share;
    pg::ByteaArrayWriter images;
};

// Copies each file, from the form's memory or its temporary file, into its place in `images`,
// dropping the form's own copy as it goes: no copy of an image is held anywhere else.
util::Status copyUploadedFiles(util::Logger& logger, http::multipart::Form& form,
                               pg::ByteaArrayWriter& images) {
    for (auto& file : form.files) {
        logger.info(fmt::format("Got file name={} size={}", file.filename, file.size));
        std::string error;
        http::multipart::OpenFile opened;
        if (!file.open(opened, error)) {
            logger.error(fmt::format("Error opening uploaded file {}: {}", file.filename, error));
            const std::string what = fmt::format("opening uploaded file {}", file.filename);
            return util::fail(util::Error(error).wrap(what).as(util::ErrorKind::unavailable));
        }
        char* slot = images.add(static_cast<std::size_t>(file.size));
        if (slot == nullptr || !opened.read_into(slot, error)) {
            if (slot == nullptr) error = "the file grew after it was received";
            logger.error(fmt::format("Error copying file {} to buffer: {}", file.filename, error));
            const std::string what = fmt::format("copying file {} to buffer", file.filename);
            return util::fail(util::Error(error).wrap(what).as(util::ErrorKind::unavailable));
        }
        logger.info(fmt::format("Copyied total {} bytes of file {}", file.size, file.filename));
        if (file.in_memory()) form.drop_content(file);
    }
    return {};
}

// The form's images, once there is upload memory for them.
asio::awaitable<util::Result<UploadedImages>> collectUploadedImages(Context& c, util::Logger& logger,
                                                                    http::MemoryBudget& uploads,
                                                                    const std::string& realm,
                                                                    UploadForm& form) {
    auto& files = form.multipart.files;
    if (form.isMultipart) {
        logger.info(fmt::format("Got total of {} files", files.size()));
        if (files.size() > static_cast<std::size_t>(store::kMaxImagesPerEntry)) {
            co_return util::refuse(
                util::ErrorKind::overBound, "multipart form",
                util::Error(fmt::format("an entry holds at most {} images; this upload brings {}",
                                        store::kMaxImagesPerEntry, files.size())));
        }
    }
    std::uint64_t imageBytes = 0;
    for (const auto& file : files) imageBytes += file.size;
    // The parameter, and the database client's copy of it while it is sent.
    const std::uint64_t need = 2 * pg::ByteaArrayWriter::size_for(files.size(), imageBytes);
    auto share = co_await takeUploadMemory(c, uploads, realm, form.multipart, files.empty() ? 0 : need);
    if (!share) {
        logger.error(fmt::format("Error waiting for upload memory: {}", share.error().message()));
        co_return util::fail(std::move(share).error().as(util::ErrorKind::unavailable));
    }
    UploadedImages uploaded{std::move(*share), pg::ByteaArrayWriter(files.size(), imageBytes)};
    if (uploaded.images.failed()) {
        co_return util::fail(util::Error(fmt::format("no memory for {} bytes of images", imageBytes))
                                 .as(util::ErrorKind::unavailable));
    }
    auto copied = copyUploadedFiles(logger, form.multipart, uploaded.images);
    if (!copied) co_return util::fail(std::move(copied).error());
    co_return std::move(uploaded);
}

}  // namespace

// The form is read once the rule allowed the caller: a refused upload is not received.
asio::awaitable<void> Service::setFacialEntry(Context& c, const WatchlistGrant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    const bool doUpdate = c.method() == "PUT";
    std::string wlid(c.param("watchlistID"));
    std::string entryId(c.param("watchlistEntryID"));

    // A body that says it is a multipart form but cannot be read as one is refused: answering
    // success without the uploaded images would lose them silently.
    auto form = co_await readUploadForm(c, uploads_, realm);
    if (!form) {
        respondError(c, std::move(form).error().as(util::ErrorKind::badInput, "multipart form"));
        co_return;
    }
    const std::string_view deleteText = form->field("delete_images");
    const std::string_view expText = form->field("expire_date");
    auto deleteImages =
        deletePositions(deleteText, form->isMultipart && form->multipart.overlong("delete_images"));
    if (!deleteImages) {
        respondError(c, deleteImages.error());
        co_return;
    }
    models::WatchlistEntry record;
    record.WatchlistId = wlid;
    record.Description = form->take("description");
    // Built in place: a description of megabytes is escaped once, into the line.
    util::LogLine line = logger.line(util::Level::info);
    line += "create facial entry: wlid=";
    line += wlid;
    line += ", descr=";
    line += record.Description;
    line += ", exp=";
    line += expText;
    line += "; delete=";
    line += deleteText;
    co_await writeLogLine(std::move(line));

    auto expiry = setUploadExpDate(record, expText, g.watchlist());
    if (!expiry) {
        respondError(c, expiry.error());
        co_return;
    }

    auto uploaded = co_await collectUploadedImages(c, logger, uploads_, realm, *form);
    if (!uploaded) {
        respondError(c, uploaded.error());
        co_return;
    }
    record.Entry.emplace();
    const store::sqlstore::Images sent{uploaded->images.bytes(), uploaded->images.count()};

    // Uploads may take a while to arrive: the write's transaction starts only once they are in.
    auto entries = Store.WatchlistEntries(db(c));
    util::Status stored;
    if (doUpdate) {
        record.Id = entryId;
        stored = co_await entries.UpdateEx(record, std::move(*deleteImages), sent, realm);
    } else {
        stored = co_await entries.New(record, realm, &sent);
    }
    // A change of an entry that does not exist, or a write into a watchlist deleted after the
    // check, is a missing record, not a server failure; a change to more images than an entry
    // holds is refused input.
    if (!stored) {
        respondError(c, stored.error(), "multipart form");
        co_return;
    }
    // The connection whose buffers held the statement (the pool closes it when they are large)
    // and the images' parameter go before the answer is made, and with them their upload memory.
    co_await db(c).idle();
    uploaded->images = pg::ByteaArrayWriter(0, 0);
    uploaded->share.release();
    WatchlistEntryAdapter answer;
    answer.FromFacialEntry(std::move(record));
    StatusOK(c, answer);
}

asio::awaitable<void> Service::listFacialEntries(Context& c, const WatchlistGrant& g) {
    co_await listEntries(c, g, true);
}

asio::awaitable<void> Service::getFacialEntry(Context& c, const WatchlistGrant& g) {
    co_await getEntry(c, g, true);
}

// The header and the image go to the database together once the rule allowed the caller, the
// image only when its number can be an array position at all.
asio::awaitable<void> Service::getFacialEntryImage(Context& c, const WatchlistGrant& g) {
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    const std::string_view subentry = c.param("subentry");
    auto num = util::parse_int(subentry, 10, 64);
    if (!num.ok()) {
        respondError(c, util::Error(util::num_error_text(subentry, num.error))
                            .as(util::ErrorKind::badInput, "image number"));
        co_return;
    }
    auto entries = Store.WatchlistEntries(db(c));
    auto header = entries.GetHeader(id, wlid);
    std::optional<pg::Pending<pg::SharedValue>> image;
    if (num.value >= 0 && num.value < std::numeric_limits<std::int32_t>::max())
        image.emplace(entries.GetSubEntry(id, wlid, num.value));
    auto head = co_await header.get(g);
    if (!head) {
        // An image of an entry that does not exist is a missing record like the entry itself.
        respondError(c, head.error());
        co_return;
    }
    if (num.value < 0 || num.value >= head->SubentryQty || !image) {
        ErrorResponseNotFound(c);
        co_return;
    }
    auto bytes = co_await image->get(g);
    if (!bytes) {
        respondError(c, bytes.error());
        co_return;
    }
    c.respond(http::bhttp::status::ok, "image/png", std::move(bytes->result), bytes->bytes);
}

}  // namespace brimvale::service
