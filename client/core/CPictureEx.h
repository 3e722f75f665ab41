#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <vector>

// A picture control: a GIF of several frames animates on a main-thread timer with the frames'
// delays and disposal methods; any other picture, or a GIF of one frame, is shown still.
class CPictureEx : public QWidget {
public:
    struct GifFrame {
        QImage picture;
        QRect area;
        int delay;
        int disposal;
    };

    explicit CPictureEx(QWidget* parent = nullptr);

    bool LoadFromResource(const QString& path);
    bool LoadFromMemory(const QByteArray& data);
    bool Play();
    void StopAnimation();
    void Unload();

    bool IsAnimating() const { return m_timer.isActive(); }
    const std::vector<GifFrame>& Frames() const { return m_frames; }
    const QImage& BackBuffer() const { return m_backBuffer; }
    QSize PictureSize() const { return m_size; }
    // How long a frame with this delay stays.
    static int FrameTimeMs(int delay);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool LoadFrames(const QByteArray& data);
    bool CreateBackBuffer(QSize size);
    void ShowFrame();
    void NextFrame();

    QSize m_size;
    QImage m_backBuffer;
    QImage m_still;
    QImage m_saved;
    std::vector<GifFrame> m_frames;
    size_t m_current = 0;
    QTimer m_timer;
};
