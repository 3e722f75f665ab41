#include "CPictureEx.h"

#include "GifWalker.h"

#include <QFile>
#include <QPainter>

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CPictureEx::NextFrame);
}

bool CPictureEx::LoadFromResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return LoadFromMemory(file.readAll());
}

bool CPictureEx::LoadFromMemory(const QByteArray& data)
{
    Unload();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    auto size = static_cast<size_t>(data.size());
    if (!CGifWalker::IsGif(bytes, size)) {
        if (!m_still.loadFromData(data))
            return false;
        return CreateBackBuffer(m_still.size());
    }
    CGifWalker walker(bytes, size);
    if (!walker.ReadHeader())
        return false;
    QSize screen(walker.Width(), walker.Height());
    int blocks = walker.CountGraphicBlocks();
    if (blocks == 0)
        return false;
    if (blocks == 1) {
        if (!m_still.loadFromData(data, "GIF"))
            return false;
        return CreateBackBuffer(screen);
    }
    return LoadFrames(data) && CreateBackBuffer(screen);
}

bool CPictureEx::LoadFrames(const QByteArray& data)
{
    CGifWalker walker(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
    walker.ReadHeader();
    GifFrameData frame;
    while (walker.ReadGraphicBlock(frame)) {
        QImage picture;
        if (!picture.loadFromData(frame.gif.data(), static_cast<int>(frame.gif.size()), "GIF"))
            continue;
        QRect area(frame.x, frame.y, frame.width, frame.height);
        // The decoder may give the whole logical screen; the frame is its own part of it.
        if (picture.size() != area.size())
            picture = picture.copy(area);
        m_frames.push_back({picture, area, frame.delay, frame.disposal});
    }
    return !m_frames.empty();
}

// Clear where the picture is: the window's own background shows through it.
bool CPictureEx::CreateBackBuffer(QSize size)
{
    if (size.isEmpty())
        return false;
    m_size = size;
    setFixedSize(size);
    m_backBuffer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_backBuffer.fill(Qt::transparent);
    return true;
}

bool CPictureEx::Play()
{
    if (m_backBuffer.isNull())
        return false;
    if (m_frames.size() > 1) {
        m_current = 0;
        ShowFrame();
        return false;
    }
    if (m_still.isNull())
        return false;
    QPainter painter(&m_backBuffer);
    painter.drawImage(QRect(QPoint(0, 0), m_size), m_still);
    update();
    return true;
}

int CPictureEx::FrameTimeMs(int delay)
{
    // No delay at all would spin; it waits like a short one.
    return delay >= 5 ? delay * 10 : 100;
}

void CPictureEx::ShowFrame()
{
    const GifFrame& frame = m_frames[m_current];
    if (frame.disposal == 3)
        m_saved = m_backBuffer.copy(frame.area);
    QPainter(&m_backBuffer).drawImage(frame.area.topLeft(), frame.picture);
    update();
    m_timer.start(FrameTimeMs(frame.delay));
}

void CPictureEx::NextFrame()
{
    const GifFrame& frame = m_frames[m_current];
    if (frame.disposal == 2) {
        QPainter painter(&m_backBuffer);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.area, Qt::transparent);
    } else if (frame.disposal == 3 && !m_saved.isNull()) {
        QPainter(&m_backBuffer).drawImage(frame.area.topLeft(), m_saved);
        m_saved = QImage();
    }
    if (++m_current == m_frames.size()) {
        m_backBuffer.fill(Qt::transparent);
        m_current = 0;
    }
    ShowFrame();
}

void CPictureEx::StopAnimation()
{
    m_timer.stop();
    m_saved = QImage();
}

void CPictureEx::Unload()
{
    StopAnimation();
    m_still = QImage();
    m_frames.clear();
    m_backBuffer = QImage();
    m_size = QSize();
}

void CPictureEx::paintEvent(QPaintEvent*)
{
    if (!m_backBuffer.isNull())
        QPainter(this).drawImage(0, 0, m_backBuffer);
}
