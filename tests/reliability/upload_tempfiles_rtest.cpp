// Uploads big enough to spool to temporary files, ended every way a request can end: the client
// closing mid-body, the client stalling past the read time-out, and a completed upload. The
// service's TMPDIR is a directory of the check's own, which must be empty afterwards.

#include <filesystem>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

namespace fs = std::filesystem;

// File content beyond the 32 MiB in-memory budget of a form is spooled to a temporary file.
constexpr std::size_t kBudget = 32u << 20;
constexpr std::size_t kFileSize = kBudget + (4u << 20);
constexpr std::size_t kSentBeforeTrouble = kBudget + (2u << 20);
constexpr auto kReadTimeout = 10s;

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

enum class Ending { client_closes, client_stalls, completes };

TEST(UploadTempFiles, NoTemporaryFileOutlivesItsRequest) {
    constexpr std::string_view check = "upload temporary files";
    const int rounds = by_mode(1, 3);
    char dir_template[] = "/tmp/brimvale-rtest-uploads.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path tmpdir = dir_template;
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() { fs::remove_all(p); }
    } remove_dir{tmpdir};

    const int port = free_port();
    auto svc = start_service(port, {{"TMPDIR", tmpdir.string()}});
    const std::string realm = uniqueId("realm");
    const Caller caller{realm, ServiceSuite::role(3)};
    const std::string wl = ServiceSuite::insertWatchlist(realm, "uploads");
    const std::string boundary = "rtest-boundary-7c1d";
    const std::string body = multipart_body(
        boundary,
        {{"description", "big", "", ""}, {"images", std::string(kFileSize, 'x'), "big.png", "image/png"}});
    const std::string head = request_head("POST", "/api/watchlist/facial/entry/" + wl, caller,
                                          {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                           {"Content-Length", std::to_string(body.size())},
                                           {"Connection", "close"}});
    status_figures(check, "before", svc->pid());

    struct Case {
        Ending ending;
        const char* name;
    };
    const Case cases[] = {
        {Ending::client_closes, "client closes mid-body"},
        {Ending::client_stalls, "client stalls past the read time-out"},
        {Ending::completes, "upload completes"},
    };
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(files_in(tmpdir), 0u);
            RawClient client(port);
            const auto began = Clock::now();
            ASSERT_TRUE(client.send(head));
            const std::size_t first = c.ending == Ending::completes ? body.size() : kSentBeforeTrouble;
            ASSERT_TRUE(client.send(std::string_view(body).substr(0, first)));
            if (c.ending != Ending::completes) {
                // The check means something only if the upload really spooled.
                ASSERT_TRUE(wait_for([&] { return files_in(tmpdir) > 0; }, 10s)) << "nothing was spooled";
                if (round == 1 && c.ending == Ending::client_closes)
                    status_figures(check, "during", svc->pid());
            }
            switch (c.ending) {
                case Ending::client_closes:
                    client.close();
                    break;
                case Ending::client_stalls:
                    ASSERT_TRUE(client.wait_closed(kReadTimeout + 10s)) << "the stalled upload was not ended";
                    EXPECT_LT(Clock::now() - began, kReadTimeout + 8s);
                    break;
                case Ending::completes:
                    ASSERT_TRUE(client.wait_closed(30s));
                    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200"))
                        << client.received().substr(0, 300);
                    break;
            }
            const auto ended = Clock::now();
            const bool cleaned = wait_for([&] { return files_in(tmpdir) == 0; }, 5s);
            const std::size_t left = files_in(tmpdir);
            EXPECT_TRUE(cleaned) << left << " temporary file(s) left in " << tmpdir;
            figure(check, std::string(c.name) + " (round " + std::to_string(round) + ") files left",
                   std::to_string(left) + " after " + std::to_string(ms(Clock::now() - ended)) + " ms");
            if (!cleaned) {
                // Start the next case from an empty directory so its own files can be told apart.
                for (const auto& e : fs::directory_iterator(tmpdir)) fs::remove(e.path());
            }
        }
    }
    ASSERT_TRUE(svc->running());
    status_figures(check, "after", svc->pid());
}

}  // namespace
}  // namespace brimvale::test::faults
