#pragma once

#include "CPropertyPage.h"

class CPSQuenfar;
class QLabel;
class QPlainTextEdit;

constexpr int IDD_SUMMARY = 180;

// The remove wizard's first page: the drive that is about to be removed.
class CWSummary : public CPropertyPage {
public:
    CWSummary();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    int OnWizardNext() override;

    // Three lines, each ending in CR LF.
    const QString& SummaryText() const { return m_strSummary; }

private:
    CPSQuenfar* Sheet() const;

    QString m_strSummary;
    QLabel* m_action;
    QPlainTextEdit* m_summary;
    QLabel* m_nextToAction;
};
