#pragma once

#include "CDialog.h"

#include <QPixmap>
#include <QString>
#include <vector>

class CPropertyPage;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;

// A Wizard97-style sheet: a header with the page's title, subtitle and the header picture, the
// pages in a stack, and the Back, Next, Finish, Cancel and Help buttons.
class CPropertySheet : public CDialog {
public:
    CPropertySheet(const QString& caption, int startPage);

    void AddPage(CPropertyPage* page);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_active; }
    bool SetActivePage(int index);
    void SetHeaderBitmap(const QPixmap& picture);

    void SetWizardButtons(unsigned mask);
    unsigned GetWizardButtons() const { return m_buttons; }
    void EnableCancel(bool enable);
    // IDCANCEL, IDHELP, ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH.
    QPushButton* GetDlgItem(int id) const;

    void PressButton(int id);
    bool OnInitDialog() override;

    QSize sizeHint() const override;

protected:
    void OnOK() override;
    void OnCancel() override;
    virtual void OnHelp();

private:
    friend class CPropertyPage;

    int IndexOfTemplate(int templateId) const;
    void Move(int result, int step);
    void ShowHeader(CPropertyPage* page);
    QPushButton* AddButton(int id, const QString& text);

    std::vector<CPropertyPage*> m_pages;
    int m_startPage;
    int m_active = -1;
    unsigned m_buttons = 0;
    QWidget* m_header;
    QFrame* m_headerLine;
    QLabel* m_headerTitle;
    QLabel* m_headerSubTitle;
    QLabel* m_headerPicture;
    QStackedWidget* m_stack;
    QPushButton* m_back;
    QPushButton* m_next;
    QPushButton* m_finish;
    QPushButton* m_cancel;
    QPushButton* m_help;
};
