#include "CAboutDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

const char* const VersionText = "1.0";

namespace {

const QColor LinkColour(0, 0, 160);

}

CAboutDlg::CAboutDlg(QWidget* parent)
    : CDialog(parent),
      m_version(new QLabel(this)),
      m_web("https://halvex.example", this),
      m_mail("support@halvex.example", this),
      m_ok(new QPushButton("OK", this))
{
    setWindowTitle("About Vorlen");
    setWindowIcon(QIcon(":/res/vorlen16.png"));
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(":/res/vorlen.png").pixmap(32, 32));
    auto* texts = new QVBoxLayout;
    texts->addWidget(new QLabel("Halvex Vorlen", this));
    texts->addWidget(m_version);
    texts->addWidget(new QLabel("Copyright (C) 2026 Halvex. All rights reserved.", this));
    for (CHyperLink* link : {&m_web, &m_mail}) {
        link->SetTextColor(LinkColour);
        // As wide as its text, so that the text drawn against its right edge lines up on the left.
        link->setFixedWidth(link->fontMetrics().size(Qt::TextSingleLine, link->text()).width());
        texts->addWidget(link, 0, Qt::AlignLeft);
    }
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_ok, 0, Qt::AlignRight);
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
}

bool CAboutDlg::OnInitDialog()
{
    m_version->setText(QString("Version %1").arg(VersionText));
    m_web.SetURL(m_web.text());
    m_mail.SetURL("mailto:" + m_mail.text());
    return true;
}
