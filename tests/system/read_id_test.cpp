// The gateway identifier from the chip's unique ID, read through the board's unique-ID registers.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "board/board.h"
#include "main.h"

namespace {

struct IdCase {
    std::array<uint32_t, 3> uid;
    const char* id;
};

class ReadId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ReadId, DerivesTheIdentifier) {
    sim::BoardConfig cfg;
    cfg.image = gw_firmware();
    cfg.unique_id = GetParam().uid;
    sim::Board board(cfg);
    char id[16];
    std::fill(std::begin(id), std::end(id), '#');
    ASSERT_TRUE(board.call([&] { readID(id); }, sim::from_ms(10)));
    EXPECT_STREQ(id, GetParam().id);
    EXPECT_EQ(id[11], '#') << "wrote past the 11 bytes";
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ReadId,
    ::testing::Values(IdCase{{0, 0, 0}, "DT00000000"},
                      IdCase{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, "DTJJJJJJJJ"},
                      IdCase{{0x12345678u, 0, 0}, "DT78563412"},
                      IdCase{{0x78u, 0xF0u, 0x0Fu}, "DTmn000000"},
                      // The nibbles of the three words are summed: another chip, the same id.
                      IdCase{{0x00000078u, 0x00000000u, 0x00000000u}, "DT78000000"},
                      IdCase{{0x00000070u, 0x00000008u, 0x00000000u}, "DT78000000"}));

}  // namespace
