#pragma once

#include <QTreeWidget>

// A report-view list: columns with headings, rows of texts with one data value each, one row
// selected at a time.
class CListCtrl : public QTreeWidget {
public:
    explicit CListCtrl(QWidget* parent = nullptr);

    int InsertColumn(int column, const QString& heading, int width);
    int InsertItem(int row, const QString& text);
    bool SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;
    bool SetItemData(int row, quintptr data);
    quintptr GetItemData(int row) const;
    int GetItemCount() const { return topLevelItemCount(); }
    void DeleteAllItems() { clear(); }
    // The selected row, -1 without one.
    int GetSelectionMark() const;
    void SetSelectionMark(int row);
};
