#pragma once

#include "CDialog.h"
#include "CHyperLink.h"

class QLabel;
class QPushButton;

// The program's icon, names, version and legal line, and the web and mail links.
class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    bool OnInitDialog() override;

    QLabel* VersionLabel() const { return m_version; }
    CHyperLink& WebLink() { return m_web; }
    CHyperLink& MailLink() { return m_mail; }

private:
    QLabel* m_version;
    CHyperLink m_web;
    CHyperLink m_mail;
    QPushButton* m_ok;
};

extern const char* const VersionText;
