#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>

#include "util/allocator.hpp"

namespace {

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// An image answer allocates and frees a few blocks of about 100 KB per request (the result read
// from the database, the answer written out). Once the allocator is tuned, repeating that must
// reuse the same pages: untuned, every round hands them back and faults them all in again.
TEST(TuneAllocator, RequestSizedBlocksAreReusedWithoutPageFaults) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator ignores these settings";
    brimvale::util::tune_allocator();
    constexpr std::size_t size = 100 * 1024;
    auto round = [] {
        volatile char* blocks[3];
        for (auto& b : blocks) {
            b = static_cast<volatile char*>(std::malloc(size));
            ASSERT_NE(b, nullptr);
            for (std::size_t i = 0; i < size; i += 4096) b[i] = 1;
        }
        for (auto* b : blocks) std::free(const_cast<char*>(b));
    };
    round();  // the first round may need fresh pages
    const long before = minor_faults();
    for (int i = 0; i < 200; ++i) round();
    EXPECT_LT(minor_faults() - before, 20) << "freed blocks went back to the kernel";
}

}  // namespace
