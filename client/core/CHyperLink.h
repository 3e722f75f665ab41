#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

// A static text drawn as a link: underlined, in its own colour when one is set, with the hand
// cursor over the text only; a click on the text opens the URL.
class CHyperLink : public QLabel {
public:
    explicit CHyperLink(const QString& text, QWidget* parent = nullptr);

    bool SetURL(const QString& url);
    const QString& GetURL() const { return m_url; }
    // An invalid colour draws in the widget's own text colour.
    void SetTextColor(const QColor& colour);
    // As wide as the text, at the top of the control, against its right edge.
    QRect GetTextRect() const;

protected:
    virtual void OpenURL(const QString& url);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QColor m_textColour;
    QString m_url;
};
