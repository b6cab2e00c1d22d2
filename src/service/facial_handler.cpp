#include <fmt/format.h>

#include <limits>

#include "http/form.hpp"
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
    http::multipart::Form multipart;
    http::UrlEncodedForm urlencoded;
    bool isMultipart = false;

    std::string field(std::string_view name) const {
        if (isMultipart) {
            const std::string* v = multipart.value(name);
            return v ? *v : std::string();
        }
        auto v = urlencoded.value(name);
        return v ? std::string(*v) : std::string();
    }
};

// Whether the media type (parameters aside, letter case ignored) is multipart/form-data.
bool isMultipartMediaType(std::string_view contentType) {
    std::string_view media = contentType.substr(0, contentType.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    constexpr std::string_view kType = "multipart/form-data";
    if (media.size() != kType.size()) return false;
    for (std::size_t i = 0; i < kType.size(); ++i) {
        const char ch =
            media[i] >= 'A' && media[i] <= 'Z' ? static_cast<char>(media[i] - 'A' + 'a') : media[i];
        if (ch != kType[i]) return false;
    }
    return true;
}

// Reads the body once. A multipart body is parsed as it streams in; a URL-encoded one is read
// whole. Other bodies carry no fields.
asio::awaitable<util::Result<UploadForm>> readUploadForm(Context& c) {
    UploadForm form;
    const std::string_view contentType = c.header("Content-Type");
    auto boundary = http::multipart::boundary_from_content_type(contentType);
    // Without a usable boundary a multipart body cannot be split into its parts; reading it as
    // no form would store the entry without the images that were sent.
    if (!boundary && isMultipartMediaType(contentType))
        co_return util::fail("multipart: missing or invalid boundary in the content type");
    if (boundary) {
        http::multipart::Parser parser(std::move(*boundary));
        if (auto len = util::parse_int(c.header("Content-Length"), 10, 64); len.ok() && len.value > 0)
            parser.size_hint(static_cast<std::uint64_t>(len.value));
        auto st = co_await c.read_body_stream(
            [&parser](std::string_view chunk) -> util::Status {
                if (!parser.feed(chunk)) return util::fail(parser.error());
                return {};
            },
            kUploadBodyLimit);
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

}  // namespace

asio::awaitable<void> Service::setFacialEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    const bool doUpdate = c.method() == "PUT";
    std::string wlid(c.param("watchlistID"));
    std::string entryId(c.param("watchlistEntryID"));

    // A body that says it is a multipart form but cannot be read as one is refused: answering
    // success without the uploaded images would lose them silently.
    auto form = co_await readUploadForm(c);
    if (!form) {
        ErrorResponseParams(c, &form.error(), {"multipart form"});
        co_return;
    }
    const std::string description = form->field("description");
    const std::string deleteText = form->field("delete_images");
    const std::string expText = form->field("expire_date");
    logger.info(fmt::format("create facial entry: wlid={}, descr={}, exp={}; delete={}", wlid, description, expText,
                            deleteText));

    models::WatchlistEntry record;
    record.WatchlistId = wlid;
    record.Description = description;
    if (!expText.empty()) {
        auto exp = util::parse_int(expText, 10, 64);
        if (!exp.ok()) {
            util::Error err(util::num_error_text(expText, exp.error));
            ErrorResponseParams(c, &err, {"expire date"});
            co_return;
        }
        if (exp.value > 0 && exp.value <= util::now().unix_sec) {
            ErrorResponseParams(c, nullptr, {"expire date"});
            co_return;
        }
        record.ExpireDate = util::Time::from_unix(exp.value);
    } else {
        setDefaultEntryExpDate(record, *wl);
    }

    std::vector<std::string> images;
    if (form->isMultipart) {
        auto& files = form->multipart.files;
        logger.info(fmt::format("Got total of {} files", files.size()));
        images.reserve(files.size());
        for (auto& file : files) {
            logger.info(fmt::format("Got file name={} size={}", file.filename, file.size));
            std::string bytes, error;
            http::multipart::OpenFile opened;
            if (!file.open(opened, error)) {
                logger.error(fmt::format("Error opening uploaded file {}: {}", file.filename, error));
                ErrorResponseForm(c, util::Error(error).wrap(fmt::format("opening uploaded file {}", file.filename)));
                co_return;
            }
            if (file.in_memory()) {
                bytes = std::move(file.data);
            } else if (!opened.read_all(bytes, error)) {
                logger.error(fmt::format("Error copying file {} to buffer: {}", file.filename, error));
                ErrorResponseForm(c,
                                  util::Error(error).wrap(fmt::format("copying file {} to buffer", file.filename)));
                co_return;
            }
            logger.info(fmt::format("Copyied total {} bytes of file {}", bytes.size(), file.filename));
            images.push_back(std::move(bytes));
        }
    }
    record.Entry = std::move(images);

    // Uploads may take a while to arrive: the write's transaction starts only once they are in.
    auto entries = Store.WatchlistEntries(db(c));
    util::Status stored;
    if (doUpdate) {
        record.Id = entryId;
        std::vector<std::int64_t> deleteImages;
        if (!deleteText.empty()) {
            std::string_view rest = deleteText;
            while (true) {
                const auto comma = rest.find(',');
                const std::string_view piece = rest.substr(0, comma);
                if (auto n = util::parse_int(piece, 10, 64); n.ok() && n.value < INT64_MAX) deleteImages.push_back(n.value + 1);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        stored = co_await entries.UpdateEx(record, std::move(deleteImages), realm);
    } else {
        stored = co_await entries.New(record, realm);
    }
    // A change of an entry that does not exist, or a write into a watchlist deleted after the
    // check, is a missing record, not a server failure.
    if (!stored) {
        errorResponseStore(c, stored.error());
        co_return;
    }
    WatchlistEntryAdapter answer;
    answer.FromFacialEntry(record);
    StatusOK(c, answer);
}

asio::awaitable<void> Service::listFacialEntries(Context& c) { co_await listEntries(c, true); }

asio::awaitable<void> Service::getFacialEntry(Context& c) {
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto entries = Store.WatchlistEntries(db(c));
    auto pending = entries.GetHeader(id, wlid);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto header = co_await pending.get();
    if (!header) {
        errorResponseStore(c, header.error());
        co_return;
    }
    StatusOK(c, NewEntryAdapter(*header));
}

asio::awaitable<void> Service::getFacialEntryImage(Context& c) {
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    const std::string_view subentry = c.param("subentry");
    auto num = util::parse_int(subentry, 10, 64);
    auto entries = Store.WatchlistEntries(db(c));
    auto header = entries.GetHeader(id, wlid);
    // The image itself goes in the same round trip as the checks and the header, when its number
    // can be an array position at all; it is dropped unread when they refuse it.
    std::optional<pg::Pending<pg::SharedValue>> image;
    const bool plausible = num.ok() && num.value >= 0 && num.value < std::numeric_limits<std::int32_t>::max();
    if (plausible) image.emplace(entries.GetSubEntry(id, wlid, num.value));
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    if (!num.ok()) {
        util::Error err(util::num_error_text(subentry, num.error));
        ErrorResponseParams(c, &err, {"image number"});
        co_return;
    }
    auto head = co_await header.get();
    if (!head) {
        // An image of an entry that does not exist is a missing record like the entry itself.
        errorResponseStore(c, head.error());
        co_return;
    }
    if (num.value < 0 || num.value >= head->SubentryQty || !image) {
        ErrorResponseNotFound(c);
        co_return;
    }
    auto bytes = co_await image->get();
    if (!bytes) {
        ErrorResponseDB(c, bytes.error());
        co_return;
    }
    c.respond(http::bhttp::status::ok, "image/png", std::move(bytes->result), bytes->bytes);
}

}  // namespace brimvale::service
