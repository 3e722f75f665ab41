#pragma once

#include <QString>
#include <QWidget>

class CPropertySheet;

// A wizard page, known to its sheet by its template id. The Next and Back handlers return 0 for
// the neighbouring page, -1 to stay, or the template id of the page to go to.
class CPropertyPage : public QWidget {
public:
    explicit CPropertyPage(int templateId);

    int GetTemplateId() const { return m_templateId; }
    CPropertySheet* GetSheet() const { return m_sheet; }
    void SetHeader(const QString& title, const QString& subTitle);
    const QString& HeaderTitle() const { return m_headerTitle; }
    const QString& HeaderSubTitle() const { return m_headerSubTitle; }
    // An exterior page: the sheet shows no header above it.
    void SetHideHeader(bool hide) { m_hideHeader = hide; }
    bool HidesHeader() const { return m_hideHeader; }

    // Once, when the sheet first shows the page.
    virtual bool OnInitDialog();

    virtual bool OnSetActive();
    virtual bool OnKillActive();
    virtual int OnWizardNext();
    virtual int OnWizardBack();
    virtual bool OnWizardFinish();
    virtual bool OnQueryCancel();

    // While a worker runs: no wizard button and no Cancel, so Esc and the close box are refused.
    void EnterBusy();
    void LeaveBusy(unsigned buttons);
    bool IsBusy() const { return m_busy; }

protected:
    virtual void OnPrivateMessage(unsigned message);
    bool event(QEvent* event) override;

private:
    friend class CPropertySheet;

    int m_templateId;
    CPropertySheet* m_sheet = nullptr;
    QString m_headerTitle;
    QString m_headerSubTitle;
    bool m_busy = false;
    bool m_hideHeader = false;
    bool m_initialised = false;
};
