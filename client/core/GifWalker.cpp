#include "GifWalker.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t HeaderSize = 13;

size_t colourTableSize(uint8_t packed)
{
    return packed & 0x80 ? 3u << ((packed & 7) + 1) : 0;
}

}

CGifWalker::CGifWalker(const uint8_t* data, size_t size) : m_data(data), m_size(size)
{
}

bool CGifWalker::IsGif(const uint8_t* data, size_t size)
{
    return size >= 3 && std::memcmp(data, "GIF", 3) == 0;
}

bool CGifWalker::ReadHeader()
{
    if (!IsGif(m_data, m_size) || m_size < HeaderSize)
        return false;
    m_width = Word(6);
    m_height = Word(8);
    m_colourTableSize = colourTableSize(m_data[10]);
    if (FirstBlock() > m_size)
        return false;
    m_position = FirstBlock();
    return true;
}

uint16_t CGifWalker::Word(size_t offset) const
{
    return static_cast<uint16_t>(m_data[offset] | m_data[offset + 1] << 8);
}

GifBlockKind CGifWalker::KindAt(size_t offset) const
{
    if (offset >= m_size)
        return GIF_BLOCK_OTHER;
    switch (m_data[offset]) {
    case 0x2C: return GIF_BLOCK_IMAGE;
    case 0x3B: return GIF_BLOCK_TRAILER;
    case 0x21: break;
    default: return GIF_BLOCK_OTHER;
    }
    if (offset + 1 >= m_size)
        return GIF_BLOCK_OTHER;
    switch (m_data[offset + 1]) {
    case 0xFF: return GIF_BLOCK_APPLICATION;
    case 0xFE: return GIF_BLOCK_COMMENT;
    case 0xF9: return GIF_BLOCK_CONTROL;
    case 0x01: return GIF_BLOCK_PLAIN_TEXT;
    default: return GIF_BLOCK_OTHER;
    }
}

long CGifWalker::SubBlockChainLength(size_t offset) const
{
    long length = 0;
    for (;;) {
        if (offset >= m_size)
            return -1;
        size_t count = m_data[offset];
        length += static_cast<long>(count) + 1;
        offset += count + 1;
        if (count == 0)
            return length;
    }
}

long CGifWalker::LengthAt(size_t offset) const
{
    auto withChain = [this, offset](size_t fixed) -> long {
        long chain = SubBlockChainLength(offset + fixed);
        return chain <= 0 ? -1 : static_cast<long>(fixed) + chain;
    };
    switch (KindAt(offset)) {
    case GIF_BLOCK_APPLICATION: return withChain(14);
    case GIF_BLOCK_COMMENT: return withChain(2);
    case GIF_BLOCK_CONTROL: return 8;
    case GIF_BLOCK_PLAIN_TEXT: return withChain(15);
    case GIF_BLOCK_IMAGE:
        if (offset + 10 > m_size)
            return -1;
        return withChain(11 + colourTableSize(m_data[offset + 9]));
    case GIF_BLOCK_TRAILER: return 1;
    default: return -1;
    }
}

bool CGifWalker::Skip(size_t& offset) const
{
    long length = LengthAt(offset);
    if (length <= 0 || offset + static_cast<size_t>(length) > m_size)
        return false;
    offset += static_cast<size_t>(length);
    return true;
}

bool CGifWalker::SkipBlock()
{
    return Skip(m_position);
}

bool CGifWalker::NextGraphicBlock(GraphicBlock& block)
{
    size_t offset = m_position;
    GifBlockKind kind;
    while ((kind = KindAt(offset)) == GIF_BLOCK_APPLICATION || kind == GIF_BLOCK_COMMENT) {
        if (!Skip(offset))
            return false;
    }
    if (kind != GIF_BLOCK_CONTROL && kind != GIF_BLOCK_IMAGE && kind != GIF_BLOCK_PLAIN_TEXT)
        return false;
    block.start = offset;
    block.control = npos;
    if (kind == GIF_BLOCK_CONTROL) {
        block.control = offset;
        if (!Skip(offset))
            return false;
        while ((kind = KindAt(offset)) != GIF_BLOCK_IMAGE && kind != GIF_BLOCK_PLAIN_TEXT) {
            if (kind == GIF_BLOCK_OTHER || kind == GIF_BLOCK_TRAILER || !Skip(offset))
                return false;
        }
    }
    block.graphic = offset;
    if (!Skip(offset))
        return false;
    block.end = offset;
    m_position = offset;
    return true;
}

bool CGifWalker::SkipGraphicBlock()
{
    GraphicBlock block {};
    return NextGraphicBlock(block);
}

int CGifWalker::CountGraphicBlocks()
{
    Rewind();
    int count = 0;
    while (SkipGraphicBlock())
        ++count;
    Rewind();
    return count;
}

void CGifWalker::FrameRectangle(const GraphicBlock& block, GifFrameData& frame) const
{
    // A plain-text block gets its text grid's place.
    size_t at = block.graphic + (KindAt(block.graphic) == GIF_BLOCK_IMAGE ? 1 : 3);
    frame.x = std::min<int>(Word(at), m_width);
    frame.y = std::min<int>(Word(at + 2), m_height);
    frame.width = std::min<int>(Word(at + 4), m_width - frame.x);
    frame.height = std::min<int>(Word(at + 6), m_height - frame.y);
}

bool CGifWalker::ReadGraphicBlock(GifFrameData& frame)
{
    GraphicBlock block {};
    if (!NextGraphicBlock(block))
        return false;
    frame = GifFrameData();
    frame.gif.assign(m_data, m_data + FirstBlock());
    frame.gif.insert(frame.gif.end(), m_data + block.start, m_data + block.end);
    frame.gif.push_back(0x3B);
    if (block.control != npos) {
        frame.delay = Word(block.control + 4);
        frame.disposal = (m_data[block.control + 3] >> 2) & 7;
    }
    FrameRectangle(block, frame);
    return true;
}
