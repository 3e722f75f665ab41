#include "CListCtrl.h"

#include <QHeaderView>

namespace {

constexpr int DataRole = Qt::UserRole + 1;

}

CListCtrl::CListCtrl(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setColumnCount(0);
    header()->setStretchLastSection(true);
}

int CListCtrl::InsertColumn(int column, const QString& heading, int width)
{
    QTreeWidgetItem* headings = headerItem();
    int count = columnCount();
    column = std::clamp(column, 0, count);
    setColumnCount(count + 1);
    for (int i = count; i > column; --i)
        headings->setText(i, headings->text(i - 1));
    headings->setText(column, heading);
    setColumnWidth(column, width);
    return column;
}

int CListCtrl::InsertItem(int row, const QString& text)
{
    row = std::clamp(row, 0, GetItemCount());
    auto* item = new QTreeWidgetItem;
    item->setText(0, text);
    insertTopLevelItem(row, item);
    return row;
}

bool CListCtrl::SetItemText(int row, int column, const QString& text)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item || column < 0 || column >= columnCount())
        return false;
    item->setText(column, text);
    return true;
}

QString CListCtrl::GetItemText(int row, int column) const
{
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

bool CListCtrl::SetItemData(int row, quintptr data)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return false;
    item->setData(0, DataRole, QVariant::fromValue(data));
    return true;
}

quintptr CListCtrl::GetItemData(int row) const
{
    QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, DataRole).value<quintptr>() : 0;
}

int CListCtrl::GetSelectionMark() const
{
    QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? -1 : indexOfTopLevelItem(selected.first());
}

void CListCtrl::SetSelectionMark(int row)
{
    clearSelection();
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setSelected(true);
}
