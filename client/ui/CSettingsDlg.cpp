#include "CSettingsDlg.h"

#include "CQuenfarApp.h"
#include "LanguageRegistry.h"
#include "WinIds.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CSettingsDlg::CSettingsDlg(uint8_t autoStart, uint8_t removeConfirmNeed, QWidget* parent)
    : CDialog(parent),
      m_bAutoStart(autoStart),
      m_bRemoveConfirmNeed(removeConfirmNeed),
      m_confirm(new QCheckBox(this)),
      m_startup(new QCheckBox(this)),
      m_ok(new QPushButton("OK", this)),
      m_cancel(new QPushButton(this)),
      m_apply(new QPushButton(this))
{
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(":/res/vorlen.png").pixmap(32, 32));
    auto* boxes = new QVBoxLayout;
    boxes->addWidget(m_confirm);
    boxes->addWidget(m_startup);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(boxes, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* button : {m_ok, m_cancel, m_apply}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    m_ok->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    setWindowIcon(QIcon(":/res/vorlen16.png"));

    connect(m_confirm, &QCheckBox::clicked, this, &CSettingsDlg::OnCheckBoxClicked);
    connect(m_startup, &QCheckBox::clicked, this, &CSettingsDlg::OnCheckBoxClicked);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_apply, &QPushButton::clicked, this, &CSettingsDlg::OnApplyClicked);
}

bool CSettingsDlg::OnInitDialog()
{
    m_confirm->setChecked(m_bRemoveConfirmNeed != 0);
    m_startup->setChecked(m_bAutoStart != 0);
    m_apply->setEnabled(false);
    setWindowTitle(GetPhrase("IDS_SETTINGS"));
    m_cancel->setText(GetPhrase("IDC_CANCEL"));
    m_apply->setText(GetPhrase("IDC_APPLY"));
    m_startup->setText(GetPhrase("IDC_CHECK_SETTINGS_STARTUP"));
    m_confirm->setText(GetPhrase("IDC_CHECK_SETTINGS_SHOW_CONFIRM"));
    return true;
}

void CSettingsDlg::OnCheckBoxClicked()
{
    m_apply->setEnabled(true);
}

void CSettingsDlg::OnApplyClicked()
{
    theApp.m_bRemoveConfirmNeed = m_confirm->isChecked() ? 1 : 0;
    theApp.m_bAutoStart = m_startup->isChecked() ? 1 : 0;
    theApp.SaveSettings();
    m_apply->setEnabled(false);
}

void CSettingsDlg::OnOK()
{
    OnApplyClicked();
    EndDialog(IDOK);
}
