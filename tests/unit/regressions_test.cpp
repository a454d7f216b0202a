// Inputs that fuzzing or stress runs once found faulty, kept as literal cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "http/date.hpp"

namespace {

// Writing the date overflowed for instants near the ends of the 64-bit range.
TEST(Regression, HttpDateAtTheEndsOfTheRange) {
    EXPECT_EQ(http::httpDate(std::numeric_limits<std::int64_t>::min()), "Sun, 27 Jan -292277022657 08:29:52 GMT");
    EXPECT_EQ(http::httpDate(std::numeric_limits<std::int64_t>::max()), "Sun, 04 Dec 292277026596 15:30:07 GMT");
    EXPECT_EQ(http::httpDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
    EXPECT_EQ(http::httpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

}  // namespace
