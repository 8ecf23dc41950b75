#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/sha256.h"

namespace norvelle {
namespace {

// FIPS 180-2 examples; the long one crosses many blocks in uneven pieces.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string million(1000000, 'a');
    const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256_hex(million), expected);
    Sha256 hash;
    hash.add("junk", 4);
    hash.reset();
    for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, piece = piece * 3 % 65537 + 1)
        hash.add(million.data() + at, std::min(piece, million.size() - at));
    EXPECT_EQ(hash.hex_result(), expected);
    // A result starts the next digest afresh.
    hash.add("abc", 3);
    EXPECT_EQ(hash.hex_result(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace norvelle
