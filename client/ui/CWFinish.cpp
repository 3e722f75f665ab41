#include "CWFinish.h"

#include "CPSQuenfar.h"
#include "LanguageRegistry.h"
#include "PrivateMessage.h"
#include "WinIds.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int SideWidth = 164;
constexpr int SideHeight = 314;

QString sidePicturePath(int picture)
{
    return QString(":/res/side%1.png").arg(picture - IDB_FINISH_MOUNT_FAILED + 1);
}

}

CWFinish::CWFinish()
    : CPropertyPage(IDD_FINISH),
      m_title(new QLabel),
      m_headline(new QLabel),
      m_details(new QPlainTextEdit),
      m_result(new QLabel)
{
    m_title->setObjectName("IDC_STATIC_FINISH");
    m_headline->setObjectName("IDC_STATIC_FINISH_MESSAGE");
    m_details->setObjectName("IDC_EDIT_FINISH_DETAILS");
    m_result->setObjectName("IDC_STATIC_FINISH_RESULT");
    SetHideHeader(true);
    setMinimumHeight(SideHeight);
    for (QLabel* label : {m_title, m_headline, m_result})
        label->setWordWrap(true);
    m_details->setReadOnly(true);
    m_details->setFrameShape(QFrame::StyledPanel);
    m_details->hide();

    auto* texts = new QVBoxLayout;
    texts->addWidget(m_title);
    texts->addSpacing(12);
    texts->addWidget(m_headline);
    texts->addWidget(m_details, 1);
    texts->addWidget(m_result);
    texts->addStretch(0);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(SideWidth + 12, 12, 12, 12);
    layout->addLayout(texts);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

CPSQuenfar* CWFinish::Sheet() const
{
    return static_cast<CPSQuenfar*>(GetSheet());
}

bool CWFinish::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_title->setText(GetPhrase("IDC_STATIC_FINISH"));
    m_titleFont = QFont("Verdana");
    m_titleFont.setStyleHint(QFont::SansSerif);
    m_titleFont.setPixelSize(19);
    m_titleFont.setWeight(QFont::Bold);
    m_title->setFont(m_titleFont);
    return true;
}

// The initiator may wait out a service that does not answer: the tray stays usable meanwhile.
bool CWFinish::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_FINISH);
    Sheet()->EnableCancel(false);
    m_sidePicture = QPixmap();
    if (!IsBusy()) {
        m_nMode = Sheet()->m_nMode;
        const char* text = m_nMode == WIZARD_MODE_ADD ? "IDS_WAITTIME_MOUNT_DEVICE" : "IDS_WAITTIME_REMOVE_DEVICE";
        m_wait = std::make_unique<CWaitController>(GetPhrase("IDS_APP_NAME"), GetPhraseOrEnglish(text), false, this);
        // The library cannot stop a mount or a removal under way: Esc offers no cancel.
        m_wait->RefuseCancel();
        EnterBusy();
        m_wait->Start();
        update();
        m_worker.Start([this] { FinishOperationThread(this); });
    }
    return CPropertyPage::OnSetActive();
}

void CWFinish::OnPrivateMessage(unsigned message)
{
    if (message == WM_OPERATION_DONE)
        OnOperationDone();
}

void CWFinish::OnOperationDone()
{
    if (m_wait)
        m_wait->Close();
    LeaveBusy(PSWIZB_FINISH);
    Sheet()->EnableCancel(false);
    const DeviceResultTexts& texts = m_operationTexts;
    if (m_nMode == WIZARD_MODE_ADD) {
        switch (m_mountResult) {
        case MOUNT_DONE:
            ShowOutcome("IDS_FINISH_INSTALL_REMOTE_DEVICE", texts, true, IDB_FINISH_MOUNTED);
            m_timer.start(UpdateDeviceNameMs);
            break;
        case MOUNT_FAILED:
            ShowOutcome("IDS_FINISH_FAIL_INSTALL_REMOTE_DEVICE", texts, false, IDB_FINISH_MOUNT_FAILED);
            break;
        case MOUNT_ALREADY_PRESENT:
            ShowOutcome("IDS_FINISH_FAIL_INSTALL_REMOTE_DEVICE", texts, false, IDB_FINISH_ALREADY_MOUNTED);
            break;
        }
    } else if (m_removed) {
        ShowOutcome("IDS_FINISH_REMOVE_DEVICE", texts, true, IDB_FINISH_REMOVED);
    } else {
        ShowOutcome("IDS_FINISH_FAIL_REMOVE_DEVICE", texts, false, IDB_FINISH_REMOVE_FAILED);
    }
}

void CWFinish::ShowOutcome(const char* headline, const DeviceResultTexts& texts, bool details, int picture)
{
    m_headline->setText(GetPhrase(headline));
    m_strDetails = ::DetailsText(texts);
    m_details->setPlainText(QString(m_strDetails).replace("\r\n", "\n"));
    m_details->setVisible(details);
    m_result->setText(texts.message);
    m_picture = picture;
    m_sidePicture = QPixmap(sidePicturePath(picture));
    update();
}

MountResult CWFinish::MountRemoteISCSI(DeviceResultTexts& texts)
{
    return Sheet()->Operations().MountRemoteISCSI(Sheet()->m_device, Sheet()->GetIPAddress(), Sheet()->GetPort(), texts,
                                                  m_nTargetId);
}

bool CWFinish::RemoveDevice(DeviceResultTexts& texts)
{
    return Sheet()->Operations().RemoveDevice(Sheet()->m_device, texts);
}

void CWFinish::UpdateDeviceName()
{
    DeviceResultTexts texts;
    if (!Sheet()->Operations().UpdateDeviceName(m_nTargetId, texts))
        return;
    m_strDetails = ::DetailsText(texts);
    m_details->setPlainText(QString(m_strDetails).replace("\r\n", "\n"));
}

void CWFinish::OnTimer()
{
    UpdateDeviceName();
    m_timer.start(UpdateDeviceNameMs);
}

void FinishOperationThread(CWFinish* page)
{
    page->m_operationTexts = {};
    if (page->m_nMode == WIZARD_MODE_ADD)
        page->m_mountResult = page->MountRemoteISCSI(page->m_operationTexts);
    else
        page->m_removed = page->RemoveDevice(page->m_operationTexts);
    SendNotifyMessage(page, WM_OPERATION_DONE);
}

void CWFinish::paintEvent(QPaintEvent* event)
{
    CPropertyPage::paintEvent(event);
    if (m_sidePicture.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_sidePicture);
}
