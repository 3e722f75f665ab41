#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum GifBlockKind {
    GIF_BLOCK_OTHER = 0,
    GIF_BLOCK_APPLICATION = 1,
    GIF_BLOCK_COMMENT = 2,
    GIF_BLOCK_CONTROL = 3,
    GIF_BLOCK_PLAIN_TEXT = 4,
    GIF_BLOCK_IMAGE = 5,
    GIF_BLOCK_TRAILER = 6,
};

// One graphic block as a GIF of its own, with what the animation needs of it.
struct GifFrameData {
    std::vector<uint8_t> gif;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int delay = -1; // 1/100 s; -1 without a graphic control extension
    int disposal = 0;
};

// Walks the blocks of a GIF held in memory. Every read stays within the data; a block that
// would run past its end is unreadable and ends the walk.
class CGifWalker {
public:
    CGifWalker(const uint8_t* data, size_t size);

    static bool IsGif(const uint8_t* data, size_t size);
    // The logical screen descriptor and the global colour table, which must lie within the data.
    bool ReadHeader();
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    size_t GlobalColourTableSize() const { return m_colourTableSize; }

    void Rewind() { m_position = FirstBlock(); }
    size_t Position() const { return m_position; }

    GifBlockKind GetBlockKind() const { return KindAt(m_position); }
    long GetBlockLength() const { return LengthAt(m_position); }
    // The chain's bytes with its terminator; -1 when it runs past the end.
    long SubBlockChainLength(size_t offset) const;
    bool SkipBlock();
    bool SkipGraphicBlock();
    bool ReadGraphicBlock(GifFrameData& frame);
    // Counts the graphic blocks from the first one and rewinds.
    int CountGraphicBlocks();

private:
    struct GraphicBlock {
        size_t start;
        size_t control; // npos without one
        size_t graphic;
        size_t end;
    };

    size_t FirstBlock() const { return 13 + m_colourTableSize; }
    GifBlockKind KindAt(size_t offset) const;
    long LengthAt(size_t offset) const;
    bool Skip(size_t& offset) const;
    bool NextGraphicBlock(GraphicBlock& block);
    uint16_t Word(size_t offset) const;
    void FrameRectangle(const GraphicBlock& block, GifFrameData& frame) const;

    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
    size_t m_colourTableSize = 0;
    int m_width = 0;
    int m_height = 0;
};
