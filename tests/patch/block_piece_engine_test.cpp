// The engine the top patcher's children see: inside a piece the engine's time plus the piece's
// offset, outside the engine's own time again, whatever the engine's clock did meanwhile.
#include "patch/core/BlockPieceEngine.h"
#include "patch/harness/FakeEngine.h"

#include <gtest/gtest.h>

namespace
{
struct Owner final : Runtime::EngineLink
{
    Runtime::EngineInterface* getEngine() const override { return engine; }
};
} // namespace

TEST(BlockPieceEngine, ChildrenSeeThePiecesTimeInsideAndTheEnginesOutside)
{
    qmvtest::FakeEngine engine;
    Owner owner;
    owner.setEngineAndPatcher(&engine, nullptr);
    Runtime::BlockPieceEngine pieces(owner);

    engine.setCurrentTime(100.0);
    EXPECT_EQ(pieces.getCurrentTime(), 100.0);
    pieces.setPieceOffset(2.5);
    EXPECT_EQ(pieces.getCurrentTime(), 102.5);
    pieces.setPieceOffset(5.0);
    EXPECT_EQ(pieces.getCurrentTime(), 105.0);
    pieces.endPieces();
    EXPECT_EQ(pieces.getPieceOffset(), 0.0);
    // The engine's clock moves on after its block: outside a piece its time is asked afresh.
    engine.setCurrentTime(110.0);
    EXPECT_EQ(pieces.getCurrentTime(), 110.0);
    pieces.setPieceOffset(1.0);
    EXPECT_EQ(pieces.getCurrentTime(), 111.0);
    pieces.endPieces();
    engine.setCurrentTime(120.0);
    EXPECT_EQ(pieces.getCurrentTime(), 120.0);
}
